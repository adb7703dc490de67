#pragma once
// The two sides of the pairing ceremony: the joining machine (initiator) proves it knows the
// member's current code, and the member (responder) hands over the subnet's seed, epoch and
// roster. Each side runs frame by frame over the two halves of one stream; the connection forms
// open or accept that stream and take the peer's key from the connection's handshake. Neither
// side sets a time limit of its own: the caller bounds each call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "qor/net/endpoint.hpp"
#include "qor/net/pairing/ratelimit.hpp"
#include "qor/net/pairing/wire.hpp"
#include "qor/proto/identity.hpp"
#include "qor/store/roster.hpp"
#include "qor/store/subnet.hpp"

namespace qor::net::pairing {

// The member's view of a successful ceremony.
struct PairedJoiner {
  std::string joiner_hex;  // from the connection, never from what the joiner wrote
  std::string subnet;
  std::optional<Intro> intro;
  // Entries left out of the Seed frame so that it fits in one frame.
  std::size_t members_cut = 0;
  std::size_t tombstones_cut = 0;
};

// What applying a received seed did to the joiner's subnet store.
enum class SeedChange : std::uint8_t {
  Added,      // a new record
  Unchanged,  // the record already held this seed and epoch
  Replaced,   // the record took the member's seed or epoch; a different old seed became previous
};

// The joiner's view of a successful ceremony: the Seed frame as received (it holds the secret
// seed: never log it) and what applying it to the stores changed.
struct ReceivedSeed {
  PairFrame::Seed seed;
  SeedChange change = SeedChange::Added;
  std::uint64_t old_epoch = 0;  // Replaced only
};

// The stream-level sides. `own_key` and the peer's key are verifying keys in their 32-byte form.
asio::awaitable<PairingResult<ReceivedSeed>> initiate_pairing_on(
    ByteSink& send, ByteSource& recv, const PublicKeyBytes& own_key,
    const PublicKeyBytes& responder_key, std::string_view subnet, std::string_view code,
    store::SubnetStore& subnets, store::RosterStore& roster, std::uint64_t now,
    std::uint64_t step_offset, const std::optional<Intro>& intro);

asio::awaitable<PairingResult<PairedJoiner>> respond_pairing_on(
    ByteSink& send, ByteSource& recv, const PublicKeyBytes& own_key,
    const PublicKeyBytes& joiner_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, PairingRateLimit& limit, std::uint64_t now);

// The connection forms: the initiator opens the stream, the member accepts it.
asio::awaitable<PairingResult<ReceivedSeed>> initiate_pairing(
    Connection& conn, const identity::VerifyingKey& own_key, std::string_view subnet,
    std::string_view code, store::SubnetStore& subnets, store::RosterStore& roster,
    std::uint64_t now, std::uint64_t step_offset, const std::optional<Intro>& intro);

asio::awaitable<PairingResult<PairedJoiner>> respond_pairing(
    Connection& conn, const identity::VerifyingKey& own_key, const store::SubnetStore& subnets,
    const store::RosterStore& roster, PairingRateLimit& limit, std::uint64_t now);

// The connection's authenticated peer id as a verifying key, or Protocol "invalid remote id: {}".
PairingResult<identity::VerifyingKey> remote_verifying_key(const Connection& conn);
PairingResult<identity::VerifyingKey> verifying_key_of_id(const EndpointId& id);

// Upserts every received member (its subnet set to `subnet`), then adds every tombstone.
void apply_seed_roster(store::RosterStore& roster, std::string_view subnet,
                       const std::vector<RosterEntry>& members,
                       const std::vector<Tombstone>& tombstones);

// Stores a received seed and roster: a new subnet record, or an existing one brought to the
// member's seed and epoch (a different old seed kept as the previous seed); then the roster.
// Fails only when the subnet store refuses for another reason than an existing name.
PairingResult<ReceivedSeed> apply_received_seed(store::SubnetStore& subnets,
                                                store::RosterStore& roster, std::string_view subnet,
                                                PairFrame::Seed seed);

// The member's Seed frame body, cut to fit one frame when the roster is too large: the member's
// own entry first, then the other members newest `last_seen` first, then the tombstones.
struct FittedSeed {
  ByteString body;
  std::size_t members_cut = 0;
  std::size_t tombstones_cut = 0;
};
FittedSeed encode_seed_to_fit(const SubnetSeedBytes& seed, std::uint64_t epoch,
                              const std::vector<RosterEntry>& members,
                              const std::vector<Tombstone>& tombstones, std::string_view own_hex,
                              std::size_t limit = MAX_PAIR_FRAME_LEN);

}  // namespace qor::net::pairing
