// `qor daemon run` as a real process: which peers its network host admits on the net protocol.

#include "qor/cli/cli.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/cli/compose.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/pairing/pairhost.hpp"
#include "qor/daemon/shell/brain.hpp"
#include "qor/daemon/start/daemon.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/process.hpp"
#include "qor/proto/identity.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/rss.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/wait.hpp"
#include "support/e2e_harness.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qor::testing::wait_until;

void hold_subnet(const fs::path& home, const std::string& name, const store::SubnetSeed& seed) {
  const fs::path file = home / "identity" / "subnet.json";
  auto s = store::SubnetStore::load_from(file);
  ASSERT_TRUE(s.add_subnet(name, seed, 1));
  ASSERT_TRUE(s.save_to(file));
}

store::SubnetSeed random_seed() {
  store::SubnetSeed s{};
  randombytes_buf(s.data(), s.size());
  return s;
}

// A peer in this process with a home of its own; with a subnet it proves membership as the
// daemon does, without one it is a stranger that offers no proof at all.
struct Peer {
  qor::testing::TempDir home;
  daemon::NetHostRef host;
  explicit Peer(std::optional<std::pair<std::string, store::SubnetSeed>> held) {
    auto cfg = cli::loopback_net_config(identity::generate_signing_key().secret(), home.path());
    if (held) {
      hold_subnet(home.path(), held->first, held->second);
      cfg.seed_source = std::make_shared<daemon::HomeSeedSource>(home.path() / "identity");
      cfg.pairing = daemon::PairHost::create();
    }
    auto h = daemon::NetHost::start(std::move(cfg));
    if (!h) throw std::runtime_error(h.error().message());
    host = *h;
  }
};

// The daemon's own view through its broker pipe.
std::optional<daemon::NetStatusReply> net_status() {
  auto name = daemon::broker_endpoint_name();
  if (!name) return std::nullopt;
  auto c = daemon::BrainClient::connect(*name);
  if (!c) return std::nullopt;
  c->set_read_timeout(5s);
  if (!c->send("net-status", nullptr)) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    auto env = c->read_envelope();
    if (!env) return std::nullopt;
    if (env->kind != "net-status-reply") continue;
    auto r = json::from_value<daemon::NetStatusReply>(env->payload);
    if (!r) return std::nullopt;
    return *r;
  }
  return std::nullopt;
}

// The daemon run as `qor daemon run` for a home of its own; killed and cleaned up at the end.
class DaemonRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_) {
      child_.killer().kill();
      (void)child_.wait();
    }
    (void)clean_up_home(home_.path());
  }
  void start(std::vector<std::pair<std::string, std::string>> env = {}, int stderr_fd = -1) {
    platform::ProcessSpec spec;
    spec.program = QOR_CLIENT_PATH;
    spec.args = {"daemon", "run"};
    spec.stderr_fd = stderr_fd;
    spec.env = {{"QOR_HOME", home_.path().string()}};
    for (auto& v : env) spec.env.push_back(std::move(v));
    auto c = platform::spawn_process(spec);
    ASSERT_TRUE(c) << c.error().message();
    child_ = std::move(*c);
    ASSERT_TRUE(wait_until([] { return net_status().has_value(); }, 20s));
  }
  qor::testing::TempHome home_;
  platform::ChildProcess child_;
};

