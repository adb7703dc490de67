#include "qor/store/atomic.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
namespace fs = std::filesystem;

using test::slurp;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Writer w's n-th content: large enough that two writes into one file would mix, and
// self-describing so a reader can tell a whole one from a mixture.
std::string payload(int w, int n) {
  std::string head = "{\"w\":" + std::to_string(w) + ",\"n\":" + std::to_string(n) + ",\"fill\":\"";
  return head + std::string(20000 + 97 * static_cast<std::size_t>(n % 50), char('a' + w)) + "\"}";
}

bool is_whole_payload(const std::string& text) {
  int w = -1, n = -1;
  if (std::sscanf(text.c_str(), "{\"w\":%d,\"n\":%d,", &w, &n) != 2) return false;
  return w >= 0 && w < 26 && n >= 0 && text == payload(w, n);
}

// Writes `rounds` contents of writer `w`; false when any write failed.
bool write_rounds(const fs::path& target, int w, int rounds) {
  bool ok = true;
  for (int n = 0; n < rounds; ++n) ok = bool(write_atomic(target, payload(w, n))) && ok;
  return ok;
}

TEST(WriteAtomic, creates_then_replaces_whole_and_leaves_no_temporary) {
  qor::testing::TempDir dir;
  auto target = dir / "roster.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  ASSERT_TRUE(write_atomic(target, "2"));
  EXPECT_EQ(slurp(target), "2");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"roster.json"});
}

