// Network stream and presence records, their builders, and the numbering check a client applies
// to stream chunks and presence events.

#include "msg_test_support.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"

namespace qor::daemon {
namespace {

using testing::expect_readings;
using testing::expect_refusals;
using testing::v;

// op_id is left out of the reply when unset, unlike the pid of Spawned, which is written as null.
// The array [5,2,9] ends before applied_now, which then falls back to false.
TEST(NetStreamOpen, request_and_reply_forms) {
  auto req = decode_payload<NetStreamOpenReq>(v(R"({"conn_id":2,"op_id":null})"));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->conn_id, 2u);
  EXPECT_FALSE(req->op_id);
  expect_refusals<NetStreamOpenReq>({
      {"{}", "missing field `conn_id`"},
      {"[]", "invalid length 0, expected struct NetStreamOpenReq with 2 elements"},
  });
  EXPECT_EQ(json::to_text(NetStreamOpened{5, 2, std::nullopt, true}),
            R"({"stream_id":5,"conn_id":2,"applied_now":true})");
  EXPECT_EQ(json::to_text(NetStreamOpened{5, 2, 9, true}),
            R"({"stream_id":5,"conn_id":2,"op_id":9,"applied_now":true})");
  expect_readings<NetStreamOpened>({
      {R"({"stream_id":5,"conn_id":2})", R"({"stream_id":5,"conn_id":2,"applied_now":false})"},
      {"[5,2,9]", R"({"stream_id":5,"conn_id":2,"op_id":9,"applied_now":false})"},
  });
  expect_refusals<NetStreamOpened>(
      {{"[5]", "invalid length 1, expected struct NetStreamOpened with 4 elements"}});
}

// An empty data_b64 is accepted, so a request can carry no bytes. finish defaults to false when
// omitted, but an explicit null is refused because it is a plain boolean; op_id is the optional
// one. In NetSent the op_id is required, so a reply to a send cannot leave it out as
// NetStreamOpened can.
TEST(NetStreamSend, request_defaults_and_reply) {
  auto short_form = decode_payload<NetStreamSendReq>(v(R"([5,""])"));
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->stream_id, 5u);
  EXPECT_EQ(short_form->data_b64, "");
  EXPECT_FALSE(short_form->op_id);
  EXPECT_FALSE(short_form->finish);
  expect_refusals<NetStreamSendReq>({
      {"[5]", "invalid length 1, expected struct NetStreamSendReq with 4 elements"},
      {R"({"stream_id":5,"data_b64":"","finish":null})", "invalid type: null, expected a boolean"},
      {R"({"data_b64":""})", "missing field `stream_id`"},
  });
  expect_readings<NetSent>({
      {R"({"stream_id":5,"op_id":4})", R"({"stream_id":5,"op_id":4,"applied_now":false})"},
      {"[5,4,true]", R"({"stream_id":5,"op_id":4,"applied_now":true})"},
  });
  expect_refusals<NetSent>({
      {R"({"stream_id":5})", "missing field `op_id`"},
      {"[5]", "invalid length 1, expected struct NetSent with 3 elements"},
  });
}

// An entry needs its first four fields, and the two flags after them default to false. Without
// next_seq the object form names the missing field, while the array form reports length 3, the
// index where next_seq belongs.
TEST(NetStreamsReply, entries_and_their_defaults) {
  expect_readings<NetStreamsReply>({
      {"{}", R"({"streams":[]})"},
      {"[]", R"({"streams":[]})"},
      {R"({"streams":[[1,2,"r",0]]})",
       R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"r","next_seq":0,)"
       R"("finished":false,"initiated_locally":false}]})"},
  });
  expect_refusals<NetStreamsReply>({
      {R"({"streams":null})", "invalid type: null, expected a sequence"},
      {"[[],[]]", "invalid length 2, expected fewer elements in array"},
      {R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"r"}]})",
       "missing field `next_seq`"},
      {R"({"streams":[[1,2,"r"]]})",
       "invalid length 3, expected struct NetStreamInfo with 6 elements"},
  });
}

