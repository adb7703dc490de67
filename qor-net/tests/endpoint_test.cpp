// Endpoints on loopback: binding, mutual authentication, protocols, streams, close and timers,
// the dial bound, and the lookup by id, within one process and across two.

#include "qor/net/endpoint.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/net/lookup.hpp"
#include "qor/net/runtime.hpp"
#include "qor/testing/temp.hpp"
#include "support/bounded.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::run_bounded;

SecretKey key(std::uint8_t seed) {
  SecretKey k{};
  k.fill(seed);
  return k;
}

std::vector<std::string> all_protocols() {
  return {std::string(ALPN_NET), std::string(ALPN_PAIR), std::string(ALPN_PAIR_MEET)};
}

BindOptions opts(std::uint8_t seed, std::vector<std::string> protocols = all_protocols(),
                 std::shared_ptr<const TransportConfig> cfg = nullptr) {
  BindOptions o;
  o.secret = key(seed);
  o.protocols = std::move(protocols);
  o.port_mode = 1;
  o.transport = std::move(cfg);
  return o;
}

// Two endpoints on one runtime, and the address of the second with its IPv4 socket only.
struct Pair {
  Runtime rt;
  EndpointHandle a, b;
  explicit Pair(BindOptions oa = opts(1), BindOptions ob = opts(2)) {
    auto ea = run_bounded(rt, bind_endpoint(std::move(oa)));
    auto eb = run_bounded(rt, bind_endpoint(std::move(ob)));
    if (!ea || !eb) throw std::runtime_error("bind failed");
    a = *ea;
    b = *eb;
  }
  ~Pair() {
    a->close();
    b->close();
    a.reset();
    b.reset();
    // Let the close packets go out before the runtime stops.
    run_bounded(rt, sleep_for(20ms));
  }
  EndpointAddr b_addr() const { return EndpointAddr::ip(b->id(), {b->bound_addrs()[0]}); }
};

// Dials b from a on `alpn` while b accepts one connection.
struct Dialled {
  std::expected<ConnectionPtr, EndpointError> client = std::unexpected(EndpointError(
      EndpointError::Kind::Connect, platform::IoError::make(platform::IoKind::Other, "unset")));
  platform::IoResult<ConnectionPtr> server =
      platform::io_fail(platform::IoError::make(platform::IoKind::Other, "unset"));
};

asio::awaitable<std::expected<ConnectionPtr, EndpointError>> bounded_dial(EndpointHandle a,
                                                                          EndpointAddr addr,
                                                                          std::string alpn) {
  auto r = co_await with_timeout(connect_alpn(a, addr, alpn), 5s);
  if (!r) {
    co_return std::unexpected(
        EndpointError(EndpointError::Kind::Connect,
                      platform::IoError::make(platform::IoKind::TimedOut, "test bound")));
  }
  co_return std::move(*r);
}

// Arguments by reference: GCC 12 destroys temporaries passed by value to a coroutine twice.
asio::awaitable<Dialled> dial_and_accept(EndpointHandle a, EndpointHandle b,
                                         const EndpointAddr& addr, const std::string& alpn) {
  Dialled out;
  auto ex = co_await asio::this_coro::executor;
  TaskSet<platform::IoResult<ConnectionPtr>> server(ex);
  server.spawn([](EndpointHandle b) -> asio::awaitable<platform::IoResult<ConnectionPtr>> {
    auto inc = co_await endpoint_accept(b);
    if (!inc)
      co_return platform::io_fail(
          platform::IoError::make(platform::IoKind::Other, "endpoint closed"));
    co_return co_await inc->accept();
  }(b));
  out.client = co_await bounded_dial(a, addr, alpn);
  auto s = co_await with_timeout(server.join_next(), 5s);
  if (s && *s) out.server = std::move(**s);
  co_return out;
}

TEST(EndpointBind, LoopbackModeIgnoresThePortAndBindsBothFamilies) {
  Runtime rt;
  auto o = opts(1);
  o.port = 12345;
  auto ep = run_bounded(rt, bind_endpoint(o));
  ASSERT_TRUE(ep) << ep.error().message();
  auto addrs = (*ep)->bound_addrs();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_TRUE(addrs[0].starts_with("127.0.0.1:"));
  EXPECT_TRUE(addrs[1].starts_with("[::1]:"));
  EXPECT_FALSE(addrs[0].ends_with(":12345"));
  EXPECT_EQ((*ep)->id_hex(), id_to_hex(endpoint_id_of(key(1))));
  EXPECT_EQ((*ep)->local_addr().addrs.size(), 2u);
  (*ep)->close();
}

TEST(EndpointBind, FixedPortModesBindBothUnspecifiedAddresses) {
  Runtime rt;
  for (std::uint16_t mode : {2, 7}) {
    auto o = opts(1);
    o.port_mode = mode;
    auto ep = run_bounded(rt, bind_endpoint(o));
    ASSERT_TRUE(ep) << ep.error().message();
    auto addrs = (*ep)->bound_addrs();
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_TRUE(addrs[0].starts_with("0.0.0.0:")) << addrs[0];
    EXPECT_TRUE(addrs[1].starts_with("[::]:")) << addrs[1];
    // A fixed port binds the same number on both families (IPV6_V6ONLY lets them coexist). The
    // number is an ephemeral one of IPv4; another process may take it on IPv6 meanwhile, and a
    // taken one is tried again with the next.
    auto port_of = [](const std::string& a) {
      return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
    };
    std::uint16_t port = port_of(addrs[0]);
    (*ep)->close();
    ep->reset();
    auto bind_fixed = [&] {
      run_bounded(rt, sleep_for(10ms));
      auto f = o;
      f.port = port;
      return run_bounded(rt, bind_endpoint(f));
    };
    auto fixed = bind_fixed();
    for (int attempt = 0;
         attempt < 20 && !fixed &&
         fixed.error().message().find("Address already in use") != std::string::npos;
         ++attempt) {
      auto probe = run_bounded(rt, bind_endpoint(o));
      ASSERT_TRUE(probe) << probe.error().message();
      port = port_of((*probe)->bound_addrs()[0]);
      (*probe)->close();
      probe->reset();
      fixed = bind_fixed();
    }
    o.port = port;
    ASSERT_TRUE(fixed) << fixed.error().message();
    EXPECT_EQ((*fixed)->bound_addrs()[0], fmt::format("0.0.0.0:{}", port));
    EXPECT_EQ((*fixed)->bound_addrs()[1], fmt::format("[::]:{}", port));
    // The port is taken now: a second bind fails with the bind text.
    auto again = run_bounded(rt, bind_endpoint(o));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message().starts_with("endpoint bind failed: "))
        << again.error().message();
    (*fixed)->close();
  }
}

