// The network runtime kit: named workers, blocking entry, time-outs that cancel, wake-ups, the
// async mutex and the task set.

#include "qor/net/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "support/bounded.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

asio::awaitable<std::string> thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  co_return std::string(buf);
}

TEST(Runtime, TwoNamedWorkersAndBlockOnFromOutside) {
  Runtime rt;
  EXPECT_EQ(rt.worker_count(), 2u);
  EXPECT_FALSE(rt.on_worker());
  EXPECT_EQ(rt.block_on(thread_name()), RUNTIME_THREAD_NAME);
  // Several outside threads may block on it at once.
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      rt.block_on([]() -> asio::awaitable<void> { co_await sleep_for(5ms); }());
      done.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 4);
}

// A waiter that no longer wants the outcome wakes the stop: the operation is cut short where it
// waits, long before its bound, whether the stop came before the race began or during it; one
// that finishes first passes its result through.
TEST(Runtime, AStopCutsTheOperationShortWhereItStands) {
  Runtime rt;
  for (bool early : {true, false}) {
    Notify never(rt.executor());
    auto stop = std::make_shared<Notify>(rt.executor());
    if (early) stop->notify_one();
    std::atomic<bool> reached_end{false};
    std::thread waker;
    if (!early)
      waker = std::thread([stop] {
        std::this_thread::sleep_for(20ms);
        stop->notify_one();
      });
    auto r = rt.block_on(with_timeout(
        [](Notify& n, std::atomic<bool>& end) -> asio::awaitable<int> {
          co_await n.wait();
          end = true;
          co_return 1;
        }(never, reached_end),
        600s, stop));
    if (waker.joinable()) waker.join();
    EXPECT_FALSE(r.has_value()) << early;
    rt.block_on(sleep_for(20ms));
    EXPECT_FALSE(reached_end.load()) << early;
  }
  auto unused = std::make_shared<Notify>(rt.executor());
  auto fast =
      rt.block_on(with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 1s, unused));
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 7);
}

TEST(Runtime, TimeOutCancelsTheOperationWhereItStands) {
  Runtime rt;
  Notify never(rt.executor());
  std::atomic<bool> reached_end{false};
  auto r = rt.block_on(with_timeout(
      [](Notify& n, std::atomic<bool>& end) -> asio::awaitable<int> {
        bool woken = co_await n.wait();
        end = true;
        co_return woken ? 1 : 0;
      }(never, reached_end),
      50ms));
  EXPECT_FALSE(r.has_value());
  // The operation stopped at its wait: the step after it never ran, not even later.
  rt.block_on(sleep_for(20ms));
  EXPECT_FALSE(reached_end.load());
  // The same for a wait on a held mutex and on a task set, under `bounded`.
  AsyncMutex held(rt.executor());
  auto guard = held.try_lock();
  ASSERT_TRUE(guard);
  std::atomic<int> after{0};
  auto on_mutex = rt.block_on(bounded(
      [](AsyncMutex& m, std::atomic<int>& after) -> asio::awaitable<platform::IoResult<int>> {
        auto g = co_await m.lock();
        after.fetch_add(1);
        co_return 1;
      }(held, after),
      30ms, "lock"));
  EXPECT_FALSE(on_mutex);
  auto on_set = rt.block_on(with_timeout(
      [](std::atomic<int>& after) -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        TaskSet<int> set(ex);
        set.spawn([]() -> asio::awaitable<int> {
          co_await sleep_for(10s);
          co_return 0;
        }());
        auto r = co_await set.join_next();
        after.fetch_add(1);
        co_return r.value_or(-1);
      }(after),
      30ms));
  EXPECT_FALSE(on_set);
  guard.reset();
  rt.block_on(sleep_for(20ms));
  EXPECT_EQ(after.load(), 0);
  // A result in time passes through.
  auto fast = rt.block_on(with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 1s));
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 7);
  auto timed = rt.block_on(bounded(
      []() -> asio::awaitable<platform::IoResult<int>> {
        co_await sleep_for(10s);
        co_return 1;
      }(),
      30ms, "dial"));
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind, platform::IoKind::TimedOut);
  EXPECT_EQ(timed.error().message(), "dial timed out after 30ms");
}

