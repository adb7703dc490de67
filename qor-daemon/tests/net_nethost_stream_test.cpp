// Streams of a host: QUIC streams between two hosts and loopback pipe pairs, chunks and their
// replay, flow caps, drains at a byte limit, resumed sends, subscribers that lag or never read,
// and the ends of a stream.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>

#include "nethost_test_support.hpp"
#include "qor/daemon/net/send_block.hpp"
#include "qor/daemon/net/send_budget.hpp"

namespace qor::daemon {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;
using platform::IoResult;

TEST(NetHostStream, unknown_ids_give_their_texts) {
  auto h = start_host();
  auto o = h->open_stream(7);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().message(), "no such conn 7");
  EXPECT_EQ(o.error().kind, platform::IoKind::NotFound);
  Bytes one{1};
  auto s = h->send_stream(9, one, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "no such stream 9");
  Client c;
  auto sub = h->subscribe_stream(9, c.writer, 0);
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().message(), "no such stream 9");
  EXPECT_FALSE(h->drain_stream(9).has_value());
  h->unsubscribe_stream(9, c.writer);
  h->set_stream_cap(9, 5);
  h->release_stream(9);
}

// Two hosts, the first dialled to the second, with a stream it opened.
struct DialledStream {
  NetHostRef a, b;
  std::uint64_t stream = 0;
};
void dial_and_open(DialledStream& out, std::chrono::milliseconds bound) {
  out.a = start_host(bound);
  out.b = start_host(bound);
  auto d = out.a->dial(out.b->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto s = out.a->open_stream(d->conn_id);
  ASSERT_TRUE(s.has_value());
  out.stream = *s;
}

TEST(NetHostStream, sixteen_mebibytes_each_way_between_two_hosts) {
  // The bound is each send's and each wait's: on a loaded machine 16 MiB may take a minute.
  DialledStream ds;
  ASSERT_NO_FATAL_FAILURE(dial_and_open(ds, 120s));
  auto &a = ds.a, &b = ds.b;
  const auto sa = &ds.stream;
  EXPECT_EQ(*sa, 1u);
  a->set_stream_cap(*sa, TUNNEL_FLOW_CAP);
  const Bytes there = pattern(16u << 20, 1), back = pattern(16u << 20, 2);
  std::thread sender([&] { EXPECT_TRUE(a->send_stream(*sa, there, true).has_value()); });
  auto found = first_stream(*b);
  ASSERT_TRUE(found.has_value());
  const std::uint64_t sb = *found;
  b->set_stream_cap(sb, TUNNEL_FLOW_CAP);
  auto info = stream_info(*b, sb);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->initiated_locally);
  EXPECT_EQ(info->remote_id_hex, a->node_id_hex());
  std::thread replier([&] { EXPECT_TRUE(b->send_stream(sb, back, true).has_value()); });
  EXPECT_TRUE(drain_all(*b, sb, 120s) == there);
  EXPECT_TRUE(drain_all(*a, *sa, 120s) == back);
  sender.join();
  replier.join();
  auto end = b->drain_stream(sb);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->finished);
  EXPECT_FALSE(end->error.has_value());
  // Each send went partly straight into its stream's buffer and partly through the runtime,
  // under charges of the budget: once the peer acknowledged everything, none is left.
  EXPECT_TRUE(
      wait_until([&] { return a->send_budget().held() == 0 && b->send_budget().held() == 0; }, 30s))
      << a->send_budget().held() << " and " << b->send_budget().held() << " still charged";
}

TEST(NetHostStream, shared_sends_arrive_whole_and_their_blocks_come_back_once_acknowledged) {
  release_kept_send_blocks();
  DialledStream ds;
  ASSERT_NO_FATAL_FAILURE(dial_and_open(ds, 120s));
  auto &a = ds.a, &b = ds.b;
  const auto sa = &ds.stream;
  constexpr std::size_t PIECE = 1u << 20, PIECES = 8;
  const Bytes there = pattern(PIECE * PIECES, 3);
  std::set<const std::uint8_t*> blocks;
  std::thread sender([&] {
    for (std::size_t i = 0; i < PIECES; ++i) {
      auto block = SendBlock::take(PIECE);
      std::memcpy(block.data(), there.data() + i * PIECE, PIECE);
      blocks.insert(block.data());
      const auto bytes = std::move(block).share(PIECE);
      EXPECT_TRUE(a->send_stream_shared(*sa, bytes, i + 1 == PIECES).has_value());
    }
  });
  auto found = first_stream(*b);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(drain_all(*b, *found, 120s) == there);
  sender.join();
  // Every block comes back to the pool once the peer acknowledged its last byte.
  EXPECT_TRUE(wait_until([&] { return send_blocks_kept() == blocks.size(); }, 30s))
      << send_blocks_kept() << " of " << blocks.size() << " blocks back";
}

