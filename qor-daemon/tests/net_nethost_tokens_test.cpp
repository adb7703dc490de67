// Return tokens at the network host: a token serves one pending connection at a time, a holder
// takes a kept place that no connection without a token can take, and a member admitted once is
// admitted on every re-dial while outsiders churn from its own /24 or from a thousand /24s.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <gtest/gtest.h>

#include "../src/net/nethost_places.hpp"
#include "../src/net/nethost_tokens.hpp"
#include "pairhost_test_support.hpp"

namespace qor::daemon::tokentest {
namespace {

using namespace pairtest;
using nethost_detail::PendingPlaces;
using nethost_detail::ReturnClaims;
using qor::daemon::testing::fresh_key;

net::ReturnPass pass_of(std::uint64_t serial, std::uint8_t key) {
  net::ReturnPass p;
  p.serial = serial;
  p.key.fill(key);
  return p;
}

TEST(NetHostTokens, a_token_serves_one_pending_connection_at_a_time) {
  auto claims = std::make_shared<ReturnClaims>();
  EXPECT_EQ(claims->claim(std::nullopt), nullptr);
  auto first = claims->claim(pass_of(7, 1));
  ASSERT_NE(first, nullptr);
  // The same token again while the first connection is pending (a copy, a replay): none.
  EXPECT_EQ(claims->claim(pass_of(7, 1)), nullptr);
  EXPECT_EQ(claims->claim(pass_of(7, 2)), nullptr);
  // Another token is another claim.
  auto other = claims->claim(pass_of(8, 1));
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(claims->entries(), 2u);
  EXPECT_EQ(claims->bytes(), 2 * ReturnClaims::ENTRY_BYTES);
  // The key is the one the token was handed to, and no other.
  EXPECT_TRUE(first->matches(pass_of(0, 1).key));
  EXPECT_FALSE(first->matches(pass_of(0, 2).key));
  // Once the connection is gone (admitted or dropped) the token serves the next dial.
  first.reset();
  EXPECT_NE(claims->claim(pass_of(7, 1)), nullptr);
  other.reset();
  EXPECT_EQ(claims->entries(), 0u);
}

net::ConnCloser gone() {
  return net::ConnCloser(std::weak_ptr<net::detail::ConnCore>{});
}

TEST(NetHostTokens, places_kept_for_token_holders_are_never_taken_by_others) {
  struct Case {
    std::size_t limit;
    std::size_t kept;
  };
  for (const Case k : {Case{64, 16}, Case{8, 2}, Case{3, 0}}) {
    auto places = std::make_shared<PendingPlaces>(k.limit);
    ASSERT_EQ(places->returning_reserve(), k.kept) << k.limit;
    // Every place taken by connections without a token.
    std::vector<std::shared_ptr<PendingPlaces::Place>> others;
    for (std::size_t i = 0; i < k.limit; ++i) others.push_back(places->take(gone()).place);
    // Holders take a place each from them, up to the kept part.
    std::vector<std::shared_ptr<PendingPlaces::Place>> holders;
    for (std::size_t i = 0; i < k.kept; ++i) {
      auto t = places->take(gone(), true);
      ASSERT_TRUE(t.place);
      EXPECT_TRUE(t.evicted) << "a full host makes room for a holder";
      holders.push_back(t.place);
    }
    EXPECT_EQ(places->taken(), k.limit);
    // A flood of newcomers without a token, and holders past the kept part, take only from
    // those without a kept place.
    for (int i = 0; i < 1000; ++i) {
      auto t = places->take(gone(), i % 10 == 0);
      ASSERT_TRUE(t.place);
      others.push_back(t.place);
    }
    EXPECT_EQ(places->taken(), k.limit);
    for (auto& h : holders) EXPECT_TRUE(h->leave_for_admission()) << "a kept place was taken";
    EXPECT_EQ(places->taken(), k.limit - k.kept);
  }
}

TEST(NetHostTokens, a_joiner_is_handed_a_token_for_its_first_dial_as_a_member) {
  Node hub("hub", true, quick()), joiner("joiner", true, quick());
  hub.hold("lab", SEED);
  auto r = joiner.join("lab", hub.code(), hub.host->loopback_addr());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(wait_until([&] { return joiner.host->kept().token_entries == 1; }, 10s))
      << "the joiner was handed no token";
  auto d = joiner.host->dial(hub.host->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // One token per peer: the member's admission replaced the ceremony's.
  EXPECT_TRUE(wait_until([&] { return hub.host->kept().token_entries == 0; }, 10s));
  EXPECT_EQ(joiner.host->kept().token_entries, 1u);
}

// ---- A returning member under churn.

int udp_socket_at(const std::string& local) {
  socklen_t l = 0;
  auto me = socket_addr(local, l);
  int fd = ::socket(me.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&me), l) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("bind " + local);
  }
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in me{};
  socklen_t l = sizeof me;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &l);
  return ntohs(me.sin_port);
}

