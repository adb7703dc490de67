#pragma once
// Return tokens: what a host hands a peer it admitted (QUIC's NEW_TOKEN) so that the peer's next
// Initial shows it comes back from where it was admitted, and what a dialler keeps of the tokens
// it was handed. A token is sealed under a key that lives only in this process's memory: it is
// valid at the endpoint that made it, until its expiry, from the /24 (IPv4) or /56 (IPv6) it was
// handed to, and names the peer key it was handed to for the host to check once the handshake
// shows the key.

#include <sys/socket.h>

#include <gnutls/crypto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "qor/net/endpoint.hpp"

namespace qor::net::detail {

// The first byte of a return token: neither ngtcp2's Retry tokens (0xb6) nor its regular ones
// (0x36), so that a look at it tells them apart.
inline constexpr std::uint8_t RETURN_TOKEN_MAGIC = 0x5a;
// What a dialler keeps: one token per peer, for this many peers at most (the oldest goes), and
// none longer than this (a host's token is far shorter).
inline constexpr std::size_t MAX_KEPT_RETURN_TOKENS = 64;
inline constexpr std::size_t MAX_RETURN_TOKEN_BYTES = 256;

// Seals and opens the tokens of one endpoint under a random key of its own.
class ReturnSeal {
 public:
  using Clock = std::chrono::steady_clock;
  // Size of every token this seals.
  static constexpr std::size_t NONCE = 12;
  static constexpr std::size_t TAG = 16;
  static constexpr std::size_t BODY = 1 + 16 + 8 + 32 + 8;  // family, prefix, expiry, key, serial
  static constexpr std::size_t TOKEN_BYTES = 1 + NONCE + BODY + TAG;
  ReturnSeal();
  ~ReturnSeal();
  ReturnSeal(const ReturnSeal&) = delete;
  ReturnSeal& operator=(const ReturnSeal&) = delete;
  // A token for the peer `key` at `to`, valid until `expiry`; empty when sealing failed.
  Bytes seal(const sockaddr_storage& to, const EndpointId& key, Clock::time_point expiry);
  // What a token shows when it is ours, unaltered, unexpired at `now` and presented from the
  // prefix it was handed to; none otherwise, whatever its bytes.
  std::optional<ReturnPass> open(const std::uint8_t* data, std::size_t len,
                                 const sockaddr_storage& from, Clock::time_point now) const;

 private:
  gnutls_aead_cipher_hd_t cipher_ = nullptr;
  mutable std::mutex mu_;  // the cipher handle is not for two threads at once
  std::uint64_t next_serial_ = 1;
};

// The tokens a dialler was handed, the latest per peer; used from any thread.
class ReturnTokens {
 public:
  void put(const EndpointId& peer, const std::uint8_t* data, std::size_t len);
  // The peer's token, empty when none is kept.
  Bytes get(const EndpointId& peer) const;
  std::size_t entries() const;
  // The tokens' bytes and what each entry costs beside them.
  std::size_t bytes() const;
  static constexpr std::size_t ENTRY_OVERHEAD = 96;

 private:
  mutable std::mutex mu_;
  std::map<EndpointId, Bytes> by_peer_;
  std::deque<EndpointId> order_;  // oldest first, each peer once
  std::size_t bytes_ = 0;
};

}  // namespace qor::net::detail
