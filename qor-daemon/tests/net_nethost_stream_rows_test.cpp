// What a host keeps of streams over a long life: ended streams give their buffers back and only
// the newest ended rows stay, loopback pairs are bounded, a peer's stream credit comes back as
// its streams finish, a subscription from beyond the end follows what comes live, and rows that
// go tell the trimmer what they free.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include "nethost_test_support.hpp"
#include "qor/platform/memory_trim.hpp"
#include "qor/testing/rss.hpp"

namespace qor::daemon {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

using qor::testing::rss_bytes;
using qor::testing::SANITIZED;

// Whether a row has ended on our side (finished, nothing buffered) or has left the table.
bool ended_or_gone(NetHost& h, std::uint64_t id) {
  auto d = h.drain_stream(id);
  return !d || d->finished;
}

// One loopback pair opened on the loopback row (as "net-stream-open" does), a byte each way,
// both ends finished and read to their end.
void one_ended_pair(NetHost& h, std::uint64_t lb, std::uint64_t* local_out = nullptr) {
  auto local = h.open_stream(lb);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  const std::uint64_t peer = *local - 1;  // registered just before it, nothing else opens here
  Bytes one{1};
  ASSERT_TRUE(h.send_stream(*local, one, true).has_value());
  ASSERT_TRUE(h.send_stream(peer, one, true).has_value());
  ASSERT_TRUE(wait_until([&] { return ended_or_gone(h, peer) && ended_or_gone(h, *local); }));
  if (local_out) *local_out = *local;
}

TEST(NetHostStreamRows, ended_pairs_and_re_ensures_give_their_memory_back) {
  auto h = start_host();
  auto lb = h->dial_loopback();
  // A tunnel pair whose streams both ended but which is still current: never evicted.
  auto tunnel = h->open_loopback_pair();
  ASSERT_TRUE(tunnel.has_value());
  Bytes hi{'h', 'i'};
  ASSERT_TRUE(h->send_stream(tunnel->local, hi, true).has_value());
  ASSERT_TRUE(h->send_stream(tunnel->peer, {}, true).has_value());
  // Warm up the allocator, then measure.
  std::uint64_t first_local = 0;
  one_ended_pair(*h, lb.conn_id, &first_local);
  const std::size_t start = rss_bytes();
  for (int i = 0; i < 5000; ++i) {
    one_ended_pair(*h, lb.conn_id);
    if (HasFatalFailure()) return;
  }
  // Re-ensures of one shell: a new capped pair, the old one released, as the tunnel hub does.
  std::optional<LoopbackPair> current;
  for (int i = 0; i < 5000; ++i) {
    auto p = h->open_loopback_pair();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    h->set_stream_cap(p->local, TUNNEL_FLOW_CAP);
    h->set_stream_cap(p->peer, TUNNEL_FLOW_CAP);
    ASSERT_TRUE(h->send_stream(p->local, hi, false).has_value());
    if (current) {
      h->release_stream(current->local);
      h->release_stream(current->peer);
    }
    current = *p;
  }
  const std::size_t end = rss_bytes();
  if (!SANITIZED) {
    EXPECT_LT(end, start + (64u << 20)) << "start " << start << " end " << end;
  }
  // Only the newest ended rows stay; an evicted one answers as an id never issued.
  EXPECT_LE(h->list_streams().size(), MAX_ENDED_ROWS + 8);
  auto gone = h->send_stream(first_local, hi, false);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "no such stream " + std::to_string(first_local));
  EXPECT_EQ(gone.error().kind, platform::IoKind::NotFound);
  EXPECT_FALSE(h->drain_stream(first_local).has_value());
  // The current tunnel's ends are still there, their bytes too.
  auto kept = h->drain_stream(tunnel->peer);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->bytes, hi);
  EXPECT_TRUE(stream_info(*h, tunnel->local).has_value());
  EXPECT_TRUE(h->drain_stream(current->peer).has_value());
}

// A row is small, but eviction and a connection's end free them by the thousand: each tells the
// trimmer what it frees, as the rings, chunks and slabs do, so that the heap gives the pages back
// after the burst. The rows here hold one byte each, so what their chunks note is a few bytes.
constexpr std::size_t ROW_FREES_AT_LEAST = 256;

