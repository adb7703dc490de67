// The places of connections not yet admitted, under attack: a sender that never reads our
// answers, outsiders that complete the handshake and never prove, outsiders that begin a proof
// and stall, and a churn of dials given up after the Retry do not keep a member (near, or behind a
// slow path) from admission or a pairing connection from its ceremony; a member that loses its
// place is told it was refused for room, not that it is no member.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <gtest/gtest.h>

#include "pairhost_test_support.hpp"

namespace qor::daemon::pairtest {
namespace {

using qor::daemon::testing::fresh_key;

// Passes every datagram a sender sends to `target` on to it and drops every answer: the sender
// never sees what the host sends, as a spoofed source would not.
class BlindForwarder {
 public:
  explicit BlindForwarder(const std::string& target) {
    auto sa = parse(target);
    target_ = sa;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0)
      throw std::runtime_error("forwarder bind");
    socklen_t len = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    port_ = ntohs(me.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BlindForwarder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return fmt::format("127.0.0.1:{}", port_); }
  std::size_t forwarded() const { return forwarded_.load(); }
  std::size_t dropped() const { return dropped_.load(); }

 private:
  static sockaddr_in parse(const std::string& text) {
    auto colon = text.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr);
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    return sa;
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      if (from.sin_port == target_.sin_port && from.sin_addr.s_addr == target_.sin_addr.s_addr) {
        ++dropped_;
        continue;
      }
      (void)::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
      ++forwarded_;
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in target_{};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> forwarded_{0}, dropped_{0};
  std::thread thread_;
};

// Counts the pairing connections that reach the responder, then closes them: reaching it is all
// these tests ask of them. Everything else goes to the real pairing host.
class CeremonyCounter final : public InFrontOfPairHost {
 public:
  using InFrontOfPairHost::InFrontOfPairHost;
  asio::awaitable<void> respond(net::ConnectionPtr conn, const net::PairingContext&) override {
    ++reached;
    conn->close(0, "counted");
    co_return;
  }
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr conn, net::EndpointId own_key, net::mesh::ProofRole role,
      std::vector<net::SubnetSeed> seeds, net::MeshHooksRef hooks,
      nlohmann::ordered_json own_addr) override {
    if (slow_key && conn->remote_id() == *slow_key) {
      ++slowed;
      co_await net::sleep_for(slow_for);
    }
    co_return co_await InFrontOfPairHost::seed_proof(
        std::move(conn), own_key, role, std::move(seeds), std::move(hooks), std::move(own_addr));
  }

  std::atomic<int> reached{0};
  // The proof of this peer waits `slow_for` before it starts (set before any dial).
  std::optional<net::EndpointId> slow_key;
  std::chrono::milliseconds slow_for{0};
  std::atomic<int> slowed{0};  // proofs that waited
};

// A member subnet's hub with its ceremony counter, and a member that holds the same seed.
struct Mesh {
  std::shared_ptr<CeremonyCounter> counter;
  std::unique_ptr<Node> hub;
  std::unique_ptr<Node> member;

  std::shared_ptr<CeremonyCounter> member_side;

  // `member_waits`: the member's own side waits that long before its proof.
  explicit Mesh(const std::function<void(NetHostConfig&)>& tune = {},
                std::chrono::milliseconds member_waits = std::chrono::milliseconds(0)) {
    Node::Wrap wrap = [this](const std::shared_ptr<PairHost>& inner) {
      counter = std::make_shared<CeremonyCounter>(inner);
      return counter;
    };
    // Handshakes on a loaded machine (or under a sanitizer) may take longer than the 2 s default.
    auto tuned = [tune](NetHostConfig& c) {
      c.handshake_bound = std::chrono::seconds(5);
      if (tune) tune(c);
    };
    hub = std::make_unique<Node>("hub", true, quick(), false, std::vector<Node::Held>{}, wrap, T0,
                                 tuned);
    hub->hold("lab", SEED);
    Node::Wrap member_wrap;
    if (member_waits.count() > 0) {
      member_wrap = [this, member_waits](const std::shared_ptr<PairHost>& inner) {
        member_side = std::make_shared<CeremonyCounter>(inner);
        member_side->slow_key = hub->host->endpoint()->id();
        member_side->slow_for = member_waits;
        return member_side;
      };
    }
    member = std::make_unique<Node>("member", true, quick(), false, std::vector<Node::Held>{},
                                    member_wrap);
    member->hold("lab", SEED);
  }
};

struct Tally {
  int admitted = 0;
  int ceremonies = 0;
  std::vector<std::string> failures;
};

// `rounds` member dials and as many pairing connections, one of each a `gap` apart.
Tally dial_during_attack(Mesh& m, int rounds, std::chrono::milliseconds gap) {
  Tally t;
  auto& member = *m.member->host;
  const auto hub_addr = m.hub->host->loopback_addr();
  for (int i = 0; i < rounds; ++i) {
    auto d = member.dial(hub_addr);
    if (d) {
      ++t.admitted;
    } else {
      t.failures.push_back(d.error().message());
    }
    const int before = m.counter->reached.load();
    auto p = member.runtime().block_on(net::with_timeout(
        net::connect_alpn(member.endpoint(), hub_addr, net::ALPN_PAIR), std::chrono::seconds(5)));
    (void)p;
    if (wait_until([&] { return m.counter->reached.load() > before; }, 3s)) ++t.ceremonies;
    std::this_thread::sleep_for(gap);
  }
  return t;
}

void expect_no_false_refusal(const Tally& t) {
  // The figures, for whoever reads the log.
  std::printf("member admitted %d of 10, pairing reached the ceremony %d of 10\n", t.admitted,
              t.ceremonies);
  for (auto& f : t.failures) std::printf("refused: %s\n", f.c_str());
  for (auto& f : t.failures) EXPECT_NE(f, "seed-proof failed: peer is not a subnet member");
}

TEST(NetHostPlaces, a_blind_sender_of_initials_keeps_neither_members_nor_pairing_out) {
  Mesh m;
  BlindForwarder fwd(ipv4_of(m.hub->host->loopback_addr()));
  net::Runtime rt;
  net::BindOptions o;
  o.secret = fresh_key();
  o.protocols = {std::string(net::ALPN_NET)};
  auto ep = rt.block_on(net::bind_endpoint(o));
  ASSERT_TRUE(ep.has_value());
  auto via = net::EndpointAddr::ip(m.hub->host->endpoint()->id(), {fwd.addr()});
  // A new connection's Initial every 10 ms, each given up after a second (its own Initials
  // repeat meanwhile, as a real client's do).
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      rt.spawn([](net::EndpointHandle e, net::EndpointAddr a) -> asio::awaitable<void> {
        (void)co_await net::with_timeout(net::connect_net(e, a), std::chrono::seconds(1));
      }(*ep, via));
      std::this_thread::sleep_for(10ms);
    }
  });
  // The attack is on before the first dial: the host answers the forwarder and hears nothing.
  ASSERT_TRUE(wait_until([&] { return fwd.forwarded() >= 300 && fwd.dropped() >= 100; }, 20s));
  auto t = dial_during_attack(m, 10, 300ms);
  stop = true;
  sender.join();
  EXPECT_GE(t.admitted, 9) << "member admitted " << t.admitted << " of 10";
  EXPECT_GE(t.ceremonies, 9) << "pairing reached the ceremony " << t.ceremonies << " of 10";
  expect_no_false_refusal(t);
  (*ep)->close();
  ep->reset();
  rt.block_on(net::sleep_for(10ms));
}

