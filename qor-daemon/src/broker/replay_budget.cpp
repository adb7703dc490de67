// The daemon-wide replay budget: sessions enrol their rings, and enforcement cuts the largest
// rings first. References to sessions are let go outside the budget's lock.

#include "qor/daemon/broker/replay_budget.hpp"

#include <limits>
#include <vector>

#include "qor/daemon/broker/broker_session.hpp"
#include "qor/platform/env.hpp"

namespace qor::daemon {

std::size_t replay_budget_bytes() {
  return platform::positive_size_setting("QOR_REPLAY_BUDGET_BYTES", DEFAULT_REPLAY_BUDGET_BYTES);
}

void ReplayBudget::enrol(const std::weak_ptr<SessionState>& session, const SessionState* key) {
  std::lock_guard lock(mutex_);
  sessions_.emplace(key, session);
}

void ReplayBudget::leave(const SessionState* key, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    sessions_.erase(key);
  }
  account(0, bytes);
}

void ReplayBudget::enforce() {
  while (over()) {
    std::unique_lock trim(trim_mutex_, std::try_to_lock);
    if (!trim) return;
    // A little under the limit, so a ring that streams on is cut once per many chunks.
    const std::size_t target = limit_ - limit_ / 64;
    bool cut = false;
    while (total() > target && cut_largest()) cut = true;
    if (!cut) return;
  }
}

bool ReplayBudget::cut_largest() {
  // The references are let go outside the budget's lock: the last one ends its session, which
  // leaves the budget under that lock.
  std::vector<std::shared_ptr<SessionState>> held;
  std::shared_ptr<SessionState> largest;
  std::size_t most = 0, next = 0;
  {
    std::lock_guard lock(mutex_);
    held.reserve(sessions_.size());
    for (const auto& [key, weak] : sessions_) {
      auto s = weak.lock();
      if (!s) continue;
      const auto bytes = s->replay_bytes_held();
      if (bytes > most) {
        next = most;
        most = bytes;
        largest = s;
      } else if (bytes > next) {
        next = bytes;
      }
      held.push_back(std::move(s));
    }
  }
  if (!largest) return false;
  const std::size_t target = limit_ - limit_ / 64;
  const std::size_t excess = total() > target ? total() - target : 0;
  if (excess == 0) return true;
  // Down to the next largest ring, or by the excess when that is less; at least one chunk.
  std::size_t cut = std::min(excess, most - next);
  if (cut == 0) cut = 1;
  std::lock_guard lock(largest->mutex);
  return largest->give_up_oldest(most > cut ? most - cut : 0) > 0;
}

}  // namespace qor::daemon
