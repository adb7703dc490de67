#pragma once
// The fixed labels and role texts mixed into the pairing and mesh hashes, MACs and key
// derivations. Every node must use exactly these bytes, or pairing codes, rendezvous keys and
// seed proofs stop matching between machines; the lengths are part of the wire contract.

#include <string_view>

namespace qor::net::pairing {

// Opens every SPAKE2 identity.
inline constexpr std::string_view PAIR_ID_LABEL = "qor-core/pair/spake2/0";
// Opens every key-confirmation MAC.
inline constexpr std::string_view CONFIRM_LABEL = "qor-core/pair/key-confirm/0";
// Opens the rendezvous secret of a (subnet, step).
inline constexpr std::string_view RENDEZVOUS_LABEL = "qor-core/pair/rendezvous-sec/0";
// Opens the meet endpoint key derived from a rendezvous secret.
inline constexpr std::string_view RENDEZVOUS_ID_LABEL = "qor-core/pair-meet/endpoint-key/0";

inline constexpr std::string_view INITIATOR_ROLE_TEXT = "initiator";
inline constexpr std::string_view RESPONDER_ROLE_TEXT = "responder";

static_assert(PAIR_ID_LABEL.size() == 22);
static_assert(CONFIRM_LABEL.size() == 27);
static_assert(RENDEZVOUS_LABEL.size() == 30);
static_assert(RENDEZVOUS_ID_LABEL.size() == 33);
static_assert(INITIATOR_ROLE_TEXT.size() == 9 && RESPONDER_ROLE_TEXT.size() == 9);

}  // namespace qor::net::pairing

namespace qor::net::mesh {

// Opens the HKDF info of every mesh key.
inline constexpr std::string_view MESH_KEY_LABEL = "qor-core/mesh/key/0";
// Opens the MAC input of every seed-proof tag.
inline constexpr std::string_view SEED_PROOF_LABEL = "qor-core/mesh/seed-proof/0";

inline constexpr std::string_view DIALER_ROLE_TEXT = "dialer";
inline constexpr std::string_view ACCEPTOR_ROLE_TEXT = "acceptor";

static_assert(MESH_KEY_LABEL.size() == 19);
static_assert(SEED_PROOF_LABEL.size() == 26);
static_assert(DIALER_ROLE_TEXT.size() == 6 && ACCEPTOR_ROLE_TEXT.size() == 8);

}  // namespace qor::net::mesh