// In a network namespace of its own (root only): loopback up or down, IPv6 on or off.
TEST(EndpointBind, LoopbackModeBindsWhatTheHostHas) {
  struct Case {
    const char* name;
    bool lo_up;
    bool ipv6;
    int expect;  // bound sockets; 0: the bind fails
  };
  const Case cases[] = {
      {"both families", true, true, 2},
      {"no IPv6", true, false, 1},
      {"no IPv6, loopback down", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipefd[0]);
      auto say = [&](const std::string& text) {
        (void)!::write(pipefd[1], text.data(), text.size());
        ::_exit(0);
      };
      if (::unshare(CLONE_NEWNET) != 0) say("skip");
      if (!c.ipv6) {
        int f = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC);
        if (f < 0 || ::write(f, "1", 1) != 1) say("skip");
        ::close(f);
      }
      if (c.lo_up) {
        int sk = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        if (::ioctl(sk, SIOCSIFFLAGS, &ifr) != 0) say("skip");
        ::close(sk);
      }
      Runtime rt;
      auto ep = run_bounded(rt, bind_endpoint(opts(1)));
      if (!ep) say("error " + ep.error().message());
      std::string out = fmt::format("{}", (*ep)->bound_addrs().size());
      for (auto& a : (*ep)->bound_addrs()) out += " " + a;
      (*ep)->close();
      ep->reset();
      run_bounded(rt, sleep_for(10ms));
      say(out);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(pipefd[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (got == "skip") GTEST_SKIP() << "no network namespaces here";
    if (c.expect == 0) {
      EXPECT_TRUE(got.starts_with("error endpoint bind failed: ")) << got;
    } else {
      EXPECT_TRUE(got.starts_with(fmt::format("{} 127.0.0.1:", c.expect))) << got;
    }
  }
}

TEST(EndpointConnect, BothSidesAuthenticateAndAgreeOnTheProtocol) {
  Pair p;
  for (auto alpn : {ALPN_NET, ALPN_PAIR, ALPN_PAIR_MEET}) {
    auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(alpn)));
    ASSERT_TRUE(d.client) << d.client.error().message();
    ASSERT_TRUE(d.server) << d.server.error().message();
    EXPECT_EQ((*d.client)->remote_id(), p.b->id());
    EXPECT_EQ((*d.server)->remote_id(), p.a->id());
    EXPECT_EQ((*d.client)->alpn(), alpn);
    EXPECT_EQ((*d.server)->alpn(), alpn);
    auto ra = remote_endpoint_addr(**d.client);
    EXPECT_EQ(ra.id, p.b->id());
    ASSERT_EQ(ra.addrs.size(), 1u);
    EXPECT_EQ(ra.addrs[0].text, p.b->bound_addrs()[0]);
  }
}

TEST(EndpointConnect, IPv6LoopbackWorksToo) {
  Pair p;
  auto d = run_bounded(
      p.rt, dial_and_accept(p.a, p.b, EndpointAddr::ip(p.b->id(), {p.b->bound_addrs()[1]}),
                            std::string(ALPN_NET)));
  ASSERT_TRUE(d.client) << d.client.error().message();
  ASSERT_TRUE(d.server) << d.server.error().message();
}

struct RefusalCase {
  const char* name;
  std::uint8_t dialled_id_seed;  // 0: the listener's real id
  std::vector<std::string> listener_protocols;
  std::string alpn;
};

TEST(EndpointConnect, RefusesWrongIdAndUnacceptedProtocol) {
  const RefusalCase cases[] = {
      {"wrong id", 9, all_protocols(), std::string(ALPN_NET)},
      {"protocol not accepted", 0, {std::string(ALPN_PAIR_MEET)}, std::string(ALPN_NET)},
      {"unknown protocol", 0, all_protocols(), "qor-core/other/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(opts(1), opts(2, c.listener_protocols));
    auto addr = p.b_addr();
    if (c.dialled_id_seed != 0) addr.id = endpoint_id_of(key(c.dialled_id_seed));
    auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, addr, c.alpn));
    ASSERT_FALSE(d.client);
    EXPECT_TRUE(d.client.error().message().starts_with("connect failed: "))
        << d.client.error().message();
    EXPECT_FALSE(d.server);
    // The endpoint stays usable after a refused dial.
    auto ok = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), c.listener_protocols[0]));
    EXPECT_TRUE(ok.client) << ok.client.error().message();
  }
}

TEST(EndpointConnect, ImpostorWithoutTheSecretIsRefused) {
  // The listener presents a's public key but holds another secret: it cannot sign for it.
  auto ob = opts(2);
  ob.present_foreign_key = endpoint_id_of(key(1));
  Runtime rt;
  auto a = run_bounded(rt, bind_endpoint(opts(3)));
  auto b = run_bounded(rt, bind_endpoint(ob));
  ASSERT_TRUE(a && b);
  auto d = run_bounded(
      rt,
      dial_and_accept(*a, *b, EndpointAddr::ip(endpoint_id_of(key(1)), {(*b)->bound_addrs()[0]}),
                      std::string(ALPN_NET)));
  EXPECT_FALSE(d.client);
  EXPECT_FALSE(d.server);
  (*a)->close();
  (*b)->close();
  run_bounded(rt, sleep_for(20ms));
}

// The small-order key `01 00…00`: under it R = neutral, S = 0 verifies for any message.
EndpointId small_order_key() {
  EndpointId k{};
  k[0] = 1;
  return k;
}

BindOptions forger(std::uint8_t seed) {
  auto o = opts(seed);
  o.present_foreign_key = small_order_key();
  o.forge_neutral_signature = true;
  return o;
}

TEST(EndpointConnect, ForgedSmallOrderKeyIsRefusedOnBothSides) {
  struct Case {
    const char* name;
    bool dialer_forges;  // else the listener forges and the dialer dials the forged id
  };
  for (const Case& c : {Case{"forging dialer", true}, Case{"forging listener", false}}) {
    SCOPED_TRACE(c.name);
    Pair p(c.dialer_forges ? forger(1) : opts(1), c.dialer_forges ? opts(2) : forger(2));
    auto addr = p.b_addr();
    if (!c.dialer_forges) addr.id = small_order_key();
    auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, addr, std::string(ALPN_NET)));
    ASSERT_FALSE(d.client) << "a peer without any secret completed the handshake";
    EXPECT_TRUE(d.client.error().message().starts_with("connect failed: "))
        << d.client.error().message();
    EXPECT_FALSE(d.server);
    // The honest side goes on working: the listener serves an honest dialer, the dialer
    // reaches an honest listener.
    auto honest = run_bounded(p.rt, bind_endpoint(opts(3)));
    ASSERT_TRUE(honest);
    auto ok =
        c.dialer_forges
            ? run_bounded(p.rt, dial_and_accept(*honest, p.b, p.b_addr(), std::string(ALPN_NET)))
            : run_bounded(p.rt, dial_and_accept(p.a, *honest,
                                                EndpointAddr::ip((*honest)->id(),
                                                                 {(*honest)->bound_addrs()[0]}),
                                                std::string(ALPN_NET)));
    EXPECT_TRUE(ok.client) << ok.client.error().message();
    EXPECT_TRUE(ok.server);
    (*honest)->close();
  }
}

TEST(EndpointConnect, DialWithoutAnswerIsBoundedAndLeavesTheEndpointUsable) {
  Pair p;
  // A UDP socket that never answers stands in for an unresponsive peer.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto silent = EndpointAddr::ip(p.b->id(), {fmt::format("127.0.0.1:{}", ntohs(sa.sin_port))});
  auto r = run_bounded(p.rt, with_timeout(connect_alpn(p.a, silent, ALPN_NET), 300ms));
  EXPECT_FALSE(r.has_value());
  ::close(fd);
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  EXPECT_TRUE(d.client) << d.client.error().message();
}