TEST(NetHostStream, loopback_pair_ends_are_one_pipe_seen_from_both_sides) {
  auto h = start_host();
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(h->conn_count(), 1u);
  auto local = stream_info(*h, p->local), peer = stream_info(*h, p->peer);
  ASSERT_TRUE(local && peer);
  EXPECT_EQ(local->conn_id, peer->conn_id);
  EXPECT_TRUE(local->initiated_locally);
  EXPECT_FALSE(peer->initiated_locally);
  EXPECT_EQ(local->remote_id_hex, h->node_id_hex());
  // 204850 + 27 bytes, drained at a frame-sized limit: whole chunks, nothing lost.
  const Bytes data = pattern(204850 + 27, 3);
  Bytes nothing;
  EXPECT_TRUE(h->send_stream(p->local, nothing, false).has_value());
  std::thread sender([&] {
    EXPECT_TRUE(h->send_stream(p->local, std::span(data).first(204850), false).has_value());
    EXPECT_TRUE(h->send_stream(p->local, std::span(data).subspan(204850), true).has_value());
  });
  Bytes got;
  bool finished = false;
  ASSERT_TRUE(wait_until([&] {
    auto d = h->drain_stream(p->peer, 100000);
    if (!d) return true;
    EXPECT_LE(d->bytes.size(), std::max<std::size_t>(100000, net::MAX_READ_CHUNK));
    got.insert(got.end(), d->bytes.begin(), d->bytes.end());
    finished = d->finished;
    return finished;
  }));
  sender.join();
  EXPECT_TRUE(got == data);
  auto after = h->drain_stream(p->peer);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->bytes.empty());
  EXPECT_TRUE(after->finished);
  // A subscriber of the finished end from its next seq gets only the end.
  Client c;
  auto info = stream_info(*h, p->peer);
  ASSERT_TRUE(h->subscribe_stream(p->peer, c.writer, info->next_seq).has_value());
  ASSERT_TRUE(c.wait_count(1));
  auto r = received(c.frames(), p->peer);
  EXPECT_TRUE(r.eof);
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_EQ(r.eof_next_seq, info->next_seq);
}

TEST(NetHostStream, racing_pair_opens_never_mix_ends) {
  auto h = start_host();
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(kThreads * kEach);
  std::vector<std::thread> ts;
  auto lb = h->dial_loopback();
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto p = h->open_loopback_pair();
        ASSERT_TRUE(p.has_value());
        pairs[t * kEach + i] = {p->local, p->peer};
        (void)h->open_stream(lb.conn_id);  // a plain open on the same connection meanwhile
      }
    });
  }
  for (auto& t : ts) t.join();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto [local, peer] = pairs[i];
    Bytes tag{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    ASSERT_TRUE(h->send_stream(local, tag, true).has_value());
    EXPECT_TRUE(drain_all(*h, peer, 5s) == tag) << "pair " << i;
  }
}

