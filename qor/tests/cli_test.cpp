// The command-line client's own faults, against real processes: `qor daemon run` as a child of
// this test (its exit status, its accept loops under descriptor exhaustion, its memory under
// input nobody reads), and `qor … tunnel … send` when the other end does not drain.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/daemon/start/seedmap.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/platform/process.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/platform/runtime_dir.hpp"
#include "qor/proto/base64.hpp"
#include "qor/proto/identity.hpp"
#include "qor/store/nodeid.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/rss.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::testing::TempHome;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `qor daemon run` for the home QOR_HOME names, as a child of this process, its standard error
// in a file. Ended (by "stop", else by a kill of this child only) and reaped when it goes.
class DaemonChild {
 public:
  // `env` holds NAME=value settings that replace (or add to) this process's for the child.
  explicit DaemonChild(const fs::path& home, std::optional<rlim_t> nofile = std::nullopt,
                       std::vector<std::string> env = {})
      : home_(home), err_path_(home / fmt::format("daemon-stderr-{}.txt", ++children_)) {
    const std::string program = QOR_CLIENT_PATH;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      const auto key = var.substr(0, var.find('=') + 1);
      if (std::none_of(env.begin(), env.end(),
                       [&](const std::string& v) { return v.starts_with(key); }))
        env.emplace_back(var);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (nofile) {
        rlimit lim{*nofile, *nofile};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
      }
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(err, 2);
      const char* argv[] = {"qor", "daemon", "run", nullptr};
      ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(err);
    ::close(null);
  }
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;
  ~DaemonChild() {
    if (!status_ && pid_ > 0) {
      (void)stop();
      if (!wait_exit(10s)) {
        ::kill(pid_, SIGKILL);
        (void)wait_exit(10s);
      }
    }
  }

