// The budget of unacknowledged sends: how peers share it, charges that come back with their
// block's last copy, waits that end when room comes back or at their bound; and the host's
// streams toward a member that stopped acknowledging, which keep at most their peer's part while
// another member's sends move, and let go of it when that connection ends.

#include "qor/daemon/net/send_budget.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "nethost_test_support.hpp"

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;
using testing::loopback_config;
using testing::start_host;
using testing::wait_until;

constexpr std::size_t MiB = std::size_t{1} << 20;

struct SplitCase {
  std::size_t shares;
  // What each peer holds once it has taken all it may, in the order they stopped (the last
  // figure repeats for every later peer).
  std::vector<std::size_t> holds;
};

// Peers that each send more than the limit and stop acknowledging, one after another, keep what
// they took: the first half the limit, each later one a share while the limit has room, and once
// it is full each next one still one piece past it. The 16th peer still has a part of a piece
// or more, and its 64 KiB send is charged at once; the total stays within the limit plus a piece
// a peer.
TEST(SendBudget, peers_that_stop_one_after_another_leave_the_next_a_share_and_the_limit_gives_way) {
  constexpr std::size_t LIMIT = 64 * MiB;
  const SplitCase cases[] = {
      {16,
       {32 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB, 4 * MiB,
        SEND_PIECE_MAX}},
      {4, {32 * MiB, 16 * MiB, 16 * MiB, SEND_PIECE_MAX}},
  };
  const net::Bytes data(LIMIT + MiB, 5);
  for (const auto& c : cases) {
    auto budget = std::make_shared<SendBudget>(LIMIT, c.shares);
    EXPECT_EQ(budget->share(), LIMIT / c.shares);
    std::vector<ChargedBytes> kept;
    for (std::size_t p = 0; p < 15; ++p) {
      const std::string peer = "peer" + std::to_string(p);
      std::size_t off = 0;
      while (auto got = try_charge_send(*budget, peer, data, nullptr, off)) {
        off += got->bytes.size();
        kept.push_back(std::move(*got));
      }
      EXPECT_EQ(budget->held_by(peer), c.holds[std::min(p, c.holds.size() - 1)])
          << c.shares << " shares, peer " << p;
      EXPECT_LE(budget->held(), LIMIT + (p + 1) * SEND_PIECE_MAX) << c.shares << " shares";
    }
    EXPECT_EQ(budget->holders(), 15u);
    EXPECT_GE(budget->part("peer15"), SEND_PIECE_MAX) << c.shares << " shares";
    net::SharedBytes send(net::Bytes(64 * 1024, 6));
    auto got = try_charge_send(*budget, "peer15", send.span(), &send, 0);
    ASSERT_TRUE(got.has_value()) << c.shares << " shares";
    EXPECT_EQ(got->bytes.size(), send.size());
    EXPECT_EQ(budget->held_by("peer15"), send.size());
  }
}

TEST(SendBudget, a_charge_keeps_its_block_and_comes_back_with_its_last_copy) {
  auto budget = std::make_shared<SendBudget>(8 * MiB);
  auto block = std::make_shared<const net::Bytes>(MiB);
  std::weak_ptr<const net::Bytes> seen = block;
  const std::size_t size = block->capacity();
  auto token = budget->take("a", size, std::move(block));
  ASSERT_NE(token, nullptr);
  auto copy = token;
  token.reset();
  EXPECT_FALSE(seen.expired());
  EXPECT_EQ(budget->held_by("a"), MiB);
  copy.reset();
  EXPECT_TRUE(seen.expired());
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->holders(), 0u);
  EXPECT_EQ(budget->room("a"), 4 * MiB);
}

TEST(SendBudget, watchers_are_woken_by_every_charge_that_comes_back_until_they_go) {
  auto budget = std::make_shared<SendBudget>(8 * MiB);
  int woken = 0;
  auto w = budget->watch([&] { ++woken; });
  EXPECT_EQ(budget->watchers(), 1u);
  budget->take("a", MiB).reset();
  budget->take("b", MiB).reset();
  EXPECT_EQ(woken, 2);
  w.reset();
  EXPECT_EQ(budget->watchers(), 0u);
  budget->take("a", MiB).reset();
  EXPECT_EQ(woken, 2);
}

struct ChargeCase {
  const char* what;
  std::size_t limit;
  std::size_t block;    // the caller's block (0: bytes that are not shared)
  std::size_t send;     // the bytes sent from it
  std::size_t stuck;    // what another peer holds first
  std::size_t charged;  // what the first charge takes
  std::size_t covered;  // the bytes of the send it covers
  std::size_t off = 0;  // where the send starts (a resend: what an earlier attempt queued)
};