TEST(NetHostStream, flow_cap_keeps_exactly_its_chunks_and_a_resumed_send_delivers_each_byte_once) {
  // A bound long enough for the reader to reach the cap on a loaded machine.
  auto h = start_host(3s);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  h->set_stream_cap(p->peer, 256);
  // More than 256 chunks of the pipe's reads plus its own buffer: the send cannot finish.
  const Bytes data = pattern(256 * PIPE_BUFFER + 4 * PIPE_BUFFER, 4);
  auto first = h->send_stream(p->local, data, true, 77);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), op_bound_text(3s));
  EXPECT_TRUE(wait_until([&] { return stream_info(*h, p->peer)->next_seq >= 256; }));
  auto info = stream_info(*h, p->peer);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->next_seq, 256u);
  // One drain takes every kept chunk and lets reading resume.
  auto d = h->drain_stream(p->peer);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->finished);
  Bytes got = d->bytes;
  EXPECT_TRUE(wait_until([&] { return stream_info(*h, p->peer)->next_seq > 256; }));
  // The retry under the same op_id sends only what did not go out.
  std::thread drainer([&] {
    Bytes rest = drain_all(*h, p->peer);
    got.insert(got.end(), rest.begin(), rest.end());
  });
  auto second = h->send_stream(p->local, data, true, 77);
  EXPECT_TRUE(second.has_value()) << second.error().message();
  drainer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(NetHostStream, a_sender_held_at_a_capped_end_goes_on_at_each_drain_and_wakes_no_reader) {
  // Four times what a tunnel's end keeps, drained only once the end is full: the sender waits at
  // the cap again and again, and each drain lets it hand over more. Its reader has nothing to
  // move meanwhile and is never woken for room.
  auto h = start_host(60s);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  h->set_stream_cap(p->peer, TUNNEL_FLOW_CAP);
  const Bytes data = pattern(4 * TUNNEL_FLOW_CAP * net::MAX_READ_CHUNK, 6);
  const std::uint64_t woken = h->reader_room_wakeups();
  std::atomic<bool> done{false}, ok{false};
  std::thread sender([&] {
    ok = h->send_stream(p->local, data, false).has_value();
    done = true;
  });
  Bytes got;
  std::size_t full = 0;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (got.size() < data.size() && std::chrono::steady_clock::now() < until) {
    if (wait_until([&] { return done || h->kept().chunks >= TUNNEL_FLOW_CAP; }, 10s) && !done)
      ++full;
    auto d = h->drain_stream(p->peer);
    ASSERT_TRUE(d);
    got.insert(got.end(), d->bytes.begin(), d->bytes.end());
  }
  sender.join();
  EXPECT_TRUE(ok);
  EXPECT_GE(full, 3u);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(h->reader_room_wakeups(), woken);
}

// Drains `id` a chunk at a time with a pause every few drains, until its end or `within`:
// the bytes it took, and the most chunks the end kept at once.
std::pair<Bytes, std::uint64_t> drain_slowly(NetHost& h, std::uint64_t id,
                                             std::chrono::seconds within) {
  Bytes got;
  std::uint64_t taken = 0, most_kept = 0;
  const auto end = std::chrono::steady_clock::now() + within;
  for (std::size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
    if (i % 4 == 0) std::this_thread::sleep_for(1ms);
    auto info = stream_info(h, id);
    EXPECT_TRUE(info);
    if (!info) break;
    most_kept = std::max(most_kept, info->next_seq - taken);
    auto d = h.drain_stream(id, 1);
    EXPECT_TRUE(d);
    if (!d) break;
    if (!d->bytes.empty()) ++taken;
    got.insert(got.end(), d->bytes.begin(), d->bytes.end());
    if (d->finished) break;
  }
  return {std::move(got), most_kept};
}

TEST(NetHostStream, sends_handed_over_or_through_the_ring_keep_their_order_and_the_cap) {
  // A reader with room takes a send's bytes straight away; at its cap they wait in the ring. A
  // drainer that takes one chunk at a time and now and then pauses makes sends switch between the
  // two ways, in pieces that do and do not fill a ring.
  auto h = start_host();
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  constexpr std::uint64_t CAP = 3;
  h->set_stream_cap(p->peer, CAP);
  const std::size_t sizes[] = {1,      3, PIPE_BUFFER - 1, PIPE_BUFFER, PIPE_BUFFER + 1,
                               200000, 7, 2 * PIPE_BUFFER, 5,           3 * PIPE_BUFFER + 2};
  const Bytes data = pattern(6u << 20, 9);
  std::thread sender([&] {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
      ASSERT_TRUE(h->send_stream(p->local, std::span(data).subspan(at, n), false).has_value());
      at += n;
    }
    ASSERT_TRUE(h->send_stream(p->local, {}, true).has_value());
  });
  auto [got, most_kept] = drain_slowly(*h, p->peer, 30s);
  sender.join();
  EXPECT_LE(most_kept, CAP);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Bytes written into the places a filled send hands out: the text's bytes in order, or (for
// `fail_after`) that many of them and then a refusal.
NetHost::FillBytes fill_from(std::span<const std::uint8_t> bytes,
                             std::size_t fail_after = SIZE_MAX) {
  return [bytes, fail_after](std::span<const std::span<std::uint8_t>> places) {
    std::size_t at = 0;
    for (auto place : places) {
      const std::size_t n = std::min(place.size(), bytes.size() - at);
      if (at + n > fail_after) {
        std::memcpy(place.data(), bytes.data() + at, fail_after - at);
        return false;
      }
      std::memcpy(place.data(), bytes.data() + at, n);
      at += n;
    }
    return at == bytes.size();
  };
}

