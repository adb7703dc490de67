// Envelopes of a session's size changes and endpoint input notices.

#include "qor/daemon/ipc/msg.hpp"

namespace qor::daemon {

Envelope size_event_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  return record_envelope("size", SizeEvent{session_id, rows, cols});
}

Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered) {
  return record_envelope("endpoint-injected", EndpointInjected{std::string(endpoint), delivered});
}

}  // namespace qor::daemon