  pid_t pid() const { return pid_; }
  // Up once every service answers: the daemon records its pid only then.
  bool wait_up() const {
    auto name = daemon::seed_endpoint_name();
    for (int i = 0; i < 3000; ++i) {
      if (name && fs::exists(home_ / "daemon.pid") && daemon::ping_seed(*name)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Asks the seed map to stop; true when it answered "stopping".
  bool stop() const {
    auto name = daemon::seed_endpoint_name();
    if (!name) return false;
    auto c = platform::connect_local_within(*name, 2000ms);
    if (!c) return false;
    c->set_read_timeout(5s);
    if (!daemon::send_hello(*c, daemon::Role::Brain)) return false;
    if (!daemon::write_frame(*c, daemon::Envelope::make("stop"))) return false;
    auto r = daemon::read_frame(*c);
    return r && r->kind == "stopping";
  }
  // The exit status once the child has ended within `limit` (128 + signal for a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  bool alive() { return !wait_exit(0ms); }
  std::string err() const { return read_text(err_path_); }
  // The daemon's resident memory in KiB.
  long rss_kib() const { return status_field("VmRSS:"); }
  // How many threads the daemon runs.
  long threads() const { return status_field("Threads:"); }

 private:
  // A number of the daemon's /proc status; -1 when it cannot be read.
  long status_field(std::string_view name) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(name)) return std::stol(line.substr(name.size()));
    return -1;
  }

  static inline int children_ = 0;
  fs::path home_;
  fs::path err_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A broker client on its own connection: hello sent, reads bounded.
std::optional<platform::LocalStream> broker_client(std::chrono::milliseconds connect_within) {
  auto name = daemon::broker_endpoint_name();
  if (!name) return std::nullopt;
  auto c = platform::connect_local_within(*name, connect_within);
  if (!c) return std::nullopt;
  c->set_read_timeout(20s);
  if (!daemon::send_hello(*c, daemon::Role::Brain)) return std::nullopt;
  return std::move(*c);
}

// The next reply of `kind` on a broker connection, skipping events.
std::optional<daemon::Envelope> next_of(platform::LocalStream& c, std::string_view kind) {
  for (int i = 0; i < 1000; ++i) {
    auto e = daemon::read_frame(c);
    if (!e) return std::nullopt;
    if (e->kind == kind) return std::move(*e);
  }
  return std::nullopt;
}

bool broker_answers_sessions() {
  auto c = broker_client(5000ms);
  if (!c) return false;
  if (!daemon::write_frame(*c, daemon::Envelope::make("sessions"))) return false;
  return next_of(*c, "sessions-reply").has_value();
}

TEST(DaemonRun, exits_zero_after_a_requested_stop) {
  TempHome home;
  DaemonChild d(home.path());
  ASSERT_TRUE(d.wait_up()) << d.err();
  ASSERT_TRUE(d.stop());
  EXPECT_EQ(d.wait_exit(20s), 0) << d.err();
  EXPECT_FALSE(fs::exists(home.path() / "daemon.pid"));
}

// Two daemons of one home, each with a runtime directory of its own (the pipes of one are not
// the other's, so neither is refused as already running): the pid record names the later one,
// and the earlier one's end leaves that record in place; the later one's end removes it.
TEST(DaemonRun, an_end_removes_the_pid_record_only_when_it_is_its_own) {
  TempHome home;
  const fs::path pid_file = home.path() / "daemon.pid";
  const auto recorded = [&]() -> pid_t {
    std::string text;
    if (std::ifstream in(pid_file); !(in && std::getline(in, text))) return -1;
    return std::atoi(text.c_str());
  };
  DaemonChild first(home.path());
  ASSERT_TRUE(first.wait_up()) << first.err();
  ASSERT_EQ(recorded(), first.pid());
  const fs::path other_runtime = home.path() / "other-runtime";
  ASSERT_EQ(::mkdir(other_runtime.c_str(), 0700), 0);
  DaemonChild second(home.path(), std::nullopt, {"XDG_RUNTIME_DIR=" + other_runtime.string()});
  bool second_recorded = false;
  for (int i = 0; i < 3000 && !second_recorded; ++i) {
    second_recorded = recorded() == second.pid() && fs::exists(pid_file.string() + ".start");
    if (!second_recorded) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(second_recorded) << second.err();
  ASSERT_TRUE(first.stop());
  EXPECT_EQ(first.wait_exit(20s), 0) << first.err();
  EXPECT_EQ(recorded(), second.pid()) << "the earlier daemon removed the later one's record";
  EXPECT_TRUE(fs::exists(pid_file.string() + ".start"));
  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  EXPECT_EQ(second.wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(pid_file.string() + ".start"));
}

// An effect journal that is a sparse file of 2 TiB (all hole, no line feed): the start fails at
// once, with one line naming the file and where its first line begins, and no abort.
TEST(DaemonRun, a_journal_file_that_is_no_journal_fails_the_start_with_one_line) {
  TempHome home;
  const fs::path journal = home.path() / "effects.log";
  {
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool grown = ::ftruncate(fd, off_t{2} << 40) == 0;
    ::close(fd);
    if (!grown) GTEST_SKIP() << "this file system holds no file of 2 TiB";
  }
  DaemonChild d(home.path());
  auto status = d.wait_exit(60s);
  ASSERT_TRUE(status) << "the daemon is still reading: " << d.err();
  EXPECT_EQ(*status, 1) << d.err();
  const std::string err = d.err();
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  EXPECT_EQ(err, "DAEMON_START: bind broker with net: " + journal.string() +
                     ": line 1 at offset 0: longer than 4096 bytes, not a journal line\n");
}

// A node key the daemon cannot read or take names its file and what gets the next start past it.
TEST(DaemonRun, a_node_key_it_cannot_use_fails_the_start_with_the_file_and_what_to_do) {
  struct Case {
    const char* what;
    bool as_directory;
    std::string expected;  // after "NODE_KEY: PATH: "
  } cases[] = {
      {"not a key", false,
       "Corrupt — it holds no node key (64 hexadecimal characters): restore it, or move it aside "
       "and the daemon makes a new identity (a new node id, so this home must pair again)\n"},
      {"unreadable", true,
       "Io(\"not a regular file\") — the daemon reads its identity key there, or "
       "creates it: make the home (QOR_HOME) a directory this user can write\n"},
  };
  for (const auto& c : cases) {
    TempHome home;
    const fs::path key = home.path() / "identity" / "node.key";
    fs::create_directories(key.parent_path());
    if (c.as_directory)
      fs::create_directories(key);
    else
      std::ofstream(key) << "not a key";
    DaemonChild d(home.path());
    auto status = d.wait_exit(60s);
    ASSERT_TRUE(status) << c.what << ": " << d.err();
    EXPECT_EQ(*status, 1) << c.what;
    EXPECT_EQ(d.err(), "NODE_KEY: " + key.string() + ": " + c.expected) << c.what;
  }
}

// A mistyped XDG_RUNTIME_DIR is named by the daemon too, with the fall-back it uses instead.
TEST(DaemonRun, a_runtime_directory_that_does_not_exist_is_named_in_one_line) {
  TempHome home;
  // A key it refuses ends the run right after its first look for a running daemon.
  fs::create_directories(home.path() / "identity");
  std::ofstream(home.path() / "identity" / "node.key") << "not a key";
  const fs::path typo = home.path() / "no-such-runtime-dir";
  DaemonChild d(home.path(), std::nullopt, {"XDG_RUNTIME_DIR=" + typo.string()});
  auto status = d.wait_exit(60s);
  ASSERT_TRUE(status) << d.err();
  const std::string err = d.err();
  EXPECT_EQ(count_of(err, "RUNTIME_DIR: "), 1u) << err;
  EXPECT_TRUE(err.starts_with("RUNTIME_DIR: XDG_RUNTIME_DIR=" + typo.string() +
                              " cannot be used (No such file or directory (os error 2)) — using "))
      << err;
  EXPECT_NE(err.find(" instead; a daemon started with another runtime directory is not seen "
                     "from here\nNODE_KEY: "),
            std::string::npos)
      << err;
}

// A session program that ignores the console's hang-up, as a daemon ended by "stop", SIGTERM,
// SIGINT or SIGHUP (its terminal closed) leaves it: ended with its process group within the
// grace, and the daemon's pid files, pipe files and endpoint record gone before it exits 0.
TEST(DaemonRun, every_orderly_end_ends_the_session_programs_and_removes_the_daemons_files) {
  struct Case {
    const char* how;
    int signal;  // 0: "stop" on the seed pipe
  } cases[] = {{"stop", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.how);
    TempHome home;
    DaemonChild d(home.path());
    ASSERT_TRUE(d.wait_up()) << d.err();
    auto c = broker_client(5000ms);
    ASSERT_TRUE(c);
    daemon::SpawnReq spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", "trap '' HUP; while :; do sleep 1; done"};
    spawn.rows = 24;
    spawn.cols = 80;
    ASSERT_TRUE(daemon::write_frame(*c, daemon::record_envelope("spawn", spawn)));
    auto spawned = next_of(*c, "spawned");
    ASSERT_TRUE(spawned) << d.err();
    auto sid = json::from_value<daemon::Spawned>(spawned->payload);
    ASSERT_TRUE(sid && sid->pid);
    const auto program = static_cast<pid_t>(*sid->pid);
    auto seen = platform::read_process_identity(program);
    ASSERT_TRUE(seen);
    // The same process still, not a later one under its pid.
    const auto runs = [&] {
      auto now = platform::read_process_identity(program);
      return now && now->start_ticks == seen->start_ticks && now->state != 'Z';
    };
    std::vector<fs::path> files = {home.path() / "daemon.pid", home.path() / "daemon.pid.start"};
    for (auto name : {daemon::seed_endpoint_name(), daemon::broker_endpoint_name(),
                      daemon::tunnel_endpoint_name()}) {
      ASSERT_TRUE(name);
      auto path = platform::local_socket_path(*name);
      ASSERT_TRUE(path);
      ASSERT_TRUE(fs::exists(*path)) << *path;
      files.push_back(*path);
      files.push_back(path->string() + ".lock");
    }
    // The network endpoint's address record, which names the daemon's pid.
    auto runtime = platform::runtime_dir();
    ASSERT_TRUE(runtime);
    const std::string marker = fmt::format("-{}-", d.pid());
    std::size_t records = 0;
    for (const auto& entry : fs::directory_iterator(*runtime / "quic-endpoints"))
      if (entry.path().filename().string().find(marker) != std::string::npos) {
        files.push_back(entry.path());
        ++records;
      }
    EXPECT_EQ(records, 1u) << "no endpoint record of the daemon";
    if (k.signal == 0)
      ASSERT_TRUE(d.stop());
    else
      ASSERT_EQ(::kill(d.pid(), k.signal), 0);
    EXPECT_EQ(d.wait_exit(20s), 0) << d.err();
    EXPECT_FALSE(runs()) << "the session program outlived the daemon";
    for (const auto& f : files) EXPECT_FALSE(fs::exists(f)) << f;
    // Left by a daemon that did not end it: ours to end, as it is still the process we saw.
    if (runs()) ::kill(-program, SIGKILL);
  }
}

// The programs an orderly end must leave none of, each of which writes the pids it is made of
// (leader first) to a file of its name once it is set up.
struct EndProgram {
  const char* name;
  const char* script;  // "DIR" stands for the directory of the pid files
};
// A job of an interactive shell: a group of its own that ignores TERM and HUP and keeps forking
// (a child every few milliseconds, at most nine of them at a time), while its leader dies of
// TERM at once. What it forks after the end first looked at the session must end too.
constexpr const char* FORKING_JOB = "a forking job in a group of its own, ignoring TERM and HUP";
constexpr const char* FORKING_JOB_SCRIPT =
    "perl -e '$SIG{TERM} = $SIG{HUP} = q(IGNORE); setpgrp(0, 0) or exit 1; "
    "open(my $f, q(>), q(DIR/p.tmp)) or exit 1; print $f getppid(), qq( $$\n); close $f; "
    "rename(q(DIR/p.tmp), q(DIR/pids)); my @kids; for (;;) { my $k = fork; "
    "if (defined $k && $k == 0) { exec q(sleep), q(600); exit 1 } push @kids, $k if $k; "
    "if (@kids > 8) { kill q(KILL), shift @kids; 1 while waitpid(-1, 1) > 0 } "
    "select(undef, undef, undef, 0.005) }' & wait";
constexpr EndProgram END_PROGRAMS[] = {
    {"a leader that ignores TERM",
     "trap '' TERM HUP; echo $$ > DIR/p.tmp; mv DIR/p.tmp DIR/pids; while :; do sleep 1; done"},
    {"a leader that dies of TERM, its child ignoring TERM and HUP",
     "(trap '' TERM HUP; exec sh -c 'echo $PPID $$ > DIR/p.tmp; mv DIR/p.tmp DIR/pids; "
     "exec sleep 600') & wait"},
    {"a leader that dies of TERM, its child in a group of its own",
     "perl -e '$SIG{TERM} = $SIG{HUP} = q(IGNORE); setpgrp(0, 0) or exit 1; "
     "open(my $f, q(>), q(DIR/p.tmp)) or exit 1; print $f getppid(), qq( $$\n); close $f; "
     "rename(q(DIR/p.tmp), q(DIR/pids)); sleep 600' & wait"},
    {FORKING_JOB, FORKING_JOB_SCRIPT},
};

// One process seen running, by its pid and its start, so a later process under the same pid is
// never taken for it.
struct SeenProcess {
  pid_t pid;
  std::uint64_t start_ticks;
  bool runs() const {
    if (::kill(pid, 0) != 0) return false;
    auto now = platform::read_process_identity(pid);
    return now && now->start_ticks == start_ticks && now->state != 'Z';
  }
};

// The pids a program wrote to `dir`/pids, once it did (within a bound).
std::vector<SeenProcess> wait_for_pids(const fs::path& dir) {
  std::vector<SeenProcess> out;
  for (int i = 0; i < 2000 && !fs::exists(dir / "pids"); ++i) std::this_thread::sleep_for(10ms);
  std::istringstream in(read_text(dir / "pids"));
  for (pid_t pid; in >> pid;)
    if (auto id = platform::read_process_identity(pid)) out.push_back({pid, id->start_ticks});
  return out;
}

// Starts each program in a session of its own under a daemon of a fresh home, ends the daemon by
// `signal` (0: "stop"), and expects nothing of any of those sessions to run once it has exited:
// neither a process a program named nor anything else of its session (what a job forked late).
void expect_an_end_leaves_nothing(int signal, const std::vector<EndProgram>& programs) {
  TempHome home;
  DaemonChild d(home.path());
  ASSERT_TRUE(d.wait_up()) << d.err();
  auto c = broker_client(5000ms);
  ASSERT_TRUE(c);
  std::vector<std::pair<const char*, std::vector<SeenProcess>>> seen;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto dir = home.path() / fmt::format("program-{}", i);
    fs::create_directories(dir);
    std::string script = programs[i].script;
    for (auto at = script.find("DIR"); at != std::string::npos; at = script.find("DIR", at))
      script.replace(at, 3, dir.string());
    daemon::SpawnReq spawn;
    spawn.program = "/bin/sh";
    spawn.args = {"-c", script};
    spawn.rows = 24;
    spawn.cols = 80;
    ASSERT_TRUE(daemon::write_frame(*c, daemon::record_envelope("spawn", spawn)));
    ASSERT_TRUE(next_of(*c, "spawned")) << d.err();
    auto pids = wait_for_pids(dir);
    ASSERT_FALSE(pids.empty()) << programs[i].name << ": no pids written";
    seen.emplace_back(programs[i].name, std::move(pids));
  }
  if (signal == 0)
    ASSERT_TRUE(d.stop());
  else
    ASSERT_EQ(::kill(d.pid(), signal), 0);
  EXPECT_EQ(d.wait_exit(30s), 0) << d.err();
  // What is left of a program's session: its leader's session id names it while anything of it
  // runs, and only processes started after the leader can be part of it.
  const auto left_of = [](const SeenProcess& leader) {
    std::vector<SeenProcess> out;
    for (const auto& p : platform::session_members(leader.pid))
      if (p.pid != leader.pid && p.start_ticks >= leader.start_ticks)
        out.push_back({p.pid, p.start_ticks});
    return out;
  };
  // Whatever the kill reached is gone at once; only its reaping by init may take a moment.
  const auto any_runs = [&] {
    for (const auto& [name, pids] : seen) {
      if (!left_of(pids.front()).empty()) return true;
      for (const auto& p : pids)
        if (p.runs()) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && any_runs(); ++i) std::this_thread::sleep_for(10ms);
  for (const auto& [name, pids] : seen) {
    // Left by a daemon that did not end it: ours to end, as it is still the process we saw.
    for (const auto& p : pids) {
      EXPECT_FALSE(p.runs()) << name << ": pid " << p.pid << " outlived the daemon";
      if (p.runs()) ::kill(p.pid, SIGKILL);
    }
    for (const auto& p : left_of(pids.front())) {
      ADD_FAILURE() << name << ": pid " << p.pid << " of its session outlived the daemon";
      if (p.runs()) ::kill(p.pid, SIGKILL);
    }
  }
}

// Every program of the table, each in a session of its own, is ended by "stop", SIGTERM and
// SIGHUP, also where the leader dies of the SIGTERM at once and leaves a child behind that
// ignores it: nothing of any of them runs once the daemon has exited.
TEST(DaemonRun, an_orderly_end_leaves_no_process_of_any_session_running) {
  for (const int signal : {0, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal == 0 ? "stop" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
    expect_an_end_leaves_nothing(signal, {std::begin(END_PROGRAMS), std::end(END_PROGRAMS)});
  }
}

// A job that keeps forking in a group of its own escapes an end that signals members one by one
// from a single look at the session: five rounds of each way to end, none leaving anything.
TEST(DaemonRun, an_orderly_end_leaves_nothing_of_a_forking_job_in_a_group_of_its_own) {
  for (const int signal : {0, SIGTERM, SIGHUP})
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}",
                               signal == 0         ? "stop"
                               : signal == SIGTERM ? "SIGTERM"
                                                   : "SIGHUP",
                               round));
      expect_an_end_leaves_nothing(signal, {{FORKING_JOB, FORKING_JOB_SCRIPT}});
    }
}

