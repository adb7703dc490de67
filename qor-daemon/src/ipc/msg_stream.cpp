// Envelopes of network stream data, stream ends and presence events, with the stream data
// frame written straight from its bytes.

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {

Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq,
                                 std::optional<std::string> error) {
  return record_envelope("net-stream-eof", NetStreamEof{stream_id, next_seq, std::move(error)});
}

Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::uint8_t> bytes) {
  return record_envelope("net-stream-data",
                         NetStreamData{stream_id, seq, proto::encode_b64(bytes)});
}

platform::IoResult<std::string> net_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                      std::span<const std::uint8_t> bytes) {
  return encode_b64_frame("net-stream-data", NetStreamData{stream_id, seq, {}}, bytes);
}

Envelope net_presence_event_envelope(const NetPresenceEvent& event) {
  return record_envelope("net-presence-event", event);
}

}  // namespace qor::daemon
