/*
 * Starts real shell programs to check the three ways of running one: to completion, to completion
 * under a deadline with input, and detached. The detached tests cannot read the program's output
 * directly, so the program writes a report to a file, which the test waits for and compares with
 * the returned pid and its own session. Lookups of accounts and of the running executable are
 * checked at the end.
 */
#include "qor/platform/launch.hpp"

#include <signal.h>

#include <thread>

#include "qor/platform/liveness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"

namespace qor::platform {
namespace {

using qor::testing::lines_of;
using qor::testing::TempDir;
using qor::testing::wait_for_file;

DetachedStart detached(std::string program, std::vector<std::string> args, DetachMode mode) {
  DetachedStart start;
  start.program = std::move(program);
  start.args = std::move(args);
  start.mode = mode;
  return start;
}

// Takes a number that ps has padded with spaces on the left. A blank string throws, since there is
// then no position to cut from.
long trimmed_number(const std::string& s) {
  return std::stol(s.substr(s.find_first_not_of(' ')));
}

// A shell script that records who and where it runs, then renames its report into place. Its
// descriptors are listed from a subshell it waits for, with the report opened there: a pipeline
// of its own would hold a pipe end in the shell until the shell forked the pipeline's next command,
// and a listing taken first would show it.
std::string report_script(const std::filesystem::path& out) {
  // The report's lines are, from index 0: pid, session id, group id, open descriptors, targets of
  // descriptors 0 to 2, uid and gid. The tests read them by index, so a new line belongs at the
  // end. The final rename keeps a waiting reader from seeing a half-written report.
  return fmt::format(
      "f={0}.part; echo $$ > $f; ps -o sid= -p $$ >> $f; ps -o pgid= -p $$ >> $f; "
      "(exec >> $f; ls /proc/$$/fd | tr '\\n' ' '; echo; "
      "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | tr '\\n' ' '; echo); "
      "id -u >> $f; id -g >> $f; mv $f {0}",
      out.string());
}

TEST(RunProgram, captures_both_outputs_and_the_exit_code) {
  auto run = run_program("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"}, Stdio::Null,
                         Stdio::Capture, Stdio::Capture);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
}

TEST(RunProgram, large_outputs_on_both_pipes_do_not_stall) {
  // Each output is larger than a pipe's usual 64 KiB. A caller that read stdout to its end before
  // touching stderr would hang: the shell would block writing stderr and never close stdout.
  auto run = run_program("/bin/sh",
                         {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 0"},
                         Stdio::Null, Stdio::Capture, Stdio::Capture);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 300000u);
}

TEST(RunProgram, a_program_ended_by_a_signal_has_no_exit_code) {
  // The shell kills itself, so the wait status holds a signal and no exit code.
  auto run = run_program("/bin/sh", {"-c", "kill -9 $$"}, Stdio::Null, Stdio::Null, Stdio::Null);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->exit_code.has_value());
  EXPECT_EQ(run->signal, SIGKILL);
}

TEST(RunProgram, missing_programs_fail_as_not_found) {
  // A bare name is searched for in PATH and an absolute path is used as it is. The last one has no
  // forward slash, so here it is just another bare name.
  for (std::string prog : {"qor-no-such-program-here", "/nonexistent/dir/prog",
                           "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"}) {
    auto run = run_program(prog, {"x"}, Stdio::Null, Stdio::Capture, Stdio::Capture);
    ASSERT_FALSE(run) << prog;
    EXPECT_EQ(run.error().kind, IoKind::NotFound) << run.error().message();
    EXPECT_NE(run.error().message().find(prog), std::string::npos) << run.error().message();
  }
}

TEST(RunProgramBounded, feeds_input_while_both_outputs_drain) {
  std::string input;
  // This makes 2,288,890 bytes, far more than a pipe holds. Since cat writes back what it reads,
  // feeding everything before draining the output would block both sides.
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  auto run = run_program_bounded("/bin/sh", {"-c", "cat; echo done >&2; exit 3"}, input,
                                 std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out.size(), input.size());
  // Compared as a plain truth value so that a failure does not print both strings in full.
  EXPECT_TRUE(run->out == input);
  EXPECT_EQ(run->err, "done\n");
  // A program that reads none of its input ends the run as usual.
  auto deaf =
      run_program_bounded("/bin/sh", {"-c", "exec 0<&-; echo no"}, input, std::chrono::seconds(60));
  // The shell closes its stdin at once, so writing the input meets a broken pipe. That must
  // neither fail the run nor kill this process with SIGPIPE.
  ASSERT_TRUE(deaf) << deaf.error().message();
  EXPECT_EQ(deaf->exit_code, 0);
  EXPECT_EQ(deaf->out, "no\n");
}

