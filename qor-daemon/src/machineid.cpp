/*
 * Derives a machine id by hashing a prefixed, trimmed identifier with SHA-256 and giving the
 * digest as hex. The identifier comes from the operating system if it holds more than white space,
 * and otherwise from a machine-id file. That file is written with a fresh random identifier when
 * it cannot be read, is blank or is not valid UTF-8. Nothing is cached here, so a stable id
 * depends on the source staying the same between calls.
 */
#include "qor/daemon/machineid.hpp"

#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qor/daemon/utf16.hpp"
#include "qor/platform/machine_guid.hpp"
#include "qor/proto/identity.hpp"
#include "qor/store/atomic.hpp"
#include "qor/store/perch.hpp"

namespace qor::daemon {
namespace {

// Unicode's White_Space characters beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> WIDE_SPACES{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Measures one white space character in bytes; zero means none and ends the loop in
// trim_white_space.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return 1;
  for (auto w : WIDE_SPACES) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Each wide entry includes its lead byte, so in valid UTF-8 a suffix match covers one whole
// character.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto w : WIDE_SPACES) {
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // An empty file sets only the string stream's failbit, so it yields an empty string and not
  // nullopt.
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

// The result points into the caller's text, which must outlive it; the functions below copy it
// before their source goes away.
std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return identity::hex_encode(bytes);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hex_lower(digest);
}

// Changing the prefix or the trimming would change the id of every machine.
std::string machine_id_digest(std::string_view text) {
  std::string input = "qor-machine-id:";
  input.append(trim_white_space(text));
  return sha256_hex(bytes_of(input));
}

std::optional<std::string> registry_machine_guid() {
  auto id = platform::os_machine_guid();
  if (!id) return std::nullopt;
  std::string_view trimmed = trim_white_space(*id);
  // A blank identifier counts as none, which sends machine_id_from to the file.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> file_machine_id() {
  auto dir = store::identity_dir();
  if (!dir) return std::nullopt;
  const auto path = *dir / "machine-id";
  // Unusable content falls through to the code below, which replaces the file.
  if (auto text = read_text(path); text && is_valid_utf8(*text)) {
    std::string_view trimmed = trim_white_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  auto fresh = fresh_identifier();
  if (!fresh) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);  // the write below decides
  // An identifier that was not stored is not returned, because the next call would make a
  // different one.
  if (!store::write_atomic(path, *fresh, 0600)) return std::nullopt;
  return fresh;
}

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