TEST_F(DaemonRunTest, admits_subnet_members_only) {
  // A subnet name of this run alone, so no other test's members meet ours.
  const std::string subnet = fmt::format("lab-{}-{}", ::getpid(), randombytes_random());
  const auto seed = random_seed();
  hold_subnet(home_.path(), subnet, seed);
  ASSERT_NO_FATAL_FAILURE(start());
  auto status = net_status();
  ASSERT_TRUE(status && status->enabled);
  auto addr = net::endpoint_addr_from_json(status->addr);
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(status->conn_count, 0u);

  Peer member({{subnet, seed}});
  auto in = member.host->dial(*addr);
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_TRUE(wait_until([] { return net_status() && net_status()->conn_count == 1; }, 10s));

  Peer outsider(
      {{fmt::format("elsewhere-{}-{}", ::getpid(), randombytes_random()), random_seed()}});
  auto refused = outsider.host->dial(*addr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "seed-proof failed: peer is not a subnet member");

  // A stranger offering no proof gets no row there; its connection is closed.
  Peer stranger(std::nullopt);
  (void)stranger.host->dial(*addr);
  EXPECT_TRUE(wait_until([&] { return stranger.host->conn_count() == 0; }, 30s));
  status = net_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->conn_count, 1u);
  EXPECT_EQ(member.host->conn_count(), 1u);
}

// The lowest descriptor number `pid` does not hold.
int lowest_free_fd(pid_t pid) {
  std::set<int> held;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec))
    held.insert(std::atoi(e.path().filename().c_str()));
  int n = 0;
  while (held.contains(n)) ++n;
  return n;
}

// Lowers the soft descriptor limit of `pid` to its lowest free descriptor, so it can open
// nothing, and again while descriptors it closes meanwhile would give it room; true once that
// held for 300 ms. `old` gets the limits it had.
bool starve_descriptors(pid_t pid, rlimit& old) {
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
  int stable_since = -1;
  for (int i = 0; i < 200; ++i) {
    const int n = lowest_free_fd(pid);
    rlimit lim{static_cast<rlim_t>(n), old.rlim_max};
    if (::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) != 0) return false;
    std::this_thread::sleep_for(100ms);
    if (lowest_free_fd(pid) != n) {
      stable_since = -1;
      continue;
    }
    if (stable_since < 0) stable_since = i;
    if (i - stable_since >= 3) return true;
  }
  return false;
}

// The daemon's answer to a "net-dial" of `to`: the dialed connection, or its error text.
std::expected<void, std::string> daemon_dial(daemon::BrainClient& c, const net::EndpointAddr& to) {
  json::Value payload = json::Value::object();
  payload["addr"] = json::Value(net::endpoint_addr_to_json(to));
  if (!c.send("net-dial", payload)) return std::unexpected("send failed");
  for (int i = 0; i < 20; ++i) {
    auto env = c.read_envelope();
    if (!env) return std::unexpected("no reply: " + env.error().message());
    if (env->kind == "net-dialed") return {};
    if (env->kind == "error") return std::unexpected(env->payload.value("message", std::string()));
  }
  return std::unexpected("no net-dial reply");
}