// `n` outsider endpoints, each with a key of its own, on loopback (IPv4 and IPv6); none when one
// fails to bind.
std::vector<net::EndpointHandle> outsider_endpoints(net::Runtime& rt, int n) {
  std::vector<net::EndpointHandle> eps;
  for (int i = 0; i < n; ++i) {
    net::BindOptions o;
    o.secret = fresh_key();
    o.protocols = {std::string(net::ALPN_NET)};
    o.port_mode = 1;
    auto ep = rt.block_on(net::bind_endpoint(o));
    if (!ep) return {};
    eps.push_back(*ep);
  }
  return eps;
}

// Closes the outsiders' endpoints after `linger` (for what they hold to end first).
void close_outsiders(net::Runtime& rt, std::vector<net::EndpointHandle>& eps,
                     std::chrono::milliseconds linger) {
  rt.block_on(net::sleep_for(linger));
  for (auto& e : eps) e->close();
  eps.clear();
  rt.block_on(net::sleep_for(10ms));
}

enum class Outsider { Idle, StalledProof };

// One outsider with a key of its own: it dials, completes the handshake, then never proves (or
// sends 3 bytes of a proof frame and stalls), and dials again every `every`.
asio::awaitable<void> outsider(net::EndpointHandle ep, net::EndpointAddr hub, Outsider how,
                               std::chrono::milliseconds every,
                               std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<std::atomic<int>> handshakes) {
  while (!stop->load()) {
    const auto until = std::chrono::steady_clock::now() + every;
    auto c = co_await net::with_timeout(net::connect_net(ep, hub), std::chrono::seconds(3));
    std::optional<net::BiStream> stream;
    if (c && *c) {
      ++*handshakes;
      if (how == Outsider::StalledProof) {
        auto s = co_await net::with_timeout((**c)->open_bi(), std::chrono::seconds(3));
        if (s && *s) {
          const std::uint8_t partial[3] = {0, 0, 0};
          (void)co_await net::with_timeout((**s).send->write_all(partial), std::chrono::seconds(3));
          stream = std::move(**s);
        }
      }
    }
    while (!stop->load() && std::chrono::steady_clock::now() < until)
      co_await net::sleep_for(std::chrono::milliseconds(50));
  }
}

void outsiders_do_not_keep_a_member_out(Outsider how) {
  Mesh m;
  constexpr int OUTSIDERS = 80;
  constexpr auto EVERY = std::chrono::milliseconds(11000);
  net::Runtime rt;
  auto eps = outsider_endpoints(rt, OUTSIDERS);
  ASSERT_EQ(eps.size(), static_cast<std::size_t>(OUTSIDERS));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto handshakes = std::make_shared<std::atomic<int>>(0);
  const auto hub = m.hub->host->loopback_addr();
  // All dial at once and renew together: before every renewal the host has closed them at its
  // admission bound, and for the rest of the period they hold every place.
  for (int i = 0; i < OUTSIDERS; ++i) {
    rt.spawn(outsider(eps[i], hub, how, EVERY, stop, handshakes));
  }
  // Most are in (of the first burst, those past the 64th take the places of the oldest ones).
  ASSERT_TRUE(wait_until([&] { return handshakes->load() >= 48; }, 30s));
  // Dials over more than one renewal period, so that outsiders come and go meanwhile.
  auto t = dial_during_attack(m, 10, 1200ms);
  stop->store(true);
  EXPECT_GE(t.admitted, 9) << "member admitted " << t.admitted << " of 10";
  EXPECT_GE(t.ceremonies, 9) << "pairing reached the ceremony " << t.ceremonies << " of 10";
  expect_no_false_refusal(t);
  // Outsiders never get a row.
  EXPECT_LE(m.hub->host->conn_count(), static_cast<std::uint64_t>(t.admitted));
  close_outsiders(rt, eps, 100ms);
}

