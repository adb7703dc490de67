// The heap trimmer gives free memory back once a large free has been followed by quiet, and a
// process that bounds its arenas keeps to the bound however many threads allocate at once.

#include "qor/platform/memory_trim.hpp"

#include <malloc.h>

#include <barrier>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/testing/rss.hpp"

namespace qor::platform {
namespace {

TEST(MemoryTrim, a_large_free_followed_by_quiet_is_trimmed_once) {
  const auto before = memory_trims();
  const auto noted = memory_freed_noted();
  note_memory_freed(TRIM_WORTH_BYTES);
  EXPECT_GE(memory_freed_noted(), noted + TRIM_WORTH_BYTES);
  bool trimmed = false;
  for (int i = 0; i < 300 && !trimmed; ++i) {
    trimmed = memory_trims() > before;
    if (!trimmed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(trimmed);
  // Nothing more was freed: no trim follows for nothing.
  std::this_thread::sleep_for(3 * TRIM_QUIET);
  EXPECT_EQ(memory_trims(), before + 1);
}

// Threads that each allocate while all of them are alive, and the arenas the heap has then.
std::size_t arenas_after_threads(int threads) {
  std::barrier both(threads + 1);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i)
    ts.emplace_back([&both] {
      auto block = std::make_unique<char[]>(64 * 1024);
      block[0] = 1;
      both.arrive_and_wait();  // all allocated
      both.arrive_and_wait();  // counted
    });
  both.arrive_and_wait();
  const std::size_t n = heap_arenas();
  both.arrive_and_wait();
  for (auto& t : ts) t.join();
  return n;
}

TEST(MemoryTrim, a_bounded_heap_keeps_to_its_arenas_however_many_threads_allocate) {
  if (qor::testing::SANITIZED) GTEST_SKIP() << "the heap is not glibc's under a sanitizer";
  // In a fresh process: the bound counts only before a second thread has allocated.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int THREADS = 4 * HEAP_ARENAS;
  EXPECT_EXIT(
      {
        bound_heap();
        std::_Exit(arenas_after_threads(THREADS) <= HEAP_ARENAS ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Unbounded, as a check that the threads do spread over arenas of their own here (glibc's own
  // bound is 8 a core).
  if (std::thread::hardware_concurrency() < 2) return;
  EXPECT_EXIT(std::_Exit(arenas_after_threads(THREADS) > HEAP_ARENAS ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

// A thread frees a 16 MiB block (which raises glibc's own thresholds to 16 and 32 MiB), then 24
// blocks of 1 MiB: how much of those 24 MiB the process still holds resident afterwards.
std::size_t kept_after_frees() {
  std::size_t kept = 0;
  std::thread([&kept] {
    constexpr std::size_t MIB = 1u << 20;
    auto touch = [](char* p, std::size_t n) {
      for (std::size_t i = 0; i < n; i += 4096) p[i] = 1;
    };
    char* big = static_cast<char*>(std::malloc(16 * MIB));
    touch(big, 16 * MIB);
    std::free(big);
    const std::size_t before = qor::testing::rss_bytes();
    std::vector<char*> blocks;
    for (int i = 0; i < 24; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(MIB)));
      touch(blocks.back(), MIB);
    }
    for (auto* b : blocks) std::free(b);
    const std::size_t after = qor::testing::rss_bytes();
    kept = after > before ? after - before : 0;
  }).join();
  return kept;
}

TEST(MemoryTrim, a_bounded_heap_gives_back_a_freed_arena_top_past_its_bound) {
  if (qor::testing::SANITIZED) GTEST_SKIP() << "the heap is not glibc's under a sanitizer";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bound_heap();
        std::_Exit(kept_after_frees() <= HEAP_TOP_KEPT + (1u << 20) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // Unbounded, glibc keeps them, as the check that this measures anything.
  EXPECT_EXIT(std::_Exit(kept_after_frees() > HEAP_TOP_KEPT + (1u << 20) ? 0 : 1),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor::platform
