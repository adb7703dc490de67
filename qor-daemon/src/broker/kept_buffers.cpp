// The kept-buffer pool: a taken buffer is one whose capacity fits the need without being far
// larger, so a small frame never holds on to a large buffer.

#include "qor/daemon/broker/kept_buffers.hpp"

#include <algorithm>
#include <iterator>

namespace qor::daemon {

std::string KeptBuffers::take(std::size_t need) {
  const auto fits = [&](const std::string& b) {
    return b.capacity() >= need && b.capacity() <= std::max(2 * need, SMALL);
  };
  std::string buf;
  std::string too_large;  // let go outside the lock
  {
    std::lock_guard lock(mutex_);
    // The newest first: under streaming output they match the next piece.
    bool found = false;
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (!fits(*it)) continue;
      buf = std::move(*it);
      kept_.erase(std::next(it).base());
      found = true;
      break;
    }
    // The pieces got smaller: one buffer of the larger ones goes for each piece served without.
    if (!found && !kept_.empty() && kept_.back().capacity() > need) {
      too_large = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  buf.clear();
  return buf;
}

void KeptBuffers::give(std::string buf) {
  if (buf.capacity() > LARGEST) return;
  std::lock_guard lock(mutex_);
  if (kept_.size() < count_) kept_.push_back(std::move(buf));
}

std::size_t KeptBuffers::bytes() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& b : kept_) n += b.capacity();
  return n;
}

void KeptBuffers::clear() {
  std::vector<std::string> gone;
  std::lock_guard lock(mutex_);
  gone.swap(kept_);
}

}  // namespace qor::daemon