TEST(NetHostPlaces, outsiders_that_never_prove_do_not_keep_a_member_or_pairing_out) {
  outsiders_do_not_keep_a_member_out(Outsider::Idle);
}

TEST(NetHostPlaces, outsiders_that_stall_their_proof_do_not_keep_a_member_or_pairing_out) {
  outsiders_do_not_keep_a_member_out(Outsider::StalledProof);
}

// A relay between one sender and the host, on the host's address family: every datagram goes on
// `delay` later (or `hold`'s time, when set), in the order it came, `pass` (when set) decides
// which go at all, and a datagram that is due waits on while `keep` (when set) says so, with all
// behind it. The host sees the relay's address.
class Relay {
 public:
  using Pass = std::function<bool(bool to_host, const std::uint8_t* d, std::size_t n)>;
  using Hold = std::function<std::chrono::milliseconds(const std::uint8_t* d, std::size_t n)>;
  // `from`: the address the host sees the relay's datagrams come from (loopback when empty).
  Relay(const std::string& target, std::chrono::milliseconds delay, Pass pass = {}, Hold hold = {},
        Pass keep = {}, const std::string& from = {})
      : delay_(delay), pass_(std::move(pass)), hold_(std::move(hold)), keep_(std::move(keep)) {
    target_ = socket_addr(target, target_len_);
    const bool v6 = target.front() == '[';
    const std::string local = v6 ? "[::1]:0" : "127.0.0.1:0";
    for (int* fd : {&down_, &up_}) {
      socklen_t l = 0;
      auto me = socket_addr(fd == &up_ && !from.empty() ? from + ":0" : local, l);
      *fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&me), l) != 0)
        throw std::runtime_error("relay bind");
      int big = 4 << 20;
      ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    sockaddr_storage me{};
    socklen_t l = sizeof me;
    ::getsockname(down_, reinterpret_cast<sockaddr*>(&me), &l);
    const auto port = v6 ? reinterpret_cast<sockaddr_in6&>(me).sin6_port
                         : reinterpret_cast<sockaddr_in&>(me).sin_port;
    addr_ = v6 ? fmt::format("[::1]:{}", ntohs(port)) : fmt::format("127.0.0.1:{}", ntohs(port));
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(down_);
    ::close(up_);
  }
  std::string addr() const { return addr_; }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    bool to_host;
    std::vector<std::uint8_t> bytes;
  };
  void receive(int fd, bool to_host, std::vector<std::uint8_t>& buf) {
    sockaddr_storage from{};
    socklen_t fl = sizeof from;
    auto n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) return;
    if (to_host) {
      client_ = from;
      client_len_ = fl;
    }
    const auto len = static_cast<std::size_t>(n);
    if (pass_ && !pass_(to_host, buf.data(), len)) return;
    const auto delay = hold_ ? hold_(buf.data(), len) : delay_;
    // Never before the datagram ahead of it: the order is kept.
    auto at = std::chrono::steady_clock::now() + delay;
    if (!queue_.empty()) at = std::max(at, queue_.back().at);
    queue_.push_back({at, to_host, std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)});
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      bool kept = false;
      while (!queue_.empty() && queue_.front().at <= now) {
        auto& d = queue_.front();
        if (keep_ && keep_(d.to_host, d.bytes.data(), d.bytes.size())) {
          kept = true;
          break;
        }
        if (d.to_host) {
          (void)::sendto(up_, d.bytes.data(), d.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&target_), target_len_);
        } else if (client_len_ != 0) {
          (void)::sendto(down_, d.bytes.data(), d.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&client_), client_len_);
        }
        queue_.pop_front();
      }
      int wait = 20;
      if (kept) {
        wait = 1;
      } else if (!queue_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(queue_.front().at - now);
        wait = std::clamp(static_cast<int>(left.count()), 0, 20);
      }
      pollfd p[2] = {{down_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(p, 2, wait) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) receive(down_, true, buf);
      if ((p[1].revents & POLLIN) != 0) receive(up_, false, buf);
    }
  }
  std::chrono::milliseconds delay_;
  Pass pass_;
  Hold hold_;
  Pass keep_;
  int down_ = -1, up_ = -1;
  sockaddr_storage target_{}, client_{};
  socklen_t target_len_ = 0, client_len_ = 0;
  std::string addr_;
  std::deque<Due> queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string ipv6_of(const NetHost& h) {
  for (auto& a : h.endpoint()->bound_addrs())
    if (a.starts_with("[::1]:")) return a;
  throw std::runtime_error("no IPv6 loopback address");
}

// What a relay lets through for a dial given up after the Retry: towards the host the first
// datagram of each destination id (the first Initial, then the one that answers the Retry), back
// only the Retry. The host's own flight goes unanswered, as a dialer that left would leave it.
bool retry_answered_then_given_up(std::unordered_set<std::string>& ids, bool to_host,
                                  const std::uint8_t* d, std::size_t n) {
  if (n < 7 || (d[0] & 0x80) == 0) return false;
  if (!to_host) return ((d[0] & 0x30) >> 4) == 3;  // a Retry
  const std::size_t dcid_len = d[5];
  if (n < 6 + dcid_len) return false;
  return ids.emplace(reinterpret_cast<const char*>(d + 6), dcid_len).second;
}

