// The kind table, the error texts and the shared decoding rules every broker record follows.

#include <set>
#include <string_view>
#include <vector>

#include "msg_test_support.hpp"

namespace qor::daemon {
namespace {

using testing::v;

// Each entry must sit at the index its enum value casts to, and its name must look up to that same
// kind. Inserting a kind in the middle of the enum but not of the table, or the other way round,
// shifts the later entries and fails here. Names from both tables go into one set, so a single
// size check covers duplicates within a table and across the two.
TEST(MsgKinds, tables_hold_every_kind_once_in_broker_order) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < REQUEST_KINDS.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(REQUEST_KINDS[i].kind), i);
    EXPECT_EQ(request_kind_from_name(REQUEST_KINDS[i].name), REQUEST_KINDS[i].kind);
    names.insert(REQUEST_KINDS[i].name);
  }
  for (std::size_t i = 0; i < EVENT_KINDS.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(EVENT_KINDS[i].kind), i);
    EXPECT_EQ(event_kind_from_name(EVENT_KINDS[i].name), EVENT_KINDS[i].kind);
    names.insert(EVENT_KINDS[i].name);
  }
  // A set drops repeats, so 39 names remain only if no name occurs twice; one name shared by a
  // request and an event would leave 38. A new kind has to raise this sum as well as extend the
  // matching list below.
  EXPECT_EQ(names.size(), 18u + 21u);
  EXPECT_EQ(REQUEST_KINDS.front().name, "spawn");
  EXPECT_EQ(REQUEST_KINDS.back().name, "brain-restart");

  // Every name in its place: the dispatcher and the peers depend on both.
  const std::vector<std::string_view> requests = {"spawn",
                                                  "subscribe",
                                                  "unsubscribe",
                                                  "input",
                                                  "resize",
                                                  "kill",
                                                  "net-status",
                                                  "net-dial",
                                                  "net-dial-loopback",
                                                  "pair-join",
                                                  "net-stream-open",
                                                  "net-stream-send",
                                                  "net-streams",
                                                  "sessions",
                                                  "endpoint-input",
                                                  "net-stream-subscribe",
                                                  "net-presence-subscribe",
                                                  "brain-restart"};
  // viewer_evicted is spelled with an underscore while the other multi-word names here use
  // hyphens. The spelling is part of the wire text, so making it uniform would break peers that
  // match on it.
  const std::vector<std::string_view> events = {"spawned",
                                                "subscribed",
                                                "output",
                                                "exit",
                                                "size",
                                                "viewer_evicted",
                                                "displaced",
                                                "applied",
                                                "error",
                                                "net-status-reply",
                                                "net-dialed",
                                                "pair-joined",
                                                "net-stream-opened",
                                                "net-sent",
                                                "net-streams-reply",
                                                "sessions-reply",
                                                "endpoint-injected",
                                                "brain-restarted",
                                                "net-stream-data",
                                                "net-stream-eof",
                                                "net-presence-event"};
  // Comparing whole vectors checks count, order and spelling at once. The loops above prove only
  // that each table agrees with its own enum, so reordering both together would pass there and
  // fail here.
  std::vector<std::string_view> got_requests, got_events;
  for (const auto& k : REQUEST_KINDS) got_requests.push_back(k.name);
  for (const auto& k : EVENT_KINDS) got_events.push_back(k.name);
  EXPECT_EQ(got_requests, requests);
  EXPECT_EQ(got_events, events);
}

TEST(MsgKinds, kinds_match_byte_for_byte) {
  // Most of these are near misses: a changed letter case, a trailing space, or a hyphen and an
  // underscore swapped. viewer-evicted is refused because the table name has an underscore,
  // net_dial because the table name has a hyphen. Both lookups must come back empty for each.
  for (const char* name : {"Spawn", "SPAWN", "spawn ", "viewer-evicted", "hello", "", "net_dial"}) {
    EXPECT_FALSE(request_kind_from_name(name)) << name;
    EXPECT_FALSE(event_kind_from_name(name)) << name;
  }
  EXPECT_EQ(event_kind_from_name("viewer_evicted"), EventKind::ViewerEvicted);
  EXPECT_EQ(request_kind_from_name("net-presence-subscribe"), RequestKind::NetPresenceSubscribe);
}

// Comparing the complete set catches a has_record flag in either direction: one wrongly cleared
// adds a name, one wrongly set removes a name. A request with even a single field, such as kill,
// must stay out of this set.
TEST(MsgKinds, kinds_without_a_record_are_the_five_that_ignore_their_payload) {
  std::set<std::string_view> without;
  for (const auto& k : REQUEST_KINDS)
    if (!k.has_record) without.insert(k.name);
  EXPECT_EQ(without, (std::set<std::string_view>{"net-status", "net-dial-loopback", "net-streams",
                                                 "sessions", "brain-restart"}));
}

