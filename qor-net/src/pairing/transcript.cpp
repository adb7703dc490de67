// The pairing transcript: the SPAKE2 identities built from the pairing context and the
// key-confirmation tags, compared in constant time.

#include "qor/net/pairing/transcript.hpp"

#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/labels.hpp"

namespace qor::net::pairing {

// Serialises the pairing context in a fixed order, once as a SPAKE2 identity and once as the input
// of a keyed confirmation tag. Both peers must build identical bytes, so a difference in subnet,
// epoch, step or either public key makes the confirmation fail.
ByteView role_text(PairRole role) {
  return as_bytes(role == PairRole::Initiator ? INITIATOR_ROLE_TEXT : RESPONDER_ROLE_TEXT);
}

ByteString spake_identity(const PairingContext& ctx, PairRole role) {
  ByteString out;
  // Changing the order or framing of these fields breaks pairing with peers that keep the old
  // layout.
  put_raw(out, as_bytes(PAIR_ID_LABEL));
  put_field(out, role_text(role));
  put_field(out, as_bytes(ctx.subnet));
  ByteString n;
  put_u64(n, ctx.epoch);
  put_field(out, n);
  n.clear();
  put_u64(n, ctx.step);
  put_field(out, n);
  put_field(out, ctx.initiator_key);
  put_field(out, ctx.responder_key);
  return out;
}

// The role is part of the input, so the two sides' tags differ under one key and a peer can't echo
// back the tag it received.
ConfirmTag confirmation_tag(const PairingContext& ctx, ByteView key, PairRole role,
                            ByteView message_a, ByteView message_b) {
  ByteString in;
  put_raw(in, as_bytes(CONFIRM_LABEL));
  put_raw(in, role_text(role));
  put_field(in, message_a);
  put_field(in, message_b);
  put_field(in, as_bytes(ctx.subnet));
  put_u64(in, ctx.epoch);
  put_u64(in, ctx.step);
  put_raw(in, ctx.initiator_key);
  put_raw(in, ctx.responder_key);
  return hmac_sha256(key, in);
}

bool confirmation_matches(const PairingContext& ctx, ByteView key, PairRole role,
                          ByteView message_a, ByteView message_b, ByteView received) {
  const ConfirmTag expected = confirmation_tag(ctx, key, role, message_a, message_b);
  return constant_time_equal(expected, received);
}

}  // namespace qor::net::pairing