TEST(StreamEvents, builders_write_their_records_in_field_order) {
  // These two bytes are chosen for their base64: the bits split into 62, 63 and 60, which give +,
  // / and 8, then one = of padding. The result therefore shows the standard alphabet with padding,
  // where the URL variant would write - and _ for the first two.
  const std::uint8_t bytes[] = {0xfb, 0xff};
  NetPresenceEvent presence{3, std::string(PRESENCE_CONNECTED), 2, "r"};
  testing::expect_envelopes({
      {net_stream_data_envelope(5, 6, bytes), "net-stream-data",
       R"({"stream_id":5,"seq":6,"data_b64":"+/8="})"},
      {net_stream_eof_envelope(5, 0), "net-stream-eof", R"({"stream_id":5,"next_seq":0})"},
      {net_presence_event_envelope(presence.clone()), "net-presence-event",
       R"({"seq":3,"kind":"connected","conn_id":2,"remote_id_hex":"r"})"},
  });
  // A full 64 KiB chunk stays within 87384 characters of base64.
  std::vector<std::uint8_t> full(65536, 7);
  // Base64 writes four characters for each started group of three bytes. 65536 bytes make 21845
  // full groups and one byte over, so 21846 groups and 87384 characters.
  EXPECT_EQ(net_stream_data_envelope(1, 0, full).payload["data_b64"].get<std::string>().size(),
            87384u);
}

// Subscribing has no default starting point: from_seq must be given, and 0 is a valid value for
// it.
TEST(StreamRecords, subscribe_requests_and_event_readers) {
  expect_refusals<NetStreamSubscribeReq>({
      {R"({"stream_id":99})", "missing field `from_seq`"},
      {"[99]", "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements"},
  });
  expect_refusals<NetPresenceSubscribeReq>({
      {"[]", "invalid length 0, expected struct NetPresenceSubscribeReq with 1 element"},
      {"null", "invalid type: null, expected struct NetPresenceSubscribeReq"},
  });
  EXPECT_EQ(decode_payload<NetPresenceSubscribeReq>(v("[0]")).value().from_seq, 0u);
  // Any text is a presence kind to a reader.
  expect_readings<NetPresenceEvent>({
      {R"([1,"rebooted",2,"r"])", R"({"seq":1,"kind":"rebooted","conn_id":2,"remote_id_hex":"r"})"},
  });
  expect_refusals<NetPresenceEvent>({
      {R"({"seq":1,"kind":"connected","conn_id":2})", "missing field `remote_id_hex`"},
      {"[1]", "invalid length 1, expected struct NetPresenceEvent with 4 elements"},
  });
  expect_refusals<NetStreamData>({
      {R"({"stream_id":1,"seq":0})", "missing field `data_b64`"},
      {"[1,0]", "invalid length 2, expected struct NetStreamData with 3 elements"},
  });
  // The third element of NetStreamEof is optional, as its absence from the text built above shows;
  // the reported length 1 is the position of the required next_seq.
  expect_refusals<NetStreamEof>(
      {{"[1]", "invalid length 1, expected struct NetStreamEof with 3 elements"}});
}

// ---- The client's numbering of stream chunks and presence events.

Envelope data(std::uint64_t stream, std::uint64_t seq, std::string_view b64 = "QQ==") {
  return Envelope::make(
      "net-stream-data",
      v(fmt::format(R"({{"stream_id":{},"seq":{},"data_b64":"{}"}})", stream, seq, b64)));
}

Envelope presence(std::uint64_t seq) {
  return net_presence_event_envelope(NetPresenceEvent{seq, "connected", 1, "r"});
}