// A UDP relay on 127.0.0.1 that passes what a sender sends on to `to` and drops every answer:
// the sender never sees a datagram of the listener, as a spoofed source would not. Given
// `on_retry`, it passes the listener's Retries back to the last sender, calling it first: the
// sender then answers its Retry and never sees the handshake.
struct BlindRelay {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  std::string addr;
  std::atomic<std::size_t> passed{0};
  std::atomic<bool> stop{false};
  std::function<void()> on_retry;
  std::thread thread;
  explicit BlindRelay(const std::string& target, std::function<void()> retried = nullptr)
      : on_retry(std::move(retried)) {
    auto colon = target.rfind(':');
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
    thread = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      std::optional<sockaddr_in> sender;
      while (!stop) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        auto n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                            reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        if (from.sin_port == to.sin_port && from.sin_addr.s_addr == to.sin_addr.s_addr) {
          const bool retry = (buf[0] & 0x80) != 0 && ((buf[0] & 0x30) >> 4) == 3;
          if (!retry || !on_retry || !sender) continue;
          on_retry();
          (void)::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(&*sender), sizeof *sender);
          continue;
        }
        sender = from;
        (void)::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++passed;
      }
    });
  }
  ~BlindRelay() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

TEST(EndpointConnect, WhileAskedTheListenerBuildsNothingForASenderThatNeverReadsItsRetry) {
  auto validate = std::make_shared<std::atomic<bool>>(true);
  auto ob = opts(2);
  ob.validate_senders = [validate] { return validate->load(); };
  Pair p(opts(1), ob);
  // A real dialer answers the Retry and gets its connection, authenticated as ever.
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client) << d.client.error().message();
  ASSERT_TRUE(d.server) << d.server.error().message();
  EXPECT_EQ((*d.server)->remote_id(), p.a->id());

  // A dialer behind the blind relay: its Initials arrive, our Retries never reach it.
  BlindRelay relay(p.b->bound_addrs()[0]);
  auto blind = EndpointAddr::ip(p.b->id(), {relay.addr});
  struct Case {
    bool validating;
    bool incoming_expected;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.validating ? "validating" : "not validating");
    validate->store(c.validating);
    const auto before = relay.passed.load();
    auto got = run_bounded(
        p.rt, [](EndpointHandle a, EndpointHandle b, EndpointAddr to) -> asio::awaitable<bool> {
          auto ex = co_await asio::this_coro::executor;
          TaskSet<bool> server(ex);
          server.spawn([](EndpointHandle b) -> asio::awaitable<bool> {
            auto inc = co_await with_timeout(endpoint_accept(b), 800ms);
            co_return inc&&* inc;
          }(b));
          (void)co_await with_timeout(connect_alpn(a, to, ALPN_NET), 500ms);
          auto s = co_await server.join_next();
          co_return s&&* s;
        }(p.a, p.b, blind));
    EXPECT_GT(relay.passed.load(), before);  // the Initials did reach the listener
    EXPECT_EQ(got, c.incoming_expected);
  }
}

// A sender's round trip before any handshake runs from our Retry to its answer's arrival: the
// time the answer then waits in our socket, while the listener is busy, is the listener's own
// (its receive lag), not the sender's distance.
TEST(EndpointConnect, a_retry_round_trip_leaves_out_the_time_its_answer_waited_for_the_listener) {
  Runtime listener_rt(1);
  auto ob = opts(2);
  ob.validate_senders = [] { return true; };
  auto listener = run_bounded(listener_rt, bind_endpoint(std::move(ob)));
  ASSERT_TRUE(listener);
  Pair p;  // the dialer is p.a
  // The listener's only worker is held 1.5 s from the moment its Retry leaves: the answer waits
  // in its socket meanwhile (on a loaded machine the dialer may take a while to send it).
  constexpr auto HELD = 1500ms;
  BlindRelay relay((*listener)->bound_addrs()[0], [&listener_rt, HELD] {
    asio::post(listener_rt.executor(), [HELD] { std::this_thread::sleep_for(HELD); });
  });
  p.rt.spawn([](EndpointHandle a, EndpointAddr to) -> asio::awaitable<void> {
    (void)co_await with_timeout(connect_alpn(a, to, ALPN_NET), 3s);
  }(p.a, EndpointAddr::ip((*listener)->id(), {relay.addr})));
  auto inc = run_bounded(listener_rt, with_timeout(endpoint_accept(*listener), 5s));
  ASSERT_TRUE(inc && *inc);
  const auto seen = (**inc).closer().progress();
  // The listener's flight never reaches the dialer: the connection is at its first stage, with
  // the Retry's round trip.
  ASSERT_EQ(seen.stage, ConnCloser::Stage::Initial);
  EXPECT_GE(seen.host_lag, HELD / 2) << "the answer did not wait for the listener";
  EXPECT_GT(seen.rtt.count(), 0);
  EXPECT_LT(seen.rtt, HELD / 2) << "the listener's own wait was taken for the sender's distance";
  inc.reset();
  (*listener)->close();
  run_bounded(listener_rt, sleep_for(20ms));
}

TEST(EndpointConnect,
     what_senders_make_the_listener_keep_before_the_handshake_is_counted_and_bounded) {
  auto validate = std::make_shared<std::atomic<bool>>(true);
  auto ob = opts(2);
  ob.validate_senders = [validate] { return validate->load(); };
  Pair p(opts(1), ob);
  BlindRelay relay(p.b->bound_addrs()[0]);
  const auto blind = EndpointAddr::ip(p.b->id(), {relay.addr});
  // A blind flood: a new dial every 2 ms through the relay, each given up after 300 ms.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    while (!stop) {
      p.rt.spawn([](EndpointHandle a, EndpointAddr to) -> asio::awaitable<void> {
        (void)co_await with_timeout(connect_alpn(a, to, ALPN_NET), 300ms);
      }(p.a, blind));
      std::this_thread::sleep_for(2ms);
    }
  });
  // An application that takes every incoming connection and holds it, its handshake unfinished;
  // told to let go, it closes those it holds and each that comes later.
  auto held = std::make_shared<std::vector<Incoming>>();
  auto holding = std::make_shared<std::atomic<bool>>(true);
  auto held_count = std::make_shared<std::atomic<std::size_t>>(0);
  auto quit = std::make_shared<std::atomic<bool>>(false);
  p.rt.spawn([](EndpointHandle b, std::shared_ptr<std::vector<Incoming>> held,
                std::shared_ptr<std::atomic<bool>> holding,
                std::shared_ptr<std::atomic<std::size_t>> n,
                std::shared_ptr<std::atomic<bool>> quit) -> asio::awaitable<void> {
    while (!quit->load()) {
      auto inc = co_await with_timeout(endpoint_accept(b), 50ms);
      if (holding->load() && inc && *inc) held->push_back(std::move(**inc));
      if (!holding->load()) held->clear();
      n->store(held->size());
    }
  }(p.b, held, holding, held_count, quit));
  // Validating, the listener builds nothing for senders that never read their Retry.
  std::size_t most = 0;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, p.b->incoming_handshakes());
    return relay.passed.load() >= 300;
  }));
  EXPECT_EQ(most, 0u);
  EXPECT_EQ(held_count->load(), 0u);
  // Not asked to validate, it builds one for each until half its bound is held, and from there
  // asks every new sender for a Retry on its own.
  validate->store(false);
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, p.b->incoming_handshakes());
    return most >= MAX_INCOMING_HANDSHAKES / 2;
  })) << "held "
      << p.b->incoming_handshakes();
  const auto passed = relay.passed.load();
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, p.b->incoming_handshakes());
    return relay.passed.load() >= passed + 300;
  }));
  EXPECT_EQ(most, MAX_INCOMING_HANDSHAKES / 2);
  stop = true;
  flood.join();
  // Let go (each is closed), they keep no QUIC state while their closing period runs. The bound
  // is a sanitized build's on a loaded machine: the last senders' Initials may still be on their
  // way, and each that comes is taken and dropped in turn.
  holding->store(false);
  EXPECT_TRUE(eventually([&] { return held_count->load() == 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return p.b->incoming_handshakes() == 0; }, 30s))
      << p.b->incoming_handshakes() << " kept";
  quit->store(true);
  run_bounded(p.rt, sleep_for(100ms));
}

