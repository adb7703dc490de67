// Memory a host keeps for what peers send, with small configured caps: one stream's bytes, the
// total of all streams (the oldest chunks of all streams go first, awaited chunks and flow-capped
// streams never), what the count counts (blocks, overheads, receive buffers, chunks), how the
// flow-capped ends share the total, and the QUIC state of a stream whose connection has closed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "nethost_test_support.hpp"
#include "qor/platform/memory_trim.hpp"
#include "qor/platform/process.hpp"
#include "qor/testing/rss.hpp"

namespace qor::daemon {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t KiB = 1024;

NetHostRef host_with_caps(std::size_t stream_cap, std::size_t total_cap,
                          std::chrono::milliseconds bound = DEFAULT_OP_BOUND) {
  auto c = loopback_config(bound);
  c.stream_byte_cap = stream_cap;
  c.host_byte_cap = total_cap;
  return start_host(std::move(c));
}

bool is_suffix(const Bytes& part, const Bytes& whole) {
  return part.size() <= whole.size() &&
         std::equal(part.begin(), part.end(), whole.end() - static_cast<long>(part.size()));
}

// Sends `data` on the pair's local end, finishes, and waits until the peer end has read it all.
void deliver(NetHost& h, const LoopbackPair& p, const Bytes& data) {
  ASSERT_TRUE(h.send_stream(p.local, data, true).has_value());
  ASSERT_TRUE(wait_until([&] { return stream_info(h, p.peer)->finished; }, 20s));
}

TEST(NetHostStreamCaps, one_stream_keeps_its_newest_bytes_up_to_its_cap) {
  auto h = host_with_caps(256 * KiB, HOST_BYTE_CAP);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  const Bytes data = pattern(1024 * KiB, 1);
  deliver(*h, *p, data);
  Bytes kept = drain_all(*h, p->peer, 5s);
  EXPECT_LE(kept.size(), 256 * KiB);
  EXPECT_GE(kept.size(), 256 * KiB - PIPE_BUFFER);  // whole chunks only
  EXPECT_TRUE(is_suffix(kept, data));
}

// A piece that is not a whole read takes a block near its size, of a class a quarter of a power
// of two apart (below the smallest class, exactly its size), and counts that block's whole size;
// a drain gives it back. The same sizes come again, so a block the pool kept serves the next.
TEST(NetHostStreamCaps, a_short_piece_takes_a_block_near_its_size_and_counts_all_of_it) {
  struct Case {
    std::size_t piece, block;
  };
  auto h = host_with_caps(STREAM_BYTE_CAP, HOST_BYTE_CAP);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  for (int round = 0; round < 2; ++round) {
    for (const Case c :
         {Case{1, 1}, Case{4095, 4095}, Case{4096, 4096}, Case{4097, 5120}, Case{5000, 5120},
          Case{12289, 14336}, Case{40000, 40960}, Case{65535, 65536}, Case{65536, 65536}}) {
      const Bytes data = pattern(c.piece, static_cast<std::uint32_t>(c.piece % 251));
      ASSERT_TRUE(h->send_stream(p->local, data, false).has_value());
      ASSERT_TRUE(wait_until([&] { return h->kept().payload == c.piece; }, 20s))
          << c.piece << ": " << h->kept().payload;
      const auto k = h->kept();
      EXPECT_EQ(k.chunks, 1u) << c.piece;
      EXPECT_EQ(k.bytes, c.block + CHUNK_OVERHEAD) << c.piece;
      auto d = h->drain_stream(p->peer);
      ASSERT_TRUE(d.has_value());
      EXPECT_TRUE(d->bytes == data) << c.piece;
      EXPECT_EQ(h->kept().bytes, 0u) << c.piece;
    }
  }
}

TEST(NetHostStreamCaps, the_total_drops_the_oldest_chunks_of_all_streams_first) {
  const std::size_t total = 1024 * KiB;
  auto h = host_with_caps(STREAM_BYTE_CAP, total);
  auto older = h->open_loopback_pair();
  auto newer = h->open_loopback_pair();
  ASSERT_TRUE(older && newer);
  const Bytes a = pattern(640 * KiB, 2), b = pattern(640 * KiB, 3);
  deliver(*h, *older, a);
  deliver(*h, *newer, b);
  // The newer stream arrived last: it keeps everything, the older one gave up its oldest chunks.
  Bytes kept_b = drain_all(*h, newer->peer, 5s);
  Bytes kept_a = drain_all(*h, older->peer, 5s);
  EXPECT_TRUE(kept_b == b);
  EXPECT_TRUE(is_suffix(kept_a, a));
  EXPECT_LT(kept_a.size(), a.size());
  EXPECT_LE(kept_a.size() + kept_b.size(), total);
  EXPECT_GE(kept_a.size() + kept_b.size(), total - PIPE_BUFFER);
}

TEST(NetHostStreamCaps, chunks_a_subscriber_still_waits_for_are_never_trimmed) {
  const std::size_t total = 1024 * KiB;
  auto h = host_with_caps(STREAM_BYTE_CAP, total);
  auto watched = h->open_loopback_pair();
  auto plain = h->open_loopback_pair();
  ASSERT_TRUE(watched && plain);
  Client late(30s, /*reading=*/false);
  ASSERT_TRUE(h->subscribe_stream(watched->peer, late.writer, 0).has_value());
  const Bytes a = pattern(640 * KiB, 4), b = pattern(640 * KiB, 5);
  deliver(*h, *watched, a);
  deliver(*h, *plain, b);
  // The total came out of the unwatched stream (and of chunks already fed), never out of what the
  // subscriber had still to take.
  late.start_reading();
  ASSERT_TRUE(late.wait_for([](const auto& f) { return saw_eof(f); }, 20s));
  auto r = received(late.frames(), watched->peer);
  EXPECT_FALSE(r.gap_or_repeat);
  EXPECT_TRUE(r.bytes == a);
  Bytes kept_b = drain_all(*h, plain->peer, 5s);
  EXPECT_TRUE(is_suffix(kept_b, b));
  EXPECT_LT(kept_b.size(), b.size());
}

TEST(NetHostStreamCaps, a_flow_capped_stream_pauses_at_its_share_and_loses_nothing) {
  const std::size_t total = 512 * KiB;
  auto h = host_with_caps(STREAM_BYTE_CAP, total);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  h->set_stream_cap(p->peer, 100000);  // far above what the total lets it keep
  const Bytes data = pattern(2048 * KiB, 6);
  std::thread sender([&] { EXPECT_TRUE(h->send_stream(p->local, data, true).has_value()); });
  // The reader stops at the capped streams' reserve, the whole of it its own (one chunk past it
  // at most); the rest waits in the pipe and in the sender.
  const std::size_t share = capped_reserve(total);
  const std::size_t chunk = PIPE_BUFFER + CHUNK_OVERHEAD;
  ASSERT_TRUE(wait_until([&] { return stream_info(*h, p->peer)->next_seq >= share / chunk; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(h->kept().capped_bytes, share + chunk);
  auto first = h->drain_stream(p->peer);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->finished);
  EXPECT_LE(first->bytes.size(), share + PIPE_BUFFER);
  Bytes got = first->bytes;
  Bytes rest = drain_all(*h, p->peer);
  got.insert(got.end(), rest.begin(), rest.end());
  sender.join();
  EXPECT_TRUE(got == data);
}

TEST(NetHostStreamCaps, a_peer_that_fills_streams_and_leaves_cannot_starve_a_tunnel) {
  // The total scaled down from the daemon's (80 streams of 1 MiB into 48 MiB, as 80 of 8 MiB
  // into 256 MiB): the peer sends more than the total and leaves, its chunks never taken.
  const std::size_t total = 48u << 20;
  // The bound is each send's and each wait's: on a loaded machine 80 MiB one way and 16 MiB each
  // way through the tunnel may take a minute.
  auto a = host_with_caps(STREAM_BYTE_CAP, total, 120s);
  auto b = start_host(120s);
  auto d = b->dial(a->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const Bytes fill = pattern(1u << 20, 9);
  for (int i = 0; i < 80; ++i) {
    auto s = b->open_stream(d->conn_id);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(b->send_stream(*s, fill, true).has_value());
  }
  ASSERT_TRUE(wait_until(
      [&] {
        std::size_t done = 0;
        for (auto& s : a->list_streams())
          if (s.finished) ++done;
        return done == 80;
      },
      60s));
  b.reset();
  // Both ends of a tunnel still buffer their whole cap: 256 chunks of 64 KiB, 16 MiB each way,
  // sent before anyone drains.
  auto p = a->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  a->set_stream_cap(p->local, TUNNEL_FLOW_CAP);
  a->set_stream_cap(p->peer, TUNNEL_FLOW_CAP);
  const Bytes there = pattern(TUNNEL_FLOW_CAP * PIPE_BUFFER, 10);
  const Bytes back = pattern(TUNNEL_FLOW_CAP * PIPE_BUFFER, 11);
  std::thread up([&] {
    auto r = a->send_stream(p->local, there, true);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  });
  std::thread down([&] {
    auto r = a->send_stream(p->peer, back, true);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  });
  up.join();
  down.join();
  EXPECT_TRUE(drain_all(*a, p->peer, 120s) == there);
  EXPECT_TRUE(drain_all(*a, p->local, 120s) == back);
}

// Sends of any size fill a capped end's chunks whole: its 256 chunks hold 256 x 64 KiB before
// a sender has to wait, and what it holds comes out whole, in order, with a clean end.
TEST(NetHostStreamCaps, a_capped_end_holds_its_whole_cap_whatever_the_sizes_of_the_sends) {
  struct Case {
    std::size_t piece;
    std::size_t total;
  };
  for (const Case c : {Case{1000, 3'000'000}, Case{1000, TUNNEL_FLOW_CAP * PIPE_BUFFER},
                       Case{60'000, TUNNEL_FLOW_CAP * PIPE_BUFFER}, Case{1, 200'000}}) {
    SCOPED_TRACE(::testing::Message() << c.piece << "-byte sends, " << c.total << " bytes");
    auto h = start_host(2000ms);
    auto p = h->open_loopback_pair();
    ASSERT_TRUE(p.has_value());
    h->set_stream_cap(p->local, TUNNEL_FLOW_CAP);
    h->set_stream_cap(p->peer, TUNNEL_FLOW_CAP);
    const Bytes data = pattern(c.total, static_cast<std::uint32_t>(c.piece));
    for (std::size_t off = 0; off < data.size(); off += c.piece) {
      const std::size_t n = std::min(c.piece, data.size() - off);
      auto r = h->send_stream(p->local, std::span(data).subspan(off, n), false);
      ASSERT_TRUE(r.has_value()) << "at byte " << off << ": " << r.error().message();
    }
    ASSERT_TRUE(h->send_stream(p->local, {}, true).has_value());
    auto info = stream_info(*h, p->peer);
    ASSERT_TRUE(info.has_value());
    EXPECT_LE(info->next_seq, (c.total + PIPE_BUFFER - 1) / PIPE_BUFFER);
    Bytes got;
    for (;;) {
      auto d = h->drain_stream(p->peer, 100'000);
      ASSERT_TRUE(d.has_value());
      got.insert(got.end(), d->bytes.begin(), d->bytes.end());
      if (d->finished) {
        EXPECT_FALSE(d->error.has_value());
        break;
      }
      if (d->bytes.empty()) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// A capped end fills its chunks whole from small sends before anyone takes a byte, then goes on
// filling from its ring while a receiver takes a chunk at a time: every byte arrives once, in
// order, whichever way it went (handed over or through the ring).
TEST(NetHostStreamCaps, small_sends_past_the_cap_arrive_in_order_through_the_ring) {
  auto h = start_host();
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  h->set_stream_cap(p->peer, 4);
  const Bytes data = pattern(8u << 20, 21);
  std::thread sender([&] {
    for (std::size_t off = 0; off < data.size(); off += 777) {
      const std::size_t n = std::min<std::size_t>(777, data.size() - off);
      auto r = h->send_stream(p->local, std::span(data).subspan(off, n), false);
      if (!r) {
        ADD_FAILURE() << "at byte " << off << ": " << r.error().message();
        return;
      }
    }
    EXPECT_TRUE(h->send_stream(p->local, {}, true).has_value());
  });
  // Four whole chunks before the first drain.
  EXPECT_TRUE(wait_until([&] { return h->kept().payload >= 4 * PIPE_BUFFER; }, 30s))
      << h->kept().payload;
  Bytes got;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto d = h->drain_stream(p->peer, 1);  // one chunk at a time
    ASSERT_TRUE(d.has_value());
    got.insert(got.end(), d->bytes.begin(), d->bytes.end());
    if (d->finished) break;
    if (d->bytes.empty()) std::this_thread::sleep_for(100us);
  }
  sender.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Tunnels that hold what nobody takes never stop another from moving: twenty ends fill what
// they may and stay undrained (their senders fail at the bound); a twenty-first tunnel with a
// receiver still carries its bytes exactly, and the total holds.
TEST(NetHostStreamCaps, undrained_tunnels_leave_room_for_a_drained_one) {
  auto h = start_host(3000ms);
  const Bytes fill = pattern(TUNNEL_FLOW_CAP * PIPE_BUFFER, 30);
  std::vector<LoopbackPair> full;
  for (int i = 0; i < 20; ++i) {
    auto p = h->open_loopback_pair();
    ASSERT_TRUE(p.has_value());
    h->set_stream_cap(p->local, TUNNEL_FLOW_CAP);
    h->set_stream_cap(p->peer, TUNNEL_FLOW_CAP);
    full.push_back(*p);
  }
  {
    std::vector<std::thread> senders;
    for (auto& p : full)
      senders.emplace_back([&h, &fill, p] { (void)h->send_stream(p.local, fill, false); });
    for (auto& t : senders) t.join();
  }
  const auto held = h->kept();
  EXPECT_LE(held.capped_bytes, capped_ceiling(HOST_BYTE_CAP));
  EXPECT_LE(held.bytes, HOST_BYTE_CAP);
  std::printf("20 undrained tunnels hold %zu MiB (%zu MiB counted)\n", held.payload >> 20,
              held.capped_bytes >> 20);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  h->set_stream_cap(p->local, TUNNEL_FLOW_CAP);
  h->set_stream_cap(p->peer, TUNNEL_FLOW_CAP);
  const Bytes data = pattern(4u << 20, 31);
  std::thread sender([&] {
    // In pieces, as the hub's clients send: each within the bound.
    for (std::size_t off = 0; off < data.size(); off += PIPE_BUFFER) {
      auto r = h->send_stream(p->local, std::span(data).subspan(off, PIPE_BUFFER), false);
      ASSERT_TRUE(r.has_value()) << "at byte " << off << ": " << r.error().message();
    }
    EXPECT_TRUE(h->send_stream(p->local, {}, true).has_value());
  });
  Bytes got = drain_all(*h, p->peer, 60s);
  sender.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_LE(h->kept().bytes, HOST_BYTE_CAP);
}

// A chunk counts the memory it keeps, its bookkeeping too: a flood of one-byte streams is held
// to the host's count of chunks, and each counts at least its overhead.
TEST(NetHostStreamCaps, one_byte_chunks_are_bounded_by_the_host_count_of_chunks) {
  // 1,500 opens, each past the first hundred waiting for a stream the far host has taken: on a
  // loaded machine one of those waits may pass the usual 10 s bound.
  auto cfg = loopback_config(60s);
  cfg.host_chunk_cap = 300;
  auto a = start_host(std::move(cfg));
  auto b = start_host(60s);
  auto d = b->dial(a->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  const Bytes one{'x'};
  constexpr int STREAMS = 1500;
  for (int i = 0; i < STREAMS; ++i) {
    auto s = b->open_stream(d->conn_id);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(b->send_stream(*s, one, true).has_value());
  }
  ASSERT_TRUE(wait_until(
      [&] {
        std::size_t done = 0;
        for (auto& s : a->list_streams())
          if (s.finished) ++done;
        return done == STREAMS;
      },
      60s));
  const auto k = a->kept();
  EXPECT_LE(k.chunks, 300u);
  EXPECT_GE(k.chunks, 250u);  // the newest stay
  EXPECT_GE(k.bytes, k.chunks * (1 + CHUNK_OVERHEAD));
}

// A peer in a process of its own (so its memory is not in ours): `conns` connections of
// `streams` streams that each get `each` bytes nobody reads. Sent once it said so; ends with the
// object.
class RemotePeer {
 public:
  RemotePeer(NetHost& to, int conns, int streams, std::size_t each) {
    auto addr = to.loopback_addr();
    if (addr.addrs.empty()) throw std::runtime_error("no loopback address");
    auto in = platform::make_pipe();
    auto out = platform::make_pipe();
    if (!in || !out) throw std::runtime_error("pipe");
    platform::ProcessSpec spec;
    spec.program = QOR_NET_PEER;
    spec.args = {to.node_id_hex(), addr.addrs.front().text, std::to_string(conns),
                 std::to_string(streams), std::to_string(each)};
    spec.stdin_fd = in->read.get();
    spec.stdout_fd = out->write.get();
    auto child = platform::spawn_process(spec);
    if (!child) throw std::runtime_error(child.error().message());
    child_ = std::move(*child);
    stdin_ = std::move(in->write);
    stdout_ = std::move(out->read);
  }
  ~RemotePeer() {
    stdin_.reset();
    (void)child_.wait();
  }
  // Whether it has ended (it ends early only when a dial, open or send failed).
  bool ended() {
    auto r = child_.try_wait();
    return !r || r->has_value();
  }
  bool sent() {
    char said[5] = {};
    return ::read(stdout_.get(), said, 4) == 4 && std::string(said) == "sent";
  }

 private:
  platform::ChildProcess child_;
  platform::UniqueFd stdin_, stdout_;
};

// Waits until the streams of `peer` have put `payload` bytes in `a`'s chunks; returns the most
// the host counted against its caps meanwhile. Looked at every 50 ms: each look locks every row.
std::size_t await_payload(NetHost& a, RemotePeer& peer, std::size_t payload) {
  std::size_t peak = 0;
  for (auto end = std::chrono::steady_clock::now() + 240s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    auto k = a.kept();
    peak = std::max(peak, k.bytes);
    if (k.payload == payload || peer.ended()) break;
  }
  return peak;
}

std::size_t grown_since(std::size_t start) {
  const std::size_t now = qor::testing::rss_bytes();
  return now > start ? now - start : 0;
}

// What the host keeps for unread streams is what it counts: 40 connections of 100 streams with
// 30,000 bytes each that nobody reads keep no receive buffer beside their chunks. The count stays
// within the total, and the resident size grows by at most all the host counts (the chunks, the
// streams' own state, the free slabs kept for reuse) and 48 MiB.
TEST(NetHostStreamCaps, unread_streams_keep_no_more_than_the_host_counts) {
  constexpr int CONNS = 40, STREAMS = 100;
  constexpr std::size_t EACH = 30'000;
  constexpr std::size_t STREAM_COUNT = std::size_t{CONNS} * STREAMS;
  auto a = start_host();
  const std::size_t rss_start = qor::testing::rss_bytes();
  RemotePeer peer(*a, CONNS, STREAMS, EACH);
  const std::size_t peak = await_payload(*a, peer, STREAM_COUNT * EACH);
  ASSERT_EQ(a->kept().payload, STREAM_COUNT * EACH) << "the peer ended early: " << peer.ended();
  ASSERT_TRUE(peer.sent());
  const auto k = a->kept();
  const std::size_t grown = grown_since(rss_start);
  EXPECT_LE(peak, HOST_BYTE_CAP);
  EXPECT_GE(k.bytes, STREAM_COUNT * EACH + k.chunks * CHUNK_OVERHEAD);
  EXPECT_EQ(k.state_bytes, STREAM_COUNT * STREAM_STATE);
  EXPECT_LE(k.pooled_bytes, net::SLAB_POOL_BYTES);
  if (qor::testing::SANITIZED) GTEST_SKIP() << "the sanitizers' allocators keep freed memory";
  EXPECT_LE(grown, k.all() + (48u << 20))
      << "resident +" << (grown >> 20) << " MiB for " << (k.all() >> 20) << " MiB counted";
  std::printf("resident +%zu MiB for %zu MiB counted (%zu chunks, %zu state, %zu pooled)\n",
              grown >> 20, k.all() >> 20, k.bytes >> 20, k.state_bytes >> 20, k.pooled_bytes >> 20);
}

// The state the host counts for a stream is what one keeps: 40 connections of 100 streams of one
// unread byte each grow the resident size by about what the host counts for them, neither much
// more nor much less.
TEST(NetHostStreamCaps, the_state_of_unread_streams_is_counted_as_it_is_kept) {
  constexpr int CONNS = 40, STREAMS = 100;
  constexpr std::size_t STREAM_COUNT = std::size_t{CONNS} * STREAMS;
  constexpr std::size_t SLACK = 16u << 20;
  auto a = start_host();
  // What earlier tests freed goes back first, so that it does not hide what these streams take.
  platform::trim_memory_now();
  const std::size_t rss_start = qor::testing::rss_bytes();
  RemotePeer peer(*a, CONNS, STREAMS, 1);
  (void)await_payload(*a, peer, STREAM_COUNT);
  ASSERT_EQ(a->kept().payload, STREAM_COUNT) << "the peer ended early: " << peer.ended();
  ASSERT_TRUE(peer.sent());
  const auto k = a->kept();
  const std::size_t grown = grown_since(rss_start);
  EXPECT_EQ(k.state_bytes, STREAM_COUNT * STREAM_STATE);
  std::printf("resident +%zu KiB for %zu KiB counted (%zu chunks, %zu state, %zu pooled)\n",
              grown >> 10, k.all() >> 10, k.bytes >> 10, k.state_bytes >> 10, k.pooled_bytes >> 10);
  if (qor::testing::SANITIZED) GTEST_SKIP() << "the sanitizers' allocators keep more";
  EXPECT_LE(grown, k.all() + SLACK)
      << "resident +" << (grown >> 10) << " KiB for " << (k.all() >> 10) << " KiB counted";
  EXPECT_LE(k.state_bytes, grown + SLACK)
      << "resident +" << (grown >> 10) << " KiB for " << (k.state_bytes >> 10)
      << " KiB of stream state counted";
}

TEST(NetHostStreamCaps, a_stream_whose_connection_closed_lets_go_of_its_quic_state) {
  // A short idle limit, so the end is seen even when the peer's close packet is lost.
  auto quick = std::make_shared<net::TransportConfig>();
  quick->keep_alive = 500ms;
  quick->idle_timeout = 3s;
  auto cfg = loopback_config();
  cfg.transport = quick;
  auto a = start_host(std::move(cfg));
  auto b = start_host();
  auto d = a->dial(b->loopback_addr());
  ASSERT_TRUE(d.has_value());
  auto s = a->open_stream(d->conn_id);
  ASSERT_TRUE(s.has_value());
  Bytes hello{'h', 'i'};
  ASSERT_TRUE(a->send_stream(*s, hello, false).has_value());
  b.reset();
  ASSERT_TRUE(wait_until([&] { return a->conn_count() == 0; }, 20s));
  // The row stays, finished, and its sending half is gone: sends fail at once with a clear text.
  ASSERT_TRUE(wait_until([&] { return stream_info(*a, *s)->finished; }));
  ASSERT_TRUE(wait_until([&] { return !a->send_stream(*s, hello, false).has_value(); }));
  auto r = a->send_stream(*s, hello, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stream is closed for sending");
}

}  // namespace
}  // namespace qor::daemon