TEST(Runtime, BlockOnHandsOverTheTasksExceptionAndARuntimeStop) {
  Runtime rt;
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    co_return 1;
  }()),
               std::runtime_error);
  try {
    rt.block_on([]() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::logic_error("void task failed");
    }());
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "void task failed");
  }
  // The runtime still serves after a failed task.
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);

  // Dropped while an outside thread waits on it: the caller learns it instead of waiting forever.
  auto doomed = std::make_unique<Runtime>();
  std::promise<std::string> outcome;
  Runtime* const doomed_rt = doomed.get();  // the handle itself is reset by this thread below
  std::atomic<bool> running{false};
  std::thread caller([&outcome, &running, doomed_rt] {
    try {
      doomed_rt->block_on([](std::atomic<bool>& running) -> asio::awaitable<void> {
        running = true;
        co_await sleep_for(std::chrono::hours(1));
      }(running));
      outcome.set_value("returned");
    } catch (const RuntimeStopped& e) {
      outcome.set_value(e.what());
    }
  });
  // Dropped only once the task runs, however slowly the caller got there.
  for (int i = 0; i < 10000 && !running; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(running);
  doomed.reset();
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "runtime stopped");
  caller.join();
}

// Holds the only worker of `rt` until `release` is set: the worker's own thread waits, so
// nothing else the runtime was given can start meanwhile.
void hold_the_worker(Runtime& rt, std::shared_future<void> release,
                     std::shared_ptr<std::promise<void>> holding) {
  rt.spawn([](std::shared_future<void> release,
              std::shared_ptr<std::promise<void>> holding) -> asio::awaitable<void> {
    holding->set_value();
    release.wait_for(30s);
    co_return;
  }(std::move(release), std::move(holding)));
}

// Drops `rt` on a thread of its own and lets its held worker go only once the drop has stopped
// the context, so the worker returns without running anything else; waits until it is gone.
void drop_while_held(std::unique_ptr<Runtime>& rt, std::promise<void>& release) {
  asio::io_context* const ctx = &rt->context();  // lives until the drop has joined the worker
  std::thread dropper([&rt] { rt.reset(); });
  for (int i = 0; i < 30000 && !ctx->stopped(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ctx->stopped());
  release.set_value();
  dropper.join();
}

TEST(Runtime, ATaskQueuedButNotStartedWhenTheRuntimeGoesReportsTheStop) {
  auto rt = std::make_unique<Runtime>(1);
  std::promise<void> release;
  auto holding = std::make_shared<std::promise<void>>();
  auto held = holding->get_future();
  hold_the_worker(*rt, release.get_future().share(), holding);
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  // Queued behind the held worker: its frame exists, its first step never runs.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto outcome = rt->submit([](std::shared_ptr<std::atomic<bool>> ran) -> asio::awaitable<int> {
    *ran = true;
    co_return 1;
  }(ran));
  drop_while_held(rt, release);
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "the waiting side hangs";
  EXPECT_THROW(outcome.get(), RuntimeStopped);
  EXPECT_FALSE(*ran);
}

TEST(Runtime, ATaskFinishingWhileTheRuntimeGoesHandsOverItsOutcome) {
  // The task's last step runs while the drop is under way: its value, or its exception, still
  // reaches the caller of block_on, and nothing reports a stop over it.
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns");
    auto rt = std::make_unique<Runtime>(1);
    Runtime* const raw = rt.get();
    std::promise<void> release;
    auto last_step = std::make_shared<std::promise<void>>();
    auto in_last_step = last_step->get_future();
    std::promise<std::string> outcome;
    std::thread caller([&, released = release.get_future().share()] {
      try {
        int v = raw->block_on([](std::shared_ptr<std::promise<void>> last_step,
                                 std::shared_future<void> released,
                                 bool throws) -> asio::awaitable<int> {
          co_await sleep_for(1ms);
          last_step->set_value();
          released.wait_for(30s);  // holds the worker: the drop cannot finish before this returns
          if (throws) throw std::logic_error("failed at the end");
          co_return 42;
        }(last_step, released, throws));
        outcome.set_value(std::to_string(v));
      } catch (const RuntimeStopped& e) {
        outcome.set_value(e.what());
      } catch (const std::logic_error& e) {
        outcome.set_value(e.what());
      }
    });
    ASSERT_EQ(in_last_step.wait_for(30s), std::future_status::ready);
    drop_while_held(rt, release);
    auto fut = outcome.get_future();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready) << "the caller hangs";
    EXPECT_EQ(fut.get(), throws ? "failed at the end" : "42");
    caller.join();
  }
}