// A UDP socket on 127.0.0.1 that never answers: a stale address of a peer.
struct SilentPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string addr;
  SilentPeer() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("bind");
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  }
  ~SilentPeer() { ::close(fd); }
};

TEST(EndpointConnect, EveryAddressOfTheSetGetsItsAttempt) {
  Pair p;
  SilentPeer stale;
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
  };
  const Case cases[] = {
      {"stale first, live second", {stale.addr, p.b->bound_addrs()[0]}},
      {"live IPv6 after a stale IPv4", {stale.addr, p.b->bound_addrs()[1]}},
      {"live first", {p.b->bound_addrs()[0], stale.addr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, EndpointAddr::ip(p.b->id(), c.addrs),
                                               std::string(ALPN_NET)));
    ASSERT_TRUE(d.client) << d.client.error().message();
    EXPECT_TRUE(d.server);
    EXPECT_EQ((*d.client)->remote_id(), p.b->id());
  }
}

TEST(EndpointConnect, HandshakeHasNoLimitOfItsOwnButIdleEndsADeadOne) {
  SilentPeer silent;
  {
    // Beyond the ten seconds a handshake limit used to allow, the dial still waits.
    auto cfg = std::make_shared<TransportConfig>();
    cfg->idle_timeout = 30s;
    Pair p(opts(1, all_protocols(), cfg), opts(2));
    auto r = run_bounded(
        p.rt, with_timeout(connect_alpn(p.a, EndpointAddr::ip(p.b->id(), {silent.addr}), ALPN_NET),
                           10500ms));
    EXPECT_FALSE(r.has_value()) << "the dial ended by itself";
  }
  {
    auto cfg = std::make_shared<TransportConfig>();
    cfg->idle_timeout = 300ms;
    Pair p(opts(1, all_protocols(), cfg), opts(2));
    auto r = run_bounded(
        p.rt,
        with_timeout(connect_alpn(p.a, EndpointAddr::ip(p.b->id(), {silent.addr}), ALPN_NET), 5s));
    ASSERT_TRUE(r.has_value()) << "the idle time-out did not end the dead handshake";
    ASSERT_FALSE(*r);
    EXPECT_TRUE(r->error().message().starts_with("connect failed: ")) << r->error().message();
  }
}

TEST(EndpointConnect, DialByIdAloneFindsEndpointsOfThisProcess) {
  Pair p;
  auto d = run_bounded(
      p.rt, dial_and_accept(p.a, p.b, EndpointAddr{p.b->id(), {}}, std::string(ALPN_PAIR_MEET)));
  ASSERT_TRUE(d.client) << d.client.error().message();
  EXPECT_EQ((*d.client)->remote_id(), p.b->id());
  // Nobody published this id.
  auto none =
      run_bounded(p.rt, connect_alpn(p.a, EndpointAddr{endpoint_id_of(key(77)), {}}, ALPN_NET));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("connect failed: no known address"))
      << none.error().message();
}

// What the lookup's record file work saw: how often it ran, on a worker or not, and whether the
// only worker ran another task while it waited.
struct RecordWork {
  std::atomic<int> calls{0};
  std::atomic<int> on_worker{0};
  std::atomic<int> worker_free{0};
};

std::vector<std::string> records_of(const std::filesystem::path& dir, const EndpointId& id) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (name.starts_with(id_to_hex(id))) out.push_back(name);
  }
  return out;
}

TEST(EndpointLookup, RecordFileWorkNeverRunsOnTheOnlyWorker) {
  testing::TempDir home;
  testing::ScopedEnv xdg{"XDG_RUNTIME_DIR", home.path().string()};
  Runtime rt(1);
  auto seen = std::make_shared<RecordWork>();
  // Each piece of file work (the publish of a bind, the find of a dial by id, the withdrawal
  // at close) waits until a task on the single worker has run: were the work on that worker,
  // that task could not run, and the wait would fail.
  AddressLookup::set_record_io_hook([seen, &rt] {
    seen->calls += 1;
    if (rt.on_worker()) {
      seen->on_worker += 1;
      return;
    }
    auto ran = std::make_shared<std::promise<void>>();
    auto ran_f = ran->get_future();
    rt.spawn([](std::shared_ptr<std::promise<void>> ran) -> asio::awaitable<void> {
      ran->set_value();
      co_return;
    }(ran));
    if (ran_f.wait_for(30s) == std::future_status::ready) seen->worker_free += 1;
  });
  struct Unhook {
    ~Unhook() { AddressLookup::set_record_io_hook({}); }
  } unhook;

  auto a = run_bounded(rt, bind_endpoint(opts(1)));
  auto b = run_bounded(rt, bind_endpoint(opts(2)));
  ASSERT_TRUE(a && b);
  auto dir = AddressLookup::record_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(records_of(*dir, (*b)->id()).size(), 1u);
  auto d =
      run_bounded(rt, dial_and_accept(*a, *b, EndpointAddr{(*b)->id(), {}}, std::string(ALPN_NET)));
  ASSERT_TRUE(d.client) << d.client.error().message();
  EXPECT_EQ((*d.client)->remote_id(), (*b)->id());

  // One endpoint closed, the other's last handle dropped, both on the worker.
  run_bounded(rt, [](EndpointHandle* a, EndpointHandle* b) -> asio::awaitable<void> {
    (*b)->close();
    a->reset();
    co_return;
  }(&*a, &*b));
  const EndpointId ida = endpoint_id_of(key(1)), idb = (*b)->id();
  EXPECT_TRUE(eventually([&] {
    return records_of(*dir, ida).empty() && records_of(*dir, idb).empty() && seen->calls == 5;
  })) << seen->calls.load()
      << " pieces of record work";
  EXPECT_TRUE(AddressLookup::find(idb).empty());
  EXPECT_EQ(seen->on_worker.load(), 0);
  EXPECT_EQ(seen->worker_free.load(), seen->calls.load());
  d = Dialled{};
  b->reset();
  run_bounded(rt, sleep_for(20ms));
}

