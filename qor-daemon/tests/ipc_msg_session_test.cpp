// Session control records: spawn, spawned, kill, resize, size, exit, error, sessions,
// endpoint input and brain restart.

#include "msg_test_support.hpp"

namespace qor::daemon {
namespace {

using testing::expect_readings;
using testing::expect_refusals;
using testing::v;

// The object omits args, but the array has to spell it out as [] because rows and cols are found
// by position. Both must end in the same record. An omitted endpoint becomes an empty string,
// whereas cwd and translation_binary hold no value at all.
TEST(SpawnReq, minimal_request_takes_every_default) {
  for (const char* text :
       {R"({"program":"cmd.exe","rows":24,"cols":80})", R"(["cmd.exe",[],24,80])"}) {
    auto r = decode_payload<SpawnReq>(v(text));
    ASSERT_TRUE(r) << text << ": " << r.error();
    EXPECT_EQ(r->program, "cmd.exe");
    EXPECT_TRUE(r->args.empty());
    EXPECT_EQ(r->rows, 24);
    EXPECT_EQ(r->cols, 80);
    EXPECT_EQ(r->endpoint, "");
    EXPECT_FALSE(r->cwd);
    EXPECT_TRUE(r->env.empty());
    EXPECT_FALSE(r->translation_binary);
  }
}

// Writing puts out each of the eight fields, with null for an unset cwd or translation_binary, and
// sorts env by key: B then A comes back as A then B. The record accepts rows up to the u16 maximum
// of 65535 and a cols of 0, so any lower limit on the size has to be enforced elsewhere.
TEST(SpawnReq, full_request_in_both_forms) {
  expect_readings<SpawnReq>({
      {R"({"program":"sh","args":["-c","x"],"rows":65535,"cols":0,"endpoint":"e","cwd":"/t",)"
       R"("env":{"B":"2","A":"1"},"translation_binary":"tr"})",
       R"({"program":"sh","args":["-c","x"],"rows":65535,"cols":0,"endpoint":"e","cwd":"/t",)"
       R"("env":{"A":"1","B":"2"},"translation_binary":"tr"})"},
      {R"(["sh",["a"],1,2,"e",null,{},null])",
       R"({"program":"sh","args":["a"],"rows":1,"cols":2,"endpoint":"e","cwd":null,"env":{},)"
       R"("translation_binary":null})"},
      {R"({"program":"sh","rows":1,"cols":2,"cwd":null,"translation_binary":null})",
       R"({"program":"sh","args":[],"rows":1,"cols":2,"endpoint":"","cwd":null,"env":{},)"
       R"("translation_binary":null})"},
  });
}

// For a short array the reported length is the index of the first required element that is
// missing, not the number given. ["cmd.exe"] has one element, but args at index 1 has a default,
// so decoding stops at rows and reports 2. Defaults also apply only to an omitted key: an explicit
// null for args or env is refused, while cwd accepts it because it is optional.
TEST(SpawnReq, refusals) {
  expect_refusals<SpawnReq>({
      {R"({"program":"cmd.exe","rows":24})", "missing field `cols`"},
      {"{}", "missing field `program`"},
      {R"({"rows":1})", "missing field `program`"},
      {R"(["cmd.exe",[],24])", "invalid length 3, expected struct SpawnReq with 8 elements"},
      {R"(["cmd.exe"])", "invalid length 2, expected struct SpawnReq with 8 elements"},
      {"[]", "invalid length 0, expected struct SpawnReq with 8 elements"},
      {R"(["a",[],1,1,"",null,{},null,0])", "invalid length 9, expected fewer elements in array"},
      {R"({"program":"a","rows":65536,"cols":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"program":"a","rows":-1,"cols":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"program":"a","rows":24.0,"cols":1})",
       "invalid type: floating point `24.0`, expected u16"},
      {R"({"program":"a","rows":1,"cols":1,"env":null})", "invalid type: null, expected a map"},
      {R"({"program":"a","rows":1,"cols":1,"args":null})",
       "invalid type: null, expected a sequence"},
      {R"({"program":"a","rows":1,"cols":1,"args":[1]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"program":"a","rows":1,"cols":1,"env":[["A","1"]]})",
       "invalid type: sequence, expected a map"},
      {R"({"program":"a","rows":1,"cols":1,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"program":7,"rows":1,"cols":1})", "invalid type: integer `7`, expected a string"},
      {"null", "invalid type: null, expected struct SpawnReq"},
  });
}

// An unknown pid stays in the text as null, so a reader can rely on the key being there. The pid
// is a u32: 4294967295 is accepted and 4294967296, one more, is refused as an invalid value.
TEST(Spawned, pid_is_written_as_null_when_unknown) {
  expect_readings<Spawned>({
      {R"({"session_id":4})", R"({"session_id":4,"pid":null})"},
      {"[4]", R"({"session_id":4,"pid":null})"},
      {R"({"session_id":1,"pid":4294967295})", R"({"session_id":1,"pid":4294967295})"},
      {R"([2,null])", R"({"session_id":2,"pid":null})"},
  });
  expect_refusals<Spawned>({
      {"[]", "invalid length 0, expected struct Spawned with 2 elements"},
      {R"({"session_id":4,"pid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"session_id":4,"pid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"pid":1})", "missing field `session_id`"},
  });
}

// Both records hold session_id, rows and cols, so the struct name in the error is what tells them
// apart. Input keys may come in any order; the output follows the field order.
TEST(ResizeAndSize, same_fields_different_names) {
  expect_readings<ResizeReq>({{R"([1,24,80])", R"({"session_id":1,"rows":24,"cols":80})"}});
  expect_readings<SizeEvent>(
      {{R"({"cols":80,"rows":24,"session_id":1})", R"({"session_id":1,"rows":24,"cols":80})"}});
  expect_refusals<ResizeReq>({
      {"[]", "invalid length 0, expected struct ResizeReq with 3 elements"},
      {"[1]", "invalid length 1, expected struct ResizeReq with 3 elements"},
      {"[1,2]", "invalid length 2, expected struct ResizeReq with 3 elements"},
      {"null", "invalid type: null, expected struct ResizeReq"},
      {R"({"session_id":1,"rows":2})", "missing field `cols`"},
  });
  expect_refusals<SizeEvent>({
      {"[1,2]", "invalid length 2, expected struct SizeEvent with 3 elements"},
      {"null", "invalid type: null, expected struct SizeEvent"},
  });
  // The builder takes the session, then rows, then cols. The unequal 50 and 132 make a swap of the
  // last two visible, which two equal numbers would hide.
  auto e = size_event_envelope(3, 50, 132);
  EXPECT_EQ(e.kind, "size");
  EXPECT_EQ(json::dump(e.payload), R"({"session_id":3,"rows":50,"cols":132})");
}

// The casts keep the 32 bits and reread them as signed: 0xFFFFFFFF is 4294967295, less 2 to the
// 32nd gives -1, and 0x80000000 gives -2147483648. Writing the unsigned value instead would
// produce numbers that the reader refuses.
TEST(ExitEvent, code_is_a_signed_32_bit_status) {
  // An exit status with every bit set is -1; one with only the top bit set is the minimum.
  ExitEvent all{5, static_cast<std::int32_t>(0xFFFFFFFFu)};
  EXPECT_EQ(json::to_text(all), R"({"session_id":5,"code":-1})");
  ExitEvent top{5, static_cast<std::int32_t>(0x80000000u)};
  EXPECT_EQ(json::to_text(top), R"({"session_id":5,"code":-2147483648})");
  expect_readings<ExitEvent>({
      {"[5]", R"({"session_id":5,"code":null})"},
      {R"({"session_id":5,"code":2147483647})", R"({"session_id":5,"code":2147483647})"},
  });
  // The bounds are those of a signed 32-bit integer, tested one step outside each end. A status
  // sent as unsigned, such as 4294967295, would therefore be refused rather than wrapped to a
  // negative code.
  expect_refusals<ExitEvent>({
      {R"({"session_id":5,"code":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"session_id":5,"code":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {"[]", "invalid length 0, expected struct ExitEvent with 2 elements"},
  });
}

// An error without text is not a valid record: an absent message and a null one are both refused,
// with different errors.
TEST(ErrorEvent, message_is_required) {
  expect_readings<ErrorEvent>({{R"(["boom"])", R"({"message":"boom"})"}});
  expect_refusals<ErrorEvent>({
      {"{}", "missing field `message`"},
      {"[]", "invalid length 0, expected struct ErrorEvent with 1 element"},
      {R"({"message":null})", "invalid type: null, expected a string"},
  });
}

// Entries are records too and accept either form, so in [[5]] the inner [5] is one session with
// only its id given. In the last case the outer array is the reply, the next is its session list,
// and the entry is an object. Omitting sessions gives an empty list.
TEST(SessionsReply, entries_default_and_controller_name_is_written_as_null) {
  expect_readings<SessionsReply>({
      {"{}", R"({"sessions":[]})"},
      {"[]", R"({"sessions":[]})"},
      {R"({"sessions":[[5]]})",
       R"({"sessions":[{"session_id":5,"endpoint":"","resume_seq":0,"controller_by":null}]})"},
      {R"([[{"session_id":1,"endpoint":"e","resume_seq":9,"controller_by":"ops"}]])",
       R"({"sessions":[{"session_id":1,"endpoint":"e","resume_seq":9,"controller_by":"ops"}]})"},
  });
  // A null list is refused although an omitted one is allowed. Errors inside an entry surface with
  // the entry's own struct name, SessionInfo, and not with that of the reply around it.
  expect_refusals<SessionsReply>({
      {R"({"sessions":null})", "invalid type: null, expected a sequence"},
      {R"({"sessions":[{}]})", "missing field `session_id`"},
      {R"({"sessions":[[]]})", "invalid length 0, expected struct SessionInfo with 4 elements"},
      {"[[],1]", "invalid length 2, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct SessionsReply"},
  });
}

// Neither request field has a default, so a one-element array stops at data_b64 and reports length
// 1.
TEST(EndpointInput, request_needs_both_fields_and_reply_is_written_whole) {
  expect_readings<EndpointInputReq>({{R"(["x","QQ=="])", R"({"endpoint":"x","data_b64":"QQ=="})"}});
  expect_refusals<EndpointInputReq>({
      {R"({"endpoint":"x"})", "missing field `data_b64`"},
      {R"(["x"])", "invalid length 1, expected struct EndpointInputReq with 2 elements"},
  });
  // The record takes any text; the broker checks the base64 afterwards.
  EXPECT_EQ(
      decode_payload<EndpointInputReq>(v(R"({"endpoint":"x","data_b64":"ab$d"})")).value().data_b64,
      "ab$d");
  // delivered is written even when false, so a failed delivery is stated in the reply instead of
  // being implied by a missing key.
  auto e = endpoint_injected_envelope("x", false);
  EXPECT_EQ(e.kind, "endpoint-injected");
  EXPECT_EQ(json::dump(e.payload), R"({"endpoint":"x","delivered":false})");
  // A default BrainRestarted says honored is false, so code that builds the reply has to set the
  // flag to report success.
  EXPECT_EQ(json::dump(record_envelope("brain-restarted", BrainRestarted{}).payload),
            R"({"honored":false})");
}

}  // namespace
}  // namespace qor::daemon
