// The broker's vocabulary: every request, reply and event kind of the broker pipe, the record
// each one carries with its JSON form, the error texts that requests are answered with, and the
// builders through which replies and events become envelopes.
//
// Records are plain structures described once for the JSON core: the description drives the
// object form, the array form, the defaults and which absent values are left out or written as
// null. Encoding cannot fail; decoding gives the record or the reader's message.

#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/net/attach.hpp"
#include "qor/proto/record.hpp"

namespace qor::daemon {

// ---- Kinds.

// Requests, client to broker, in the order in which the broker tests them.
enum class RequestKind : std::uint8_t {
  Spawn,
  Subscribe,
  Unsubscribe,
  Input,
  Resize,
  Kill,
  NetStatus,
  NetDial,
  NetDialLoopback,
  PairJoin,
  NetStreamOpen,
  NetStreamSend,
  NetStreams,
  Sessions,
  EndpointInput,
  NetStreamSubscribe,
  NetPresenceSubscribe,
  BrainRestart,
};

// Replies and events, broker or network host to client.
enum class EventKind : std::uint8_t {
  Spawned,
  Subscribed,
  Output,
  Exit,
  Size,
  ViewerEvicted,
  Displaced,
  Applied,
  Error,
  NetStatusReply,
  NetDialed,
  PairJoined,
  NetStreamOpened,
  NetSent,
  NetStreamsReply,
  SessionsReply,
  EndpointInjected,
  BrainRestarted,
  NetStreamData,
  NetStreamEof,
  NetPresenceEvent,
};

struct RequestKindInfo {
  RequestKind kind;
  std::string_view name;
  // False for the kinds whose payload is ignored ("net-status", "sessions", ...).
  bool has_record;
};

struct EventKindInfo {
  EventKind kind;
  std::string_view name;
  // The record's name as decoding errors spell it ("struct {record}").
  std::string_view record;
};

extern const std::array<RequestKindInfo, 18> REQUEST_KINDS;
extern const std::array<EventKindInfo, 21> EVENT_KINDS;

// Kinds are compared byte for byte: "Spawn" and "viewer-evicted" are no kinds.
std::optional<RequestKind> request_kind_from_name(std::string_view name);
std::optional<EventKind> event_kind_from_name(std::string_view name);
std::string_view request_kind_name(RequestKind kind);
std::string_view event_kind_name(EventKind kind);

// ---- Error texts of the "error" reply.

inline constexpr std::string_view NET_DISABLED_UNBOUND =
    "net disabled: this broker was bound without a network host";
inline constexpr std::string_view NET_DISABLED = "net disabled";
inline constexpr std::string_view RESIZE_CONTROLLER_EXCLUSIVE =
    "resize is controller-exclusive: only the interactive controller may resize";
inline constexpr std::string_view NET_DIAL_OP_NOT_HELD =
    "net-dial op already applied but its connection is no longer held (broker restarted); retry "
    "with a fresh op_id";
inline constexpr std::string_view DIALED_CONN_MISSING =
    "dialed connection missing from the conn table";
inline constexpr std::string_view STREAM_OPEN_OP_NOT_HELD =
    "stream-open op already applied but its stream is no longer held (broker restarted); retry "
    "with a fresh op_id";
inline constexpr std::string_view VIEWER_CAP_REACHED = "viewer cap reached";

// Prefixes followed by the inner error's text.
inline constexpr std::string_view SPAWN_FAILED = "spawn failed: ";
inline constexpr std::string_view DRAIN_FAILED = "drain failed: ";
inline constexpr std::string_view RESIZE_FAILED = "resize failed: ";
inline constexpr std::string_view KILL_FAILED = "kill failed: ";
inline constexpr std::string_view INPUT_ENQUEUE_FAILED = "input enqueue failed: ";
inline constexpr std::string_view NET_DIAL_FAILED = "net-dial failed: ";
inline constexpr std::string_view NET_STREAM_OPEN_FAILED = "net-stream-open failed: ";
inline constexpr std::string_view NET_STREAM_SEND_FAILED = "net-stream-send failed: ";
inline constexpr std::string_view BAD_NET_DIAL_ADDR = "bad net-dial addr: ";
inline constexpr std::string_view BAD_PAIR_JOIN_RESPONDER_ADDR = "bad pair-join responder_addr: ";

// "bad {kind} payload: {detail}".
std::string bad_payload(RequestKind kind, std::string_view detail);
// "bad {kind} base64: {detail}", for the kinds that carry bytes: "input", "endpoint-input" and
// "net-stream-send".
std::string bad_base64(RequestKind kind, std::string_view detail);
// "unknown command kind {kind}", the kind as received.
std::string unknown_command_kind(std::string_view kind);
std::string no_such_session(std::uint64_t session_id);
std::string no_such_stream(std::uint64_t stream_id);
std::string no_such_conn(std::uint64_t conn_id);

// ---- Session control records.

// A spawn's environment, read from an object of names and their values: each name once (a name
// repeated in the text keeps its last value), in name order. A sorted list rather than a tree,
// so that a request of hundreds of thousands of variables costs one array, not a node each.
struct EnvVars {
  std::vector<std::pair<std::string, std::string>> vars;

