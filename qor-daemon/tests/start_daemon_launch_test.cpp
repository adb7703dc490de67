// Real detached launches of the launch probe (tests/programs/launch_probe.cpp).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/platform/file_lock.hpp"
#include "qor/platform/process_identity.hpp"

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/start/daemon.hpp"
#include "qor/daemon/start/deelevate.hpp"
#include "qor/daemon/start/seedmap.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/launch.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using qor::testing::DiagLines;
using qor::testing::lines_of;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;
using qor::testing::TempHome;
using qor::testing::wait_for_file;

const std::string PROBE = QOR_LAUNCH_PROBE;

bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::string s = platform::read_small_file(fmt::format("/proc/{}/stat", pid)).value_or("");
    auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The real start steps, launching the probe in place of this test program.
DaemonStartOps probe_start_ops() {
  auto ops = system_daemon_start_ops();
  ops.launch = [] { return launch_daemon_detached_from(PROBE); };
  return ops;
}

// ensure_daemon with the probe as the daemon; `lines` receives the diagnostics it wrote.
platform::IoResult<void> ensure_probe_daemon(std::vector<std::string>& lines) {
  DiagLines diag;
  auto r = ensure_daemon_with(probe_start_ops());
  lines = diag.lines;
  return r;
}

// The session of a process as ps shows it.
long session_of(pid_t pid) {
  auto run =
      platform::run_program("ps", {"-o", "sid=", "-p", std::to_string(pid)}, platform::Stdio::Null,
                            platform::Stdio::Capture, platform::Stdio::Null);
  if (!run || run->exit_code != 0) return -1;
  return std::stol(run->out);
}

TEST(DetachedLaunch, the_launched_program_outlives_its_launcher_in_a_session_of_its_own) {
  struct Case {
    std::optional<std::string> force;
    std::string rung;
    bool own_session;
  } cases[] = {
      {"breakaway", "BREAKAWAY", true},
      {std::nullopt, "BREAKAWAY", true},  // the two rungs before it fail here as missing programs
      {"injob", "IN_JOB", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.rung + (k.force ? " forced" : " by default"));
    TempDir dir;
    ScopedEnv force("QOR_FORCE_LAUNCH_RUNG", k.force);
    ScopedEnv marker("QOR_LAUNCH_RUNG_MARKER", (dir / "marker").string());
    auto launcher =
        platform::run_program(PROBE, {"launch", dir.path().string()}, platform::Stdio::Null,
                              platform::Stdio::Capture, platform::Stdio::Capture);
    ASSERT_TRUE(launcher) << launcher.error().message();
    ASSERT_EQ(launcher->exit_code, 0) << launcher->err;
    const pid_t pid = std::stoi(launcher->out);
    EXPECT_NE(launcher->err.find(fmt::format("DAEMON_LAUNCH_VIA_{}: pid {}\n", k.rung, pid)),
              std::string::npos)
        << launcher->err;
    EXPECT_EQ(launcher->err.find("DETACH_IN_JOB: ") != std::string::npos, !k.own_session);

    auto report = wait_for_file(dir / "report");
    ASSERT_TRUE(report);
    auto lines = lines_of(*report);
    ASSERT_GE(lines.size(), 7u) << *report;
    EXPECT_EQ(std::stoi(lines[0]), pid);
    // The launcher has exited; the launched program still runs.
    EXPECT_EQ(::kill(pid, 0), 0);
    const long sid = session_of(pid);
    EXPECT_EQ(sid, std::stol(lines[1]));
    if (k.own_session) {
      EXPECT_NE(sid, ::getsid(0));
    } else {
      EXPECT_EQ(sid, ::getsid(0));
      EXPECT_EQ(std::stoi(lines[2]), pid);  // leads a process group of its own
    }
    EXPECT_NE(std::stoi(lines[3]), ::getpid());
    EXPECT_EQ(lines[4], "0 1 2 ") << "inherited descriptors";
    EXPECT_EQ(lines[5], "/dev/null /dev/null /dev/null");
    auto marker_text = wait_for_file(dir / "marker");
    ASSERT_TRUE(marker_text);
    EXPECT_EQ(*marker_text, k.rung);

    std::ofstream(dir / "release") << "";
    EXPECT_TRUE(gone(pid));
  }
}

