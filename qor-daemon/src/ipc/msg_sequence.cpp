// The client's reader of numbered broker events: it decodes output, stream and presence events,
// drops repeats and refuses gaps in their sequence numbers.

#include "qor/daemon/ipc/msg_sequence.hpp"

#include <fmt/format.h>

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {
namespace {

using platform::IoError;
using platform::IoResult;
using Verdict = SequenceChecker::Verdict;

// Moves `next` on for a deliverable number; `gap` words the error for one above it.
template <class Gap>
IoResult<Verdict> advance(std::uint64_t& next, std::uint64_t seq, Gap gap) {
  // With `next` at 5, a 4 is a repeat, 5 is delivered and moves `next` to 6, and 7 is a gap.
  // Neither a repeat nor a gap changes `next`.
  if (seq < next) return Verdict::Repeat;
  // The text is built only on this path, and while `next` still holds the awaited number that the
  // callers' lambdas print by reference.
  if (seq > next) return platform::io_fail(IoError::invalid_data(gap()));
  next = seq + 1;
  return Verdict::Deliver;
}

// Turns the decoder's text error into an IoError of the invalid-data sort, so callers have one
// error type to pass on.
template <class R>
IoResult<R> decode(const Envelope& env) {
  auto r = decode_payload<R>(env.payload);
  if (!r) return platform::io_fail(IoError::invalid_data(std::move(r.error())));
  return std::move(*r);
}

// The strict path's base64 step; the fast path in read_broker_body appends into the chunk directly
// and does not come through here.
IoResult<std::vector<std::uint8_t>> decode_bytes(const std::string& text) {
  auto bytes = proto::decode_b64(text);
  if (!bytes) return platform::io_fail(IoError::invalid_data(std::move(bytes.error())));
  return std::move(*bytes);
}

// For events without a sequence number: no SequenceChecker is involved, so a repeated one is
// delivered again.
template <class R>
IoResult<std::optional<BrokerEvent>> plain(const Envelope& env) {
  auto r = decode<R>(env);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<BrokerEvent>(std::move(*r));
}

// A numbered event: decoded, checked against its expected number, then finished by `make`
// (which decodes the bytes) only when it is to be delivered.
template <class R, class Check, class Make>
IoResult<std::optional<BrokerEvent>> numbered(const Envelope& env, Check check, Make make) {
  auto ev = decode<R>(env);
  if (!ev) return std::unexpected(std::move(ev.error()));
  auto verdict = check(*ev);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // An empty optional inside a successful result means "nothing to deliver", which callers must
  // keep apart from an error.
  if (*verdict == Verdict::Repeat) return std::optional<BrokerEvent>();
  // The number has already been counted at this point, so bad base64 on this path returns an error
  // with the expected number moved on.
  auto out = make(std::move(*ev));
  if (!out) return std::unexpected(std::move(out.error()));
  return std::optional<BrokerEvent>(std::move(*out));
}

}  // namespace

// One counter serves all output, whatever the session. It is not seeded from the first event, so
// that event has to match the value output_next_ already holds.
IoResult<Verdict> SequenceChecker::check_output(std::uint64_t seq) {
  return advance(output_next_, seq,
                 [&] { return fmt::format("output gap: got seq {} want {}", seq, output_next_); });
}

// Each stream has its own counter, so a gap in one stream leaves the others' counts alone.
IoResult<Verdict> SequenceChecker::check_stream(std::uint64_t stream_id, std::uint64_t seq) {
  // try_emplace leaves an existing entry as it is. For a new stream it stores the number just
  // received, so a first event numbered 40 equals its own expectation, is delivered, and makes 41
  // the next one wanted.
  auto [it, inserted] = stream_next_.try_emplace(stream_id, seq);
  (void)inserted;
  std::uint64_t& next = it->second;
  return advance(next, seq, [&] {
    return fmt::format("stream {} gap: got seq {} want {}", stream_id, seq, next);
  });
}

// One counter covers all presence events, whoever they concern.
IoResult<Verdict> SequenceChecker::check_presence(std::uint64_t seq) {
  // The first event sets the starting point, as for a new stream: a client that joins late accepts
  // whatever number comes first and demands an unbroken run from there.
  if (!presence_next_) presence_next_ = seq;
  return advance(*presence_next_, seq, [&] {
    return fmt::format("presence gap: got seq {} want {}", seq, *presence_next_);
  });
}

// The strict path: it works on a fully decoded envelope and decides by kind whether the sequence
// counts are consulted. Three kinds are numbered; the rest pass without touching `seqs`.
IoResult<std::optional<BrokerEvent>> read_broker_event(Envelope envelope, SequenceChecker& seqs) {
  auto kind = event_kind_from_name(envelope.kind);
  // An unknown kind is no error, so a client can still receive events it has no record for.
  if (!kind) return std::optional<BrokerEvent>(std::move(envelope));
  switch (*kind) {
    case EventKind::Output:
      return numbered<OutputEvent>(
          envelope, [&](const OutputEvent& ev) { return seqs.check_output(ev.seq); },
          [](OutputEvent ev) -> IoResult<BrokerEvent> {
            auto bytes = decode_bytes(ev.data_b64);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            return OutputChunk{ev.session_id, ev.seq, std::move(*bytes)};
          });
    case EventKind::NetStreamData:
      return numbered<NetStreamData>(
          envelope,
          [&](const NetStreamData& ev) { return seqs.check_stream(ev.stream_id, ev.seq); },
          [](NetStreamData ev) -> IoResult<BrokerEvent> {
            auto bytes = decode_bytes(ev.data_b64);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            return StreamChunk{ev.stream_id, ev.seq, std::move(*bytes)};
          });
    case EventKind::NetPresenceEvent:
      return numbered<NetPresenceEvent>(
          envelope, [&](const NetPresenceEvent& ev) { return seqs.check_presence(ev.seq); },
          [](NetPresenceEvent ev) -> IoResult<BrokerEvent> { return ev; });
    case EventKind::Spawned:
      return plain<Spawned>(envelope);
    case EventKind::Subscribed:
      return plain<SubscribedReply>(envelope);
    case EventKind::Exit:
      return plain<ExitEvent>(envelope);
    case EventKind::Size:
      return plain<SizeEvent>(envelope);
    case EventKind::ViewerEvicted:
      return plain<ViewerEvictedEvent>(envelope);
    case EventKind::Displaced:
      return plain<DisplacedEvent>(envelope);
    case EventKind::Applied:
      return plain<AppliedEvent>(envelope);
    case EventKind::Error:
      return plain<ErrorEvent>(envelope);
    case EventKind::NetStatusReply:
      return plain<NetStatusReply>(envelope);
    case EventKind::NetDialed:
      return plain<NetDialed>(envelope);
    case EventKind::PairJoined:
      return plain<PairJoinReply>(envelope);
    case EventKind::NetStreamOpened:
      return plain<NetStreamOpened>(envelope);
    case EventKind::NetSent:
      return plain<NetSent>(envelope);
    case EventKind::NetStreamsReply:
      return plain<NetStreamsReply>(envelope);
    case EventKind::SessionsReply:
      return plain<SessionsReply>(envelope);
    case EventKind::NetStreamEof:
      return plain<NetStreamEof>(envelope);
    // Named here instead of caught by a default, so a compiler's switch warning can point out a
    // newly added kind.
    case EventKind::EndpointInjected:
    case EventKind::BrainRestarted:
      break;
  }
  // Kinds with a writer only are handed on as they came.
  return std::optional<BrokerEvent>(std::move(envelope));
}

IoResult<std::optional<BrokerEvent>> read_broker_body(std::string_view body,
                                                      SequenceChecker& seqs) {
  // A chunk's bytes are decoded before its number is checked: a text the decoder refuses (bad
  // base64, or an escape the strict reader would undo) then goes to the strict path with the
  // count untouched, which gives every text and verdict as it would. Only a repeat, which is
  // dropped, costs a decoding it did not need.
  if (auto head = peek_frame_head(body)) {
    // Only the two kinds that carry bytes have a fast path; any other kind falls through to the
    // full decoding at the end.
    if (head->kind == event_kind_name(EventKind::Output)) {
      if (auto v = fast_b64_payload<OutputEvent>(body, *head)) {
        // The record supplies only the ids here; the base64 text is taken from its own field
        // beside the record, and the chunk's bytes start empty.
        OutputChunk c{v->record.session_id, v->record.seq, {}};
        // On failure the half-filled chunk is dropped and control falls out of the nested ifs to
        // the strict path, which words the error.
        if (proto::decode_b64_append(v->data_b64, c.data)) {
          // Once the number is checked, every branch must return. Falling through after a delivery
          // would check the number again: 5 would have moved the count to 6, so the strict path
          // would take the same 5 for a repeat and lose the event.
          auto verdict = seqs.check_output(c.seq);
          if (!verdict) return std::unexpected(std::move(verdict.error()));
          if (*verdict == Verdict::Repeat) return std::optional<BrokerEvent>();
          return std::optional<BrokerEvent>(std::move(c));
        }
      }
    } else if (head->kind == event_kind_name(EventKind::NetStreamData)) {
      if (auto v = fast_b64_payload<NetStreamData>(body, *head)) {
        StreamChunk c{v->record.stream_id, v->record.seq, {}};
        if (proto::decode_b64_append(v->data_b64, c.data)) {
          auto verdict = seqs.check_stream(c.stream_id, c.seq);
          if (!verdict) return std::unexpected(std::move(verdict.error()));
          if (*verdict == Verdict::Repeat) return std::optional<BrokerEvent>();
          return std::optional<BrokerEvent>(std::move(c));
        }
      }
    }
  }
  // Reached by the other kinds, by a head that could not be peeked, and by chunks the fast path
  // gave up on before counting them.
  auto env = decode_envelope(body);
  if (!env) return platform::io_fail(IoError::invalid_data(std::move(env.error())));
  return read_broker_event(std::move(*env), seqs);
}

}  // namespace qor::daemon
