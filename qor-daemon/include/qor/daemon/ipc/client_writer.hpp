// The writing half of one broker client's connection, shared by everything that writes to that
// client: its connection thread, the forwarders of the sessions it follows, the exit waiters of
// those sessions and the network host's stream and presence subscriptions. Two handles denote the
// same client exactly when they share the object.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/platform/local_socket.hpp"

namespace qor::daemon {

// How long one frame may wait for a client that takes nothing before that client is cut off.
inline constexpr std::chrono::milliseconds CLIENT_WRITE_DEADLINE{5000};

// Every frame is written whole during its writer's turn, so frames of different writers never
// interleave. A write with a time limit (the exit event) is urgent: the ordinary writers (a busy
// forwarder taking turn after turn) let it go first, so it does not depend on winning the writer
// by luck. A frame the client does not take within the deadline breaks the writer: a
// part-written frame cannot be followed by another, so the socket is shut down both ways (the
// connection's reader sees end of input) and every later write is dropped.
class ClientWriter {
 public:
  explicit ClientWriter(std::shared_ptr<platform::LocalWriteHalf> half,
                        std::chrono::milliseconds deadline = CLIENT_WRITE_DEADLINE)
      : half_(std::move(half)), deadline_(deadline) {}
  ClientWriter(const ClientWriter&) = delete;
  ClientWriter& operator=(const ClientWriter&) = delete;

  // Writes one envelope as one frame; false when the frame cannot be encoded, the client is gone,
  // or it did not take the frame in time.
  bool write(const Envelope& e);
  // Writes a frame that encode_frame already made (length and body), so one encoding serves every
  // subscriber of a chunk.
  bool write_encoded(std::span<const std::uint8_t> frame);
  bool write_encoded(std::string_view frame) { return write_encoded(platform::as_bytes(frame)); }
  // Writes encoded frames back to back in one turn, in as few system calls as the socket allows.
  // The deadline is each frame's own, counted from the moment the frame before it was done, so a
  // client that keeps reading is never cut off by the length of a batch. Returns how many frames
  // went out whole: all of them, or fewer when the client is gone or stopped taking them (the
  // writer is broken then).
  std::size_t write_encoded_frames(std::span<const std::string_view> frames);
  // As write_encoded, but only while `wanted()` holds, asked during the writer's turn (a
  // replaced controller's forwarder stops before its next frame).
  bool write_encoded_when(std::string_view frame, const std::function<bool()>& wanted);
  // As write_encoded, all of it (the wait for the turn included) by `until`, and ahead of the
  // ordinary writes waiting for their turn. A frame that could not start in time is skipped
  // without harm; one cut off midway breaks the writer.
  bool write_encoded_until(std::string_view frame, std::chrono::steady_clock::time_point until);

  // What try_write_now did with a frame.
  enum class Direct {
    Written,     // the whole frame went out
    Begun,       // part went out; the next turn taken on this writer writes the rest first
    NotWritten,  // nothing went out: the turn was taken, the socket full, or the writer broken
  };
  // Writes a frame from the calling thread only if that costs no wait: the turn is free and the
  // socket takes bytes at once. A frame begun this way is finished, within the deadline, by
  // whoever takes the next turn, before anything else; the caller must see that someone does (the
  // session's output queues an item for the controller's forwarder, see SessionState::on_output).
  Direct try_write_now(std::string_view frame);

  // True once a write failed or the writer was shut down; nothing more is written then.
  bool broken() const;
  // Cuts the client off: both directions of its socket end.
  void shut_down();
  std::chrono::milliseconds deadline() const { return deadline_; }
  // The process at the client's end (its connection's credentials), for the shares counted by
  // process; set once, before the writer is shared.
  void set_peer_pid(std::optional<pid_t> pid) { peer_pid_ = pid; }
  std::optional<pid_t> peer_pid() const { return peer_pid_; }

 private:
  std::shared_ptr<platform::LocalWriteHalf> half_;
  std::chrono::milliseconds deadline_;
  std::optional<pid_t> peer_pid_;
  // The writer's turn: one write at a time. An ordinary turn waits as long as the write in
  // progress (bounded by its deadline) and any urgent one; an urgent turn waits until `until`.
  // False when no turn was taken (too late, or the writer is broken).
  bool take_turn();
  bool take_urgent_turn(std::chrono::steady_clock::time_point until);
  void end_turn();
  // During a turn just taken: writes the rest of a frame that try_write_now began, within what
  // is left of that frame's deadline and before `by`. False (the turn ended, the writer broken)
  // when it did not go out.
  bool finish_begun_frame(std::chrono::steady_clock::time_point by);
  // Writes during a turn taken by the caller, and ends it.
  bool write_in_turn(std::span<const std::uint8_t> frame, std::chrono::milliseconds within);
  // After a failed write, during the turn: shuts the socket and drops every later write.
  void break_writer();

  // Guards the turn and the flags; never held while writing. (No timed mutex: the sanitizers
  // cannot follow its timed lock.)
  mutable std::mutex mu_;
  std::condition_variable turn_free_;
  bool busy_ = false;
  std::size_t urgent_waiting_ = 0;
  bool broken_ = false;
  // The unwritten rest of a frame try_write_now began, and when it began.
  std::string begun_rest_;
  std::chrono::steady_clock::time_point begun_at_;
};

using ClientWriterRef = std::shared_ptr<ClientWriter>;

// Writes one envelope to the client; the caller is never told whether it arrived.
void write_reply(const ClientWriterRef& w, const Envelope& e);
// Writes an "error" event whose message is `text` unchanged.
void send_error(const ClientWriterRef& w, std::string_view text);

}  // namespace qor::daemon
