// Network host under a hostile load: one peer opens streams and sends into them without end,
// another opens connections in a loop, while a tunnel (a flow-capped loopback pair, sent and
// drained as the tunnel hub does) on the same host keeps moving bytes. Prints the peak resident
// size of the process (the hub and both peers) beside the size before the load, and the fewest
// tunnel bytes any 5-second window moved. Usage: bench_nethost_soak [SECONDS] (default 50).

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "qor/daemon/net/nethost.hpp"
#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"

using namespace qor;
using namespace qor::daemon;
using Clock = std::chrono::steady_clock;

namespace {

net::SecretKey fresh_key() {
  net::SecretKey k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

NetHostRef host(std::chrono::milliseconds bound = DEFAULT_OP_BOUND) {
  NetHostConfig c;
  c.relay.choice = net::RelayChoice::Disabled;
  c.signing_key = fresh_key();
  c.op_bound = bound;
  auto h = NetHost::start(std::move(c));
  if (!h) throw std::runtime_error(h.error().message());
  return *h;
}

double rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 50;
  auto hub = host();
  const double start_rss = rss_mib();
  std::atomic<bool> stop{false};

  // The tunnel: 256 KiB sends on one end, drains of the other.
  auto pair = hub->open_loopback_pair();
  if (!pair) throw std::runtime_error(pair.error().message());
  hub->set_stream_cap(pair->local, TUNNEL_FLOW_CAP);
  hub->set_stream_cap(pair->peer, TUNNEL_FLOW_CAP);
  std::atomic<std::uint64_t> tunnel_bytes{0}, tunnel_errors{0};
  std::thread tunnel_send([&] {
    std::vector<std::uint8_t> piece(256 << 10, 0x5a);
    while (!stop) {
      if (!hub->send_stream(pair->local, piece, false)) ++tunnel_errors;
    }
  });
  std::thread tunnel_recv([&] {
    while (!stop) {
      auto d = hub->drain_stream(pair->peer);
      if (d && !d->bytes.empty()) {
        tunnel_bytes += d->bytes.size();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });

  // The stream peer: a new stream, 1 MiB, finish, and again; a new connection when opens fail.
  auto streamer = host(std::chrono::milliseconds(2000));
  std::atomic<std::uint64_t> streams{0}, stream_failures{0};
  std::thread stream_peer([&] {
    std::vector<std::uint8_t> mib(1 << 20, 0xa5);
    std::optional<std::uint64_t> conn;
    while (!stop) {
      if (!conn) {
        auto d = streamer->dial(hub->loopback_addr());
        if (!d) {
          ++stream_failures;
          continue;
        }
        conn = d->conn_id;
      }
      auto s = streamer->open_stream(*conn);
      if (!s || !streamer->send_stream(*s, mib, true)) {
        ++stream_failures;
        conn.reset();
        continue;
      }
      ++streams;
    }
  });

  // The connection peer: connections in a loop, the newest 300 kept open.
  std::atomic<std::uint64_t> conns_up{0}, conns_refused{0};
  std::thread conn_peer([&] {
    net::Runtime rt(1);
    net::BindOptions o;
    o.secret = fresh_key();
    o.protocols = {std::string(net::ALPN_NET)};
    auto ep = rt.block_on(net::bind_endpoint(o));
    if (!ep) return;
    std::deque<net::ConnectionPtr> open;
    while (!stop) {
      auto c = rt.block_on(
          net::with_timeout(net::connect_net(*ep, hub->loopback_addr()), std::chrono::seconds(2)));
      if (c && *c) {
        ++conns_up;
        open.push_back(**c);
        if (open.size() > 300) open.pop_front();
      } else {
        ++conns_refused;
      }
    }
    open.clear();
    (*ep)->close();
    ep->reset();
    rt.block_on(net::sleep_for(std::chrono::milliseconds(10)));
  });

  double peak = start_rss;
  std::uint64_t min_window = UINT64_MAX, last = 0;
  const auto began = Clock::now();
  auto window_start = began;
  while (Clock::now() - began < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    peak = std::max(peak, rss_mib());
    if (Clock::now() - window_start >= std::chrono::seconds(5)) {
      const std::uint64_t now = tunnel_bytes.load();
      min_window = std::min(min_window, now - last);
      last = now;
      window_start = Clock::now();
      std::fprintf(
          stderr, "t=%llds rss=%.0f MiB tunnel=%llu MiB streams=%llu conns=%llu/%llu\n",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()),
          rss_mib(), static_cast<unsigned long long>(now >> 20),
          static_cast<unsigned long long>(streams.load()),
          static_cast<unsigned long long>(conns_up.load()),
          static_cast<unsigned long long>(conns_refused.load()));
    }
  }
  stop = true;
  conn_peer.join();
  stream_peer.join();
  tunnel_send.join();
  tunnel_recv.join();
  std::printf(
      "streams opened %llu (failures %llu); connections up %llu, refused %llu; hub rows %llu; "
      "tunnel %llu MiB, fewest in 5 s %llu MiB, send errors %llu\n",
      static_cast<unsigned long long>(streams.load()),
      static_cast<unsigned long long>(stream_failures.load()),
      static_cast<unsigned long long>(conns_up.load()),
      static_cast<unsigned long long>(conns_refused.load()),
      static_cast<unsigned long long>(hub->list_streams().size()),
      static_cast<unsigned long long>(tunnel_bytes.load() >> 20),
      static_cast<unsigned long long>(min_window >> 20),
      static_cast<unsigned long long>(tunnel_errors.load()));
  std::printf("nethost_soak: %.0f MiB; baseline %.0f MiB; ratio %.2f\n", peak, start_rss,
              peak / start_rss);
  std::fflush(stdout);
  // The hosts' own teardown is not what this measures; leave at once.
  std::_Exit(0);
}