bool is_retry(const std::uint8_t* d, std::size_t n) {
  return n > 0 && (d[0] & 0x80) != 0 && ((d[0] & 0x30) >> 4) == 3;
}

// The member's path: one sender, every datagram on `delay` later each way in order, and the
// host's answers (all but a Retry) held while `keep` says so.
class SlowPath {
 public:
  using Keep = std::function<bool(const std::uint8_t* d, std::size_t n)>;
  SlowPath(const std::string& target, std::chrono::milliseconds delay, Keep keep)
      : delay_(delay), keep_(std::move(keep)) {
    target_ = socket_addr(target, target_len_);
    down_ = udp_socket_at("127.0.0.1:0");
    up_ = udp_socket_at("127.0.0.1:0");
    addr_ = fmt::format("127.0.0.1:{}", port_of(down_));
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPath() {
    stop_ = true;
    thread_.join();
    ::close(down_);
    ::close(up_);
  }
  std::string addr() const { return addr_; }
  // Retries the host sent the member.
  int retries() const { return retries_.load(); }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    bool to_host;
    std::vector<std::uint8_t> bytes;
  };
  void receive(int fd, bool to_host, std::vector<std::uint8_t>& buf) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    if (to_host) {
      client_ = from;
      client_len_ = fl;
    } else if (is_retry(buf.data(), static_cast<std::size_t>(n))) {
      ++retries_;
    }
    auto& q = to_host ? up_q_ : down_q_;
    q.push_back({std::chrono::steady_clock::now() + delay_, to_host,
                 std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
  }
  // Sends what is due in `q`; false when its head is held.
  bool send_due(std::deque<Due>& q, std::chrono::steady_clock::time_point now) {
    while (!q.empty() && q.front().at <= now) {
      auto& d = q.front();
      if (d.to_host) {
        (void)::sendto(up_, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&target_), target_len_);
      } else {
        if (!is_retry(d.bytes.data(), d.bytes.size()) && keep_(d.bytes.data(), d.bytes.size()))
          return false;
        (void)::sendto(down_, d.bytes.data(), d.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&client_), client_len_);
      }
      q.pop_front();
    }
    return true;
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      const bool flowing = send_due(up_q_, now) && send_due(down_q_, now);
      pollfd p[2] = {{down_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(p, 2, flowing ? 2 : 1) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) receive(down_, true, buf);
      if ((p[1].revents & POLLIN) != 0) receive(up_, false, buf);
    }
  }
  std::chrono::milliseconds delay_;
  Keep keep_;
  int down_ = -1, up_ = -1;
  sockaddr_storage target_{}, client_{};
  socklen_t target_len_ = 0, client_len_ = 0;
  std::string addr_;
  std::deque<Due> up_q_, down_q_;
  std::atomic<int> retries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Outsiders' dials spread over many sources: each new connection (a first Initial under a
