#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qor/daemon/broker/output_stage.hpp"
#include "qor/testing/wait.hpp"

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;

// What the stage handed on: every chunk, and a "|" for each pause, with the thread of each.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  std::atomic<int> in_callback{0};
  std::atomic<bool> overlapped{false};

  void note(std::string e) {
    if (in_callback.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      threads.push_back(std::this_thread::get_id());
    }
    in_callback.fetch_sub(1);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::thread::id> thread_ids() {
    std::lock_guard lock(mutex);
    return threads;
  }
};

struct Stage {
  explicit Stage(ThreadStarter start = {}, std::chrono::milliseconds quiet = OutputStage::QUIET)
      : stage(
            std::make_unique<OutputStage>([this](std::string_view c) { rec.note(std::string(c)); },
                                          [this] { rec.note("|"); }, std::move(start), quiet)),
        watch(stage->watch()) {}
  // The stage's thread may still be telling the last pause: the recorder outlives it.
  ~Stage() {
    stage.reset();
    (void)qor::testing::wait_until([&] { return !watch.threaded(); }, 5s);
  }
  bool delivered() { return watch.wait_delivered(std::chrono::steady_clock::now() + 5s); }
  Recorder rec;
  std::unique_ptr<OutputStage> stage;
  OutputStage::Watch watch;
};

std::string chunk_text(std::size_t i) {
  return "chunk " + std::to_string(i);
}

// Bursts of chunks, each followed by a pause: after each pause every chunk so far has gone out,
// in order, and the last thing told is the pause.
TEST(OutputStage, every_burst_reaches_the_consumer_in_order_and_its_pause_comes_last) {
  struct Case {
    const char* name;
    std::vector<std::size_t> bursts;
  };
  const std::vector<Case> cases = {
      {"single chunks (keys)", {1, 1, 1, 1, 1}},
      {"just under a batch", {OutputStage::WAKE_AT - 1, 2}},
      {"exactly a batch", {OutputStage::WAKE_AT, OutputStage::WAKE_AT}},
      {"more than the queue holds", {OutputStage::DEPTH * 3 + 7, 1}},
      {"mixed", {3, 40, 1, 200, 16, 1, 65, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stage s;
    std::vector<std::string> expected;
    std::size_t n = 0;
    for (auto burst : c.bursts) {
      for (std::size_t i = 0; i < burst; ++i) {
        s.stage->chunk(chunk_text(n));
        expected.push_back(chunk_text(n++));
      }
      s.stage->pause();
      ASSERT_TRUE(s.delivered());
      auto got = s.rec.snapshot();
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), "|");
      std::vector<std::string> chunks;
      for (auto& e : got)
        if (e != "|") chunks.push_back(e);
      ASSERT_EQ(chunks, expected);
    }
    EXPECT_FALSE(s.rec.overlapped) << "two threads were in the consumer at once";
  }
}

TEST(OutputStage, a_lone_chunk_and_its_pause_go_out_on_the_callers_thread_before_pause_returns) {
  Stage s;
  // Idle, with no thread yet.
  s.stage->chunk("key");
  s.stage->pause();
  EXPECT_EQ(s.rec.snapshot(), (std::vector<std::string>{"key", "|"}));
  // After a burst the thread is still there, waiting: a key still goes out from here.
  for (std::size_t i = 0; i < 3 * OutputStage::WAKE_AT; ++i) s.stage->chunk("b");
  s.stage->pause();
  ASSERT_TRUE(s.delivered());
  ASSERT_TRUE(s.watch.threaded());
  const auto before = s.rec.snapshot().size();
  s.stage->chunk("echo");
  s.stage->pause();
  auto got = s.rec.snapshot();
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(got[before], "echo");
  EXPECT_EQ(s.rec.thread_ids()[before], std::this_thread::get_id());
}

