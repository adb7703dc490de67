#pragma once
// The message layer of the mesh seed proof: the per-subnet mesh key derived from a seed, the
// proof tag each side sends under it, its constant-time check, and the four message kinds with
// their byte layout. Pure computation; the exchange that uses them lives with the network host.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/net/pairing/bytes.hpp"

namespace qor::net::mesh {

using pairing::ByteString;
using pairing::ByteView;
using pairing::PublicKeyBytes;

inline constexpr std::size_t MK_LEN = 32;
inline constexpr std::size_t PROOF_NONCE_LEN = 32;
inline constexpr std::size_t PROOF_TAG_LEN = 32;
using MeshKey = std::array<std::uint8_t, MK_LEN>;
using ProofNonce = std::array<std::uint8_t, PROOF_NONCE_LEN>;
using ProofTag = std::array<std::uint8_t, PROOF_TAG_LEN>;

// Which side of the connection a node plays.
enum class ProofRole : bool { Dialer = false, Acceptor = true };

// What one proof tag binds. Keys and nonces are placed by role, so both sides build the same
// bytes.
struct ProofContext {
  std::string subnet;
  std::uint64_t epoch = 0;
  PublicKeyBytes dialer_key{};
  PublicKeyBytes acceptor_key{};
  ProofNonce dialer_nonce{};
  ProofNonce acceptor_nonce{};
};

struct ProofEntry {
  std::uint64_t epoch = 0;
  ProofTag tag{};
  bool operator==(const ProofEntry&) const = default;
};

// One message of the proof exchange.
struct SeedProofMessage {
  struct Reserved0 {
    std::array<std::uint8_t, 32> value{};
    bool operator==(const Reserved0&) const = default;
  };
  struct Reserved1 {
    std::array<std::uint8_t, 32> value{};
    bool operator==(const Reserved1&) const = default;
  };
  struct Offer {
    ProofNonce nonce{};
    std::vector<std::string> subnets;
    bool operator==(const Offer&) const = default;
  };
  struct Proofs {
    std::vector<ProofEntry> entries;  // at most MAX_PROOF_ENTRIES on the wire
    bool operator==(const Proofs&) const = default;
  };

  std::variant<Reserved0, Reserved1, Offer, Proofs> value;
  bool operator==(const SeedProofMessage&) const = default;
};

inline constexpr std::uint32_t MAX_PROOF_ENTRIES = 2;

// HKDF-SHA-256 of the seed (no salt) with info = label | u32 len(subnet) | subnet | u64 epoch.
MeshKey mesh_key(ByteView seed, std::string_view subnet, std::uint64_t epoch);
ByteView proof_role_text(ProofRole role);
// The tag the side playing `role` sends.
ProofTag proof_tag(const ProofContext& ctx, const MeshKey& key, ProofRole role);
// Constant-time; a received value that is not 32 bytes never verifies.
bool verify_proof_tag(const ProofContext& ctx, const MeshKey& key, ProofRole role,
                      ByteView received);

ByteString encode_message(const SeedProofMessage& message);
// Absent for every malformed body (unknown tag, wrong length, bad UTF-8, trailing bytes, more
// than two proof entries).
std::optional<SeedProofMessage> decode_message(ByteView body);

}  // namespace qor::net::mesh
