/*
 * Reads process identities out of /proc, stores a start time beside a pid file, and kills real
 * process trees on the strength of both. A pid can be reused once its process is reaped, so the
 * pair of pid and start time is what names one process. The identity parsed from the stat line is
 * what safe_kill_target judges, and kill_process_tree takes that judgement as a callback. Children
 * must be waited for before their pid counts as gone, since an unreaped one still has its /proc
 * entry.
 */
#include "qor/platform/process_identity.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor/platform/liveness.hpp"
#include "qor/platform/process.hpp"
#include "qor/testing/temp.hpp"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;

// A field list of /proc/PID/stat after the name: state, ppid, pgrp, session, then fields 7 to
// 21 as zeros and 22 (the start time).
std::string stat_line(std::string_view head, std::string_view start) {
  // Both ends are text, so a test can pass a name with parentheses or a start time that is no
  // number.
  std::string s(head);
  s += " S 10 20 30";
  for (int i = 7; i <= 21; ++i) s += " 0";
  s += " ";
  s += start;
  s += " 0 0\n";
  return s;
}

TEST(ProcStat, the_name_may_hold_spaces_and_parentheses) {
  // The name is "a) b (c)", so the last closing parenthesis ends it. Stopping at the first would
  // take "b" for the state.
  auto id = parse_proc_stat(stat_line("4242 (a) b (c))", "987654321"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->pid, 4242);
  EXPECT_EQ(id->state, 'S');
  EXPECT_EQ(id->ppid, 10);
  EXPECT_EQ(id->pgrp, 20);
  EXPECT_EQ(id->session, 30);
  EXPECT_EQ(id->start_ticks, 987654321u);
  // Refused in turn: no parentheses, a pid that is no number, a start time with a letter in it,
  // and a line that ends before the start time.
  for (std::string bad : {std::string("4242 no-parens S 1"), std::string("x (n) S 1 2 3"),
                          stat_line("4242 (n)", "12x"), std::string("4242 (n) S 1 2")}) {
    EXPECT_FALSE(parse_proc_stat(bad)) << bad;
  }
}

TEST(ProcessIdentity, tells_this_process_and_a_child_as_the_kernel_does) {
  auto self = read_process_identity(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_EQ(self->session, ::getsid(0));
  EXPECT_EQ(self->uid, ::getuid());
  EXPECT_GT(self->start_ticks, 0u);
  EXPECT_TRUE(is_self_or_ancestor(::getpid()));
  EXPECT_TRUE(is_self_or_ancestor(::getppid()));

  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child);
  auto id = read_process_identity(child->pid());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ppid, ::getpid());
  // Ticks are coarse, so a child started soon after its parent may share its value; hence not
  // strictly greater.
  EXPECT_GE(id->start_ticks, self->start_ticks);
  EXPECT_FALSE(is_self_or_ancestor(child->pid()));
  auto kids = child_pids(::getpid());
  EXPECT_NE(std::find(kids.begin(), kids.end(), child->pid()), kids.end());
  child->killer().kill();
  // Until this wait reaps it, the killed child would remain a readable zombie and the lookup below
  // would succeed.
  ASSERT_TRUE(child->wait());
  auto gone = read_process_identity(child->pid());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, IoKind::NotFound);
}

TEST(StartRecord, sits_beside_the_pid_file_and_holds_decimal_ticks_only) {
  qor::testing::TempDir dir;
  const auto pid_file = dir / "shell.pid";
  EXPECT_EQ(start_record_path(pid_file), dir / "shell.pid.start");
  // No record yet is a success holding no value, which callers can tell from the error a damaged
  // record gives.
  auto none = read_start_record(pid_file);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(write_start_record(pid_file, 123456789012u));
  std::ifstream in(dir / "shell.pid.start");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "123456789012");
  auto back = read_start_record(pid_file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 123456789012u);
  // Signs, blanks and a trailing newline are refused along with letters, and the last number does
  // not fit in 64 bits. An empty file is damage too, not a missing record.
  for (const char* bad : {"", "12a", "-1", "+1", " 12", "12\n", "99999999999999999999999"}) {
    std::ofstream(dir / "shell.pid.start") << bad;
    auto r = read_start_record(pid_file);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, IoKind::InvalidData) << bad;
  }
}