std::string this_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

struct Thrown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(RunBlocking, HandsBackTheResultOrTheExceptionFromAThreadThatIsNoWorker) {
  Runtime rt;
  auto seen = rt.block_on([](Runtime& rt) -> asio::awaitable<std::string> {
    auto probe = [&rt] { return std::pair(rt.on_worker(), this_thread_name()); };
    auto where = co_await run_blocking(std::move(probe));
    // Resumed on the runtime again.
    EXPECT_TRUE(rt.on_worker());
    EXPECT_FALSE(where.first);
    co_return where.second;
  }(rt));
  EXPECT_EQ(seen, BLOCKING_THREAD_NAME);

  // A move-only result, a void call and thrown exceptions of both kinds of call.
  auto owned = rt.block_on(run_blocking([] { return std::make_unique<int>(41); }));
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 41);
  auto ran = std::make_shared<std::atomic<bool>>(false);
  rt.block_on(run_blocking([ran] { *ran = true; }));
  EXPECT_TRUE(*ran);
  try {
    rt.block_on(run_blocking([]() -> int { throw Thrown("file gone"); }));
    ADD_FAILURE() << "no exception";
  } catch (const Thrown& e) {
    EXPECT_STREQ(e.what(), "file gone");
  }
  EXPECT_THROW(rt.block_on(run_blocking([] { throw std::logic_error("void failed"); })),
               std::logic_error);
  // Caught inside the coroutine as well, which then carries on.
  auto caught = rt.block_on([]() -> asio::awaitable<int> {
    try {
      co_await run_blocking([]() -> int { throw Thrown("x"); });
    } catch (const Thrown&) {
      co_return 1;
    }
    co_return 0;
  }());
  EXPECT_EQ(caught, 1);
}

TEST(RunBlocking, TheOnlyWorkerRunsOtherTasksWhileACallBlocks) {
  Runtime rt(1);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // The releaser runs on the one worker and opens the gate only once the call blocks in it.
  rt.spawn([](std::shared_ptr<std::atomic<bool>> started,
              std::shared_ptr<std::promise<void>> release) -> asio::awaitable<void> {
    while (!*started) co_await sleep_for(1ms);
    release->set_value();
  }(started, release));
  bool opened = rt.block_on(run_blocking([started, released] {
    *started = true;
    return released.wait_for(30s) == std::future_status::ready;
  }));
  EXPECT_TRUE(opened);
}

TEST(RunBlocking, CallsBeyondThePoolBoundWaitTheirTurn) {
  Runtime rt;
  constexpr unsigned calls = BLOCKING_THREADS_MAX + 4;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    unsigned inside = 0;
    unsigned most = 0;
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<unsigned> finished{0};
  rt.spawn(
      [](std::shared_ptr<Gate> gate, std::atomic<unsigned>& finished) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskSet<bool> set(ex);
        for (unsigned i = 0; i < calls; ++i) {
          set.spawn([](std::shared_ptr<Gate> gate) -> asio::awaitable<bool> {
            auto enter = [gate] {
              std::unique_lock lk(gate->mu);
              gate->most = std::max(gate->most, ++gate->inside);
              gate->cv.notify_all();
              bool ok = gate->cv.wait_for(lk, 30s, [&] { return gate->open; });
              --gate->inside;
              return ok;
            };
            co_return co_await run_blocking(std::move(enter));
          }(gate));
        }
        while (auto r = co_await set.join_next()) finished += *r ? 1 : 0;
      }(gate, finished));
  {
    std::unique_lock lk(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lk, 30s, [&] { return gate->inside == BLOCKING_THREADS_MAX; }));
    EXPECT_EQ(detail::blocking_threads(rt.executor()), BLOCKING_THREADS_MAX);
    gate->open = true;
    gate->cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == calls; }));
  std::lock_guard lk(gate->mu);
  EXPECT_EQ(gate->most, BLOCKING_THREADS_MAX);
}

