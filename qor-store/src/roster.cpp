// identity/roster.json: loading and saving the roster whole, and its members and tombstones keyed
// by subnet and node key.

#include "qor/store/roster.hpp"

#include <algorithm>

#include "qor/store/perch.hpp"
#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

// Entries and tombstones sit at depth 3; an address object inside an entry is the network
// layer's value and keeps its last repeat.
bool refuse_duplicate_roster(std::size_t depth, std::string_view key) {
  if (depth == 1) return detail::is_field_of<RosterStore>(key);
  // Depth alone does not tell an entry from a tombstone, so the field names of both are refused in
  // either.
  if (depth == 3)
    return detail::is_field_of<RosterEntry>(key) || detail::is_field_of<Tombstone>(key);
  return false;
}

std::unexpected<RosterError> roster_io_error(std::string text) {
  return std::unexpected(RosterError{std::move(text)});
}

// Gives the first match or end(). The iterator points into xs, so a push_back may invalidate it.
template <class T>
auto find_pair(std::vector<T>& xs, std::string_view subnet, std::string_view key) {
  return std::find_if(xs.begin(), xs.end(),
                      [&](const T& x) { return x.subnet == subnet && x.pubkey_hex == key; });
}

}  // namespace

// A malformed file loads as an empty roster, but save_to will then refuse to overwrite it.
RosterStore RosterStore::load_from(const fs::path& path) {
  return detail::load_record_file<RosterStore>(path, refuse_duplicate_roster);
}

RosterStore RosterStore::load() {
  auto p = roster_path();
  if (!p) return RosterStore{};
  return load_from(*p);
}

std::expected<void, RosterError> RosterStore::save_to(const fs::path& path) const {
  auto ok = detail::save_record_file(path, *this, "a roster", refuse_duplicate_roster);
  if (!ok) return roster_io_error(ok.error().message());
  return {};
}

std::expected<void, RosterError> RosterStore::save() const {
  auto p = roster_path();
  if (!p) return roster_io_error(p.error().message());
  return save_to(*p);
}

// The higher lease_epoch wins and a tie keeps the stored entry: against a stored 5, another 5 is
// Kept and 6 is Replaced. Tombstones are not consulted here; a caller that cares must ask
// is_tombstoned.
UpsertOutcome RosterStore::upsert(RosterEntry entry) {
  auto it = find_pair(members, entry.subnet, entry.pubkey_hex);
  if (it == members.end()) {
    members.push_back(std::move(entry));
    return UpsertOutcome::Inserted;
  }
  if (entry.lease_epoch > it->lease_epoch) {
    *it = std::move(entry);
    return UpsertOutcome::Replaced;
  }
  return UpsertOutcome::Kept;
}

// Unlike upsert, this overwrites without comparing lease_epoch, so it can also lower it.
void RosterStore::put_member(std::string subnet, std::string pubkey_hex, std::string label,
                             std::string machine_id, std::optional<json::Value> address,
                             std::string last_seen, std::uint64_t lease_epoch) {
  // The initializers are positional, key before subnet, the reverse of the parameter order. Both
  // are strings, so a swap would compile unnoticed.
  RosterEntry e{
      std::move(pubkey_hex), std::move(subnet),    std::move(label), std::move(machine_id),
      std::move(address),    std::move(last_seen), lease_epoch};
  // Search by e's fields, because the parameters have been moved from.
  auto it = find_pair(members, e.subnet, e.pubkey_hex);
  if (it == members.end()) {
    members.push_back(std::move(e));
  } else {
    *it = std::move(e);
  }
}

bool RosterStore::is_tombstoned(std::string_view subnet, std::string_view pubkey_hex) const {
  return std::any_of(tombstones.begin(), tombstones.end(), [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
}

void RosterStore::add_tombstone(std::string subnet, std::string pubkey_hex, std::string stamp) {
  // A repeat keeps the first stamp. The test must come before the moves below, which empty the
  // strings it reads.
  if (is_tombstoned(subnet, pubkey_hex)) return;
  tombstones.push_back(Tombstone{std::move(pubkey_hex), std::move(subnet), std::move(stamp)});
}

// Removes all matches, including repeats loaded from a file, and returns false when there was
// none.
bool RosterStore::lift_tombstone(std::string_view subnet, std::string_view pubkey_hex) {
  auto before = tombstones.size();
  std::erase_if(tombstones, [&](const Tombstone& t) {
    return t.subnet == subnet && t.pubkey_hex == pubkey_hex;
  });
  return tombstones.size() != before;
}

// Returns an independent copy in the original order, empty for an unknown subnet. Saving writes a
// store whole, so saving this copy to the roster path would drop the other subnets.
RosterStore RosterStore::for_subnet(std::string_view subnet) const {
  RosterStore out;
  for (const auto& m : members) {
    if (m.subnet == subnet) out.members.push_back(m);
  }
  for (const auto& t : tombstones) {
    if (t.subnet == subnet) out.tombstones.push_back(t);
  }
  return out;
}

}  // namespace qor::store