TEST(SendBudget, a_send_is_charged_by_its_whole_block_or_copied_in_pieces_that_fit) {
  const ChargeCase cases[] = {
      // The whole block, though only its first bytes are sent: it is what stays alive.
      {"block that fits", 16 * MiB, 2 * MiB, MiB, 0, 2 * MiB, MiB},
      // Larger than the part could ever be: pieces of what fits, at most SEND_PIECE_MAX.
      {"block past the part", 16 * MiB, 12 * MiB, 12 * MiB, 0, SEND_PIECE_MAX, SEND_PIECE_MAX},
      // A share of what the stuck peer leaves, 4 MiB: the block never fits it.
      {"part left by a stuck peer", 64 * MiB, 6 * MiB, 6 * MiB, 32 * MiB, SEND_PIECE_MAX,
       SEND_PIECE_MAX},
      // A stuck peer that filled its part leaves another at least a piece.
      {"a piece however little is left", 2 * MiB, 3 * MiB, 3 * MiB, MiB, SEND_PIECE_MAX,
       SEND_PIECE_MAX},
      {"bytes not shared", 16 * MiB, 0, 3 * MiB, 0, SEND_PIECE_MAX, SEND_PIECE_MAX},
      // The stream copies a small piece and lets its block go: the copy is what it charges.
      {"small piece of a large block", 16 * MiB, MiB, 1000, 0, 1000, 1000},
      // The first MiB is queued under the earlier attempt's charge: only the rest is charged.
      {"resend from the middle", 16 * MiB, 2 * MiB, 2 * MiB, 0, MiB, MiB, MiB},
  };
  net::Runtime rt(1);
  for (const auto& c : cases) {
    auto budget = std::make_shared<SendBudget>(c.limit);
    auto stuck = c.stuck != 0 ? budget->take("stuck", c.stuck) : nullptr;
    ASSERT_EQ(stuck != nullptr, c.stuck != 0) << c.what;
    net::Bytes raw(c.block != 0 ? c.block : c.send, 7);
    net::SharedBytes whole(std::move(raw));
    auto view = whole.sub(0, c.send);
    auto got = rt.block_on(
        charge_send(budget, "peer", view.span(), c.block != 0 ? &view : nullptr, c.off));
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(budget->held_by("peer"), c.charged) << c.what;
    EXPECT_EQ(got->from, c.off) << c.what;
    EXPECT_EQ(got->bytes.size(), c.covered) << c.what;
    EXPECT_EQ(got->bytes.span()[0], 7) << c.what;
    // The charge rides on the bytes, so a stream that copies them still holds it.
    EXPECT_NE(got->bytes.charge(), nullptr) << c.what;
    got.reset();
    EXPECT_EQ(budget->held_by("peer"), 0u) << c.what;
  }
}

TEST(SendBudget, a_send_waits_for_room_and_a_cut_off_wait_leaves_no_watcher) {
  net::Runtime rt(2);
  auto budget = std::make_shared<SendBudget>(8 * MiB);
  // The peer's own earlier block holds its part: the next block waits instead of copying.
  auto first = budget->take("peer", 4 * MiB);
  ASSERT_NE(first, nullptr);
  net::SharedBytes next(net::Bytes(MiB, 1));
  auto cut =
      rt.block_on(net::with_timeout(charge_send(budget, "peer", next.span(), &next, 0), 50ms));
  EXPECT_FALSE(cut.has_value());
  EXPECT_EQ(budget->watchers(), 0u);
  auto waiting = rt.submit(charge_send(budget, "peer", next.span(), &next, 0));
  ASSERT_TRUE(wait_until([&] { return budget->watchers() == 1; }));
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(budget->held_by("peer"), MiB);
  EXPECT_EQ(budget->watchers(), 0u);
}

// A UDP relay on 127.0.0.1 between one dialer and `target`: it passes datagrams both ways until
// told to stop one direction or both, as a member that stops answering.
class Relay {
 public:
  enum class Mode { Both, None, TargetOnly };
  explicit Relay(const std::string& target) {
    auto colon = target.rfind(':');
    target_.sin_family = AF_INET;
    ::inet_pton(AF_INET, target.substr(0, colon).c_str(), &target_.sin_addr);
    target_.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0)
      throw std::runtime_error("relay bind");
    socklen_t len = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    port_ = ntohs(me.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void set(Mode m) { mode_ = m; }
  std::size_t dropped() const { return dropped_.load(); }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0) continue;
      const bool from_target =
          from.sin_port == target_.sin_port && from.sin_addr.s_addr == target_.sin_addr.s_addr;
      if (!from_target) dialer_ = from;
      const Mode m = mode_.load();
      if (m == Mode::None || (m == Mode::TargetOnly && !from_target) || dialer_.sin_port == 0) {
        ++dropped_;
        continue;
      }
      const sockaddr_in& to = from_target ? dialer_ : target_;
      (void)::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in target_{};
  sockaddr_in dialer_{};
  std::atomic<Mode> mode_{Mode::Both};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dropped_{0};
  std::thread thread_;
};

std::string ipv4_of(const net::EndpointAddr& a) {
  for (auto& t : a.addrs)
    if (t.text.starts_with("127.0.0.1:")) return t.text;
  throw std::runtime_error("no IPv4 loopback address");
}

