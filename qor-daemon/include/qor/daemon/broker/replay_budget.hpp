// The bound on the replay memory of all sessions together. Each session's ring is bounded in
// chunks on its own; the budget bounds the bytes of every ring in the daemon: once their sum
// passes it, the largest rings give up their oldest chunks first, until the sum is back a little
// under it. A burst in one session therefore takes from whoever keeps the most (often itself),
// and never empties a smaller ring while a larger one is left.

#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "qor/platform/memory_trim.hpp"

namespace qor::daemon {

class SessionState;

inline constexpr std::size_t DEFAULT_REPLAY_BUDGET_BYTES = std::size_t{1} << 30;

// QOR_REPLAY_BUDGET_BYTES, or 1 GiB when it is unset, not a number, or 0.
std::size_t replay_budget_bytes();

class ReplayBudget {
 public:
  explicit ReplayBudget(std::size_t limit) : limit_(limit) {}
  ReplayBudget(const ReplayBudget&) = delete;
  ReplayBudget& operator=(const ReplayBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // The bytes of every enrolled ring together.
  std::size_t total() const { return total_.load(std::memory_order_relaxed); }
  bool over() const { return total() > limit_; }

  // Called by a session under its own lock (the budget's lock comes after any session's).
  void enrol(const std::weak_ptr<SessionState>& session, const SessionState* key);
  void leave(const SessionState* key, std::size_t bytes);
  // A ring grew by `added` and gave up `removed` bytes.
  void account(std::size_t added, std::size_t removed) {
    if (added >= removed)
      total_.fetch_add(added - removed, std::memory_order_relaxed);
    else
      total_.fetch_sub(removed - added, std::memory_order_relaxed);
    // What a ring gave up goes back to the heap; the heap gives it back to the system once
    // the output goes quiet, never here on the output's road.
    platform::note_memory_freed(removed);
  }

  // While over the limit, takes the oldest chunks of the largest rings. Called with no session
  // lock held; it locks one session at a time. A caller that finds another at work leaves the
  // work to it (which looks again before it stops).
  void enforce();

 private:
  // One step: the largest ring gives up chunks down to the next largest (or less, when that is
  // enough). False when no ring could give up anything.
  bool cut_largest();

  const std::size_t limit_;
  std::atomic<std::size_t> total_{0};
  std::mutex trim_mutex_;  // one enforcer at a time; taken before any session's lock
  std::mutex mutex_;       // the enrolled sessions; taken after any session's lock
  std::map<const SessionState*, std::weak_ptr<SessionState>> sessions_;
};

}  // namespace qor::daemon