TEST(RunBlocking, ATimedOutWaitUnwindsWhileTheCallRunsOnAlone) {
  Runtime rt;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto call_done = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> after_wait{false};
  std::atomic<bool> submitted{false};
  // On a loaded machine the time-out can fire before the task even reaches the call; then the
  // attempt proves nothing and runs again with a longer time-out.
  for (auto limit = 50ms; !submitted.load(); limit *= 4) {
    ASSERT_LT(limit, 60s);
    auto r = rt.block_on(with_timeout(
        [](std::shared_future<void> released, std::shared_ptr<std::atomic<bool>> call_done,
           std::atomic<bool>& after, std::atomic<bool>& submitted) -> asio::awaitable<int> {
          auto wait = [released, call_done] {
            released.wait_for(30s);
            *call_done = true;
            return 5;
          };
          submitted = true;
          int v = co_await run_blocking(std::move(wait));
          after = true;
          co_return v;
        }(released, call_done, after_wait, submitted),
        limit));
    EXPECT_FALSE(r.has_value());
  }
  EXPECT_FALSE(*call_done);
  release->set_value();
  ASSERT_TRUE(eventually([&] { return call_done->load(); }));
  rt.block_on(sleep_for(20ms));
  EXPECT_FALSE(after_wait.load());
  // The pool serves on.
  EXPECT_EQ(rt.block_on(run_blocking([] { return 6; })), 6);
}

TEST(RunBlocking, ARuntimeDroppedWhileACallRunsNeitherHangsNorResumesTheCoroutine) {
  auto rt = std::make_unique<Runtime>();
  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto call_done = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  // Set by a local of the awaiting coroutine when its frame goes.
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  struct OnDrop {
    std::shared_ptr<std::atomic<bool>> flag;
    ~OnDrop() { *flag = true; }
  };
  // Spawned from this thread, so nothing else is posting to the runtime while it goes.
  rt->spawn([](std::shared_ptr<std::promise<void>> started, std::shared_future<void> released,
               std::shared_ptr<std::atomic<bool>> call_done,
               std::shared_ptr<std::atomic<bool>> resumed,
               std::shared_ptr<std::atomic<bool>> frame_gone) -> asio::awaitable<void> {
    OnDrop local{frame_gone};
    auto wait = [started, released, call_done] {
      started->set_value();
      released.wait_for(30s);
      *call_done = true;
    };
    co_await run_blocking(std::move(wait));
    *resumed = true;
  }(started, released, call_done, resumed, frame_gone));
  started->get_future().wait();
  rt.reset();  // returns while the call still blocks
  EXPECT_TRUE(*frame_gone);
  EXPECT_FALSE(*call_done);
  // The call finishes later with nobody to hand its result to.
  release->set_value();
  ASSERT_TRUE(eventually([&] { return call_done->load(); }));
  EXPECT_FALSE(*resumed);
}

TEST(Runtime, DurationsInShortNotation) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {10s, "10s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {3us, "3µs"}, {7ns, "7ns"}};
  for (auto& [d, text] : cases) EXPECT_EQ(format_duration(d), text);
}

TEST(Notify, PermitIsKeptForTheNextWaiterAndNotifyAllWakesEveryone) {
  Runtime rt;
  Notify n(rt.executor());
  n.notify_one();
  EXPECT_TRUE(rt.block_on(n.wait()));
  std::atomic<int> woken{0};
  auto waiters = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet<bool> set(ex);
    for (int i = 0; i < 3; ++i)
      set.spawn([](Notify& n) -> asio::awaitable<bool> { co_return co_await n.wait(); }(n));
    co_await sleep_for(20ms);
    n.notify_all();
    while (auto r = co_await set.join_next()) woken += *r ? 1 : 0;
  };
  rt.block_on(waiters());
  EXPECT_EQ(woken.load(), 3);
}

// Time-outs fire on whichever worker runs the timer, while notifications complete waits on the
// strand: every wait ends exactly once, woken or timed out, and nothing crashes or races.
TEST(Notify, WaitsCutShortByTimeOutsOnOtherWorkersRaceNotificationsSafely) {
  Runtime rt(4);
  Notify n(rt.executor());
  constexpr int ROUNDS = 2000;
  std::atomic<int> woken{0}, timed_out{0};
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    for (int i = 0; i < ROUNDS && !stop; ++i) {
      n.notify_one();
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  rt.block_on(
      [](Notify& n, std::atomic<int>& woken, std::atomic<int>& timed_out) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        TaskSet<bool> set(ex);
        for (int w = 0; w < 4; ++w) {
          set.spawn([](Notify& n, std::atomic<int>& woken,
                       std::atomic<int>& timed_out) -> asio::awaitable<bool> {
            for (int i = 0; i < ROUNDS / 4; ++i) {
              auto r = co_await with_timeout(n.wait(), std::chrono::microseconds(50 + i % 7 * 30));
              if (r && *r) ++woken;
              if (!r) ++timed_out;
            }
            co_return true;
          }(n, woken, timed_out));
        }
        while (co_await set.join_next()) {
        }
      }(n, woken, timed_out));
  stop = true;
  notifier.join();
  EXPECT_EQ(woken + timed_out, ROUNDS);
  EXPECT_GT(woken.load(), 0);
}