asio::awaitable<platform::IoResult<Bytes>> send_and_collect(std::unique_ptr<SendStream> send,
                                                            std::unique_ptr<RecvStream> recv,
                                                            Bytes data) {
  auto ex = co_await asio::this_coro::executor;
  TaskSet<platform::IoResult<void>> writer(ex);
  writer.spawn([](SendStream* s, const Bytes* d) -> asio::awaitable<platform::IoResult<void>> {
    auto w = co_await s->write_all(*d);
    if (!w) co_return w;
    co_return co_await s->finish();
  }(send.get(), &data));
  auto got = co_await recv->read_to_end(64u << 20);
  auto w = co_await writer.join_next();
  if (!w || !*w)
    co_return platform::io_fail(platform::IoError::make(platform::IoKind::Other, "write failed"));
  co_return got;
}

Bytes patterned_bytes(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>((i * 31 + salt + (i >> 12)) & 0xff);
  return b;
}

TEST(EndpointStreams, SixteenMebibytesEachWayOnOneStreamArriveIntact) {
  Pair p;
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  const Bytes up = patterned_bytes(16u << 20, 1), down = patterned_bytes(16u << 20, 2);
  auto result = run_bounded(
      p.rt,
      [](ConnectionPtr c, ConnectionPtr s, const Bytes& up, const Bytes& down)
          -> asio::awaitable<std::pair<platform::IoResult<Bytes>, platform::IoResult<Bytes>>> {
        auto ex = co_await asio::this_coro::executor;
        auto cs = co_await c->open_bi();
        if (!cs)
          co_return std::make_pair(platform::IoResult<Bytes>(platform::io_fail(cs.error())),
                                   platform::IoResult<Bytes>());
        // The stream shows up at the peer with its first data.
        TaskSet<platform::IoResult<Bytes>> server(ex);
        server.spawn(
            [](ConnectionPtr s, const Bytes* down) -> asio::awaitable<platform::IoResult<Bytes>> {
              auto ss = co_await s->accept_bi();
              if (!ss) co_return platform::io_fail(ss.error());
              co_return co_await send_and_collect(std::move(ss->send), std::move(ss->recv), *down);
            }(s, &down));
        auto at_client = co_await send_and_collect(std::move(cs->send), std::move(cs->recv), up);
        auto at_server = co_await server.join_next();
        co_return std::make_pair(std::move(at_client),
                                 at_server ? std::move(*at_server) : platform::IoResult<Bytes>());
      }(*d.client, *d.server, up, down),
      // 32 MiB through QUIC's crypto: a machine running two suites at once gives it a minute.
      std::chrono::seconds(120));
  ASSERT_TRUE(result.first) << result.first.error().message();
  ASSERT_TRUE(result.second) << result.second.error().message();
  EXPECT_TRUE(*result.first == down);
  EXPECT_TRUE(*result.second == up);
}

TEST(EndpointStreams, ManyConcurrentStreamsBeyondTheInitialLimit) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->max_streams_bidi = 4;
  Pair p(opts(1, all_protocols(), cfg), opts(2, all_protocols(), cfg));
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  constexpr int N = 40;
  auto ok = run_bounded(p.rt, [](ConnectionPtr c, ConnectionPtr s) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Echo server: every accepted stream sends back what it read.
    TaskSet<bool> echo(ex);
    echo.spawn([](ConnectionPtr s) -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      TaskSet<bool> each(ex);
      for (int i = 0; i < N; ++i) {
        auto st = co_await s->accept_bi();
        if (!st) co_return false;
        each.spawn([](BiStream st) -> asio::awaitable<bool> {
          auto all = co_await st.recv->read_to_end(1 << 20);
          if (!all) co_return false;
          auto w = co_await st.send->write_all(*all);
          if (!w) co_return false;
          auto f = co_await st.send->finish();
          co_return f.has_value();
        }(std::move(*st)));
      }
      bool good = true;
      while (auto r = co_await each.join_next()) good = good && *r;
      co_return good;
    }(s));
    TaskSet<bool> clients(ex);
    for (int i = 0; i < N; ++i) {
      clients.spawn([](ConnectionPtr c, int i) -> asio::awaitable<bool> {
        auto st = co_await c->open_bi();
        if (!st) co_return false;
        Bytes msg =
            patterned_bytes(1000 + static_cast<std::size_t>(i) * 10, static_cast<std::uint8_t>(i));
        auto back = co_await send_and_collect(std::move(st->send), std::move(st->recv), msg);
        co_return back&&* back == msg;
      }(c, i));
    }
    int good = 0;
    while (auto r = co_await clients.join_next()) good += *r ? 1 : 0;
    auto e = co_await echo.join_next();
    co_return (e && *e) ? good : -1;
  }(*d.client, *d.server));
  EXPECT_EQ(ok, N);
}

TEST(EndpointStreams, SlowReaderHoldsTheSenderBack) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->stream_window = 256u << 10;
  cfg->connection_window = 1u << 20;
  cfg->send_buffer = 256u << 10;
  Pair p(opts(1, all_protocols(), cfg), opts(2, all_protocols(), cfg));
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  constexpr std::size_t PIECE = 16u << 10, TOTAL = 8u << 20;
  auto written = std::make_shared<std::atomic<std::size_t>>(0);
  auto r = run_bounded(
      p.rt,
      [](ConnectionPtr c, ConnectionPtr s, std::shared_ptr<std::atomic<std::size_t>> written)
          -> asio::awaitable<std::pair<std::size_t, platform::IoResult<Bytes>>> {
        auto ex = co_await asio::this_coro::executor;
        auto st = co_await c->open_bi();
        TaskSet<bool> writer(ex);
        writer.spawn(
            [](SendStream* send,
               std::shared_ptr<std::atomic<std::size_t>> written) -> asio::awaitable<bool> {
              Bytes piece = patterned_bytes(PIECE, 5);
              for (std::size_t n = 0; n < TOTAL; n += PIECE) {
                auto w = co_await send->write_all(piece);
                if (!w) co_return false;
                written->fetch_add(PIECE);
              }
              auto f = co_await send->finish();
              co_return f.has_value();
            }(st->send.get(), written));
        auto ss = co_await s->accept_bi();
        // Nobody reads for a while: the writer must stall near the window plus its own buffer.
        co_await sleep_for(300ms);
        std::size_t stalled_at = written->load();
        auto all = co_await ss->recv->read_to_end(TOTAL);
        (void)co_await writer.join_next();
        co_return std::make_pair(stalled_at, std::move(all));
      }(*d.client, *d.server, written));
  EXPECT_LT(r.first, 2u << 20);
  ASSERT_TRUE(r.second) << r.second.error().message();
  EXPECT_EQ(r.second->size(), TOTAL);
}

// Two connected endpoints with a send buffer and a stream window of 64 KiB, so writes soon wait.
struct SmallBuffers {
  std::shared_ptr<TransportConfig> cfg = [] {
    auto c = std::make_shared<TransportConfig>();
    c->send_buffer = 64u << 10;
    c->stream_window = 64u << 10;
    return c;
  }();
  Pair p{opts(1, all_protocols(), cfg), opts(2, all_protocols(), cfg)};
  Dialled d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
};

