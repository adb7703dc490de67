// A peer's stream credit against a host whose total is full: streams the host has not taken the
// end of keep counting against the peer's limit, waiting readers cost nothing until room is
// made, and room made wakes them all.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nethost_test_support.hpp"
#include "qor/testing/rss.hpp"

namespace qor::daemon {
namespace {

using namespace testing;
using qor::testing::rss_bytes;
using qor::testing::SANITIZED;

constexpr std::size_t MiB = 1u << 20;

TEST(NetHostStreamCredit, empty_streams_against_a_full_total_stay_at_the_limit_and_wake_nobody) {
  auto cfg = loopback_config();
  // The total is held by a tunnel's end: flow-capped chunks are never trimmed. A capped end
  // keeps at most its share of the capped part (three quarters of the bytes), so the total is
  // reached by the count of chunks: twelve full chunks, all the end's share holds.
  constexpr std::size_t CHUNKS = 12;
  const std::size_t held = CHUNKS * net::MAX_READ_CHUNK;
  cfg.host_byte_cap = 1 * MiB;
  cfg.host_chunk_cap = CHUNKS;
  auto hub = start_host(std::move(cfg));
  auto tunnel = hub->open_loopback_pair();
  ASSERT_TRUE(tunnel.has_value());
  hub->set_stream_cap(tunnel->peer, TUNNEL_FLOW_CAP);
  ASSERT_TRUE(hub->send_stream(tunnel->local, pattern(held), false).has_value());
  ASSERT_TRUE(wait_until([&] { return stream_info(*hub, tunnel->peer)->next_seq == CHUNKS; }));
  const std::size_t rss_before = rss_bytes();

  // Two peer connections open empty finished streams for as long as they get streams.
  constexpr int CONNS = 2;
  // The bound also ends an open that gets no place.
  auto peer = start_host(2s);
  std::vector<std::uint64_t> conns;
  for (int i = 0; i < CONNS; ++i) {
    auto d = peer->dial(hub->loopback_addr());
    for (int retry = 0; !d && retry < 3; ++retry) d = peer->dial(hub->loopback_addr());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    conns.push_back(d->conn_id);
  }
  std::atomic<std::uint64_t> opened{0};
  std::vector<std::thread> floods;
  for (auto conn : conns) {
    floods.emplace_back([&, conn] {
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < until) {
        auto s = peer->open_stream(conn);
        if (!s) continue;  // no place: the bound ends the open
        if (peer->send_stream(*s, {}, true)) ++opened;
      }
    });
  }
  for (auto& f : floods) f.join();
  const std::uint64_t limit = CONNS * net::quic_transport_config()->max_streams_bidi;
  EXPECT_LE(opened.load(), limit);
  ASSERT_TRUE(wait_until([&] { return hub->list_streams().size() >= 2 + opened.load(); }));
  EXPECT_LE(hub->list_streams().size(), 2 + limit);
  if (!SANITIZED) {
    EXPECT_LT(rss_bytes(), rss_before + 64 * MiB);
  }

  // Every reader waits for room; while nothing changes, none of them wakes.
  std::this_thread::sleep_for(200ms);
  const std::uint64_t woken = hub->reader_room_wakeups();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(hub->reader_room_wakeups(), woken);

  // Room made wakes them: every stream reads its end, and its place comes back to the peer.
  EXPECT_EQ(drain_all(*hub, tunnel->peer, 2s).size(), held);
  ASSERT_TRUE(wait_until([&] {
    std::size_t ended = 0;
    for (auto& s : hub->list_streams())
      if (s.finished) ++ended;
    return ended >= opened.load();
  }));
  auto again = peer->open_stream(conns[0]);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

}  // namespace
}  // namespace qor::daemon
