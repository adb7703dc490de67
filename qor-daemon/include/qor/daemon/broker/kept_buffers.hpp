// Emptied string buffers kept for reuse, shared by a session's output stage and its encoded
// frames and handed between the broker's threads.

#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qor::daemon {

// Emptied string buffers kept for reuse, so that streaming output goes into memory the daemon
// already has: at most `count` of them, none larger than LARGEST. A buffer serves only a piece
// that needs about as much (at most twice its size), so memory kept for a burst is not held on
// for the short pieces that follow: a too large buffer met on the way is let go instead. Any
// thread may give or take.
class KeptBuffers {
 public:
  static constexpr std::size_t LARGEST = 64 * 1024;
  // Below this a buffer costs about what its bookkeeping does: any kept one serves.
  static constexpr std::size_t SMALL = 256;
  explicit KeptBuffers(std::size_t count) : count_(count) {}
  // An empty string, with the capacity of a kept buffer that fits `need` when there is one.
  std::string take(std::size_t need);
  // Keeps `buf` unless `count` are kept or it is larger than LARGEST.
  void give(std::string buf);
  // Lets every kept buffer go.
  void clear();
  // The capacity of every kept buffer together.
  std::size_t bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
  std::size_t count_;
};

}  // namespace qor::daemon
