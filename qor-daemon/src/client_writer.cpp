#include "qor/daemon/client_writer.hpp"

#include <string>

#include "qor/daemon/msg.hpp"

namespace qor::daemon {

bool ClientWriter::write(const Envelope& e) {
  auto frame = encode_frame(e);
  if (!frame) return false;
  return write_encoded(*frame);
}

bool ClientWriter::write_encoded(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(mu_);
  if (broken_) return false;
  if (half_->write_all_within(frame, deadline_)) return true;
  broken_ = true;
  half_->shutdown_both();
  return false;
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
