// SPAKE2 over Ed25519 with libsodium's group operations. Every received element must be the
// canonical encoding of a point of the prime-order subgroup.

#include "qor/net/pairing/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "qor/net/pairing/crypto.hpp"

namespace qor::net::pairing {

namespace {

using Point = std::array<std::uint8_t, 32>;

// The python package's "arbitrary elements" for the seeds "M" and "N": HKDF-SHA256 of the seed
// with info "SPAKE2 arbitrary element", mapped to the curve and multiplied by the cofactor.
constexpr Point M_POINT = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                           0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                           0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
constexpr Point N_POINT = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                           0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                           0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};
// The neutral element's encoding (x = 0, y = 1).
constexpr Point IDENTITY = {0x01};

[[noreturn]] void group_broken() {
  std::abort();
}

bool is_zero_scalar(const Spake2Scalar& s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// scalar * point for a point of the prime-order subgroup; the neutral element when the scalar is
// zero modulo the order (libsodium refuses to return it).
Point multiply(const Spake2Scalar& scalar, const Point& p) {
  Point out{};
  if (is_zero_scalar(scalar)) return IDENTITY;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), scalar.data(), p.data()) != 0) group_broken();
  return out;
}

Spake2Key hash_of(ByteView data) {
  return sha256(data);
}

// The encoding is a curve point's one canonical form: decoded and encoded again (by adding the
// neutral element) it gives the same bytes. That refuses y at or above the field prime and a
// sign bit set on x = 0, as well as bytes that are no curve point at all.
bool is_canonical_encoding(const Point& p) {
  Point again{};
  if (crypto_core_ed25519_add(again.data(), p.data(), IDENTITY.data()) != 0) return false;
  return again == p;
}

}  // namespace

Spake2Scalar spake2_password_scalar(ByteView password) {
  std::array<std::uint8_t, 48> wide{};
  hkdf_sha256({}, password, as_bytes("SPAKE2 pw"), wide);
  // The package reads the 48 bytes as a big-endian number; libsodium reduces 64 little-endian.
  std::array<std::uint8_t, 64> le{};
  std::reverse_copy(wide.begin(), wide.end(), le.begin());
  Spake2Scalar out{};
  ensure_sodium();
  crypto_core_ed25519_scalar_reduce(out.data(), le.data());
  sodium_memzero(wide.data(), wide.size());
  sodium_memzero(le.data(), le.size());
  return out;
}

Spake2State Spake2State::start(Spake2Side side, ByteView password, ByteView id_a, ByteView id_b) {
  ensure_sodium();
  Spake2Scalar scalar{};
  crypto_core_ed25519_scalar_random(scalar.data());
  Spake2State st = start_with_scalar(side, password, id_a, id_b, scalar);
  sodium_memzero(scalar.data(), scalar.size());
  return st;
}

Spake2State Spake2State::start_with_scalar(Spake2Side side, ByteView password, ByteView id_a,
                                           ByteView id_b, const Spake2Scalar& scalar) {
  ensure_sodium();
  Spake2State st;
  st.side_ = side;
  st.secret_ = scalar;
  st.pw_scalar_ = spake2_password_scalar(password);
  st.pw_hash_ = hash_of(password);
  st.id_a_hash_ = hash_of(id_a);
  st.id_b_hash_ = hash_of(id_b);

  Point base_part{};
  if (crypto_scalarmult_ed25519_base_noclamp(base_part.data(), st.secret_.data()) != 0)
    group_broken();
  const Point blind = multiply(st.pw_scalar_, side == Spake2Side::A ? M_POINT : N_POINT);
  Point element{};
  if (crypto_core_ed25519_add(element.data(), base_part.data(), blind.data()) != 0) group_broken();
  st.message_.reserve(SPAKE2_MESSAGE_LEN);
  st.message_.push_back(static_cast<std::uint8_t>(side));
  put_raw(st.message_, element);
  return st;
}

std::expected<Spake2Key, std::string> Spake2State::finish(ByteView peer_message) const {
  if (peer_message.size() != SPAKE2_MESSAGE_LEN) return std::unexpected("invalid length");
  const Spake2Side peer = side_ == Spake2Side::A ? Spake2Side::B : Spake2Side::A;
  if (peer_message[0] != static_cast<std::uint8_t>(peer)) return std::unexpected("bad side");
  Point inbound{};
  std::copy(peer_message.begin() + 1, peer_message.end(), inbound.begin());
  // The element must be a canonical encoding of a curve point of the prime-order subgroup
  // other than the neutral element. Encoding, curve and neutral element are checked here, the
  // subgroup (which small-order points are outside of) by the final multiplication: the
  // unblinded element is in the subgroup exactly when the received one is.
  if (!is_canonical_encoding(inbound) || inbound == IDENTITY)
    return std::unexpected("corrupt message");
  const ByteView own_element(message_.data() + 1, 32);
  // Our own element sent back at us (a reflection) must not produce a key.
  if (std::equal(inbound.begin(), inbound.end(), own_element.begin()))
    return std::unexpected("corrupt message");

  const Point unblind = multiply(pw_scalar_, side_ == Spake2Side::A ? N_POINT : M_POINT);
  Point unblinded{};
  if (crypto_core_ed25519_sub(unblinded.data(), inbound.data(), unblind.data()) != 0)
    return std::unexpected("corrupt message");
  Point shared{};
  // Fails when the unblinded element is the neutral element, which only a peer that chose its
  // message from the password can produce; there is no key to agree on then.
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), secret_.data(), unblinded.data()) != 0)
    return std::unexpected("corrupt message");

  ByteString transcript;
  transcript.reserve(32 * 6);
  put_raw(transcript, pw_hash_);
  put_raw(transcript, id_a_hash_);
  put_raw(transcript, id_b_hash_);
  if (side_ == Spake2Side::A) {
    put_raw(transcript, own_element);
    put_raw(transcript, inbound);
  } else {
    put_raw(transcript, inbound);
    put_raw(transcript, own_element);
  }
  put_raw(transcript, shared);
  Spake2Key key = sha256(transcript);
  sodium_memzero(transcript.data(), transcript.size());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

Spake2State::Spake2State(Spake2State&& o) noexcept
    : side_(o.side_),
      secret_(o.secret_),
      pw_scalar_(o.pw_scalar_),
      pw_hash_(o.pw_hash_),
      id_a_hash_(o.id_a_hash_),
      id_b_hash_(o.id_b_hash_),
      message_(std::move(o.message_)) {
  o.wipe();
}

Spake2State& Spake2State::operator=(Spake2State&& o) noexcept {
  if (this != &o) {
    wipe();
    side_ = o.side_;
    secret_ = o.secret_;
    pw_scalar_ = o.pw_scalar_;
    pw_hash_ = o.pw_hash_;
    id_a_hash_ = o.id_a_hash_;
    id_b_hash_ = o.id_b_hash_;
    message_ = std::move(o.message_);
    o.wipe();
  }
  return *this;
}

Spake2State::~Spake2State() {
  wipe();
}

void Spake2State::wipe() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(pw_scalar_.data(), pw_scalar_.size());
  sodium_memzero(pw_hash_.data(), pw_hash_.size());
}

}  // namespace qor::net::pairing
