// Envelopes of a subscription's life: the subscribe reply, output (written straight from its
// bytes), applied input, displacement and a viewer's eviction.

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {
namespace {

// Writes a subscription's events as envelopes or ready frames, and converts the subscribe reply to
// and from JSON. The outcome is a variant whose index picks the role name here, so this order has
// to follow the order of the variant's alternatives. In JSON the outcome lies flat beside the
// session id, as a role string and, for a busy session, the holder's name. The decoder compares
// the same strings one by one, so a new role needs a change there as well as here.
constexpr std::array<std::string_view, 4> ROLE_NAMES{"controller", "viewer", "busy_controlled",
                                                     "took_control"};

}  // namespace

// An outcome whose variant index is 3 reads as "took_control".
std::string_view SubscribeOutcome::role() const {
  return ROLE_NAMES[value.index()];
}

Envelope subscribed_reply_envelope(std::uint64_t session_id, const SubscribeOutcome& outcome) {
  return record_envelope("subscribed", SubscribedReply{session_id, outcome});
}

Envelope output_event_envelope(std::uint64_t session_id, std::uint64_t seq,
                               std::span<const std::uint8_t> bytes) {
  // Built by hand rather than through the record: this is the one event on the output path, and
  // the base64 text goes straight into the value instead of through a temporary record.
  json::Value o = json::Value::object();
  auto& obj = o.get_ref<json::Value::object_t&>();
  // Room for the three fields below, so that adding them does not regrow the object's storage.
  obj.reserve(3);
  obj.emplace_back("session_id", session_id);
  obj.emplace_back("seq", seq);
  std::string text;
  proto::encode_b64_to(bytes, text);
  obj.emplace_back("data_b64", std::move(text));
  // `obj` refers into `o`, so `o` may be moved away only after the last field is in.
  return Envelope::make("output", std::move(o));
}

// The record's base64 field stays empty because the raw bytes are passed beside it for the frame
// writer to encode.
platform::IoResult<std::string> output_event_frame(std::uint64_t session_id, std::uint64_t seq,
                                                   std::span<const std::uint8_t> bytes) {
  return encode_b64_frame("output", OutputEvent{session_id, seq, {}}, bytes);
}

Envelope applied_event_envelope(std::uint64_t session_id, std::uint64_t op_id, bool applied_now) {
  return record_envelope("applied", AppliedEvent{session_id, op_id, applied_now});
}

Envelope viewer_evicted_envelope(std::uint64_t session_id) {
  return record_envelope("viewer_evicted", ViewerEvictedEvent{session_id});
}

Envelope displaced_event_envelope(std::uint64_t session_id, std::string_view by) {
  return record_envelope("displaced", DisplacedEvent{session_id, std::string(by)});
}

}  // namespace qor::daemon

namespace qor::json {

// Accepts the fields in any order and ignores unknown keys. Role and holder are only remembered in
// the loop, because "by" can come before the role that gives it meaning. The pointers stay valid
// as `v` is not changed meanwhile.
Decoded<daemon::SubscribedReply> Codec<daemon::SubscribedReply>::decode(const Value& v) {
  if (!v.is_object()) return invalid_type(v, "struct SubscribedReply");
  daemon::SubscribedReply out;
  const Value* session_id = nullptr;
  const Value* role = nullptr;
  const Value* by = nullptr;
  for (const auto& [key, val] : v.get_ref<const Value::object_t&>()) {
    if (key == "session_id") {
      // Decoded as it is met, like every other record field.
      auto id = from_value<std::uint64_t>(val);
      if (!id) return std::unexpected(std::move(id.error()));
      out.session_id = *id;
      // Serves only as a mark that the field was seen; the id's value could not tell, as 0 may be
      // a real one.
      session_id = &val;
    } else if (key == "role") {
      role = &val;
    } else if (key == "by") {
      by = &val;
    }
  }
  if (!session_id) return missing_field("session_id");
  if (!role) return missing_field("role");
  if (!role->is_string()) return invalid_type(*role, "variant identifier");
  const auto& name = role->get_ref<const std::string&>();
  if (name == "controller") {
    out.outcome = daemon::SubscribeOutcome::controller();
  } else if (name == "viewer") {
    out.outcome = daemon::SubscribeOutcome::viewer();
  } else if (name == "took_control") {
    out.outcome = daemon::SubscribeOutcome::took_control();
  } else if (name == "busy_controlled") {
    // The holder is required for this role alone. With any other role a "by" field is not looked
    // at, even if it is of the wrong type.
    if (!by) return missing_field("by");
    auto text = from_value<std::string>(*by);
    if (!text) return std::unexpected(std::move(text.error()));
    out.outcome = daemon::SubscribeOutcome::busy_controlled(std::move(*text));
  } else {
    // Passes on the same table the encoder writes from, so the error's list of roles keeps in step
    // with it.
    return unknown_variant(name, daemon::ROLE_NAMES);
  }
  return out;
}

Value Codec<daemon::SubscribedReply>::encode(const daemon::SubscribedReply& r) {
  Value o = Value::object();
  auto& obj = o.get_ref<Value::object_t&>();
  obj.emplace_back("session_id", r.session_id);
  obj.emplace_back("role", std::string(r.outcome.role()));
  // Writes "by" exactly where the decoder demands it, so
  // {"session_id":7,"role":"busy_controlled","by":"x"} survives a round trip.
  if (const auto* busy = std::get_if<daemon::SubscribeOutcome::BusyControlled>(&r.outcome.value))
    obj.emplace_back("by", busy->by);
  return o;
}

}  // namespace qor::json
