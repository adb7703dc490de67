// Network status, dial and pair-join records.

#include "msg_test_support.hpp"

namespace qor::daemon {
namespace {

using testing::expect_readings;
using testing::expect_refusals;
using testing::v;

// The parentheses select the count-and-character constructor, giving 64 hex digits. Braces would
// build a two-character string from the values 64 and 'c' instead.
const std::string NODE(64, 'c');

// Two absent values are written differently: node_id_hex disappears from the text while addr stays
// as null. An explicit null for node_id_hex reads as absent, so it disappears again on writing.
// The array form still has a slot for it, second of four, and enabled is the one field without a
// default.
TEST(NetStatusReply, node_id_is_left_out_and_addr_written_as_null) {
  EXPECT_EQ(json::to_text(NetStatusReply{}), R"({"enabled":false,"addr":null,"conn_count":0})");
  expect_readings<NetStatusReply>({
      {R"({"enabled":true})", R"({"enabled":true,"addr":null,"conn_count":0})"},
      {R"([true,")" + NODE + R"(",{"id":"x","addrs":[]},3])",
       R"({"enabled":true,"node_id_hex":")" + NODE +
           R"(","addr":{"id":"x","addrs":[]},"conn_count":3})"},
      {R"({"enabled":false,"node_id_hex":null,"addr":null})",
       R"({"enabled":false,"addr":null,"conn_count":0})"},
  });
  expect_refusals<NetStatusReply>({
      {"{}", "missing field `enabled`"},
      {"[]", "invalid length 0, expected struct NetStatusReply with 4 elements"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
  });
}

// addr holds a raw JSON value, so null is a legitimate content for it and only a missing key is
// refused. op_id is optional instead, and null there means no value. The nested address comes back
// with its text unchanged, since the record does not look inside it.
TEST(NetDialReq, addr_is_required_but_null_counts_as_present) {
  auto with_null = decode_payload<NetDialReq>(v(R"({"addr":null,"op_id":null})"));
  ASSERT_TRUE(with_null) << with_null.error();
  EXPECT_TRUE(with_null->addr.is_null());
  EXPECT_FALSE(with_null->op_id);
  auto nested = decode_payload<NetDialReq>(v(R"([{"id":"z","addrs":[{"Ip":"1.2.3.4:5"}]},5])"));
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(json::dump(nested->addr), R"({"id":"z","addrs":[{"Ip":"1.2.3.4:5"}]})");
  EXPECT_EQ(nested->op_id, 5u);
  expect_refusals<NetDialReq>({
      {"{}", "missing field `addr`"},
      {R"({"op_id":5})", "missing field `addr`"},
      {"[]", "invalid length 0, expected struct NetDialReq with 2 elements"},
      {R"({"addr":null,"op_id":-1})", "invalid value: integer `-1`, expected u64"},
      {"null", "invalid type: null, expected struct NetDialReq"},
  });
}

// The op_id lets a reply be matched to its request, and a reply without one omits the key. In the
// array form [2,"r",null,true] the null holds op_id's place so that true lands on applied_now; the
// missing fifth element leaves remote_addr null.
TEST(NetDialed, op_id_left_out_when_absent_and_remote_addr_written_as_null) {
  auto loopback = net_dialed_envelope(1, NODE, std::nullopt, true, nullptr);
  EXPECT_EQ(loopback.kind, "net-dialed");
  EXPECT_EQ(json::dump(loopback.payload), R"({"conn_id":1,"remote_id_hex":")" + NODE +
                                              R"(","applied_now":true,"remote_addr":null})");
  auto dialed = net_dialed_envelope(4, NODE, 9, false, v(R"({"id":"a","addrs":[]})"));
  EXPECT_EQ(json::dump(dialed.payload),
            R"({"conn_id":4,"remote_id_hex":")" + NODE +
                R"(","op_id":9,"applied_now":false,"remote_addr":{"id":"a","addrs":[]}})");
  expect_readings<NetDialed>({
      {R"({"conn_id":2,"remote_id_hex":"r"})",
       R"({"conn_id":2,"remote_id_hex":"r","applied_now":false,"remote_addr":null})"},
      {R"([2,"r",null,true])",
       R"({"conn_id":2,"remote_id_hex":"r","applied_now":true,"remote_addr":null})"},
  });
  // In [1] the conn_id is present and remote_id_hex, at index 1, is the first required element
  // missing, which is where the reported length 1 comes from.
  expect_refusals<NetDialed>({
      {R"({"conn_id":-1,"remote_id_hex":"r"})", "invalid value: integer `-1`, expected u64"},
      {R"({"conn_id":1})", "missing field `remote_id_hex`"},
      {"[1]", "invalid length 1, expected struct NetDialed with 5 elements"},
  });
}

