// The slab pool under the stream queues: slabs come from regions of ordinary pages, free slabs past
// the cap give their memory back and keep it given back (a collapse into huge pages does not fold
// it back in), the warm slabs up to the cap stay kept, a slab handed out again holds only what its
// new holder writes, and threads taking and giving slabs at once never see each other's bytes.
// Every test gives its slabs back however it ends, so a failed one leaves the next the pool as it
// found it. And the queue itself: a charge on queued bytes goes with their last byte, whether
// they were copied in or kept by reference.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "../src/byte_queue.hpp"
#include "qor/platform/huge_pages.hpp"
#include "qor/platform/memory_trim.hpp"
#include "qor/testing/rss.hpp"

// A synchronous collapse into a huge page (Linux 6.1); older headers lack its name.
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace qor::net::detail {
namespace {

constexpr std::size_t REGION = 2u << 20;

// The resident bytes of `len` bytes at `p` (an unmapped range counts as not resident).
std::size_t resident_bytes(const std::uint8_t* p, std::size_t len) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> v(len / page);
  if (::mincore(const_cast<std::uint8_t*>(p), len, v.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char c : v) n += (c & 1) ? page : 0;
  return n;
}

// Whether any page of the slab is resident.
bool resident(const std::uint8_t* slab) {
  return resident_bytes(slab, SLAB_SIZE) > 0;
}

std::uintptr_t region_base(const std::uint8_t* slab) {
  return reinterpret_cast<std::uintptr_t>(slab) & ~std::uintptr_t{REGION - 1};
}

// The slabs a test holds: whatever it has not given back by the time it ends (an assertion that
// failed included) goes back then.
class Held {
 public:
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    for (auto* s : slabs_) give_slab(s);
  }
  std::uint8_t* take() {
    auto* s = take_slab();
    slabs_.insert(s);
    return s;
  }
  void give(std::uint8_t* s) {
    if (slabs_.erase(s) != 0) give_slab(s);
  }
  void give(const std::vector<std::uint8_t*>& slabs) {
    for (auto* s : slabs) give(s);
  }

 private:
  std::set<std::uint8_t*> slabs_;
};

// Every free slab of the pool and fresh ones, by region, each written: taken until every region
// seen is wholly held and there are at least `whole` of them. Nothing else in this process holds
// a slab between tests, so the pool is empty afterwards. It takes no more than the free slabs
// and `whole` fresh regions: the pool hands its free slabs out before it maps a region.
std::map<std::uintptr_t, std::vector<std::uint8_t*>> take_whole_regions(Held& slabs,
                                                                        std::size_t whole) {
  constexpr std::size_t PER = REGION / SLAB_SIZE;
  const std::size_t most = free_slabs() + whole * PER;
  std::map<std::uintptr_t, std::vector<std::uint8_t*>> held;
  std::size_t complete = 0;
  for (std::size_t n = 0; n < most && (complete < whole || complete < held.size()); ++n) {
    auto* s = slabs.take();
    std::memset(s, 0x5a, SLAB_SIZE);
    auto& in = held[region_base(s)];
    in.push_back(s);
    if (in.size() == PER) ++complete;
  }
  return held;
}

// Whether a synchronous collapse works here: tried on a fresh advised region of our own.
bool collapse_works() {
  auto* m = static_cast<std::uint8_t*>(platform::map_huge(REGION));
  if (m == nullptr) return false;
  m[0] = 1;
  const bool ok = ::madvise(m, REGION, MADV_COLLAPSE) == 0;
  platform::unmap_huge(m, REGION);
  return ok;
}

TEST(SlabPool, slabs_of_one_region_are_distinct_and_aligned_within_it) {
  Held held;
  std::vector<std::uint8_t*> slabs;
  for (int i = 0; i < 32; ++i) slabs.push_back(held.take());
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slabs[i]) % SLAB_SIZE, 0u);
    std::memset(slabs[i], static_cast<int>(i), SLAB_SIZE);
  }
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    EXPECT_EQ(slabs[i][0], static_cast<std::uint8_t>(i));
    EXPECT_EQ(slabs[i][SLAB_SIZE - 1], static_cast<std::uint8_t>(i));
    for (std::size_t j = i + 1; j < slabs.size(); ++j) EXPECT_NE(slabs[i], slabs[j]);
  }
}

// A first write into a fresh region brings in its own pages, not the whole region at once (which
// a huge page would, clearing 2 MiB in the middle of a copy).
TEST(SlabPool, a_first_write_brings_in_only_its_own_pages) {
  Held held;
  std::uint8_t* fresh = nullptr;
  // The first slab of a region new to the pool is its region's base; none of its pages is
  // resident before the write. Earlier tests may have left free slabs in the pool, which it
  // hands out first: the slab after them is a new region's.
  const std::size_t free_before = free_slabs();
  for (std::size_t i = 0; i <= free_before && fresh == nullptr; ++i) {
    auto* s = held.take();
    if (region_base(s) == reinterpret_cast<std::uintptr_t>(s) &&
        resident_bytes(reinterpret_cast<const std::uint8_t*>(region_base(s)), REGION) == 0)
      fresh = s;
  }
  ASSERT_NE(fresh, nullptr);
  fresh[0] = 1;
  EXPECT_LE(resident_bytes(fresh, REGION), SLAB_SIZE);
}

