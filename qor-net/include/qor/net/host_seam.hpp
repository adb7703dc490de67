#pragma once
// What the network host and the pairing and mesh-trust code hand each other: the seed source the
// host asks for every member connection, the optional mesh hooks, the pairing guard every
// responder shares, the outcome of a join, and the one interface through which pairing plugs in
// (responder, joiner, meet service, seed proof). A host without that interface closes pairing
// connections and answers joins with an "other" failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qor/net/endpoint.hpp"
#include "qor/net/mesh/seedproof.hpp"
#include "qor/net/pairing/ratelimit.hpp"
#include "qor/net/runtime.hpp"
#include "qor/store/roster.hpp"

namespace qor::net {

// The seed a subnet's current one replaced; still proved and accepted.
struct PreviousSeed {
  Bytes seed;
  std::uint64_t epoch = 0;
  bool operator==(const PreviousSeed&) const = default;
};

// One subnet this node proves membership of, with its seeds.
struct SubnetSeed {
  std::string name;
  Bytes seed;
  std::uint64_t epoch = 0;
  std::optional<PreviousSeed> previous;
  bool operator==(const SubnetSeed&) const = default;
};

// A seed lookup that could not run for a cause of this host (a file it cannot open, no descriptor
// left): no verdict about the peer. `cause` is what the peer may be told (never a path of ours);
// what() is the whole story, for our own diagnostics.
class SeedLookupError : public std::runtime_error {
 public:
  SeedLookupError(std::string cause, const std::string& detail)
      : std::runtime_error(detail), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// Supplied by whoever builds the host's configuration; asked afresh for every dial and every
// accepted member connection, on a blocking thread of the runtime (it may read files). A lookup
// that cannot run throws (SeedLookupError names its cause); an empty list means no subnet.
class SeedSource {
 public:
  virtual ~SeedSource() = default;
  virtual std::vector<SubnetSeed> subnet_seeds() = 0;
};

enum class PeerStanding : std::uint8_t { Member = 0, Excluded = 1, CurrentSeedOnly = 2 };

// The optional operations the seed proof calls; copied (shared, not duplicated) into every dial
// and every accepted connection when its handling starts.
struct MeshHooks {
  std::function<PeerStanding(std::string_view subnet, std::string_view peer_hex)> peer_standing;
  std::function<std::pair<std::vector<store::RosterEntry>, std::vector<store::Tombstone>>(
      const std::set<std::string>& verified, const nlohmann::ordered_json& own_addr)>
      export_roster;
  std::function<void(const std::vector<store::RosterEntry>&, const std::vector<store::Tombstone>&)>
      merge_roster;
  std::function<void(std::string_view subnet, const Bytes& seed, std::uint64_t epoch)> adopt_seed;
};
using MeshHooksRef = std::shared_ptr<const MeshHooks>;

// The daemon's single pairing guard: the per-subnet ceremony table behind an asynchronous mutex,
// so a responder holds it across its ceremony without blocking a worker.
struct PairingGuard {
  explicit PairingGuard(asio::any_io_executor ex) : mutex(std::move(ex)) {}
  AsyncMutex mutex;
  pairing::PairingRateLimit table;  // only touched with `mutex` held
};

// How a join failed; the variant alone chooses the reply's class.
struct PairJoinError {
  struct NoSeedHolder {
    std::string reason;
  };
  // A code the member's check refused; or, with `malformed`, one that was never a code at all
  // (said in that text), refused before any member was asked.
  struct WrongCode {
    std::string malformed;
  };
  // Busy (another ceremony) or rate-limited with the seconds to wait.
  struct Refused {
    pairing::PairingRefusal refusal;
  };
  struct UnknownSubnet {
    std::string subnet;
  };
  struct ClockSkew {};
  struct Other {
    std::string text;
  };
  std::variant<NoSeedHolder, WrongCode, Refused, UnknownSubnet, ClockSkew, Other> value;

  // "no seed-holder found: {}", "rate-limited — retry in {}s", ... as the reply's detail.
  std::string message() const;
};

// Success carries "joined subnet '{}'".
using PairJoinOutcome = std::expected<std::string, PairJoinError>;

// Where a host's stores live: every path is explicit, so several hosts share one process.
struct HostPaths {
  std::filesystem::path home;
  std::filesystem::path identity_dir;
  // <identity>/registry, handed to the re-keyed machine repair.
  std::filesystem::path registry_dir() const { return identity_dir / "registry"; }
};

// Everything the host hands the pairing side of one operation.
struct PairingContext {
  EndpointId own_key{};
  std::shared_ptr<PairingGuard> guard;
  HostPaths paths;
};

// The pairing and mesh-trust side as the host calls it. Every coroutine runs on the host's
// runtime and must not block a worker (file work goes through the runtime's hand-off).
class PairingServices {
 public:
  virtual ~PairingServices() = default;
  // The responder for one connection accepted on the pairing protocol; its outcome is ignored.
  virtual asio::awaitable<void> respond(ConnectionPtr conn, const PairingContext& ctx) = 0;
  // The joiner, unbounded by the host.
  virtual asio::awaitable<PairJoinOutcome> join(EndpointHandle ep, const PairingContext& ctx,
                                                std::string subnet, std::string code,
                                                std::optional<EndpointAddr> responder) = 0;
  // The member proof on a fresh net connection; the peer's proved subnets, or none to refuse.
  virtual asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      ConnectionPtr conn, EndpointId own_key, mesh::ProofRole role, std::vector<SubnetSeed> seeds,
      MeshHooksRef hooks, nlohmann::ordered_json own_addr) = 0;
  // Starts the rendezvous service detached on the runtime. `port_mode` 2 arrives here already
  // turned into mode 0 with port 0.
  virtual void spawn_meet(Runtime& rt, EndpointHandle ep, const PairingContext& ctx,
                          RelaySetting relay, bool disable_discovery, std::uint16_t port_mode,
                          std::uint16_t port) = 0;
  // Called first when the host is dropped, from outside its runtime: ends every pairing task and
  // returns once they are gone (bounded), so none outlives the runtime.
  virtual void shutdown() {}
};

}  // namespace qor::net