TEST(EndpointStreams, WriteSomeTellsHowMuchItQueued) {
  SmallBuffers small;
  auto& [cfg, p, d] = small;
  ASSERT_TRUE(d.client && d.server);
  auto st = run_bounded(p.rt, (*d.client)->open_bi());
  ASSERT_TRUE(st);
  const Bytes big = patterned_bytes(1u << 20, 3);
  // Each call takes at most what the send buffer holds and returns at once; once the peer's
  // window and our buffer are full, a bounded write cut by its time-out took nothing.
  std::size_t taken = 0;
  bool cut = false;
  for (int i = 0; i < 16 && !cut; ++i) {
    auto w = run_bounded(
        p.rt, with_timeout(st->send->write_some(std::span<const std::uint8_t>(big).subspan(taken)),
                           300ms));
    if (!w) {
      cut = true;
      break;
    }
    ASSERT_TRUE(*w) << w->error().message();
    EXPECT_GT(**w, 0u);
    EXPECT_LE(**w, cfg->send_buffer);
    taken += **w;
  }
  EXPECT_TRUE(cut) << "the writes never waited";
  EXPECT_LT(taken, big.size());
  // The peer reads exactly what was taken, and then the end.
  auto fin = run_bounded(p.rt, st->send->finish());
  ASSERT_TRUE(fin) << fin.error().message();
  auto got = run_bounded(p.rt, [](ConnectionPtr s) -> asio::awaitable<platform::IoResult<Bytes>> {
    auto in = co_await s->accept_bi();
    if (!in) co_return platform::io_fail(in.error());
    co_return co_await in->recv->read_to_end(4u << 20);
  }(*d.server));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == Bytes(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(taken)));
}

// A sender that bounds each write_some tightly and resumes where the stream's count says it got:
// bounds fire while bytes are being taken, and yet the reader sees every byte once, in order.
TEST(EndpointStreams, WriteSomeCutByItsBoundStillCountsWhatItTook) {
  SmallBuffers small;
  auto& [cfg, p, d] = small;
  ASSERT_TRUE(d.client && d.server);
  struct Round {
    std::size_t cuts = 0;
    std::string error;
    platform::IoResult<Bytes> got =
        platform::io_fail(platform::IoError::make(platform::IoKind::Other, "unset"));
  };
  for (std::uint8_t round = 0; round < 4; ++round) {
    const Bytes data = patterned_bytes(4u << 20, round);
    auto r = run_bounded(
        p.rt,
        with_timeout(
            [](ConnectionPtr c, ConnectionPtr s, const Bytes& data) -> asio::awaitable<Round> {
              Round out;
              auto ex = co_await asio::this_coro::executor;
              auto st = co_await c->open_bi();
              if (!st) {
                out.error = st.error().message();
                co_return out;
              }
              TaskSet<platform::IoResult<Bytes>> reader(ex);
              reader.spawn([](ConnectionPtr s) -> asio::awaitable<platform::IoResult<Bytes>> {
                auto in = co_await s->accept_bi();
                if (!in) co_return platform::io_fail(in.error());
                co_return co_await in->recv->read_to_end(8u << 20);
              }(s));
              // Bounds from far below a strand hop to well above a round trip.
              constexpr std::chrono::microseconds bounds[] = {1us, 5us, 20us, 80us, 300us, 2000us};
              std::atomic<std::size_t> accepted{0};
              for (std::size_t i = 0; accepted.load() < data.size(); ++i) {
                auto rest = std::span<const std::uint8_t>(data).subspan(accepted.load());
                auto w = co_await with_timeout(st->send->write_some(rest, accepted),
                                               bounds[i % std::size(bounds)]);
                if (!w) {
                  out.cuts += 1;
                  continue;
                }
                if (!*w) {
                  out.error = w->error().message();
                  co_return out;
                }
              }
              auto f = co_await st->send->finish();
              if (!f) out.error = f.error().message();
              auto got = co_await reader.join_next();
              if (got) out.got = std::move(*got);
              co_return out;
            }(*d.client, *d.server, data),
            120s),
        150s);
    ASSERT_TRUE(r) << "round " << int(round) << " did not finish in its bound";
    ASSERT_EQ(r->error, "");
    EXPECT_GT(r->cuts, 0u) << "no bound ever fired";
    ASSERT_TRUE(r->got) << r->got.error().message();
    ASSERT_EQ(r->got->size(), data.size()) << "round " << int(round);
    EXPECT_TRUE(*r->got == data) << "round " << int(round);
  }
}

// A wait on a stream or a connection is woken from the strand without a timer: one cut short by
// its bound leaves no trace that a later wake-up would touch, the next waits are woken as before,
// and a close ends every wait still parked at once.
TEST(EndpointStreams, waits_cut_short_leave_no_trace_and_a_close_ends_every_parked_one) {
  SmallBuffers small;
  auto& [cfg, p, d] = small;
  ASSERT_TRUE(d.client && d.server);
  auto st = run_bounded(p.rt, (*d.client)->open_bi());
  ASSERT_TRUE(st);
  const Bytes first = patterned_bytes(4, 1), second = patterned_bytes(4, 2);
  ASSERT_TRUE(run_bounded(p.rt, st->send->write_all(first)));
  auto ss = run_bounded(p.rt, with_timeout((*d.server)->accept_bi(), 5s));
  ASSERT_TRUE(ss && *ss);
  std::array<std::uint8_t, 4> got{};
  ASSERT_TRUE(run_bounded(p.rt, (*ss)->recv->read_exact(got)));

  // Cut short while parked: a read with nothing to read, and a stream accept nobody opens for.
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(run_bounded(p.rt, with_timeout((*ss)->recv->read_some(), 30ms)));
    EXPECT_FALSE(run_bounded(p.rt, with_timeout((*d.server)->accept_bi(), 30ms)));
  }
  // The wake-ups after them reach the waits that follow (and nothing freed). The client's second
  // stream reaches the server's accept once it carries something.
  auto st2 = run_bounded(p.rt, (*d.client)->open_bi());
  ASSERT_TRUE(st2);
  auto later = run_bounded(
      p.rt, with_timeout(
                [](RecvStream* r, ConnectionPtr c, SendStream* w, SendStream* w2,
                   const Bytes& data) -> asio::awaitable<bool> {
                  auto ex = co_await asio::this_coro::executor;
                  TaskSet<bool> waits(ex);
                  waits.spawn([](RecvStream* r, const Bytes& want) -> asio::awaitable<bool> {
                    Bytes in(want.size());
                    auto n = co_await r->read_exact(in);
                    co_return n.has_value() && in == want;
                  }(r, data));
                  waits.spawn([](ConnectionPtr s) -> asio::awaitable<bool> {
                    auto in = co_await s->accept_bi();
                    co_return in.has_value();
                  }(c));
                  co_await sleep_for(20ms);
                  if (!co_await w->write_all(data)) co_return false;
                  if (!co_await w2->write_all(data)) co_return false;
                  bool all = true;
                  for (int i = 0; i < 2; ++i) {
                    auto r = co_await waits.join_next();
                    all = all && r && *r;
                  }
                  co_return all;
                }((*ss)->recv.get(), *d.server, st->send.get(), st2->send.get(), second),
                10s));
  ASSERT_TRUE(later) << "a wait after the cut ones was never woken";
  EXPECT_TRUE(*later);

  // Parked on the client when it closes: a read, a stream accept and a write the window holds
  // back. Each ends with a failure, well within its bound.
  const Bytes big = patterned_bytes(1u << 20, 3);
  auto ended = run_bounded(
      p.rt,
      [](ConnectionPtr c, RecvStream* r, SendStream* w, const Bytes& big) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        TaskSet<bool> waits(ex);
        waits.spawn([](RecvStream* r) -> asio::awaitable<bool> {
          auto n = co_await r->read_some();
          co_return !n;
        }(r));
        waits.spawn([](ConnectionPtr c) -> asio::awaitable<bool> {
          auto in = co_await c->accept_bi();
          co_return !in;
        }(c));
        waits.spawn([](SendStream* w, const Bytes& big) -> asio::awaitable<bool> {
          auto n = co_await w->write_all(big);
          co_return !n;
        }(w, big));
        co_await sleep_for(50ms);
        c->close(5, "done");
        int failed = 0;
        for (int i = 0; i < 3; ++i) {
          auto e = co_await with_timeout(waits.join_next(), 5s);
          if (e && *e && **e) ++failed;
        }
        co_return failed;
      }(*d.client, st->recv.get(), st2->send.get(), big));
  EXPECT_EQ(ended, 3);
}

