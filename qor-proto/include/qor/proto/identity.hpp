#pragma once
// Ed25519 identity keys and the forms the rest of the system names nodes by: a node id is the
// public key's 32 bytes as 64 lower-case hexadecimal characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qor::identity {

using SecretBytes = std::array<std::uint8_t, 32>;
using PublicBytes = std::array<std::uint8_t, 32>;

// A signing key, fully determined by its 32-byte secret; the expanded key libsodium signs with is
// kept beside it.
class SigningKey {
 public:
  const SecretBytes& secret() const { return secret_; }
  const PublicBytes& public_bytes() const { return public_; }
  // The 64-byte libsodium secret key (secret followed by the public key).
  const std::array<std::uint8_t, 64>& expanded() const { return expanded_; }

  friend bool operator==(const SigningKey& a, const SigningKey& b) {
    return a.secret_ == b.secret_;
  }

 private:
  friend SigningKey signing_key_from_secret(std::span<const std::uint8_t, 32> secret);
  SecretBytes secret_{};
  PublicBytes public_{};
  std::array<std::uint8_t, 64> expanded_{};
};

// A verifying (public) key: a point of the curve in its 32-byte compressed form.
class VerifyingKey {
 public:
  const PublicBytes& bytes() const { return bytes_; }
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  friend VerifyingKey verifying_key_of(const SigningKey& key);
  friend struct VerifyingKeyAccess;
  PublicBytes bytes_{};
};

// The key helpers' error.
struct IdentityError {
  enum class Kind { InvalidHex, BadLength, InvalidPublicKey };
  Kind kind = Kind::InvalidPublicKey;
  std::size_t expected = 0;
  std::size_t got = 0;

  // "invalid hex", "bad length: expected {} bytes, got {}", "invalid ed25519 public key"
  std::string message() const;
};

SigningKey generate_signing_key();
SigningKey signing_key_from_secret(std::span<const std::uint8_t, 32> secret);
SecretBytes secret_key_bytes(const SigningKey& key);
VerifyingKey verifying_key_of(const SigningKey& key);
// Refuses bytes that are no point of the curve, and also small-order and non-canonical
// encodings, which no honest node id is.
std::expected<VerifyingKey, IdentityError> verifying_key_from_bytes(
    std::span<const std::uint8_t, 32> bytes);
PublicBytes public_key_bytes(const VerifyingKey& key);
std::string public_key_hex(const VerifyingKey& key);
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace qor::identity
