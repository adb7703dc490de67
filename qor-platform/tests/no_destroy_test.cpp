// A never-destroyed value: built once however many threads race to it, aligned as its type
// asks, and still whole for a static destructor that runs at exit after it would have gone.

#include "qor/platform/no_destroy.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace qor::platform {
namespace {

static_assert(std::is_trivially_destructible_v<NoDestroy<std::string>>,
              "nothing may be registered to run at exit");

struct Counted {
  static inline std::atomic<int> built{0};
  static inline std::atomic<int> destroyed{0};
  explicit Counted(std::string t, int n) : text(std::move(t)), number(n) { ++built; }
  ~Counted() { ++destroyed; }
  std::string text;
  int number;
};

TEST(NoDestroy, holds_the_value_built_from_its_arguments_and_never_destroys_it) {
  const int destroyed = Counted::destroyed;
  {
    // A text short enough to need no heap block: the value is never destroyed, and a block it
    // held would be a leak to the leak checker once this scope's storage is gone.
    NoDestroy<Counted> v(std::string(12, 'x'), 7);
    EXPECT_EQ(v->text, std::string(12, 'x'));
    EXPECT_EQ((*v).number, 7);
    v->number = 8;
    EXPECT_EQ(v.get().number, 8);
  }
  EXPECT_EQ(Counted::destroyed, destroyed);

  struct alignas(64) Wide {
    char bytes[3];
  };
  NoDestroy<Wide> w;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&*w) % 64, 0u);
}

Counted& raced() {
  static NoDestroy<Counted> v(std::string("once"), 1);
  return *v;
}

TEST(NoDestroy, a_function_local_one_is_built_once_for_all_racing_threads) {
  const int built = Counted::built;
  constexpr int THREADS = 16;
  std::atomic<int> ready{0};
  std::vector<Counted*> seen(THREADS, nullptr);
  std::vector<std::jthread> threads;
  for (int i = 0; i < THREADS; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < THREADS) std::this_thread::yield();
      seen[i] = &raced();
    });
  threads.clear();
  EXPECT_EQ(Counted::built, built + 1);
  for (Counted* p : seen) EXPECT_EQ(p, &raced());
  EXPECT_EQ(raced().text, "once");
}

// At exit, statics go in the reverse order of their construction, so one built before the
// never-destroyed value is torn down after it would have been.
struct Tally {
  bool whole = true;
  ~Tally() { whole = false; }
};
Tally& tally() {
  static NoDestroy<Tally> t;
  return *t;
}
struct LastReader {
  ~LastReader() {
    std::fputs(tally().whole ? "still whole\n" : "torn down\n", stderr);
    std::fflush(stderr);
  }
};

TEST(NoDestroy, is_still_whole_for_a_static_torn_down_after_it) {
  // The child starts afresh rather than as a fork of a process that may run other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static LastReader reader;
        (void)tally();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "still whole");
}

}  // namespace
}  // namespace qor::platform
