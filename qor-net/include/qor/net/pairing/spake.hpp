#pragma once
// The four key-exchange operations of a pairing ceremony: the initiator starts and later checks
// the responder's proof before giving its own; the responder answers and later checks the
// initiator's proof. A pending exchange belongs to one ceremony and is consumed by its next step.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qor/net/pairing/spake2.hpp"
#include "qor/net/pairing/transcript.hpp"

namespace qor::net::pairing {

// The error of the key exchange, with the operator's text.
struct SpakeError {
  enum class Kind { Handshake, ConfirmationFailed };
  Kind kind = Kind::ConfirmationFailed;
  // For Handshake: why the peer's message was refused ("bad side", "corrupt message",
  // "invalid length").
  std::string detail;

  static SpakeError handshake(std::string why) { return {Kind::Handshake, std::move(why)}; }
  static SpakeError confirmation_failed() { return {Kind::ConfirmationFailed, {}}; }
  std::string message() const;
  bool operator==(const SpakeError&) const = default;
};

struct InitiatorPending {
  Spake2State state;
  PairingContext context;
  ByteString message_a;
};

struct InitiatorStart {
  InitiatorPending pending;
  ByteString message_a;
};

struct ResponderPending {
  PairingContext context;
  Spake2Key key{};
  ByteString message_a;
  ByteString message_b;
};

struct ResponderReply {
  ResponderPending pending;
  ByteString message_b;
  ConfirmTag tag_b{};
};

// The code's bytes are the password exactly as given: no trimming, no normalisation.
InitiatorStart spake_start_initiator(const PairingContext& ctx, std::string_view code);
// Checks the responder's tag before making our own, so we never prove ourselves to a responder
// that has not proved itself.
std::expected<ConfirmTag, SpakeError> spake_finish_initiator(InitiatorPending pending,
                                                             ByteView message_b, ByteView tag_b);
std::expected<ResponderReply, SpakeError> spake_respond(const PairingContext& ctx,
                                                        std::string_view code, ByteView message_a);
std::expected<void, SpakeError> spake_verify_initiator_tag(ResponderPending pending,
                                                           ByteView tag_a);

}  // namespace qor::net::pairing