// The helpers put the wire name into the text, not the enum spelling:
// RequestKind::NetStreamSubscribe becomes net-stream-subscribe. unknown_command_kind takes raw
// text instead, since an unknown name has no enum value to pass, and repeats it with its letter
// case unchanged.
TEST(MsgErrors, texts_name_the_kind_and_carry_the_detail) {
  const std::pair<std::string, std::string> cases[] = {
      {bad_payload(RequestKind::Spawn, "missing field `program`"),
       "bad spawn payload: missing field `program`"},
      {bad_payload(RequestKind::NetStreamSubscribe, "x"), "bad net-stream-subscribe payload: x"},
      {bad_payload(RequestKind::NetPresenceSubscribe, "x"),
       "bad net-presence-subscribe payload: x"},
      {bad_payload(RequestKind::EndpointInput, "x"), "bad endpoint-input payload: x"},
      {bad_base64(RequestKind::Input, "Invalid padding"), "bad input base64: Invalid padding"},
      {bad_base64(RequestKind::EndpointInput, "y"), "bad endpoint-input base64: y"},
      {bad_base64(RequestKind::NetStreamSend, "y"), "bad net-stream-send base64: y"},
      {unknown_command_kind("Spawn"), "unknown command kind Spawn"},
      {unknown_command_kind("hello"), "unknown command kind hello"},
      {no_such_session(7), "no such session 7"},
      {no_such_stream(99), "no such stream 99"},
      {no_such_conn(2), "no such conn 2"},
      {std::string(NET_DISABLED_UNBOUND),
       "net disabled: this broker was bound without a network host"},
      {std::string(NET_DISABLED), "net disabled"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

// The payload is checked as exact JSON text and then decoded back into ErrorEvent, so the builder
// and the reader have to agree on the field name.
TEST(MsgErrors, error_envelope_carries_the_message) {
  auto e = error_envelope("no such session 3");
  EXPECT_EQ(e.kind, "error");
  EXPECT_EQ(e.protocol_version, 1u);
  EXPECT_EQ(json::dump(e.payload), R"({"message":"no such session 3"})");
  EXPECT_EQ(decode_payload<ErrorEvent>(e.payload).value().message, "no such session 3");
}

// The shared rules, shown on the one-field readers and on a record with a JSON-value field.
TEST(MsgDecoding, shared_rules_for_every_record) {
  // "Invalid type" reports the wrong sort of JSON value, while "invalid value" reports an integer
  // outside the field's range, so 1.0 and -1 get different texts for the same u64. A whole float
  // is still a float: 1e3 is reported as 1000.0 and is not converted to 1000. Too many array
  // elements and too few have separate texts, and the latter says "1 element" in the singular.
  testing::expect_refusals<KillReq>({
      {"null", "invalid type: null, expected struct KillReq"},
      {"true", "invalid type: boolean `true`, expected struct KillReq"},
      {"3", "invalid type: integer `3`, expected struct KillReq"},
      {"-3", "invalid type: integer `-3`, expected struct KillReq"},
      {"1.5", "invalid type: floating point `1.5`, expected struct KillReq"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct KillReq)"},
      {"[3,4]", "invalid length 2, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct KillReq with 1 element"},
      {"{}", "missing field `session_id`"},
      {R"({"session_id":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"session_id":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"session_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"session_id":"1"})", "invalid type: string \"1\", expected u64"},
  });
  // The same failures on other records differ only in the struct name, which shows that the texts
  // come from shared rules and not from KillReq itself.
  testing::expect_refusals<UnsubscribeReq>(
      {{"null", "invalid type: null, expected struct UnsubscribeReq"},
       {"[]", "invalid length 0, expected struct UnsubscribeReq with 1 element"}});
  testing::expect_refusals<ViewerEvictedEvent>(
      {{"false", "invalid type: boolean `false`, expected struct ViewerEvictedEvent"}});

  // An array fills the fields by position, so [3] sets session_id. In the object form that
  // follows, force and x are unknown keys and are skipped whatever they hold, which lets a peer
  // send extra fields without being refused.
  EXPECT_EQ(decode_payload<KillReq>(v("[3]")).value().session_id, 3u);
  EXPECT_EQ(
      decode_payload<KillReq>(v(R"({"session_id":3,"force":true,"x":[{}]})")).value().session_id,
      3u);
  // A key repeated in the text has collapsed into its last value before the record sees it.
  EXPECT_EQ(decode_payload<KillReq>(v(R"({"session_id":1,"session_id":2})")).value().session_id,
            2u);
  // The largest u64 must arrive exactly. Passing it through a double would round it up to
  // 18446744073709551616, which no longer fits the field.
  EXPECT_EQ(decode_payload<KillReq>(v(R"({"session_id":18446744073709551615})")).value().session_id,
            18446744073709551615u);
}

// ResizeReq's fields run session_id, rows, cols, yet the first case reports cols, because values
// are checked in the order of the input's keys and not of the fields. Missing fields are reported
// after that, in field order: {"rows":1} lacks both session_id and cols, and session_id is the one
// named.
TEST(MsgDecoding, first_failing_value_ends_decoding_in_key_order) {
  // The unknown key is skipped; the first known bad value wins over a later one and over a
  // missing required field.
  testing::expect_refusals<ResizeReq>({
      {R"({"cols":-1,"rows":"x"})", "invalid value: integer `-1`, expected u16"},
      {R"({"junk":{},"rows":"x"})", "invalid type: string \"x\", expected u16"},
      {R"({"rows":1})", "missing field `session_id`"},
  });
}

}  // namespace
}  // namespace qor::daemon
