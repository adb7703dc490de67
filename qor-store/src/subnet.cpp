// identity/subnet.json: loading and saving the subnets whole, and the seeds' hexadecimal form.

#include "qor/store/subnet.hpp"

#include "qor/store/perch.hpp"
#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

// Keeps named subnets with their seeds as hexadecimal text in memory, and moves the whole store to
// and from a file through the record-file helpers. Changes such as add_subnet touch only memory
// until a save is called. The duplicate-key callback goes to loading and saving alike: it picks
// out the store's own fields at depth 1 and a record's fields at depth 3, and leaves other keys
// alone.
bool refuse_duplicate_subnet(std::size_t depth, std::string_view key) {
  if (depth == 1) return detail::is_field_of<SubnetStore>(key);
  if (depth == 3) return detail::is_field_of<SubnetRecord>(key);
  return false;
}

std::unexpected<SubnetError> subnet_io_error(std::string text) {
  return std::unexpected(SubnetError{SubnetError::Kind::Io, std::move(text)});
}

}  // namespace

std::string SubnetError::message() const {
  switch (kind) {
    case Kind::AlreadyExists:
      return "subnet already exists: " + detail;
    case Kind::NotFound:
      return "subnet not found: " + detail;
    case Kind::Io:
      return "subnet store io: " + detail;
  }
  return detail;
}

// Wants exactly 40 hex digits, two per seed byte, with no prefix or spaces. The pair "7f" becomes
// 7 * 16 + 15 = 127.
std::optional<SubnetSeed> parse_seed_hex(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  SubnetSeed out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = detail::hex_value(text[2 * i]);
    int lo = detail::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// Writes lowercase, high nibble first, the order parse_seed_hex reads back.
std::string encode_seed_hex(const SubnetSeed& seed) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (std::uint8_t b : seed) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

// A time before 1970 becomes "0" here, not an error.
std::string unix_seconds_text(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? "0" : std::to_string(secs);
}

std::string unix_seconds_text() {
  return unix_seconds_text(std::chrono::system_clock::now());
}

// The stored text is decoded on each call, so a malformed seed_hex shows up here as an empty
// optional.
std::optional<SubnetSeed> SubnetRecord::seed_bytes() const {
  return parse_seed_hex(seed_hex);
}

// Returns a bare store, so a caller that must see a read error needs read_from.
SubnetStore SubnetStore::load_from(const fs::path& path) {
  return detail::load_record_file<SubnetStore>(path, refuse_duplicate_subnet);
}

platform::IoResult<SubnetStore> SubnetStore::read_from(const fs::path& path) {
  return detail::read_record_file<SubnetStore>(path, refuse_duplicate_subnet);
}

// With no subnet path the result is an empty store, whereas save reports the same condition as an
// Io error.
SubnetStore SubnetStore::load() {
  auto p = subnet_path();
  if (!p) return SubnetStore{};
  return load_from(*p);
}

// Mode 0600 keeps the file to its owner, because the seeds are in it as readable hex.
std::expected<void, SubnetError> SubnetStore::save_to(const fs::path& path) const {
  auto ok = detail::save_record_file(path, *this, "a subnet store", refuse_duplicate_subnet, 0600);
  if (!ok) return subnet_io_error(ok.error().message());
  return {};
}

std::expected<void, SubnetError> SubnetStore::save() const {
  auto p = subnet_path();
  if (!p) return subnet_io_error(p.error().message());
  return save_to(*p);
}

// Names are unique: a taken one gives AlreadyExists and leaves the store unchanged. The returned
// reference points into subnets, so a later add may invalidate it.
std::expected<std::reference_wrapper<SubnetRecord>, SubnetError> SubnetStore::add_subnet(
    std::string_view name, const SubnetSeed& seed, std::uint64_t epoch) {
  if (find(name) != nullptr) {
    return std::unexpected(SubnetError{SubnetError::Kind::AlreadyExists, std::string(name)});
  }
  SubnetRecord r;
  r.name = std::string(name);
  r.seed_hex = encode_seed_hex(seed);
  r.epoch = epoch;
  r.created = unix_seconds_text();
  subnets.push_back(std::move(r));
  return std::ref(subnets.back());
}

const SubnetRecord* SubnetStore::find(std::string_view name) const {
  for (const auto& r : subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Lets the caller edit the record in place; do not hold the pointer across an add_subnet.
SubnetRecord* SubnetStore::find(std::string_view name) {
  for (auto& r : subnets) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

}  // namespace qor::store
