// Writing to one broker client from many threads: turns that keep each frame whole, a bound
// per frame inside a batch, the urgent turn for replies, and the break that ends every writer of a
// client that stopped taking frames.

#include "qor/daemon/ipc/client_writer.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "qor/daemon/ipc/msg.hpp"

namespace qor::daemon {

bool ClientWriter::write(const Envelope& e) {
  auto frame = encode_frame(e);
  // A frame that cannot be encoded fails before a turn is taken, so the writer stays usable.
  if (!frame) return false;
  return write_encoded(*frame);
}

// Waits without limit, standing back while an urgent writer waits. On true the caller holds the
// turn and must give it up through end_turn; on false there is nothing to end, as
// finish_begun_frame has done so itself.
bool ClientWriter::take_turn() {
  {
    std::unique_lock lock(mu_);
    turn_free_.wait(lock, [&] { return broken_ || (!busy_ && urgent_waiting_ == 0); });
    if (broken_) return false;
    busy_ = true;
  }
  return finish_begun_frame(std::chrono::steady_clock::time_point::max());
}

bool ClientWriter::finish_begun_frame(std::chrono::steady_clock::time_point by) {
  std::string rest;
  std::chrono::steady_clock::time_point began;
  {
    std::lock_guard lock(mu_);
    if (begun_rest_.empty()) return true;
    // The tail is taken out under the lock but written without it; busy_ keeps other writers off
    // the stream meanwhile.
    rest = std::exchange(begun_rest_, std::string());
    began = begun_at_;
  }
  // The frame's deadline counts from the moment it began.
  const auto now = std::chrono::steady_clock::now();
  // With a deadline_ of 5000 ms and a frame begun 2000 ms ago, 3000 ms are left; a `by` 1000 ms
  // away cuts that to 1000.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(began + deadline_ - now);
  if (by != std::chrono::steady_clock::time_point::max())
    left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(by - now));
  if (left.count() <= 0 || !half_->write_all_within(platform::as_bytes(rest), left)) {
    // The client holds part of a frame whose tail is no longer stored, so even a `by` that came
    // too soon breaks the writer.
    break_writer();
    end_turn();
    return false;
  }
  return true;
}

ClientWriter::Direct ClientWriter::try_write_now(std::string_view frame) {
  {
    std::lock_guard lock(mu_);
    // A stored tail also rules out writing now: new bytes would land inside the older frame.
    if (broken_ || busy_ || urgent_waiting_ > 0 || !begun_rest_.empty()) return Direct::NotWritten;
    busy_ = true;
  }
  auto n = half_->write_now(platform::as_bytes(frame));
  if (!n) {
    break_writer();
    end_turn();
    return Direct::NotWritten;
  }
  Direct result = Direct::Written;
  // No byte went out, so the stream still stands at a frame boundary and the writer is not broken.
  if (*n == 0) {
    result = Direct::NotWritten;
  } else if (*n < frame.size()) {
    std::lock_guard lock(mu_);
    // If 300 of 1000 bytes were taken, the other 700 wait here for the next turn holder. They must
    // be stored before end_turn lets anyone else in.
    begun_rest_.assign(frame.substr(*n));
    begun_at_ = std::chrono::steady_clock::now();
    result = Direct::Begun;
  }
  end_turn();
  return result;
}

bool ClientWriter::take_urgent_turn(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // Counted under mu_, this makes the ordinary writers' wait condition false, so they cannot take
  // the turn first when it comes free.
  ++urgent_waiting_;
  const bool free = turn_free_.wait_until(lock, until, [&] { return broken_ || !busy_; });
  --urgent_waiting_;
  if (!free || broken_) {
    // The ordinary writers that yielded to this one go on.
    if (urgent_waiting_ == 0) turn_free_.notify_all();
    return false;
  }
  busy_ = true;
  // finish_begun_frame locks mu_ itself.
  lock.unlock();
  return finish_begun_frame(until);
}

void ClientWriter::end_turn() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  // Ordinary and urgent writers wait on one condition variable; waking a single thread could pick
  // an ordinary one that must go on waiting.
  turn_free_.notify_all();
}

bool ClientWriter::write_in_turn(std::span<const std::uint8_t> frame,
                                 std::chrono::milliseconds within) {
  const bool ok = half_->write_all_within(frame, within).has_value();
  if (!ok) break_writer();
  end_turn();
  return ok;
}

// The caller still holds the turn and ends it afterwards. Since the shutdown comes first, whoever
// sees broken_ set finds the stream already shut down.
void ClientWriter::break_writer() {
  // A part-written frame cannot be followed by another: the client is cut off.
  half_->shutdown_both();
  std::lock_guard lock(mu_);
  broken_ = true;
}

bool ClientWriter::write_encoded(std::span<const std::uint8_t> frame) {
  if (!take_turn()) return false;
  return write_in_turn(frame, deadline_);
}

std::size_t ClientWriter::write_encoded_frames(std::span<const std::string_view> frames) {
  if (frames.empty()) return 0;
  // One turn covers the whole batch, so no other writer's frame comes between its frames.
  if (!take_turn()) return 0;
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(frames.size());
  for (auto f : frames) pieces.push_back(platform::as_bytes(f));
  std::size_t whole = 0;
  const bool ok = half_->write_pieces_within(pieces, deadline_, &whole).has_value();
  if (!ok) break_writer();
  end_turn();
  return ok ? frames.size() : whole;
}

bool ClientWriter::write_encoded_when(std::string_view frame, const std::function<bool()>& wanted) {
  if (!take_turn()) return false;
  // Asked once the turn is held, so the answer is as of the write and not of the wait before it;
  // mu_ is free during the call.
  if (!wanted()) {
    end_turn();
    return false;
  }
  return write_in_turn(platform::as_bytes(frame), deadline_);
}

bool ClientWriter::write_encoded_until(std::string_view frame,
                                       std::chrono::steady_clock::time_point until) {
  if (!take_urgent_turn(until)) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Nothing of this frame has been sent, so the turn ends without breaking the client.
  if (left.count() <= 0) {
    end_turn();
    return false;
  }
  return write_in_turn(platform::as_bytes(frame), std::min(left, deadline_));
}

bool ClientWriter::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

// Taking the turn also sends the tail of a begun frame. If that fails, the writer is already
// broken and its stream shut down.
void ClientWriter::shut_down() {
  // After the write in progress, so no frame is cut off by this.
  if (!take_turn()) return;
  half_->shutdown_both();
  {
    std::lock_guard lock(mu_);
    broken_ = true;
  }
  end_turn();
}

void write_reply(const ClientWriterRef& w, const Envelope& e) {
  if (w) (void)w->write(e);
}

void send_error(const ClientWriterRef& w, std::string_view text) {
  write_reply(w, error_envelope(std::string(text)));
}

}  // namespace qor::daemon
