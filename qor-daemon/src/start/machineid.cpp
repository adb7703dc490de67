// The machine id: the operating system's identifier, else a random one kept in the home, and
// the digest under which it is published.

#include "qor/daemon/start/machineid.hpp"

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qor/daemon/ipc/utf16.hpp"
#include "qor/platform/machine_guid.hpp"
#include "qor/proto/identity.hpp"
#include "qor/store/atomic.hpp"
#include "qor/store/perch.hpp"

namespace qor::daemon {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// An empty file gives an empty string, not nullopt: inserting no characters fails ss, and only the
// state of in is checked.
std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// A fresh random identifier: the public half of a new Ed25519 key pair; the secret half is
// wiped at once.
std::optional<std::string> fresh_identifier() {
  return identity::public_key_hex(identity::verifying_key_of(identity::generate_signing_key()));
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return identity::hex_encode(bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_lower(digest);
}

// The label is hashed in front of the trimmed text, so the result differs from a plain SHA-256 of
// the identifier, and white space around it changes nothing: "abc" and "abc\n" both hash
// "qor-machine-id:abc". Changing the label would change the published id of every machine.
std::string machine_id_digest(std::string_view text) {
  std::string input = "qor-machine-id:";
  input.append(trim_white_space(text));
  return sha256_hex(bytes_of(input));
}

// A blank identifier counts as none, which sends machine_id_from to the file instead.
std::optional<std::string> registry_machine_guid() {
  auto id = platform::os_machine_guid();
  if (!id) return std::nullopt;
  std::string_view trimmed = trim_white_space(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> file_machine_id() {
  auto dir = store::identity_dir();
  if (!dir) return std::nullopt;
  const auto path = *dir / "machine-id";
  // A missing, unreadable, blank or non-UTF-8 file falls through to a new identifier, which then
  // takes the file's place.
  if (auto text = read_text(path); text && is_valid_utf8(*text)) {
    std::string_view trimmed = trim_white_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto fresh = fresh_identifier();
  if (!fresh) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);  // the write below decides
  // An identifier that could not be stored is not returned: the next call would make another, and
  // the machine's id would change between calls.
  if (!store::write_atomic(path, *fresh, 0600)) return std::nullopt;
  return fresh;
}

// Blank text is tested here too, since a caller may pass any string. The file is read or created
// only when the argument gives nothing.
std::optional<std::string> machine_id_from(const std::optional<std::string>& os_identifier) {
  std::optional<std::string> source;
  if (os_identifier && !trim_white_space(*os_identifier).empty()) {
    source = os_identifier;
  } else {
    source = file_machine_id();
  }
  if (!source) return std::nullopt;
  return machine_id_digest(*source);
}

std::optional<std::string> machine_id() {
  return machine_id_from(registry_machine_guid());
}

}  // namespace qor::daemon
