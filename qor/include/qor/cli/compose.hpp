#pragma once
// The daemon's four services composed in one process: the seed map, the network host, the
// broker (with the network host) and the tunnel hub, each served by a thread of its own. The
// stand-alone daemon (`qor daemon run`) and the end-to-end test share this one composition.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/pairing/pairhost.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/daemon/start/seedmap.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/local_socket.hpp"

namespace qor::cli {

// How one of the composed service loops ended: which loop, why, and whether a requested stop
// ended it (only the seed map has one).
struct ServiceEnd {
  std::string loop;  // "seed map", "broker", "tunnel hub"
  std::string why;
  bool requested_stop = false;
};

// Where the service loops report their end; the daemon waits on it. The first report is kept.
class ServiceWatch {
 public:
  // Records the end. One that was not a requested stop is also said in one diagnostic line,
  // "DAEMON_SERVICE_ENDED: <loop> accept loop ended: <why>", whoever waits.
  void report(ServiceEnd end);
  // The first end reported, waiting at most `timeout` for one.
  std::optional<ServiceEnd> wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::optional<ServiceEnd> first_;
};

struct ComposedDaemon {
  std::shared_ptr<daemon::SeedMap> seed_map;
  std::shared_ptr<daemon::Broker> broker;
  std::shared_ptr<daemon::TunnelHub> hub;
  // The network host's pairing side, when the composition made it.
  std::shared_ptr<daemon::PairHost> pairing;
  // The seed map's server thread: it finishes once the map is told to stop.
  platform::DetachedThread seed_thread;
  // Told when any of the three accept loops ends, and why.
  std::shared_ptr<ServiceWatch> watch;
  // The pipes' socket files as the services bound them, removed at the end.
  std::vector<platform::SocketFileId> sockets;
};

// The network host configuration of a daemon on this machine: the given signing key, no relays,
// port mode 1 (loopback only, no clock check), nothing published, the home's paths.
daemon::NetHostConfig loopback_net_config(const net::SecretKey& signing_key,
                                          const std::filesystem::path& home);

// Where the daemon's endpoint listens, as the endpoint's port mode and port.
struct NetListen {
  std::uint16_t port_mode = 1;
  std::uint16_t port = 0;
  bool operator==(const NetListen&) const = default;
};

// The variable that says where `qor daemon run` listens.
inline constexpr const char* NET_LISTEN_VAR = "QOR_NET_LISTEN";

// QOR_NET_LISTEN's value read: unset or "loopback" is mode 1 (loopback only), "any" mode 0 (the
// endpoint's default addresses), a port from 1 to 65535 in decimal digits mode 2 (that port on
// every IPv4 and IPv6 interface). Any other value is refused with a text naming the variable,
// the value and what it may be.
std::expected<NetListen, std::string> parse_net_listen(std::optional<std::string_view> value);

// Starts the services for the home that QOR_HOME names (`home` places the journal), with a
// pairing host of the standard settings unless `config` brings its own pairing side, then waits
// until the seed map and the tunnel pipe answer: up to 400 pings 5 ms apart. The error text names
// the step that failed ("net host start: …", "bind broker with net: …", "in-process seed daemon
// did not come up"). `hub_options` holds the tunnel hub's settings (the daemon's defaults unless
// given).
std::expected<ComposedDaemon, std::string> start_services(
    const std::filesystem::path& home, daemon::NetHostConfig config,
    daemon::TunnelServeOptions hub_options = {});

// A daemon's end: stops its pairing host, so a "pair-join" that holds a broker thread (and with
// it the network host) returns "pairing stopped" at once; ends every session's program (see
// Broker::end_sessions); gives the effect journal's owed DONE lines their last try (see
// EffectJournal::last_try); withdraws the network endpoint's address record from the runtime
// directory; and removes the pipes' socket and lock files, so later connects fail. Every step is
// bounded; stopping twice is harmless.
void stop_services(ComposedDaemon& d);

}  // namespace qor::cli
