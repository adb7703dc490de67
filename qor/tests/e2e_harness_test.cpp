// The end-to-end harness itself: client calls under their bound, the polls, and the clean-up,
// against real child processes and a real detached daemon of a home of its own.

#include "support/e2e_harness.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/platform/process.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/temp.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::testing::TempHome;

// Whether this process has any child left, running or unreaped.
bool has_children() {
  int status = 0;
  return !(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const E2eError& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- Client calls.

TEST(E2eHarness, a_client_past_its_bound_fails_with_its_message_and_leaves_no_child) {
  TempHome home;
  struct Case {
    std::optional<std::string> input;
    std::string message;
  };
  // Without input, and with more input than a pipe holds, which the client never reads.
  const Case cases[] = {
      {std::nullopt, "captured qor call must complete: timed out after 300 ms"},
      {std::string(1 << 20, 'x'), "captured qor stdin call must complete: timed out after 300 ms"}};
  for (const auto& c : cases) {
    auto err = error_of([&] { run_qor("/bin/sleep", {"30"}, home.path(), c.input, 300ms); });
    EXPECT_TRUE(err.starts_with(c.message)) << err;
    EXPECT_FALSE(has_children()) << "the hanging client was left behind";
    EXPECT_TRUE(processes_of_home(home.path()).empty());
  }
}

TEST(E2eHarness, a_client_that_cannot_start_fails_with_run_qor) {
  TempHome home;
  Client missing((home.path() / "no-such-qor").string(), home.path());
  auto err = error_of([&] { (void)missing.call({"version"}); });
  EXPECT_TRUE(err.starts_with("run qor: ")) << err;
  err = error_of([&] { missing.owner_send("bytes"); });
  EXPECT_TRUE(err.starts_with("run qor with stdin: ")) << err;
  EXPECT_FALSE(has_children());
}

TEST(E2eHarness, a_call_captures_status_output_and_input_exactly) {
  TempHome home;
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13);
  auto echoed = run_qor("/bin/sh", {"-c", "cat; echo to-err >&2; exit 7"}, home.path(), bytes, 30s);
  EXPECT_EQ(echoed.status, 7);
  EXPECT_TRUE(echoed.out == bytes) << describe_difference(echoed.out, bytes);
  EXPECT_EQ(echoed.err, "to-err\n");
  // The home is the client's, and its standard input is closed when there is no input.
  auto env =
      run_qor("/bin/sh", {"-c", "printf %s \"$QOR_HOME\"; cat"}, home.path(), std::nullopt, 30s);
  EXPECT_EQ(env.status, 0);
  EXPECT_EQ(env.out, home.path().string());
  // The real client: its version, no daemon needed.
  Client client(QOR_CLIENT_PATH, home.path());
  auto v = client.call({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_FALSE(v.out.empty());
}

// ---- Polls.

TEST(E2eHarness, a_poll_stops_at_the_first_call_that_suffices_and_gives_up_after_400) {
  TempHome home;
  Client client(QOR_CLIENT_PATH, home.path());
  int calls = 0;
  // A real call whose output already holds the count: one call.
  auto got = poll_until(
      [&] {
        ++calls;
        return client.call({"version"});
      },
      4);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.calls, 1);
  EXPECT_GE(got.bytes.size(), 4u);  // more than wanted is handed over whole

  // Output that comes a piece at a time: calls until it is in, then no more.
  calls = 0;
  got = poll_until(
      [&] {
        ++calls;
        return ClientOutput{0, "ab", ""};
      },
      5);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(got.bytes, "ababab");
  // Enough came: the difference names no call.
  EXPECT_EQ(poll_difference(got, "ababab"),
            "lengths 6 and 6; first difference at offset 6: (end) vs (end)");

  // Nothing ever arrives: 400 calls, a pause after each, and what came (nothing), no failure.
  calls = 0;
  const auto started = std::chrono::steady_clock::now();
  got = poll_until(
      [&] {
        ++calls;
        return ClientOutput{1, "", "NO_TUNNEL: none"};
      },
      1);
  EXPECT_EQ(calls, POLL_ATTEMPTS);
  EXPECT_EQ(calls, 400);
  EXPECT_EQ(got.bytes, "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, POLL_ATTEMPTS * POLL_PAUSE);

  // Calls so slow that 400 would take minutes: the window ends the poll, after at least one.
  calls = 0;
  got = poll_until(
      [&] {
        ++calls;
        std::this_thread::sleep_for(50ms);
        return ClientOutput{0, "", ""};
      },
      1, POLL_ATTEMPTS, POLL_PAUSE, 200ms);
  EXPECT_GE(calls, 1);
  EXPECT_LE(calls, 5);
  got = poll_until([&] { return ClientOutput{0, "", ""}; }, 1, POLL_ATTEMPTS, POLL_PAUSE, 0ms);
  EXPECT_EQ(got.calls, 1);
}

// A poll that comes up short carries what explains it: the last call's exit status and
// standard error ("NO_TUNNEL" of a dead tunnel), beside the lengths.
TEST(E2eHarness, a_short_poll_names_its_last_calls_status_and_stderr) {
  int calls = 0;
  auto got = poll_until(
      [&] {
        ++calls;
        return calls < 3 ? ClientOutput{0, "ab", ""}
                         : ClientOutput{1, "", "NO_TUNNEL: no open tunnel for quill/x\n"};
      },
      10, 5, 1ms);
  EXPECT_EQ(got.calls, 5);
  EXPECT_EQ(got.last.status, 1);
  EXPECT_EQ(poll_difference(got, std::string(10, 'a')),
            "lengths 4 and 10; first difference at offset 1: 626162 vs 616161616161616161; the "
            "last of 5 calls exited 1, stderr: NO_TUNNEL: no open tunnel for quill/x");
  auto silent = poll_until([] { return ClientOutput{0, "", ""}; }, 1, 2, 1ms);
  EXPECT_EQ(poll_difference(silent, "x"),
            "lengths 0 and 1; first difference at offset 0: (end) vs 78; the last of 2 calls "
            "exited 0, stderr: (empty)");
}

// ---- Clean-up.

// A child of this test (`sleep`), with QOR_HOME set as given; ended by the test itself.
struct Sleeper {
  explicit Sleeper(const fs::path& home_env) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"60"};
    spec.env = {{"QOR_HOME", home_env.string()}};
    auto c = platform::spawn_process(spec);
    if (!c) throw std::runtime_error(c.error().message());
    child = std::move(*c);
  }
  // How it ended: 128 + 9 when the clean-up killed it (`signalled`), else the test ends it
  // here with SIGTERM, 128 + 15.
  std::uint32_t finish(bool signalled = false) {
    if (!signalled) ::kill(child.pid(), SIGTERM);  // our own child, not yet reaped
    return child.wait().value_or(0);
  }
  platform::ChildProcess child;
};

TEST(E2eHarness, clean_up_signals_only_a_process_it_proves_is_the_homes_daemon) {
  TempHome home;
  const fs::path pid_file = home.path() / "daemon.pid";
  enum class Start { None, Match, Other };
  struct Case {
    std::string text;  // "{pid}" stands for the sleeper's pid, "{self}" for ours
    Start start;
    bool env_names_home;
    bool killed;
  };
  const Case cases[] = {
      {" {pid}\n", Start::Match, true, true},  // blanks around the number are trimmed
      {"{pid}", Start::None, true, false},     // no start record: not provably ours
      {"{pid}", Start::Other, true, false},    // a start time of another process
      {"{pid}", Start::Match, false, false},   // a process of another home
      {" 4242\n", Start::None, true, false},   // some pid, not this home's
      {"abc", Start::None, true, false},
      {"0", Start::Match, true, false},  // our own process group
      {"4294967295", Start::None, true, false},
      {"-{pid}", Start::Match, true, false},
      {"", Start::None, true, false},
      {"{self}", Start::Match, true, false},  // never this process
      {"(missing)", Start::None, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Sleeper sleeper(c.env_names_home ? home.path() : home.path() / "elsewhere");
    const pid_t pid = sleeper.child.pid();
    std::string text = c.text;
    pid_t named = pid;
    if (auto at = text.find("{pid}"); at != std::string::npos)
      text.replace(at, 5, std::to_string(pid));
    if (auto at = text.find("{self}"); at != std::string::npos) {
      named = ::getpid();
      text.replace(at, 6, std::to_string(named));
    }
    std::filesystem::remove(pid_file);
    std::filesystem::remove(platform::start_record_path(pid_file));
    if (c.text != "(missing)") std::ofstream(pid_file, std::ios::binary) << text;
    // The sleeper's environment is readable once it runs `sleep`; wait for that first.
    if (c.env_names_home)
      for (int i = 0; i < 1000 && processes_of_home(home.path()).empty(); ++i)
        std::this_thread::sleep_for(10ms);
    if (c.start != Start::None) {
      auto seen = platform::read_process_identity(named);
      ASSERT_TRUE(seen);
      ASSERT_TRUE(platform::write_start_record(
          pid_file, seen->start_ticks + (c.start == Start::Other ? 1 : 0)));
    }
    const bool signalled = end_recorded_daemon(home.path());
    EXPECT_EQ(signalled, c.killed);
    EXPECT_EQ(sleeper.finish(signalled), c.killed ? 128u + SIGKILL : 128u + SIGTERM);
  }
}

TEST(E2eHarness, a_homes_processes_are_found_by_their_environment) {
  TempHome home;
  Sleeper mine(home.path()), other(home.path() / "elsewhere");
  std::vector<int> found;
  for (int i = 0; i < 1000 && found.empty(); ++i) {
    found = processes_of_home(home.path());
    if (found.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(found, std::vector<int>{mine.child.pid()});
  mine.finish();
  other.finish();
  EXPECT_TRUE(processes_of_home(home.path()).empty());
}

// The detached daemon of a home of its own, started by the client's first call; whatever
// happens in the test, the clean-up runs before the home goes.
class DetachedDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)clean_up_home(home_.path()); }
  TempHome home_;
};

TEST_F(DetachedDaemonTest, serves_a_round_trip_and_is_gone_after_the_clean_up) {
  Client client(QOR_CLIENT_PATH, home_.path());
  install_adapter(home_.path(), ADAPTER, MOCK_SHELL_MANIFEST);
  make_owner(OWNER);
  auto spawned = client.call({"shell", "spawn", ADAPTER, "--alias", ALIAS, "--owner", OWNER});
  ASSERT_EQ(spawned.status, 0) << spawned.err;

  // The client started `qor daemon run --detached` for this home, which recorded itself.
  std::string text;
  std::getline(std::ifstream(home_.path() / "daemon.pid"), text);
  ASSERT_FALSE(text.empty());
  const pid_t daemon_pid = std::stoi(text);
  auto recorded = platform::read_start_record(home_.path() / "daemon.pid");
  ASSERT_TRUE(recorded && *recorded);
  auto now = platform::read_process_identity(daemon_pid);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->start_ticks, **recorded);
  EXPECT_EQ(processes_of_home(home_.path()), std::vector<int>{daemon_pid});

  const fs::path shell_dir = *store::shell_dir(*store::owlery_dir(), OWNER, SHELL_ID);
  const std::string token = parked_token(shell_dir);
  ASSERT_NO_THROW(client.bind_shell(token));
  std::string there(1024, '\0'), back(1024, '\0');
  for (std::size_t i = 0; i < there.size(); ++i) {
    there[i] = static_cast<char>(255 - i % 256);
    back[i] = static_cast<char>(i * 7);
  }
  ASSERT_NO_THROW(client.owner_send(there));
  auto got = client.shell_recv_until(token, there.size());
  EXPECT_TRUE(got.bytes == there) << poll_difference(got, there);
  ASSERT_NO_THROW(client.shell_send(token, back));
  got = client.owner_recv_until(back.size());
  EXPECT_TRUE(got.bytes == back) << poll_difference(got, back);

  std::vector<fs::path> sockets;
  for (const auto& f : home_socket_files())
    if (fs::exists(f)) sockets.push_back(f);
  EXPECT_FALSE(sockets.empty());
  auto report = clean_up_home(home_.path());
  EXPECT_TRUE(report.ended_daemon);
  auto gone = platform::read_process_identity(daemon_pid);
  EXPECT_TRUE(!gone || gone->state == 'Z' || gone->start_ticks != **recorded);
  EXPECT_TRUE(processes_of_home(home_.path()).empty());
  for (const auto& f : home_socket_files()) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_EQ(report.removed.size(), sockets.size());
}

}  // namespace
}  // namespace qor::e2e