// 300 clients against a limit of 256 descriptors: each accept loop pauses (one line per
// episode), none ends the daemon, and once the clients leave a new one is served on every pipe.
TEST(DaemonRun, running_out_of_descriptors_pauses_every_accept_loop_and_ends_none) {
  // The undefined-behaviour sanitizer's vptr check probes whether memory is readable through a
  // pipe: with no descriptor left it cannot make one and reports sound objects as having an
  // invalid vptr (a six-line program that exhausts its descriptors shows the same), so the
  // daemon child aborts on the first virtual call that misses the check's cache.
  if (qor::testing::SANITIZED)
    GTEST_SKIP() << "the sanitizer's vptr check reports false errors once descriptors run out";
  TempHome home;
  DaemonChild d(home.path(), 256);
  ASSERT_TRUE(d.wait_up()) << d.err();
  // Clients of the broker and the tunnel hub first, then of the seed map, so that every accept
  // loop meets the exhaustion. Which loop takes the last descriptor is the scheduler's choice:
  // seed clients keep coming (a bounded number) until the seed map has said it paused, so the
  // test does not depend on the broker and the hub having taken their backlog first.
  auto seed = daemon::seed_endpoint_name();
  auto broker = daemon::broker_endpoint_name();
  auto tunnel = daemon::tunnel_endpoint_name();
  ASSERT_TRUE(seed && broker && tunnel);
  std::vector<platform::LocalStream> clients;
  auto add_client = [&](const std::string& name) {
    // Past the daemon's descriptors and a pipe's backlog a connect waits: give up on it soon.
    auto c = platform::connect_local_within(name, 200ms);
    if (c && daemon::send_hello(*c, daemon::Role::Brain)) clients.push_back(std::move(*c));
  };
  for (int i = 0; i < 300; ++i) add_client(i >= 200 ? *seed : i % 2 == 0 ? *broker : *tunnel);
  for (int i = 0; i < 200 && count_of(d.err(), "SEED_ACCEPT_PAUSED: ") == 0; ++i) {
    add_client(*seed);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(clients.size(), 250u);
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(d.alive()) << "the daemon ended with status " << *d.wait_exit(0ms) << ": " << d.err();

  clients.clear();
  bool pong = false;
  for (int i = 0; i < 200 && !pong; ++i) {
    pong = daemon::ping_seed_within(*seed, 1000ms).has_value();
    if (!pong) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(pong) << d.err();
  EXPECT_TRUE(broker_answers_sessions()) << d.err();
  {
    auto t = daemon::connect_tunnel(*tunnel);
    ASSERT_TRUE(t) << t.error().message();
    t->set_read_timeout(10s);
    ASSERT_TRUE(daemon::write_frame(
        *t, daemon::Envelope::make(std::string(daemon::TUNNEL_RESOLVE),
                                   json::to_value(daemon::TunnelResolveReq{
                                       "quill", "mock-shell-0", daemon::TunnelEnd::Owner, "t"}))));
    auto r = daemon::read_frame(*t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->kind, daemon::TUNNEL_RESULT);
  }
  ASSERT_TRUE(d.alive()) << d.err();
  const std::string err = d.err();
  // One line per episode, and the last episode is over.
  EXPECT_GE(count_of(err, "SEED_ACCEPT_PAUSED: "), 1u) << err;
  EXPECT_EQ(count_of(err, "SEED_ACCEPT_PAUSED: "), count_of(err, "SEED_ACCEPT_RESUMED: ")) << err;
  EXPECT_EQ(count_of(err, "DAEMON_SERVICE_ENDED"), 0u) << err;
  ASSERT_TRUE(d.stop());
  EXPECT_EQ(d.wait_exit(20s), 0) << d.err();
}

// The descriptor in process `pid` of the listening socket bound at `path`, duplicated into this
// process, or -1 (with why in `why`).
int take_listener_of(pid_t pid, const fs::path& path, std::string& why) {
  // /proc/net/unix: "Num RefCount Protocol Flags Type St Inode Path".
  std::ifstream net("/proc/net/unix");
  std::string inode;
  for (std::string line; std::getline(net, line);) {
    std::istringstream fields(line);
    std::string f[8];
    for (auto& x : f) fields >> x;
    // Accepted sockets carry the listener's path too: only the listener has __SO_ACCEPTCON.
    if (f[7] == path.string() && f[3] == "00010000") inode = f[6];
  }
  if (inode.empty()) {
    why = "no socket bound at " + path.string();
    return -1;
  }
  const std::string target = "socket:[" + inode + "]";
  // Through syscall(): glibc 2.36 declares the wrappers without C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    why = std::string("pidfd_open: ") + std::strerror(errno);
    return -1;
  }
  int fd = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code lec;
    if (fs::read_symlink(entry.path(), lec).string() != target) continue;
    fd = static_cast<int>(
        ::syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    if (fd < 0) why = std::string("pidfd_getfd: ") + std::strerror(errno);
    break;
  }
  ::close(pidfd);
  if (fd < 0 && why.empty()) why = "the listener is not among the daemon's descriptors";
  return fd;
}

// A failure of an accept loop that is no bad moment (here the broker's listening socket shut
// down under it) ends the daemon with one line naming the loop and why, and a status that says
// the daemon did not do its job.
TEST(DaemonRun, an_accept_loop_that_fails_for_good_ends_the_daemon_with_its_reason) {
  TempHome home;
  DaemonChild d(home.path());
  ASSERT_TRUE(d.wait_up()) << d.err();
  ASSERT_TRUE(broker_answers_sessions()) << d.err();
  auto name = daemon::broker_endpoint_name();
  ASSERT_TRUE(name);
  auto path = platform::local_socket_path(*name);
  ASSERT_TRUE(path);
  std::string why;
  const int fd = take_listener_of(d.pid(), *path, why);
  if (fd < 0) GTEST_SKIP() << "cannot reach the daemon's listener: " << why;
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0) << std::strerror(errno);
  ::close(fd);
  auto status = d.wait_exit(20s);
  ASSERT_TRUE(status) << "the daemon went on without its broker: " << d.err();
  EXPECT_EQ(*status, 1) << d.err();
  const std::string err = d.err();
  EXPECT_EQ(count_of(err, "DAEMON_SERVICE_ENDED: "), 1u) << err;
  EXPECT_NE(err.find("DAEMON_SERVICE_ENDED: broker accept loop ended: "), std::string::npos) << err;
}