  bool empty() const { return vars.empty(); }
  std::size_t size() const { return vars.size(); }
  auto begin() const { return vars.begin(); }
  auto end() const { return vars.end(); }
  friend bool operator==(const EnvVars&, const EnvVars&) = default;
};

struct SpawnReq {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::string endpoint;
  std::optional<std::string> cwd;
  EnvVars env;
  std::optional<std::string> translation_binary;
};

struct Spawned {
  std::uint64_t session_id = 0;
  std::optional<std::uint32_t> pid;
};

struct KillReq {
  std::uint64_t session_id = 0;
};

struct ResizeReq {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

struct SizeEvent {
  std::uint64_t session_id = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

struct ExitEvent {
  std::uint64_t session_id = 0;
  // The exit status read as a signed 32-bit number.
  std::optional<std::int32_t> code;
};

struct ErrorEvent {
  std::string message;
};

struct SessionInfo {
  std::uint64_t session_id = 0;
  std::string endpoint;
  std::uint64_t resume_seq = 0;
  std::optional<std::string> controller_by;
};

struct SessionsReply {
  std::vector<SessionInfo> sessions;
};

struct EndpointInputReq {
  std::string endpoint;
  std::string data_b64;
};

struct EndpointInjected {
  std::string endpoint;
  bool delivered = false;
};

struct BrainRestarted {
  bool honored = false;
};

// ---- Subscription, input and output records.

struct SubscribeReq {
  std::uint64_t session_id = 0;
  std::uint64_t from_seq = 0;
  net::AttachIntent intent = net::AttachIntent::Control;
  std::optional<std::string> by;
};

// What a subscription came to. On the pipe its keys stand beside `session_id` in the reply.
struct SubscribeOutcome {
  struct Controller {
    bool operator==(const Controller&) const = default;
  };
  struct Viewer {
    bool operator==(const Viewer&) const = default;
  };
  // Not attached: `by` names the client holding control, or reads "viewer cap reached".
  struct BusyControlled {
    std::string by;
    bool operator==(const BusyControlled&) const = default;
  };
  struct TookControl {
    bool operator==(const TookControl&) const = default;
  };
  std::variant<Controller, Viewer, BusyControlled, TookControl> value;

