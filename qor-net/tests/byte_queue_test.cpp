// The slab pool under the stream queues: slabs come from huge-page regions, free slabs past the
// cap give their memory back, a slab handed out again holds only what its new holder writes, and
// threads taking and giving slabs at once never see each other's bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../src/byte_queue.hpp"

namespace qor::net::detail {
namespace {

constexpr std::size_t REGION = 2u << 20;

// Whether any page of the slab is resident (an unmapped slab counts as not resident).
bool resident(const std::uint8_t* slab) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> v(SLAB_SIZE / static_cast<std::size_t>(page));
  if (::mincore(const_cast<std::uint8_t*>(slab), SLAB_SIZE, v.data()) != 0) return false;
  for (unsigned char c : v)
    if (c & 1) return true;
  return false;
}

TEST(SlabPool, slabs_of_one_region_are_distinct_and_aligned_within_it) {
  std::vector<std::uint8_t*> slabs;
  for (int i = 0; i < 32; ++i) slabs.push_back(take_slab());
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slabs[i]) % SLAB_SIZE, 0u);
    std::memset(slabs[i], static_cast<int>(i), SLAB_SIZE);
  }
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    EXPECT_EQ(slabs[i][0], static_cast<std::uint8_t>(i));
    EXPECT_EQ(slabs[i][SLAB_SIZE - 1], static_cast<std::uint8_t>(i));
    for (std::size_t j = i + 1; j < slabs.size(); ++j) EXPECT_NE(slabs[i], slabs[j]);
  }
  for (auto* s : slabs) give_slab(s);
}

TEST(SlabPool, free_slabs_past_the_cap_give_their_memory_back) {
  std::vector<std::uint8_t*> slabs;
  for (std::size_t i = 0; i < 2 * SLAB_POOL_CAP + 64; ++i) {
    slabs.push_back(take_slab());
    std::memset(slabs.back(), 0x7e, SLAB_SIZE);
  }
  for (auto* s : slabs) give_slab(s);
  EXPECT_EQ(pooled_slabs(), SLAB_POOL_CAP);
  std::size_t still = 0;
  for (auto* s : slabs) still += resident(s) ? 1 : 0;
  // The cap's worth stays in place (huge pages may keep a region's untouched rest with them).
  EXPECT_LE(still, SLAB_POOL_CAP + REGION / SLAB_SIZE);
  EXPECT_GE(still, SLAB_POOL_CAP / 2);
}

TEST(SlabPool, a_slab_handed_out_again_holds_only_what_its_new_holder_writes) {
  // Past the cap, so some of these come back from memory that was given back.
  std::vector<std::uint8_t*> slabs;
  for (std::size_t i = 0; i < SLAB_POOL_CAP + 256; ++i) {
    slabs.push_back(take_slab());
    std::memset(slabs.back(), 0x33, SLAB_SIZE);
  }
  for (auto* s : slabs) give_slab(s);
  std::vector<std::uint8_t*> again;
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    again.push_back(take_slab());
    auto* s = again.back();
    // Given-back memory reads as zeros; kept memory keeps its old bytes: either, but whole.
    EXPECT_TRUE(s[0] == 0 || s[0] == 0x33);
    EXPECT_EQ(s[SLAB_SIZE / 2], s[0]);
    std::memset(s, 0x44, SLAB_SIZE);
    EXPECT_EQ(s[SLAB_SIZE - 1], 0x44);
  }
  for (auto* s : again) give_slab(s);
}

TEST(SlabPool, threads_taking_and_giving_at_once_never_see_each_others_bytes) {
  constexpr int THREADS = 6, ROUNDS = 400, HELD = 160;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < THREADS; ++t) {
    ts.emplace_back([&, t] {
      const auto mark = static_cast<std::uint8_t>(t + 1);
      std::vector<std::uint8_t*> held;
      for (int r = 0; r < ROUNDS; ++r) {
        // Enough held across threads to push the pool past its cap and back.
        for (int i = 0; i < HELD; ++i) {
          auto* s = take_slab();
          std::memset(s, mark, SLAB_SIZE);
          held.push_back(s);
        }
        for (auto* s : held) {
          if (s[0] != mark || s[SLAB_SIZE / 3] != mark || s[SLAB_SIZE - 1] != mark) ++bad;
          give_slab(s);
        }
        held.clear();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(pooled_slabs(), SLAB_POOL_CAP + REGION / SLAB_SIZE);
}

}  // namespace
}  // namespace qor::net::detail