TEST(NetHostStreamRows, evicted_rows_tell_the_trimmer_what_they_free) {
  constexpr std::size_t EVICTED_PAIRS = 256;
  auto h = start_host();
  auto lb = h->dial_loopback();
  // The ended rows' bound filled, one pair short of eviction.
  for (std::size_t i = 0; i + 1 < MAX_ENDED_ROWS / 2; ++i) {
    one_ended_pair(*h, lb.conn_id);
    if (HasFatalFailure()) return;
  }
  const auto before = platform::memory_freed_noted();
  for (std::size_t i = 0; i < EVICTED_PAIRS; ++i) {
    one_ended_pair(*h, lb.conn_id);
    if (HasFatalFailure()) return;
  }
  // Each new pair's two rows made two older ones go.
  const std::size_t want = before + (2 * EVICTED_PAIRS - 8) * ROW_FREES_AT_LEAST;
  EXPECT_TRUE(wait_until([&] { return platform::memory_freed_noted() >= want; }))
      << "noted " << platform::memory_freed_noted() - before << " bytes, want " << want - before;
}

TEST(NetHostStreamRows, a_peers_connection_and_streams_going_tell_the_trimmer) {
  constexpr int STREAMS = 100;
  auto a = start_host();
  auto b = start_host();
  auto d = b->dial(a->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  Bytes one{7};
  for (int i = 0; i < STREAMS; ++i) {
    auto s = b->open_stream(d->conn_id);
    ASSERT_TRUE(s.has_value()) << "stream " << i << ": " << s.error().message();
    ASSERT_TRUE(b->send_stream(*s, one, true).has_value());
  }
  ASSERT_TRUE(wait_until([&] { return a->list_streams().size() >= STREAMS; }));
  const auto before = platform::memory_freed_noted();
  // Both ends of the connection go, with the transport's state of every stream on it and the
  // two libraries' state of the connection (each end's rows alone come to less than the last
  // term; A's stay until they are evicted).
  b.reset();
  const std::size_t want = before + 2 * STREAMS * ROW_FREES_AT_LEAST + (192u << 10);
  EXPECT_TRUE(wait_until([&] { return platform::memory_freed_noted() >= want; }))
      << "noted " << platform::memory_freed_noted() - before << " bytes, want " << want - before;
}

TEST(NetHostStreamRows, live_loopback_pairs_are_bounded_and_an_ended_one_makes_room) {
  auto h = start_host();
  auto lb = h->dial_loopback();
  std::vector<std::uint64_t> locals;
  for (std::size_t i = 0; i < MAX_LOOPBACK_PAIRS; ++i) {
    auto s = h->open_stream(lb.conn_id);
    ASSERT_TRUE(s.has_value()) << i << ": " << s.error().message();
    locals.push_back(*s);
  }
  const std::string limit = "too many open loopback streams (limit 4096)";
  auto over = h->open_stream(lb.conn_id);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), limit);
  auto pair = h->open_loopback_pair();
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().message(), limit);
  // One pair ends (both sides finished and read): a new one opens.
  ASSERT_TRUE(h->send_stream(locals[0], {}, true).has_value());
  ASSERT_TRUE(h->send_stream(locals[0] - 1, {}, true).has_value());
  EXPECT_TRUE(wait_until([&] { return h->open_loopback_pair().has_value(); }));
}

