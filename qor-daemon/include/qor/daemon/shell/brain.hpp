// The broker client of shells (role "brain"): one connection to the home's broker pipe, used
// from one thread. Requests are written without waiting for their replies; events are read back
// through the broker's own event decoder, which drops replayed duplicates and refuses gaps.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/net/attach.hpp"
#include "qor/platform/io_error.hpp"
#include "qor/platform/local_socket.hpp"

namespace qor::daemon {

// What a read gives: the decoded record of every kind the client knows, the envelope itself for
// any other kind.
using BrainEvent = BrokerEvent;

// "no active session": input before any attach.
inline constexpr std::string_view NO_ACTIVE_SESSION = "no active session";

class BrainClient {
 public:
  // Opens the pipe and sends the hello with role "brain"; reads nothing.
  static platform::IoResult<BrainClient> connect(std::string_view endpoint);
  explicit BrainClient(platform::LocalStream conn) : conn_(std::move(conn)) {}
  BrainClient(BrainClient&&) noexcept = default;
  BrainClient& operator=(BrainClient&&) noexcept = default;

  // One envelope of this kind and payload, as one frame.
  platform::IoResult<void> send(std::string_view kind, json::Value payload);
  // "subscribe"; `by` is left out when absent.
  platform::IoResult<void> subscribe(std::uint64_t session_id, std::uint64_t from_seq,
                                     net::AttachIntent intent,
                                     std::optional<std::string> by = std::nullopt);
  // Makes the session the one input goes to, expects its output from `from_seq` on, and
  // subscribes with intent "control" and no `by`.
  platform::IoResult<void> attach(std::uint64_t session_id, std::uint64_t from_seq);
  // The same as a viewer that wants no output already sent: "viewer" from the largest sequence
  // number, so no controller is displaced and no old output is replayed or checked.
  platform::IoResult<void> attach_viewer(std::uint64_t session_id);
  // "input" to the attached session; NotFound "no active session" (nothing written) before an
  // attach.
  platform::IoResult<void> input(std::uint64_t op_id, std::span<const std::uint8_t> bytes,
                                 bool ack);
  platform::IoResult<void> input_acked(std::uint64_t op_id, std::span<const std::uint8_t> bytes) {
    return input(op_id, bytes, true);
  }
  // "sessions", then events until the list (returned) or an "error" (kind Other with its
  // message); every other event read meanwhile is dropped, its numbers still counted.
  platform::IoResult<std::vector<SessionInfo>> sessions();

  // The next event that passes the sequence checks. A payload that does not decode, bad base64
  // and a gap fail with invalid data; read errors come unchanged.
  platform::IoResult<BrainEvent> next_event();
  // One envelope from the pipe, undecoded.
  platform::IoResult<Envelope> read_envelope();

  // Bounds every later read: one that gets no whole frame within `timeout` fails with TimedOut
  // (the connection is then of no further use). Absent: reads wait for the broker.
  void set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    read_timeout_ = timeout;
  }

  std::optional<std::uint64_t> attached_session() const { return attached_; }
  const SequenceChecker& sequences() const { return seqs_; }
  // For writes and the socket's own settings: reading from it directly would miss what the
  // client's buffer already holds.
  platform::LocalStream& connection() { return conn_; }

 private:
  // Every read goes through the buffer: one system call brings as many frames as the
  // connection holds, and bytes taken into it belong to no one else.
  platform::BufferedReader& input();

  platform::LocalStream conn_;
  platform::BufferedReader in_;
  std::optional<std::uint64_t> attached_;
  SequenceChecker seqs_;
  std::optional<std::chrono::milliseconds> read_timeout_;
};

}  // namespace qor::daemon