TEST(AsyncMutex, TryLockFailsWhileHeldAndWaitersGetItInTurn) {
  Runtime rt;
  AsyncMutex m(rt.executor());
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  g.reset();
  EXPECT_TRUE(m.try_lock());
  // Many tasks incrementing a plain counter under the mutex across both workers.
  int counter = 0;
  rt.block_on([](AsyncMutex& m, int& counter) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet<bool> set(ex);
    for (int i = 0; i < 20; ++i) {
      set.spawn([](AsyncMutex& m, int& counter) -> asio::awaitable<bool> {
        for (int k = 0; k < 50; ++k) {
          auto guard = co_await m.lock();
          if (!guard) co_return false;
          int v = counter;
          co_await sleep_for(0ns);
          counter = v + 1;
        }
        co_return true;
      }(m, counter));
    }
    while (co_await set.join_next()) {
    }
  }(m, counter));
  EXPECT_EQ(counter, 1000);
}

TEST(TaskSet, ResultsComeInCompletionOrderAndDropAbortsTheRest) {
  Runtime rt;
  // Each task waits at a gate of its own; the gates open out of spawn order, one finished task
  // at a time, so the order does not hang on how fast timers or workers run.
  auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::shared_ptr<Notify>> gates;
    for (int i = 0; i < 3; ++i) gates.push_back(std::make_shared<Notify>(ex));
    TaskSet<int> set(ex);
    for (int i = 0; i < 3; ++i) {
      set.spawn([](std::shared_ptr<Notify> gate, int i) -> asio::awaitable<int> {
        co_await gate->wait();
        co_return i;
      }(gates[i], i));
    }
    std::vector<int> out;
    for (int i : {1, 2, 0}) {
      gates[i]->notify_one();
      if (auto r = co_await set.join_next()) out.push_back(*r);
    }
    EXPECT_FALSE((co_await set.join_next()).has_value());
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));

  auto finished = std::make_shared<std::atomic<int>>(0);
  rt.block_on([](std::shared_ptr<std::atomic<int>> finished) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      TaskSet<int> set(ex);
      for (int i = 0; i < 5; ++i) {
        set.spawn([](std::shared_ptr<std::atomic<int>> f) -> asio::awaitable<int> {
          co_await sleep_for(10s);
          f->fetch_add(1);
          co_return 0;
        }(finished));
      }
      EXPECT_EQ(set.size(), 5u);
    }
    co_await sleep_for(50ms);
  }(finished));
  // The aborted tasks ended at their sleep without running to completion.
  EXPECT_EQ(finished->load(), 0);
}

TEST(TaskSet, TasksThatEndBeforeAnyWaitAreSpawnedFromAWorker) {
  // Left behind when the set deadlocks: its stuck worker could never be joined.
  auto* rt = new Runtime;
  auto sum = std::async(std::launch::async, [rt] {
    return rt->block_on([]() -> asio::awaitable<int> {
      auto ex = co_await asio::this_coro::executor;
      TaskSet<int> set(ex);
      for (int i = 1; i <= 4; ++i) set.spawn([](int i) -> asio::awaitable<int> { co_return i; }(i));
      set.spawn([]() -> asio::awaitable<int> {
        throw std::runtime_error("ends at once");
        co_return 0;
      }());
      int total = 0;
      while (auto r = co_await set.join_next()) total += *r;
      co_return total;
    }());
  });
  ASSERT_EQ(sum.wait_for(30s), std::future_status::ready) << "spawning deadlocked the worker";
  EXPECT_EQ(sum.get(), 10);
  delete rt;
}

}  // namespace
}  // namespace qor::net
