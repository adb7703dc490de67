// Subscription, input and output records, the subscribe outcome's form, and the numbering
// check a client applies to session output.

#include <string_view>

#include "msg_test_support.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"

namespace qor::daemon {
namespace {

using testing::expect_readings;
using testing::expect_refusals;
using testing::v;

// A std::string rather than a literal, so that a quoted message can be joined to it with + in the
// refusal table below.
const std::string INTENTS = "one of `viewer`, `control`, `take`";

TEST(SubscribeReq, intent_defaults_to_control_and_by_is_left_out) {
  // The written form is an object with intent spelled out, however the payload came. So [5,0]
  // gains "control", and the map form {"viewer":null} shrinks to the plain string. A null by
  // counts as absent and is not written.
  expect_readings<SubscribeReq>({
      {R"({"session_id":5,"from_seq":0})", R"({"session_id":5,"from_seq":0,"intent":"control"})"},
      {"[5,0]", R"({"session_id":5,"from_seq":0,"intent":"control"})"},
      {R"({"session_id":5,"from_seq":0,"by":null})",
       R"({"session_id":5,"from_seq":0,"intent":"control"})"},
      {R"([5,3,"take","ops"])", R"({"session_id":5,"from_seq":3,"intent":"take","by":"ops"})"},
      {R"({"session_id":5,"from_seq":1,"intent":{"viewer":null}})",
       R"({"session_id":5,"from_seq":1,"intent":"viewer"})"},
  });
  // The default for intent stands in for a missing key only, so null is refused there although by
  // accepts it. An array may stop once the required items are present: [5,0] is read above, while
  // [5] fails with a message that names the full count of 4.
  expect_refusals<SubscribeReq>({
      {R"({"session_id":5,"from_seq":0,"intent":null})",
       "invalid type: null, expected string or map"},
      {R"({"session_id":5,"from_seq":0,"intent":"Viewer"})",
       "unknown variant `Viewer`, expected " + INTENTS},
      {"[5]", "invalid length 1, expected struct SubscribeReq with 4 elements"},
      {R"({"session_id":5})", "missing field `from_seq`"},
      {R"({"session_id":5,"from_seq":0,"by":3})", "invalid type: integer `3`, expected a string"},
  });
}

TEST(SubscribedReply, four_outcomes_are_written_beside_the_session) {
  // The role and the name lie flat next to session_id, not in a nested object. Only
  // busy_controlled carries a name, so only its text has by.
  const std::pair<SubscribeOutcome, std::string> cases[] = {
      {SubscribeOutcome::controller(), R"({"session_id":7,"role":"controller"})"},
      {SubscribeOutcome::viewer(), R"({"session_id":7,"role":"viewer"})"},
      {SubscribeOutcome::busy_controlled("ops"),
       R"({"session_id":7,"role":"busy_controlled","by":"ops"})"},
      {SubscribeOutcome::took_control(), R"({"session_id":7,"role":"took_control"})"},
  };
  for (const auto& [outcome, text] : cases) {
    auto e = subscribed_reply_envelope(7, outcome);
    EXPECT_EQ(e.kind, "subscribed");
    EXPECT_EQ(json::dump(e.payload), text);
    // Reading the payload back and comparing the whole outcome shows that both the role and the
    // name survive, not just the text.
    auto back = decode_payload<SubscribedReply>(e.payload);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(back->session_id, 7u);
    EXPECT_EQ(back->outcome, outcome);
  }
}

TEST(SubscribedReply, reading_keeps_the_outcome_keys_and_has_no_array_form) {
  // The keys arrive in another order and with a by that viewer has no use for. Equality with
  // viewer() shows that the extra key is dropped.
  auto viewer = decode_payload<SubscribedReply>(v(R"({"role":"viewer","by":"x","session_id":5})"));
  ASSERT_TRUE(viewer) << viewer.error();
  EXPECT_EQ(viewer->outcome, SubscribeOutcome::viewer());
  EXPECT_EQ(viewer->session_id, 5u);
  // Here by is required as soon as the role is busy_controlled, so a null is refused, unlike the
  // optional by of SubscribeReq. A session_id of -5 is an integer outside the u64 range, hence
  // "invalid value" and not "invalid type".
  expect_refusals<SubscribedReply>({
      {R"({"session_id":5,"role":"busy_controlled"})", "missing field `by`"},
      {R"({"session_id":5,"role":"busy_controlled","by":null})",
       "invalid type: null, expected a string"},
      {R"({"session_id":5})", "missing field `role`"},
      {R"({"role":"viewer"})", "missing field `session_id`"},
      {R"({"session_id":5,"role":"owner"})",
       "unknown variant `owner`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {R"({"session_id":5,"role":"Viewer"})",
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, "
       "`took_control`"},
      {R"({"session_id":-5,"role":"viewer"})", "invalid value: integer `-5`, expected u64"},
      {R"([5,"viewer"])", "invalid type: sequence, expected struct SubscribedReply"},
      {"null", "invalid type: null, expected struct SubscribedReply"},
  });
}

TEST(InputReq, op_id_is_left_out_when_absent_and_ack_defaults_to_true) {
  // Empty data_b64 is valid input. In the array form the third item is op_id and the fourth is
  // ack, so 9 and false land there.
  expect_readings<InputReq>({
      {R"({"session_id":5,"data_b64":"QQ=="})", R"({"session_id":5,"data_b64":"QQ==","ack":true})"},
      {R"({"session_id":5,"data_b64":"","op_id":null})",
       R"({"session_id":5,"data_b64":"","ack":true})"},
      {R"([5,"QQ==",9,false])", R"({"session_id":5,"data_b64":"QQ==","op_id":9,"ack":false})"},
  });
  // A missing ack becomes true, but an explicit null does not: it is refused as not being a
  // boolean.
  expect_refusals<InputReq>({
      {R"({"session_id":5})", "missing field `data_b64`"},
      {"[5]", "invalid length 1, expected struct InputReq with 4 elements"},
      {R"({"session_id":5,"data_b64":"","ack":null})", "invalid type: null, expected a boolean"},
  });
}

TEST(AppliedEvent, applied_now_defaults_to_false) {
  // The default is written out, so a reader of the record finds applied_now even when the payload
  // it came from had none.
  expect_readings<AppliedEvent>({
      {R"({"session_id":5,"op_id":9})", R"({"session_id":5,"op_id":9,"applied_now":false})"},
  });
  expect_refusals<AppliedEvent>({
      {R"({"session_id":5})", "missing field `op_id`"},
      {"[5]", "invalid length 1, expected struct AppliedEvent with 3 elements"},
  });
  EXPECT_EQ(json::dump(applied_event_envelope(5, 9, true).payload),
            R"({"session_id":5,"op_id":9,"applied_now":true})");
  EXPECT_EQ(applied_event_envelope(5, 9, true).kind, "applied");
}

TEST(SessionEvents, builders_write_their_records_in_field_order) {
  // The zero and 0xff bytes show that raw terminal data survives. The first three bytes encode to
  // aGkA, and the one left over gives /w== with its padding.
  const std::uint8_t bytes[] = {'h', 'i', 0, 0xff};
  testing::expect_envelopes({
      {output_event_envelope(3, 17, bytes), "output",
       R"({"session_id":3,"seq":17,"data_b64":"aGkA/w=="})"},
      {output_event_envelope(3, 0, {}), "output", R"({"session_id":3,"seq":0,"data_b64":""})"},
      {displaced_event_envelope(3, "ops"), "displaced", R"({"session_id":3,"by":"ops"})"},
      {viewer_evicted_envelope(3), "viewer_evicted", R"({"session_id":3})"},
  });
  expect_readings<OutputEvent>(
      {{R"([3,17,"aGk="])", R"({"session_id":3,"seq":17,"data_b64":"aGk="})"}});
  expect_readings<DisplacedEvent>({{R"([3,"ops"])", R"({"session_id":3,"by":"ops"})"}});
  expect_refusals<OutputEvent>({
      {R"({"session_id":3,"seq":1})", "missing field `data_b64`"},
      {"[3,1]", "invalid length 2, expected struct OutputEvent with 3 elements"},
  });
  expect_refusals<DisplacedEvent>({{R"({"session_id":3})", "missing field `by`"}});
}

// ---- The client's output numbering.

Envelope output(std::uint64_t seq, std::string_view b64 = "QQ==") {
  // Doubled braces are how fmt writes a literal brace. The text in b64 goes in unescaped, so it
  // must not contain a quote or backslash; the default QQ== is one byte.
  return Envelope::make("output",
                        v(fmt::format(R"({{"session_id":1,"seq":{},"data_b64":"{}"}})", seq, b64)));
}

TEST(OutputNumbering, repeats_are_dropped_and_gaps_refused) {
  SequenceChecker seqs;
  seqs.expect_output(0);
  // One checker runs through all the steps, so their order matters. After 0, 1 and 2 it expects 3:
  // the second 1 lies below that and is a repeat, 4 lies above and is a gap, and 3 is still
  // accepted afterwards.
  const std::pair<std::uint64_t, const char*> steps[] = {
      {0, "output 0"},
      {1, "output 1"},
      {2, "output 2"},
      {1, "repeat"},
      {4, "output gap: got seq 4 want 3"},
      // The expected number stays after a gap.
      {5, "output gap: got seq 5 want 3"},
      {3, "output 3"},
  };
  for (auto [seq, want] : steps) EXPECT_EQ(testing::read_numbered(seqs, output(seq)), want) << seq;
}

TEST(OutputNumbering, bad_bytes_fail_the_read_but_the_count_moves_on) {
  SequenceChecker seqs;
  seqs.expect_output(3);
  // The dollar sign is symbol 36 at offset 2. Number 3 is counted before its bytes are decoded, so
  // the next read expects 4; otherwise output 4 would be reported as a gap.
  EXPECT_EQ(testing::read_numbered(seqs, output(3, "ab$d")), "Invalid symbol 36, offset 2.");
  EXPECT_EQ(testing::read_numbered(seqs, output(4)), "output 4");
  // A repeat is dropped before its bytes are looked at.
  EXPECT_EQ(testing::read_numbered(seqs, output(2, "ab$d")), "repeat");
}

TEST(OutputNumbering, each_subscription_resets_the_expected_number) {
  SequenceChecker seqs;
  // Before any subscription output is expected from 0.
  EXPECT_EQ(testing::read_numbered(seqs, output(1)), "output gap: got seq 1 want 0");
  // A from_seq older than what the broker holds: the first chunk received is a gap.
  seqs.expect_output(2);
  // The gap leaves the expected number at 2, but that no longer matters once the next
  // expect_output call overwrites it.
  EXPECT_EQ(testing::read_numbered(seqs, output(10)), "output gap: got seq 10 want 2");
  // A from_seq beyond the newest chunk: live chunks are repeats until they reach it.
  seqs.expect_output(12);
  EXPECT_EQ(testing::read_numbered(seqs, output(10)), "repeat");
  EXPECT_EQ(testing::read_numbered(seqs, output(11)), "repeat");
  EXPECT_EQ(testing::read_numbered(seqs, output(12)), "output 12");
  // Only the accepted chunk 12 moved the number on, to 12 + 1; the two repeats left it alone.
  EXPECT_EQ(seqs.expected_output(), 13u);
}

TEST(OutputNumbering, decoded_chunk_carries_the_bytes_and_a_bad_payload_its_message) {
  SequenceChecker seqs;
  // The result has two layers: the outer one holds a failure, and the inner one is empty for a
  // repeat. Both must be checked before the event itself is taken out with the double dereference.
  auto r = read_broker_event(output_event_envelope(9, 0, std::vector<std::uint8_t>{1, 2, 3}), seqs);
  ASSERT_TRUE(r && *r);
  const auto& chunk = std::get<OutputChunk>(**r);
  EXPECT_EQ(chunk.session_id, 9u);
  EXPECT_EQ(chunk.data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(
      testing::read_numbered(seqs, Envelope::make("output", v(R"({"session_id":1,"seq":1})"))),
      "missing field `data_b64`");
  // A payload without data_b64 fails before its seq is counted, so the number stays at 1 after
  // chunk 0. This differs from undecodable base64, where the record itself could be read and the
  // count moves on.
  EXPECT_EQ(seqs.expected_output(), 1u);
}

}  // namespace
}  // namespace qor::daemon