// 300 inputs of 8 MiB to a program that never reads: what waits is bounded in bytes, not only
// in count, so the daemon's memory stays flat.
TEST(DaemonRun, input_nobody_reads_keeps_the_daemon_memory_bounded) {
  if (qor::testing::SANITIZED)
    GTEST_SKIP() << "the address sanitizer's quarantine keeps freed memory resident";
  TempHome home;
  DaemonChild d(home.path());
  ASSERT_TRUE(d.wait_up()) << d.err();
  auto c = broker_client(5000ms);
  ASSERT_TRUE(c);
  daemon::SpawnReq spawn;
  spawn.program = "/bin/sh";
  spawn.args = {"-c", "stty raw -echo; exec sleep 600"};
  spawn.rows = 24;
  spawn.cols = 80;
  ASSERT_TRUE(daemon::write_frame(*c, daemon::record_envelope("spawn", spawn)));
  auto spawned = next_of(*c, "spawned");
  ASSERT_TRUE(spawned) << d.err();
  auto sid = json::from_value<daemon::Spawned>(spawned->payload);
  ASSERT_TRUE(sid);
  std::this_thread::sleep_for(300ms);  // the program has set its console raw
  daemon::InputReq input;
  input.session_id = sid->session_id;
  input.data_b64 = proto::encode_b64(std::string(8u << 20, 'i'));
  auto frame = daemon::encode_frame(daemon::record_envelope("input", input));
  ASSERT_TRUE(frame);
  input.data_b64.clear();
  const long before = d.rss_kib();
  ASSERT_GT(before, 0);
  // 96 × 8 MiB: far past the bound if the queue kept what it was given, yet quick on two cores.
  for (int i = 0; i < 96; ++i) ASSERT_TRUE(c->write_all(platform::as_bytes(*frame)));
  // Served in order: once this is answered, every input before it was handled.
  ASSERT_TRUE(daemon::write_frame(*c, daemon::Envelope::make("sessions")));
  ASSERT_TRUE(next_of(*c, "sessions-reply")) << d.err();
  const long after = d.rss_kib();
  EXPECT_LT(after - before, 64 * 1024) << "RSS " << before << " KiB -> " << after << " KiB";
  std::cerr << "daemon RSS " << before / 1024 << " MiB -> " << after / 1024 << " MiB\n";
  ASSERT_TRUE(
      daemon::write_frame(*c, daemon::record_envelope("kill", daemon::KillReq{sid->session_id})));
}

