// The broker's request and event kind names, and the error texts and envelopes with which
// requests are refused.

#include <fmt/format.h>

#include "qor/daemon/ipc/msg.hpp"

namespace qor::daemon {

// Ties the broker's request and event kinds to the names they carry on the wire, and words the
// errors with which requests are refused. Going from a name to a kind scans a table, while going
// from a kind to a name indexes the same table by the enumerator's value, so the rows have to
// stand in enumerator order. The text builders return plain strings, and error_envelope wraps such
// a string as an event for the client.
const std::array<RequestKindInfo, 18> REQUEST_KINDS{{
    {RequestKind::Spawn, "spawn", true},
    {RequestKind::Subscribe, "subscribe", true},
    {RequestKind::Unsubscribe, "unsubscribe", true},
    {RequestKind::Input, "input", true},
    {RequestKind::Resize, "resize", true},
    {RequestKind::Kill, "kill", true},
    {RequestKind::NetStatus, "net-status", false},
    {RequestKind::NetDial, "net-dial", true},
    {RequestKind::NetDialLoopback, "net-dial-loopback", false},
    {RequestKind::PairJoin, "pair-join", true},
    {RequestKind::NetStreamOpen, "net-stream-open", true},
    {RequestKind::NetStreamSend, "net-stream-send", true},
    {RequestKind::NetStreams, "net-streams", false},
    {RequestKind::Sessions, "sessions", false},
    {RequestKind::EndpointInput, "endpoint-input", true},
    {RequestKind::NetStreamSubscribe, "net-stream-subscribe", true},
    {RequestKind::NetPresenceSubscribe, "net-presence-subscribe", true},
    {RequestKind::BrainRestart, "brain-restart", false},
}};

// Row order matters here as it does for the requests: event_kind_name takes the enumerator's value
// as the index. A kind inserted in the middle of the enum but added at the end here would shift
// the names of those between. The array size has to grow with the rows, since a size larger than
// the list leaves default-filled entries at the end.
const std::array<EventKindInfo, 21> EVENT_KINDS{{
    {EventKind::Spawned, "spawned", "Spawned"},
    {EventKind::Subscribed, "subscribed", "SubscribedReply"},
    {EventKind::Output, "output", "OutputEvent"},
    {EventKind::Exit, "exit", "ExitEvent"},
    {EventKind::Size, "size", "SizeEvent"},
    {EventKind::ViewerEvicted, "viewer_evicted", "ViewerEvictedEvent"},
    {EventKind::Displaced, "displaced", "DisplacedEvent"},
    {EventKind::Applied, "applied", "AppliedEvent"},
    {EventKind::Error, "error", "ErrorEvent"},
    {EventKind::NetStatusReply, "net-status-reply", "NetStatusReply"},
    {EventKind::NetDialed, "net-dialed", "NetDialed"},
    {EventKind::PairJoined, "pair-joined", "PairJoinReply"},
    {EventKind::NetStreamOpened, "net-stream-opened", "NetStreamOpened"},
    {EventKind::NetSent, "net-sent", "NetSent"},
    {EventKind::NetStreamsReply, "net-streams-reply", "NetStreamsReply"},
    {EventKind::SessionsReply, "sessions-reply", "SessionsReply"},
    {EventKind::EndpointInjected, "endpoint-injected", "EndpointInjected"},
    {EventKind::BrainRestarted, "brain-restarted", "BrainRestarted"},
    {EventKind::NetStreamData, "net-stream-data", "NetStreamData"},
    {EventKind::NetStreamEof, "net-stream-eof", "NetStreamEof"},
    {EventKind::NetPresenceEvent, "net-presence-event", "NetPresenceEvent"},
}};

// The comparison is exact, so "Spawn" does not find "spawn". An unlisted or empty name gives
// nullopt, never a default kind.
std::optional<RequestKind> request_kind_from_name(std::string_view name) {
  for (const auto& k : REQUEST_KINDS) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

// read_broker_event counts on nullopt for an unlisted name: it then hands the envelope on
// undecoded instead of failing.
std::optional<EventKind> event_kind_from_name(std::string_view name) {
  for (const auto& k : EVENT_KINDS) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

// Requires a kind that has a row, because the index is not range-checked.
std::string_view request_kind_name(RequestKind kind) {
  return REQUEST_KINDS[static_cast<std::size_t>(kind)].name;
}

// read_broker_body compares a peeked frame head with this name, so the table row also decides
// which frames take its fast path.
std::string_view event_kind_name(EventKind kind) {
  return EVENT_KINDS[static_cast<std::size_t>(kind)].name;
}

// For Resize and the detail "missing field" this gives "bad resize payload: missing field".
std::string bad_payload(RequestKind kind, std::string_view detail) {
  return fmt::format("bad {} payload: {}", request_kind_name(kind), detail);
}

std::string bad_base64(RequestKind kind, std::string_view detail) {
  return fmt::format("bad {} base64: {}", request_kind_name(kind), detail);
}

// Takes the text as received, since a name without a row has no RequestKind to pass.
std::string unknown_command_kind(std::string_view kind) {
  return fmt::format("unknown command kind {}", kind);
}

std::string no_such_session(std::uint64_t session_id) {
  return fmt::format("no such session {}", session_id);
}

std::string no_such_stream(std::uint64_t stream_id) {
  return fmt::format("no such stream {}", stream_id);
}

std::string no_such_conn(std::uint64_t conn_id) {
  return fmt::format("no such conn {}", conn_id);
}

// The kind string has to equal the Error row's name, or event_kind_from_name would not lead a
// reader to ErrorEvent.
Envelope error_envelope(std::string message) {
  return record_envelope("error", ErrorEvent{std::move(message)});
}

}  // namespace qor::daemon