TEST(NetHostStream, filled_sends_land_whole_in_order_and_a_refused_fill_sends_nothing) {
  // The same drainer as above, with sends whose bytes are written into the end's own blocks:
  // sizes that do and do not fill a block, start inside a chunk's free rest or past it, and
  // every few sends one whose fill gives up half-way and must leave no trace.
  auto h = start_host();
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  constexpr std::uint64_t CAP = 3;
  h->set_stream_cap(p->peer, CAP);
  const std::size_t sizes[] = {1,
                               net::MAX_READ_CHUNK,
                               net::MAX_READ_CHUNK + 1,
                               3 * net::MAX_READ_CHUNK - 5,
                               7,
                               PIPE_BUFFER + 1,
                               200000,
                               1u << 20};
  const Bytes data = pattern(12u << 20, 11);
  const auto handle = h->stream_handle(p->local);
  ASSERT_TRUE(handle);
  std::atomic<int> refused{0};
  std::thread sender([&] {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
      const auto piece = std::span(data).subspan(at, n);
      if (i % 3 == 1) {
        auto r = h->send_stream_filled(handle, n, false, fill_from(piece, n / 2));
        ASSERT_TRUE(r.has_value());
        if (!*r) refused.fetch_add(1);
      }
      auto r = h->send_stream_filled(handle, n, false, fill_from(piece));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(*r);
      at += n;
    }
    ASSERT_TRUE(h->send_stream(p->local, {}, true).has_value());
  });
  auto [got, most_kept] = drain_slowly(*h, p->peer, 60s);
  sender.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_LE(most_kept, CAP);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  // On a fresh end that holds a chunk and a part of one: a fill that gives up, into that part's
  // free rest and blocks beyond, counts nothing and leaves nothing; the next send goes on from
  // the same byte.
  auto q = h->open_loopback_pair();
  ASSERT_TRUE(q.has_value());
  h->set_stream_cap(q->peer, 256);
  const auto to = h->stream_handle(q->local);
  const Bytes first = pattern(100000, 1), second = pattern(3 * net::MAX_READ_CHUNK, 2);
  auto r = h->send_stream_filled(to, first.size(), false, fill_from(first));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  const auto before = h->kept();
  EXPECT_EQ(before.chunks, 2u);
  for (std::size_t stop :
       {std::size_t{0}, std::size_t{10}, net::MAX_READ_CHUNK, second.size() - 1}) {
    SCOPED_TRACE(stop);
    r = h->send_stream_filled(to, second.size(), false, fill_from(second, stop));
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    const auto after = h->kept();
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.chunks, before.chunks);
    EXPECT_EQ(after.capped_bytes, before.capped_bytes);
    EXPECT_EQ(after.payload, before.payload);
  }
  r = h->send_stream_filled(to, second.size(), true, fill_from(second));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  // Filled to a read's size before the next chunk starts, as any send's bytes are.
  EXPECT_EQ(h->kept().chunks,
            (first.size() + second.size() + net::MAX_READ_CHUNK - 1) / net::MAX_READ_CHUNK);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_TRUE(drain_all(*h, q->peer, 30s) == both);
}

