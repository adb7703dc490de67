/*
 * Gives a client its side of the broker's pipe: connecting sends the hello, and requests then go
 * out as framed envelopes. Replies and events share one stream, so next_event() takes them in
 * arrival order and passes each through the sequence state that attaching sets up.
 */
#include "qor/daemon/brain.hpp"

#include <poll.h>

#include <cerrno>
#include <limits>

#include "qor/daemon/transport.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace {

// Reads from the stream but gives up once the deadline has passed without a byte.
class DeadlineReader final : public platform::Reader {
 public:
  DeadlineReader(platform::LocalStream& s, std::chrono::steady_clock::time_point deadline)
      : s_(s), deadline_(deadline) {}
  // The time left is worked out anew on each pass, so an interrupted poll does not extend the
  // wait. The deadline is a fixed point in time, so all the reads of one frame share it.
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      // A negative timeout would make poll wait for ever; zero still picks up bytes that have
      // already arrived.
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      pollfd p{s_.native_handle(), POLLIN, 0};
      // The cap keeps a very long wait within int: 2^30 ms is about 12 days.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return platform::io_fail_errno(errno);
      if (n == 0) return platform::io_fail(IoError::make(IoKind::TimedOut, "read timed out"));
      return s_.read_some(out);
    }
  }

 private:
  platform::LocalStream& s_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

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

// The session and the expected sequence number are set before the request goes out, so they stay
// set even when sending fails.
IoResult<void> BrainClient::attach(std::uint64_t session_id, std::uint64_t from_seq) {
  attached_ = session_id;
  seqs_.expect_output(from_seq);
  return subscribe(session_id, from_seq, net::AttachIntent::Control);
}

IoResult<void> BrainClient::attach_viewer(std::uint64_t session_id) {
  constexpr auto from_seq = std::numeric_limits<std::uint64_t>::max();
  attached_ = session_id;
  seqs_.expect_output(from_seq);
  return subscribe(session_id, from_seq, net::AttachIntent::Viewer);
}

// Input goes to the session last given to attach() or attach_viewer(); a bare subscribe() does not
// set one, and without one nothing is sent.
IoResult<void> BrainClient::input(std::uint64_t op_id, std::span<const std::uint8_t> bytes,
                                  bool ack) {
  if (!attached_)
    return platform::io_fail(IoError::make(IoKind::NotFound, std::string(NO_ACTIVE_SESSION)));
  InputReq req{*attached_, proto::encode_b64(bytes), op_id, ack};
  return send("input", json::to_value(req));
}

// Events that arrive ahead of the list are dropped, and the first error event ends the wait,
// whichever request it answers.
IoResult<std::vector<SessionInfo>> BrainClient::sessions() {
  if (auto w = send("sessions", nullptr); !w) return platform::io_fail(std::move(w.error()));
  for (;;) {
    auto ev = next_event();
    if (!ev) return platform::io_fail(std::move(ev.error()));
    if (auto* list = std::get_if<SessionsReply>(&*ev)) return std::move(list->sessions);
    if (auto* err = std::get_if<ErrorEvent>(&*ev))
      return platform::io_fail(IoError::make(IoKind::Other, std::move(err->message)));
  }
}

IoResult<Envelope> BrainClient::read_envelope() {
  if (!read_timeout_) return read_frame(conn_);
  // The timeout starts afresh for each envelope, so with 500 ms set, a repeat skipped by
  // next_event() gives the next frame another 500 ms.
  DeadlineReader r(conn_, std::chrono::steady_clock::now() + *read_timeout_);
  return read_frame(r);
}

IoResult<BrainEvent> BrainClient::next_event() {
  for (;;) {
    auto env = read_envelope();
    if (!env) return platform::io_fail(std::move(env.error()));
    auto ev = read_broker_event(std::move(*env), seqs_);
    if (!ev) return platform::io_fail(std::move(ev.error()));
    if (*ev) return std::move(**ev);
    // A repeat: read on.
  }
}

}  // namespace qor::daemon
