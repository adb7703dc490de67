#pragma once
// Two-sided SPAKE2 over the Ed25519 group, in the variant of the python "spake2" package (0.8)
// with its Ed25519 parameters, so that an independent implementation can pair with us:
//   - messages are a side byte ('A' = 0x41 or 'B' = 0x42) and a 32-byte group element;
//   - the password scalar is HKDF-SHA256 (empty salt, info "SPAKE2 pw", 48 bytes) read
//     big-endian modulo the group order;
//   - M and N are that package's elements for the seeds "M" and "N";
//   - the key is SHA-256(SHA-256(pw) | SHA-256(idA) | SHA-256(idB) | X | Y | K).

#include <array>
#include <cstdint>
#include <expected>
#include <string>

#include "qor/net/pairing/bytes.hpp"

namespace qor::net::pairing {

inline constexpr std::size_t SPAKE2_MESSAGE_LEN = 33;
inline constexpr std::size_t SPAKE2_KEY_LEN = 32;
using Spake2Key = std::array<std::uint8_t, SPAKE2_KEY_LEN>;
using Spake2Scalar = std::array<std::uint8_t, 32>;

enum class Spake2Side : std::uint8_t { A = 0x41, B = 0x42 };

// The password scalar, as 32 little-endian bytes reduced modulo the group order.
Spake2Scalar spake2_password_scalar(ByteView password);

// One side of one exchange. Start it, send message(), then finish it once with the peer's
// message; the secret scalar is wiped when the state goes away.
class Spake2State {
 public:
  // Starts with fresh randomness from the operating system.
  static Spake2State start(Spake2Side side, ByteView password, ByteView id_a, ByteView id_b);
  // Starts with a given secret scalar (32 bytes little-endian, nonzero modulo the order), for
  // reproducible tests and benchmarks.
  static Spake2State start_with_scalar(Spake2Side side, ByteView password, ByteView id_a,
                                       ByteView id_b, const Spake2Scalar& scalar);

  Spake2State(Spake2State&& other) noexcept;
  Spake2State& operator=(Spake2State&& other) noexcept;
  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;
  ~Spake2State();

  Spake2Side side() const { return side_; }
  // The 33-byte outbound message.
  const ByteString& message() const { return message_; }

  // Checks the peer's message (its length, then its side byte, then its element) and derives
  // the shared key. The failure texts are "invalid length", "bad side" and "corrupt message".
  std::expected<Spake2Key, std::string> finish(ByteView peer_message) const;

 private:
  Spake2State() = default;
  void wipe();

  Spake2Side side_ = Spake2Side::A;
  Spake2Scalar secret_{};
  Spake2Scalar pw_scalar_{};
  Spake2Key pw_hash_{};
  Spake2Key id_a_hash_{};
  Spake2Key id_b_hash_{};
  ByteString message_;
};

}  // namespace qor::net::pairing
