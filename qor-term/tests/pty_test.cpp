#include "qor/term/pty.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/testing/collector.hpp"

#include "qor/platform/children.hpp"
#include "qor/platform/liveness.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/term/reader.hpp"
#include "qor/testing/temp.hpp"

namespace qor::term {
namespace {

using qor::testing::OutputCollector;

// A shell command in a console of `size`, its output gathered from the start.
struct Running {
  std::shared_ptr<PtySession> session;
  std::shared_ptr<OutputCollector> out = OutputCollector::make();
  std::optional<OutputReaderHandle> reader;

  static Running start(const std::string& script, PtySize size = {24, 80}, PtyCommand cmd = {}) {
    Running r;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    auto s = PtySession::spawn(cmd, size);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return r;
    r.session = *s;
    auto h = start_output_reader(*r.session, r.out->callback());
    EXPECT_TRUE(h.has_value());
    if (h) r.reader.emplace(*h);
    return r;
  }

  ~Running() {
    if (!session) return;
    session->kill();
    (void)session->wait();
  }
};

TEST(PtySession, cursor_position_request_is_answered_as_input) {
  // The reply is the only input the program gets; it prints it back in hex.
  auto r = Running::start("stty raw -echo; printf 'ASK\\033[6n'; head -c 6 | od -An -tx1");
  EXPECT_TRUE(r.out->wait_for("1b 5b 31 3b 31 52")) << r.out->data();
  // The request bytes themselves are handed on unchanged.
  EXPECT_NE(r.out->data().find("ASK\x1b[6n"), std::string::npos);
}

TEST(PtySession, cursor_request_split_across_writes_is_answered) {
  auto r = Running::start(
      "stty raw -echo; printf 'ASK\\033'; sleep 0.3; printf '[6n'; head -c 6 | od -An -tx1");
  EXPECT_TRUE(r.out->wait_for("1b 5b 31 3b 31 52")) << r.out->data();
}

// A program that asks for the cursor position N times in one write and then reads gets all N
// replies, however many more that is than the queue holds for a program that reads nothing.
TEST(PtySession, every_cursor_request_of_a_reading_program_is_answered) {
  for (const int n : {1, 64, 65, 1000}) {
    std::string asks;
    for (int i = 0; i < n; ++i) asks += "\\033[6n";
    const auto bytes = static_cast<int>(CURSOR_REPLY.size()) * n;
    auto r =
        Running::start(fmt::format("stty raw -echo; printf '{}'; head -c {} | wc -c | "
                                   "sed 's/^ */GOT=/; s/$/=/'",
                                   asks, bytes));
    EXPECT_TRUE(r.out->wait_for(fmt::format("GOT={}=", bytes), std::chrono::seconds(30)))
        << n << " requests, not all answered";
  }
}

TEST(PtySession, resize_is_visible_to_the_program) {
  auto r = Running::start("stty size; read x; stty size", {24, 80});
  ASSERT_TRUE(r.out->wait_for("24 80")) << r.out->data();
  ASSERT_TRUE(r.session->resize({40, 120}).has_value());
  ASSERT_TRUE(r.session->write("go\n").has_value());
  EXPECT_TRUE(r.out->wait_for("40 120")) << r.out->data();
}

TEST(PtySession, exit_code_is_the_status_or_128_plus_the_signal) {
  struct Case {
    const char* script;
    std::uint32_t code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + 15}};
  for (const auto& c : cases) {
    auto r = Running::start(c.script);
    ASSERT_TRUE(r.session);
    auto st = r.session->wait();
    ASSERT_TRUE(st.has_value()) << c.script;
    EXPECT_EQ(st->code, c.code) << c.script;
    // Output ends once the program is gone.
    EXPECT_TRUE(r.reader->wait_finished(std::chrono::seconds(20))) << c.script;
  }
}

TEST(PtySession, kill_ends_a_running_program_and_may_repeat_after_the_end) {
  auto r = Running::start("echo up; sleep 30");
  ASSERT_TRUE(r.out->wait_for("up"));
  pid_t pid = static_cast<pid_t>(*r.session->pid());
  // While a session waits for its child, nobody else may reap it.
  EXPECT_TRUE(platform::is_owned_child(pid));
  r.session->kill();
  auto st = r.session->wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 128u + 9);
  EXPECT_FALSE(platform::is_owned_child(pid));
  r.session->kill();
  EXPECT_EQ(r.session->wait()->code, 128u + 9);
}

bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (!platform::pid_alive(static_cast<std::uint32_t>(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(PtySession, kill_takes_the_background_jobs_and_the_reader_ends_despite_a_setsid_holder) {
  // Five nohup jobs in the program's group, one more in a group of its own inside the session,
  // and one that left the session but still holds the console.
  auto r = Running::start(
      "for i in 1 2 3 4 5; do nohup sleep 300 >/dev/null 2>&1 & done; "
      "set -m; sleep 300 & set +m; setsid sleep 300 & echo ready; wait");
  ASSERT_TRUE(r.out->wait_for("ready"));
  const pid_t pid = static_cast<pid_t>(*r.session->pid());
  std::vector<pid_t> jobs, holders;
  for (int i = 0; i < 200 && (jobs.size() < 6 || holders.size() != 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    jobs.clear();
    holders.clear();
    for (pid_t d : platform::descendant_pids(pid)) {
      auto id = platform::read_process_identity(d);
      if (id) (id->session == pid ? jobs : holders).push_back(d);
    }
  }
  ASSERT_GE(jobs.size(), 6u);
  ASSERT_EQ(holders.size(), 1u);
  r.session->kill();
  auto st = r.session->wait();
  ASSERT_TRUE(st);
  for (pid_t j : jobs) EXPECT_TRUE(gone_soon(j)) << j;
  // The setsid process still runs and holds the console, yet the output comes to its end.
  EXPECT_TRUE(platform::pid_alive(static_cast<std::uint32_t>(holders[0])));
  EXPECT_TRUE(r.reader->wait_finished(std::chrono::seconds(10)));
  auto holder = platform::read_process_identity(holders[0]);
  if (holder && holder->uid == ::getuid()) ::kill(holders[0], SIGKILL);
}

// A terminate holds the program's reap until the kill that follows it: a leader that dies of the
// SIGTERM at once, while its exit is waited for, still leaves its pid naming its group and
// session when the kill comes, so a child that ignores SIGTERM and SIGHUP dies of the kill.
TEST(PtySession, the_kill_after_a_terminate_reaches_the_group_of_a_leader_that_died_of_it) {
  auto r = Running::start(
      "(trap '' TERM HUP; exec sh -c 'echo child=$$=; exec sleep 300') & wait; echo never");
  ASSERT_TRUE(r.out->wait_for("=\r\n")) << r.out->data();
  const auto text = r.out->data();
  const auto at = text.find("child=") + 6;
  const pid_t child = std::stoi(text.substr(at, text.find('=', at) - at));
  const pid_t leader = static_cast<pid_t>(*r.session->pid());
  std::optional<PtyResult<ExitStatus>> status;
  std::thread waiter([&] { status = r.session->wait(); });
  r.session->terminate();
  bool leader_ended = false;
  for (int i = 0; i < 1000 && !leader_ended; ++i) {
    auto id = platform::read_process_identity(leader);
    leader_ended = !id || id->state == 'Z';
    if (!leader_ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(leader_ended) << "the leader did not die of the SIGTERM";
  // Time for the waiter to take its status, were it allowed to before the kill.
  for (int i = 0; i < 100 && platform::read_process_identity(leader); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(platform::read_process_identity(leader)) << "the leader was reaped before the kill";
  EXPECT_FALSE(r.session->ended()) << "its child still runs";
  EXPECT_TRUE(platform::pid_alive(static_cast<std::uint32_t>(child)));
  r.session->kill();
  waiter.join();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 128u + SIGTERM);
  EXPECT_TRUE(gone_soon(child)) << "the child outlived the kill";
  EXPECT_TRUE(r.session->ended());
  if (platform::pid_alive(static_cast<std::uint32_t>(child))) ::kill(child, SIGKILL);
}

TEST(PtySession, a_dropped_session_kills_and_reaps_its_program) {
  pid_t pid = -1;
  {
    auto s = PtySession::spawn({"/bin/sh", {"-c", "sleep 300"}, std::nullopt, {}}, {24, 80});
    ASSERT_TRUE(s);
    pid = static_cast<pid_t>(*(*s)->pid());
  }
  // Neither running nor a zombie: the pid names nothing any more.
  auto id = platform::read_process_identity(pid);
  EXPECT_FALSE(id) << "state " << (id ? id->state : '?');
  EXPECT_FALSE(platform::is_owned_child(pid));
}

TEST(PtySession, second_take_reader_fails_with_its_text) {
  auto r = Running::start("sleep 30");
  ASSERT_TRUE(r.session);
  auto again = r.session->take_reader();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, PtyError::Kind::ReaderTaken);
  EXPECT_EQ(again.error().message(), "the surface reader was already taken");
  auto h = start_output_reader(*r.session, [](std::string_view) {});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().kind, PtyError::Kind::ReaderTaken);
}

TEST(PtySession, child_inherits_no_descriptor_of_ours) {
  // A descriptor someone forgot to mark close-on-exec must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // (The glob's own directory handle is closed again by the time the loop tests it.)
  auto r = Running::start(
      "printf 'FDS: '; for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s ' \"${f##*/}\"; "
      "done; echo :END");
  EXPECT_TRUE(r.out->wait_for(":END")) << r.out->data();
  ::close(leaky);
  std::string out = r.out->data();
  auto from = out.find("FDS: ");
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(out.substr(from, out.find(":END") - from), "FDS: 0 1 2 ") << out;
}

TEST(PtySession, working_directory_and_environment_reach_the_program) {
  qor::testing::TempDir dir;
  PtyCommand cmd;
  cmd.cwd = dir.path().string();
  cmd.env = {{"QOR_PTY_PROBE", "probe-value"}, {"HOME", "/nowhere"}};
  auto r = Running::start("echo \"[$(pwd)|$QOR_PTY_PROBE|$HOME]\"", {24, 80}, cmd);
  EXPECT_TRUE(r.out->wait_for("[" + dir.path().string() + "|probe-value|/nowhere]"))
      << r.out->data();
}

TEST(PtySession, programs_that_cannot_start_are_spawn_errors) {
  qor::testing::TempDir dir;
  struct Case {
    const char* what;
    PtyCommand cmd;
    const char* text;
  } cases[] = {
      {"missing program",
       {"/nonexistent/prog", {}, std::nullopt, {}},
       "failed to spawn a child under the pty: No such file or directory (os error 2)"},
      {"missing directory",
       {"/bin/sh", {}, (dir / "gone").string(), {}},
       "failed to spawn a child under the pty: cannot enter "},
  };
  for (const auto& c : cases) {
    auto s = PtySession::spawn(c.cmd, {24, 80});
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_EQ(s.error().kind, PtyError::Kind::Spawn) << c.what;
    EXPECT_TRUE(s.error().message().starts_with(c.text)) << s.error().message();
  }
}

TEST(PtySession, written_chunks_reach_the_program_whole_and_in_order) {
  auto r = Running::start("stty raw -echo; head -c 12 | od -An -c");
  ASSERT_TRUE(r.session);
  ASSERT_TRUE(r.session->write("abcdef").has_value());
  ASSERT_TRUE(r.session->write("ghijkl").has_value());
  EXPECT_TRUE(r.out->wait_for("a   b   c   d   e   f   g   h   i   j   k   l")) << r.out->data();
}

TEST(SpawnPtyCommand, resolves_the_program_on_path_and_passes_arguments) {
  auto s = spawn_pty_command("sh", {"-c", "echo \"$0:$B:$A\"", "zero"}, {24, 80}, std::nullopt,
                             {{"B", "b"}, {"A", "a"}});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto out = OutputCollector::make();
  ASSERT_TRUE(start_output_reader(**s, out->callback()).has_value());
  EXPECT_TRUE(out->wait_for("zero:b:a")) << out->data();
  EXPECT_EQ((*s)->wait()->code, 0u);
}

}  // namespace
}  // namespace qor::term