TEST(SlabPool, free_slabs_past_the_cap_give_their_memory_back) {
  Held held;
  std::vector<std::uint8_t*> slabs;
  for (std::size_t i = 0; i < 2 * SLAB_POOL_CAP + 64; ++i) {
    slabs.push_back(held.take());
    std::memset(slabs.back(), 0x7e, SLAB_SIZE);
  }
  held.give(slabs);
  EXPECT_EQ(pooled_slabs(), SLAB_POOL_CAP);
  std::size_t still = 0;
  for (auto* s : slabs) still += resident(s) ? 1 : 0;
  // The cap's worth stays in place (and no more than a region beyond it).
  EXPECT_LE(still, SLAB_POOL_CAP + REGION / SLAB_SIZE);
  EXPECT_GE(still, SLAB_POOL_CAP / 2);
}

// A slab whose memory goes back tells the trimmer, so that the heap frees beside it (the rows of
// the streams whose slabs they were) wait for one trim after the burst.
TEST(SlabPool, a_slab_given_back_past_the_cap_tells_the_trimmer) {
  constexpr std::size_t PAST = 16;
  Held held;
  std::vector<std::uint8_t*> slabs;
  for (std::size_t i = 0; i < SLAB_POOL_CAP + PAST; ++i) slabs.push_back(held.take());
  const auto before = platform::memory_freed_noted();
  held.give(slabs);
  // However many the pool kept warm, at least PAST of them found it full.
  EXPECT_GE(platform::memory_freed_noted(), before + PAST * SLAB_SIZE);
}

// A region that is wholly free, some of it warm and the rest past the cap, stays with its warm
// slabs: the pool keeps the cap's worth however its free slabs lie.
TEST(SlabPool, a_wholly_free_region_keeps_its_warm_slabs) {
  Held slabs;
  auto held = take_whole_regions(slabs, SLAB_POOL_CAP / (REGION / SLAB_SIZE) + 2);
  ASSERT_EQ(pooled_slabs(), 0u);
  auto last = std::prev(held.end());
  std::vector<std::uint8_t*> region = std::move(last->second);
  held.erase(last);
  std::vector<std::uint8_t*> others;
  for (auto& [base, slabs] : held) others.insert(others.end(), slabs.begin(), slabs.end());
  ASSERT_GE(others.size(), SLAB_POOL_CAP);
  // The cap less one from other regions, then one of the region's own (the last warm one), then
  // the rest of it, each past the cap.
  for (std::size_t i = 0; i + 1 < SLAB_POOL_CAP; ++i) slabs.give(others[i]);
  slabs.give(region);
  EXPECT_EQ(pooled_slabs(), SLAB_POOL_CAP);
  for (std::size_t i = SLAB_POOL_CAP - 1; i < others.size(); ++i) slabs.give(others[i]);
  EXPECT_EQ(pooled_slabs(), SLAB_POOL_CAP);
  if (qor::testing::SANITIZED) return;
  EXPECT_TRUE(resident(region.front())) << "the warm slab went with its region";
  EXPECT_FALSE(resident(region.back()));
}

// 64 regions that each keep one slab in use, all their other slabs given back past the cap, are
// never folded back into whole huge pages: a collapse is refused on each, and what the pool's
// regions hold resident afterwards is the slabs in use and the cap's worth.
TEST(SlabPool, regions_keeping_one_slab_stay_given_back_after_a_collapse) {
  if (qor::testing::SANITIZED) GTEST_SKIP() << "residency says nothing under the sanitizers";
  if (!collapse_works()) GTEST_SKIP() << "no synchronous huge-page collapse here";
  constexpr std::size_t KEEPING = 64;
  Held all;
  auto held = take_whole_regions(all, KEEPING + SLAB_POOL_CAP / (REGION / SLAB_SIZE) + 1);
  ASSERT_EQ(pooled_slabs(), 0u);
  std::vector<std::uintptr_t> bases;
  for (auto& [base, slabs] : held) bases.push_back(base);
  // Regions past the first KEEPING are given back first, which fills the pool to its cap.
  for (std::size_t i = KEEPING; i < bases.size(); ++i) all.give(held[bases[i]]);
  ASSERT_EQ(pooled_slabs(), SLAB_POOL_CAP);
  std::vector<std::uint8_t*> kept;
  for (std::size_t i = 0; i < KEEPING; ++i) {
    auto& slabs = held[bases[i]];
    kept.push_back(slabs.front());
    for (std::size_t j = 1; j < slabs.size(); ++j) all.give(slabs[j]);
  }
  std::size_t not_collapsed = 0;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    auto* r = reinterpret_cast<std::uint8_t*>(bases[i]);
    const bool done = ::madvise(r, REGION, MADV_COLLAPSE) == 0;
    if (i < KEEPING && !done && errno == EINVAL) ++not_collapsed;
  }
  EXPECT_EQ(not_collapsed, KEEPING);
  std::size_t in_regions = 0;
  for (auto base : bases)
    in_regions += resident_bytes(reinterpret_cast<std::uint8_t*>(base), REGION);
  EXPECT_LE(in_regions, (SLAB_POOL_CAP + KEEPING) * SLAB_SIZE)
      << (in_regions >> 10) << " KiB resident for " << KEEPING << " slabs in use";
  for (auto* s : kept) EXPECT_EQ(s[SLAB_SIZE - 1], 0x5a);
}

