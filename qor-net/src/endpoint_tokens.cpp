// Return tokens: sealing and opening them (AES-256-GCM under a key made at random for each
// endpoint and kept only in the cipher's state), and a dialler's store of those it was handed.

#include "endpoint_tokens.hpp"

#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qor::net::detail {
namespace {

// The part of an address a token is bound to: its family and its /24 (IPv4, a mapped one too)
// or /56 (IPv6); none for another family.
std::optional<std::array<std::uint8_t, 17>> prefix_of(const sockaddr_storage& a) {
  std::array<std::uint8_t, 17> p{};
  if (a.ss_family == AF_INET) {
    p[0] = 4;
    std::memcpy(p.data() + 1, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 3);
    return p;
  }
  if (a.ss_family != AF_INET6) return std::nullopt;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&in6)) {
    p[0] = 4;
    std::memcpy(p.data() + 1, in6.s6_addr + 12, 3);
    return p;
  }
  p[0] = 6;
  std::memcpy(p.data() + 1, in6.s6_addr, 7);
  return p;
}

// Writes the highest byte first, filling from the end: 0x0102 leaves 1 in out[6] and 2 in out[7].
// get_u64 reads the same order.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_u64(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

ReturnSeal::ReturnSeal() {
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  gnutls_datum_t d{key.data(), static_cast<unsigned>(key.size())};
  const int rv = gnutls_aead_cipher_init(&cipher_, GNUTLS_CIPHER_AES_256_GCM, &d);
  // The key lives on only inside the cipher's state.
  sodium_memzero(key.data(), key.size());
  if (rv < 0) cipher_ = nullptr;  // seals nothing and opens nothing then
}

ReturnSeal::~ReturnSeal() {
  if (cipher_ != nullptr) gnutls_aead_cipher_deinit(cipher_);
}

Bytes ReturnSeal::seal(const sockaddr_storage& to, const EndpointId& key,
                       Clock::time_point expiry) {
  const auto prefix = prefix_of(to);
  if (!prefix || cipher_ == nullptr) return {};
  std::array<std::uint8_t, BODY> body{};
  std::memcpy(body.data(), prefix->data(), prefix->size());
  // The body holds the prefix at 0, the expiry at 17, the key at 25 and the serial at 57, 65 bytes
  // in all; open reads the same offsets. The expiry is a raw steady_clock count, with no meaning
  // outside this machine's current run.
  put_u64(body.data() + 17, static_cast<std::uint64_t>(expiry.time_since_epoch().count()));
  std::memcpy(body.data() + 25, key.data(), key.size());
  Bytes out(TOKEN_BYTES);
  out[0] = RETURN_TOKEN_MAGIC;
  randombytes_buf(out.data() + 1, NONCE);
  // Guards the serial as well as the cipher. A serial is used up even when the encryption then
  // fails, so numbers may be skipped.
  std::lock_guard lk(mu_);
  put_u64(body.data() + 57, next_serial_++);
  std::size_t sealed = out.size() - 1 - NONCE;
  // The magic byte is authenticated but not encrypted. `sealed` goes in as the room left, 94 - 1 -
  // 12 = 81, and must come back as body plus tag, 65 + 16 = 81.
  if (gnutls_aead_cipher_encrypt(cipher_, out.data() + 1, NONCE, out.data(), 1, TAG, body.data(),
                                 body.size(), out.data() + 1 + NONCE, &sealed) < 0 ||
      sealed != BODY + TAG)
    return {};
  return out;
}

std::optional<ReturnPass> ReturnSeal::open(const std::uint8_t* data, std::size_t len,
                                           const sockaddr_storage& from,
                                           Clock::time_point now) const {
  // The length is tested first, so data[0] is not read from empty input and the fixed offsets
  // below stay in bounds.
  if (len != TOKEN_BYTES || data[0] != RETURN_TOKEN_MAGIC || cipher_ == nullptr)
    return std::nullopt;
  std::array<std::uint8_t, BODY> body{};
  std::size_t opened = body.size();
  {
    std::lock_guard lk(mu_);
    if (gnutls_aead_cipher_decrypt(cipher_, data + 1, NONCE, data, 1, TAG, data + 1 + NONCE,
                                   BODY + TAG, body.data(), &opened) < 0 ||
        opened != BODY)
      return std::nullopt;
  }
  const auto prefix = prefix_of(from);
  if (!prefix || !std::equal(prefix->begin(), prefix->end(), body.begin())) return std::nullopt;
  const Clock::time_point expiry(
      Clock::duration(static_cast<Clock::rep>(get_u64(body.data() + 17))));
  // The expiry instant itself is already too late.
  if (now >= expiry) return std::nullopt;
  ReturnPass pass;
  std::memcpy(pass.key.data(), body.data() + 25, pass.key.size());
  pass.serial = get_u64(body.data() + 57);
  return pass;
}

void ReturnTokens::put(const EndpointId& peer, const std::uint8_t* data, std::size_t len) {
  if (len == 0 || len > MAX_RETURN_TOKEN_BYTES) return;
  std::lock_guard lk(mu_);
  // A new peer starts with an empty token, so the subtraction below takes nothing off; for a known
  // peer it takes off the token being replaced.
  auto [it, fresh] = by_peer_.try_emplace(peer);
  bytes_ -= it->second.size();
  it->second.assign(data, data + len);
  bytes_ += len;
  // A replaced token keeps its peer's place in order_, so eviction goes by when a peer was first
  // stored, not by its latest token.
  if (!fresh) return;
  order_.push_back(peer);
  if (order_.size() <= MAX_KEPT_RETURN_TOKENS) return;
  // order_ and by_peer_ hold the same peers, so this lookup finds its entry. The two must change
  // together under the lock.
  auto old = by_peer_.find(order_.front());
  bytes_ -= old->second.size();
  by_peer_.erase(old);
  order_.pop_front();
}

Bytes ReturnTokens::get(const EndpointId& peer) const {
  std::lock_guard lk(mu_);
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? Bytes{} : it->second;
}

std::size_t ReturnTokens::entries() const {
  std::lock_guard lk(mu_);
  return by_peer_.size();
}

std::size_t ReturnTokens::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_ + by_peer_.size() * ENTRY_OVERHEAD;
}

}  // namespace qor::net::detail
