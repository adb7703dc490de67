#include "qor/store/atomic.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/platform/process_identity.hpp"
#include "qor/store/temporary.hpp"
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

// Only temporaries whose writer is provably gone go: one of this boot and pid namespace whose pid
// is free or names a process started at another time, or any temporary older than any save
// takes. A live writer's (another process's, or this one's, which another thread may be
// writing) stays, and so does one written in another namespace or boot, and so do the files of
// other targets.
TEST(WriteAtomic, a_save_removes_only_temporaries_of_gone_writers_of_its_target) {
  qor::testing::TempDir dir;
  const auto target = dir / "roster.json";
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto me = this_writer();
  ASSERT_TRUE(me) << "this process's /proc tells nothing";
  auto init = platform::read_process_identity(1);
  ASSERT_TRUE(init) << init.error().message();
  auto tag = [&](std::uint32_t pid, std::uint64_t ticks, std::uint64_t ns, std::string boot) {
    return format_writer_tag({pid, ticks, ns, std::move(boot)});
  };
  const std::string other_boot(me->boot.size(), me->boot[0] == 'a' ? 'b' : 'a');
  const std::string stem = (dir / "roster.json.tmp.").string();
  const auto age = [](fs::file_time_type::duration d) {
    return fs::file_time_type::clock::now() - d;
  };
  struct Case {
    std::string name;
    bool removed;
    fs::file_time_type::duration age = {};
  };
  const Case cases[] = {
      {tag(gone, me->start_ticks, me->pid_namespace, me->boot) + ".AbC123", true},
      // pid 1 again, but not the pid 1 that wrote it (a container's writer, restarted).
      {tag(1, init->start_ticks + 1, me->pid_namespace, me->boot) + ".AbC123", true},
      {tag(1, init->start_ticks, me->pid_namespace, me->boot) + ".AbC123", false},
      {writer_tag() + ".AbC123", false},
      {tag(gone, me->start_ticks, me->pid_namespace + 1, me->boot) + ".AbC123", false},
      {tag(gone, me->start_ticks, me->pid_namespace, other_boot) + ".AbC123", false},
      {tag(gone, me->start_ticks, me->pid_namespace + 1, me->boot) + ".Old001", true,
       std::chrono::minutes(16)},
      {tag(1, init->start_ticks, me->pid_namespace, other_boot) + ".Old002", true,
       std::chrono::hours(1)},
      {tag(gone, me->start_ticks, me->pid_namespace, me->boot) + ".notmkstemp", false},
      // The older names: a bare pid, or none; only the age rule reads them.
      {std::to_string(gone) + ".AbC123", false},
      {std::to_string(gone) + ".AbC124", true, std::chrono::minutes(16)},
      {"Qq1Ww2", false},
      {"Zz9Yy8", true, std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    std::ofstream(stem + c.name) << "copy";
    fs::last_write_time(stem + c.name, age(c.age));
  }
  const fs::path other_target = (dir / "subnet.json.tmp.").string() + cases[0].name;
  std::ofstream(other_target) << "copy";
  ASSERT_TRUE(write_atomic(target, "new"));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(stem + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(other_target));
  EXPECT_EQ(slurp(target), "new");
}

// pid 1 of a pid namespace of its own with a /proc of its own, as a writer in a container is.
// A child makes the namespace and forks its init, which runs `body` with the write end of a
// pipe and its pid as our namespace sees it; the child exits with the init's status. The first
// byte on the pipe is 'K' once the init runs, else why it could not.
class NamespaceInit {
 public:
  explicit NamespaceInit(const std::function<int(int, pid_t)>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    outer_ = ::fork();
    if (outer_ == 0) {
      ::close(fds[0]);
      if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        (void)!::write(fds[1], "U", 1);
        _exit(77);
      }
      pid_t init = ::fork();
      if (init < 0) _exit(78);
      if (init == 0) {
        // The /proc still mounted is our namespace's: it names the init as we see it.
        char self[32] = {};
        (void)!::readlink("/proc/self", self, sizeof self - 1);
        const pid_t outer_pid = static_cast<pid_t>(std::atoi(self));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
          (void)!::write(fds[1], "M", 1);
          _exit(78);
        }
        (void)!::write(fds[1], "K", 1);
        _exit(body(fds[1], outer_pid));
      }
      int status = 0;
      while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
      }
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    ::close(fds[1]);
    from_ = fds[0];
  }
  ~NamespaceInit() {
    if (from_ >= 0) ::close(from_);
    if (outer_ > 0) (void)wait();
  }
  // Empty once the init runs, else why it does not.
  std::string why_not() {
    char c = 0;
    if (outer_ < 0 || from_ < 0) return "cannot fork";
    if (read_exactly(&c, 1) != 1) return "the namespace's init did not start";
    if (c == 'U') return "unshare(CLONE_NEWPID | CLONE_NEWNS) is refused here";
    if (c == 'M') return "cannot mount a /proc of the new pid namespace";
    return c == 'K' ? "" : "the namespace's init said something else";
  }
  ssize_t read_exactly(char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(from_, buf + got, n - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
  }
  // The exit status the init gave.
  int wait() {
    int status = 0;
    while (::waitpid(outer_, &status, 0) < 0 && errno == EINTR) {
    }
    outer_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t outer_ = -1;
  int from_ = -1;
};

// A writer in a child pid namespace and one in ours save one file at once: neither takes the
// other's temporary for a dead writer's (its pid means nothing across the namespaces), so no
// save fails.
TEST(WriteAtomic, writers_in_two_pid_namespaces_never_lose_a_save) {
  qor::testing::TempDir dir;
  const auto target = dir / "subnet.json";
  constexpr int ROUNDS = 200;
  NamespaceInit inner([&](int, pid_t) {
    int failed = 0;
    for (int n = 0; n < ROUNDS; ++n) failed += !write_atomic(target, payload(1, n), 0600);
    return std::min(failed, 100);
  });
  if (auto why = inner.why_not(); !why.empty()) GTEST_SKIP() << why;
  int failed = 0;
  std::string first_error;
  for (int n = 0; n < ROUNDS; ++n) {
    auto r = write_atomic(target, payload(2, n), 0600);
    if (!r && failed++ == 0) first_error = r.error().message();
  }
  EXPECT_EQ(failed, 0) << "of " << ROUNDS << " saves in this namespace; first: " << first_error;
  EXPECT_EQ(inner.wait(), 0) << "saves failed in the child namespace";
  EXPECT_TRUE(is_whole_payload(slurp(target)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"subnet.json"});
}

// A writer that is pid 1 of its namespace is killed mid-save; later writers there are pid 1 as
// well, and here its pid names another process: only its age tells it was abandoned. Once it
// is older than any save takes, the next save removes it; before, it stays.
TEST(WriteAtomic, a_killed_pid_1_writers_temporary_goes_once_it_is_old) {
  qor::testing::TempDir dir;
  const auto target = dir / "subnet.json";
  NamespaceInit inner([](int to, pid_t outer_pid) -> int {
    const std::string tag = writer_tag();
    const std::string line = fmt::format("{:03}{}", tag.size(), tag);
    (void)!::write(to, &outer_pid, sizeof outer_pid);
    (void)!::write(to, line.data(), line.size());
    for (;;) ::pause();
  });
  if (auto why = inner.why_not(); !why.empty()) GTEST_SKIP() << why;
  pid_t init_outer = 0;
  char len[3];
  ASSERT_EQ(inner.read_exactly(reinterpret_cast<char*>(&init_outer), sizeof init_outer),
            static_cast<ssize_t>(sizeof init_outer));
  ASSERT_EQ(inner.read_exactly(len, 3), 3);
  std::string tag(static_cast<std::size_t>(std::stoi(std::string(len, 3))), '\0');
  ASSERT_EQ(inner.read_exactly(tag.data(), tag.size()), static_cast<ssize_t>(tag.size()));
  auto w = parse_writer_tag(tag);
  ASSERT_TRUE(w) << tag;
  EXPECT_EQ(w->pid, 1u);
  ASSERT_EQ(::kill(init_outer, SIGKILL), 0);
  EXPECT_EQ(inner.wait(), 128 + SIGKILL);
  // What the killed save left: a whole copy of the seed.
  const fs::path left = (dir / "subnet.json.tmp.").string() + tag + ".Kq7Zp2";
  std::ofstream(left) << "{\"seed_hex\":\"5eed\"}";
  ASSERT_TRUE(write_atomic(target, "{}", 0600));
  EXPECT_TRUE(fs::exists(left)) << "a writer elsewhere may still be saving";
  fs::last_write_time(
      left, fs::file_time_type::clock::now() - ABANDONED_TEMPORARY_AGE - std::chrono::minutes(1));
  ASSERT_TRUE(write_atomic(target, "{}", 0600));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"subnet.json"});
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
