// The link break on real process trees, with real pipes for the clears.

#include "qor/daemon/shell/shellhost.hpp"

#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/liveness.hpp"
#include "qor/platform/process.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/shellinfo.hpp"
#include "qor/store/spool.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/wait.hpp"
#include "shell_test_support.hpp"

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;
using qor::testing::TempHome;
namespace fs = std::filesystem;

using shelltest::OWNER;
using shelltest::SHELL;

using shelltest::put;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  return qor::testing::wait_until(pred, limit);
}

// Every frame sent to one pipe, as "kind payload" lines.
class FrameSink {
 public:
  // The pipe is listening before the constructor returns, so a break started afterwards can
  // connect at once. Failure throws because a fatal gtest assertion cannot be used in a
  // constructor.
  explicit FrameSink(std::string endpoint) {
    auto l = listen_pipe(endpoint);
    if (!l) throw std::runtime_error(l.error().message());
    auto listener = std::make_shared<platform::LocalListener>(std::move(*l));
    listener_ = listener;
    // The thread is never joined and may outlive the sink, so it shares ownership of the listener,
    // lines and mutex and does not capture this.
    platform::start_detached([listener, lines = lines_, mu = mu_] {
      for (;;) {
        auto c = listener->accept();
        if (!c) return;
        // A peer whose hello is not accepted is dropped, and the loop goes on to the next
        // connection.
        if (!accept_hello(*c, Role::Brain)) continue;
        // Connections are served one at a time: the next is accepted once this one yields no more
        // frames.
        while (auto e = read_frame(*c)) {
          std::lock_guard lock(*mu);
          lines->push_back(e->kind + " " + json::dump(e->payload));
        }
      }
    });
  }
  ~FrameSink() { listener_->remove_file(); }
  // Returns a copy taken under the lock, since the reader thread may append at any moment.
  std::vector<std::string> lines() {
    std::lock_guard lock(*mu_);
    return *lines_;
  }

 private:
  std::shared_ptr<platform::LocalListener> listener_;
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
};

class LinkBreakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = home_.path() / "owlery";
    dir_ = *store::shell_dir(base_, OWNER, SHELL);
    fs::create_directories(dir_);
    // The record starts as "online" so that a test can see the break change it to "offline".
    ASSERT_TRUE(store::write_shell_info(dir_, {"Shell", std::string(OWNER), "mock", "online", {}}));
    put(dir_ / "link.token", "tok-1\n");
    // The pid keeps test processes running at the same time off each other's sockets.
    options_.drive_endpoint = "qor-test-drive-" + std::to_string(::getpid()) + ".sock";
    options_.tunnel_endpoint = "qor-test-tunnel-" + std::to_string(::getpid()) + ".sock";
    // No test here starts or finds a daemon.
    options_.deliver = [this](const fs::path&, std::string_view, std::string_view) {
      // Reporting zero rows leaves the spool as it was, so a test can count the calls and still
      // read the queued notice.
      ++deliveries_;
      return std::expected<std::size_t, std::string>(0);
    };
  }
  void TearDown() override {
    // The kill comes first because wait would otherwise block for as long as the sleeps run, up to
    // 300 seconds.
    for (auto& c : children_) {
      c.killer().kill();
      (void)c.wait();
    }
  }

  // A shell started with setsid: a child, a grandchild whose parent has gone, a grandchild in a
  // session of its own, and a waker it started itself (writing waker.pid).
  platform::ChildProcess& start_shell_tree() {
    // The subshell exits at once and orphans its sleep. The final exec keeps sh's pid, so the root
    // stays the same process while its children run.
    std::string script = "sleep 300 & (sleep 300 &) ; setsid sleep 300 & sleep 301 & echo $! > '" +
                         (dir_ / "waker.pid").string() + "'; exec sleep 300";
    return start("/usr/bin/setsid", {"sh", "-c", script});
  }
  platform::ChildProcess& start(std::string program, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    auto c = platform::spawn_process(spec);
    if (!c) throw std::runtime_error(c.error().message());
    children_.push_back(std::move(*c));
    return children_.back();
  }
  void write_pid(std::uint32_t pid) { put(dir_ / "shell.pid", std::to_string(pid)); }

  // The processes of a shell tree: descendants and members of its session.
  static std::vector<pid_t> tree_of(pid_t root) {
    // Parent links miss the orphan, whose parent has gone, and the session match misses the sleep
    // that has its own session. The two searches together find both, and the lookup in out keeps a
    // process from being listed twice.
    std::vector<pid_t> out = platform::descendant_pids(root);
    for (const auto& p : platform::list_processes())
      if (p.session == root && p.pid != root &&
          std::find(out.begin(), out.end(), p.pid) == out.end())
        out.push_back(p.pid);
    return out;
  }

  std::expected<bool, std::string> run(const runtime::Shell* shell = nullptr) {
    return break_link(base_, OWNER, SHELL, shell, options_);
  }

  TempHome home_;
  fs::path base_, dir_;
  BreakLinkOptions options_;
  int deliveries_ = 0;
  std::deque<platform::ChildProcess> children_;  // references stay valid
};

