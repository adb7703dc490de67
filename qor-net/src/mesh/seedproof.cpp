// The mesh seed proof's message layer: key derivation, proof tags and their constant-time check,
// and the encoding and decoding of the four message kinds. Counts read from a peer reserve nothing
// beyond a small fixed amount.

#include "qor/net/mesh/seedproof.hpp"

#include <algorithm>

#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/labels.hpp"

namespace qor::net::mesh {

using pairing::as_bytes;
using pairing::get_u32;
using pairing::get_u64;
using pairing::put_field;
using pairing::put_raw;
using pairing::put_u32;
using pairing::put_u64;

namespace {

// Derives a key from the seed for one subnet and epoch, computes and checks HMAC tags under such a
// key, and converts messages to and from bytes. A message is one tag byte followed by a body whose
// layout that byte selects. The encoder and decoder mirror each other field by field, so a change
// to one, or to these tag values, must be made in both and breaks peers that use the old format.
// Decoding yields a whole message or nothing.
enum Tag : std::uint8_t { TAG_RESERVED0 = 0, TAG_RESERVED1 = 1, TAG_OFFER = 2, TAG_PROOFS = 3 };

// Storage reserved up front for an Offer's names: the count is the peer's word only.
constexpr std::size_t OFFER_RESERVE_CAP = 64;

}  // namespace

// The seed is the secret input to HKDF, while label, subnet and epoch go into the info, so the
// same seed gives unrelated keys for another subnet or epoch. Both peers must pass the subnet byte
// for byte alike.
MeshKey mesh_key(ByteView seed, std::string_view subnet, std::uint64_t epoch) {
  ByteString info;
  put_raw(info, as_bytes(MESH_KEY_LABEL));
  put_field(info, as_bytes(subnet));
  put_u64(info, epoch);
  MeshKey out{};
  pairing::hkdf_sha256({}, seed, info, out);
  return out;
}

ByteView proof_role_text(ProofRole role) {
  return as_bytes(role == ProofRole::Dialer ? DIALER_ROLE_TEXT : ACCEPTOR_ROLE_TEXT);
}

// The dialer's key and nonce come before the acceptor's whichever role is asked for, so both sides
// build the same input for a given role. The role text ties the tag to the side that makes it.
// Reordering any field changes every tag.
ProofTag proof_tag(const ProofContext& ctx, const MeshKey& key, ProofRole role) {
  ByteString in;
  put_raw(in, as_bytes(SEED_PROOF_LABEL));
  put_raw(in, proof_role_text(role));
  put_field(in, as_bytes(ctx.subnet));
  put_u64(in, ctx.epoch);
  put_raw(in, ctx.dialer_key);
  put_raw(in, ctx.acceptor_key);
  put_raw(in, ctx.dialer_nonce);
  put_raw(in, ctx.acceptor_nonce);
  return pairing::hmac_sha256(key, in);
}

// `role` is that of the side that made the received tag, not of the side checking it.
bool verify_proof_tag(const ProofContext& ctx, const MeshKey& key, ProofRole role,
                      ByteView received) {
  const ProofTag expected = proof_tag(ctx, key, role);
  return pairing::constant_time_equal(expected, received);
}

ByteString encode_message(const SeedProofMessage& message) {
  ByteString out;
  std::visit(
      [&out](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, SeedProofMessage::Reserved0>) {
          out.push_back(TAG_RESERVED0);
          put_raw(out, m.value);
        } else if constexpr (std::is_same_v<T, SeedProofMessage::Reserved1>) {
          out.push_back(TAG_RESERVED1);
          put_raw(out, m.value);
        } else if constexpr (std::is_same_v<T, SeedProofMessage::Offer>) {
          out.push_back(TAG_OFFER);
          put_raw(out, m.nonce);
          put_u32(out, static_cast<std::uint32_t>(m.subnets.size()));
          for (const std::string& name : m.subnets) put_field(out, as_bytes(name));
        } else {
          // Takes whatever kind the branches above did not, which is Proofs. The limit of
          // MAX_PROOF_ENTRIES is applied in decode_message and not here, so the caller must keep
          // to it or the peer drops the message.
          out.push_back(TAG_PROOFS);
          put_u32(out, static_cast<std::uint32_t>(m.entries.size()));
          for (const ProofEntry& e : m.entries) {
            put_u64(out, e.epoch);
            put_raw(out, e.tag);
          }
        }
      },
      message.value);
  return out;
}

std::optional<SeedProofMessage> decode_message(ByteView body) {
  if (body.empty()) return std::nullopt;
  const std::uint8_t tag = body[0];
  const ByteView rest = body.subspan(1);
  switch (tag) {
    case TAG_RESERVED0:
    case TAG_RESERVED1: {
      if (rest.size() != 32) return std::nullopt;
      std::array<std::uint8_t, 32> value{};
      std::copy(rest.begin(), rest.end(), value.begin());
      if (tag == TAG_RESERVED0) return SeedProofMessage{SeedProofMessage::Reserved0{value}};
      return SeedProofMessage{SeedProofMessage::Reserved1{value}};
    }
    case TAG_OFFER: {
      // The smallest Offer is a nonce and a zero count, which decodes to an empty list of names.
      if (rest.size() < PROOF_NONCE_LEN + 4) return std::nullopt;
      SeedProofMessage::Offer offer;
      std::copy(rest.begin(), rest.begin() + PROOF_NONCE_LEN, offer.nonce.begin());
      const std::uint32_t count = get_u32(rest.data() + PROOF_NONCE_LEN);
      // A claimed count of four billion still reserves only OFFER_RESERVE_CAP places; beyond that
      // the list grows as names are really read.
      offer.subnets.reserve(std::min<std::size_t>(count, OFFER_RESERVE_CAP));
      std::size_t pos = PROOF_NONCE_LEN + 4;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (rest.size() - pos < 4) return std::nullopt;
        const std::uint32_t n = get_u32(rest.data() + pos);
        pos += 4;
        // pos never passes rest.size(), so the subtraction cannot wrap, and comparing what is left
        // avoids adding a peer's length to pos. With 10 bytes left, the length takes 4, so a name
        // of 6 fits and one of 7 is refused.
        if (rest.size() - pos < n) return std::nullopt;
        const ByteView name = rest.subspan(pos, n);
        if (!pairing::is_valid_utf8(name)) return std::nullopt;
        offer.subnets.emplace_back(name.begin(), name.end());
        pos += n;
      }
      // Bytes left after the last name make the whole message invalid.
      if (pos != rest.size()) return std::nullopt;
      return SeedProofMessage{std::move(offer)};
    }
    case TAG_PROOFS: {
      if (rest.size() < 4) return std::nullopt;
      const std::uint32_t count = get_u32(rest.data());
      if (count > MAX_PROOF_ENTRIES) return std::nullopt;
      SeedProofMessage::Proofs proofs;
      std::size_t pos = 4;
      for (std::uint32_t i = 0; i < count; ++i) {
        // Entries have a fixed size, an 8-byte epoch and then the tag, so one check covers both
        // reads below.
        if (rest.size() - pos < 8 + PROOF_TAG_LEN) return std::nullopt;
        ProofEntry e;
        e.epoch = get_u64(rest.data() + pos);
        std::copy(rest.begin() + pos + 8, rest.begin() + pos + 8 + PROOF_TAG_LEN, e.tag.begin());
        proofs.entries.push_back(e);
        pos += 8 + PROOF_TAG_LEN;
      }
      if (pos != rest.size()) return std::nullopt;
      return SeedProofMessage{std::move(proofs)};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace qor::net::mesh