TEST(KillChecks, refuse_what_a_kill_must_never_reach) {
  auto self = read_process_identity(::getpid());
  auto parent = read_process_identity(::getppid());
  auto init = read_process_identity(1);
  ASSERT_TRUE(self && parent && init);
  // A copy of our own identity under another pid keeps our uid, state and start time, so each case
  // built on it differs in just the property it names.
  ProcessIdentity foreign = *self;
  foreign.pid = 999999;
  ProcessIdentity zombie = foreign;
  zombie.state = 'Z';
  ProcessIdentity ok = foreign;
  struct Case {
    const char* what;
    ProcessIdentity p;
    uid_t uid;
    // When empty, the start time is not compared; when set, it must be equal, and one tick more is
    // already a refusal.
    std::optional<std::uint64_t> start;
    bool allowed;
  } cases[] = {
      {"pid 1", *init, init->uid, std::nullopt, false},
      {"this process", *self, self->uid, std::nullopt, false},
      {"our parent", *parent, parent->uid, std::nullopt, false},
      {"another uid", foreign, self->uid + 1, std::nullopt, false},
      {"a zombie", zombie, self->uid, std::nullopt, false},
      {"another start time", ok, self->uid, ok.start_ticks + 1, false},
      {"ours, start time matching", ok, self->uid, ok.start_ticks, true},
      {"ours, no start time recorded", ok, self->uid, std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_kill_target(c.p, c.uid, c.start), c.allowed) << c.what;
}

bool gone_soon(pid_t pid) {
  // Polls for up to 5 s (500 times 10 ms). Descendants are not our children, so whoever inherits
  // them reaps them, at a moment we do not control.
  for (int i = 0; i < 500; ++i) {
    if (!pid_alive(static_cast<std::uint32_t>(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Kills the tree of a test's child whatever the test's outcome, so a failed assertion leaves
// nothing running.
struct TreeGuard {
  // A reference, so the guard must be declared after the child in order to be destroyed before it.
  ChildProcess& child;
  ~TreeGuard() {
    (void)kill_process_tree(child.pid(), true, [](const ProcessIdentity& p) {
      return safe_kill_target(p, ::getuid());
    });
    // Covers a root that the tree kill refused or failed to reach; without it the wait below could
    // last as long as the child does.
    child.killer().kill();
    (void)child.wait();
  }
};

TEST(KillProcessTree, kills_every_descendant_even_while_the_tree_keeps_forking) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  // A child, grandchildren (one in a session of its own), and a loop that keeps starting more
  // children while the kill runs.
  spec.args = {"-c",
               "sleep 300 & sh -c 'sleep 300 & setsid sleep 300 & wait' & "
               "while :; do sleep 300 & sleep 0.02; done"};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child);
  TreeGuard guard{*child};
  std::vector<pid_t> before;
  // The fixed part of the script makes four descendants: a sleep, the inner shell and its two
  // sleeps. Seven therefore means that the loop is already adding its own.
  for (int i = 0; i < 200 && before.size() < 7; ++i) {
    std::this_thread::sleep_for(10ms);
    before = descendant_pids(child->pid());
  }
  ASSERT_GE(before.size(), 7u);
  auto root = read_process_identity(child->pid());
  ASSERT_TRUE(root);
  const uid_t uid = ::getuid();
  auto report = kill_process_tree(child->pid(), true, [&](const ProcessIdentity& p) {
    // The root is the one process whose start time was read beforehand, so it must match;
    // descendants are judged without one.
    return safe_kill_target(p, uid,
                            p.pid == root->pid ? std::optional(root->start_ticks) : std::nullopt);
  });
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->refused.empty());
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + 9);
  // The first list holds what was seen before the kill, the second what the kill itself found,
  // including children forked in between.
  for (pid_t p : before) EXPECT_TRUE(gone_soon(p)) << p;
  for (pid_t p : report->killed) EXPECT_TRUE(gone_soon(p)) << p;
}

TEST(KillProcessTree, a_refused_or_missing_root_is_never_signalled) {
  ProcessSpec spec;
  spec.program = "/bin/sleep";
  spec.args = {"30"};
  auto child = spawn_process(spec);
  ASSERT_TRUE(child);
  for (bool tree : {false, true}) {
    auto r = kill_process_tree(child->pid(), tree, [](const ProcessIdentity&) { return false; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::PermissionDenied);
  }
  // A success with no value inside means the child is still running, so neither refusal killed it.
  auto still = child->try_wait();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  auto id = read_process_identity(child->pid());
  ASSERT_TRUE(id);
  EXPECT_NE(id->state, 'T');  // not left stopped either
  // The plain kill, as the start time recorded with the pid allows it.
  auto r = kill_process_tree(child->pid(), false, [&](const ProcessIdentity& p) {
    return safe_kill_target(p, ::getuid(), id->start_ticks);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->killed, std::vector<pid_t>{child->pid()});
  EXPECT_EQ(child->wait().value_or(0), 128u + 9);
  // The child has been reaped by now. Allowing everything shows that the error comes from the
  // missing process and not from a refusal.
  auto missing = kill_process_tree(child->pid(), true, [](const ProcessIdentity&) { return true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

TEST(Taskkill, argument_list_of_the_windows_tree_kill) {
  // /T is what extends the kill to the tree, and it is left out for a single process.
  EXPECT_EQ(taskkill_args(4242, true), (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
  EXPECT_EQ(taskkill_args(7, false), (std::vector<std::string>{"/PID", "7", "/F"}));
}

}  // namespace
}  // namespace qor::platform
