// The mesh seed proof on a fresh network connection: both ends show, subnet by subnet, that they
// hold the current or the previous seed of a subnet both know, before the host admits the
// connection; with mesh hooks the same stream then swaps roster entries and hands a newer seed
// to a peer that proved only the previous one. Every failure is silent and refuses the peer.

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "qor/net/host_seam.hpp"
#include "qor/net/mesh/seedproof.hpp"
#include "qor/net/stream_io.hpp"

namespace qor::daemon {

inline constexpr std::size_t SEED_PROOF_MAX_FRAME = 65536;
// The accepting side gives up on a peer that does not finish its part within this bound.
inline constexpr std::chrono::seconds SEED_PROOF_ACCEPT_BOUND{10};

// One stream's halves. After a failed read nothing more is read from it.
struct ProofStream {
  net::ByteSink& send;
  net::ByteSource& recv;
  bool read_failed = false;
};

// A u32 big-endian length, then the body. A body above SEED_PROOF_MAX_FRAME is not written.
asio::awaitable<bool> write_proof_frame(ProofStream& s, net::pairing::ByteView body);
// Absent on a stream error, an early end, or a length of 0 or above `max`.
asio::awaitable<std::optional<net::Bytes>> read_proof_frame(ProofStream& s,
                                                            std::size_t max = SEED_PROOF_MAX_FRAME);

enum class SubnetVerdict : std::uint8_t { Verified = 0, Stale = 1, Rejected = 2 };

struct SeedContext {
  net::mesh::ProofContext context;
  net::mesh::MeshKey mesh_key{};
};
struct SubnetContexts {
  std::string subnet;
  SeedContext current;
  std::optional<SeedContext> previous;
};
struct ExchangeOutcome {
  std::vector<std::string> stale;
  std::set<std::string> verified;
};
using SeedIndex = std::map<std::string, net::SubnetSeed, std::less<>>;

net::mesh::ProofNonce make_nonce();
SeedContext seed_context(net::pairing::ByteView seed, const std::string& subnet,
                         std::uint64_t epoch, const net::pairing::PublicKeyBytes& dialer_key,
                         const net::pairing::PublicKeyBytes& acceptor_key,
                         const net::mesh::ProofNonce& dialer_nonce,
                         const net::mesh::ProofNonce& acceptor_nonce);
std::optional<std::vector<SubnetContexts>> build_contexts(
    const std::vector<std::string>& names, const SeedIndex& index,
    const net::pairing::PublicKeyBytes& dialer_key,
    const net::pairing::PublicKeyBytes& acceptor_key, const net::mesh::ProofNonce& dialer_nonce,
    const net::mesh::ProofNonce& acceptor_nonce);
std::vector<net::mesh::ProofEntry> build_proofs(const SubnetContexts& c, net::mesh::ProofRole role);
std::pair<bool, bool> verify_subnet(const SubnetContexts& c,
                                    const std::vector<net::mesh::ProofEntry>& peer_entries,
                                    net::mesh::ProofRole peer_role);
SubnetVerdict subnet_verdict(bool current_ok, bool previous_ok, net::PeerStanding standing);
net::PeerStanding standing_of(const net::MeshHooksRef& hooks, std::string_view subnet,
                              std::string_view peer_hex);
ExchangeOutcome classify_subnets(const std::vector<SubnetContexts>& contexts,
                                 const std::vector<std::vector<net::mesh::ProofEntry>>& peer,
                                 net::mesh::ProofRole peer_role, std::string_view peer_hex,
                                 const net::MeshHooksRef& hooks);
std::optional<std::set<std::string>> exchange_result(const ExchangeOutcome& outcome);

// The roster and rotation frames of the optional steps.
struct RotationEntry {
  std::string subnet;
  net::Bytes seed;
  std::uint64_t epoch = 0;
  bool operator==(const RotationEntry&) const = default;
};
using RosterLists = std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>;
net::Bytes encode_roster_frame(const std::vector<store::RosterEntry>& members,
                               const std::vector<store::Tombstone>& tombstones);
std::optional<RosterLists> decode_roster_frame(net::pairing::ByteView body);
net::Bytes encode_rotation_frame(const std::vector<RotationEntry>& entries);
std::optional<std::vector<RotationEntry>> decode_rotation_frame(net::pairing::ByteView body);
std::vector<RotationEntry> rotation_entries(const std::vector<std::string>& stale,
                                            const SeedIndex& index);

// What one side brings to the exchange; keys are the verifying keys' 32 bytes.
struct ProofInputs {
  net::pairing::PublicKeyBytes own_key{};
  net::pairing::PublicKeyBytes peer_key{};
  std::vector<net::SubnetSeed> seeds;
  net::MeshHooksRef hooks;
  nlohmann::ordered_json own_addr;
};

// The two roles over a stream that is already open.
asio::awaitable<std::optional<std::set<std::string>>> run_dialer(ProofStream& s,
                                                                 const ProofInputs& in);
asio::awaitable<std::optional<std::set<std::string>>> run_acceptor(ProofStream& s,
                                                                   const ProofInputs& in);

// The whole exchange on a connection: the peer's key from its handshake, one stream (opened by
// the dialer, accepted by the acceptor), and on the accepting side the bound above.
asio::awaitable<std::optional<std::set<std::string>>> seed_proof_exchange(
    const net::ConnectionPtr& conn, const net::EndpointId& own_key, net::mesh::ProofRole role,
    const std::vector<net::SubnetSeed>& seeds, const net::MeshHooksRef& hooks,
    const nlohmann::ordered_json& own_addr,
    std::chrono::nanoseconds accept_bound = SEED_PROOF_ACCEPT_BOUND);

}  // namespace qor::daemon
