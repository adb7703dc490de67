// Network host under a hostile load: one peer opens streams and sends into them without end,
// another opens connections in a loop, an outsider (no member, a fresh key each round) opens 64
// connections that stall their member proof and open one-byte streams until they are closed, while
// a tunnel (a flow-capped loopback pair, sent and drained as the tunnel hub does) on the same host
// keeps moving bytes. The hub and its tunnel run in a child process of their own, as the daemon
// would, so the figure is the daemon's share alone: its peak resident size beside its size before
// the load, and the fewest tunnel bytes any 5-second window moved. Usage: bench_nethost_soak
// [SECONDS] (default 50).

#include <signal.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/pairing/seedproofx.hpp"
#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"

#include "../qor-daemon/tests/pairing_fakes.hpp"

using namespace qor;
using namespace qor::daemon;
using Clock = std::chrono::steady_clock;

namespace {

net::SecretKey fresh_key() {
  net::SecretKey k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// The hub's member proof: the peers of this bench are members and pass at once; anyone else runs
// the real proof, which an outsider never completes.
class Members final : public testing::ProofOnlyPairing {
 public:
  explicit Members(std::vector<net::EndpointId> keys) : keys_(std::move(keys)) {}
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr conn, net::EndpointId own_key, net::mesh::ProofRole role,
      std::vector<net::SubnetSeed> seeds, net::MeshHooksRef hooks,
      nlohmann::ordered_json own_addr) override {
    if (std::find(keys_.begin(), keys_.end(), conn->remote_id()) != keys_.end())
      co_return std::set<std::string>{"lab"};
    co_return co_await seed_proof_exchange(conn, own_key, role, seeds, hooks, own_addr,
                                           SEED_PROOF_ACCEPT_BOUND);
  }

 private:
  std::vector<net::EndpointId> keys_;
};

struct LabSeed final : net::SeedSource {
  std::vector<net::SubnetSeed> subnet_seeds() override {
    return {net::SubnetSeed{"lab", net::Bytes(32, 0x5c), 1, std::nullopt}};
  }
};

NetHostRef host(std::chrono::milliseconds bound = DEFAULT_OP_BOUND,
                std::optional<net::SecretKey> key = std::nullopt,
                std::vector<net::EndpointId> members = {}) {
  NetHostConfig c;
  c.relay.choice = net::RelayChoice::Disabled;
  c.signing_key = key ? *key : fresh_key();
  c.op_bound = bound;
  if (!members.empty()) {
    c.seed_source = std::make_shared<LabSeed>();
    c.pairing = std::make_shared<Members>(std::move(members));
  }
  auto h = NetHost::start(std::move(c));
  if (!h) throw std::runtime_error(h.error().message());
  return *h;
}

// VmRSS of a process of ours, 0 once it is gone.
double rss_mib(const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// What the daemon's process and the load's process share: a page mapped before the fork.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> tunnel_bytes{0}, tunnel_errors{0}, rows{0};
  // The members' keys, chosen by the load's side before the fork.
  net::SecretKey streamer_key{}, conn_peer_key{};
};

// One outsider connection: three bytes of a proof frame's length on its first stream, then
// one-byte finished streams as fast as it gets them, until the host closes it.
asio::awaitable<std::uint64_t> stall_and_flood(net::ConnectionPtr conn) {
  std::uint64_t opened = 0;
  auto proof = co_await conn->open_bi();
  if (!proof) co_return opened;
  const std::uint8_t part[3] = {0, 0, 1};
  if (!co_await proof->send->write_all(part)) co_return opened;
  const std::uint8_t one[1] = {'x'};
  for (;;) {
    auto s = co_await conn->open_bi();
    if (!s) co_return opened;
    if (!co_await s->send->write_all(one) || !co_await s->send->finish()) co_return opened;
    ++opened;
  }
}

asio::awaitable<std::uint64_t> outsider_round(net::EndpointHandle ep, net::EndpointAddr hub) {
  net::TaskSet<std::uint64_t> floods(co_await asio::this_coro::executor);
  for (int i = 0; i < 64; ++i) {
    auto c = co_await net::with_timeout(net::connect_net(ep, hub), std::chrono::seconds(2));
    if (c && *c) floods.spawn(stall_and_flood(**c));
  }
  std::uint64_t sum = 0;
  while (auto n = co_await net::with_timeout(floods.join_next(), std::chrono::seconds(30))) {
    if (!*n) break;
    sum += **n;
  }
  co_return sum;
}

// The daemon's side: the hub and its tunnel, until the load's side says stop. The hub's address
// goes to the parent through `addr_fd` as one line of JSON.
[[noreturn]] void run_daemon(Shared& sh, int addr_fd) {
  auto hub = host(DEFAULT_OP_BOUND, std::nullopt,
                  {net::endpoint_id_of(sh.streamer_key), net::endpoint_id_of(sh.conn_peer_key)});
  const std::string addr = net::endpoint_addr_to_json(hub->loopback_addr()).dump() + "\n";
  if (::write(addr_fd, addr.data(), addr.size()) != static_cast<ssize_t>(addr.size())) {
    std::_Exit(2);
  }
  ::close(addr_fd);

  // The tunnel: 256 KiB sends on one end, drains of the other.
  auto pair = hub->open_loopback_pair();
  if (!pair) throw std::runtime_error(pair.error().message());
  hub->set_stream_cap(pair->local, TUNNEL_FLOW_CAP);
  hub->set_stream_cap(pair->peer, TUNNEL_FLOW_CAP);
  std::thread tunnel_send([&] {
    std::vector<std::uint8_t> piece(256 << 10, 0x5a);
    while (!sh.stop) {
      if (!hub->send_stream(pair->local, piece, false)) ++sh.tunnel_errors;
    }
  });
  std::thread tunnel_recv([&] {
    while (!sh.stop) {
      auto d = hub->drain_stream(pair->peer);
      if (d && !d->bytes.empty()) {
        sh.tunnel_bytes += d->bytes.size();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  tunnel_send.join();
  tunnel_recv.join();
  sh.rows = hub->list_streams().size();
  sh.done = true;
  // The host's own teardown is not what this measures; leave at once.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 50;

  // Fork before any thread exists, so the child is a whole process of its own.
  void* page =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  auto& sh = *new (page) Shared;
  sh.streamer_key = fresh_key();
  sh.conn_peer_key = fresh_key();
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    // A load side that dies takes its daemon with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(fds[0]);
    run_daemon(sh, fds[1]);
  }
  ::close(fds[1]);
  const std::string child_pid = std::to_string(child);
  std::string line;
  for (char c; ::read(fds[0], &c, 1) == 1 && c != '\n';) line += c;
  ::close(fds[0]);
  auto parsed = net::endpoint_addr_from_json(nlohmann::json::parse(line, nullptr, false));
  if (!parsed) {
    std::fprintf(stderr, "the daemon's side gave no address\n");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return 1;
  }
  const net::EndpointAddr hub_addr = *parsed;
  // Let the hub's tunnel start before the size at rest is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double start_rss = rss_mib(child_pid);
  std::atomic<bool> stop{false};

  // The stream peer: a new stream, 1 MiB, finish, and again; a new connection when opens fail.
  auto streamer = host(std::chrono::milliseconds(2000), sh.streamer_key);
  std::atomic<std::uint64_t> streams{0}, stream_failures{0};
  std::thread stream_peer([&] {
    std::vector<std::uint8_t> mib(1 << 20, 0xa5);
    std::optional<std::uint64_t> conn;
    while (!stop) {
      if (!conn) {
        auto d = streamer->dial(hub_addr);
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
    o.secret = sh.conn_peer_key;
    o.protocols = {std::string(net::ALPN_NET)};
    auto ep = rt.block_on(net::bind_endpoint(o));
    if (!ep) return;
    std::deque<net::ConnectionPtr> open;
    while (!stop) {
      auto c =
          rt.block_on(net::with_timeout(net::connect_net(*ep, hub_addr), std::chrono::seconds(2)));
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

  // The outsider: rounds of 64 connections with a fresh key that stall their proof and open
  // one-byte streams until the hub closes them at its admission bound.
  std::atomic<std::uint64_t> outsider_rounds{0}, outsider_streams{0};
  std::thread outsider([&] {
    net::Runtime rt(1);
    while (!stop) {
      net::BindOptions o;
      o.secret = fresh_key();
      o.protocols = {std::string(net::ALPN_NET)};
      auto ep = rt.block_on(net::bind_endpoint(o));
      if (!ep) return;
      outsider_streams += rt.block_on(outsider_round(*ep, hub_addr));
      ++outsider_rounds;
      (*ep)->close();
      ep->reset();
      rt.block_on(net::sleep_for(std::chrono::milliseconds(10)));
    }
  });

  double peak = start_rss, load_peak = 0;
  std::uint64_t min_window = UINT64_MAX, last = 0;
  const auto began = Clock::now();
  auto window_start = began;
  while (Clock::now() - began < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    peak = std::max(peak, rss_mib(child_pid));
    load_peak = std::max(load_peak, rss_mib());
    if (Clock::now() - window_start >= std::chrono::seconds(5)) {
      const std::uint64_t now = sh.tunnel_bytes.load();
      min_window = std::min(min_window, now - last);
      last = now;
      window_start = Clock::now();
      std::fprintf(
          stderr,
          "t=%llds daemon rss=%.0f MiB (load %.0f MiB) tunnel=%llu MiB streams=%llu "
          "conns=%llu/%llu outsider rounds=%llu streams=%llu\n",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count()),
          rss_mib(child_pid), rss_mib(), static_cast<unsigned long long>(now >> 20),
          static_cast<unsigned long long>(streams.load()),
          static_cast<unsigned long long>(conns_up.load()),
          static_cast<unsigned long long>(conns_refused.load()),
          static_cast<unsigned long long>(outsider_rounds.load()),
          static_cast<unsigned long long>(outsider_streams.load()));
    }
  }
  stop = true;
  outsider.join();
  conn_peer.join();
  stream_peer.join();
  sh.stop = true;
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !sh.done) {
    std::fprintf(stderr, "the daemon's side did not end cleanly\n");
    return 1;
  }
  std::printf(
      "streams opened %llu (failures %llu); connections up %llu, refused %llu; outsider rounds "
      "%llu, streams %llu; hub rows %llu; tunnel %llu MiB, fewest in 5 s %llu MiB, send errors "
      "%llu; load side peak %.0f MiB\n",
      static_cast<unsigned long long>(streams.load()),
      static_cast<unsigned long long>(stream_failures.load()),
      static_cast<unsigned long long>(conns_up.load()),
      static_cast<unsigned long long>(conns_refused.load()),
      static_cast<unsigned long long>(outsider_rounds.load()),
      static_cast<unsigned long long>(outsider_streams.load()),
      static_cast<unsigned long long>(sh.rows.load()),
      static_cast<unsigned long long>(sh.tunnel_bytes.load() >> 20),
      static_cast<unsigned long long>(min_window >> 20),
      static_cast<unsigned long long>(sh.tunnel_errors.load()), load_peak);
  std::printf("nethost_soak: %.0f MiB; baseline %.0f MiB; ratio %.2f\n", peak, start_rss,
              peak / start_rss);
  std::fflush(stdout);
  // The peers' own teardown is not what this measures; leave at once.
  std::_Exit(0);
}