// Writers in threads of this process and in a second process replace one file in a loop: every
// write succeeds, and every read, during and after, sees one writer's content whole.
TEST(WriteAtomic, concurrent_writers_each_replace_the_file_whole) {
  qor::testing::TempDir dir;
  const auto target = dir / "roster.json";
  ASSERT_TRUE(write_atomic(target, payload(0, 0)));
  constexpr int ROUNDS = 150;

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(write_rounds(target, 5, ROUNDS) ? 0 : 1);

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = slurp(target);
      ++reads;
      if (!is_whole_payload(text)) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed_writers{0};
  for (int w = 1; w <= 3; ++w) {
    writers.emplace_back([&, w] {
      if (!write_rounds(target, w, ROUNDS)) ++failed_writers;
    });
  }
  for (auto& t : writers) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  done = true;
  reader.join();

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a write of the other process failed";
  EXPECT_EQ(failed_writers.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_TRUE(is_whole_payload(slurp(target)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"roster.json"})
      << "no temporary file is left behind";
}

// Temporaries beside `target`: every entry named "<name>.tmp…".
std::vector<std::string> temporaries_of(const fs::path& target) {
  std::vector<std::string> out;
  const std::string stem = target.filename().string() + ".tmp";
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    if (e.path().filename().string().starts_with(stem)) out.push_back(e.path().string());
  return out;
}

// Writers killed mid-save, 50 times over, each saving its own secret in a loop: after the next
// save at most one temporary is left, and none holds a secret; the file keeps its mode.
TEST(WriteAtomic, writers_killed_mid_save_leave_no_copy_after_the_next_save) {
  qor::testing::TempDir dir;
  const auto target = dir / "subnet.json";
  auto secret = [](int round) {
    return "{\"seed_hex\":\"" + fmt::format("{:040x}", 0x5eed0000 + round) + "\"," +
           std::string(64 * 1024, ' ') + "}";
  };
  for (int round = 0; round < 50; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) (void)write_atomic(target, secret(round), 0600);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300 + 173 * (round % 19)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    ASSERT_TRUE(write_atomic(target, "{\"seed_hex\":\"rotated\"}", 0600));
    auto left = temporaries_of(target);
    EXPECT_LE(left.size(), 1u) << "round " << round;
    for (const auto& t : left)
      EXPECT_EQ(slurp(t).find("5eed"), std::string::npos) << t << " holds a killed writer's seed";
    if (left.size() > 1) break;
  }
  EXPECT_EQ(slurp(target), "{\"seed_hex\":\"rotated\"}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only temporaries whose writer is gone go: a live writer's (another process's, or this one's,
// which another thread may be writing) stays, and so do the files of other targets.
TEST(WriteAtomic, a_save_removes_only_temporaries_of_gone_writers_of_its_target) {
  qor::testing::TempDir dir;
  const auto target = dir / "roster.json";
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string stem = (dir / "roster.json.tmp.").string();
  const fs::path dead = stem + std::to_string(gone) + ".AbC123";
  const fs::path live_other = stem + "1.AbC123";  // pid 1 always runs
  const fs::path live_own = stem + std::to_string(::getpid()) + ".AbC123";
  const fs::path other_target =
      (dir / "subnet.json.tmp.").string() + std::to_string(gone) + ".AbC123";
  const fs::path not_ours = stem + std::to_string(gone) + ".notmkstemp";
  const fs::path legacy_old = stem + "Zz9Yy8";
  const fs::path legacy_new = stem + "Qq1Ww2";
  for (const auto& p : {dead, live_other, live_own, other_target, not_ours, legacy_old, legacy_new})
    std::ofstream(p) << "copy";
  fs::last_write_time(legacy_old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(legacy_old));
  for (const auto& p : {live_other, live_own, other_target, not_ours, legacy_new})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(slurp(target), "new");
}

TEST(WriteAtomic, secrets_get_the_requested_mode_even_over_a_leftover_temporary) {
  qor::testing::TempDir dir;
  auto target = dir / "node.key";
  std::ofstream(dir / "node.key.tmp") << "stale";
  ::chmod((dir / "node.key.tmp").c_str(), 0666);
  ASSERT_TRUE(write_atomic(target, "secret", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, missing_directory_fails_with_not_found_and_leaves_nothing) {
  qor::testing::TempDir dir;
  auto r = write_atomic(dir / "nope" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(WriteAtomic, failed_rename_removes_the_temporary_and_keeps_the_old_file) {
  qor::testing::TempDir dir;
  auto target = dir / "t";
  fs::create_directory(target);  // renaming a file over a directory fails (EISDIR)
  auto r = write_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
}

TEST(AtomicTempPath, uses_epoch_when_the_target_has_no_name) {
  EXPECT_EQ(atomic_temp_path("/a/roster.json"), fs::path("/a/roster.json.tmp"));
  EXPECT_EQ(atomic_temp_path("/a/"), fs::path("/a/epoch.tmp"));
}

TEST(RenameWithRetry, retries_transient_errors_on_the_fixed_schedule) {
  struct C {
    int err;         // errno of every failure
    int fail_times;  // failures before success
    int want_calls;
    bool want_ok;
    std::vector<int> want_sleeps;
  };
  const C cases[] = {
      {EBUSY, 100, 10, false, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
      {ETXTBSY, 2, 3, true, {2, 4}},
      {ENOENT, 100, 1, false, {}},
      {EACCES, 100, 1, false, {}},  // an OS permission error is not transient
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<int> sleeps;
    auto r = rename_with_retry_using(
        "a", "b",
        [&](const fs::path&, const fs::path&) -> IoResult<void> {
          if (calls++ < c.fail_times) return platform::io_fail_errno(c.err);
          return {};
        },
        [&](std::chrono::milliseconds d) { sleeps.push_back(static_cast<int>(d.count())); });
    EXPECT_EQ(calls, c.want_calls) << c.err;
    EXPECT_EQ(bool(r), c.want_ok) << c.err;
    EXPECT_EQ(sleeps, c.want_sleeps) << c.err;
  }
  EXPECT_TRUE(is_transient_rename_error(IoError::make(IoKind::PermissionDenied, "x")));
  EXPECT_FALSE(is_transient_rename_error(IoError::make(IoKind::Other, "x")));
}

}  // namespace
}  // namespace qor::store