TEST(EndpointStreams, ResetAndEarlyEndAreSeenByTheReader) {
  Pair p;
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  auto r = run_bounded(
      p.rt,
      [](ConnectionPtr c, ConnectionPtr s) -> asio::awaitable<std::pair<std::string, std::string>> {
        auto st = co_await c->open_bi();
        Bytes four{1, 2, 3, 4};
        (void)co_await st->send->write_all(four);
        (void)co_await st->send->finish();
        auto ss = co_await s->accept_bi();
        std::array<std::uint8_t, 8> buf{};
        auto short_read = co_await ss->recv->read_exact(buf);
        auto st2 = co_await c->open_bi();
        (void)co_await st2->send->write_all(four);
        st2->send->reset(7);
        auto ss2 = co_await s->accept_bi();
        auto reset_read = co_await ss2->recv->read_to_end(1024);
        co_return std::make_pair(short_read ? std::string("ok") : short_read.error().message(),
                                 reset_read ? std::string("ok") : reset_read.error().message());
      }(*d.client, *d.server));
  EXPECT_EQ(r.first, "failed to fill whole buffer");
  EXPECT_EQ(r.second, "stream reset by peer (code 7)");
}

TEST(EndpointClose, PeerSeesCodeAndReasonAndEveryWatcherFires) {
  Pair p;
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  auto watcher = (*d.client)->watcher();
  (*d.client)->close(42, "bye now");
  auto at_server = run_bounded(p.rt, with_timeout((*d.server)->closed(), 5s));
  ASSERT_TRUE(at_server);
  EXPECT_EQ(at_server->cause, CloseInfo::Cause::PeerApplication);
  EXPECT_EQ(at_server->code, 42u);
  EXPECT_EQ(at_server->reason, "bye now");
  auto local = run_bounded(p.rt, with_timeout(watcher.closed(), 5s));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->cause, CloseInfo::Cause::LocallyClosed);
  // Operations on a closed connection fail instead of waiting.
  auto st = run_bounded(p.rt, (*d.server)->accept_bi());
  EXPECT_FALSE(st);
}

TEST(EndpointClose, DroppingTheLastHandleClosesTheConnection) {
  Pair p;
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  auto watcher = (*d.client)->watcher();
  d.client->reset();
  auto w = run_bounded(p.rt, with_timeout(watcher.closed(), 5s));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->cause, CloseInfo::Cause::LocallyClosed);
  auto s = run_bounded(p.rt, with_timeout((*d.server)->closed(), 5s));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cause, CloseInfo::Cause::PeerApplication);
}

TEST(EndpointClose, ClosedConnectionFreesItsStateWhileHandlesRemain) {
  Pair p;
  const std::size_t before = live_connection_states();
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  EXPECT_EQ(live_connection_states(), before + 2);
  // A stream in use on both sides, with unsent data queued behind a tiny window would be the
  // worst case; plain traffic is enough to have per-stream state on both ends.
  auto st = run_bounded(p.rt, (*d.client)->open_bi());
  ASSERT_TRUE(st);
  const Bytes four{1, 2, 3, 4};
  ASSERT_TRUE(run_bounded(p.rt, st->send->write_all(four)));
  auto ss = run_bounded(p.rt, with_timeout((*d.server)->accept_bi(), 5s));
  ASSERT_TRUE(ss && *ss);
  std::array<std::uint8_t, 4> got{};
  ASSERT_TRUE(run_bounded(p.rt, (*ss)->recv->read_exact(got)));
  // The server's answer arrives before the close and stays readable afterwards.
  ASSERT_TRUE(run_bounded(p.rt, (*ss)->send->write_all(four)));
  ASSERT_TRUE(run_bounded(p.rt, (*ss)->send->finish()));
  std::array<std::uint8_t, 2> half{};
  ASSERT_TRUE(run_bounded(p.rt, st->recv->read_exact(half)));

  (*d.client)->close(9, "done");
  auto at_server = run_bounded(p.rt, with_timeout((*d.server)->closed(), 5s));
  ASSERT_TRUE(at_server);
  // Connections, streams and watchers are all still held here.
  EXPECT_TRUE(eventually([&] { return live_connection_states() == before; }))
      << live_connection_states() - before << " connection states still allocated";

  // Every operation on the held handles fails at once; none waits or touches freed state.
  EXPECT_FALSE(run_bounded(p.rt, st->send->write_all(four)));
  EXPECT_FALSE(run_bounded(p.rt, (*ss)->send->write_all(four)));
  EXPECT_FALSE(run_bounded(p.rt, st->send->finish()));
  EXPECT_FALSE(run_bounded(p.rt, (*d.client)->open_bi()));
  EXPECT_FALSE(run_bounded(p.rt, (*d.server)->accept_bi()));
  std::array<std::uint8_t, 2> rest{};
  EXPECT_TRUE(run_bounded(p.rt, st->recv->read_exact(rest)));
  EXPECT_EQ(rest[0], 3);
  // Then the end, or the close when the end had not arrived yet: either way at once.
  auto end = run_bounded(p.rt, with_timeout(st->recv->read_some(), 5s));
  ASSERT_TRUE(end);
  EXPECT_TRUE(!*end || (*end)->empty());
  EXPECT_FALSE(run_bounded(p.rt, (*ss)->recv->read_some()));
  st->send->reset(3);
  (*ss)->send->reset(3);
  // Dropping the handles afterwards is as harmless.
  st = platform::io_fail(platform::IoError::make(platform::IoKind::Other, "dropped"));
  ss.reset();
  d.client->reset();
  run_bounded(p.rt, sleep_for(20ms));
  EXPECT_EQ(live_connection_states(), before);
}

