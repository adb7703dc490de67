/*
 * Exercises the info.json record of one directory: writing it whole, reading it back, and changing
 * single fields through the setters. A setter takes .info.lock, reads the record, changes its
 * field and writes the whole record again, so the lock has to cover both the read and the write.
 * The later tests hold that lock or run two writers at once, in threads and in processes, to show
 * that changes wait for each other and none is lost.
 */
#include "qor/store/info.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor/platform/file_lock.hpp"
#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;

// Compared byte for byte with the file, so the order of the keys and the lack of white space are
// part of what is tested.
const char* FRESH =
    R"({"id":"quill","started":"0","pid":812,"session_id":"sid","state":"live_agent"})";

TEST(InfoJson, fresh_record_is_written_compact_and_reads_back) {
  qor::testing::TempDir dir;
  InfoJson j = InfoJson::fresh("quill", "0", 812, "sid", "live_agent");
  ASSERT_TRUE(write_info_json(dir.path(), j));
  EXPECT_EQ(slurp(dir / "info.json"), FRESH);
  EXPECT_EQ(read_info_json(dir.path()), j);
  EXPECT_FALSE(fs::exists(dir / ".info.lock")) << "plain writes take no lock";
}

TEST(InfoJson, setters_add_and_remove_their_keys) {
  qor::testing::TempDir dir;
  put(dir / "info.json", FRESH);
  // FRESH without its closing brace, so that a step can append its expected key and close the
  // object again.
  const std::string base = std::string(FRESH).substr(0, std::string(FRESH).size() - 1);
  struct Step {
    std::function<platform::IoResult<void>()> run;
    std::string want;
  };
  const fs::path d = dir.path();
  // The steps share one file and run in order, each starting from what the previous one left. A
  // viewer count of 0 removes the key, and doing so twice is harmless. For driven_by an empty
  // string is a real value that stays in the file; only nullopt removes the key.
  const Step steps[] = {
      {[&] { return set_viewer_count(d, 3); }, base + ",\"viewer_count\":3}"},
      {[&] { return set_viewer_count(d, 0); }, base + "}"},
      {[&] { return set_viewer_count(d, 0); }, base + "}"},
      {[&] { return set_driven_by(d, "ann"); }, base + ",\"driven_by\":\"ann\"}"},
      {[&] { return set_driven_by(d, ""); }, base + ",\"driven_by\":\"\"}"},
      {[&] { return set_driven_by(d, std::nullopt); }, base + "}"},
      {[&] { return set_input_backpressure(d, true); }, base + ",\"input_backpressure\":true}"},
      {[&] { return set_input_backpressure(d, false); }, base + "}"},
  };
  for (const auto& s : steps) {
    auto r = s.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(slurp(dir / "info.json"), s.want);
  }
  EXPECT_TRUE(fs::exists(dir / ".info.lock"));
  // The lock file stays behind after the changes and never gets any content; its presence does not
  // mean that somebody holds the lock.
  EXPECT_EQ(fs::file_size(dir / ".info.lock"), 0u);
}

TEST(InfoJson, locked_change_normalises_the_file_and_keeps_other_fields) {
  qor::testing::TempDir dir;
  // The input has its keys out of order, unknown keys at both levels (zzz and q), a null cwd and a
  // pid given as a string. The rewrite puts the keys in fixed order and drops the unknown ones and
  // the null, but the pid remains a string. 18446744073709551615 is the largest 64-bit unsigned
  // value, which would not survive a detour through a double or a signed integer.
  put(dir / "info.json", R"( {"state":"s","zzz":1,"id":"a","cwd":null,"started":"1",
      "pid":"1234","session_id":"x","psyche_host_error":{"reason":"r","ts":"t","attempts":2,"q":0},
      "controllable":false,"last_active_ms":18446744073709551615} )");
  ASSERT_TRUE(set_viewer_count(dir.path(), 2));
  EXPECT_EQ(slurp(dir / "info.json"),
            R"({"id":"a","started":"1","pid":"1234","session_id":"x","state":"s",)"
            R"("last_active_ms":18446744073709551615,"viewer_count":2,)"
            R"("psyche_host_error":{"reason":"r","ts":"t","attempts":2},"controllable":false})");
}

