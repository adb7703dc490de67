/*
 * Sends whole frames to one client on behalf of several threads. The write methods all end in
 * write_locked under mu_, so two frames never mix; the first failed write sets broken_ and shuts
 * the stream down, and later writes return false without touching it.
 */
#include "qor/daemon/client_writer.hpp"

#include <string>

#include "qor/daemon/msg.hpp"

namespace qor::daemon {

bool ClientWriter::write(const Envelope& e) {
  auto frame = encode_frame(e);
  if (!frame) return false;
  return write_encoded(*frame);
}

bool ClientWriter::write_locked(std::span<const std::uint8_t> frame,
                                std::chrono::milliseconds within) {
  if (broken_) return false;
  if (half_->write_all_within(frame, within)) return true;
  // A failed write may have left part of a frame behind, so nothing may follow it.
  broken_ = true;
  half_->shutdown_both();
  return false;
}

bool ClientWriter::write_encoded(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(mu_);
  return write_locked(frame, deadline_);
}

bool ClientWriter::write_encoded_when(std::string_view frame, const std::function<bool()>& wanted) {
  std::lock_guard lock(mu_);
  if (!wanted()) return false;
  return write_locked(platform::as_bytes(frame), deadline_);
}

bool ClientWriter::write_encoded_until(std::string_view frame,
                                       std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_, until);
  if (!lock.owns_lock()) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // Waiting for the lock uses up the same time: of 500 ms, 480 spent waiting leave 20 for the
  // write. Under one whole millisecond counts as 0, and the client stays unbroken.
  if (left.count() <= 0) return false;
  return write_locked(platform::as_bytes(frame), std::min(left, deadline_));
}

bool ClientWriter::broken() const {
  std::lock_guard lock(mu_);
  return broken_;
}

void ClientWriter::shut_down() {
  std::lock_guard lock(mu_);
  broken_ = true;
  half_->shutdown_both();
}

void write_reply(const ClientWriterRef& w, const Envelope& e) {
  if (w) (void)w->write(e);
}

void send_error(const ClientWriterRef& w, std::string_view text) {
  write_reply(w, error_envelope(std::string(text)));
}

}  // namespace qor::daemon