TEST_F(LinkBreakTest, kills_the_whole_tree_and_waker_deletes_the_link_and_sends_both_clears) {
  FrameSink drive(*options_.drive_endpoint), tunnel(*options_.tunnel_endpoint);
  auto& shell = start_shell_tree();
  write_pid(static_cast<std::uint32_t>(shell.pid()));
  // Four counts the two plain children, the orphan and the sleep in its own session; the root is
  // not included.
  ASSERT_TRUE(wait_until(
      [&] { return tree_of(shell.pid()).size() >= 4 && fs::exists(dir_ / "waker.pid"); }));
  // The list must be taken before the break, because parent links to the shell are lost once it
  // dies.
  auto tree = tree_of(shell.pid());
  auto waker = read_pid_file(dir_ / "waker.pid");
  // Both levels are checked: the read succeeded, and the file held a pid.
  ASSERT_TRUE(waker && *waker);

  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  // 128 plus signal 9 is 137, so the shell was ended by SIGKILL and did not exit by itself.
  EXPECT_EQ(shell.wait().value_or(0), 128u + 9u);
  // These are not direct children of the test, so it cannot wait on them and polls until each is
  // gone.
  for (pid_t p : tree) EXPECT_TRUE(wait_until([&] { return !platform::pid_alive(p); })) << p;
  EXPECT_FALSE(platform::pid_alive(**waker));
  for (auto f : {"shell.pid", "link.token", "waker.pid"}) EXPECT_FALSE(fs::exists(dir_ / f)) << f;
  EXPECT_EQ(store::read_shell_info(dir_)->status, "offline");
  const std::string clear = R"({"owner":"quill","shell_id":"mock-shell-0"})";
  // The sink records frames on its own thread, so the line may appear a moment after the break
  // returns.
  EXPECT_TRUE(wait_until([&] { return drive.lines().size() == 1; }));
  EXPECT_EQ(drive.lines(), std::vector<std::string>{"drive_clear " + clear});
  EXPECT_EQ(tunnel.lines(), std::vector<std::string>{"tunnel_clear " + clear});
  // No shell table was passed, so there was no close text to deliver.
  EXPECT_EQ(deliveries_, 0);
}

TEST_F(LinkBreakTest,
       a_live_shell_gets_the_signed_notice_delivered_with_stdin_and_queued_otherwise) {
  for (bool stdin_receipt : {true, false}) {
    SCOPED_TRACE(stdin_receipt);
    deliveries_ = 0;
    // Each break deletes the token, so every round writes it anew. The spaces around it test
    // trimming: the expected tag is signed with plain "tok-1".
    put(dir_ / "link.token", " tok-1\n");
    auto& shell = start("/bin/sleep", {"300"});
    write_pid(static_cast<std::uint32_t>(shell.pid()));
    runtime::Shell table;
    table.pre_close = "bye now";
    if (stdin_receipt) table.command_receipt = runtime::CommandReceipt::Stdin;
    auto r = run(&table);
    ASSERT_TRUE(r) << r.error();
    // The receipt kind decides whether delivery is tried at once; the row is queued in either
    // case.
    EXPECT_EQ(deliveries_, stdin_receipt ? 1 : 0);
    auto rows = store::spool_drain(dir_);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].from_id, "");
    EXPECT_EQ((*rows)[0].body, sign_close_notice("tok-1", OWNER, "bye now"));
    // Draining does not remove rows. Without this acknowledgement the second round would find two.
    std::int64_t id = (*rows)[0].id;
    ASSERT_TRUE(store::spool_ack(dir_, std::span(&id, 1)));
  }
  // No token, or a shell that is not running: no notice.
  auto r = run(nullptr);
  ASSERT_TRUE(r);
  runtime::Shell table;
  table.pre_close = "x";
  // The earlier breaks removed both the token and the pid file, so close text alone must not queue
  // a notice.
  ASSERT_TRUE(run(&table));
  EXPECT_TRUE(store::spool_drain(dir_)->empty());
}