TEST(OutputStage, a_burst_is_delivered_by_a_thread_of_its_own_that_ends_after_a_quiet_spell) {
  Stage s({}, 50ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = s.rec.snapshot().size();
    for (std::size_t i = 0; i < 2 * OutputStage::WAKE_AT; ++i) s.stage->chunk("x");
    // The batch went to the thread while this one went on queueing.
    ASSERT_TRUE(qor::testing::wait_until([&] { return s.rec.snapshot().size() > before; }, 5s));
    EXPECT_NE(s.rec.thread_ids()[before], std::this_thread::get_id());
    s.stage->pause();
    ASSERT_TRUE(s.delivered());
    EXPECT_TRUE(qor::testing::wait_until([&] { return !s.watch.threaded(); }, 5s));
  }
}

TEST(OutputStage, a_full_queue_holds_the_reader_until_the_stage_makes_room) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  Recorder rec;
  auto owned = std::make_unique<OutputStage>(
      [&](std::string_view c) {
        std::unique_lock lock(gate_mutex);
        gate_cv.wait(lock, [&] { return open; });
        rec.note(std::string(c));
      },
      [&] { rec.note("|"); }, ThreadStarter{});
  auto& stage = *owned;
  const auto watch = stage.watch();
  // The thread's first batch is whatever was queued when it came (at most the queue's depth).
  const std::size_t total = 2 * OutputStage::DEPTH + 10;
  std::atomic<std::size_t> handed{0};
  std::thread reader([&] {
    for (std::size_t i = 0; i < total; ++i) {
      stage.chunk(chunk_text(i));
      ++handed;
    }
    stage.pause();
  });
  // The thread holds its first batch in the consumer; the queue then fills, and the reader waits.
  EXPECT_TRUE(qor::testing::wait_until(
      [&] { return handed.load() >= OutputStage::WAKE_AT + OutputStage::DEPTH; }, 5s));
  std::this_thread::sleep_for(200ms);
  const auto held = handed.load();
  EXPECT_LT(held, total);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handed.load(), held) << "the reader went on past a full queue";
  {
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  reader.join();
  ASSERT_TRUE(watch.wait_delivered(std::chrono::steady_clock::now() + 5s));
  // The thread tells the close's pause after the stage is gone: the recorder outlives it.
  owned.reset();
  ASSERT_TRUE(qor::testing::wait_until([&] { return !watch.threaded(); }, 5s));
  auto got = rec.snapshot();
  ASSERT_EQ(got.size(), total + 1);
  for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(got[i], chunk_text(i));
  EXPECT_EQ(got.back(), "|");
}

TEST(OutputStage, when_no_thread_can_start_every_chunk_goes_out_on_the_readers_thread) {
  std::atomic<int> refused{0};
  Stage s([&](std::function<void()>) {
    ++refused;
    return platform::DetachedThread(nullptr);
  });
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < 3 * OutputStage::DEPTH; ++i) {
    s.stage->chunk(chunk_text(i));
    expected.push_back(chunk_text(i));
  }
  s.stage->pause();
  auto got = s.rec.snapshot();
  ASSERT_EQ(got.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(got[i], expected[i]);
  EXPECT_EQ(got.back(), "|");
  for (auto id : s.rec.thread_ids()) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(refused.load(), 1) << "a refused start is not tried again for every batch";
}

TEST(OutputStage, closing_delivers_what_is_queued_and_tells_the_pause) {
  struct Case {
    const char* name;
    std::size_t chunks;  // queued with no pause before the close
  };
  for (const auto& c : {Case{"no thread yet", OutputStage::WAKE_AT - 3},
                        Case{"thread at work", 5 * OutputStage::WAKE_AT + 3}}) {
    SCOPED_TRACE(c.name);
    Stage s;
    for (std::size_t i = 0; i < c.chunks; ++i) s.stage->chunk(chunk_text(i));
    s.stage.reset();
    ASSERT_TRUE(s.delivered());
    auto got = s.rec.snapshot();
    ASSERT_EQ(got.size(), c.chunks + 1);
    for (std::size_t i = 0; i < c.chunks; ++i) ASSERT_EQ(got[i], chunk_text(i));
    EXPECT_EQ(got.back(), "|");
    EXPECT_TRUE(qor::testing::wait_until([&] { return !s.watch.threaded(); }, 5s));
  }
}

}  // namespace
}  // namespace qor::daemon