// An endpoint closed just before its runtime ends, with dials still in their handshakes: the
// close cannot run any more (every worker is busy until the runtime stops them), and the
// endpoint and its connections, which hold each other until it runs, are let go all the same.
TEST(EndpointClose, AnEndpointClosedAsItsRuntimeEndsKeepsNoConnectionState) {
  // A socket that takes the dials' Initials and never answers.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string target = fmt::format("127.0.0.1:{}", ntohs(sa.sin_port));
  constexpr std::size_t DIALS = 8;
  const std::size_t before = live_connection_states();
  {
    Runtime rt(2);
    auto ep = run_bounded(rt, bind_endpoint(opts(31)));
    ASSERT_TRUE(ep);
    const auto addr = EndpointAddr::ip(endpoint_id_of(key(32)), {target});
    for (std::size_t i = 0; i < DIALS; ++i) {
      rt.spawn([](EndpointHandle e, EndpointAddr a) -> asio::awaitable<void> {
        (void)co_await with_timeout(connect_net(e, a), 30s);
      }(*ep, addr));
    }
    ASSERT_TRUE(eventually([&] { return live_connection_states() >= before + DIALS; }));
    // Both workers held until the runtime stops them, so the close stays queued.
    std::atomic<int> held{0};
    for (int i = 0; i < 2; ++i) {
      rt.spawn([](std::atomic<int>* held) -> asio::awaitable<void> {
        ++*held;
        std::this_thread::sleep_for(200ms);
        co_return;
      }(&held));
    }
    ASSERT_TRUE(eventually([&] { return held.load() == 2; }));
    (*ep)->close();
    ep->reset();
  }
  ::close(silent);
  EXPECT_EQ(live_connection_states(), before)
      << live_connection_states() - before << " connection states kept after the runtime ended";
}

TEST(EndpointTimers, KeepAliveHoldsAQuietConnectionAndIdleEndsAVanishedOne) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->keep_alive = 100ms;
  cfg->idle_timeout = 400ms;
  Pair p(opts(1, all_protocols(), cfg), opts(2, all_protocols(), cfg));
  auto d = run_bounded(p.rt, dial_and_accept(p.a, p.b, p.b_addr(), std::string(ALPN_NET)));
  ASSERT_TRUE(d.client && d.server);
  // Quiet for three idle periods: keep-alives keep it open.
  auto early = run_bounded(p.rt, with_timeout((*d.server)->closed(), 1200ms));
  EXPECT_FALSE(early.has_value());
  // The client vanishes without a word (its sockets close, no close packet reaches b).
  p.a->abandon_silently();
  auto idle = run_bounded(p.rt, with_timeout((*d.server)->closed(), 5s));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->cause, CloseInfo::Cause::IdleTimeout);
}

TEST(EndpointLookup, DialByIdAcrossTwoProcesses) {
  // A fresh key, so that no other run on this machine publishes the same id meanwhile.
  SecretKey child_key{};
  randombytes_buf(child_key.data(), child_key.size());
  const EndpointId child_id = endpoint_id_of(child_key);
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe2(to_parent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: an endpoint that echoes one stream, then waits for the parent's word to exit.
    int rc = 1;
    try {
      Runtime rt;
      auto o = opts(5);
      o.secret = child_key;
      auto ep = run_bounded(rt, bind_endpoint(o));
      if (ep) {
        char ready = 'r';
        (void)!::write(to_parent[1], &ready, 1);
        bool ok = run_bounded(rt, [](EndpointHandle ep) -> asio::awaitable<bool> {
          auto inc = co_await endpoint_accept(ep);
          if (!inc) co_return false;
          auto c = co_await inc->accept();
          if (!c) co_return false;
          auto st = co_await (*c)->accept_bi();
          if (!st) co_return false;
          auto all = co_await st->recv->read_to_end(1 << 20);
          if (!all) co_return false;
          auto w = co_await st->send->write_all(*all);
          if (!w) co_return false;
          (void)co_await st->send->finish();
          co_await (*c)->closed();
          co_return true;
        }(*ep));
        rc = ok ? 0 : 2;
        (*ep)->close();
        run_bounded(rt, sleep_for(20ms));
      }
    } catch (const std::exception&) {
      rc = 3;  // a wait that did not end in its bound
    }
    _exit(rc);
  }
  ::close(to_parent[1]);
  char ready = 0;
  ASSERT_EQ(::read(to_parent[0], &ready, 1), 1);
  Runtime rt;
  auto ep = run_bounded(rt, bind_endpoint(opts(6)));
  ASSERT_TRUE(ep);
  auto c = run_bounded(rt, connect_alpn(*ep, EndpointAddr{child_id, {}}, ALPN_NET));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->remote_id(), child_id);
  auto back = run_bounded(rt, [](ConnectionPtr c) -> asio::awaitable<platform::IoResult<Bytes>> {
    auto st = co_await c->open_bi();
    if (!st) co_return platform::io_fail(st.error());
    Bytes data = patterned_bytes(100000, 3);
    co_return co_await send_and_collect(std::move(st->send), std::move(st->recv), data);
  }(*c));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == patterned_bytes(100000, 3));
  (*c)->close(0, "done");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child's record left with it.
  EXPECT_TRUE(AddressLookup::find(child_id).empty());
  (*ep)->close();
  run_bounded(rt, sleep_for(20ms));
}

TEST(EndpointAddrJson, RoundTripsAndRefusesMalformedValues) {
  EndpointAddr a =
      EndpointAddr::ip(endpoint_id_of(key(1)), {"127.0.0.1:5000", "[::1]:5001", "127.0.0.1:5000"});
  a.add({TransportAddr::Kind::Relay, "https://relay.example/", 0, {}});
  a.add({TransportAddr::Kind::Custom, "", 7, {1, 2}});
  ASSERT_EQ(a.addrs.size(), 4u);
  auto j = endpoint_addr_to_json(a);
  EXPECT_EQ(j["addrs"][0]["Ip"], "127.0.0.1:5000");
  EXPECT_EQ(j["addrs"][2]["Relay"], "https://relay.example/");
  auto back = endpoint_addr_from_json(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->id, a.id);
  EXPECT_EQ(back->addrs, a.addrs);
  const std::pair<const char*, const char*> bad[] = {
      {R"({"addrs":[]})", "missing field `id`"},
      {R"({"id":"00"})", "missing field `addrs`"},
      // The address reader's own texts: one source for every address handed in.
      {"null", "invalid type: null, expected struct NetAddress"},
      {R"({"id":"zz","addrs":[]})",
       "invalid value: string \"zz\", expected a node id of 64 hexadecimal characters"},
      {R"({"id":"0000000000000000000000000000000000000000000000000000000000000000",)"
       R"("addrs":[{"Ip":"nowhere"}]})",
       "invalid value: string \"nowhere\", expected a socket address"},
      {R"({"id":"0000000000000000000000000000000000000000000000000000000000000000",)"
       R"("addrs":[{"Custom":{"id":-1,"data":[]}}]})",
       "invalid type: integer `-1`, expected u64"},
  };
  for (auto& [text, msg] : bad) {
    auto r = endpoint_addr_from_json(nlohmann::json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), msg);
  }
}

}  // namespace
}  // namespace qor::net
