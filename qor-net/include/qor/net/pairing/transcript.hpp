#pragma once
// What both sides of a pairing bind into the key exchange: the pairing context, the SPAKE2
// identities built from it, and the key-confirmation tags that prove each side derived the
// same key for the same context.

#include <array>
#include <cstdint>
#include <string>

#include "qor/net/pairing/bytes.hpp"

namespace qor::net::pairing {

inline constexpr std::size_t TAG_LEN = 32;
using ConfirmTag = std::array<std::uint8_t, TAG_LEN>;

// The two sides of a ceremony: the joining machine initiates, the member responds.
enum class PairRole { Initiator, Responder };

// The values both sides bind into one exchange; any difference between the two sides' contexts
// makes the confirmation fail.
struct PairingContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  PublicKeyBytes initiator_key{};
  PublicKeyBytes responder_key{};
};

ByteView role_text(PairRole role);
// The SPAKE2 identity of a role: the identity label, then length-prefixed role text, subnet,
// epoch, step and both keys.
ByteString spake_identity(const PairingContext& ctx, PairRole role);
// HMAC-SHA-256 under the shared key over the confirmation label, the role text, both messages,
// the subnet, epoch, step and both keys. Message A is always the initiator's.
ConfirmTag confirmation_tag(const PairingContext& ctx, ByteView key, PairRole role,
                            ByteView message_a, ByteView message_b);
// Constant-time check of a received tag; a tag of the wrong length never matches.
bool confirmation_matches(const PairingContext& ctx, ByteView key, PairRole role,
                          ByteView message_a, ByteView message_b, ByteView received);

}  // namespace qor::net::pairing
