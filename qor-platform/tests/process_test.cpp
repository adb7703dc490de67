/*
 * Starts real programs and checks what they inherit, how they fail to start and how they end. A
 * ProcessSpec goes into spawn_process or spawn_on_pty, which give either a ChildProcess or an
 * error that names the failed step. Most checks go through run, which collects a shell script's
 * output from a pipe and then waits for its exit code. A child stays in the registry of owned
 * children until it is reaped, and from then on its killer must leave the pid alone.
 */
#include "qor/platform/process.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "qor/platform/children.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/pty.hpp"
#include "qor/testing/temp.hpp"

namespace qor::platform {
namespace {

// Stops at end of file or at an error; end of file comes once no process holds the write end open.
std::string read_all(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Runs a shell command with its output on a pipe; gives (output, exit code).
std::pair<std::string, std::uint32_t> run(const std::string& script, ProcessSpec spec = {}) {
  auto out = make_pipe();
  EXPECT_TRUE(out.has_value());
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.stdout_fd = out->write.get();
  auto child = spawn_process(spec);
  EXPECT_TRUE(child.has_value()) << child.error().message();
  // Our copy of the write end must go before reading, or the read would never see end of file and
  // the test would hang.
  out->write.reset();
  // Reading comes before waiting: a child that fills the pipe blocks until someone drains it, and
  // would never exit if we waited first.
  std::string text = read_all(out->read.get());
  auto code = child->wait();
  EXPECT_TRUE(code.has_value());
  // 999 is outside what a child can give (a status up to 255, or 128 plus a signal), so a failed
  // wait cannot pass for a result.
  return {text, code.value_or(999)};
}

IoResult<ChildProcess> spawn_sleeper() {
  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  return spawn_process(spec);
}

TEST(SpawnProcess, exit_code_is_the_status_or_128_plus_the_signal) {
  EXPECT_EQ(run("exit 0").second, 0u);
  EXPECT_EQ(run("exit 7").second, 7u);
  // The shell kills itself, so there is no exit status and the code is 128 + 9 = 137.
  EXPECT_EQ(run("kill -KILL $$").second, 128u + 9);
}

TEST(SpawnProcess, strings_exec_would_cut_or_misread_are_refused_before_anything_starts) {
  using namespace std::string_literals;
  qor::testing::TempDir dir;
  const std::string marker = (dir / "started").string();
  struct Case {
    const char* what;
    // Damages one field of a spec that is otherwise good. The s suffix on the literals keeps the
    // bytes after an embedded NUL, which a plain C string would drop. Arguments are counted from
    // 1, so the one pushed after "-c" and the script is argument 3.
    std::function<void(ProcessSpec&)> spoil;
    std::string text;
  } cases[] = {
      {"program", [](ProcessSpec& s) { s.program += "\0x"s; }, "the program name holds a NUL byte"},
      {"argument", [](ProcessSpec& s) { s.args.push_back("a\0b"s); },
       "argument 3 holds a NUL byte"},
      {"cwd", [](ProcessSpec& s) { s.cwd = "/\0tmp"s; }, "the working directory holds a NUL byte"},
      {"env name NUL",
       [](ProcessSpec& s) {
         s.env.push_back({"A\0B"s, "v"});
       },
       "an environment variable name holds a NUL byte"},
      {"env name =",
       [](ProcessSpec& s) {
         // Joined as name=value this would read "PATH=/evil:X=v", which splits at the first "="
         // and would set PATH instead of the variable named.
         s.env.push_back({"PATH=/evil:X", "v"});
       },
       "the environment variable name \"PATH=/evil:X\" holds \"=\""},
      {"env name empty",
       [](ProcessSpec& s) {
         s.env.push_back({"", "v"});
       },
       "an environment variable has an empty name"},
      {"env value",
       [](ProcessSpec& s) {
         s.env.push_back({"V", "a\0b"s});
       },
       "the value of the environment variable V holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "touch " + marker};
    c.spoil(spec);
    auto child = spawn_process(spec);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind, IoKind::InvalidInput);
    EXPECT_EQ(child.error().message(), c.text);
  }
  // Gives a shell that was started after all the time to create the marker, so that its absence
  // means something.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpawnProcess, signals_we_ignore_are_not_ignored_in_the_child) {
  // A daemon ignores SIGPIPE; its children must not inherit that.
  struct sigaction ign {
  }, old{};
  // An ignored signal stays ignored across exec. If that reached the shell, its kill would have no
  // effect and the script would end with 0 instead of 128 + SIGPIPE.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  auto [text, code] = run("kill -PIPE $$");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(code, 128u + SIGPIPE) << text;
}

TEST(SpawnProcess, environment_and_directory_are_applied) {
  qor::testing::TempDir dir;
  ProcessSpec spec;
  spec.cwd = dir.path().string();
  // The same name twice: the later value is the one the child sees.
  spec.env = {{"QOR_PROC_PROBE", "one"}, {"QOR_PROC_PROBE", "two"}};
  auto [text, code] = run("echo \"$(pwd) $QOR_PROC_PROBE\"", spec);
  EXPECT_EQ(text, dir.path().string() + " two\n");
  EXPECT_EQ(code, 0u);
}

TEST(SpawnProcess, a_program_that_cannot_run_is_an_error_and_leaves_no_child) {
  ProcessSpec spec;
  spec.program = "/nonexistent/program";
  auto r = spawn_process(spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
}

// Each way a start can fail, on a console and without one, with the text it has always had;
// the first failing step in the child's order (terminal, streams, directory, program) names it.
TEST(SpawnProcess, every_failed_start_reports_its_step_and_cause_on_a_console_and_off) {
  qor::testing::TempDir dir;
  const std::string plain_file = (dir / "plain").string();
  std::ofstream(plain_file) << "not a program\n";
  ::chmod(plain_file.c_str(), 0644);
  const std::string gone = (dir / "gone").string();
  struct Case {
    const char* what;
    std::string program;
    std::optional<std::string> cwd;
    std::string text;
  } cases[] = {
      {"missing program", "/nonexistent/program", std::nullopt,
       "No such file or directory (os error 2)"},
      {"not executable", plain_file, std::nullopt, "Permission denied (os error 13)"},
      {"missing directory", "/bin/true", gone,
       "cannot enter " + gone + ": No such file or directory (os error 2)"},
      {"directory is a file", "/bin/true", plain_file,
       "cannot enter " + plain_file + ": Not a directory (os error 20)"},
      {"directory before program", "/nonexistent/program", gone,
       "cannot enter " + gone + ": No such file or directory (os error 2)"},
      // A relative program is found from the directory it starts in.
      {"relative to the new directory", "./plain", dir.path().string(),
       "Permission denied (os error 13)"},
  };
  // Both ways of starting must give the same text for the same cause, so the table runs once for
  // each.
  for (bool on_tty : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (on_tty ? ", on a console" : ""));
      auto pair = open_pty(24, 80);
      ASSERT_TRUE(pair);
      ProcessSpec spec;
      spec.program = c.program;
      spec.cwd = c.cwd;
      auto r = on_tty ? spawn_on_pty(pair->slave.get(), spec) : spawn_process(spec);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  ProcessSpec spec;
  spec.program = "/bin/true";
  // Duplicating a descriptor that is not open fails with error 9, before the program is looked at.
  spec.stdout_fd = 1000;  // not open
  auto r = spawn_process(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "cannot set up standard streams: Bad file descriptor (os error 9)");
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair);
  // A number far above the descriptors in use stands for a terminal that is not open; the rest of
  // the spec does not matter, as the terminal is attached first.
  auto not_tty = spawn_on_pty(pair->master.get() + 1000, spec);
  ASSERT_FALSE(not_tty);
  EXPECT_TRUE(not_tty.error().message().starts_with("cannot attach the terminal: "))
      << not_tty.error().message();
}

// The child gets our environment less the names the spec sets, then those names in the order
// of their last mention, each once with its last value.
TEST(SpawnProcess, the_environment_is_ours_with_each_named_variable_set_once_to_its_last_value) {
  set_env_var("QOR_ENV_KEPT", "ours");
  set_env_var("QOR_ENV_SET", "ours");
  ProcessSpec spec;
  spec.env = {{"QOR_ENV_SET", "1"}, {"QOR_ENV_NEW", "2"}, {"QOR_ENV_SET", "3"}};
  // QOR_ENV_SET is named first but mentioned last, so it comes after QOR_ENV_NEW, with the value
  // 3. Our own "ours" entry for it is left out, while QOR_ENV_KEPT keeps its place among the
  // inherited ones.
  std::vector<std::string> want;
  for (auto& e : environment_entries())
    if (!e.starts_with("QOR_ENV_SET=")) want.push_back(e);
  want.push_back("QOR_ENV_NEW=2");
  want.push_back("QOR_ENV_SET=3");
  // What the kernel handed the shell at its exec, in order.
  auto [text, code] = run("cat /proc/$$/environ", spec);
  // Cleared before the checks, so that later tests in this process do not inherit them.
  unset_env_var("QOR_ENV_KEPT");
  unset_env_var("QOR_ENV_SET");
  EXPECT_EQ(code, 0u);
  std::vector<std::string> got;
  // Each entry ends in a NUL byte, so the scan stops after the last one without adding an empty
  // string.
  for (std::size_t at = 0; at < text.size();) {
    auto nul = text.find('\0', at);
    if (nul == std::string::npos) nul = text.size();
    got.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  EXPECT_EQ(got, want);
}

TEST(SpawnProcess, an_environment_too_large_for_exec_is_its_error) {
  rlimit stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  if (stack.rlim_cur == RLIM_INFINITY) GTEST_SKIP() << "no limit on the size of an exec";
  // exec takes at most a quarter of the stack limit of arguments and environment.
  const std::size_t total = stack.rlim_cur / 4 + (1u << 20);
  // With a stack limit of 8 MiB the total is 2 MiB + 1 MiB = 3145728 bytes, which takes 32
  // variables of 100000 bytes. Each value stays below the 128 KiB that Linux allows one string, so
  // it is the sum that is refused.
  ProcessSpec spec;
  spec.program = "/bin/true";
  for (std::size_t i = 0; i * 100000 < total; ++i)
    spec.env.push_back({"QOR_BIG_" + std::to_string(i), std::string(100000, 'x')});
  auto r = spawn_process(spec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Argument list too long (os error 7)");
}

TEST(ChildProcess, try_wait_then_kill_and_the_registry_follows_the_reap) {
  auto child = spawn_sleeper();
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  EXPECT_TRUE(is_owned_child(pid));
  auto early = child->try_wait();
  ASSERT_TRUE(early.has_value());
  // Still running is a success with an empty value, not an error.
  EXPECT_FALSE(early->has_value());
  ProcessKiller killer = child->killer();
  killer.kill();
  EXPECT_EQ(child->wait().value_or(0), 128u + 9);
  EXPECT_FALSE(is_owned_child(pid));
  // After the reap the killer must not touch the pid again (it may belong to someone else).
  killer.kill();
  // The exit code is kept after the reap, so asking again gives 137 and not an error about a
  // missing child.
  EXPECT_EQ(child->try_wait().value_or(std::nullopt), 128u + 9);
}

TEST(ChildProcess, kill_does_not_wait_behind_a_wait_in_progress) {
  auto child = spawn_sleeper();
  ASSERT_TRUE(child.has_value());
  std::optional<std::uint32_t> code;
  std::thread waiter([&] { code = child->wait().value_or(0); });
  // Lets the other thread get into its wait first. If the kill had to wait for that to finish, the
  // sleeper would run out its 30 s and exit with 0, not 137.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child->killer().kill();
  waiter.join();
  EXPECT_EQ(code, 128u + 9);
}

TEST(FindInPath, finds_executables_and_leaves_paths_alone) {
  std::string sh = find_in_path("sh");
  EXPECT_TRUE(sh.ends_with("/sh")) << sh;
  // A name with a slash is a path already and is not searched for. One that is found nowhere also
  // comes back unchanged, so the result is not proof that the program exists.
  EXPECT_EQ(find_in_path("./x"), "./x");
  EXPECT_EQ(find_in_path("qor-no-such-program"), "qor-no-such-program");
}

}  // namespace
}  // namespace qor::platform