// 2,000 clients that each ask something and leave: what their connection threads used is kept
// for reuse or given back, so the daemon ends up near what it held while they were connected,
// not at a multiple of it (a thread's end must not touch memory the thread never used).
TEST(DaemonRun, memory_after_two_thousand_clients_left_stays_near_their_connected_size) {
  if (qor::testing::SANITIZED)
    GTEST_SKIP() << "the sanitizers' allocators keep freed memory resident";
  TempHome home;
  DaemonChild d(home.path());
  ASSERT_TRUE(d.wait_up()) << d.err();
  const long idle_threads = d.threads();
  ASSERT_GT(idle_threads, 0);
  constexpr int CLIENTS = 2000;
  std::vector<platform::LocalStream> clients;
  clients.reserve(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    auto c = broker_client(5000ms);
    ASSERT_TRUE(c) << "client " << i << ": " << d.err();
    ASSERT_TRUE(daemon::write_frame(*c, daemon::Envelope::make("sessions")));
    clients.push_back(std::move(*c));
  }
  for (auto& c : clients) ASSERT_TRUE(next_of(c, "sessions-reply")) << d.err();
  const long connected = d.rss_kib();
  ASSERT_GT(connected, 0);
  clients.clear();
  // Every connection thread ends once its client has gone.
  // Two thousand threads to end: on a loaded machine that takes more than a moment.
  for (int i = 0; i < 12000 && d.threads() > idle_threads + 8; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_LE(d.threads(), idle_threads + 8) << "the connection threads did not end";
  const long left = d.rss_kib();
  std::cerr << "daemon RSS with " << CLIENTS << " clients " << connected / 1024
            << " MiB, after they left " << left / 1024 << " MiB\n";
  EXPECT_LE(left, connected * 3 / 2) << "RSS " << connected << " KiB -> " << left << " KiB";
  EXPECT_TRUE(d.alive()) << d.err();
}

// ---- Tunnel sends that do not go through.

// The in-process daemon with a short per-operation bound, so a send to an end nobody drains
// fails within a second; a shell with a tunnel.
class TunnelSendStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = cli::loopback_net_config(identity::generate_signing_key().secret(), home_.path());
    config.op_bound = 500ms;
    auto d = cli::start_services(home_.path(), std::move(config));
    ASSERT_TRUE(d) << d.error();
    daemon_.emplace(std::move(*d));
    install_adapter(home_.path(), ADAPTER, MOCK_SHELL_MANIFEST);
    make_owner(OWNER);
    ASSERT_TRUE(store::load_or_create_node_key());
    auto spawned = client_.call({"shell", "spawn", ADAPTER, "--alias", ALIAS, "--owner", OWNER});
    ASSERT_EQ(spawned.status, 0) << spawned.err;
    spawn_out_ = spawned.out;
    auto base = store::owlery_dir();
    ASSERT_TRUE(base);
    token_ = parked_token(*store::shell_dir(*base, OWNER, SHELL_ID));
    client_.bind_shell(token_);
  }
  void TearDown() override {
    if (daemon_) cli::stop_services(*daemon_);
    (void)clean_up_home(home_.path());
  }

  // More than an end holds, so with nobody receiving the send is cut by the bound.
  static std::string too_much() { return std::string(40u << 20, 'b'); }

  TempHome home_;
  Client client_{QOR_CLIENT_PATH, home_.path()};
  std::optional<cli::ComposedDaemon> daemon_;
  std::string token_;
  std::string spawn_out_;
};