// destination id not seen yet) goes on from the next of `sources` sockets, each bound to
// 127.A.B.1 of a /24 of its own, and keeps that socket for its whole life; the host's answers go
// back to the dialler they are for (by the destination id: the dialler's own connection id).
// `retry_only`: a dial given up after the Retry: towards the host only the first datagram of each
// destination id goes (the first Initial, then the one that answers the Retry), back only the
// Retry.
class SpreadRelay {
 public:
  SpreadRelay(const std::string& target, int sources, bool retry_only) : retry_only_(retry_only) {
    target_ = socket_addr(target, target_len_);
    down_ = udp_socket_at("127.0.0.1:0");
    addr_ = fmt::format("127.0.0.1:{}", port_of(down_));
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    add(down_, -1);
    for (int i = 0; i < sources; ++i) {
      ups_.push_back(udp_socket_at(fmt::format("127.{}.{}.1:0", i / 256, i % 256)));
      add(ups_.back(), i);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~SpreadRelay() {
    stop_ = true;
    thread_.join();
    for (int fd : ups_) ::close(fd);
    ::close(down_);
    ::close(ep_);
  }
  std::string addr() const { return addr_; }
  // Dials that went on from one of the sources (each source takes every SOURCES-th).
  std::uint64_t dials_spread() const { return next_.load(); }
  // Retries the host sent the outsiders.
  std::uint64_t retries() const { return retries_.load(); }

 private:
  // Connection ids for the last two periods of five seconds: a dial's ids outlive it briefly.
  template <class V>
  struct Aged {
    std::unordered_map<std::string, V> now, before;
    std::chrono::steady_clock::time_point turned = std::chrono::steady_clock::now();
    void put(std::string k, V v) { now[std::move(k)] = v; }
    const V* find(const std::string& k) const {
      if (auto it = now.find(k); it != now.end()) return &it->second;
      if (auto it = before.find(k); it != before.end()) return &it->second;
      return nullptr;
    }
    void age(std::chrono::steady_clock::time_point t) {
      if (t - turned < std::chrono::seconds(5)) return;
      before = std::move(now);
      now.clear();
      turned = t;
    }
  };
  struct Client {
    sockaddr_storage a;
    socklen_t len;
  };
  void add(int fd, int idx) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = static_cast<std::uint64_t>(idx + 1);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
  }
  // The destination id of a packet (a short header's is 16 bytes, this system's length).
  static std::optional<std::string> dcid(const std::uint8_t* d, std::size_t n) {
    if (n < 7) return std::nullopt;
    if ((d[0] & 0x80) == 0) {
      if (n < 17) return std::nullopt;
      return std::string(reinterpret_cast<const char*>(d + 1), 16);
    }
    const std::size_t l = d[5];
    if (n < 6 + l) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(d + 6), l);
  }
  static std::optional<std::string> scid(const std::uint8_t* d, std::size_t n) {
    if (n < 7 || (d[0] & 0x80) == 0) return std::nullopt;
    const std::size_t l = d[5];
    if (n < 7 + l) return std::nullopt;
    const std::size_t sl = d[6 + l];
    if (n < 7 + l + sl) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(d + 7 + l), sl);
  }
  void from_client(const std::uint8_t* d, std::size_t n, const sockaddr_storage& from,
                   socklen_t fl) {
    auto id = dcid(d, n);
    if (!id) return;
    if (auto s = scid(d, n)) back_.put(*s, Client{from, fl});
    int up = -1;
    if (const int* k = route_.find(*id)) {
      up = *k;
    } else if ((d[0] & 0x80) != 0) {
      up = static_cast<int>(next_.fetch_add(1) % ups_.size());
      route_.put(*id, up);
    } else {
      return;
    }
    if (retry_only_ && !first_.emplace(*id).second) return;
    (void)::sendto(ups_[static_cast<std::size_t>(up)], d, n, 0,
                   reinterpret_cast<const sockaddr*>(&target_), target_len_);
  }
  void from_host(int up, const std::uint8_t* d, std::size_t n) {
    if (is_retry(d, n)) ++retries_;
    if (auto s = scid(d, n)) route_.put(*s, up);
    if (retry_only_ && !is_retry(d, n)) return;
    auto id = dcid(d, n);
    if (!id) return;
    const Client* c = back_.find(*id);
    if (c == nullptr) return;
    (void)::sendto(down_, d, n, 0, reinterpret_cast<const sockaddr*>(&c->a), c->len);
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    epoll_event evs[64];
    while (!stop_) {
      const int n = ::epoll_wait(ep_, evs, 64, 20);
      const auto now = std::chrono::steady_clock::now();
      route_.age(now);
      back_.age(now);
      if (now - first_turned_ > std::chrono::seconds(10)) {
        first_.clear();
        first_turned_ = now;
      }
      for (int i = 0; i < n; ++i) {
        const int idx = static_cast<int>(evs[i].data.u64) - 1;
        const int fd = idx < 0 ? down_ : ups_[static_cast<std::size_t>(idx)];
        for (int round = 0; round < 16; ++round) {
          sockaddr_storage from{};
          socklen_t fl = sizeof from;
          auto got =
              ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (got <= 0) break;
          if (idx < 0) {
            from_client(buf.data(), static_cast<std::size_t>(got), from, fl);
          } else {
            from_host(idx, buf.data(), static_cast<std::size_t>(got));
          }
        }
      }
    }
  }
  const bool retry_only_;
  int down_ = -1, ep_ = -1;
  std::vector<int> ups_;
  sockaddr_storage target_{};
  socklen_t target_len_ = 0;
  std::string addr_;
  Aged<int> route_;
  Aged<Client> back_;
  std::unordered_set<std::string> first_;
  std::chrono::steady_clock::time_point first_turned_ = std::chrono::steady_clock::now();
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::uint64_t> retries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds the host's answers to one member dial until `count` newcomers have taken a pending
// place since the first answer was held, or `bound` has passed: a slow machine's churn then
// lengthens the dial instead of missing its count.
class ArrivalHold {
 public:
  ArrivalHold(const NetHost& host, std::uint64_t count, std::chrono::milliseconds bound)
      : host_(host), count_(count), bound_(bound) {}
  void arm(bool on) {
    std::lock_guard lk(mu_);
    armed_ = on;
    since_.reset();
  }
  bool keeps() {
    std::lock_guard lk(mu_);
    if (!armed_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!since_) {
      since_ = now;
      from_ = host_.pending_arrivals();
    }
    if (host_.pending_arrivals() - from_ >= count_ || now - *since_ >= bound_) armed_ = false;
    return armed_;
  }

