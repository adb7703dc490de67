#include "qor/daemon/broker/injector.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/term/reader.hpp"
#include "qor/testing/collector.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using qor::testing::OutputCollector;
using qor::testing::ScopedEnv;

TEST(InputQueueDepth, only_a_whole_positive_decimal_number_counts) {
  const struct {
    std::optional<std::string> value;
    std::size_t depth;
  } cases[] = {
      {std::nullopt, 4096},
      {"0", 4096},
      {"abc", 4096},
      {"-5", 4096},
      {" 64", 4096},
      {"64 ", 4096},
      {"+", 4096},
      {"++64", 4096},
      {"", 4096},
      {"99999999999999999999", 4096},
      {"+64", 64},
      {"64", 64},
      {"1", 1},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QOR_INPUT_QUEUE_DEPTH", c.value);
    EXPECT_EQ(input_queue_depth(), c.depth) << (c.value ? *c.value : "unset");
  }
}

// A program in a console whose output is exactly the input it was given.
struct EchoSession {
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<OutputCollector> out = OutputCollector::make();

  explicit EchoSession(const std::string& script = "stty raw -echo; echo READY; exec cat") {
    auto s = term::PtySession::spawn({"/bin/sh", {"-c", script}, std::nullopt, {}}, {24, 80});
    EXPECT_TRUE(s.has_value()) << s.error().message();
    pty = *s;
    EXPECT_TRUE(term::start_output_reader(*pty, out->callback()).has_value());
    EXPECT_TRUE(out->wait_for("READY"));
  }
  ~EchoSession() {
    pty->kill();
    (void)pty->wait();
  }
};

TEST(InputInjector, chunks_reach_the_program_in_order_each_whole) {
  EchoSession s;
  auto inj = InputInjector::create(s.pty, "");
  EXPECT_TRUE(inj->try_push("first-"));
  EXPECT_TRUE(inj->try_push("second"));
  EXPECT_TRUE(s.out->wait_for("READY\nfirst-second")) << s.out->data();
}

// Keys pushed while nothing is pending go into the console from the pushing thread; once the
// console is full a chunk is begun there and finished by the forwarder, and every later chunk
// waits behind it: the program reads every chunk whole and in order.
TEST(InputInjector, chunks_written_at_once_and_queued_ones_keep_their_order) {
  EchoSession s("stty raw -echo; echo READY; sleep 1; exec cat");
  auto inj = InputInjector::create(s.pty, "");
  std::string all;
  for (int i = 0; i < 48; ++i) {
    std::string chunk(DIRECT_WRITE_MAX, static_cast<char>('A' + i % 26));
    chunk.replace(0, 3, fmt::format("{:03}", i));
    all += chunk;
    ASSERT_TRUE(inj->try_push(chunk));
    // The first goes into an empty console whole, with nothing left for the forwarder.
    if (i == 0) {
      EXPECT_EQ(inj->queued_bytes(), 0u);
    }
  }
  EXPECT_TRUE(s.out->wait_for("READY\n" + all)) << s.out->data().size();
  EXPECT_EQ(s.out->data(), "READY\n" + all) << "chunks interleaved or out of order";
}

