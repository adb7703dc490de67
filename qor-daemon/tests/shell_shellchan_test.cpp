// Spool delivery through the real broker into a real program on a pty.

#include "qor/daemon/shell/shellchan.hpp"

#include "broker_test_support.hpp"
#include "qor/daemon/shell/brain.hpp"
#include "qor/store/spool.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/mute_server.hpp"
#include "qor/testing/temp.hpp"
#include "shell_test_support.hpp"

#include <fmt/format.h>

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Client;

using shelltest::OWNER;
using shelltest::SHELL;

class ShellChannelTest : public testsupport::BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    base_ = home_.path() / "owlery";
    dir_ = *store::shell_dir(base_, OWNER, SHELL);
  }
  void enqueue(std::initializer_list<std::string> bodies) {
    for (const auto& b : bodies) ASSERT_TRUE(store::spool_enqueue(dir_, "peer", b));
  }
  std::vector<std::string> undelivered() {
    std::vector<std::string> out;
    auto rows = store::spool_drain(dir_);
    if (rows)
      for (auto& m : *rows) out.push_back(m.body);
    return out;
  }
  std::expected<std::size_t, std::string> deliver(DeliveryOptions options = {}) {
    return deliver_spool_via_broker(endpoint_, base_, OWNER, SHELL, options);
  }
  const std::string shell_endpoint_ = shell_session_endpoint(OWNER, SHELL);
  std::filesystem::path base_, dir_;
};

TEST_F(ShellChannelTest, rows_are_typed_in_order_each_acknowledged_and_the_spawner_keeps_output) {
  Client spawner(endpoint_);
  auto sid = spawner.spawn("stty -echo; echo READY; exec cat", shell_endpoint_);
  ASSERT_TRUE(sid);
  ASSERT_TRUE(spawner.wait_output(*sid, "READY"));
  // Another client's own op ids 1-3 on the same session mark no row.
  Client other(endpoint_);
  for (int op = 1; op <= 3; ++op) {
    json::Value p = testsupport::input_payload(*sid, "x" + std::to_string(op) + "\n");
    p["op_id"] = op;
    ASSERT_TRUE(other.send("input", p));
    ASSERT_TRUE(other.next_of("applied"));
  }
  enqueue({"one", "two", "three\n"});
  auto n = deliver();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(undelivered().empty());
  ASSERT_TRUE(spawner.wait_output(*sid, "three"));
  // The spawner still controls and sees everything, in order; a body ending in LF gets another.
  ASSERT_TRUE(spawner.wait_output(*sid, "one\r\ntwo\r\nthree\r\n\r\n"));
  // Nothing left: a second delivery opens no connection and types nothing.
  EXPECT_EQ(deliver().value_or(99), 0u);
}

TEST_F(ShellChannelTest, a_program_that_exits_mid_delivery_loses_and_repeats_no_row) {
  // A short input queue, so the rows cannot all be taken in before the program is gone: it
  // reads one line and exits, and the pty and the queue hold far fewer than the spool has.
  qor::testing::ScopedEnv depth("QOR_INPUT_QUEUE_DEPTH", "16");
  Client spawner(endpoint_);
  auto sid = spawner.spawn("stty -echo; read line; echo \"GOT[$line]\"; exit 3", shell_endpoint_);
  ASSERT_TRUE(sid);
  std::vector<std::string> rows;
  for (int i = 0; i < 200; ++i) {
    std::string body = fmt::format("row-{:03}-", i);
    body.resize(100, static_cast<char>('a' + i % 26));
    rows.push_back(body);
  }
  for (const auto& b : rows) ASSERT_TRUE(store::spool_enqueue(dir_, "peer", b));

  auto n = deliver();
  ASSERT_FALSE(n) << "all " << *n << " rows were taken in by a program that read one";
  // The exit ends the wait for the row in flight; a row sent once the session is gone is
  // refused by the broker. Either way delivery stops at once, never by running out the wait.
  EXPECT_TRUE(n.error() == "shell binary exited mid-delivery" ||
              n.error().starts_with("broker error: "))
      << n.error();
  ASSERT_TRUE(spawner.wait_output(*sid, "GOT[" + rows[0] + "]"));

  // The rows still waiting are exactly the tail after the delivered ones: none lost, none twice.
  auto left = undelivered();
  ASSERT_GE(left.size(), 1u);
  ASSERT_LT(left.size(), rows.size());
  const std::vector<std::string> tail(rows.end() - static_cast<std::ptrdiff_t>(left.size()),
                                      rows.end());
  EXPECT_EQ(left, tail);

  // With the session gone the next attempt finds no session and leaves the same rows.
  ASSERT_TRUE(testsupport::wait_until([&] { return session_count() == 0; }));
  auto again = deliver();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no broker session for quill/shells/mock-shell-0 (shell offline?)");
  EXPECT_EQ(undelivered(), tail);
}