  static SubscribeOutcome controller() { return {Controller{}}; }
  static SubscribeOutcome viewer() { return {Viewer{}}; }
  static SubscribeOutcome busy_controlled(std::string by) {
    return {BusyControlled{std::move(by)}};
  }
  static SubscribeOutcome took_control() { return {TookControl{}}; }
  // "controller", "viewer", "busy_controlled" or "took_control".
  std::string_view role() const;
  bool operator==(const SubscribeOutcome&) const = default;
};

struct SubscribedReply {
  std::uint64_t session_id = 0;
  SubscribeOutcome outcome;
};

struct UnsubscribeReq {
  std::uint64_t session_id = 0;
};

struct InputReq {
  std::uint64_t session_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool ack = true;
};

struct AppliedEvent {
  std::uint64_t session_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};

struct OutputEvent {
  std::uint64_t session_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};

struct DisplacedEvent {
  std::uint64_t session_id = 0;
  std::string by;
};

struct ViewerEvictedEvent {
  std::uint64_t session_id = 0;
};

// ---- Network status, dial and pair-join records.

struct NetStatusReply {
  bool enabled = false;
  std::optional<std::string> node_id_hex;
  // This node's address in its nested JSON form, null when there is none.
  json::Value addr;
  std::uint64_t conn_count = 0;
};

struct NetDialReq {
  // Required, null included; read as an address only once the network host is found.
  json::Value addr;
  std::optional<std::uint64_t> op_id;
};

struct NetDialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
  json::Value remote_addr;
};

struct PairJoinReq {
  std::string subnet;
  std::string code;
  std::optional<json::Value> responder_addr;
};

struct PairJoinReply {
  bool ok = false;
  // Key "class": which kind of failure ended the join; absent exactly when `ok`.
  std::optional<std::string> failure_class;
  std::optional<std::uint64_t> retry_after_secs;
  std::string detail;
};

// The replies a finished join is answered with, one per way a join ends.
PairJoinReply pair_join_succeeded(std::string_view subnet);
PairJoinReply pair_join_no_seed_holder(std::string_view cause);
PairJoinReply pair_join_wrong_code();
// "wrong-code" with the joiner's own reason (a code that was never one).
PairJoinReply pair_join_wrong_code(std::string detail);
PairJoinReply pair_join_rate_limited(std::uint64_t retry_after_secs);
PairJoinReply pair_join_responder_busy();
PairJoinReply pair_join_unknown_subnet(std::string_view subnet);
PairJoinReply pair_join_clock_skew();
PairJoinReply pair_join_other(std::string detail);

// ---- Network stream and presence records.

struct NetStreamOpenReq {
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
};

struct NetStreamOpened {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::optional<std::uint64_t> op_id;
  bool applied_now = false;
};

struct NetStreamSendReq {
  std::uint64_t stream_id = 0;
  std::string data_b64;
  std::optional<std::uint64_t> op_id;
  bool finish = false;
};

struct NetSent {
  std::uint64_t stream_id = 0;
  std::uint64_t op_id = 0;
  bool applied_now = false;
};

struct NetStreamInfo {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  std::uint64_t next_seq = 0;
  bool finished = false;
  bool initiated_locally = false;
};

struct NetStreamsReply {
  std::vector<NetStreamInfo> streams;
};

struct NetStreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};

struct NetStreamEof {
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  // Why the stream ended when it was not a clean end (a reset or a failed read); left out on a
  // clean end, so a truncated transfer is never taken for a complete one.
  std::optional<std::string> error;
};

struct NetStreamSubscribeReq {
  std::uint64_t stream_id = 0;
  std::uint64_t from_seq = 0;
};

struct NetPresenceSubscribeReq {
  std::uint64_t from_seq = 0;
};

inline constexpr std::string_view PRESENCE_CONNECTED = "connected";
inline constexpr std::string_view PRESENCE_DISCONNECTED = "disconnected";

struct NetPresenceEvent {
  std::uint64_t seq = 0;
  // "connected" or "disconnected"; a reader takes any text.
  std::string kind;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;

  NetPresenceEvent clone() const { return *this; }
};

// ---- Payloads and envelopes.

// Decodes a payload into its record; the message carries no position.
template <class R>
json::Decoded<R> decode_payload(const json::Value& payload) {
  return json::from_value<R>(payload);
}

// Wraps a record as the payload of `kind`.
template <class R>
Envelope record_envelope(std::string_view kind, const R& record) {
  return Envelope::make(std::string(kind), json::to_value(record));
}

Envelope error_envelope(std::string message);
Envelope size_event_envelope(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols);
Envelope output_event_envelope(std::uint64_t session_id, std::uint64_t seq,
                               std::span<const std::uint8_t> bytes);
Envelope applied_event_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now);
Envelope viewer_evicted_envelope(std::uint64_t session_id);
Envelope displaced_event_envelope(std::uint64_t session_id, std::string_view by);
Envelope net_dialed_envelope(std::uint64_t conn_id, std::string_view remote_id_hex,
                             std::optional<std::uint64_t> op_id, bool applied_now,
                             json::Value remote_addr);
Envelope subscribed_reply_envelope(std::uint64_t session_id, const SubscribeOutcome& outcome);
Envelope net_stream_eof_envelope(std::uint64_t stream_id, std::uint64_t next_seq,
                                 std::optional<std::string> error = std::nullopt);
Envelope net_stream_data_envelope(std::uint64_t stream_id, std::uint64_t seq,
                                  std::span<const std::uint8_t> bytes);