// A take hands over the end's own blocks. Held while the sender goes on (top-ups of a last
// chunk's free rest, filled and copied sends, blocks the pool hands out again), what was taken
// never changes, the host no longer counts it, and the takes together are the stream.
TEST(NetHostStream, taken_blocks_stay_as_taken_while_the_end_fills_on) {
  auto h = start_host();
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  h->set_stream_cap(p->peer, 4);
  const auto from = h->stream_handle(p->peer);
  ASSERT_TRUE(from);

  // A chunk with free room behind it: the next bytes cannot top it up once it is taken.
  const Bytes head = pattern(100, 3), next = pattern(1000, 4);
  ASSERT_TRUE(h->send_stream(p->local, head, false).has_value());
  auto first = h->take_stream(from);
  ASSERT_EQ(first.pieces.size(), 1u);
  EXPECT_EQ(h->kept().chunks, 0u);
  EXPECT_EQ(h->kept().bytes, 0u);
  ASSERT_TRUE(h->send_stream(p->local, next, false).has_value());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), first.pieces[0].begin(), first.pieces[0].end()));
  auto second = h->take_stream(from);
  ASSERT_EQ(second.size(), next.size());

  // Every take held to the end while 8 MiB more go in sends of mixed sizes and kinds.
  const Bytes data = pattern(8u << 20, 12);
  const std::size_t sizes[] = {7, net::MAX_READ_CHUNK + 1, 100000, 1u << 20, 3};
  const auto to = h->stream_handle(p->local);
  std::thread sender([&] {
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], data.size() - at);
      const auto piece = std::span(data).subspan(at, n);
      if (i % 2) {
        auto r = h->send_stream(to, piece, false);
        ASSERT_TRUE(r.has_value()) << r.error().message();
      } else {
        auto r = h->send_stream_filled(to, n, false, fill_from(piece));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_TRUE(*r);
      }
      at += n;
    }
    ASSERT_TRUE(h->send_stream(to, {}, true).has_value());
  });
  std::vector<StreamTake> held;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto t = h->take_stream(from, 200000);
    const bool finished = t.finished;
    if (t.pieces.empty() && !finished) std::this_thread::sleep_for(1ms);
    held.push_back(std::move(t));
    if (finished) break;
  }
  sender.join();
  ASSERT_TRUE(!held.empty() && held.back().finished);
  Bytes got;
  for (const auto& t : held)
    for (const auto& piece : t.pieces) got.insert(got.end(), piece.begin(), piece.end());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(NetHostStream, senders_on_one_end_never_land_inside_each_others_sends) {
  // Every send is longer than the reader's room (two chunks): one that finds room is handed over
  // in part from its caller's thread and ends through the ring from the runtime's task, while
  // other senders wait for the send lock. Each send is one run of words naming its sender and
  // number; the drainer takes a chunk at a time, so chunk boundaries show which way bytes went.
  // Four senders queue for one lock behind a drainer a chunk at a time: on a loaded machine a
  // send's wait passes the usual 10 s bound, so the bulk tests' two minutes apply, and the
  // sends are few enough (a hundred each, each one split or not) to end well inside them.
  auto h = start_host(120s);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  constexpr std::uint64_t CAP = 2;
  h->set_stream_cap(p->peer, CAP);
  constexpr std::size_t WORDS = (CAP * PIPE_BUFFER + 4000) / 8;
  constexpr std::size_t SEND = WORDS * 8;
  constexpr std::uint64_t SENDERS = 4, SENDS = 100;
  std::atomic<int> failed{0};
  const auto sender = [&](std::uint64_t who) {
    std::vector<std::uint64_t> words(WORDS);
    for (std::uint64_t k = 0; k < SENDS && failed == 0; ++k) {
      std::fill(words.begin(), words.end(), who << 32 | k);
      auto r = h->send_stream(p->local, {reinterpret_cast<const std::uint8_t*>(words.data()), SEND},
                              false);
      if (!r) failed = 1;
    }
  };
  std::vector<std::thread> senders;
  for (std::uint64_t who = 1; who <= SENDERS; ++who) senders.emplace_back(sender, who);
  Bytes got;
  got.reserve(SENDERS * SENDS * SEND);
  std::size_t whole_heads = 0, other_chunks = 0;
  const auto end = std::chrono::steady_clock::now() + 110s;
  while (got.size() < SENDERS * SENDS * SEND && failed == 0 &&
         std::chrono::steady_clock::now() < end) {
    auto d = h->drain_stream(p->peer, 1);
    if (!d) break;  // checked below, once the senders are joined
    if (d->bytes.empty()) {
      std::this_thread::yield();
      continue;
    }
    // A hand-over makes a whole read's chunk from the start of a send; the ring's chunks start
    // wherever its reads do.
    if (got.size() % SEND == 0 && d->bytes.size() == PIPE_BUFFER) {
      ++whole_heads;
    } else {
      ++other_chunks;
    }
    got.insert(got.end(), d->bytes.begin(), d->bytes.end());
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(failed, 0);
  ASSERT_EQ(got.size(), SENDERS * SENDS * SEND);
  EXPECT_GT(whole_heads, 0u);
  EXPECT_GT(other_chunks, 0u);
  std::uint64_t next[SENDERS + 1] = {};
  std::size_t split = 0;
  for (std::size_t at = 0; at < got.size(); at += SEND) {
    std::vector<std::uint64_t> w(WORDS);
    std::memcpy(w.data(), got.data() + at, SEND);
    const std::uint64_t head = w.front();
    if (std::any_of(w.begin(), w.end(), [&](std::uint64_t x) { return x != head; })) {
      ++split;
      continue;
    }
    const std::uint64_t who = head >> 32;
    ASSERT_TRUE(who >= 1 && who <= SENDERS) << "send at " << at;
    EXPECT_EQ(head & 0xffffffffu, next[who]) << "sender " << who;
    next[who] = (head & 0xffffffffu) + 1;
  }
  EXPECT_EQ(split, 0u) << "of " << SENDERS * SENDS << " sends (" << whole_heads
                       << " handed over from their start)";
}

TEST(NetHostStream, replay_keeps_the_newest_4096_chunks_then_goes_on_live) {
  auto h = start_host();
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  // One byte per chunk: each send is read before the next.
  for (int i = 0; i < 5000; ++i) {
    Bytes one{static_cast<std::uint8_t>(i)};
    ASSERT_TRUE(h->send_stream(p->local, one, false).has_value());
    ASSERT_TRUE(
        wait_until([&] { return stream_info(*h, p->peer)->next_seq == std::uint64_t(i) + 1; }));
  }
  Client c;
  ASSERT_TRUE(h->subscribe_stream(p->peer, c.writer, 0).has_value());
  ASSERT_TRUE(c.wait_count(4096));
  Bytes live{42};
  ASSERT_TRUE(h->send_stream(p->local, live, true).has_value());
  ASSERT_TRUE(c.wait_for([&](const auto& f) { return saw_eof(f); }));
  auto r = received(c.frames(), p->peer);
  EXPECT_EQ(r.first_seq, 904u);
  EXPECT_EQ(r.next_seq, 5001u);
  EXPECT_FALSE(r.gap_or_repeat);
  EXPECT_EQ(r.eof_next_seq, 5001u);
}

TEST(NetHostStream, subscribing_while_chunks_arrive_leaves_no_gap_and_no_repeat) {
  auto a = start_host();
  auto b = start_host();
  auto d = a->dial(b->loopback_addr());
  ASSERT_TRUE(d.has_value());
  auto s = a->open_stream(d->conn_id);
  ASSERT_TRUE(s.has_value());
  const Bytes data = pattern(8u << 20, 5);
  std::thread sender([&] {
    for (std::size_t off = 0; off < data.size(); off += 100000) {
      auto n = std::min<std::size_t>(100000, data.size() - off);
      ASSERT_TRUE(a->send_stream(*s, std::span(data).subspan(off, n), false).has_value());
    }
    ASSERT_TRUE(a->send_stream(*s, {}, true).has_value());
  });
  auto found = first_stream(*b, 3);
  ASSERT_TRUE(found.has_value());
  const std::uint64_t sb = *found;
  Client c;
  ASSERT_TRUE(b->subscribe_stream(sb, c.writer, 0).has_value());
  ASSERT_TRUE(c.wait_for([&](const auto& f) { return saw_eof(f); }, 20s));
  sender.join();
  auto r = received(c.frames(), sb);
  EXPECT_EQ(r.first_seq, 0u);
  EXPECT_FALSE(r.gap_or_repeat);
  EXPECT_TRUE(r.bytes == data);
  EXPECT_EQ(r.eof_next_seq, r.next_seq);
}

TEST(NetHostStream, a_subscriber_that_never_reads_stalls_nothing_else_and_loses_nothing) {
  auto h = start_host(2s);
  auto slow = h->open_loopback_pair();
  auto fast = h->open_loopback_pair();
  ASSERT_TRUE(slow && fast);
  Client stuck(300ms, /*reading=*/false);
  Client fine;
  ASSERT_TRUE(h->subscribe_stream(slow->peer, stuck.writer, 0).has_value());
  ASSERT_TRUE(h->subscribe_stream(fast->peer, fine.writer, 0).has_value());
  const Bytes big = pattern(4u << 20, 6), small = pattern(300000, 7);
  ASSERT_TRUE(h->send_stream(slow->local, big, true).has_value());
  ASSERT_TRUE(h->send_stream(fast->local, small, true).has_value());
  ASSERT_TRUE(fine.wait_for([&](const auto& f) { return saw_eof(f); }));
  EXPECT_TRUE(received(fine.frames(), fast->peer).bytes == small);
  // The stuck client is cut off at its deadline; a new subscription replays what it missed.
  ASSERT_TRUE(wait_until([&] { return stuck.writer->broken(); }));
  Client again;
  ASSERT_TRUE(h->subscribe_stream(slow->peer, again.writer, 0).has_value());
  ASSERT_TRUE(again.wait_for([&](const auto& f) { return saw_eof(f); }));
  auto r = received(again.frames(), slow->peer);
  EXPECT_EQ(r.first_seq, 0u);
  EXPECT_FALSE(r.gap_or_repeat);
  EXPECT_TRUE(r.bytes == big);
}

TEST(NetHostStream, a_lagging_subscriber_pauses_the_reader_and_resumes_losslessly) {
  // The bound is not what is tested: 24 MiB through a paused reader take a while under the
  // sanitizers on a busy machine, so the send gets a generous one.
  auto h = start_host(120s);
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  Client late(5s, /*reading=*/false);
  ASSERT_TRUE(h->subscribe_stream(p->peer, late.writer, 0).has_value());
  const Bytes data = pattern(24u << 20, 8);  // beyond the 16 MiB a stream keeps
  std::atomic<bool> sent{false};
  std::thread sender([&] { sent = h->send_stream(p->local, data, true).has_value(); });
  std::this_thread::sleep_for(300ms);
  late.start_reading();  // within the deadline
  const bool ended = late.wait_for([&](const auto& f) { return saw_eof(f); }, 120s);
  sender.join();
  EXPECT_TRUE(sent.load());
  ASSERT_TRUE(ended);
  auto r = received(late.frames(), p->peer);
  EXPECT_FALSE(r.gap_or_repeat);
  EXPECT_TRUE(r.bytes == data);
}

TEST(NetHostStream, release_finishes_the_peer_and_keeps_the_row) {
  auto h = start_host();
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  Bytes hello{'h', 'i'};
  ASSERT_TRUE(h->send_stream(p->peer, hello, false).has_value());
  ASSERT_TRUE(wait_until([&] { return stream_info(*h, p->local)->next_seq == 1; }));
  h->release_stream(p->local);
  auto info = stream_info(*h, p->local);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->finished);
  auto d = h->drain_stream(p->local);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->bytes.empty());
  EXPECT_TRUE(d->finished);
  EXPECT_TRUE(drain_all(*h, p->peer, 5s).empty());  // the peer sees a clean end
  // The release waited for the reader: nobody reads that direction any more, sends fail now.
  EXPECT_FALSE(h->send_stream(p->peer, hello, false).has_value());
  // Every later operation on the released id fails cleanly or reports the end.
  auto again = h->send_stream(p->local, hello, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "stream is closed for sending");
  Client c;
  ASSERT_TRUE(h->subscribe_stream(p->local, c.writer, 0).has_value());
  ASSERT_TRUE(c.wait_for([](const auto& f) { return saw_eof(f); }));
  EXPECT_TRUE(received(c.frames(), p->local).bytes.empty());
  h->release_stream(p->local);  // twice is harmless
}

