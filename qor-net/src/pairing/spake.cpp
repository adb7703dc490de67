// The pairing key exchange's four operations over SPAKE2, with the confirmation tags of the
// transcript. Each pending exchange is consumed by the step that finishes it.

#include "qor/net/pairing/spake.hpp"

#include <sodium.h>

namespace qor::net::pairing {

// Runs the two-sided exchange as four steps: spake_start_initiator, spake_respond,
// spake_finish_initiator, spake_verify_initiator_tag. The responder proves the key first, with
// tag_b; the initiator checks it before giving out tag_a, which the responder checks last. Each
// side carries its context and messages between steps in a pending value, since both tags cover
// them.
std::string SpakeError::message() const {
  if (kind == Kind::Handshake) return "SPAKE2 handshake failed: " + detail;
  return "key confirmation failed \u2014 pairing aborted";
}

// Both identities go in as A then B on either side, so the two transcripts hash alike. message_a
// is kept in the pending value as well as returned, because the tags are computed over it later.
InitiatorStart spake_start_initiator(const PairingContext& ctx, std::string_view code) {
  const ByteString id_a = spake_identity(ctx, PairRole::Initiator);
  const ByteString id_b = spake_identity(ctx, PairRole::Responder);
  Spake2State state = Spake2State::start(Spake2Side::A, as_bytes(code), id_a, id_b);
  ByteString message_a = state.message();
  return InitiatorStart{InitiatorPending{std::move(state), ctx, message_a}, message_a};
}

std::expected<ConfirmTag, SpakeError> spake_finish_initiator(InitiatorPending pending,
                                                             ByteView message_b, ByteView tag_b) {
  auto key = pending.state.finish(message_b);
  if (!key) return std::unexpected(SpakeError::handshake(key.error()));
  const bool ok = confirmation_matches(pending.context, *key, PairRole::Responder,
                                       pending.message_a, message_b, tag_b);
  // A wrong code shows up here, as a tag mismatch: finish still yields a key, just a different
  // one. No tag_a is made in that case, and the key is wiped on both paths.
  if (!ok) {
    sodium_memzero(key->data(), key->size());
    return std::unexpected(SpakeError::confirmation_failed());
  }
  const ConfirmTag tag_a =
      confirmation_tag(pending.context, *key, PairRole::Initiator, pending.message_a, message_b);
  sodium_memzero(key->data(), key->size());
  return tag_a;
}

std::expected<ResponderReply, SpakeError> spake_respond(const PairingContext& ctx,
                                                        std::string_view code, ByteView message_a) {
  const ByteString id_a = spake_identity(ctx, PairRole::Initiator);
  const ByteString id_b = spake_identity(ctx, PairRole::Responder);
  const Spake2State state = Spake2State::start(Spake2Side::B, as_bytes(code), id_a, id_b);
  auto key = state.finish(message_a);
  if (!key) return std::unexpected(SpakeError::handshake(key.error()));
  ResponderReply reply;
  reply.pending.context = ctx;
  // The key has to outlive this call, as the initiator's tag arrives later; the local copy is
  // wiped below.
  reply.pending.key = *key;
  reply.pending.message_a.assign(message_a.begin(), message_a.end());
  reply.pending.message_b = state.message();
  reply.message_b = state.message();
  reply.tag_b = confirmation_tag(ctx, *key, PairRole::Responder, message_a, reply.message_b);
  sodium_memzero(key->data(), key->size());
  return reply;
}

std::expected<void, SpakeError> spake_verify_initiator_tag(ResponderPending pending,
                                                           ByteView tag_a) {
  const bool ok = confirmation_matches(pending.context, pending.key, PairRole::Initiator,
                                       pending.message_a, pending.message_b, tag_a);
  // Wiped before the result is looked at, so neither outcome leaves the key in pending.
  sodium_memzero(pending.key.data(), pending.key.size());
  if (!ok) return std::unexpected(SpakeError::confirmation_failed());
  return {};
}

}  // namespace qor::net::pairing