TEST(NetHostStreamRows, a_connection_opens_any_number_of_streams_one_after_another) {
  // A short bound: without credit coming back the 101st open would wait for it.
  auto a = start_host();
  auto b = start_host(3000ms);
  auto d = b->dial(a->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  Bytes one{7};
  for (int i = 0; i < 300; ++i) {
    auto s = b->open_stream(d->conn_id);
    ASSERT_TRUE(s.has_value()) << "stream " << i << ": " << s.error().message();
    auto sent = b->send_stream(*s, one, true);
    ASSERT_TRUE(sent.has_value()) << "stream " << i << ": " << sent.error().message();
  }
  // Every byte arrived; the newest rows are still there, finished, with their one chunk.
  ASSERT_TRUE(wait_until([&] {
    std::size_t done = 0;
    for (auto& s : a->list_streams())
      if (s.finished && s.next_seq == 1) ++done;
    return done == 300;
  }));
  // Our sending side of a peer-finished stream stays open for an answer.
  auto rows = a->list_streams();
  ASSERT_FALSE(rows.empty());
  Bytes answer{'o', 'k'};
  EXPECT_TRUE(a->send_stream(rows.back().stream_id, answer, true).has_value());
}

TEST(NetHostStreamRows, one_members_churn_leaves_another_members_unread_bytes) {
  // Two members of one host: one sends a few bytes nobody has read yet and finishes; the other
  // then runs 10,000 short streams (a byte, its end, and the host's end as an answer), far more
  // ended rows than the host keeps. The eviction takes the churning member's own rows, never
  // the quiet one's.
  auto a = start_host();
  auto quiet = start_host();
  auto churner = start_host();
  auto dq = quiet->dial(a->loopback_addr());
  auto dc = churner->dial(a->loopback_addr());
  ASSERT_TRUE(dq.has_value() && dc.has_value());
  const Bytes kept = pattern(3000, 12);
  auto s = quiet->open_stream(dq->conn_id);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_TRUE(quiet->send_stream(*s, kept, true).has_value());
  std::optional<std::uint64_t> row;
  ASSERT_TRUE(wait_until([&] {
    for (auto& r : a->list_streams())
      if (r.remote_id_hex == quiet->node_id_hex() && r.finished) row = r.stream_id;
    return row.has_value();
  }));
  constexpr int CHURNERS = 4, STREAMS = 10000;
  std::atomic<int> failed{0};
  std::atomic<bool> churning{true};
  std::atomic<std::uint64_t> last_answered{0};
  std::thread answers([&] {
    std::set<std::uint64_t> done;
    const std::string hex = churner->node_id_hex();
    const auto until = std::chrono::steady_clock::now() + 120s;
    while ((churning || last_answered < *row + STREAMS) &&
           std::chrono::steady_clock::now() < until) {
      for (auto& r : a->list_streams()) {
        if (r.remote_id_hex != hex || !r.finished || !done.insert(r.stream_id).second) continue;
        (void)a->send_stream(r.stream_id, {}, true);
        last_answered = std::max<std::uint64_t>(last_answered, r.stream_id);
      }
      if (!churning && failed != 0) break;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::thread> churn;
  for (int k = 0; k < CHURNERS; ++k) {
    churn.emplace_back([&] {
      Bytes one{1};
      for (int i = 0; i < STREAMS / CHURNERS && failed == 0; ++i) {
        auto c = churner->open_stream(dc->conn_id);
        if (!c || !churner->send_stream(*c, one, true)) failed = 1;
      }
    });
  }
  for (auto& t : churn) t.join();
  churning = false;
  answers.join();
  ASSERT_EQ(failed, 0);
  // Every churned stream reached the host and ended there; it keeps no more ended rows than
  // its bound.
  EXPECT_EQ(last_answered, *row + STREAMS);
  EXPECT_LE(a->list_streams().size(), MAX_ENDED_ROWS + 1);
  auto d = a->drain_stream(*row);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->bytes == kept);
  EXPECT_TRUE(d->finished);
}

TEST(NetHostStreamRows, a_subscription_from_beyond_the_end_follows_every_live_chunk) {
  struct Case {
    std::uint64_t from_seq;
    std::uint64_t first_seq;  // the first seq the subscriber gets
  };
  // Four chunks (seq 0..3) are buffered when the subscription starts; seq 4 comes live.
  const Case cases[] = {{0, 0}, {2, 2},  {4, 4},
                        {5, 4}, {10, 4}, {std::numeric_limits<std::uint64_t>::max(), 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_seq);
    auto h = start_host();
    auto p = h->open_loopback_pair();
    ASSERT_TRUE(p.has_value());
    for (std::uint8_t i = 0; i < 4; ++i) {
      Bytes b{i};
      ASSERT_TRUE(h->send_stream(p->local, b, false).has_value());
      ASSERT_TRUE(wait_until([&] { return stream_info(*h, p->peer)->next_seq == i + 1u; }));
    }
    Client sub;
    ASSERT_TRUE(h->subscribe_stream(p->peer, sub.writer, c.from_seq).has_value());
    Bytes live{4};
    ASSERT_TRUE(h->send_stream(p->local, live, true).has_value());
    ASSERT_TRUE(sub.wait_for([](const auto& f) { return saw_eof(f); }));
    auto r = received(sub.frames(), p->peer);
    EXPECT_FALSE(r.gap_or_repeat);
    EXPECT_EQ(r.first_seq, c.first_seq);
    Bytes want;
    for (std::uint64_t s = c.first_seq; s <= 4; ++s) want.push_back(static_cast<std::uint8_t>(s));
    EXPECT_EQ(r.bytes, want);
    EXPECT_EQ(r.eof_next_seq, 5u);
  }
}

}  // namespace
}  // namespace qor::daemon
