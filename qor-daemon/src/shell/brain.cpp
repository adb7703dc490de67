// The shells' broker client: connecting with the "brain" role, the requests it writes
// (spawn, subscribe, input, sessions) and the numbered events it reads back.

#include "qor/daemon/shell/brain.hpp"

#include <limits>

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;

// The hello goes out before the client object is built, so a BrainClient returned from here has
// already announced its role and can write requests at once.
IoResult<BrainClient> BrainClient::connect(std::string_view endpoint) {
  auto conn = connect_pipe(endpoint);
  if (!conn) return platform::io_fail(std::move(conn.error()));
  if (auto h = send_hello(*conn, Role::Brain); !h) return platform::io_fail(std::move(h.error()));
  return BrainClient(std::move(*conn));
}

IoResult<void> BrainClient::send(std::string_view kind, json::Value payload) {
  return write_frame(conn_, Envelope::make(std::string(kind), std::move(payload)));
}

IoResult<void> BrainClient::subscribe(std::uint64_t session_id, std::uint64_t from_seq,
                                      net::AttachIntent intent, std::optional<std::string> by) {
  SubscribeReq req{session_id, from_seq, intent, std::move(by)};
  return send("subscribe", json::to_value(req));
}

// The session and the expected sequence number are recorded before the request is written, so the
// first output that next_event reads is already checked against `from_seq`.
IoResult<void> BrainClient::attach(std::uint64_t session_id, std::uint64_t from_seq) {
  attached_ = session_id;
  seqs_.expect_output(from_seq);
  return subscribe(session_id, from_seq, net::AttachIntent::Control);
}

IoResult<void> BrainClient::attach_viewer(std::uint64_t session_id) {
  // The highest sequence number means "only what comes next". The broker and the local tracker
  // must be given the same value, or the tracker would expect output the broker does not send.
  constexpr auto from_seq = std::numeric_limits<std::uint64_t>::max();
  attached_ = session_id;
  seqs_.expect_output(from_seq);
  return subscribe(session_id, from_seq, net::AttachIntent::Viewer);
}

IoResult<void> BrainClient::input(std::uint64_t op_id, std::span<const std::uint8_t> bytes,
                                  bool ack) {
  // Only attach and attach_viewer set `attached_`; a bare subscribe does not, so input after it
  // fails here with nothing written.
  if (!attached_)
    return platform::io_fail(IoError::make(IoKind::NotFound, std::string(NO_ACTIVE_SESSION)));
  return write_b64_frame(conn_, "input", InputReq{*attached_, {}, op_id, ack}, bytes);
}

IoResult<std::vector<SessionInfo>> BrainClient::sessions() {
  if (auto w = send("sessions", nullptr); !w) return platform::io_fail(std::move(w.error()));
  // Other events read while waiting are dropped, so ask for the list before attaching if output
  // matters.
  for (;;) {
    auto ev = next_event();
    if (!ev) return platform::io_fail(std::move(ev.error()));
    if (auto* list = std::get_if<SessionsReply>(&*ev)) return std::move(list->sessions);
    if (auto* err = std::get_if<ErrorEvent>(&*ev))
      return platform::io_fail(IoError::make(IoKind::Other, std::move(err->message)));
  }
}

platform::BufferedReader& BrainClient::input() {
  // Set at every use: the connection moves with the client.
  in_.set_source(conn_);
  return in_;
}

IoResult<Envelope> BrainClient::read_envelope() {
  if (!read_timeout_) return read_frame(input());
  // The whole frame within the bound, however the broker splits it.
  conn_.set_read_deadline(std::chrono::steady_clock::now() + *read_timeout_);
  auto env = read_frame(input());
  // Cleared on failure too, so a later read is not bound by a deadline already past.
  conn_.set_read_deadline(std::nullopt);
  return env;
}

IoResult<BrainEvent> BrainClient::next_event() {
  // The reading thread's frame text, kept between frames.
  thread_local std::string body;
  for (;;) {
    trim_frame_buffer(body);
    // Each pass sets a new deadline, so the timeout bounds one frame and not the whole call: with
    // 5 s, a repeat arriving after 4 s gives the next frame a full 5 s again.
    if (read_timeout_) conn_.set_read_deadline(std::chrono::steady_clock::now() + *read_timeout_);
    auto read = read_frame_body(input(), body);
    if (read_timeout_) conn_.set_read_deadline(std::nullopt);
    if (!read) return platform::io_fail(std::move(read.error()));
    // Two layers: the outer result is a failure to read the body, the inner optional is empty for
    // a repeat.
    auto ev = read_broker_body(body, seqs_);
    if (!ev) return platform::io_fail(std::move(ev.error()));
    if (*ev) return std::move(**ev);
    // A repeat: read on.
  }
}

}  // namespace qor::daemon
