// The client side of the broker's numbering: a reader of replies and events that checks the
// sequence numbers of session output, stream chunks and presence events, drops repeats, and
// refuses gaps, so a client sees every chunk once and in order or learns that it cannot.

#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::daemon {

// Expected numbers: one for session output (0 at the start, reset by each subscription), one per
// stream and one for the presence log (each set by the first number received).
class SequenceChecker {
 public:
  enum class Verdict { Deliver, Repeat };

  // A new subscription: output is expected from `from_seq` on.
  void expect_output(std::uint64_t from_seq) { output_next_ = from_seq; }
  std::uint64_t expected_output() const { return output_next_; }

  // Repeat for a number below the expected one; "output gap: got seq {} want {}" (invalid data)
  // above it, the expected number unchanged; otherwise Deliver and the count moves on.
  platform::IoResult<Verdict> check_output(std::uint64_t seq);
  // As check_output, the stream's first number starting its count; "stream {} gap: ...".
  platform::IoResult<Verdict> check_stream(std::uint64_t stream_id, std::uint64_t seq);
  // As check_stream for the one presence log; "presence gap: got seq {} want {}".
  platform::IoResult<Verdict> check_presence(std::uint64_t seq);

 private:
  std::uint64_t output_next_ = 0;
  std::unordered_map<std::uint64_t, std::uint64_t> stream_next_;
  std::optional<std::uint64_t> presence_next_;
};

// One chunk of a session's output, its bytes decoded.
struct OutputChunk {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
};

// One chunk of a network stream, its bytes decoded.
struct StreamChunk {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::vector<std::uint8_t> data;
};

// A reply or event as a client receives it: the decoded record of every kind it reads, or the
// envelope itself for a kind it does not ("endpoint-injected", "brain-restarted", unknown ones).
using BrokerEvent =
    std::variant<Spawned, SubscribedReply, OutputChunk, ExitEvent, SizeEvent, ViewerEvictedEvent,
                 DisplacedEvent, AppliedEvent, ErrorEvent, NetStatusReply, NetDialed, PairJoinReply,
                 NetStreamOpened, NetSent, NetStreamsReply, SessionsReply, StreamChunk,
                 NetStreamEof, NetPresenceEvent, Envelope>;

// Decodes one envelope read from the broker. An empty result is a repeat, dropped. A payload
// that does not decode, bad base64 in a chunk and a sequence gap fail with invalid data; the
// number is checked before the bytes are decoded, so a chunk with bad bytes still counts.
platform::IoResult<std::optional<BrokerEvent>> read_broker_event(Envelope envelope,
                                                                 SequenceChecker& seqs);
// The same from a frame's body (read_frame_body): chunks of output and stream data are decoded
// from the text straight into their bytes; every result and text is read_broker_event's, and a
// body that is no envelope fails as read_frame does.
platform::IoResult<std::optional<BrokerEvent>> read_broker_body(std::string_view body,
                                                                SequenceChecker& seqs);

}  // namespace qor::daemon