// Keeps one member dial at the host until the churn has brought its count: once armed, the
// host's answers to the member (all but a Retry, which comes before the host keeps anything for
// it) wait at the member's relay until `count` newcomers have taken a pending place since the
// first of them was held, or `bound` has passed. The member's connection holds its place at the
// host meanwhile, in its least advanced stage. A slow machine's churn then lengthens the dial
// instead of missing its count; a churn that does not bring it in the bound still fails the count.
class ArrivalGate {
 public:
  ArrivalGate(const NetHost& host, std::uint64_t count, std::chrono::milliseconds bound)
      : host_(host), count_(count), bound_(bound) {}
  void arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
    since_.reset();
  }
  void disarm() {
    std::lock_guard lk(mu_);
    armed_ = false;
  }
  // Dials let go at the bound, short of the count.
  int lapsed() {
    std::lock_guard lk(mu_);
    return lapsed_;
  }
  // For the relay's `keep`.
  Relay::Pass keeper() {
    return
        [this](bool to_host, const std::uint8_t* d, std::size_t n) { return keeps(to_host, d, n); };
  }

 private:
  bool keeps(bool to_host, const std::uint8_t* d, std::size_t n) {
    if (to_host || n == 0) return false;
    if ((d[0] & 0x80) != 0 && ((d[0] & 0x30) >> 4) == 3) return false;  // a Retry
    std::lock_guard lk(mu_);
    if (!armed_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!since_) {
      since_ = now;
      from_ = host_.pending_arrivals();
    }
    if (host_.pending_arrivals() - from_ >= count_) {
      armed_ = false;
    } else if (now - *since_ >= bound_) {
      armed_ = false;
      ++lapsed_;
    }
    return armed_;
  }
  const NetHost& host_;
  const std::uint64_t count_;
  const std::chrono::milliseconds bound_;
  std::mutex mu_;
  bool armed_ = false;
  std::optional<std::chrono::steady_clock::time_point> since_;
  std::uint64_t from_ = 0;
  int lapsed_ = 0;
};

// Outsider endpoints, each with a key of its own and a runtime (one worker) of its own: no one
// busy thread sets the pace of the whole churn.
struct Outsiders {
  std::vector<std::unique_ptr<net::Runtime>> rts;
  std::vector<net::EndpointHandle> eps;
  explicit Outsiders(int n) {
    for (int i = 0; i < n; ++i) {
      rts.push_back(std::make_unique<net::Runtime>(1));
      auto one = outsider_endpoints(*rts.back(), 1);
      if (one.empty()) return;
      eps.push_back(one.front());
    }
  }
  // Closes the endpoints after `linger` (for what they hold to end first).
  void close(std::chrono::milliseconds linger) {
    for (std::size_t i = 0; i < eps.size(); ++i) {
      std::vector<net::EndpointHandle> one{eps[i]};
      close_outsiders(*rts[i], one, i == 0 ? linger : std::chrono::milliseconds(0));
    }
    eps.clear();
  }
};

// Dials of one member during a churn: each must see at least `arrivals` newcomers take a pending
// place at the host while it runs, or the run fails.
struct ChurnTally {
  int admitted = 0;
  int ceremonies = 0;
  std::vector<std::uint64_t> arrivals;
  std::vector<std::string> failures;
};

ChurnTally dial_during_churn(Mesh& m, const net::EndpointAddr& to, int rounds, bool pairing,
                             ArrivalGate& gate) {
  ChurnTally t;
  auto& member = *m.member->host;
  for (int i = 0; i < rounds; ++i) {
    const auto before = m.hub->host->pending_arrivals();
    gate.arm();
    const auto began = std::chrono::steady_clock::now();
    auto d = member.dial(to);
    const auto took = std::chrono::steady_clock::now() - began;
    gate.disarm();
    t.arrivals.push_back(m.hub->host->pending_arrivals() - before);
    std::printf(
        "dial %d: %llu arrivals in %lld ms, %d let go at the bound so far\n", i,
        static_cast<unsigned long long>(t.arrivals.back()),
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
        gate.lapsed());
    if (d) {
      ++t.admitted;
    } else {
      t.failures.push_back(d.error().message());
    }
    if (!pairing) continue;
    const int reached = m.counter->reached.load();
    auto p = member.runtime().block_on(net::with_timeout(
        net::connect_alpn(member.endpoint(), to, net::ALPN_PAIR), std::chrono::seconds(5)));
    if (wait_until([&] { return m.counter->reached.load() > reached; }, 3s)) {
      ++t.ceremonies;
    } else {
      std::printf("pairing %d missed the ceremony: %s\n", i,
                  !p   ? "no handshake within 5 s"
                  : *p ? "connected"
                       : p->error().message().c_str());
    }
  }
  for (auto& f : t.failures) std::printf("refused: %s\n", f.c_str());
  return t;
}

void expect_churn_reached(const ChurnTally& t, std::uint64_t arrivals) {
  for (std::size_t i = 0; i < t.arrivals.size(); ++i)
    EXPECT_GE(t.arrivals[i], arrivals) << "dial " << i << " saw too few outsiders arrive";
}

// The hub of a churn test: a handshake held at the member's relay for its count of newcomers
// (at most CHURN_GATE) still ends well within the hub's handshake bound on a loaded machine.
constexpr auto CHURN_GATE = std::chrono::milliseconds(4000);
void churn_hub(NetHostConfig& c) {
  c.handshake_bound = std::chrono::seconds(8);
}