// With a queue of depth 1 and a program that never reads: one chunk the forwarder can never
// finish writing, and one waiting behind it. Gives false if the forwarder never took the first.
bool fill_until_stuck(InputInjector& inj) {
  const std::string big(1 << 20, 'x');
  if (!inj.try_push(big)) return false;
  for (int i = 0; i < 4000; ++i) {
    if (inj.try_push(big)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(InputInjector, full_queue_refuses_and_records_each_backpressure_change_once) {
  ScopedEnv depth("QOR_INPUT_QUEUE_DEPTH", "1");
  // The program never reads, so the forwarder blocks on the console's full input buffer.
  EchoSession s("stty raw -echo; echo READY; exec sleep 60");
  auto marks = std::make_shared<std::vector<std::pair<std::string, bool>>>();
  auto mutex = std::make_shared<std::mutex>();
  auto inj = InputInjector::create(s.pty, "agent-1", [marks, mutex](const std::string& e, bool on) {
    std::lock_guard lock(*mutex);
    marks->emplace_back(e, on);
  });
  auto marks_now = [&] {
    std::lock_guard lock(*mutex);
    return *marks;
  };
  ASSERT_TRUE(fill_until_stuck(*inj));
  EXPECT_FALSE(inj->try_push("lost"));
  EXPECT_TRUE(inj->backpressured());
  auto seen = marks_now();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, "agent-1");
    EXPECT_EQ(seen[i].second, i % 2 == 0) << "one record per change, starting with on";
  }
  EXPECT_TRUE(seen.back().second);
  EXPECT_FALSE(inj->try_push("lost again"));
  EXPECT_EQ(marks_now().size(), seen.size()) << "a refusal while on records nothing";
  // Once the program is gone, writes fail, the queue drains, and a push gets through again.
  s.pty->kill();
  bool pushed = false;
  for (int i = 0; i < 4000 && !pushed; ++i) {
    pushed = inj->try_push("again").has_value();
    if (!pushed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(pushed);
  EXPECT_FALSE(inj->backpressured());
  auto after = marks_now();
  ASSERT_EQ(after.size(), seen.size() + 1);
  EXPECT_FALSE(after.back().second);
}

TEST(InputQueueBytes, only_a_whole_positive_decimal_number_counts) {
  const struct {
    std::optional<std::string> value;
    std::size_t bytes;
  } cases[] = {{std::nullopt, 16u << 20}, {"0", 16u << 20}, {"1 MiB", 16u << 20},
               {"-1", 16u << 20},         {"4096", 4096},   {"+1", 1}};
  for (const auto& c : cases) {
    ScopedEnv env("QOR_INPUT_QUEUE_BYTES", c.value);
    EXPECT_EQ(input_queue_bytes(), c.bytes) << (c.value ? *c.value : "unset");
  }
}

// Four thousand entries of megabytes each would be gigabytes: what waits for a program that does
// not read is bounded in bytes as well, and past the bound a push is refused as on a full queue.
TEST(InputInjector, the_queue_is_bounded_in_bytes_and_past_it_refuses_as_full) {
  ScopedEnv bytes("QOR_INPUT_QUEUE_BYTES", std::to_string(4u << 20));
  EchoSession s("stty raw -echo; echo READY; exec sleep 60");
  int marks = 0;
  auto inj = InputInjector::create(s.pty, "agent-1", [&](const std::string&, bool) { ++marks; });
  const std::string mib(1u << 20, 'x');
  int accepted = 0;
  while (accepted < 100 && inj->try_push(mib)) ++accepted;
  // The console takes a few KiB at most, so no chunk of a MiB is ever written whole.
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(inj->queued_bytes(), 4u << 20);
  auto refused = inj->try_push("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PushRefusal::Full);
  EXPECT_TRUE(inj->backpressured());
  EXPECT_EQ(marks, 1);
  // More than the bound in one piece never fits; an empty piece always does.
  EXPECT_TRUE(inj->try_push(""));
  EXPECT_FALSE(inj->backpressured());
  // Written (here: failed, the program gone) chunks give their bytes back.
  s.pty->kill();
  for (int i = 0; i < 4000 && inj->queued_bytes() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(inj->queued_bytes(), 0u);
  EXPECT_FALSE(inj->try_push(std::string((4u << 20) + 1, 'y')));
  EXPECT_TRUE(inj->try_push(std::string(4u << 20, 'y')));
}

TEST(InputInjector, refusals_say_whether_the_queue_is_full_or_closed) {
  ScopedEnv depth("QOR_INPUT_QUEUE_DEPTH", "1");
  EchoSession s("stty raw -echo; echo READY; exec sleep 60");
  int marks = 0;
  auto inj = InputInjector::create(s.pty, "agent-1", [&](const std::string&, bool) { ++marks; });
  ASSERT_TRUE(fill_until_stuck(*inj));
  auto full = inj->try_push("lost");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), PushRefusal::Full);
  EXPECT_EQ(push_refusal_text(full.error()), "input queue full");
  const int marks_before = marks;
  inj->close();
  auto closed = inj->try_push("lost");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), PushRefusal::Closed);
  EXPECT_EQ(push_refusal_text(closed.error()), "input queue closed");
  EXPECT_TRUE(inj->backpressured()) << "a closed queue leaves the record alone";
  EXPECT_EQ(marks, marks_before);
}

TEST(InputInjector, closing_refuses_later_pushes_but_writes_what_was_queued) {
  EchoSession s;
  auto inj = InputInjector::create(s.pty, "");
  ASSERT_TRUE(inj->try_push("kept"));
  inj->close();
  EXPECT_EQ(inj->try_push("refused").error(), PushRefusal::Closed);
  EXPECT_TRUE(s.out->wait_for("READY\nkept")) << s.out->data();
  EXPECT_EQ(s.out->data().find("refused"), std::string::npos);
}

TEST(InputInjector, session_without_endpoint_records_nothing) {
  ScopedEnv depth("QOR_INPUT_QUEUE_DEPTH", "1");
  EchoSession s("stty raw -echo; echo READY; exec sleep 60");
  int calls = 0;
  auto inj = InputInjector::create(s.pty, "", [&](const std::string&, bool) { ++calls; });
  ASSERT_TRUE(fill_until_stuck(*inj));
  EXPECT_FALSE(inj->try_push("lost"));
  EXPECT_TRUE(inj->backpressured());
  EXPECT_EQ(calls, 0);
}

TEST(InputInjector, forwarder_ends_and_lets_go_of_the_console_when_released) {
  EchoSession s;
  std::weak_ptr<term::PtySession> watch;
  platform::DetachedThread forwarder;
  {
    auto inj = InputInjector::create(s.pty, "");
    forwarder = inj->forwarder();
    EXPECT_TRUE(inj->try_push("bye"));
  }
  EXPECT_TRUE(forwarder.wait_finished(std::chrono::seconds(20)));
  // The queued chunk was still written before the end.
  EXPECT_TRUE(s.out->wait_for("bye"));
  watch = s.pty;
  EXPECT_EQ(watch.use_count(), 1);
}

}  // namespace
}  // namespace qor::daemon
