#pragma once
// Waits of the tests with a bound: a task that does not finish fails its test within seconds
// instead of hanging it until the test driver's time-out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "qor/net/runtime.hpp"

namespace qor::net::testing_support {

// What a bounded wait throws when its task did not finish in time (the test fails with it).
class WaitExceeded : public std::runtime_error {
 public:
  explicit WaitExceeded(std::chrono::milliseconds bound)
      : std::runtime_error("a wait did not end within " + format_duration(bound)) {}
};

// Polls `pred` from the test thread (never a runtime worker) until it holds, for up to `bound`.
template <class P>
bool eventually(P pred, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline asio::awaitable<bool> done_after(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

// Runs `task` on `rt` from a thread outside the runtime and waits at most `bound` for it. A task
// still running then is cancelled where it waits and the call throws WaitExceeded; one that
// does not even end on its cancellation aborts the test process soon after, so a lost wake-up
// never turns into a silent hang.
template <class T>
T run_bounded(Runtime& rt, asio::awaitable<T> task,
              std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  auto waiter = std::async(std::launch::async, [&rt, t = std::move(task), bound]() mutable {
    if constexpr (std::is_void_v<T>) {
      return rt.block_on(with_timeout(done_after(std::move(t)), bound));
    } else {
      return rt.block_on(with_timeout(std::move(t), bound));
    }
  });
  if (waiter.wait_for(bound + std::chrono::seconds(15)) != std::future_status::ready) {
    std::fprintf(stderr, "a task ignored its cancellation 15s after its bound of %s\n",
                 format_duration(bound).c_str());
    std::abort();
  }
  auto r = waiter.get();
  if (!r) throw WaitExceeded(bound);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace qor::net::testing_support