TEST(NetHostPlaces, a_member_behind_a_slow_path_gets_in_while_outsiders_handshake_and_never_prove) {
  Mesh m(churn_hub);
  // The member's datagrams take 100 ms each way; the outsiders come from the other family. Each
  // of its dials is kept at the host until 128 outsiders have arrived meanwhile.
  ArrivalGate gate(*m.hub->host, 128, CHURN_GATE);
  Relay slow(ipv6_of(*m.hub->host), 100ms, {}, {}, gate.keeper());
  const auto via = net::EndpointAddr::ip(m.hub->host->endpoint()->id(), {slow.addr()});
  const auto hub = m.hub->host->loopback_addr();
  constexpr int ENDPOINTS = 8;
  constexpr int LOOPS_EACH = 3;
  Outsiders out(ENDPOINTS);
  ASSERT_EQ(out.eps.size(), static_cast<std::size_t>(ENDPOINTS));
  // Each loop dials every 25 ms, completes the handshake and holds the connection, never proving,
  // until the host closes it or 3 s pass.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto handshakes = std::make_shared<std::atomic<int>>(0);
  for (int e = 0; e < ENDPOINTS; ++e) {
    auto& rt = *out.rts[e];
    for (int i = 0; i < LOOPS_EACH; ++i) {
      rt.spawn([](net::Runtime& r, net::EndpointHandle ep, net::EndpointAddr to,
                  std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<std::atomic<int>> handshakes) -> asio::awaitable<void> {
        while (!stop->load()) {
          auto c = co_await net::with_timeout(net::connect_net(ep, to), std::chrono::seconds(3));
          if (c && *c) {
            ++*handshakes;
            r.spawn([](net::ConnectionPtr conn) -> asio::awaitable<void> {
              (void)co_await net::with_timeout(conn->closed(), std::chrono::seconds(3));
            }(std::move(**c)));
          }
          co_await net::sleep_for(std::chrono::milliseconds(25));
        }
      }(rt, out.eps[e], hub, stop, handshakes));
    }
  }
  ASSERT_TRUE(wait_until([&] { return handshakes->load() >= 128; }, 30s));
  // The churn at its pace before the first dial: the places are full and turning over.
  ASSERT_TRUE(wait_until([&] { return m.hub->host->pending_arrivals() >= 512; }, 60s));
  auto t = dial_during_churn(m, via, 10, true, gate);
  stop->store(true);
  std::printf("member admitted %d of 10, pairing reached the ceremony %d of 10\n", t.admitted,
              t.ceremonies);
  EXPECT_GE(t.admitted, 9);
  EXPECT_GE(t.ceremonies, 9);
  expect_churn_reached(t, 128);
  EXPECT_LE(m.hub->host->conn_count(), static_cast<std::uint64_t>(t.admitted));
  out.close(3500ms);
}

