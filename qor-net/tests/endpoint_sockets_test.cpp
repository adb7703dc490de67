// Datagram sizes by path: large datagrams on paths inside this host, 1,452 bytes elsewhere, and a
// peer that takes only 1,452 bytes still served at its size. The sizes on the wire are read by a
// relay on loopback between the two endpoints.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"
#include "support/bounded.hpp"
#include "support/first_stream.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;
using testing_support::accept_first_stream;
using testing_support::eventually;
using testing_support::run_bounded;

std::size_t loopback_mtu() {
  std::ifstream f("/sys/class/net/lo/mtu");
  std::size_t mtu = 0;
  f >> mtu;
  return mtu;
}

TEST(EndpointDatagrams, PathsInsideThisHostGetLargeDatagramsOthersTheSmallSize) {
  const TransportConfig cfg;
  const std::size_t mtu = loopback_mtu();
  ASSERT_GT(mtu, 1248u);
  const std::size_t local = std::min(cfg.local_udp_payload, mtu - 48);
  struct Case {
    std::string addr;
    std::size_t want;
  };
  const Case cases[] = {
      {"127.0.0.1:4433", local},       {"127.200.3.4:1", local},  {"[::1]:4433", local},
      {"[::ffff:127.0.0.1]:9", local}, {"192.0.2.10:4433", 1452}, {"[2001:db8::1]:4433", 1452},
      {"198.51.100.7:0", 1452},        {"not an address", 1452},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udp_payload_for_peer(cfg, c.addr), c.want) << c.addr;
  }
  // One of this host's own addresses stays inside it too (traffic to it runs over loopback).
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, buf,
              sizeof buf);
    EXPECT_EQ(udp_payload_for_peer(cfg, fmt::format("{}:4433", buf)), local) << buf;
  }
  freeifaddrs(ifs);
  // A loopback MTU smaller than the configured size bounds it.
  TransportConfig big;
  big.local_udp_payload = 1 << 20;
  EXPECT_EQ(udp_payload_for_peer(big, "127.0.0.1:1"), std::min<std::size_t>(mtu - 48, 65527));
}

// How a relay disturbs the datagrams that carry data (of 1,000 bytes or more), counted over both
// ways: every `lose_every`-th of them is lost, and every `swap_every`-th is held back and sent
// after the one that follows it (0: never).
struct Disturb {
  std::size_t lose_every = 0, swap_every = 0;
};

// Forwards datagrams between a client (whoever sends to `front` first) and a server, and keeps
// the largest datagram seen each way. A relay made with `drop_over` passes datagrams larger than
// that only `pass_large` times (counted over both ways), then drops every one of them, as a path
// with a smaller MTU somewhere would; with a `large_gap` as well, it passes one of them (either
// way) whenever that long has passed since the last, as a path that carries a lone large
// datagram but not a burst of them.
class Relay {
 public:
  explicit Relay(const std::string& server, std::size_t drop_over = SIZE_MAX,
                 std::size_t pass_large = 0, Disturb disturb = {},
                 std::chrono::microseconds large_gap = {})
      : drop_over_(drop_over), pass_large_(pass_large), disturb_(disturb), large_gap_(large_gap) {
    front_ = open_socket();
    back_ = open_socket();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    auto colon = server.rfind(':');
    inet_pton(AF_INET, server.substr(0, colon).c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(server.substr(colon + 1))));
    ok_ = front_ >= 0 && back_ >= 0 &&
          ::connect(back_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  bool ok() const { return ok_; }
  std::string front_addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
  }
  std::size_t largest_up() const { return up_; }
  std::size_t largest_down() const { return down_; }
  std::size_t dropped() const { return dropped_; }
  std::size_t lost() const { return lost_; }
  std::size_t swapped() const { return swapped_; }