TEST_F(DaemonRunTest, a_member_dialling_a_host_out_of_descriptors_is_told_the_hosts_cause) {
  // The sanitizer's vptr check probes memory through a pipe: with no descriptor left the daemon
  // child aborts on a false report (see the accept loops' test of running out).
  if (qor::testing::SANITIZED)
    GTEST_SKIP() << "the sanitizer's vptr check reports false errors once descriptors run out";
  const std::string subnet = fmt::format("lab-{}-{}", ::getpid(), randombytes_random());
  const auto seed = random_seed();
  hold_subnet(home_.path(), subnet, seed);
  const fs::path err_file = home_.path() / "daemon.err";
  platform::UniqueFd err(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(err);
  ASSERT_NO_FATAL_FAILURE(start({}, err.get()));
  auto status = net_status();
  ASSERT_TRUE(status && status->enabled);
  auto addr = net::endpoint_addr_from_json(status->addr);
  ASSERT_TRUE(addr) << addr.error().message();
  Peer member({{subnet, seed}});
  // The other direction goes through a client of the broker connected while it had room.
  auto name = daemon::broker_endpoint_name();
  ASSERT_TRUE(name);
  auto client = daemon::BrainClient::connect(*name);
  ASSERT_TRUE(client) << client.error().message();
  client->set_read_timeout(30s);

  rlimit old{};
  ASSERT_TRUE(starve_descriptors(child_.pid(), old));
  auto in = member.host->dial(*addr);
  auto out = daemon_dial(*client, member.host->loopback_addr());
  // Room again before anything can fail: the daemon is not left starved.
  ASSERT_EQ(::prlimit(child_.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  ASSERT_FALSE(in);
  EXPECT_EQ(in.error().message(),
            "seed-proof not run by peer: Too many open files (os error 24); "
            "retry later");
  EXPECT_EQ(in.error().kind, platform::IoKind::WouldBlock);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "seed-proof not run: Too many open files (os error 24); retry later");
  // Each side said why in its own line (the daemon's names the file).
  std::ifstream f(err_file);
  std::stringstream lines;
  lines << f.rdbuf();
  EXPECT_NE(lines.str().find("NET_PROOF_UNAVAILABLE: 1 member proof(s) not run, the connection "
                             "closed: " +
                             (home_.path() / "identity" / "subnet.json").string() +
                             ": Too many open files (os error 24)"),
            std::string::npos)
      << lines.str();

  // With descriptors free both dials work.
  auto again = member.host->dial(*addr);
  EXPECT_TRUE(again) << again.error().message();
  auto back = daemon_dial(*client, member.host->loopback_addr());
  EXPECT_TRUE(back) << back.error();
}

// A UDP port nobody holds now on either family (taken and let go; the kernel hands a freed port
// out again only after it went round its range).
std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no free UDP port");
  ::close(fd);
  return ntohs(a.sin6_port);
}

TEST_F(DaemonRunTest, a_listen_port_binds_every_interface_and_status_names_each_address) {
  const std::uint16_t port = free_udp_port();
  ASSERT_NO_FATAL_FAILURE(start({{"QOR_NET_LISTEN", std::to_string(port)}}));
  auto status = net_status();
  ASSERT_TRUE(status && status->enabled);
  auto addr = net::endpoint_addr_from_json(status->addr);
  ASSERT_TRUE(addr) << addr.error().message();
  bool loopback4 = false;
  for (const auto& a : addr->addrs) {
    SCOPED_TRACE(a.text);
    // Each an interface's own address with the bound port, never the unspecified one.
    EXPECT_TRUE(a.text.ends_with(fmt::format(":{}", port)));
    EXPECT_FALSE(a.text.starts_with("0.0.0.0:"));
    EXPECT_FALSE(a.text.starts_with("[::]:"));
    loopback4 |= a.text == fmt::format("127.0.0.1:{}", port);
  }
  EXPECT_TRUE(loopback4);
  // The port is the daemon's on both families now.
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
    }
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << family;
    ::close(fd);
  }
}

TEST(DaemonRun, a_listen_value_it_cannot_read_fails_the_start_in_one_line) {
  for (const char* value : {"all", "0", "65536", "+80", "Loopback"}) {
    SCOPED_TRACE(value);
    qor::testing::TempHome home;
    platform::ProcessSpec spec;
    spec.program = QOR_CLIENT_PATH;
    spec.args = {"daemon", "run"};
    spec.env = {{"QOR_HOME", home.path().string()}, {"QOR_NET_LISTEN", value}};
    const fs::path err = home.path() / "daemon.err";
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    spec.stderr_fd = fd;
    auto c = platform::spawn_process(spec);
    ::close(fd);
    ASSERT_TRUE(c) << c.error().message();
    auto ended = c->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 1u);
    std::ifstream in(err);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text, fmt::format("NET_LISTEN: QOR_NET_LISTEN=\"{}\" is not \"loopback\", \"any\" or "
                                "a port from 1 to 65535\n",
                                value));
    EXPECT_FALSE(fs::exists(home.path() / "daemon.pid"));
  }
}

TEST(DaemonRun, the_harness_configuration_keeps_no_seed_source) {
  qor::testing::TempDir home;
  auto cfg = cli::loopback_net_config(identity::generate_signing_key().secret(), home.path());
  EXPECT_EQ(cfg.seed_source, nullptr);
}

}  // namespace
}  // namespace qor::e2e
