#pragma once
// Polling a condition in tests, with a bound.

#include <chrono>
#include <functional>
#include <thread>

namespace qor::testing {

// True as soon as `cond` holds, checked every 10 ms; after `limit`, whether it holds then.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace qor::testing