TEST_F(LinkBreakTest, waits_run_on_the_injected_clock) {
  auto fake =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  std::vector<std::chrono::milliseconds> slept;
  options_.now = [fake] { return *fake; };
  options_.sleep = [&, fake](std::chrono::milliseconds d) {
    slept.push_back(d);
    *fake += d;
    // Fake time jumps by the whole step, but real processes need real time to die, so each step
    // also gives them a millisecond.
    std::this_thread::sleep_for(1ms);
  };
  // A shell that never leaves: 500 ms of close wait in 50 ms steps, then the kill.
  auto& stubborn = start("/bin/sleep", {"300"});
  write_pid(static_cast<std::uint32_t>(stubborn.pid()));
  runtime::Shell table;
  table.close_timeout_ms = 500;
  ASSERT_TRUE(run(&table));
  // 500 ms in 50 ms steps makes ten sleeps before the kill. The further 40 allowed below leave
  // room for waiting on the killed process.
  ASSERT_GE(slept.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(slept[i], 50ms);
  EXPECT_LE(slept.size(), 10u + 40u);
  EXPECT_EQ(stubborn.wait().value_or(0), 128u + 9u);

  // A timeout past the clock's range: the deadline saturates and the wait ends with the shell.
  slept.clear();
  *fake = std::chrono::steady_clock::now();
  // This shell exits by itself after about 300 real milliseconds, while the fake clock runs far
  // ahead. A deadline that wrapped into the past would get it killed, so the exit code 0 checked
  // below shows that the wait lasted.
  auto& leaving = start("/bin/sh", {"-c", "sleep 0.3"});
  write_pid(static_cast<std::uint32_t>(leaving.pid()));
  put(dir_ / "link.token", "t");
  table.close_timeout_ms = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(run(&table));
  EXPECT_EQ(leaving.wait().value_or(1), 0u);
  EXPECT_FALSE(slept.empty());
}

TEST_F(LinkBreakTest, never_signals_a_process_it_cannot_prove_is_the_shells) {
  auto& reused = start("/bin/sleep", {"300"});
  auto& recorded = start("/bin/sleep", {"300"});
  std::optional<pid_t> foreign;
  // Starting a process under another uid needs root, so without it this case is left out.
  if (::geteuid() == 0) {
    foreign = start("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "300"})
                  .pid();
    // setpriv begins under the test's own uid. Breaking the link before it switches would test a
    // process of the same user.
    ASSERT_TRUE(wait_until([&] {
      auto id = platform::read_process_identity(*foreign);
      return id && id->uid == 65534;
    }));
  }
  struct Case {
    std::string name;
    std::uint32_t pid;
    std::function<void()> prepare;
    bool diag;
  };
  // Pid 0 reads as no pid at all, so nothing is refused and no line is logged. Each other entry
  // names a live process and must log exactly one refusal.
  std::vector<Case> cases = {
      {"pid 0", 0, nullptr, false},
      {"pid 1", 1, nullptr, true},
      {"our pid", static_cast<std::uint32_t>(::getpid()), nullptr, true},
      {"our parent", static_cast<std::uint32_t>(::getppid()), nullptr, true},
      {"a pid reused after the file was written", static_cast<std::uint32_t>(reused.pid()),
       [&] {
         // The file is dated an hour back, before this process started, so the pid in it must have
         // belonged to an earlier process.
         struct timeval old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
         ::utimes((dir_ / "shell.pid").c_str(), old);
       },
       true},
      {"a start time other than the recorded one", static_cast<std::uint32_t>(recorded.pid()),
       [&] {
         // One tick of difference is enough to make the recorded process a different one.
         auto id = platform::read_process_identity(recorded.pid());
         ASSERT_TRUE(platform::write_start_record(dir_ / "shell.pid", id->start_ticks + 1));
       },
       true},
  };
  if (foreign)
    cases.push_back({"a foreign uid", static_cast<std::uint32_t>(*foreign), nullptr, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The token is put back so that a missing notice can be blamed on the refused pid and not on a
    // missing token.
    put(dir_ / "link.token", "t");
    write_pid(c.pid);
    // This runs after write_pid, since writing the file again would reset the modification time
    // set here.
    if (c.prepare) c.prepare();
    int sleeps = 0;
    options_.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
    runtime::Shell table;
    // With a minute to wait, a break that took the process for the live shell would have to sleep,
    // so zero sleeps shows it did not.
    table.close_timeout_ms = 60000;
    table.pre_close = "x";
    qor::testing::DiagLines diag;
    auto r = run(&table);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sleeps, 0);
    std::size_t refused = 0;
    for (const auto& l : diag.lines) refused += l.starts_with("LINK_BREAK_KILL_REFUSED: ");
    EXPECT_EQ(refused, c.diag ? 1u : 0u);
    // A refused pid is still cleaned up: the stale file goes although the process stays.
    EXPECT_FALSE(fs::exists(dir_ / "shell.pid"));
    EXPECT_TRUE(store::spool_drain(dir_)->empty());
    if (c.pid > 1) {
      EXPECT_TRUE(platform::pid_alive(c.pid));
    }
  }
  EXPECT_TRUE(platform::pid_alive(static_cast<std::uint32_t>(reused.pid())));
}

TEST_F(LinkBreakTest, ephemeral_teardown_removes_exactly_its_own_directory) {
  runtime::Shell table;
  table.ephemeral = true;
  // Another shell carries this shell's name as its alias.
  auto other = *store::shell_dir(base_, OWNER, "mock-shell-1");
  ASSERT_TRUE(store::write_shell_info(
      other, {"Shell", std::string(OWNER), "mock", "online", std::string(SHELL)}));
  // The record is missing, so a lookup by name would fall back to the alias.
  fs::remove(dir_ / "info.json");
  auto r = run(&table);
  ASSERT_TRUE(r) << r.error();
  // The break succeeds but yields false here, whereas a shell with a readable record yields true.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(store::read_shell_info(other));
  // Again: nothing of ours is left, and the other shell still stays.
  auto again = run(&table);
  ASSERT_FALSE(again);
  // The first break removed the directory, so the repeat must report that and not fall back to the
  // shell whose alias matches.
  EXPECT_TRUE(again.error().starts_with("ephemeral teardown: NotFound(")) << again.error();
  EXPECT_TRUE(store::read_shell_info(other));
}

TEST_F(LinkBreakTest, a_missing_record_fails_after_every_side_effect) {
  fs::remove(dir_ / "info.json");
  // Pid 0 gives nothing to kill but leaves a file whose removal can be checked.
  write_pid(0);
  auto r = run();
  ASSERT_FALSE(r);
  // The error comes last, so a caller that sees it can still count on the pid file and token being
  // gone.
  EXPECT_EQ(r.error(), "mock-shell-0: shell record unreadable at close");
  EXPECT_FALSE(fs::exists(dir_ / "shell.pid"));
  EXPECT_FALSE(fs::exists(dir_ / "link.token"));
}

TEST_F(LinkBreakTest, names_that_are_not_one_component_touch_nothing) {
  // The NUL case needs its explicit length; a plain literal would end at "a", which is a valid
  // name.
  for (const std::string& bad : std::vector<std::string>{"", "..", "a/b", std::string("a\0b", 3)}) {
    auto r = break_link(base_, OWNER, bad, nullptr, options_);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("shell dir: ")) << r.error();
  }
  // The token written by SetUp is still there, so the bad names were rejected before any cleanup.
  EXPECT_TRUE(fs::exists(dir_ / "link.token"));
}

TEST_F(LinkBreakTest, the_real_tunnel_hub_forgets_the_pair_before_the_break_returns) {
  // The hub is shared with a detached server thread that can outlive the test, so the thread holds
  // its own reference and its own copy of the endpoint.
  auto hub = TunnelHub::create(base_);
  hub->insert(OWNER, SHELL, "tok-1", 1, 2);
  platform::start_detached(
      [ep = *options_.tunnel_endpoint, hub] { (void)serve_tunnel_hub(ep, hub, NetHostSource{}); });
  // The server starts on another thread. A break run before it listens would find nobody to take
  // the clear.
  ASSERT_TRUE(wait_until([&] { return connect_tunnel(*options_.tunnel_endpoint).has_value(); }));
  ASSERT_TRUE(run());
  // There is no polling here on purpose: the hub must have handled the clear by the time the break
  // returns.
  EXPECT_FALSE(hub->find(OWNER, SHELL));
}

}  // namespace
}  // namespace qor::daemon