TEST(RunProgramBounded, the_deadline_kills_the_program_and_what_it_started) {
  // The shell must have started its background program and said so before the deadline: on a
  // loaded machine 300 ms may pass before it runs at all, and the deadline grows until it did.
  std::optional<ProgramRun> run;
  // The deadlines tried are 300, 1200, 4800 and 19200 ms; the next, 76800 ms, is past the 20 s
  // limit and ends the loop.
  for (auto deadline = std::chrono::milliseconds(300);
       deadline <= std::chrono::seconds(20) && (!run || run->out.empty()); deadline *= 4) {
    // The background sleep inherits the output pipes. If only the direct child were killed, the
    // sleep would hold them open and a read to the end would wait for up to 300 s.
    auto r =
        run_program_bounded("/bin/sh", {"-c", "sleep 300 & echo $!; exec sleep 300"}, "", deadline);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->exit_code);
    EXPECT_EQ(r->signal, SIGKILL);
    run = std::move(*r);
  }
  ASSERT_FALSE(run->out.empty());
  const pid_t background = std::stoi(run->out);
  bool gone = false;
  // The killed process may take a moment to disappear, so it is polled for up to about 5 s (500
  // times 10 ms).
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !pid_alive(static_cast<std::uint32_t>(background));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  auto missing = run_program_bounded("no-such-program-here", {}, "x", std::chrono::seconds(5));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(SpawnDetached, new_session_on_dev_null_without_our_descriptors) {
  TempDir dir;
  // A descriptor that would leak into any child that does not close what it inherits.
  int leak = ::open("/dev/null", O_RDONLY);
  // It is opened without O_CLOEXEC, so exec alone would pass it on to the program.
  ASSERT_GE(leak, 0);
  auto out = dir / "report";
  auto pid =
      spawn_detached(detached("/bin/sh", {"-c", report_script(out)}, DetachMode::NewSession));
  ::close(leak);
  ASSERT_TRUE(pid) << pid.error().message();
  auto text = wait_for_file(out);
  ASSERT_TRUE(text);
  auto lines = lines_of(*text);
  ASSERT_GE(lines.size(), 7u) << *text;
  // The pid handed back is that of the program itself, not of a process in between that has
  // already ended.
  EXPECT_EQ(std::stol(lines[0]), *pid);
  const long sid = trimmed_number(lines[1]);
  EXPECT_NE(sid, ::getsid(0));
  // Forked twice: the program is not the session's leader, so it can never gain a terminal.
  EXPECT_NE(sid, *pid);
  EXPECT_EQ(lines[3], "0 1 2 ") << "descriptors: " << lines[3];
  EXPECT_EQ(lines[4], "/dev/null /dev/null /dev/null ");
}

TEST(SpawnDetached, new_group_stays_in_our_session) {
  TempDir dir;
  auto out = dir / "report";
  auto pid = spawn_detached(detached("/bin/sh", {"-c", report_script(out)}, DetachMode::NewGroup));
  ASSERT_TRUE(pid) << pid.error().message();
  auto text = wait_for_file(out);
  ASSERT_TRUE(text);
  auto lines = lines_of(*text);
  ASSERT_GE(lines.size(), 5u) << *text;
  // Only the process group is new: the session is still ours, and the program leads its group, so
  // its group id equals its pid.
  EXPECT_EQ(trimmed_number(lines[1]), ::getsid(0));
  EXPECT_EQ(trimmed_number(lines[2]), *pid);
  EXPECT_EQ(lines[3], "0 1 2 ");
}

TEST(SpawnDetached, given_environment_replaces_ours) {
  TempDir dir;
  auto out = dir / "env";
  auto start = detached(
      "/bin/sh",
      {"-c",
       fmt::format("printf '%s|%s' \"$ONLY\" \"$HOME\" > {0}.part; mv {0}.part {0}", out.string())},
      DetachMode::NewSession);
  // PATH has to be given again because nothing is inherited, and the script needs it to find mv.
  // HOME is left out, so it prints as empty after the bar.
  start.env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  auto pid = spawn_detached(start);
  ASSERT_TRUE(pid) << pid.error().message();
  auto text = wait_for_file(out);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "this|");
}

TEST(SpawnDetached, a_program_that_cannot_run_is_an_error_not_a_pid) {
  TempDir dir;
  auto not_exec = dir / "script";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  ::chmod(not_exec.c_str(), 0644);
  // Mode 0644 has no execute bit for anyone, so exec refuses the script even when the tests run as
  // root.
  struct Case {
    std::string program;
    IoKind kind;
  } cases[] = {{"qor-no-such-program-here", IoKind::NotFound},
               {(dir / "missing").string(), IoKind::NotFound},
               {not_exec.string(), IoKind::PermissionDenied}};
  for (const auto& c : cases) {
    // The failure happens at exec in the new process, yet it must come back to the caller as an
    // error with its kind.
    auto pid = spawn_detached(detached(c.program, {}, DetachMode::NewSession));
    ASSERT_FALSE(pid) << c.program;
    EXPECT_EQ(pid.error().kind, c.kind) << pid.error().message();
  }
}

TEST(SpawnDetached, drops_to_the_given_account_before_the_program_runs) {
  if (!process_is_elevated()) GTEST_SKIP() << "needs root to change identity";
  auto nobody = lookup_user(65534);
  if (!nobody) GTEST_SKIP() << "no account 65534 here";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  // The directory was opened to everyone because the script creates its report after the switch to
  // the other account.
  auto out = dir / "report";
  auto start = detached("/bin/sh", {"-c", report_script(out)}, DetachMode::NewSession);
  start.run_as = *nobody;
  auto pid = spawn_detached(start);
  ASSERT_TRUE(pid) << pid.error().message();
  auto text = wait_for_file(out);
  ASSERT_TRUE(text);
  auto lines = lines_of(*text);
  ASSERT_GE(lines.size(), 7u) << *text;
  EXPECT_EQ(lines[5], "65534");
  EXPECT_EQ(std::stoul(lines[6]), nobody->gid);
}

TEST(LookupUser, knows_root_and_refuses_an_unknown_uid) {
  auto root = lookup_user(0);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->name, "root");
  EXPECT_EQ(root->gid, 0u);
  // A group given by the caller takes the place of the account's own.
  auto other_gid = lookup_user(0, 4242);
  ASSERT_TRUE(other_gid);
  EXPECT_EQ(other_gid->gid, 4242u);
  auto none = lookup_user(3999999);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, IoKind::NotFound);
}

TEST(CurrentExe, names_this_test_program) {
  auto exe = current_exe();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(exe->is_absolute());
  // This is tied to the name of the test binary, so renaming that target breaks the test.
  EXPECT_EQ(exe->filename(), "qor_platform_tests");
}

}  // namespace
}  // namespace qor::platform
