#pragma once
// The writing half of one broker client's connection, shared by everything that writes to that
// client: its connection thread, the forwarders of the sessions it follows, the exit waiters of
// those sessions and the network host's stream and presence subscriptions. Two handles denote the
// same client exactly when they share the object.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "qor/daemon/frame.hpp"
#include "qor/platform/local_socket.hpp"

namespace qor::daemon {

// How long one frame may wait for a client that takes nothing before that client is cut off.
inline constexpr std::chrono::milliseconds CLIENT_WRITE_DEADLINE{5000};

// Every frame is written whole under the writer's mutex, so frames of different writers never
// interleave. A frame the client does not take within the deadline breaks the writer: a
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
  // As write_encoded, but only while `wanted()` holds, asked under the writer's mutex (a
  // replaced controller's forwarder stops before its next frame).
  bool write_encoded_when(std::string_view frame, const std::function<bool()>& wanted);
  // As write_encoded, all of it (the wait for the mutex included) by `until`. A frame that could
  // not start in time is skipped without harm; one cut off midway breaks the writer.
  bool write_encoded_until(std::string_view frame, std::chrono::steady_clock::time_point until);

  // True once a write failed or the writer was shut down; nothing more is written then.
  bool broken() const;
  // Cuts the client off: both directions of its socket end.
  void shut_down();
  std::chrono::milliseconds deadline() const { return deadline_; }

 private:
  std::shared_ptr<platform::LocalWriteHalf> half_;
  std::chrono::milliseconds deadline_;
  bool write_locked(std::span<const std::uint8_t> frame, std::chrono::milliseconds within);

  mutable std::timed_mutex mu_;
  bool broken_ = false;
};

using ClientWriterRef = std::shared_ptr<ClientWriter>;

// Writes one envelope to the client; the caller is never told whether it arrived.
void write_reply(const ClientWriterRef& w, const Envelope& e);
// Writes an "error" event whose message is `text` unchanged.
void send_error(const ClientWriterRef& w, std::string_view text);

}  // namespace qor::daemon