 private:
  static int open_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int sz = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &sz, sizeof sz);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in client{};
    bool have_client = false;
    while (!stop_) {
      pollfd p[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        auto n =
            ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        client = from;
        have_client = true;
        if (drop(static_cast<std::size_t>(n))) continue;
        up_ = std::max(up_.load(), static_cast<std::size_t>(n));
        forward(0, buf.data(), static_cast<std::size_t>(n),
                [&](const std::uint8_t* d, std::size_t k) { (void)::send(back_, d, k, 0); });
      }
      for (;;) {
        auto n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n < 0) break;
        if (drop(static_cast<std::size_t>(n))) continue;
        down_ = std::max(down_.load(), static_cast<std::size_t>(n));
        if (have_client) {
          forward(1, buf.data(), static_cast<std::size_t>(n),
                  [&](const std::uint8_t* d, std::size_t k) {
                    (void)::sendto(front_, d, k, 0, reinterpret_cast<sockaddr*>(&client),
                                   sizeof client);
                  });
        }
      }
    }
  }
  // Sends one datagram of way `way` (0 up, 1 down) with `send`, lost or swapped with the next
  // one of its way as `disturb_` says.
  template <class Send>
  void forward(int way, const std::uint8_t* data, std::size_t n, Send send) {
    if (n < 1000) {
      send(data, n);
      return;
    }
    ++data_seen_;
    if (disturb_.lose_every != 0 && data_seen_ % disturb_.lose_every == 0) {
      ++lost_;
      return;
    }
    auto& held = held_[way];
    if (!held.empty()) {
      send(data, n);
      send(held.data(), held.size());
      held.clear();
      ++swapped_;
      return;
    }
    if (disturb_.swap_every != 0 && data_seen_ % disturb_.swap_every == 0) {
      held.assign(data, data + n);
      return;
    }
    send(data, n);
  }
  bool drop(std::size_t n) {
    if (n <= drop_over_) return false;
    if (large_passed_ < pass_large_) {
      ++large_passed_;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (large_gap_.count() > 0 && now - last_large_ >= large_gap_) {
      last_large_ = now;
      return false;
    }
    ++dropped_;
    return true;
  }
  std::size_t drop_over_, pass_large_;
  std::size_t large_passed_ = 0;
  Disturb disturb_;
  std::chrono::microseconds large_gap_;
  std::chrono::steady_clock::time_point last_large_{};
  std::size_t data_seen_ = 0;
  // A datagram held back per way; one the next of its way never came for counts as lost.
  std::array<std::vector<std::uint8_t>, 2> held_;
  std::atomic<std::size_t> lost_{0}, swapped_{0};
  std::atomic<std::size_t> dropped_{0};
  int front_ = -1, back_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> up_{0}, down_{0};
  std::thread thread_;
};

constexpr std::size_t EACH_WAY = 8u << 20;

std::uint8_t pattern(std::size_t off, std::uint8_t salt) {
  return static_cast<std::uint8_t>((off * 131 + off / 251) ^ salt);
}

asio::awaitable<bool> send_pattern(SendStream* s, std::uint8_t salt,
                                   std::size_t each_way = EACH_WAY) {
  Bytes piece(256u << 10);
  for (std::size_t off = 0; off < each_way; off += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = pattern(off + i, salt);
    if (!co_await s->write_all(piece)) co_return false;
  }
  co_return (co_await s->finish()).has_value();
}

asio::awaitable<bool> receive_pattern(RecvStream* r, std::uint8_t salt,
                                      std::size_t each_way = EACH_WAY) {
  Bytes buf(100000);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await r->read_into(buf);
    if (!n) co_return false;
    if (*n == 0) co_return got == each_way;
    for (std::size_t i = 0; i < *n; ++i) {
      if (buf[i] != pattern(got + i, salt)) co_return false;
    }
    got += *n;
  }
}

// Two endpoints of this process on `rt` speaking the network protocol, with secrets `secret` and
// `secret + 1` and the given transports (nothing: the defaults); closed, and their closes run,
// when the pair goes.
struct EndpointPair {
  EndpointPair(Runtime& r, EndpointHandle x, EndpointHandle y)
      : rt(r), a(std::move(x)), b(std::move(y)) {}
  EndpointPair(const EndpointPair&) = delete;
  EndpointPair& operator=(const EndpointPair&) = delete;
  Runtime& rt;
  EndpointHandle a, b;
  ~EndpointPair() {
    if (a) a->close();
    if (b) b->close();
    // The closes run on the runtime: let them, so no connection outlives it.
    run_bounded(rt, sleep_for(20ms));
  }
};

