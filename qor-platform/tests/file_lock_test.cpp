/*
 * Exercises an exclusive file lock: waiting for it, giving up after a bound, and what locking does
 * to the file itself. A FileLock keeps the lock as long as it lives, so the tests release it by
 * destroying it, sometimes from another thread through an optional.
 */
#include "qor/platform/file_lock.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"

namespace qor::platform {
namespace {

TEST(FileLock, a_second_holder_waits_until_the_first_lets_go) {
  qor::testing::TempDir dir;
  auto path = dir / ".lock";
  std::optional<FileLock> first;
  {
    auto l = FileLock::lock_exclusive(path);
    ASSERT_TRUE(l) << l.error().message();
    first.emplace(std::move(*l));
  }
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto l = FileLock::lock_exclusive(path);
    got = l.has_value();
  });
  // The pause gives the thread time to reach the lock. A slow start could hide a broken lock, but
  // cannot make a working one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  first.reset();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST(FileLock, a_timed_lock_gives_up_while_held_and_succeeds_once_free) {
  qor::testing::TempDir dir;
  auto path = dir / ".lock";
  auto held = FileLock::lock_exclusive(path);
  ASSERT_TRUE(held);
  auto refused = FileLock::lock_exclusive_within(path, std::chrono::milliseconds(30));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoKind::TimedOut);
  // Moving the object carries the lock along without releasing it, so the file stays locked until
  // the thread resets the optional.
  std::optional<FileLock> first(std::move(*held));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    first.reset();
  });
  // The bound is far above the 30 ms hold, so a loaded machine does not cause a false timeout.
  auto granted = FileLock::lock_exclusive_within(path, std::chrono::seconds(10));
  release.join();
  EXPECT_TRUE(granted) << granted.error().message();
}

TEST(FileLock, keeps_the_file_empty_and_never_truncates_it) {
  qor::testing::TempDir dir;
  auto path = dir / ".lock";
  { ASSERT_TRUE(FileLock::lock_exclusive(path)); }
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  { std::ofstream(path) << "x"; }
  { ASSERT_TRUE(FileLock::lock_exclusive(path)); }
  EXPECT_EQ(std::filesystem::file_size(path), 1u);
}

TEST(FileLock, missing_directory_fails_and_creates_nothing) {
  qor::testing::TempDir dir;
  auto r = FileLock::lock_exclusive(dir / "nope" / ".lock");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

}  // namespace
}  // namespace qor::platform