 private:
  const NetHost& host_;
  const std::uint64_t count_;
  const std::chrono::milliseconds bound_;
  std::mutex mu_;
  bool armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::uint64_t from_ = 0;
};

enum class Churn {
  OwnSourceNeverProve,    // complete the handshake and never prove, from the member's own /24
  ManySourcesRetry,       // give up after the Retry, from 1,024 /24s
  ManySourcesNeverProve,  // complete the handshake and never prove, from 1,024 /24s
};

constexpr int SOURCES = 1024;
constexpr int REDIALS = 20;

// Outsiders' dialling loops on endpoints of their own (each a key and a runtime of its own).
struct Churners {
  std::vector<std::unique_ptr<net::Runtime>> rts;
  std::vector<net::EndpointHandle> eps;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  explicit Churners(int n) {
    for (int i = 0; i < n; ++i) {
      rts.push_back(std::make_unique<net::Runtime>(1));
      net::BindOptions o;
      o.secret = fresh_key();
      o.protocols = {std::string(net::ALPN_NET)};
      o.port_mode = 1;
      auto ep = rts.back()->block_on(net::bind_endpoint(o));
      if (!ep) throw std::runtime_error("outsider bind");
      eps.push_back(*ep);
    }
  }
  // `loops` loops on each endpoint: a dial given up after `give_up`, or one that completes the
  // handshake and holds its connection unproved until the host closes it or 3 s pass.
  void start(const net::EndpointAddr& to, int loops, bool hold) {
    for (std::size_t e = 0; e < eps.size(); ++e) {
      for (int i = 0; i < loops; ++i) {
        rts[e]->spawn([](net::Runtime& r, net::EndpointHandle ep, net::EndpointAddr to,
                         std::shared_ptr<std::atomic<bool>> stop,
                         bool hold) -> asio::awaitable<void> {
          while (!stop->load()) {
            if (!hold) {
              (void)co_await net::with_timeout(net::connect_net(ep, to),
                                               std::chrono::milliseconds(150));
              continue;
            }
            auto c = co_await net::with_timeout(net::connect_net(ep, to), std::chrono::seconds(3));
            if (c && *c) {
              r.spawn([](net::ConnectionPtr conn) -> asio::awaitable<void> {
                (void)co_await net::with_timeout(conn->closed(), std::chrono::seconds(3));
              }(std::move(**c)));
            }
            co_await net::sleep_for(std::chrono::milliseconds(25));
          }
        }(*rts[e], eps[e], to, stop, hold));
      }
    }
  }
  ~Churners() {
    stop->store(true);
    for (std::size_t i = 0; i < eps.size(); ++i) {
      rts[i]->block_on(
          net::sleep_for(i == 0 ? std::chrono::milliseconds(300) : std::chrono::milliseconds(0)));
      eps[i]->close();
    }
    eps.clear();
    for (auto& r : rts) r->block_on(net::sleep_for(std::chrono::milliseconds(10)));
  }
};