// One checker runs through the whole list, so each step depends on those before it. Stream 3
// starts at 5 and expects 8 after 7. The 9 is then reported as a gap but does not move the count,
// which is why 8 is still accepted next. A number below the expected one is a repeat, however far
// back it lies.
TEST(StreamNumbering, first_number_starts_the_count_per_stream) {
  SequenceChecker seqs;
  const std::pair<Envelope, const char*> steps[] = {
      {data(3, 5), "chunk 3/5"},
      {data(3, 6), "chunk 3/6"},
      {data(3, 6), "repeat"},
      {data(3, 7), "chunk 3/7"},
      // Another stream keeps its own count, started by its own first number.
      {data(4, 0), "chunk 4/0"},
      {data(3, 9), "stream 3 gap: got seq 9 want 8"},
      {data(3, 8), "chunk 3/8"},
      {data(4, 2), "stream 4 gap: got seq 2 want 1"},
      // A re-subscription from a lower number replays what was seen: dropped.
      {data(3, 0), "repeat"},
      // Counted before the bytes are decoded: bad bytes fail the read and the count moves on.
      {data(3, 9, "QR=="), "Invalid last symbol 82, offset 1."},
      {data(3, 10), "chunk 3/10"},
  };
  // The steps are const, so each envelope is cloned to give the reader one of its own. The
  // bad-bytes step expects symbol 82, the character code of R: its low four bits spill past the
  // single decoded byte and must be zero, but QR== sets one of them.
  for (const auto& [env, want] : steps) EXPECT_EQ(testing::read_numbered(seqs, env.clone()), want);
}

// Starting at 12 sets the expected number to 13. The 14 is a gap and leaves the count there, so
// the later 13 is still accepted as the next event.
TEST(StreamNumbering, presence_log_has_one_count_started_by_its_first_event) {
  SequenceChecker seqs;
  EXPECT_EQ(testing::read_numbered(seqs, presence(12)), "presence 12");
  EXPECT_EQ(testing::read_numbered(seqs, presence(14)), "presence gap: got seq 14 want 13");
  EXPECT_EQ(testing::read_numbered(seqs, presence(12)), "repeat");
  EXPECT_EQ(testing::read_numbered(seqs, presence(13)), "presence 13");
  // End of stream is handed on without a check; output numbering is unaffected by either.
  auto eof = read_broker_event(net_stream_eof_envelope(3, 100), seqs);
  // Both conditions are needed before the double dereference: the read succeeded, and it was not
  // dropped as a repeat.
  ASSERT_TRUE(eof && *eof);
  EXPECT_EQ(std::get<NetStreamEof>(**eof).next_seq, 100u);
  EXPECT_EQ(seqs.expected_output(), 0u);
}

TEST(EventReader, known_kinds_decode_and_others_pass_through) {
  SequenceChecker seqs;
  auto err = read_broker_event(error_envelope("no such session 1"), seqs);
  ASSERT_TRUE(err && *err);
  EXPECT_EQ(std::get<ErrorEvent>(**err).message, "no such session 1");

  // The first two kinds are in the event table, yet the reader returns their envelopes undecoded,
  // just as it does for mystery and for Output with a capital. The payload [1,2,3] would not suit
  // a record such as BrainRestarted, so success shows that it was not decoded.
  for (const char* kind : {"brain-restarted", "endpoint-injected", "mystery", "Output"}) {
    auto r = read_broker_event(Envelope::make(kind, v("[1,2,3]")), seqs);
    ASSERT_TRUE(r && *r) << kind;
    EXPECT_EQ(std::get<Envelope>(**r).kind, kind);
  }

  // Every kind the client reads refuses a payload that is not its record, with the message.
  for (const auto& k : EVENT_KINDS) {
    // These two are handed on as envelopes, so a null payload would not make them fail. The
    // remaining kinds come from the table, which means a newly added event must be decoded by the
    // reader or excluded here.
    if (k.kind == EventKind::EndpointInjected || k.kind == EventKind::BrainRestarted) continue;
    auto r = read_broker_event(Envelope::make(std::string(k.name), nullptr), seqs);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().kind, platform::IoKind::InvalidData);
    // The expected struct name is taken from the table entry, so this also ties each record column
    // to the type that the reader really decodes for that kind.
    EXPECT_EQ(r.error().text, fmt::format("invalid type: null, expected struct {}", k.record));
  }
}

}  // namespace
}  // namespace qor::daemon