TEST(DetachedLaunch, ensure_daemon_brings_up_a_daemon_that_answers_on_the_seed_pipe) {
  TempHome home;
  ScopedEnv sudo("SUDO_UID", std::nullopt);
  ScopedEnv force("QOR_FORCE_LAUNCH_RUNG", std::nullopt);
  ScopedEnv marker("QOR_LAUNCH_RUNG_MARKER", std::nullopt);
  ScopedEnv idle("QOR_PROBE_NEVER_SERVE", std::nullopt);
  std::vector<std::string> lines;
  auto up = ensure_probe_daemon(lines);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(daemon_alive());
  ASSERT_FALSE(lines.empty());
  if (is_elevated()) {
    // The text of the elevated start, then what avoids it in this platform's words.
    EXPECT_TRUE(
        lines.front().starts_with("ELEVATED_DAEMON: no unelevated identity to drop to — "
                                  "daemon inherits the elevated token (root outside sudo: "))
        << lines.front();
    EXPECT_NE(lines.front().find("; to avoid it, run qor as your own user, or start that user's "
                                 "daemon first with `sudo -u USER qor daemon run`"),
              std::string::npos)
        << lines.front();
  }
  EXPECT_TRUE(lines.back().starts_with("DAEMON_LAUNCH_VIA_BREAKAWAY: pid ")) << lines.back();
  // A second call finds it answering and launches nothing.
  {
    DiagLines diag;
    EXPECT_TRUE(ensure_daemon_with(probe_start_ops()));
    EXPECT_TRUE(diag.lines.empty());
  }

  auto name = seed_endpoint_name();
  ASSERT_TRUE(name);
  auto c = connect_seed_client(*name);
  ASSERT_TRUE(c);
  ASSERT_TRUE(write_frame(*c, Envelope::make("stop")));
  auto reply = read_frame(*c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->kind, "stopping");
  for (int i = 0; i < 200 && daemon_alive(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(daemon_alive());
}

TEST(DetachedLaunch, waiting_for_a_process_that_never_serves_times_out) {
  TempHome home;
  ScopedEnv sudo("SUDO_UID", std::nullopt);
  ScopedEnv force("QOR_FORCE_LAUNCH_RUNG", "breakaway");
  ScopedEnv idle("QOR_PROBE_NEVER_SERVE", "1");
  DiagLines quiet;
  const auto start = std::chrono::steady_clock::now();
  auto up = ensure_daemon_with(probe_start_ops());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().kind, platform::IoKind::TimedOut);
  EXPECT_EQ(up.error().message(), "daemon did not come up within the start window");
  EXPECT_GE(took, std::chrono::seconds(5));
}

// Whether every directory above `path` lets others through (search permission for all).
bool reachable_by_others(const std::filesystem::path& path) {
  for (auto p = path.parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == p.root_path()) break;
  }
  return true;
}

TEST(DetachedLaunch, an_elevated_caller_starts_the_daemon_as_the_sudo_user) {
  if (!is_elevated()) GTEST_SKIP() << "needs root";
  auto nobody = platform::lookup_user(65534);
  if (!nobody) GTEST_SKIP() << "no account 65534 here";
  // Without QOR_HOME the daemon lives in the user's default places, which every run of this
  // test on the machine shares: two suites at once take turns here instead of stopping each
  // other's daemon.
  auto turn = platform::FileLock::lock_exclusive_within(
      std::filesystem::temp_directory_path() / "qor-test-sudo-user-65534.lock",
      std::chrono::minutes(5));
  ASSERT_TRUE(turn) << turn.error().message();
  // The checkout may lie where the user cannot enter (a 0700 directory): the user runs a copy
  // of the probe from a directory of its own that everybody can pass.
  TempDir place;
  ::chmod(place.path().c_str(), 0755);
  const auto probe = place / "launch_probe";
  std::error_code ec;
  std::filesystem::copy_file(PROBE, probe, ec);
  ASSERT_FALSE(ec) << ec.message();
  ::chmod(probe.c_str(), 0755);
  if (!reachable_by_others(probe)) {
    GTEST_SKIP() << "the temporary directory " << place.path()
                 << " lies below a directory other users cannot enter";
  }
  // A runtime directory base of the user's, which the user can reach.
  TempDir bases;
  ::chmod(bases.path().c_str(), 0755);
  const auto users_base = bases / "run";
  std::filesystem::create_directory(users_base);
  ASSERT_EQ(::chown(users_base.c_str(), 65534, nobody->gid), 0);
  ::chmod(users_base.c_str(), 0700);
  ScopedEnv sudo_uid("SUDO_UID", "65534");
  ScopedEnv sudo_gid("SUDO_GID", std::to_string(nobody->gid));
  ScopedEnv idle("QOR_PROBE_NEVER_SERVE", std::nullopt);
  ScopedEnv marker("QOR_LAUNCH_RUNG_MARKER", std::nullopt);
  // Root's own HOME and data directory must not decide which home the client looks at.
  ScopedEnv root_home("HOME", "/root");
  ScopedEnv root_data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv appdata("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  struct Case {
    const char* what;
    bool own_home;
    std::optional<std::string> xdg;
  } cases[] = {
      {"QOR_HOME set", true, std::nullopt},
      {"no QOR_HOME, no XDG_RUNTIME_DIR", false, std::nullopt},
      {"no QOR_HOME, root's XDG_RUNTIME_DIR", false, bases.path().string()},
      {"no QOR_HOME, the user's XDG_RUNTIME_DIR", false, users_base.string()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::optional<TempHome> home;
    std::optional<ScopedEnv> no_home;
    if (k.own_home) {
      home.emplace();
    } else {
      no_home.emplace("QOR_HOME", std::nullopt);
    }
    ScopedEnv xdg("XDG_RUNTIME_DIR", k.xdg);
    std::vector<std::string> lines;
    platform::IoResult<void> up;
    {
      DiagLines diag;
      auto ops = system_daemon_start_ops();
      ops.launch = [&] { return launch_daemon_detached_from(probe.string()); };
      up = ensure_daemon_with(ops);
      lines = diag.lines;
    }
    ASSERT_TRUE(up) << up.error().message();
    // Started under the user's identity: no ladder, so no ladder lines.
    EXPECT_TRUE(lines.empty()) << lines.front();

    auto name = seed_endpoint_name();
    ASSERT_TRUE(name);
    auto c = connect_seed_client(*name);
    ASSERT_TRUE(c);
    auto uid = platform::peer_uid(c->native_handle());
    ASSERT_TRUE(uid);
    EXPECT_EQ(*uid, 65534u);
    ASSERT_TRUE(write_frame(*c, Envelope::make("stop")));
    EXPECT_TRUE(read_frame(*c));
    // The next case must not find this daemon still answering.
    for (int i = 0; i < 1000 && daemon_alive(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(daemon_alive());
  }
}

}  // namespace
}  // namespace qor::daemon