TEST(InfoJson, unreadable_records_are_absent_and_locked_changes_refuse_them) {
  // Each text breaks one rule: nothing may follow or precede the object, not even a byte order
  // mark, keys may not repeat, and a pid has to fit 32 unsigned bits, so 4294967296 is one too
  // many. An optional field of the wrong type or an incomplete nested object spoils the whole
  // record, and key names are case sensitive.
  const std::string cases[] = {
      "",
      std::string(FRESH) + "x",
      std::string("\xEF\xBB\xBF") + FRESH,
      R"({"id":"a","id":"b","started":"0","pid":1,"session_id":"s","state":"s"})",
      R"({"id":"a","started":"0","pid":-1,"session_id":"s","state":"s"})",
      R"({"id":"a","started":"0","pid":4294967296,"session_id":"s","state":"s"})",
      R"({"id":"a","started":"0","pid":12.5,"session_id":"s","state":"s"})",
      R"({"id":"a","started":"0","pid":null,"session_id":"s","state":"s"})",
      R"({"id":"a","started":"0","pid":1,"session_id":"s"})",
      R"({"id":"a","started":"0","pid":1,"session_id":"s","state":"s","viewer_count":"3"})",
      R"({"id":"a","started":"0","pid":1,"session_id":"s","state":"s","psyche_host_error":{"reason":"r","attempts":1}})",
      R"({"id":"a","started":"0","pid":1,"session_id":"s","state":"s","psyche_host_error":{"reason":"r","reason":"r","ts":"t","attempts":1}})",
      R"({"ID":"a","started":"0","pid":1,"session_id":"s","state":"s"})",
  };
  qor::testing::TempDir dir;
  for (const auto& text : cases) {
    put(dir / "info.json", text);
    EXPECT_FALSE(read_info_json(dir.path())) << text;
    // A setter must refuse here: writing a record built from defaults would destroy whatever the
    // damaged file still holds.
    auto r = set_viewer_count(dir.path(), 1);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, platform::IoKind::NotFound);
    EXPECT_EQ(r.error().message(), "info.json absent or unreadable");
    EXPECT_EQ(slurp(dir / "info.json"), text) << "a refused change leaves the file alone";
  }
}

TEST(InfoJson, locked_change_never_creates_a_record_or_a_directory) {
  qor::testing::TempDir dir;
  auto r = set_driven_by(dir.path(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "info.json absent or unreadable");
  // The lock file appears even though the change fails, because the lock is taken before the
  // record is known to be missing.
  EXPECT_TRUE(fs::exists(dir / ".info.lock"));
  EXPECT_FALSE(fs::exists(dir / "info.json"));

  // With no directory there is no place for the lock file either, and the setter must not create
  // one.
  auto missing = set_driven_by(dir / "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::IoKind::NotFound);
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(InfoJson, a_held_lock_makes_a_change_wait) {
  qor::testing::TempDir dir;
  put(dir / "info.json", FRESH);
  // The holder is in the same process as the waiting thread, so the lock has to exclude other
  // threads as well as other processes.
  auto held = platform::FileLock::lock_exclusive(dir / ".info.lock");
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(set_viewer_count(dir.path(), 4));
    done = true;
  });
  // Gives the thread time to reach the lock. An unset flag and an unchanged file then show that
  // the change has not gone through.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(slurp(dir / "info.json"), FRESH);
  { auto release = std::move(*held); }
  // The block above moves the lock into a local that dies at its closing brace, which releases it.
  // Joining before that would hang, since the thread is waiting for this lock.
  t.join();
  EXPECT_EQ(read_info_json(dir.path())->viewer_count, 4u);
}

// Many rounds of changes to different fields from two threads: every final field shows.
TEST(InfoJson, changes_from_two_threads_never_lose_one_another) {
  qor::testing::TempDir dir;
  put(dir / "info.json", FRESH);
  constexpr std::uint32_t rounds = 100;
  // The two threads touch different fields, yet each write replaces the whole record. Without a
  // common lock, one thread could write back an older value of the other's field, and the final
  // count of 100 or the final name "c100" could be missing.
  std::thread a([&] {
    for (std::uint32_t i = 1; i <= rounds; ++i) ASSERT_TRUE(set_viewer_count(dir.path(), i));
  });
  std::thread b([&] {
    for (std::uint32_t i = 1; i <= rounds; ++i) {
      ASSERT_TRUE(set_driven_by(dir.path(), "c" + std::to_string(i)));
    }
  });
  a.join();
  b.join();
  auto j = read_info_json(dir.path());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->viewer_count, rounds);
  EXPECT_EQ(j->driven_by, "c" + std::to_string(rounds));
}

TEST(InfoJson, changes_from_two_processes_never_lose_one_another) {
  qor::testing::TempDir dir;
  put(dir / "info.json", FRESH);
  constexpr std::uint32_t rounds = 100;
  pid_t child = ::fork();
  // Test macros in the child would not report to the parent, so the child gathers its results in
  // ok and passes them on as its exit status.
  if (child == 0) {
    bool ok = true;
    for (std::uint32_t i = 1; i <= rounds; ++i)
      ok = ok && set_input_backpressure(dir.path(), i % 2 == 1).has_value();
    // The loop ends with i = 100, which is even and so removes the key. This last call sets it
    // again, giving the parent a value to look for.
    ok = ok && set_input_backpressure(dir.path(), true).has_value();
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  for (std::uint32_t i = 1; i <= rounds; ++i) ASSERT_TRUE(set_viewer_count(dir.path(), i));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto j = read_info_json(dir.path());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->viewer_count, rounds);
  EXPECT_EQ(j->input_backpressure, true);
}

}  // namespace
}  // namespace qor::store