std::optional<EndpointPair> bind_pair(Runtime& rt, std::uint8_t secret,
                                      std::shared_ptr<const TransportConfig> ta = nullptr,
                                      std::shared_ptr<const TransportConfig> tb = nullptr) {
  BindOptions oa, ob;
  oa.secret.fill(secret);
  ob.secret.fill(static_cast<std::uint8_t>(secret + 1));
  oa.protocols = ob.protocols = {std::string(ALPN_NET)};
  oa.transport = std::move(ta);
  ob.transport = std::move(tb);
  auto ea = run_bounded(rt, bind_endpoint(oa));
  auto eb = run_bounded(rt, bind_endpoint(ob));
  if (!ea || !eb) return std::nullopt;
  return std::optional<EndpointPair>(std::in_place, rt, *ea, *eb);
}

// Both directions at once on one stream through the relay; true when both arrived intact. With
// `sizes`, the datagram payload each end (dialer, listener) used at the end.
asio::awaitable<bool> exchange(EndpointHandle a, EndpointHandle b, const EndpointAddr& addr,
                               std::size_t each_way = EACH_WAY,
                               std::array<std::size_t, 2>* sizes = nullptr,
                               std::array<std::size_t, 2>* fallbacks = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  TaskSet<bool> server(ex);
  ConnectionPtr keep;
  server.spawn(
      [](EndpointHandle b, ConnectionPtr* keep, std::size_t each_way) -> asio::awaitable<bool> {
        auto st = co_await accept_first_stream(b, keep);
        if (!st) co_return false;
        auto ex = co_await asio::this_coro::executor;
        TaskSet<bool> writer(ex);
        writer.spawn(send_pattern(st->send.get(), 2, each_way));
        bool got = co_await receive_pattern(st->recv.get(), 1, each_way);
        auto w = co_await writer.join_next();
        co_return got&& w&&* w;
      }(b, &keep, each_way));
  auto c = co_await connect_alpn(a, addr, ALPN_NET);
  if (!c) co_return false;
  auto st = co_await (*c)->open_bi();
  if (!st) co_return false;
  TaskSet<bool> writer(ex);
  writer.spawn(send_pattern(st->send.get(), 1, each_way));
  bool got = co_await receive_pattern(st->recv.get(), 2, each_way);
  auto w = co_await writer.join_next();
  auto s = co_await server.join_next();
  if (sizes != nullptr) *sizes = {(*c)->datagram_payload(), keep ? keep->datagram_payload() : 0};
  if (fallbacks != nullptr)
    *fallbacks = {(*c)->datagram_fallbacks(), keep ? keep->datagram_fallbacks() : 0};
  co_return got&& w&&* w&& s&&* s;
}

TEST(EndpointDatagrams, EachEndKeepsToTheSmallerAdvertisedSize) {
  const std::size_t local = udp_payload_for_peer(TransportConfig{}, "127.0.0.1:1");
  if (local <= 1452) GTEST_SKIP() << "the loopback MTU here allows no large datagrams";
  auto small = [] {
    auto c = std::make_shared<TransportConfig>();
    c->local_udp_payload = 1452;
    return std::shared_ptr<const TransportConfig>(c);
  };
  struct Case {
    const char* name;
    std::shared_ptr<const TransportConfig> client, server;
    std::size_t want;  // the largest datagram each way
  };
  const Case cases[] = {
      {"both large", nullptr, nullptr, local},
      {"server takes 1452 only", nullptr, small(), 1452},
      {"client takes 1452 only", small(), nullptr, 1452},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    auto ends = bind_pair(rt, 1, c.client, c.server);
    ASSERT_TRUE(ends);
    const EndpointHandle ea = ends->a, eb = ends->b;
    {
      Relay relay(eb->bound_addrs()[0]);
      ASSERT_TRUE(relay.ok());
      auto addr = EndpointAddr::ip(eb->id(), {relay.front_addr()});
      auto ok = run_bounded(rt, with_timeout(exchange(ea, eb, addr), 60s), 70s);
      ASSERT_TRUE(ok) << "exchange did not finish in its bound";
      EXPECT_TRUE(*ok) << "data lost or corrupted";
      EXPECT_EQ(relay.largest_up(), c.want);
      EXPECT_EQ(relay.largest_down(), c.want);
    }
  }
}