// The whole frames of those two events (the same text as encode_frame of the envelopes), the
// bytes encoded straight into the frame.
platform::IoResult<std::string> output_event_frame(std::uint64_t session_id, std::uint64_t seq,
                                                   std::span<const std::uint8_t> bytes);
platform::IoResult<std::string> net_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq,
                                                      std::span<const std::uint8_t> bytes);
Envelope endpoint_injected_envelope(std::string_view endpoint, bool delivered);
Envelope net_presence_event_envelope(const NetPresenceEvent& event);

}  // namespace qor::daemon

// ---- Record descriptions.

template <>
struct qor::json::Codec<qor::daemon::EnvVars> {
  static Decoded<qor::daemon::EnvVars> decode(const Value& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    qor::daemon::EnvVars out;
    out.vars.reserve(v.size());
    for (const auto& [k, e] : v.items()) {
      auto x = Codec<std::string>::decode(e);
      if (!x) return std::unexpected(std::move(x.error()));
      out.vars.emplace_back(k, std::move(*x));
    }
    // Sorted in place, with no buffer as large as the variables beside them.
    std::sort(out.vars.begin(), out.vars.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // A value built in code may name a key twice (text read by our reader cannot): the last
    // value stays, as a map's assignment leaves it.
    const auto same = [](const auto& a, const auto& b) { return a.first == b.first; };
    if (std::adjacent_find(out.vars.begin(), out.vars.end(), same) != out.vars.end()) {
      auto as_map = Codec<std::map<std::string, std::string>>::decode(v);
      if (!as_map) return std::unexpected(std::move(as_map.error()));
      out.vars.assign(as_map->begin(), as_map->end());
    }
    return out;
  }
  static Value encode(const qor::daemon::EnvVars& env) {
    Value o = Value::object();
    auto& obj = o.get_ref<Value::object_t&>();
    obj.reserve(env.size());
    for (const auto& [k, x] : env.vars) obj.emplace_back(k, Value(x));
    return o;
  }
};

#define QOR_MSG_RECORD(T, ...)                                          \
  template <>                                                           \
  struct qor::json::Record<qor::daemon::T> {                            \
    using R = qor::daemon::T;                                           \
    static constexpr auto desc = qor::json::record<R>(#T, __VA_ARGS__); \
  }

QOR_MSG_RECORD(SpawnReq, field("program", &R::program), field("args", &R::args).with_default(),
               field("rows", &R::rows), field("cols", &R::cols),
               field("endpoint", &R::endpoint).with_default(), field("cwd", &R::cwd),
               field("env", &R::env).with_default(),
               field("translation_binary", &R::translation_binary));
QOR_MSG_RECORD(Spawned, field("session_id", &R::session_id), field("pid", &R::pid));
QOR_MSG_RECORD(KillReq, field("session_id", &R::session_id));
QOR_MSG_RECORD(ResizeReq, field("session_id", &R::session_id), field("rows", &R::rows),
               field("cols", &R::cols));
QOR_MSG_RECORD(SizeEvent, field("session_id", &R::session_id), field("rows", &R::rows),
               field("cols", &R::cols));
QOR_MSG_RECORD(ExitEvent, field("session_id", &R::session_id), field("code", &R::code));
QOR_MSG_RECORD(ErrorEvent, field("message", &R::message));
QOR_MSG_RECORD(SessionInfo, field("session_id", &R::session_id),
               field("endpoint", &R::endpoint).with_default(),
               field("resume_seq", &R::resume_seq).with_default(),
               field("controller_by", &R::controller_by));
QOR_MSG_RECORD(SessionsReply, field("sessions", &R::sessions).with_default());
QOR_MSG_RECORD(EndpointInputReq, field("endpoint", &R::endpoint), field("data_b64", &R::data_b64));
QOR_MSG_RECORD(EndpointInjected, field("endpoint", &R::endpoint),
               field("delivered", &R::delivered));
QOR_MSG_RECORD(BrainRestarted, field("honored", &R::honored));

QOR_MSG_RECORD(SubscribeReq, field("session_id", &R::session_id), field("from_seq", &R::from_seq),
               field("intent", &R::intent).with_default(), field("by", &R::by).omit_if_none());
QOR_MSG_RECORD(UnsubscribeReq, field("session_id", &R::session_id));
QOR_MSG_RECORD(InputReq, field("session_id", &R::session_id), field("data_b64", &R::data_b64),
               field("op_id", &R::op_id).omit_if_none(), field("ack", &R::ack).with_default());
QOR_MSG_RECORD(AppliedEvent, field("session_id", &R::session_id), field("op_id", &R::op_id),
               field("applied_now", &R::applied_now).with_default());
QOR_MSG_RECORD(OutputEvent, field("session_id", &R::session_id), field("seq", &R::seq),
               field("data_b64", &R::data_b64));
QOR_MSG_RECORD(DisplacedEvent, field("session_id", &R::session_id), field("by", &R::by));
QOR_MSG_RECORD(ViewerEvictedEvent, field("session_id", &R::session_id));

QOR_MSG_RECORD(NetStatusReply, field("enabled", &R::enabled),
               field("node_id_hex", &R::node_id_hex).omit_if_none(),
               field("addr", &R::addr).with_default(),
               field("conn_count", &R::conn_count).with_default());
QOR_MSG_RECORD(NetDialReq, field("addr", &R::addr), field("op_id", &R::op_id));
QOR_MSG_RECORD(NetDialed, field("conn_id", &R::conn_id), field("remote_id_hex", &R::remote_id_hex),
               field("op_id", &R::op_id).omit_if_none(),
               field("applied_now", &R::applied_now).with_default(),
               field("remote_addr", &R::remote_addr).with_default());
QOR_MSG_RECORD(PairJoinReq, field("subnet", &R::subnet), field("code", &R::code),
               field("responder_addr", &R::responder_addr));
QOR_MSG_RECORD(PairJoinReply, field("ok", &R::ok), field("class", &R::failure_class).omit_if_none(),
               field("retry_after_secs", &R::retry_after_secs).omit_if_none(),
               field("detail", &R::detail).with_default());

QOR_MSG_RECORD(NetStreamOpenReq, field("conn_id", &R::conn_id), field("op_id", &R::op_id));
QOR_MSG_RECORD(NetStreamOpened, field("stream_id", &R::stream_id), field("conn_id", &R::conn_id),
               field("op_id", &R::op_id).omit_if_none(),
               field("applied_now", &R::applied_now).with_default());
QOR_MSG_RECORD(NetStreamSendReq, field("stream_id", &R::stream_id), field("data_b64", &R::data_b64),
               field("op_id", &R::op_id), field("finish", &R::finish).with_default());
QOR_MSG_RECORD(NetSent, field("stream_id", &R::stream_id), field("op_id", &R::op_id),
               field("applied_now", &R::applied_now).with_default());
QOR_MSG_RECORD(NetStreamInfo, field("stream_id", &R::stream_id), field("conn_id", &R::conn_id),
               field("remote_id_hex", &R::remote_id_hex), field("next_seq", &R::next_seq),
               field("finished", &R::finished).with_default(),
               field("initiated_locally", &R::initiated_locally).with_default());
QOR_MSG_RECORD(NetStreamsReply, field("streams", &R::streams).with_default());
QOR_MSG_RECORD(NetStreamData, field("stream_id", &R::stream_id), field("seq", &R::seq),
               field("data_b64", &R::data_b64));
QOR_MSG_RECORD(NetStreamEof, field("stream_id", &R::stream_id), field("next_seq", &R::next_seq),
               field("error", &R::error).omit_if_none());
QOR_MSG_RECORD(NetStreamSubscribeReq, field("stream_id", &R::stream_id),
               field("from_seq", &R::from_seq));
QOR_MSG_RECORD(NetPresenceSubscribeReq, field("from_seq", &R::from_seq));
QOR_MSG_RECORD(NetPresenceEvent, field("seq", &R::seq), field("kind", &R::kind),
               field("conn_id", &R::conn_id), field("remote_id_hex", &R::remote_id_hex));

#undef QOR_MSG_RECORD

// The reply to "subscribe" has no array form: its outcome's keys ("role", and "by" for a busy
// session) stand beside `session_id` in one object.
template <>
struct qor::json::Codec<qor::daemon::SubscribedReply> {
  static Decoded<qor::daemon::SubscribedReply> decode(const Value& v);
  static Value encode(const qor::daemon::SubscribedReply& r);
};
