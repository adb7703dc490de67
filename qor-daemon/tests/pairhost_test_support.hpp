#pragma once
// Pairing hosts for tests: a node is a temporary home, a ceremony clock the test moves, a pairing
// host and a loopback network host that uses both; several nodes share one process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <fstream>
#include <thread>

#include "nethost_test_support.hpp"
#include "qor/daemon/pairing/pairhost.hpp"
#include "qor/net/pairing/totp.hpp"
#include "qor/platform/memory_trim.hpp"
#include "qor/proto/json.hpp"
#include "qor/store/attachment.hpp"
#include "qor/store/peeraddrs.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon::pairtest {

using namespace std::chrono_literals;
namespace pairing = net::pairing;
using qor::daemon::testing::wait_until;

// 15 s into a step. The step differs by ten from one test process to the next: meet endpoint
// ids follow from the subnet name and the step alone, a probe covers three steps, and tests
// running side by side must not find each other's members.
inline const std::uint64_t T0 =
    1'765'000'005 + 300 * (static_cast<std::uint64_t>(getpid()) % 1'000'000);
inline const store::SubnetSeed SEED = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4};

// One node: a temporary home, a frozen ceremony clock it can move, a pairing host and a network
// host that uses both.
struct Node {
  qor::testing::TempDir home;
  net::HostPaths paths{home.path(), home.path() / "identity"};
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(T0);
  std::shared_ptr<PairHost> pair;
  NetHostRef host;

  struct Held {
    std::string subnet;
    store::SubnetSeed seed;
    std::uint64_t epoch = 2;
  };

  // What the network host is given in place of the pairing host itself (a test's recorder).
  using Wrap =
      std::function<std::shared_ptr<net::PairingServices>(const std::shared_ptr<PairHost>&)>;

  // `held`: subnets in the home before the host starts, so its first meet cycle serves them.
  // `start`: the ceremony clock's time when the host starts.
  // `tune`: changes to the network host's configuration (its bounds and limits).
  explicit Node(std::string name, bool with_seed_source = false, PairHostConfig cfg = {},
                bool ticking = false, std::vector<Held> held = {}, const Wrap& wrap = {},
                std::uint64_t start = T0, const std::function<void(NetHostConfig&)>& tune = {}) {
    now->store(start);
    std::filesystem::create_directories(paths.identity_dir);
    for (const auto& h : held) hold(h.subnet, h.seed, h.epoch);
    auto clock_now = now;
    const auto born = std::chrono::steady_clock::now();
    cfg.clock = std::make_shared<pairing::CeremonyClock>(pairing::CeremonyClock::Sources{
        [] { return std::chrono::steady_clock::now(); },
        [clock_now, born, ticking] {
          const auto ran = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::steady_clock::now() - born);
          return clock_now->load() + (ticking ? static_cast<std::uint64_t>(ran.count()) : 0);
        },
        [] { return std::optional<std::int64_t>(0); }});
    if (!cfg.machine_name) cfg.machine_name = std::optional<std::string>(name);
    if (!cfg.machine_id) cfg.machine_id = std::optional<std::string>("id-" + name);
    pair = PairHost::create(cfg);
    auto c = qor::daemon::testing::loopback_config();
    c.paths = paths;
    c.pairing = wrap ? wrap(pair) : pair;
    if (with_seed_source) c.seed_source = std::make_shared<HomeSeedSource>(paths.identity_dir);
    if (tune) tune(c);
    auto h = NetHost::start(std::move(c));
    if (!h) throw std::runtime_error(h.error().message());
    host = *h;
  }
  // Dropping the network host ends its pairing work by itself.
  ~Node() { host.reset(); }
  void hold(std::string_view subnet, const store::SubnetSeed& seed, std::uint64_t epoch = 2) {
    auto s = store::SubnetStore::load_from(paths.identity_dir / "subnet.json");
    s.add_subnet(subnet, seed, epoch);
    ASSERT_TRUE(s.save_to(paths.identity_dir / "subnet.json"));
  }
  std::string code(std::string_view subnet = "lab") const {
    auto s = store::SubnetStore::load_from(paths.identity_dir / "subnet.json");
    return pairing::code_text(*s.find(subnet)->seed_bytes(), pairing::totp_step(now->load()));
  }
  store::SubnetStore subnets() const {
    return store::SubnetStore::load_from(paths.identity_dir / "subnet.json");
  }
  store::RosterStore roster() const {
    return store::RosterStore::load_from(paths.identity_dir / "roster.json");
  }
  bool has_member(std::string_view subnet, std::string_view key) const {
    for (const auto& m : roster().members)
      if (m.subnet == subnet && m.pubkey_hex == key) return true;
    return false;
  }
  net::PairJoinOutcome join(std::string subnet, std::string code,
                            std::optional<net::EndpointAddr> at) {
    return host->pair_join(std::move(subnet), std::move(code), std::move(at));
  }
};