TEST_F(ShellChannelTest, an_empty_spool_makes_no_connection) {
  auto n = deliver_spool_via_broker("qor-no-such-broker.sock", base_, OWNER, SHELL);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
}

TEST_F(ShellChannelTest, without_a_session_rows_stay) {
  enqueue({"one"});
  Client spawner(endpoint_);
  ASSERT_TRUE(spawner.spawn("exec cat", "quill/shells/another"));
  auto n = deliver();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "no broker session for quill/shells/mock-shell-0 (shell offline?)");
  EXPECT_EQ(undelivered(), std::vector<std::string>{"one"});
}

TEST_F(ShellChannelTest, rows_a_terminal_would_act_on_stay_and_later_rows_go_on) {
  Client spawner(endpoint_);
  auto sid = spawner.spawn("stty -echo; exec cat", shell_endpoint_);
  ASSERT_TRUE(sid);
  enqueue({"ok1", "bad\x1b[2J", std::string(5000, 'z'), "ok2"});
  qor::testing::DiagLines diag;
  auto n = deliver();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(undelivered(), (std::vector<std::string>{"bad\x1b[2J", std::string(5000, 'z')}));
  std::size_t refused = 0;
  for (const auto& l : diag.lines) refused += l.starts_with("SHELL_SPOOL_ROW_REFUSED: ");
  EXPECT_EQ(refused, 2u);
  EXPECT_TRUE(spawner.wait_output(*sid, "ok1\r\nok2\r\n"));
}

TEST_F(ShellChannelTest, old_output_past_the_replay_ring_does_not_fail_delivery) {
  Client spawner(endpoint_);
  // More than 4096 chunks of output before the channel attaches.
  auto sid = spawner.spawn(
      "stty -echo; head -c 48000000 /dev/zero | tr '\\0' x; echo; echo DONE; exec cat",
      shell_endpoint_);
  ASSERT_TRUE(sid);
  auto probe = BrainClient::connect(endpoint_);
  ASSERT_TRUE(probe);
  probe->set_read_timeout(10s);
  std::uint64_t resume = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        auto list = probe->sessions();
        if (!list) return false;
        for (auto& s : *list)
          if (s.session_id == *sid) resume = s.resume_seq;
        return resume > 4100;
      },
      60s))
      << resume;
  enqueue({"after-flood"});
  auto n = deliver();
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
}

TEST_F(ShellChannelTest, a_broker_that_stops_answering_fails_the_delivery_in_bounded_time) {
  enqueue({"one"});
  qor::testing::MuteServer mute("qor-mute-broker.sock");
  DeliveryOptions options;
  options.reply_wait = 200ms;
  auto started = std::chrono::steady_clock::now();
  auto n = deliver_spool_via_broker("qor-mute-broker.sock", base_, OWNER, SHELL, options);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().starts_with("sessions: ")) << n.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(undelivered(), std::vector<std::string>{"one"});
}

TEST_F(ShellChannelTest, deliver_shell_spool_starts_no_daemon_when_one_answers) {
  enqueue({"one"});
  Client spawner(endpoint_);
  ASSERT_TRUE(spawner.spawn("stty -echo; exec cat", shell_endpoint_));
  int launches = 0;
  DaemonStartOps ops;
  ops.alive = [] { return true; };
  ops.service = [] { return std::make_unique<NoServiceControl>(); };
  ops.launch = [&] {
    ++launches;
    return platform::IoResult<void>{};
  };
  ops.sleep = [](std::chrono::milliseconds) {};
  DeliveryOptions options;
  options.start = ops;
  auto n = deliver_shell_spool(base_, OWNER, SHELL, options);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(launches, 0);
  // A daemon that never comes up: "daemon start: " and the rows stay.
  enqueue({"two"});
  ops.alive = [] { return false; };
  options.start = ops;
  auto failed = deliver_shell_spool(base_, OWNER, SHELL, options);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("daemon start: ")) << failed.error();
  EXPECT_EQ(undelivered(), std::vector<std::string>{"two"});
}

}  // namespace
}  // namespace qor::daemon