// Two endpoints on loopback addresses, a UDP forwarder between them: both see a loopback peer,
// but only what the path carried decides the datagram size. Through a forwarder that drops
// datagrams over 1,472 bytes (a 1500-byte MTU on the way) every byte still arrives, and through
// one that passes every size the large datagrams are used; one that stops carrying them midway
// costs a fallback, not the connection.
TEST(EndpointDatagrams, a_forwarder_that_drops_large_datagrams_still_carries_every_byte) {
  const std::size_t local = udp_payload_for_peer(TransportConfig{}, "127.0.0.1:1");
  if (local <= 1452) GTEST_SKIP() << "the loopback MTU here allows no large datagrams";
  constexpr std::size_t BYTES = 4u << 20;
  struct Case {
    const char* name;
    std::size_t drop_over, pass_large;
    bool large_at_end;  // both ends send large datagrams at the end
  };
  const Case cases[] = {
      {"drops over 1472", 1472, 0, false},
      {"passes every size", SIZE_MAX, 0, true},
      {"stops carrying large ones midway", 1472, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    auto ends = bind_pair(rt, 3);
    ASSERT_TRUE(ends);
    const EndpointHandle ea = ends->a, eb = ends->b;
    {
      Relay relay(eb->bound_addrs()[0], c.drop_over, c.pass_large);
      ASSERT_TRUE(relay.ok());
      auto addr = EndpointAddr::ip(eb->id(), {relay.front_addr()});
      std::array<std::size_t, 2> sizes{};
      auto ok = run_bounded(rt, with_timeout(exchange(ea, eb, addr, BYTES, &sizes), 60s), 70s);
      ASSERT_TRUE(ok) << "exchange did not finish in its bound";
      EXPECT_TRUE(*ok) << "data lost or corrupted";
      if (c.large_at_end) {
        EXPECT_GT(relay.largest_up(), 1472u);
        EXPECT_GT(relay.largest_down(), 1472u);
        EXPECT_GT(sizes[0], 1452u);
        EXPECT_GT(sizes[1], 1452u);
      } else {
        // The probes (and, midway, the large datagrams in flight) were tried and lost.
        EXPECT_GT(relay.dropped(), 0u);
        EXPECT_EQ(sizes[0], 1452u);
        EXPECT_EQ(sizes[1], 1452u);
      }
      if (c.pass_large == 0 && c.drop_over == 1472) {
        // Nothing large but the probes went out: at most two from each end.
        EXPECT_LE(relay.dropped(), 4u);
        EXPECT_LE(relay.largest_up(), 1472u);
        EXPECT_LE(relay.largest_down(), 1472u);
      }
    }
  }
}

// A path that carries a lone large datagram but not a burst of them (a relay that passes one
// over 1,472 bytes every 2 ms): each probe passes and the burst after it is lost, so every
// fall-back waits twice as long as the last before the next probe, and 16 MiB (8 each way) cost
// a few fall-backs, not one per probe timeout.
TEST(EndpointDatagrams,
     a_path_that_carries_one_large_datagram_at_a_time_settles_at_the_small_size) {
  const std::size_t local = udp_payload_for_peer(TransportConfig{}, "127.0.0.1:1");
  if (local <= 1452) GTEST_SKIP() << "the loopback MTU here allows no large datagrams";
  // The same 16 MiB through a relay that carries only small datagrams, for the figure printed.
  auto through = [](std::chrono::microseconds large_gap, std::size_t* dropped,
                    std::array<std::size_t, 2>* fallbacks) {
    Runtime rt;
    auto ends = bind_pair(rt, 9);
    if (!ends) return std::optional<double>();
    Relay relay(ends->b->bound_addrs()[0], 1472, 0, {}, large_gap);
    if (!relay.ok()) return std::optional<double>();
    auto addr = EndpointAddr::ip(ends->b->id(), {relay.front_addr()});
    std::array<std::size_t, 2> sizes{};
    const auto start = std::chrono::steady_clock::now();
    auto ok = run_bounded(
        rt, with_timeout(exchange(ends->a, ends->b, addr, EACH_WAY, &sizes, fallbacks), 120s),
        130s);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    *dropped = relay.dropped();
    if (!ok || !*ok) return std::optional<double>();
    return std::optional<double>(took.count());
  };
  std::array<std::size_t, 2> fallbacks{}, none{};
  std::size_t dropped = 0, small_dropped = 0;
  auto small = through({}, &small_dropped, &none);
  ASSERT_TRUE(small) << "the small path lost or corrupted data, or took too long";
  auto took = through(std::chrono::microseconds(2000), &dropped, &fallbacks);
  ASSERT_TRUE(took) << "the flapping path lost or corrupted data, or took too long";
  // A probe passed and the burst after it was lost: the path was tried, and given up. The
  // waits after the fall-backs (1, 2, 4, 8, 16 s ...) leave at most 6 within a minute, however
  // slowly this runs.
  const std::size_t most = *took < 60 ? 6 : 8;
  EXPECT_GE(fallbacks[0] + fallbacks[1], 1u);
  for (std::size_t end = 0; end < 2; ++end)
    EXPECT_LE(fallbacks[end], most) << "end " << end << " after " << *took << " s";
  // What a trial costs is the burst the relay drops before the loss is seen, a few dozen large
  // datagrams at most; a path kept at the large size loses them all the way (over 300).
  EXPECT_LE(dropped, 128u);
  std::printf(
      "16 MiB through a relay passing one large datagram every 2 ms: %.2f s (%zu and %zu "
      "fall-backs, %zu large dropped); small datagrams only: %.2f s; %.1fx\n",
      *took, fallbacks[0], fallbacks[1], dropped, *small, *took / *small);
}

// Accepts one connection and its stream and counts what arrives into `got`; at the end, ends
// its own side too. True when the end came.
asio::awaitable<bool> count_until_end(EndpointHandle b,
                                      std::shared_ptr<std::atomic<std::size_t>> got) {
  ConnectionPtr keep;
  auto st = co_await accept_first_stream(b, &keep);
  if (!st) co_return false;
  Bytes buf(1 << 16);
  for (;;) {
    auto n = co_await st->recv->read_into(buf);
    if (!n) co_return false;
    if (*n == 0) break;
    got->fetch_add(*n);
  }
  co_return (co_await st->send->finish()).has_value();
}

// Dials `addr` and sends until `stop`, then ends the stream and waits for the peer's end; the
// connection's datagram size and fall-backs then.
asio::awaitable<std::optional<std::array<std::size_t, 2>>> send_until_stopped(
    EndpointHandle a, EndpointAddr addr, std::shared_ptr<std::atomic<bool>> stop) {
  auto c = co_await connect_net(a, addr);
  if (!c) co_return std::nullopt;
  auto st = co_await (*c)->open_bi();
  if (!st) co_return std::nullopt;
  Bytes piece(256u << 10, 7);
  while (!stop->load()) {
    if (!co_await st->send->write_all(piece)) co_return std::nullopt;
  }
  if (!(co_await st->send->finish())) co_return std::nullopt;
  Bytes buf(1024);
  for (;;) {
    auto n = co_await st->recv->read_into(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) break;
  }
  co_return std::array<std::size_t, 2>{(*c)->datagram_payload(), (*c)->datagram_fallbacks()};
}

// Two endpoints of this host reached directly (each the other's published endpoint at the
// address it sees) send over loopback itself: a receiver that is not scheduled for a while (a
// busy host) lets the sender's probe timeouts pass, and the large datagrams stay.
TEST(EndpointDatagrams, a_direct_path_keeps_its_large_datagrams_through_a_stalled_receiver) {
  const std::size_t local = udp_payload_for_peer(TransportConfig{}, "127.0.0.1:1");
  if (local <= 1452) GTEST_SKIP() << "the loopback MTU here allows no large datagrams";
  Runtime rt, stalled(2);
  BindOptions oa, ob;
  oa.secret.fill(11);
  ob.secret.fill(12);
  oa.protocols = ob.protocols = {std::string(ALPN_NET)};
  auto ea = run_bounded(rt, bind_endpoint(oa));
  auto eb = run_bounded(stalled, bind_endpoint(ob));
  ASSERT_TRUE(ea && eb);
  struct Closer {
    Runtime &ra, &rb;
    EndpointHandle a, b;
    ~Closer() {
      a->close();
      b->close();
      run_bounded(ra, sleep_for(20ms));
      run_bounded(rb, sleep_for(20ms));
    }
  } closer{rt, stalled, *ea, *eb};
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto server = stalled.submit(with_timeout(count_until_end(*eb, got), 90s));
  auto client = rt.submit(with_timeout(
      send_until_stopped(*ea, EndpointAddr::ip((*eb)->id(), {(*eb)->bound_addrs()[0]}), stop),
      90s));
  ASSERT_TRUE(eventually([&] { return got->load() >= (4u << 20); }));
  // Both workers of the receiver's runtime taken for 300 ms: its endpoint reads nothing then,
  // and the sender's probe timeouts pass unanswered (two or three of them on loopback).
  std::atomic<int> held{0}, released{0};
  for (int i = 0; i < 2; ++i) {
    stalled.spawn([](std::atomic<int>* held, std::atomic<int>* released) -> asio::awaitable<void> {
      ++*held;
      std::this_thread::sleep_for(300ms);
      ++*released;
      co_return;
    }(&held, &released));
  }
  ASSERT_TRUE(eventually([&] { return released.load() == 2; }));
  const std::size_t after_stall = got->load();
  ASSERT_TRUE(eventually([&] { return got->load() >= after_stall + (8u << 20); }));
  stop->store(true);
  ASSERT_EQ(client.wait_for(100s), std::future_status::ready);
  ASSERT_EQ(server.wait_for(100s), std::future_status::ready);
  auto sent = client.get();
  ASSERT_TRUE(sent && *sent) << "the sender did not finish";
  auto recv = server.get();
  ASSERT_TRUE(recv && *recv) << "the receiver did not see the end";
  EXPECT_EQ((**sent)[0], local) << "the sender's datagram size at the end";
  EXPECT_EQ((**sent)[1], 0u) << "fall-backs of the sender";
}

// At 1,452-byte datagrams (each end takes no more), a transfer both ways that loses and reorders
// datagrams on the way arrives whole: what was lost is found lost and sent again, whichever
// timer or packet finds it.
TEST(EndpointDatagrams, a_transfer_at_1452_bytes_arrives_whole_through_loss_and_reordering) {
  auto small = std::make_shared<TransportConfig>();
  small->local_udp_payload = 1452;
  struct Case {
    const char* name;
    Disturb disturb;
  };
  const Case cases[] = {
      {"one in 500 lost", {500, 0}},
      {"one in 50 swapped with the next", {0, 50}},
      {"both", {701, 97}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    auto ends = bind_pair(rt, 7, small, small);
    ASSERT_TRUE(ends);
    const EndpointHandle ea = ends->a, eb = ends->b;
    {
      Relay relay(eb->bound_addrs()[0], SIZE_MAX, 0, c.disturb);
      ASSERT_TRUE(relay.ok());
      auto addr = EndpointAddr::ip(eb->id(), {relay.front_addr()});
      auto ok = run_bounded(rt, with_timeout(exchange(ea, eb, addr), 60s), 70s);
      ASSERT_TRUE(ok) << "exchange did not finish in its bound";
      EXPECT_TRUE(*ok) << "data lost or corrupted";
      EXPECT_EQ(relay.largest_up(), 1452u);
      EXPECT_EQ(relay.largest_down(), 1452u);
      if (c.disturb.lose_every != 0) {
        EXPECT_GT(relay.lost(), 0u);
      }
      if (c.disturb.swap_every != 0) {
        EXPECT_GT(relay.swapped(), 0u);
      }
    }
  }
}

// Two endpoints of this process reach each other directly: each is the other's published
// endpoint at the address it sees, so both use large datagrams at once, without a probe.
TEST(EndpointDatagrams, endpoints_of_this_host_reached_directly_use_large_datagrams) {
  const std::size_t local = udp_payload_for_peer(TransportConfig{}, "127.0.0.1:1");
  if (local <= 1452) GTEST_SKIP() << "the loopback MTU here allows no large datagrams";
  Runtime rt;
  auto ends = bind_pair(rt, 5);
  ASSERT_TRUE(ends);
  const EndpointHandle ea = ends->a, eb = ends->b;
  auto addr = EndpointAddr::ip(eb->id(), {eb->bound_addrs()[0]});
  std::array<std::size_t, 2> sizes{};
  auto ok = run_bounded(rt, with_timeout(exchange(ea, eb, addr, 1u << 20, &sizes), 60s), 70s);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(sizes[0], local);
  EXPECT_EQ(sizes[1], local);
}

// Every Initial from outside asks whether the peer's address is one of this host's: the list of
// them is taken at most once a second, not once per question.
TEST(EndpointDatagrams, this_hosts_addresses_are_listed_at_most_once_a_second) {
  const TransportConfig cfg;
  (void)udp_payload_for_peer(cfg, "192.0.2.10:4433");
  const auto before = host_address_lookups();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(udp_payload_for_peer(cfg, "192.0.2.10:4433"), 1452u);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(host_address_lookups() - before, static_cast<std::uint64_t>(secs.count()) + 1);
}

}  // namespace
}  // namespace qor::net