struct StoppedCase {
  std::size_t piece;  // the size of each send
  int sends;          // sends a stream tries at most: more than its 4 MiB send buffer holds
};

// Whatever the pieces' sizes (blocks kept by reference, or pieces the stream copies into its own
// buffer), what 50 streams queue toward a member that stopped acknowledging is charged until the
// member acknowledges it, so they hold its part and no more, and the budget holds exactly the
// bytes queued.
TEST(NetHostSendBudget, streams_toward_a_stopped_member_keep_its_part_and_others_still_move) {
  constexpr std::size_t STREAMS = 50;
  constexpr std::size_t BLOCK = MiB;
  const StoppedCase cases[] = {{BLOCK, 8}, {4000, 1200}};
  for (const auto& c : cases) {
    SCOPED_TRACE("pieces of " + std::to_string(c.piece) + " bytes");
    auto a = start_host(loopback_config(3s));
    // The member that stops: an idle limit (well past the test's first part) ends its connection
    // even if its close is lost.
    auto quick = std::make_shared<net::TransportConfig>();
    quick->idle_timeout = 30s;
    auto cb = loopback_config();
    cb.transport = quick;
    auto b = start_host(std::move(cb));
    auto c_host = start_host();
    Relay relay(ipv4_of(b->loopback_addr()));
    auto to_b = a->dial(net::EndpointAddr::ip(b->loopback_addr().id, {relay.addr()}));
    ASSERT_TRUE(to_b.has_value()) << to_b.error().message();
    auto to_c = a->dial(c_host->loopback_addr());
    ASSERT_TRUE(to_c.has_value());
    // Every stream is open (the member's stream credit arrived) before it stops.
    std::vector<std::uint64_t> streams;
    for (std::size_t i = 0; i < STREAMS; ++i) {
      auto s = a->open_stream(to_b->conn_id);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      streams.push_back(*s);
    }
    relay.set(Relay::Mode::None);

    // Each stream sends pieces until a send fails at the bound: without the budget, each would
    // keep its 4 MiB send buffer (200 MiB in all).
    const std::string peer_b = to_b->remote_id_hex;
    const auto& budget = a->send_budget();
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> taken{0};
    std::vector<std::thread> senders;
    for (auto id : streams) {
      senders.emplace_back([&, id] {
        for (int i = 0; i < c.sends; ++i) {
          if (!a->send_stream_shared(id, net::SharedBytes(net::Bytes(c.piece, 1)), false)) {
            ++refused;
            return;
          }
          taken += c.piece;
        }
      });
    }
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused.load(), STREAMS);
    EXPECT_GT(relay.dropped(), 0u);
    // The stopped member holds its part, no more; a piece more would not fit. Every byte queued
    // is charged, and counted among what the host keeps.
    const std::size_t part = budget.part(peer_b);
    EXPECT_EQ(part, budget.limit() / 2);
    EXPECT_LE(budget.held_by(peer_b), part + STREAMS * c.piece);
    EXPECT_GT(budget.held_by(peer_b) + c.piece, part);
    // A send the bound failed may have left some of its piece queued (what the stream took
    // before the bound), and that stays charged too: at most one piece a stream beyond the
    // bytes of the sends that were answered.
    const std::size_t answered = taken.load();
    EXPECT_GE(budget.held(), answered);
    EXPECT_LE(budget.held(), answered + STREAMS * c.piece);
    EXPECT_EQ(budget.held_by(peer_b), budget.held());
    EXPECT_EQ(a->kept().sent_bytes, budget.held());
    const std::size_t held_when_stopped = budget.held_by(peer_b);

    // A send to another member that starts now moves, all of it.
    auto s = a->open_stream(to_c->conn_id);
    ASSERT_TRUE(s.has_value());
    const auto bytes = testing::pattern(8 * BLOCK, 3);
    for (std::size_t off = 0; off < bytes.size(); off += BLOCK) {
      net::SharedBytes piece(net::Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(off),
                                        bytes.begin() + static_cast<std::ptrdiff_t>(off + BLOCK)));
      auto r = a->send_stream_shared(*s, piece, off + BLOCK == bytes.size());
      ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    auto on_c = testing::first_stream(*c_host);
    ASSERT_TRUE(on_c.has_value());
    EXPECT_EQ(testing::drain_all(*c_host, *on_c), bytes);
    EXPECT_EQ(budget.held_by(peer_b), held_when_stopped);

    // The member goes away (only its close gets through): what it made us keep is given back.
    relay.set(Relay::Mode::TargetOnly);
    b.reset();
    ASSERT_TRUE(wait_until([&] { return budget.held_by(peer_b) == 0; }, 60s))
        << budget.held_by(peer_b);
    EXPECT_TRUE(wait_until([&] { return budget.held() == 0; }));
  }
}

}  // namespace
}  // namespace qor::daemon