// Here a null address reads as no address, unlike NetDialReq, where null is kept as the value. The
// code must be a JSON string: a number is refused even if its digits match, and a code with a
// leading zero could not be written as a JSON number anyway. Its length is not checked at this
// level, as the one-character codes show.
TEST(PairJoinReq, code_is_text_and_responder_addr_optional) {
  auto pair = decode_payload<PairJoinReq>(v(R"(["lab","123456"])"));
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->subnet, "lab");
  EXPECT_EQ(pair->code, "123456");
  EXPECT_FALSE(pair->responder_addr);
  auto null_addr =
      decode_payload<PairJoinReq>(v(R"({"subnet":"lab","code":"1","responder_addr":null})"));
  ASSERT_TRUE(null_addr);
  EXPECT_FALSE(null_addr->responder_addr);
  auto with_addr =
      decode_payload<PairJoinReq>(v(R"({"subnet":"lab","code":"1","responder_addr":{"id":1}})"));
  ASSERT_TRUE(with_addr);
  EXPECT_EQ(json::dump(*with_addr->responder_addr), R"({"id":1})");
  expect_refusals<PairJoinReq>({
      {R"({"subnet":"lab","code":123456})", "invalid type: integer `123456`, expected a string"},
      {R"({"subnet":"lab"})", "missing field `code`"},
      {R"(["lab"])", "invalid length 1, expected struct PairJoinReq with 3 elements"},
  });
}

// class and retry_after_secs are left out when unset, while detail is written in each case. A busy
// responder shares the rate-limited class but gives no retry time, so a reader must not expect
// retry_after_secs from the class alone.
TEST(PairJoinReply, every_way_a_join_ends) {
  const std::pair<PairJoinReply, std::string> cases[] = {
      {pair_join_succeeded("lab"), R"({"ok":true,"detail":"joined subnet 'lab'"})"},
      {pair_join_wrong_code(),
       R"x({"ok":false,"class":"wrong-code","detail":"pairing confirmation failed (wrong code?)"})x"},
      {pair_join_no_seed_holder("timed out"),
       R"({"ok":false,"class":"no-seed-holder","detail":"no seed-holder found: timed out"})"},
      {pair_join_rate_limited(30),
       "{\"ok\":false,\"class\":\"rate-limited\",\"retry_after_secs\":30,"
       "\"detail\":\"rate-limited \u2014 retry in 30s\"}"},
      {pair_join_responder_busy(),
       R"({"ok":false,"class":"rate-limited","detail":"responder busy with another ceremony"})"},
      {pair_join_unknown_subnet("lab"),
       R"({"ok":false,"class":"unknown-subnet","detail":"responder holds no subnet 'lab'"})"},
      {pair_join_clock_skew(),
       "{\"ok\":false,\"class\":\"clock-skew\","
       "\"detail\":\"TOTP step rejected \u2014 check this machine's clock\"}"},
      {pair_join_other("dial failed"), R"({"ok":false,"class":"other","detail":"dial failed"})"},
  };
  // Writing, reading back and writing again must reproduce the same text, so a field that one side
  // drops or renames shows up even though the record itself is not compared.
  for (const auto& [reply, text] : cases) {
    EXPECT_EQ(json::to_text(reply), text);
    auto back = decode_payload<PairJoinReply>(v(text));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(json::to_text(*back), text);
  }
}

// A missing detail becomes an empty string and is still written. In the array form, null in the
// third slot skips retry_after_secs so that the fourth element reaches detail.
TEST(PairJoinReply, reading_defaults) {
  expect_readings<PairJoinReply>({
      {R"({"ok":true})", R"({"ok":true,"detail":""})"},
      {R"([false,"rate-limited",null,"x"])", R"({"ok":false,"class":"rate-limited","detail":"x"})"},
  });
  expect_refusals<PairJoinReply>({
      {"{}", "missing field `ok`"},
      {"[]", "invalid length 0, expected struct PairJoinReply with 4 elements"},
      {R"({"ok":false,"retry_after_secs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
  });
}

}  // namespace
}  // namespace qor::daemon
