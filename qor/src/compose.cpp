// Starting and stopping the daemon's four services in one process, each on its own thread, and
// watching for the first to end.

#include "qor/cli/compose.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "qor/daemon/broker/effect.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/start/daemon.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/diag.hpp"

namespace qor::cli {
namespace {

using namespace std::chrono_literals;

// The tunnel hub's pipe is made by its own thread: a connect that gets through proves it is up.
bool tunnel_pipe_answers(const std::string& name) {
  auto conn = daemon::connect_tunnel(name);
  return conn.has_value();
}

}  // namespace

void ServiceWatch::report(ServiceEnd end) {
  // Said where it happens, so that an in-process composition reports it too.
  if (!end.requested_stop)
    platform::diag("DAEMON_SERVICE_ENDED",
                   fmt::format("{} accept loop ended: {}", end.loop, end.why));
  {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_ = std::move(end);
  }
  cv_.notify_all();
}

std::optional<ServiceEnd> ServiceWatch::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Waited on in slices: a single wait_for of a century overflows the clock's range.
  const auto slice = std::chrono::milliseconds(std::chrono::hours(24));
  auto left = timeout;
  while (!first_ && left.count() > 0) {
    const auto step = std::min(left, slice);
    cv_.wait_for(lock, step, [&] { return first_.has_value(); });
    left -= step;
  }
  return first_;
}

daemon::NetHostConfig loopback_net_config(const net::SecretKey& signing_key,
                                          const std::filesystem::path& home) {
  daemon::NetHostConfig c;
  c.relay.choice = net::RelayChoice::Disabled;
  c.signing_key = signing_key;
  c.port_mode = 1;
  c.disable_discovery = true;
  c.paths.home = home;
  c.paths.identity_dir = home / "identity";
  return c;
}

std::expected<NetListen, std::string> parse_net_listen(std::optional<std::string_view> value) {
  if (!value || *value == "loopback") return NetListen{1, 0};
  if (*value == "any") return NetListen{0, 0};
  // Digits only: a sign, a blank or a hexadecimal form is a mistake better said than guessed.
  const std::string_view v = *value;
  std::uint32_t port = 0;
  bool digits = !v.empty() && v.size() <= 5;
  for (char c : v) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (digits && port >= 1 && port <= 65535) return NetListen{2, static_cast<std::uint16_t>(port)};
  return std::unexpected(
      fmt::format("{}=\"{}\" is not \"loopback\", \"any\" or a port from 1 to 65535",
                  NET_LISTEN_VAR, platform::diag_escape(v)));
}

std::expected<ComposedDaemon, std::string> start_services(const std::filesystem::path& home,
                                                          daemon::NetHostConfig config,
                                                          daemon::TunnelServeOptions hub_options) {
  ComposedDaemon d;
  auto seed_name = daemon::seed_endpoint_name();
  auto broker_name = daemon::broker_endpoint_name();
  auto tunnel_name = daemon::tunnel_endpoint_name();
  if (!seed_name || !broker_name || !tunnel_name)
    return std::unexpected("home: " + (!seed_name     ? seed_name.error().message()
                                       : !broker_name ? broker_name.error().message()
                                                      : tunnel_name.error().message()));

  d.watch = std::make_shared<ServiceWatch>();
  d.seed_map = std::make_shared<daemon::SeedMap>();
  d.seed_thread = platform::start_detached([map = d.seed_map, name = *seed_name, watch = d.watch] {
    auto served = daemon::serve_seed_map(name, map);
    watch->report(served ? ServiceEnd{"seed map", "stopped", true}
                         : ServiceEnd{"seed map", served.error().message(), false});
  });

  if (!config.pairing) {
    d.pairing = daemon::PairHost::create();
    config.pairing = d.pairing;
  }
  auto host = daemon::NetHost::start(std::move(config));
  if (!host) return std::unexpected("net host start: " + host.error().message());

  auto broker = daemon::Broker::bind_with_net(*broker_name, home / "effects.log", *host);
  if (!broker) return std::unexpected("bind broker with net: " + broker.error().message());
  d.broker = *broker;
  platform::start_detached([b = d.broker, watch = d.watch] {
    auto ended = daemon::Broker::run(b);
    watch->report(ServiceEnd{"broker", ended.message(), false});
  });

  d.hub = daemon::TunnelHub::create();
  platform::start_detached([hub = d.hub, b = d.broker, name = *tunnel_name, watch = d.watch,
                            options = std::move(hub_options)] {
    auto ended = daemon::serve_tunnel_hub(name, hub, b, options);
    watch->report(ServiceEnd{"tunnel hub", ended.message(), false});
  });

  for (int i = 0; i < 400; ++i) {
    if (daemon::daemon_alive() && tunnel_pipe_answers(*tunnel_name)) {
      // All three answer, so the files are the ones these services bound.
      for (const auto& name : {*seed_name, *broker_name, *tunnel_name})
        if (auto path = platform::local_socket_path(name))
          if (auto id = platform::socket_file_id(*path)) d.sockets.push_back(std::move(*id));
      return d;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::unexpected(std::string("in-process seed daemon did not come up"));
}

void stop_services(ComposedDaemon& d) {
  if (d.pairing) d.pairing->stop();
  if (d.broker) {
    if (auto left = d.broker->end_sessions(); left > 0)
      platform::diag("DAEMON_SESSIONS_LEFT",
                     fmt::format("{} session programs did not end within the grace", left));
    // Effects that took place while the journal's file was out of reach: their DONE lines get
    // one last try, and the journal names those it could not write.
    (void)d.broker->journal().last_try();
  }
  // The endpoint's address record names a process that is going: nobody should dial it.
  if (d.broker && d.broker->net_host())
    if (auto endpoint = d.broker->net_host()->endpoint()) endpoint->withdraw_address();
  for (const auto& socket : d.sockets) (void)platform::remove_socket_files(socket);
  d.sockets.clear();
}

}  // namespace qor::cli
