// What the frame bodies a pipe is reading may hold together, and the pace a body must keep.
//
// Every connection of a pipe grows its body buffer as bytes come; without a common bound a few
// hundred clients that announce large frames and send most of them would make the daemon hold
// gigabytes for as long as they like. So the buffers' capacity past FRAME_FREE_BELOW is taken
// from the pipe's FrameBudget before each growth: the pipe holds at most its total, and a client
// process (its pid as the connection's credentials give it) at most a fair split of it, the total
// divided among the processes holding (never less than FRAME_SHARE_MIN). A body that finds no
// room waits at most `room_wait`, then its connection ends with one "<marker>_FRAME_REFUSED"
// line. While a process waits within its split and the pipe is full, the newest growing body of
// the process holding the most past its split is ended to make room, one at a time. A body that
// has begun is whole within `body_base` plus `body_per_mib` per announced MiB, however it
// trickles.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qor/daemon/ipc/accept_pacer.hpp"
#include "qor/platform/local_socket.hpp"

namespace qor::daemon {

// The bytes a pipe's frame bodies hold together unless QOR_PIPE_FRAME_BYTES says otherwise.
inline constexpr std::size_t DEFAULT_PIPE_FRAME_BYTES = 256u << 20;
// The least split of a client process, when the total is at least that large: one whole frame.
inline constexpr std::size_t FRAME_SHARE_MIN = 16u << 20;
// A body buffer of at most this capacity is always granted: small requests never wait.
inline constexpr std::size_t FRAME_FREE_BELOW = 256u << 10;
inline constexpr std::chrono::milliseconds FRAME_ROOM_WAIT{10000};
inline constexpr std::chrono::milliseconds FRAME_BODY_BASE{10000};
inline constexpr std::chrono::milliseconds FRAME_BODY_PER_MIB{1000};

// QOR_PIPE_FRAME_BYTES when it holds a number of 1 or more, else DEFAULT_PIPE_FRAME_BYTES.
std::size_t pipe_frame_bytes();

// The bounds of one pipe's frame bodies; tests make them small.
struct FrameLimits {
  std::size_t total = pipe_frame_bytes();
  std::chrono::milliseconds room_wait = FRAME_ROOM_WAIT;
  std::chrono::milliseconds body_base = FRAME_BODY_BASE;
  std::chrono::milliseconds body_per_mib = FRAME_BODY_PER_MIB;
  // How long whole a body of `len` bytes may take from its length on.
  std::chrono::milliseconds body_time(std::size_t len) const;
};

class FrameRoom;

// One pipe's count of its body buffers' bytes, by client process. Shared by the pipe's
// connection threads.
class FrameBudget {
 public:
  explicit FrameBudget(FrameLimits limits = {});
  const FrameLimits& limits() const { return limits_; }
  // Bytes held now, and the most ever held at once.
  std::size_t used() const;
  std::size_t peak() const;
  std::size_t held_by(pid_t pid) const;
  // What `pid` may hold while the others hold what they do.
  std::size_t share_of(pid_t pid) const;

 private:
  friend class FrameRoom;
  // Takes `bytes` more for `room`, waiting until `until` for room; false when none came, or
  // once the room's client is gone or the room was asked to end.
  bool take(FrameRoom& room, std::size_t bytes, std::chrono::steady_clock::time_point until);
  void give(FrameRoom& room, std::size_t bytes);
  // Counts `bytes` more for `room` whatever the bounds say.
  void force(FrameRoom& room, std::size_t bytes);
  void add_locked(FrameRoom& room, std::size_t bytes);
  // Ends the newest growing room of the process holding the most past its split, unless one
  // ended that way is still on its way out. False when no process holds past its split.
  bool make_room_locked(pid_t for_pid);

  FrameLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  // The bytes held, by process, and each one's split (a whole frame at least).
  ProcessShares shares_;
  std::size_t peak_ = 0;
  // The rooms of each process holding bytes, oldest first.
  std::map<pid_t, std::list<FrameRoom*>> rooms_;
};

// One connection's part of its pipe's budget: the capacity of its body buffer past
// FRAME_FREE_BELOW, with the pace of the body being read. Used by the connection's thread.
class FrameRoom {
 public:
  // `marker` starts the refusal line ("BROKER" gives "BROKER_FRAME_REFUSED").
  FrameRoom(std::shared_ptr<FrameBudget> budget, const platform::LocalStream& stream,
            std::string marker);
  // The same for a client process known otherwise.
  FrameRoom(std::shared_ptr<FrameBudget> budget, const platform::LocalStream& stream,
            std::string marker, pid_t pid);
  ~FrameRoom();
  FrameRoom(const FrameRoom&) = delete;
  FrameRoom& operator=(const FrameRoom&) = delete;

  // The reader whose reads a body's pace bounds.
  void bind_reader(platform::LocalReadHalf& reader) { reader_ = &reader; }
  // A body of `len` bytes begins: its reads end at its deadline.
  void begin_body(std::size_t len);
  // The body is whole: reads wait for the next frame without a bound again.
  void end_body();
  // Makes the charge cover a buffer of `capacity` bytes before it grows to it; false (one line
  // written) when no room came in time.
  bool cover(std::size_t capacity);
  // The charge of a buffer of `capacity` bytes that is there already (kept, trimmed or lent):
  // gives back what it no longer needs, or takes what it lacks without waiting; false when that
  // did not come (the buffer is then let go).
  bool fit(std::size_t capacity);
  // The buffer has `capacity` bytes now (after growing or letting go): the charge follows it.
  void settle(std::size_t capacity);
  // Whether no next frame came within `wait` (a buffer kept for one may then be let go).
  bool idle(std::chrono::milliseconds wait) const;
  std::size_t charged() const { return charged_; }
  pid_t pid() const { return pid_; }

 private:
  friend class FrameBudget;
  static std::size_t counted(std::size_t capacity) {
    return capacity > FRAME_FREE_BELOW ? capacity : 0;
  }
  void refuse(std::size_t capacity);

  std::shared_ptr<FrameBudget> budget_;
  pid_t pid_;
  platform::StreamCloser closer_;
  std::string marker_;
  platform::LocalReadHalf* reader_ = nullptr;
  std::size_t charged_ = 0;
  std::size_t body_len_ = 0;
  std::optional<std::chrono::steady_clock::time_point> body_deadline_;
  // Set under the budget's lock when the room was ended to make room for another process; read
  // by the room's own thread without it.
  std::atomic<bool> ending_ = false;
};

}  // namespace qor::daemon