// A member 100 ms each way from the hub is admitted once, quietly; then outsiders churn and the
// member dials again REDIALS times, each dial once 64 outsiders have arrived since that dial's
// count began, and each held at the host until 128 have arrived in all.
void a_returning_member_is_admitted_under(Churn how) {
  Node hub("hub", true, quick(), false, {}, {}, T0,
           [](NetHostConfig& c) { c.handshake_bound = std::chrono::seconds(8); });
  hub.hold("lab", SEED);
  Node member("member", true, quick());
  member.hold("lab", SEED);
  ArrivalHold hold(*hub.host, 128, std::chrono::milliseconds(4000));
  // The member dials from 127.0.0.1: its source sorts before every other.
  SlowPath slow(ipv4_of(hub.host->loopback_addr()), std::chrono::milliseconds(100),
                [&](const std::uint8_t*, std::size_t) { return hold.keeps(); });
  const auto via = net::EndpointAddr::ip(hub.host->endpoint()->id(), {slow.addr()});
  auto first = member.host->dial(via);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(wait_until([&] { return member.host->kept().token_entries == 1; }, 10s))
      << "the member was handed no token";
  EXPECT_GT(member.host->kept().token_bytes, 0u);

  const auto hub_id = hub.host->endpoint()->id();
  std::unique_ptr<SpreadRelay> spread;
  net::EndpointAddr churn_to = hub.host->loopback_addr();
  if (how != Churn::OwnSourceNeverProve) {
    spread = std::make_unique<SpreadRelay>(ipv4_of(hub.host->loopback_addr()), SOURCES,
                                           how == Churn::ManySourcesRetry);
    churn_to = net::EndpointAddr::ip(hub_id, {spread->addr()});
  }
  Churners out(how == Churn::ManySourcesRetry ? 6 : 8);
  out.start(churn_to, how == Churn::ManySourcesRetry ? 48 : 3, how != Churn::ManySourcesRetry);
  // The churn at its pace before the first re-dial: the places are full and turning over.
  ASSERT_TRUE(wait_until([&] { return hub.host->pending_arrivals() >= 512; }, 60s));
  int admitted = 0;
  std::vector<std::string> failures;
  const int retries_before = slow.retries();
  const std::uint64_t churn_retries_before = spread ? spread->retries() : 0;
  for (int i = 0; i < REDIALS; ++i) {
    const auto from = hub.host->pending_arrivals();
    ASSERT_TRUE(wait_until([&] { return hub.host->pending_arrivals() - from >= 64; }, 30s))
        << "re-dial " << i << ": the churn did not bring 64 outsiders";
    hold.arm(true);
    const auto began = std::chrono::steady_clock::now();
    auto d = member.host->dial(via);
    const auto took = std::chrono::steady_clock::now() - began;
    hold.arm(false);
    const auto arrived = hub.host->pending_arrivals() - from;
    std::printf("re-dial %d: %s, %llu arrivals, %lld ms\n", i,
                d ? "admitted" : d.error().message().c_str(),
                static_cast<unsigned long long>(arrived),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_GE(arrived, 128u) << "re-dial " << i << " saw too few outsiders arrive";
    if (d) {
      ++admitted;
    } else {
      failures.push_back(d.error().message());
    }
  }
  if (spread) {
    std::printf("%llu outsider dials, spread over %d sources\n",
                static_cast<unsigned long long>(spread->dials_spread()), SOURCES);
    EXPECT_GE(spread->dials_spread(), static_cast<std::uint64_t>(SOURCES));
  }
  EXPECT_EQ(admitted, REDIALS) << "admitted " << admitted << " of " << REDIALS;
  // A token holder is spared the Retry that every other new sender must answer under the churn.
  EXPECT_EQ(slow.retries() - retries_before, 0) << "the returning member was sent a Retry";
  if (how == Churn::ManySourcesRetry) {
    EXPECT_GT(spread->retries() - churn_retries_before, 0u) << "the outsiders were sent no Retry";
  }
  for (auto& f : failures) std::printf("refused: %s\n", f.c_str());
  // What tokens keep stays bounded: the member keeps one, the hub's claims end with the dials.
  EXPECT_EQ(member.host->kept().token_entries, 1u);
}

TEST(NetHostTokens, a_returning_member_is_admitted_while_outsiders_from_its_own_24_never_prove) {
  a_returning_member_is_admitted_under(Churn::OwnSourceNeverProve);
}

TEST(NetHostTokens, a_returning_member_is_admitted_while_dials_from_1024_24s_give_up) {
  a_returning_member_is_admitted_under(Churn::ManySourcesRetry);
}

TEST(NetHostTokens, a_returning_member_is_admitted_while_outsiders_from_1024_24s_never_prove) {
  a_returning_member_is_admitted_under(Churn::ManySourcesNeverProve);
}

}  // namespace
}  // namespace qor::daemon::tokentest