TEST(SlabPool, a_slab_handed_out_again_holds_only_what_its_new_holder_writes) {
  // Past the cap, so some of these come back from memory that was given back.
  Held held;
  std::vector<std::uint8_t*> slabs;
  for (std::size_t i = 0; i < SLAB_POOL_CAP + 256; ++i) {
    slabs.push_back(held.take());
    std::memset(slabs.back(), 0x33, SLAB_SIZE);
  }
  held.give(slabs);
  for (std::size_t i = 0; i < slabs.size(); ++i) {
    auto* s = held.take();
    // Given-back memory reads as zeros; kept memory keeps its old bytes: either, but whole.
    EXPECT_TRUE(s[0] == 0 || s[0] == 0x33);
    EXPECT_EQ(s[SLAB_SIZE / 2], s[0]);
    std::memset(s, 0x44, SLAB_SIZE);
    EXPECT_EQ(s[SLAB_SIZE - 1], 0x44);
  }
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

struct ChargeCase {
  const char* what;
  std::size_t piece;  // the size of each charged piece
};

// A charge on queued bytes is held until the queue has consumed their last byte, and no longer:
// a piece copied into a slab (small) keeps its charge as one kept by reference does, though the
// slab goes on holding other bytes.
TEST(ByteQueue, a_charge_goes_with_the_last_byte_it_covers_copied_or_kept_by_reference) {
  const ChargeCase cases[] = {{"copied", SHARE_BELOW - 96}, {"by reference", 3 * SHARE_BELOW}};
  for (const auto& c : cases) {
    ByteQueue q;
    std::vector<std::weak_ptr<const void>> seen;
    for (int i = 0; i < 3; ++i) {
      auto charge = std::make_shared<int>(i);
      seen.push_back(charge);
      q.append_shared(
          SharedBytes(Bytes(c.piece, static_cast<std::uint8_t>(i))).with_charge(std::move(charge)));
    }
    // Unshared bytes between, with no charge, change nothing.
    const std::uint8_t plain[10] = {};
    q.append(plain, sizeof plain);
    // Every charge is held by the queue alone now.
    for (auto& w : seen) EXPECT_FALSE(w.expired()) << c.what;
    q.drop(c.piece - 1);
    EXPECT_FALSE(seen[0].expired()) << c.what << ": went before its last byte";
    q.drop(1);
    EXPECT_TRUE(seen[0].expired()) << c.what << ": stayed after its last byte";
    EXPECT_FALSE(seen[1].expired()) << c.what;
    std::vector<std::uint8_t> out(c.piece + 1);
    EXPECT_EQ(q.consume_into(out.data(), out.size()), out.size());
    EXPECT_EQ(out[0], 1);
    EXPECT_TRUE(seen[1].expired()) << c.what;
    EXPECT_FALSE(seen[2].expired()) << c.what;
    // A queue that is cleared (its stream ended) lets go of everything.
    q.clear();
    EXPECT_TRUE(seen[2].expired()) << c.what;
    EXPECT_TRUE(q.empty());
  }
}

// Pieces of one charged block queued one after another hold the charge once, until the last.
TEST(ByteQueue, pieces_of_one_charge_hold_it_until_the_last_of_them_is_consumed) {
  ByteQueue q;
  const SharedBytes whole =
      SharedBytes(Bytes(3 * SHARE_BELOW, 9)).with_charge(std::make_shared<int>(0));
  q.append_shared(whole.sub(0, 100));
  q.append_shared(whole.sub(100, 2 * SHARE_BELOW));
  q.append_shared(whole.sub(100 + 2 * SHARE_BELOW, 100));
  // Held once by the queue, beside this test's own copy.
  EXPECT_EQ(whole.charge().use_count(), 2);
  q.drop(100 + 2 * SHARE_BELOW);
  EXPECT_EQ(whole.charge().use_count(), 2);
  EXPECT_EQ(q.size(), 100u);
  q.drop(100);
  EXPECT_EQ(whole.charge().use_count(), 1) << "the queue still holds the charge";
}

}  // namespace
}  // namespace qor::net::detail