TEST(NetHostPlaces, a_near_member_gets_in_while_dials_are_given_up_after_the_retry) {
  Mesh m(churn_hub);
  // Each of the member's dials must last long enough for the churn to bring its count of
  // newcomers: its relay on ::1 holds the handshake's datagrams (long headers) 250 ms each way,
  // and passes everything after it (its proof, on the loopback's pace) at once, and the host's
  // answers wait on until 128 outsiders have arrived since the first of them was held. So the
  // member's connection waits in the stages before the handshake, whose bound is the handshake's,
  // not in its proof, whose bound a loaded machine's proof may reach on its own. The churn comes
  // from IPv4, another source.
  ArrivalGate gate(*m.hub->host, 128, CHURN_GATE);
  Relay near_relay(
      ipv6_of(*m.hub->host), 0ms, {},
      [](const std::uint8_t* d, std::size_t n) {
        return n > 0 && (d[0] & 0x80) != 0 ? 250ms : 0ms;
      },
      gate.keeper());
  const auto id = m.hub->host->endpoint()->id();
  const auto near = net::EndpointAddr::ip(id, {near_relay.addr()});
  // The churn: a fixed number of dialling loops, each dial given up after 150 ms and followed by
  // the next at once. Each dial costs its endpoint's strand a handshake's set-up whether or not
  // it is still wanted: dials started at a fixed pace without a bound pile up on a loaded
  // machine, and the Retries they must answer then wait behind dials already given up, so none
  // is answered in time. With the dials in flight bounded a slow machine slows the churn
  // instead, and its outsiders' endpoints (each behind a relay of its own on IPv4, one source for
  // the host, and each on a runtime of its own) share the work over their threads.
  constexpr int ENDPOINTS = 6;
  constexpr int LOOPS_EACH = 48;
  std::vector<std::unordered_set<std::string>> ids(ENDPOINTS);
  std::vector<std::unique_ptr<Relay>> cuts;
  for (auto& seen : ids) {
    cuts.push_back(
        std::make_unique<Relay>(ipv4_of(m.hub->host->loopback_addr()), 0ms,
                                [&seen](bool to_host, const std::uint8_t* d, std::size_t n) {
                                  return retry_answered_then_given_up(seen, to_host, d, n);
                                }));
  }
  Outsiders out(ENDPOINTS);
  ASSERT_EQ(out.eps.size(), static_cast<std::size_t>(ENDPOINTS));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (int e = 0; e < ENDPOINTS; ++e) {
    const auto churn_to = net::EndpointAddr::ip(id, {cuts[e]->addr()});
    for (int i = 0; i < LOOPS_EACH; ++i) {
      out.rts[e]->spawn([](net::EndpointHandle ep, net::EndpointAddr a,
                           std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
        while (!stop->load()) {
          (void)co_await net::with_timeout(net::connect_net(ep, a), std::chrono::milliseconds(150));
        }
      }(out.eps[e], churn_to, stop));
    }
  }
  // The churn at its pace before the first dial: the places are full and turning over.
  ASSERT_TRUE(wait_until([&] { return m.hub->host->pending_arrivals() >= 512; }, 60s));
  // What the churn makes the host's endpoint keep before handshakes, watched throughout.
  std::atomic<std::size_t> most_kept{0};
  std::thread watch([&] {
    while (!stop->load()) {
      most_kept = std::max(most_kept.load(), m.hub->host->endpoint()->incoming_handshakes());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto t = dial_during_churn(m, near, 20, false, gate);
  stop->store(true);
  watch.join();
  std::printf("member admitted %d of 20; at most %zu incoming handshakes kept\n", t.admitted,
              most_kept.load());
  EXPECT_LE(most_kept.load(), net::MAX_INCOMING_HANDSHAKES);
  EXPECT_GE(t.admitted, 19);
  expect_churn_reached(t, 128);
  out.close(150ms);
}

// Sends each outsider dial on to the host from a socket of its own, bound in turn to 127.A.B.1
// of `spread` /24s (127.0.0.0/24 onwards; 1: 127.0.0.1 alone), and its answers back to the dial.
// A dial is told apart by the address it came from: each outsider dials from a fresh socket.
// With `after_retry` a dial is given up after the Retry: towards the host only the first
// datagram of each destination id passes, back only the Retry. Each dial's socket is closed
// after its dial's life (the Retry's exchange, 1 s; else 4 s, by which the host's bounds have
// ended what it held or a newcomer took its place), and at most MAX_FLOWS are open.
class SourceFan {
 public:
  SourceFan(const std::string& target, int spread, bool after_retry)
      : spread_(spread),
        after_retry_(after_retry),
        life_(after_retry ? std::chrono::seconds(1) : std::chrono::seconds(4)) {
    target_ = socket_addr(target, target_len_);
    socklen_t l = 0;
    auto me = socket_addr("127.0.0.1:0", l);
    down_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (down_ < 0 || ::bind(down_, reinterpret_cast<sockaddr*>(&me), l) != 0)
      throw std::runtime_error("fan bind");
    int big = 8 << 20;
    ::setsockopt(down_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in got{};
    socklen_t gl = sizeof got;
    ::getsockname(down_, reinterpret_cast<sockaddr*>(&got), &gl);
    addr_ = fmt::format("127.0.0.1:{}", ntohs(got.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~SourceFan() {
    stop_ = true;
    thread_.join();
    for (auto& f : flows_) ::close(f.fd);
    ::close(down_);
  }
  std::string addr() const { return addr_; }
  // The /24s the dials came from so far.
  std::size_t sources_used() const { return std::min<std::size_t>(dials_.load(), spread_); }

 private:
  static constexpr std::size_t MAX_FLOWS = 1536;
  struct Flow {
    std::uint16_t client_port;
    int fd;
    std::chrono::steady_clock::time_point born;
    std::unordered_set<std::string> ids;
  };
  Flow* flow_for(std::uint16_t port) {
    for (auto& f : flows_)
      if (f.client_port == port) return &f;
    const std::uint64_t n = dials_++ % static_cast<std::uint64_t>(spread_);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(0x7f000001u | static_cast<std::uint32_t>(n) << 8);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
      ::close(fd);
      return nullptr;
    }
    if (flows_.size() >= MAX_FLOWS) {
      ::close(flows_.front().fd);
      flows_.pop_front();
    }
    flows_.push_back({port, fd, std::chrono::steady_clock::now(), {}});
    return &flows_.back();
  }
  void run() {
    std::vector<std::uint8_t> buf(65536);
    std::vector<pollfd> fds;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      while (!flows_.empty() && now - flows_.front().born > life_) {
        ::close(flows_.front().fd);
        flows_.pop_front();
      }
      fds.clear();
      fds.push_back({down_, POLLIN, 0});
      for (auto& f : flows_) fds.push_back({f.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        for (int i = 0; i < 64; ++i) {
          sockaddr_in from{};
          socklen_t fl = sizeof from;
          auto n = ::recvfrom(down_, buf.data(), buf.size(), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &fl);
          if (n <= 0) break;
          Flow* f = flow_for(from.sin_port);
          if (f == nullptr) continue;
          const auto len = static_cast<std::size_t>(n);
          if (after_retry_ && !retry_answered_then_given_up(f->ids, true, buf.data(), len))
            continue;
          (void)::sendto(f->fd, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&target_),
                         target_len_);
        }
      }
      // The flows polled are the first fds.size() - 1 of `flows_`, which only grew since.
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if ((fds[k].revents & POLLIN) == 0) continue;
        auto& f = flows_[k - 1];
        auto n = ::recv(f.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        const auto len = static_cast<std::size_t>(n);
        if (after_retry_ && !retry_answered_then_given_up(f.ids, false, buf.data(), len)) continue;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = f.client_port;
        (void)::sendto(down_, buf.data(), len, 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
      }
    }
  }
  const int spread_;
  const bool after_retry_;
  const std::chrono::seconds life_;
  int down_ = -1;
  sockaddr_storage target_{};
  socklen_t target_len_ = 0;
  std::string addr_;
  std::deque<Flow> flows_;
  std::atomic<std::uint64_t> dials_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the outsiders of a churn do, each dial with a fresh key from a fresh socket (an endpoint
// of its own): give up after the Retry, or complete the handshake and never prove (holding the
// connection until the host closes it, 3 s at most).
enum class Flood { NeverProve, AbandonAfterRetry };

// Dialling loops spread over runtimes of their own (one worker each), so that no one busy thread
// sets the pace; each loop dials again `gap` after its last dial ended.
class Churn {
 public:
  Churn(net::EndpointAddr to, Flood how, int runtimes, int loops_each,
        std::chrono::milliseconds gap)
      : stop_(std::make_shared<std::atomic<bool>>(false)) {
    for (int r = 0; r < runtimes; ++r) {
      rts_.push_back(std::make_unique<net::Runtime>(1));
      for (int i = 0; i < loops_each; ++i) rts_.back()->spawn(loop(to, how, gap, stop_));
    }
  }
  ~Churn() { stop(); }
  void stop() {
    if (stop_->exchange(true)) return;
    // Each loop ends within its dial's bound and the hold; the runtimes then end with them.
    for (auto& rt : rts_) rt->block_on(net::sleep_for(std::chrono::milliseconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    rts_.clear();
  }

 private:
  static asio::awaitable<void> loop(net::EndpointAddr to, Flood how, std::chrono::milliseconds gap,
                                    std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
      net::BindOptions o;
      o.secret = fresh_key();
      o.protocols = {std::string(net::ALPN_NET)};
      auto ep = co_await net::bind_endpoint(o);
      if (!ep) {
        co_await net::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      const auto bound = how == Flood::AbandonAfterRetry ? std::chrono::milliseconds(150)
                                                         : std::chrono::milliseconds(3000);
      auto c = co_await net::with_timeout(net::connect_net(*ep, to), bound);
      if (c && *c) (void)co_await net::with_timeout((**c)->closed(), std::chrono::seconds(3));
      (*ep)->close();
      ep->reset();
      co_await net::sleep_for(gap);
    }
  }
  std::shared_ptr<std::atomic<bool>> stop_;
  std::vector<std::unique_ptr<net::Runtime>> rts_;
};

// How the member's datagrams reach the host: 100 ms each way; the handshake's 250 ms each way
// and the rest (its proof) at once; or all at once.
enum class Path { Far, SlowHandshake, Near };

// One case of a member's dials during a churn of outsiders.
struct ChurnCase {
  const char* name;
  Flood flood;
  int spread;  // the outsiders' /24s (127.0.0.0/24 onwards)
  Path path;
  const char* member_from;                  // the address the host sees the member at
  std::chrono::milliseconds host_holds{0};  // the host holds the member's proof that long
  std::chrono::milliseconds own_wait{0};    // the member's own side waits that long first
  int rounds;
  int need;
  bool pairing;
};

void PrintTo(const ChurnCase& c, std::ostream* os) {
  *os << c.name;
}

class NetHostPlacesChurn : public ::testing::TestWithParam<ChurnCase> {};

// A dial is counted only with at least 128 outsiders arrived since the churn began (the member
// dials once 64 have), counted at the host; a run that does not count its rounds fails.
TEST_P(NetHostPlacesChurn, the_member_is_admitted) {
  const auto& k = GetParam();
  Mesh m(churn_hub, k.own_wait);
  auto& host = *m.hub->host;
  if (k.host_holds.count() > 0) {
    m.counter->slow_key = m.member->host->endpoint()->id();
    m.counter->slow_for = k.host_holds;
  }
  const std::string from = k.member_from;
  const bool v6 = from == "::1";
  const auto target = v6 ? ipv6_of(host) : ipv4_of(host.loopback_addr());
  Relay::Hold hold;
  if (k.path == Path::SlowHandshake) {
    hold = [](const std::uint8_t* d, std::size_t n) {
      return n > 0 && (d[0] & 0x80) != 0 ? 250ms : 0ms;
    };
  }
  Relay member_relay(target, k.path == Path::Far ? 100ms : 0ms, {}, hold, {},
                     v6 ? std::string() : from);
  const auto id = host.endpoint()->id();
  const auto via = net::EndpointAddr::ip(id, {member_relay.addr()});
  SourceFan fan(ipv4_of(host.loopback_addr()), k.spread, k.flood == Flood::AbandonAfterRetry);
  const auto base = host.pending_arrivals();
  // Dials given up after the Retry cost the outsiders little: back at once. Those that complete
  // a handshake hold it until the host closes it: more loops than places, each back 100 ms after.
  const bool abandon = k.flood == Flood::AbandonAfterRetry;
  Churn churn(net::EndpointAddr::ip(id, {fan.addr()}), k.flood, abandon ? 6 : 4, abandon ? 8 : 24,
              abandon ? 10ms : 100ms);
  ASSERT_TRUE(wait_until([&] { return host.pending_arrivals() - base >= 64; }, 60s));
  auto& member = *m.member->host;
  // A dial that ends before the churn brought its count is not counted; a run that does not
  // count its rounds within twice as many dials fails.
  int counted = 0, admitted = 0, ceremonies = 0, own = 0, rows = 0;
  std::vector<std::string> failures;
  for (int i = 0; counted < k.rounds && i < 2 * k.rounds; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto d = member.dial(via);
    ++own;
    const auto took = std::chrono::steady_clock::now() - began;
    const auto arrived = host.pending_arrivals() - base - static_cast<std::uint64_t>(own);
    const bool counts = arrived >= 128;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::printf("dial %d: %s in %lld ms, %llu outsiders arrived since the churn began%s\n", i,
                d ? "admitted" : d.error().message().c_str(), static_cast<long long>(ms),
                static_cast<unsigned long long>(arrived), counts ? "" : " (not counted)");
    if (d) ++rows;
    if (counts) {
      ++counted;
      if (d) {
        ++admitted;
      } else {
        failures.push_back(d.error().message());
      }
    }
    if (k.pairing) {
      const int reached = m.counter->reached.load();
      (void)member.runtime().block_on(net::with_timeout(
          net::connect_alpn(member.endpoint(), via, net::ALPN_PAIR), std::chrono::seconds(5)));
      ++own;
      if (wait_until([&] { return m.counter->reached.load() > reached; }, 3s) && counts)
        ++ceremonies;
    }
    std::this_thread::sleep_for(100ms);
  }
  churn.stop();
  std::printf("%s: member admitted %d of %d, pairing reached the ceremony %d; %zu sources\n",
              k.name, admitted, k.rounds, ceremonies, fan.sources_used());
  for (auto& f : failures) {
    std::printf("refused: %s\n", f.c_str());
    EXPECT_NE(f, "seed-proof failed: peer is not a subnet member");
  }
  ASSERT_EQ(counted, k.rounds) << k.name << ": the churn did not bring its count";
  EXPECT_GE(admitted, k.need) << k.name;
  if (k.pairing) {
    EXPECT_GE(ceremonies, k.need) << k.name;
  }
  EXPECT_LE(host.conn_count(), static_cast<std::uint64_t>(rows));
}

// (a) outsiders that handshake and never prove from the member's own /24; (b) outsiders that
// give up after the Retry, from 1,024 /24s; (c) outsiders that handshake and never prove from
// 1,024 /24s; and dials given up after the Retry from one source.
const ChurnCase CHURN_CASES[] = {
    {"far_never_prove_from_own_24", Flood::NeverProve, 1, Path::Far, "127.0.0.1", 0ms, 0ms, 10, 9,
     false},
    {"far_abandon_many_sorting_first", Flood::AbandonAfterRetry, 1024, Path::Far, "127.0.0.1", 0ms,
     0ms, 10, 9, false},
    {"far_abandon_many_sorting_last", Flood::AbandonAfterRetry, 1024, Path::Far, "127.9.0.1", 0ms,
     0ms, 10, 9, false},
    {"far_never_prove_many_with_pairing", Flood::NeverProve, 1024, Path::Far, "127.0.0.1", 0ms, 0ms,
     10, 9, true},
    {"near_abandon_many", Flood::AbandonAfterRetry, 1024, Path::SlowHandshake, "127.0.0.1", 0ms,
     0ms, 20, 19, false},
    {"near_never_prove_many", Flood::NeverProve, 1024, Path::SlowHandshake, "127.0.0.1", 0ms, 0ms,
     20, 19, false},
    {"held_proof_abandon_many", Flood::AbandonAfterRetry, 1024, Path::Near, "::1", 1200ms, 0ms, 10,
     9, false},
    {"held_proof_abandon_one_source", Flood::AbandonAfterRetry, 1, Path::Near, "::1", 1200ms, 0ms,
     10, 9, false},
    {"slow_own_side_abandon_many", Flood::AbandonAfterRetry, 1024, Path::Near, "::1", 0ms, 300ms,
     10, 9, false},
    {"slow_own_side_abandon_one_source", Flood::AbandonAfterRetry, 1, Path::Near, "::1", 0ms, 300ms,
     10, 9, false},
};

INSTANTIATE_TEST_SUITE_P(Churn, NetHostPlacesChurn, ::testing::ValuesIn(CHURN_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetHostPlaces, a_member_that_loses_its_place_or_finds_none_is_told_there_was_no_room) {
  // One pending place, held by a member whose proof the host itself holds: that time is the
  // host's, excused up to HOST_TIME_GRACE. A second member's dial within it is refused; past it,
  // the second takes the place and the first is refused. Either is told why, after the line.
  // The most of the host's own time a stage does not count (the places' rule).
  constexpr auto HOST_TIME_GRACE = 2000ms;
  struct Case {
    const char* what;
    std::chrono::milliseconds after;  // once the host holds the first's proof
    bool second_gets_in;
  };
  const Case cases[] = {
      {"within the host's excused time", 0ms, false},
      {"past the host's excused time", HOST_TIME_GRACE + 500ms, true},
  };
  for (auto& k : cases) {
    Mesh m([](NetHostConfig& c) { c.max_pending_conns = 1; });
    Node second("second", true, quick());
    second.hold("lab", SEED);
    m.counter->slow_key = m.member->host->endpoint()->id();
    m.counter->slow_for = HOST_TIME_GRACE + 4s;
    const auto hub = m.hub->host->loopback_addr();
    qor::testing::DiagLines diag;
    std::optional<platform::IoResult<DialedConn>> first;
    std::thread slow([&] { first = m.member->host->dial(hub); });
    // The slow member holds the place from its first Initial; the second comes meanwhile.
    ASSERT_TRUE(wait_until([&] { return m.counter->slowed.load() == 1; }, 20s)) << k.what;
    std::this_thread::sleep_for(k.after);
    auto d = second.host->dial(hub);
    slow.join();
    ASSERT_TRUE(first.has_value()) << k.what;
    const auto& lost = k.second_gets_in ? *first : d;
    const auto& won = k.second_gets_in ? d : *first;
    ASSERT_TRUE(won.has_value()) << k.what << ": " << won.error().message();
    ASSERT_FALSE(lost.has_value()) << k.what << ": both admitted";
    EXPECT_EQ(lost.error().message(), CONN_LIMIT_REFUSED) << k.what;
    EXPECT_TRUE(wait_until([&] { return m.hub->host->conn_count() == 1; })) << k.what;
    bool noted = false;
    for (auto& l : diag.snapshot())
      noted = noted || l.starts_with(
                           "NET_CONN_LIMIT: refused 1 incoming connection(s): "
                           "connections in handshake or member proof (limit 1)");
    EXPECT_TRUE(noted) << k.what;
  }
}

TEST(NetHostPlaces, a_member_refused_before_its_handshake_is_told_there_was_no_room) {
  // No admitted place or no pending place: refused in the accept loop, during the handshake.
  struct Case {
    const char* what;
    std::function<void(NetHostConfig&)> tune;
  };
  const Case cases[] = {
      {"no admitted place", [](NetHostConfig& c) { c.max_net_conns = 0; }},
      {"no pending place", [](NetHostConfig& c) { c.max_pending_conns = 0; }},
  };
  for (auto& k : cases) {
    Mesh m(k.tune);
    auto d = m.member->host->dial(m.hub->host->loopback_addr());
    ASSERT_FALSE(d.has_value()) << k.what;
    EXPECT_EQ(d.error().message(), CONN_LIMIT_REFUSED) << k.what;
    EXPECT_EQ(m.hub->host->conn_count(), 0u) << k.what;
  }
}

}  // namespace
}  // namespace qor::daemon::pairtest
