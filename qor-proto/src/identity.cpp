// Ed25519 identity keys over libsodium, and their hexadecimal forms.

#include "qor/proto/identity.hpp"

#include <sodium.h>

#include <cstdlib>

#include <fmt/format.h>

namespace qor::identity {

// Builds Ed25519 signing keys from a given or random 32-byte seed, derives the verifying key from
// them, and turns bytes into hex. Bytes from outside become a verifying key only after a curve
// check, while a key taken from a signing key skips it. Each path that calls into libsodium runs
// ensure_sodium first.
struct VerifyingKeyAccess {
  static VerifyingKey make(std::span<const std::uint8_t, 32> bytes) {
    VerifyingKey k;
    std::copy(bytes.begin(), bytes.end(), k.bytes_.begin());
    return k;
  }
};

namespace {
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no usable random source.
  static const bool ok = sodium_init() >= 0;
  // sodium_init returns 1 when already initialised, so only a negative result aborts.
  if (!ok) std::abort();
}
}  // namespace

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::InvalidHex:
      return "invalid hex";
    case Kind::BadLength:
      return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::InvalidPublicKey:
      return "invalid ed25519 public key";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "invalid ed25519 public key";
}

SigningKey signing_key_from_secret(std::span<const std::uint8_t, 32> secret) {
  ensure_sodium();
  SigningKey k;
  std::copy(secret.begin(), secret.end(), k.secret_.begin());
  // Deterministic: the same seed gives the same public and expanded key.
  crypto_sign_seed_keypair(k.public_.data(), k.expanded_.data(), k.secret_.data());
  return k;
}

SigningKey generate_signing_key() {
  ensure_sodium();
  SecretBytes secret;
  randombytes_buf(secret.data(), secret.size());
  SigningKey k = signing_key_from_secret(secret);
  // The key holds its own copy by now; sodium_memzero is not optimised away as a plain memset
  // could be.
  sodium_memzero(secret.data(), secret.size());
  return k;
}

SecretBytes secret_key_bytes(const SigningKey& key) {
  return key.secret();
}

VerifyingKey verifying_key_of(const SigningKey& key) {
  VerifyingKey v;
  v.bytes_ = key.public_bytes();
  return v;
}

std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
    std::span<const std::uint8_t, 32> bytes) {
  ensure_sodium();
  // Also refuses non-canonical encodings and small-order points.
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return std::unexpected(IdentityError{IdentityError::Kind::InvalidPublicKey});
  }
  return VerifyingKeyAccess::make(bytes);
}

PublicBytes public_key_bytes(const VerifyingKey& key) {
  return key.bytes();
}

std::string public_key_hex(const VerifyingKey& key) {
  return hex_encode(key.bytes());
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so 0x0A gives "0a".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

}  // namespace qor::identity