TEST_F(TunnelSendStatus, a_spawn_prints_the_shells_id_that_its_own_side_names_it_by) {
  EXPECT_EQ(spawn_out_, std::string(SHELL_ID) + "\n");
}

// The end that receives is told in its own words, after the bytes that came before the break.
TEST_F(TunnelSendStatus, a_receive_after_a_broken_send_says_receive_and_names_the_relink) {
  const std::string relink = fmt::format(
      "; this direction stays closed until the shell is relinked (qor shell relink {} --owner "
      "{})\n",
      ALIAS, OWNER);
  auto cut =
      client_.call_with_stdin({"shell", "tunnel", ALIAS, "send", "--owner", OWNER}, too_much());
  ASSERT_EQ(cut.status, 1) << cut.err;
  EXPECT_TRUE(cut.err.starts_with("TUNNEL_BROKEN: tunnel send failed: broker QUIC op exceeded "))
      << cut.err;
  EXPECT_TRUE(cut.err.ends_with(relink)) << cut.err;
  const std::vector<std::string> recv = {"api",    "--adapter", ADAPTER,  "tunnel",
                                         SHELL_ID, "recv",      "--link", token_};
  ClientOutput last;
  std::size_t got = 0;
  for (int i = 0; i < 400; ++i) {
    last = client_.call(recv);
    got += last.out.size();
    if (last.status != 0) break;
  }
  EXPECT_GT(got, 0u);
  EXPECT_EQ(last.status, 1) << last.err;
  EXPECT_TRUE(last.err.starts_with(
      "TUNNEL_BROKEN: tunnel receive failed: the sending end's send failed: broker QUIC op "
      "exceeded the "))
      << last.err;
  EXPECT_TRUE(last.err.ends_with(relink)) << last.err;
}

