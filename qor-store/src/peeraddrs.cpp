// identity/peer-addrs.json: loading, setting a peer's address, and saving only when something
// changed.

#include "qor/store/peeraddrs.hpp"

#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {
// Only the store's own key is refused when repeated; a repeated peer keeps its last value and
// values inside addresses are the network layer's.
bool refuse_duplicate_addr(std::size_t depth, std::string_view key) {
  return depth == 1 && detail::is_field_of<PeerAddrStore>(key);
}
}  // namespace

bool json_values_equal(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  // Positive integers read as unsigned, negative ones as signed: both are integers.
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const auto& s = a.is_number_unsigned() ? b : a;
      const auto& u = a.is_number_unsigned() ? a : b;
      return s.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case T::object: {
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a.items()) {
        auto it = b.find(k);
        if (it == b.end() || !json_values_equal(v, *it)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case T::number_unsigned:
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    case T::number_integer:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case T::number_float:
      return a.get<double>() == b.get<double>();
    default:
      return a == b;
  }
}

PeerAddrStore PeerAddrStore::load(const fs::path& path) {
  return detail::load_record_file<PeerAddrStore>(path, refuse_duplicate_addr);
}

bool PeerAddrStore::set_addr(std::string_view peer, json::Value address) {
  auto it = addrs.find(std::string(peer));
  if (it != addrs.end() && json_values_equal(it->second, address)) return false;
  addrs.insert_or_assign(std::string(peer), std::move(address));
  return true;
}

platform::IoResult<void> PeerAddrStore::save(const fs::path& path) const {
  return detail::save_record_file(path, *this, "a peer-address store", refuse_duplicate_addr);
}

platform::IoResult<void> remember_peer_addr(const fs::path& path, std::string_view peer,
                                            json::Value address) {
  PeerAddrStore store = PeerAddrStore::load(path);
  if (!store.set_addr(peer, std::move(address))) return {};
  return store.save(path);
}

}  // namespace qor::store