TEST(NetHostStream, released_streams_in_numbers_leave_no_reader_behind) {
  auto h = start_host();
  for (int i = 0; i < 50; ++i) {
    auto p = h->open_loopback_pair();
    ASSERT_TRUE(p.has_value());
    h->set_stream_cap(p->peer, TUNNEL_FLOW_CAP);
    Bytes some = pattern(3000, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(h->send_stream(p->local, some, false).has_value());
    h->release_stream(p->local);
    h->release_stream(p->peer);
    EXPECT_FALSE(h->send_stream(p->local, some, false).has_value());
    EXPECT_FALSE(h->send_stream(p->peer, some, false).has_value());
  }
}

TEST(NetHostStream, a_quic_send_the_bound_cuts_short_resumes_under_its_op_id_once_per_byte) {
  // Small windows: the first send stalls early (the bound cuts it while nothing fits), and the
  // rest goes well within the bound once the receiver drains.
  auto small = std::make_shared<net::TransportConfig>();
  small->stream_window = 256u << 10;
  small->connection_window = 1u << 20;
  small->send_buffer = 256u << 10;
  auto ca = loopback_config(3s);
  ca.transport = small;
  auto cb = loopback_config();
  cb.transport = small;
  auto a = start_host(std::move(ca));
  auto b = start_host(std::move(cb));
  auto d = a->dial(b->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto s = a->open_stream(d->conn_id);
  ASSERT_TRUE(s.has_value());
  const Bytes head{'h'};
  ASSERT_TRUE(a->send_stream(*s, head, false).has_value());
  auto found = first_stream(*b, 1);
  ASSERT_TRUE(found.has_value());
  const std::uint64_t sb = *found;
  // The receiver holds one chunk and reads no more: its window and the sender's buffer fill up,
  // and a send far larger than both is cut off by the bound midway.
  b->set_stream_cap(sb, 1);
  const Bytes data = pattern(4u << 20, 10);
  auto first = a->send_stream(*s, data, true, 41);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), op_bound_text(3s));
  Bytes got;
  std::thread drainer([&] { got = drain_all(*b, sb, 60s); });
  std::optional<IoResult<void>> retry;
  for (int i = 0; i < 20; ++i) {
    retry = a->send_stream(*s, data, true, 41);
    if (retry->has_value()) break;
  }
  drainer.join();
  ASSERT_TRUE(retry && retry->has_value()) << retry->error().message();
  Bytes want = head;
  want.insert(want.end(), data.begin(), data.end());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(NetHostStream, a_reset_stream_reports_its_error_with_the_end) {
  auto a = start_host();
  auto b = start_host();
  auto d = a->dial(b->loopback_addr());
  ASSERT_TRUE(d.has_value());
  auto s = a->open_stream(d->conn_id);
  ASSERT_TRUE(s.has_value());
  Bytes part = pattern(1000, 9);
  ASSERT_TRUE(a->send_stream(*s, part, false).has_value());
  auto found = first_stream(*b, 1);
  ASSERT_TRUE(found.has_value());
  const std::uint64_t sb = *found;
  a.reset();  // the connection goes without finishing the stream
  Bytes got;
  std::optional<StreamDrain> last;
  ASSERT_TRUE(wait_until([&] {
    last = b->drain_stream(sb);
    got.insert(got.end(), last->bytes.begin(), last->bytes.end());
    return last->finished;
  }));
  EXPECT_TRUE(got == part);
  EXPECT_TRUE(last->error.has_value());
}

TEST(NetHostStream, filled_sends_past_an_ends_share_go_on_a_small_block_at_a_time_whole) {
  // A host whose total one undrained tunnel end nearly fills: the next end holds its share and
  // then a small block at a time, so its filled sends are copied in pieces, wait in its ring and
  // go on through the runtime's task, and still arrive whole and in order.
  auto config = loopback_config(DEFAULT_OP_BOUND);
  config.host_byte_cap = 8u << 20;
  auto h = start_host(std::move(config));
  auto full = h->open_loopback_pair();
  ASSERT_TRUE(full.has_value());
  h->set_stream_cap(full->peer, 256);
  const Bytes junk = pattern(8u << 20, 3);
  // It waits for room that only its own drains give; drained below, or cut at the bound.
  std::atomic<bool> filled{false};
  std::thread filler([&] {
    (void)h->send_stream_filled(h->stream_handle(full->local), junk.size(), false, fill_from(junk));
    filled = true;
  });
  // However the test ends, the filler's end is drained until its send is over.
  struct DrainAndJoin {
    std::function<void()> run;
    ~DrainAndJoin() { run(); }
  } drain_and_join{[&] {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         !filled && std::chrono::steady_clock::now() < until;)
      if (h->drain_stream(full->peer)->bytes.empty()) std::this_thread::sleep_for(1ms);
    filler.join();
  }};
  EXPECT_TRUE(wait_until([&] { return h->kept().capped_bytes >= (4u << 20); }, 30s));
  auto p = h->open_loopback_pair();
  ASSERT_TRUE(p.has_value());
  h->set_stream_cap(p->peer, 256);
  const Bytes data = pattern(4u << 20, 11);
  const auto handle = h->stream_handle(p->local);
  std::thread sender([&] {
    for (std::size_t at = 0; at < data.size(); at += net::MAX_READ_CHUNK) {
      auto piece = std::span(data).subspan(at, net::MAX_READ_CHUNK);
      auto r = h->send_stream_filled(handle, piece.size(), false, fill_from(piece));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(*r);
    }
    ASSERT_TRUE(h->send_stream(p->local, {}, true).has_value());
  });
  Bytes got;
  std::size_t small = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    auto d = h->drain_stream(p->peer, 1);
    ASSERT_TRUE(d);
    if (d->bytes.empty()) std::this_thread::sleep_for(1ms);
    if (!d->bytes.empty() && d->bytes.size() <= SMALL_BLOCK) ++small;
    got.insert(got.end(), d->bytes.begin(), d->bytes.end());
    if (d->finished) break;
  }
  sender.join();
  EXPECT_GT(small, 0u);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace qor::daemon