TEST_F(TunnelSendStatus, an_owner_send_the_shell_does_not_drain_fails_and_so_do_later_ones) {
  const std::vector<std::string> send = {"shell", "tunnel", ALIAS, "send", "--owner", OWNER};
  auto cut = client_.call_with_stdin(send, too_much());
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_TRUE(cut.err.starts_with("TUNNEL_BROKEN: tunnel send failed: ")) << cut.err;
  auto later = client_.call_with_stdin(send, "more");
  EXPECT_EQ(later.status, 1) << later.err;
  EXPECT_TRUE(later.err.starts_with("TUNNEL_BROKEN: tunnel send failed: ")) << later.err;
  // The other direction is not touched.
  auto back = client_.call_with_stdin(
      {"api", "--adapter", ADAPTER, "tunnel", SHELL_ID, "send", "--link", token_}, "back");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(client_.owner_recv_until(4).bytes, "back");
}

TEST_F(TunnelSendStatus, a_shell_send_the_owner_does_not_drain_fails_and_so_do_later_ones) {
  const std::vector<std::string> send = {"api",    "--adapter", ADAPTER,  "tunnel",
                                         SHELL_ID, "send",      "--link", token_};
  auto cut = client_.call_with_stdin(send, too_much());
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_TRUE(cut.err.starts_with("TUNNEL_BROKEN: tunnel send failed: ")) << cut.err;
  auto later = client_.call_with_stdin(send, "more");
  EXPECT_EQ(later.status, 1) << later.err;
  EXPECT_TRUE(later.err.starts_with("TUNNEL_BROKEN: tunnel send failed: ")) << later.err;
  auto there = client_.call_with_stdin({"shell", "tunnel", ALIAS, "send", "--owner", OWNER}, "x");
  EXPECT_EQ(there.status, 0) << there.err;
}

// An end buffers its whole cap whatever pieces the client's reads give: 12 MB sent before the
// shell receives anything go through, and the shell gets them all, in order.
TEST_F(TunnelSendStatus, an_owner_send_of_twelve_megabytes_before_any_receive_goes_through) {
  std::string big(12'582'840, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& ch : big) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>('a' + x % 26);
  }
  auto sent = client_.call_with_stdin({"shell", "tunnel", ALIAS, "send", "--owner", OWNER}, big);
  EXPECT_EQ(sent.status, 0) << sent.err;
  // A long window: base64 replies of megabytes take a while on a loaded machine.
  auto got = poll_until([&] { return client_.shell_recv(token_); }, big.size(), POLL_ATTEMPTS,
                        POLL_PAUSE, 120s);
  EXPECT_EQ(got.bytes.size(), big.size()) << poll_difference(got, big);
  EXPECT_TRUE(got.bytes == big);
}

