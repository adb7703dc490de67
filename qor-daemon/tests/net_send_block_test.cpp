// The send pool: blocks come back for reuse once their last shared byte goes, only while the pool
// is within its bounds, and a kept block serves only a need it fits without holding twice as much.

#include "qor/daemon/net/send_block.hpp"

#include <gtest/gtest.h>

#include "qor/platform/memory_trim.hpp"

#include <cstring>
#include <vector>

namespace qor::daemon {
namespace {

// Takes `n` blocks of `size` and lets them all go, so the pool keeps what its bounds allow.
void return_blocks(std::size_t n, std::size_t size) {
  std::vector<net::SharedBytes> held;
  for (std::size_t i = 0; i < n; ++i) held.push_back(SendBlock::take(size).share(size));
}

TEST(SendBlock, shared_bytes_hold_the_block_and_give_it_back_when_the_last_goes) {
  release_kept_send_blocks();
  auto block = SendBlock::take(1u << 20);
  ASSERT_GE(block.capacity(), 1u << 20);
  std::memset(block.data(), 0x5a, 1u << 20);
  const std::uint8_t* at = block.data();
  auto bytes = std::move(block).share(1000);
  EXPECT_EQ(bytes.size(), 1000u);
  EXPECT_EQ(bytes.held(), 1u << 20);
  auto part = bytes.sub(500, 100);
  bytes = {};
  EXPECT_EQ(send_blocks_kept(), 0u);  // a piece of it is still held
  EXPECT_EQ(part.data()[99], 0x5a);
  part = {};
  EXPECT_EQ(send_blocks_kept(), 1u);
  EXPECT_EQ(send_blocks_kept_bytes(), 1u << 20);
  // The same memory serves the next need it fits, already in place.
  auto again = SendBlock::take((1u << 20) - 10);
  EXPECT_EQ(again.data(), at);
  EXPECT_EQ(send_blocks_kept(), 0u);
}

// A block the pool does not keep goes back to the heap, and the trimmer hears of it; so does
// what the pool kept once it is let go.
TEST(SendBlock, every_block_given_back_to_the_heap_reaches_the_trimmer) {
  release_kept_send_blocks();
  const auto before = platform::memory_freed_noted();
  { auto big = SendBlock::take(SEND_BLOCKS_KEPT_BYTES + 1); }
  EXPECT_GE(platform::memory_freed_noted(), before + SEND_BLOCKS_KEPT_BYTES + 1);
  { auto kept = SendBlock::take(SEND_BLOCK_KEPT_MIN); }
  ASSERT_GE(send_blocks_kept_bytes(), SEND_BLOCK_KEPT_MIN);
  const auto pooled = send_blocks_kept_bytes();
  const auto mid = platform::memory_freed_noted();
  release_kept_send_blocks();
  EXPECT_GE(platform::memory_freed_noted(), mid + pooled);
}

TEST(SendBlock, the_pool_keeps_within_its_bounds) {
  struct Case {
    const char* what;
    std::size_t blocks, size;
    std::size_t kept;
  };
  const Case cases[] = {
      {"small blocks are never kept", 4, SEND_BLOCK_KEPT_MIN - 1, 0},
      {"up to the count", SEND_BLOCKS_KEPT + 4, SEND_BLOCK_KEPT_MIN, SEND_BLOCKS_KEPT},
      {"up to the bytes", 8, SEND_BLOCKS_KEPT_BYTES / 4, 4},
      {"a block past the bytes alone", 1, SEND_BLOCKS_KEPT_BYTES + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_kept_send_blocks();
    return_blocks(c.blocks, c.size);
    EXPECT_EQ(send_blocks_kept(), c.kept);
    EXPECT_LE(send_blocks_kept_bytes(), SEND_BLOCKS_KEPT_BYTES);
  }
  release_kept_send_blocks();
}

TEST(SendBlock, a_kept_block_never_serves_a_need_less_than_half_its_size) {
  release_kept_send_blocks();
  return_blocks(1, 4u << 20);
  ASSERT_EQ(send_blocks_kept(), 1u);
  auto small = SendBlock::take(1u << 20);  // 4 MiB would hold four times the need
  EXPECT_EQ(small.capacity(), 1u << 20);
  EXPECT_EQ(send_blocks_kept(), 1u);
  auto fits = SendBlock::take(3u << 20);
  EXPECT_EQ(fits.capacity(), 4u << 20);
  EXPECT_EQ(send_blocks_kept(), 0u);
}

}  // namespace
}  // namespace qor::daemon
