// The stream budget on its own: the total and its count of chunks, how flow-capped ends share
// their part, the small block every capped end may hold whatever the others keep, and the places
// of loopback pairs shared out among client connections.

#include "qor/daemon/net/stream_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qor::daemon {
namespace {

using Room = StreamBudget::Room;
using Holding = StreamBudget::Holding;

constexpr std::size_t FULL_CHUNK = (64u << 10) + CHUNK_OVERHEAD;

// Fills `h` (a capped end) with full chunks while the budget gives it room for one; returns
// how many it took.
std::size_t fill_end(StreamBudget& b, Holding& h, std::size_t most = 256) {
  std::size_t n = 0;
  while (n < most && b.capped_room(h) == Room::Full) {
    b.add(h, FULL_CHUNK, false);
    ++n;
  }
  return n;
}

TEST(StreamBudget, the_daemons_small_block_part_holds_one_for_each_of_8192_ends) {
  EXPECT_EQ(small_part_bytes(HOST_BYTE_CAP), 8192 * (4096 + CHUNK_OVERHEAD));
  EXPECT_EQ(small_part_chunks(HOST_CHUNK_CAP), 8192u);
  // Capped ends, small blocks included, keep at most seven eighths of the total.
  EXPECT_EQ(shares_ceiling(HOST_BYTE_CAP) + small_part_bytes(HOST_BYTE_CAP),
            capped_ceiling(HOST_BYTE_CAP));
  EXPECT_EQ(capped_ceiling(HOST_BYTE_CAP), HOST_BYTE_CAP / 8 * 7);
  EXPECT_LE(capped_reserve(HOST_BYTE_CAP), shares_ceiling(HOST_BYTE_CAP));
  StreamBudget b;
  std::vector<Holding> ends(8192);
  for (auto& h : ends) {
    ASSERT_EQ(b.capped_room(h), Room::Full);  // nothing held yet: a share
    b.set_capped(h, true);
  }
  // With the shares' part full, each end still takes its small block, and no more.
  Holding filler;
  b.set_capped(filler, true);
  fill_end(b, filler, 1u << 20);
  ASSERT_GE(b.capped_bytes(), capped_reserve(HOST_BYTE_CAP));
  for (auto& h : ends) {
    ASSERT_EQ(b.capped_room(h), Room::Small);
    b.add(h, SMALL_BLOCK_COST, true);
    EXPECT_EQ(b.capped_room(h), Room::None);
  }
  Holding late;
  b.set_capped(late, true);
  EXPECT_EQ(b.capped_room(late), Room::None);  // the part holds 8192, and they are taken
  // One drained: a later end takes its place.
  EXPECT_TRUE(b.take_off(ends[0], SMALL_BLOCK_COST, true));
  EXPECT_EQ(b.capped_room(late), Room::Small);
  EXPECT_LE(b.bytes(), HOST_BYTE_CAP);
  // Within the chunk that took the filler past the reserve.
  EXPECT_LE(b.capped_bytes(), HOST_BYTE_CAP / 8 * 7 + FULL_CHUNK);
}

// The count of the fill: 20 ends of 16 MiB, then 250 of 256 KiB, none drained. A fresh
// end (a 272nd owner's tunnel) may still start a chunk: its small block.
TEST(StreamBudget, undrained_ends_of_any_number_leave_a_fresh_end_its_small_block) {
  StreamBudget b;
  std::vector<Holding> ends(270);
  for (std::size_t i = 0; i < ends.size(); ++i) {
    b.set_capped(ends[i], true);
    const std::size_t want = i < 20 ? 256 : 4;
    const std::size_t got = fill_end(b, ends[i], want);
    // Whatever the shares gave, the end's small block past them.
    if (got < want && b.capped_room(ends[i]) == Room::Small) b.add(ends[i], SMALL_BLOCK_COST, true);
  }
  EXPECT_GE(b.capped_bytes(), capped_reserve(HOST_BYTE_CAP));
  EXPECT_LE(b.capped_bytes(), HOST_BYTE_CAP / 8 * 7);
  Holding fresh;
  b.set_capped(fresh, true);
  ASSERT_EQ(b.capped_room(fresh), Room::Small);
  b.add(fresh, SMALL_BLOCK_COST, true);
  EXPECT_EQ(b.capped_room(fresh), Room::None);
  // Drained by its receiver, it moves again.
  b.take_off(fresh, SMALL_BLOCK_COST, true);
  EXPECT_EQ(b.capped_room(fresh), Room::Small);
  // Once the others are drained below the reserve it moves at full speed: whole shares again.
  for (auto& h : ends) {
    while (h.shared() > 0) b.take_off(h, FULL_CHUNK, false);
    if (h.small > 0) b.take_off(h, h.small, true);
  }
  EXPECT_EQ(b.capped_room(fresh), Room::Full);
  EXPECT_EQ(fill_end(b, fresh), 256u);
  EXPECT_EQ(b.bytes(), 256 * FULL_CHUNK);
  EXPECT_EQ(b.chunks(), 256u);
}

TEST(StreamBudget, shares_split_the_reserve_and_leaving_wakes_only_when_room_may_grow) {
  const std::size_t cap = 64u << 20;
  StreamBudget b(cap, HOST_CHUNK_CAP);
  Holding one, two;
  b.set_capped(one, true);
  b.set_capped(two, true);
  // Alone, one end may fill the reserve; a second then has the smallest share at most, up to
  // the ceiling.
  fill_end(b, one, 100000);
  EXPECT_GE(one.bytes, capped_reserve(cap));
  EXPECT_LT(one.bytes, capped_reserve(cap) + FULL_CHUNK);
  fill_end(b, two, 100000);
  EXPECT_LE(two.bytes,
            std::max(MIN_CAPPED_SHARE, shares_ceiling(cap) - capped_reserve(cap)) + FULL_CHUNK);
  EXPECT_LE(b.capped_bytes(), shares_ceiling(cap) + FULL_CHUNK);
  // A chunk that leaves the middle of a share says nothing; emptying an end does.
  Holding three;
  b.set_capped(three, true);
  b.add(three, FULL_CHUNK, false);
  b.add(three, FULL_CHUNK, false);
  EXPECT_FALSE(b.take_off(three, FULL_CHUNK, false));
  EXPECT_TRUE(b.take_off(three, FULL_CHUNK, false));
  // Falling below the reserve does.
  bool woke = false;
  while (b.capped_bytes() >= capped_reserve(cap)) woke = b.take_off(one, FULL_CHUNK, false);
  EXPECT_TRUE(woke);
}

// The total counts everything, small blocks too, in bytes and in chunks; at the total a capped
// end has no room (the host trims other streams first), below it the shares never reach into
// the small blocks' part.
TEST(StreamBudget, the_total_counts_every_chunk_and_the_shares_leave_the_small_part) {
  const std::size_t cap = 6u << 20, chunks = 320;
  StreamBudget b(cap, chunks);
  Holding other;
  std::size_t n = 0;
  while (b.below_total()) {
    b.add(other, FULL_CHUNK, false);
    ++n;
  }
  EXPECT_LE(b.bytes(), cap + FULL_CHUNK);
  EXPECT_TRUE(b.over_total(1));
  Holding end;
  b.set_capped(end, true);
  EXPECT_EQ(b.capped_room(end), Room::None);
  b.take_off(other, FULL_CHUNK, false);
  b.take_off(other, FULL_CHUNK, false);
  ASSERT_TRUE(b.below_total());
  // Shares fill at most what the ceiling leaves beside the small blocks.
  fill_end(b, end, 100000);
  EXPECT_LE(b.capped_bytes(), shares_ceiling(cap) + FULL_CHUNK);
  // Chunks too: tiny ones fill the count, not the bytes.
  StreamBudget c(HOST_BYTE_CAP, chunks);
  Holding tiny;
  std::size_t k = 0;
  while (c.below_total()) {
    c.add(tiny, 1 + CHUNK_OVERHEAD, false);
    ++k;
  }
  EXPECT_EQ(k, chunks);
  Holding capped;
  c.set_capped(capped, true);
  EXPECT_EQ(c.capped_room(capped), Room::None);
  c.take_off(tiny, 1 + CHUNK_OVERHEAD, false);
  EXPECT_EQ(c.capped_room(capped), Room::Full);
}

TEST(StreamBudget, an_end_whose_cap_is_cleared_takes_its_bytes_out_of_the_shares) {
  StreamBudget b(64u << 20, HOST_CHUNK_CAP);
  Holding h;
  b.set_capped(h, true);
  b.add(h, FULL_CHUNK, false);
  b.add(h, SMALL_BLOCK_COST, true);
  EXPECT_EQ(b.capped_bytes(), FULL_CHUNK + SMALL_BLOCK_COST);
  b.set_capped(h, false);
  EXPECT_EQ(b.capped_bytes(), SMALL_BLOCK_COST);  // its small block stays where it was counted
  b.take_off(h, SMALL_BLOCK_COST, true);
  b.take_off(h, FULL_CHUNK, false);
  EXPECT_EQ(b.bytes(), 0u);
  EXPECT_EQ(b.capped_bytes(), 0u);
  EXPECT_EQ(b.chunks(), 0u);
  EXPECT_EQ(h.bytes, 0u);
}

TEST(PairPlaces, a_process_takes_its_split_outside_the_first_pairs_and_every_other_gets_one) {
  PairPlaces p(4096);
  std::size_t first = 0;
  while (p.take(101)) ++first;
  // Alone, all but the eighth kept for first pairs.
  EXPECT_EQ(first, 4096u - 512u);
  EXPECT_EQ(p.held_by(101), first);
  // Every other process still gets its first pair; a second waits for room outside the reserve.
  for (pid_t pid = 200; pid < 210; ++pid) EXPECT_TRUE(p.take(pid)) << pid;
  EXPECT_FALSE(p.take(200));
  EXPECT_FALSE(p.take(101));
  // The host's own pairs count against the total only: they fill it.
  while (p.take(std::nullopt)) {
  }
  EXPECT_EQ(p.live(), 4096u);
  EXPECT_FALSE(p.take(300));
  // With room outside the reserve again, a process under its split (4096 / 11) takes more; the
  // first, far past it, does not.
  for (int i = 0; i < 600; ++i) p.give_back(101);
  EXPECT_TRUE(p.take(200));
  EXPECT_EQ(p.held_by(200), 2u);
  EXPECT_FALSE(p.take(101));
  EXPECT_TRUE(p.take(300));
}

}  // namespace
}  // namespace qor::daemon