// One `recv` hands over everything buffered when it began (up to what one call carries), whatever
// the sizes of the pieces: sends of 60,000 bytes leave the hub's replies short of its cap, and
// the client must still ask again.
TEST_F(TunnelSendStatus, one_owner_recv_takes_every_piece_buffered_before_it_whatever_their_size) {
  auto tunnel = daemon::tunnel_endpoint_name();
  ASSERT_TRUE(tunnel);
  auto pipe = daemon::connect_tunnel(*tunnel);
  ASSERT_TRUE(pipe) << pipe.error().message();
  pipe->set_read_timeout(10s);
  auto resolve = [&](daemon::TunnelEnd end, const std::string& token) {
    EXPECT_TRUE(daemon::write_frame(
        *pipe, daemon::Envelope::make(
                   std::string(daemon::TUNNEL_RESOLVE),
                   json::to_value(daemon::TunnelResolveReq{OWNER, SHELL_ID, end, token}))));
    auto r = daemon::read_frame(*pipe);
    EXPECT_TRUE(r) << r.error().message();
    auto got = r ? json::from_value<daemon::TunnelResult>(r->payload)
                 : std::expected<daemon::TunnelResult, std::string>(std::unexpected("no reply"));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : daemon::TunnelResult{};
  };
  const auto shell_end = resolve(daemon::TunnelEnd::Shell, token_);
  ASSERT_TRUE(shell_end.stream_id);
  std::string want;
  for (int i = 0; i < 10; ++i) {
    std::string piece(60000, static_cast<char>('a' + i));
    ASSERT_TRUE(daemon::write_b64_frame(*pipe, daemon::TUNNEL_SEND,
                                        daemon::TunnelSendReq{*shell_end.stream_id, {}, false},
                                        platform::as_bytes(piece)));
    want += piece;
  }
  // Served after the sends: they are in the shell's stream.
  EXPECT_FALSE(resolve(daemon::TunnelEnd::Shell, token_).error);
  // The owner's end has every piece once ten have come in (sent whole, or cut at 64 KiB).
  const auto owner_end = resolve(daemon::TunnelEnd::Owner, token_);
  ASSERT_TRUE(owner_end.stream_id);
  auto pieces_in = [&] {
    for (const auto& s : daemon_->broker->net_host()->list_streams())
      if (s.stream_id == *owner_end.stream_id) return s.next_seq;
    return std::uint64_t{0};
  };
  for (int i = 0; i < 1000 && pieces_in() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(pieces_in(), 10u);
  auto got = client_.call({"shell", "tunnel", ALIAS, "recv", "--owner", OWNER});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out.size(), want.size());
  EXPECT_TRUE(got.out == want) << "bytes differ or are out of order";
}

// Sends one after another, each a fresh call, of sizes around the client's piece, arrive byte for
// byte and in order; and a call whose tunnel pipe answers reaches the daemon without asking the
// seed map first: with the seed map stopped (its socket gone) every call still goes through, and
// no call starts a daemon of its own.
TEST_F(TunnelSendStatus, repeated_owner_sends_arrive_exactly_without_asking_the_seed_map) {
  auto seed = daemon::seed_endpoint_name();
  ASSERT_TRUE(seed);
  {
    auto c = platform::connect_local_within(*seed, 2000ms);
    ASSERT_TRUE(c) << c.error().message();
    c->set_read_timeout(5s);
    ASSERT_TRUE(daemon::send_hello(*c, daemon::Role::Brain));
    ASSERT_TRUE(daemon::write_frame(*c, daemon::Envelope::make("stop")));
    auto r = daemon::read_frame(*c);
    ASSERT_TRUE(r && r->kind == "stopping");
  }
  for (int i = 0; i < 200 && daemon::ping_seed(*seed); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(daemon::ping_seed(*seed)) << "the seed map still answers";

  std::string want;
  std::uint32_t x = 88172645u;
  for (const std::size_t n : {std::size_t{1}, std::size_t{262'143}, std::size_t{262'144},
                              std::size_t{262'145}, std::size_t{1'000'003}, std::size_t{3}}) {
    std::string bytes(n, '\0');
    for (auto& ch : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    auto sent =
        client_.call_with_stdin({"shell", "tunnel", ALIAS, "send", "--owner", OWNER}, bytes);
    EXPECT_EQ(sent.status, 0) << n << ": " << sent.err;
    EXPECT_EQ(sent.err.find("DAEMON_LAUNCH"), std::string::npos) << "a call started a daemon";
    want += bytes;
  }
  auto got = poll_until([&] { return client_.shell_recv(token_); }, want.size(), POLL_ATTEMPTS,
                        POLL_PAUSE, 120s);
  EXPECT_EQ(got.bytes.size(), want.size()) << poll_difference(got, want);
  EXPECT_TRUE(got.bytes == want) << "bytes differ or are out of order";
  EXPECT_FALSE(fs::exists(home_.path() / "daemon.pid")) << "a call started a daemon";
}

// A send's input is passed on as it arrives: a writer that keeps its end open (a stream piped in)
// has its first bytes at the other end before its input ends.
TEST_F(TunnelSendStatus, an_owner_send_passes_input_on_before_the_input_ends) {
  auto in = platform::make_pipe();
  ASSERT_TRUE(in);
  platform::ProcessSpec spec;
  spec.program = QOR_CLIENT_PATH;
  spec.args = {"shell", "tunnel", ALIAS, "send", "--owner", OWNER};
  spec.env = {{"QOR_HOME", home_.path().string()}};
  spec.stdin_fd = in->read.get();
  auto child = platform::spawn_process(spec);
  ASSERT_TRUE(child) << child.error().message();
  in->read.reset();
  ASSERT_TRUE(platform::write_all_fd(in->write.get(), "first", 5));
  auto early = client_.shell_recv_until(token_, 5);
  ASSERT_TRUE(platform::write_all_fd(in->write.get(), "second", 6));
  in->write.reset();
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(early.bytes, "first");
  EXPECT_EQ(client_.shell_recv_until(token_, 6).bytes, "second");
}

}  // namespace
}  // namespace qor::e2e