inline PairHostConfig quick() {
  PairHostConfig c;
  c.rotation_retry_delay = 50ms;
  c.close_wait = 2s;
  c.probe_deadline = 3s;
  c.probe_timeout = 2s;
  c.probe_interval = 100ms;
  return c;
}

// A UDP port on the IPv4 loopback that takes every datagram and answers none.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::uint16_t port = 0;
  SilentPort() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("no loopback UDP port");
    port = ntohs(sa.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

inline std::string class_of(const net::PairJoinError& e) {
  static const char* names[] = {"no-seed-holder", "wrong-code", "rate-limited",
                                "unknown-subnet", "clock-skew", "other"};
  return names[e.value.index()];
}

// Stands in front of a real pairing host and hands it every call; a subclass watches or changes
// the calls it overrides.
class InFrontOfPairHost : public net::PairingServices {
 public:
  explicit InFrontOfPairHost(std::shared_ptr<PairHost> inner) : inner_(std::move(inner)) {}
  asio::awaitable<void> respond(net::ConnectionPtr conn, const net::PairingContext& ctx) override {
    co_await inner_->respond(std::move(conn), ctx);
  }
  asio::awaitable<net::PairJoinOutcome> join(net::EndpointHandle ep, const net::PairingContext& ctx,
                                             std::string subnet, std::string code,
                                             std::optional<net::EndpointAddr> responder) override {
    co_return co_await inner_->join(std::move(ep), ctx, std::move(subnet), std::move(code),
                                    std::move(responder));
  }
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr conn, net::EndpointId own_key, net::mesh::ProofRole role,
      std::vector<net::SubnetSeed> seeds, net::MeshHooksRef hooks,
      nlohmann::ordered_json own_addr) override {
    co_return co_await inner_->seed_proof(std::move(conn), own_key, role, std::move(seeds),
                                          std::move(hooks), std::move(own_addr));
  }
  void spawn_meet(net::Runtime& rt, net::EndpointHandle ep, const net::PairingContext& ctx,
                  net::RelaySetting relay, bool disable_discovery, std::uint16_t port_mode,
                  std::uint16_t port) override {
    inner_->spawn_meet(rt, std::move(ep), ctx, std::move(relay), disable_discovery, port_mode,
                       port);
  }
  void shutdown() override { inner_->shutdown(); }

 private:
  std::shared_ptr<PairHost> inner_;
};

// Stands between a network host and its pairing host and records every seed proof's result with
// the network host's connection count when the proof ended.
class ProofRecorder final : public InFrontOfPairHost {
 public:
  struct Seen {
    net::mesh::ProofRole role;
    std::optional<std::set<std::string>> result;
    std::uint64_t rows_at_end = 0;
  };
  using InFrontOfPairHost::InFrontOfPairHost;
  void watch(const NetHostRef& host) {
    std::lock_guard lk(mu_);
    host_ = host;
  }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr conn, net::EndpointId own_key, net::mesh::ProofRole role,
      std::vector<net::SubnetSeed> seeds, net::MeshHooksRef hooks,
      nlohmann::ordered_json own_addr) override {
    auto r = co_await InFrontOfPairHost::seed_proof(
        std::move(conn), own_key, role, std::move(seeds), std::move(hooks), std::move(own_addr));
    std::lock_guard lk(mu_);
    const auto host = host_.lock();
    seen_.push_back({role, r, host ? host->conn_count() : 0});
    co_return r;
  }

 private:
  mutable std::mutex mu_;
  std::weak_ptr<NetHost> host_;
  std::vector<Seen> seen_;
};

// Threads of this process now.
inline std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The host's IPv4 loopback address, the one the tests' relays send to.
inline std::string ipv4_of(const net::EndpointAddr& a) {
  for (auto& t : a.addrs)
    if (t.text.starts_with("127.0.0.1:")) return t.text;
  throw std::runtime_error("no IPv4 loopback address");
}

// Socket addresses from "1.2.3.4:5" or "[::1]:5".
inline sockaddr_storage socket_addr(const std::string& text, socklen_t& len) {
  auto colon = text.rfind(':');
  const auto port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  sockaddr_storage ss{};
  if (text.front() == '[') {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = port;
    ::inet_pton(AF_INET6, text.substr(1, colon - 2).c_str(), &a.sin6_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = port;
    ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
    len = sizeof a;
  }
  return ss;
}

// The thread count to come back to: taken after one thread came and went, so that a sanitizer's
// own helper thread, started with the first thread of a process, is counted already, and once
// the heap trimmer runs (the first large free starts it, and it stays for the process's life).
inline std::size_t thread_baseline() {
  std::thread([] {}).join();
  platform::note_memory_freed(1);
  return thread_count();
}

}  // namespace qor::daemon::pairtest
