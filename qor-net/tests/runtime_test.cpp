// The network runtime kit: named workers, blocking entry, time-outs that cancel, wake-ups, the
// async mutex and the task set.

#include "qor/net/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qor::net {
namespace {

using namespace std::chrono_literals;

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
  std::thread caller([&] {
    try {
      doomed->block_on(sleep_for(std::chrono::hours(1)));
      outcome.set_value("returned");
    } catch (const RuntimeStopped& e) {
      outcome.set_value(e.what());
    }
  });
  std::this_thread::sleep_for(50ms);
  doomed.reset();
  auto fut = outcome.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fut.get(), "runtime stopped");
  caller.join();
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
  auto order = rt.block_on([]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet<int> set(ex);
    for (int ms : {60, 10, 35}) {
      set.spawn([](int ms) -> asio::awaitable<int> {
        co_await sleep_for(std::chrono::milliseconds(ms));
        co_return ms;
      }(ms));
    }
    std::vector<int> out;
    while (auto r = co_await set.join_next()) out.push_back(*r);
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<int>{10, 35, 60}));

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

}  // namespace
}  // namespace qor::net
