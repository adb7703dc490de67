// The daemon's pairing side, plugged into the network host: the meet service that keeps one
// meet endpoint per attached subnet and code step, the responder for each pairing connection,
// the joiner behind "pair-join", and the mesh seed proof of each new network connection. Every
// file change is a reload-change-save under the home's lock, run off the runtime's workers.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/daemon/pairing/seedproofx.hpp"
#include "qor/net/host_seam.hpp"
#include "qor/net/pairing/ceremony.hpp"
#include "qor/net/pairing/meet.hpp"
#include "qor/net/pairing/ntp.hpp"
#include "qor/store/roster.hpp"
#include "qor/store/subnet.hpp"

namespace qor::daemon {

inline constexpr std::chrono::milliseconds MEET_SERVE_PAUSE{200};
inline constexpr std::chrono::seconds CEREMONY_TIMEOUT{60};
inline constexpr std::chrono::seconds CLOSE_WAIT{10};
inline constexpr std::chrono::milliseconds JOIN_PROBE_INTERVAL{500};
// A join that looks for a member through the rendezvous answers within the 10 s bound of every
// remote operation: its probes stop here, and the connect to what they found is cut to fit.
inline constexpr std::chrono::seconds JOIN_PROBE_DEADLINE{8};
// The connect to a member of a join (at a given address, or the one a probe returned).
inline constexpr std::chrono::seconds JOIN_CONNECT_TIMEOUT{8};
inline constexpr std::chrono::milliseconds ROTATION_RETRY_DELAY{1200};
inline constexpr std::uint16_t BUSY_CLOSE_CODE = 1;
inline constexpr std::string_view BUSY_CLOSE_REASON = "pairing busy";

// One host's pairing settings; the defaults are the process clock, this machine and the
// constants above. Tests give two hosts in one process their own clocks, names and bounds.
struct PairHostConfig {
  // Null: the process's ceremony clock.
  std::shared_ptr<net::pairing::CeremonyClock> clock;
  // Unset: this machine's name and id. An empty optional inside means "not available".
  std::optional<std::optional<std::string>> machine_name;
  std::optional<std::optional<std::string>> machine_id;
  std::chrono::nanoseconds ceremony_timeout = CEREMONY_TIMEOUT;
  std::chrono::nanoseconds close_wait = CLOSE_WAIT;
  std::chrono::nanoseconds probe_interval = JOIN_PROBE_INTERVAL;
  std::chrono::nanoseconds probe_deadline = JOIN_PROBE_DEADLINE;
  std::chrono::nanoseconds probe_timeout = net::pairing::MEET_PROBE_TIMEOUT;
  // Dialling the member on the pairing protocol (a given address, or the one a probe returned).
  std::chrono::nanoseconds connect_timeout = JOIN_CONNECT_TIMEOUT;
  std::chrono::nanoseconds rotation_retry_delay = ROTATION_RETRY_DELAY;
  std::chrono::nanoseconds meet_serve_pause = MEET_SERVE_PAUSE;
  // How long the accepting side of a seed proof waits for a dialer that opens no stream or
  // stops sending.
  std::chrono::nanoseconds seed_proof_accept_bound = SEED_PROOF_ACCEPT_BOUND;
  // How long stopping waits for the pairing tasks and hand-off threads to end.
  std::chrono::nanoseconds stop_wait = std::chrono::seconds(10);
  // The transport of meet endpoints (null: the standard one).
  std::shared_ptr<const net::TransportConfig> meet_transport;
};

class PairHost final : public net::PairingServices, public std::enable_shared_from_this<PairHost> {
 public:
  static std::shared_ptr<PairHost> create(PairHostConfig config = {});
  ~PairHost() override;

  asio::awaitable<void> respond(net::ConnectionPtr conn, const net::PairingContext& ctx) override;
  asio::awaitable<net::PairJoinOutcome> join(net::EndpointHandle ep, const net::PairingContext& ctx,
                                             std::string subnet, std::string code,
                                             std::optional<net::EndpointAddr> responder) override;
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr conn, net::EndpointId own_key, net::mesh::ProofRole role,
      std::vector<net::SubnetSeed> seeds, net::MeshHooksRef hooks,
      nlohmann::ordered_json own_addr) override;
  void spawn_meet(net::Runtime& rt, net::EndpointHandle ep, const net::PairingContext& ctx,
                  net::RelaySetting relay, bool disable_discovery, std::uint16_t port_mode,
                  std::uint16_t port) override;

  void shutdown() override;

  // Ends the meet service, every meet endpoint, responder and join (a blocked join returns
  // "pairing stopped"), then waits, bounded, for their tasks and hand-off threads to be gone.
  // The network host calls it when it is dropped; the host stays stopped afterwards.
  void stop();
  // The meet endpoints alive now (for tests).
  std::size_t meet_endpoint_count() const;
  // Pairing tasks and hand-off threads still alive (for tests).
  std::size_t live_work() const;
  // The meet service, joins and responders running now (for tests).
  std::size_t running_tasks() const;

  struct State;

 private:
  explicit PairHost(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// What the joiner's outcome is for a ceremony failure.
net::PairJoinError pair_join_error_from(const net::pairing::PairingError& e);

// Whether `code` can be a pairing code at all: six ASCII digits. Anything else is refused before
// a member is asked, so it spends none of the member's tries.
bool is_code_text(std::string_view code);

// The answer to a join whose rendezvous found no member: the records it looked for and where.
std::string no_member_record_text(const std::filesystem::path& record_dir);

// Operations shared by the responder and the joiner, over explicit paths.
void upsert_self_entries(store::RosterStore& roster, const store::SubnetStore& subnets,
                         std::string_view own_hex, const std::optional<std::string>& name,
                         const std::optional<std::string>& id, std::uint64_t now,
                         std::uint64_t lease_epoch);
// Replaces only the address of a known responder; inserts an unknown one.
void merge_responder_entry(store::RosterStore& roster, std::string_view subnet,
                           std::string_view responder_hex,
                           const std::optional<json::Value>& address, std::uint64_t now);
// The joiner's entry: label and machine id from the introduction; never replaces an entry.
void record_joiner(store::RosterStore& roster, std::string_view subnet, std::string_view joiner_hex,
                   const std::optional<net::pairing::Intro>& intro,
                   const std::optional<json::Value>& address, std::uint64_t now);
std::optional<json::Value> remote_addr_json(const net::Connection& conn);

// How long the meet service sleeps after the cycle it began at Unix second `now`: to the start
// of the next code step, at least one second.
std::chrono::seconds meet_cycle_wait(std::uint64_t now);
// The subnets that get a meet endpoint: every one of the home's records, in store order, but
// the detached ones.
std::vector<std::string> meet_subnet_names(const std::filesystem::path& identity_dir);
// How meet endpoints bind, from the network host's endpoint settings.
net::pairing::MeetBindSettings meet_bind_settings(
    net::RelaySetting relay, bool disable_discovery, std::uint16_t port_mode, std::uint16_t port,
    std::shared_ptr<const net::TransportConfig> transport);

// The seeds of a home: every attached subnet whose seed decodes, without a previous seed.
class HomeSeedSource final : public net::SeedSource {
 public:
  explicit HomeSeedSource(std::filesystem::path identity_dir) : dir_(std::move(identity_dir)) {}
  std::vector<net::SubnetSeed> subnet_seeds() override;

 private:
  std::filesystem::path dir_;
};

}  // namespace qor::daemon
