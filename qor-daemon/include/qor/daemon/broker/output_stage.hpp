// The hand-over between a session's output reader and its subscribers. A console holds only a
// few kilobytes between the program and the reader, so every moment the reader spends recording
// and offering a chunk is a moment the program cannot write. While output streams, chunks go
// through a short bounded queue to a thread of the stage's own, which records and offers them in
// order while the reader is back at the console; the thread starts with a burst and ends after a
// quiet spell, so an idle session keeps no thread for it. A chunk that ends a burst with nothing
// in the queue is delivered on the reader's thread at once: a key's echo costs no hand-over.

#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "qor/daemon/broker/thread_starter.hpp"
#include "qor/platform/detached.hpp"

namespace qor::daemon {

class OutputStage {
 public:
  // Chunks queued between the reader and the stage's thread at most; a reader that finds the
  // queue full waits for room (the thread never waits on a subscriber, so room comes).
  static constexpr std::size_t DEPTH = 64;
  // The thread is woken (or started) once this many chunks wait, or when the output pauses.
  static constexpr std::size_t WAKE_AT = 16;
  // A thread with nothing to deliver for this long ends; the next burst starts another.
  static constexpr std::chrono::milliseconds QUIET{2000};

  using ChunkFn = std::function<void(std::string_view)>;
  using PauseFn = std::function<void()>;

  // `deliver` gets every chunk in order, `pause` is told after the last chunk before each pause
  // (pauses that meet in the queue are told once). Both are called on one thread at a time.
  // `quiet` (optional) is told, on the stage's thread, when that thread ends after a quiet spell:
  // whatever the consumer keeps for streaming can go then.
  OutputStage(ChunkFn deliver, PauseFn pause, ThreadStarter start,
              std::chrono::milliseconds quiet_after = QUIET, PauseFn quiet = {});
  // As close().
  ~OutputStage();
  OutputStage(const OutputStage&) = delete;
  OutputStage& operator=(const OutputStage&) = delete;

  // The reader's side, called from one thread: a chunk as read, and the output's pause.
  void chunk(std::string_view bytes);
  void pause();
  // The reader ended: what is queued is delivered, the pause told, and the thread ends.
  void close();

  struct Core;
  // Lets another thread wait for the queue to empty, after the stage itself is gone too.
  class Watch {
   public:
    Watch() = default;
    explicit Watch(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    // Waits until every chunk handed in so far was delivered, at most until `deadline`; true when
    // it was.
    bool wait_delivered(std::chrono::steady_clock::time_point deadline) const;
    // Whether the stage's thread runs now.
    bool threaded() const;

   private:
    std::shared_ptr<Core> core_;
  };
  Watch watch() const { return Watch(core_); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace qor::daemon
