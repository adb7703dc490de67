/*
 * Pins the direct base64 frame writer and reader to the plainer record writer and strict reader,
 * which serve as the reference: for the same input, both sides must give the same bytes or the
 * same error. On the writing side a helper encodes one record both ways and compares, over many
 * lengths up to the frame limit. On the reading side a JSON body is handed to both readers, their
 * outcomes are flattened to strings and compared, and for canonical bodies the fast path must
 * really have been taken. The last tests check that decoding appends to the caller's buffer and
 * that frames written one after another to a stream are read back separately.
 */
#include "qor/daemon/ipc/b64_frame.hpp"

#include <gtest/gtest.h>

#include "frame_test_support.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"

namespace qor::daemon {
namespace {

// Repeatable bytes that cover all 256 values: 131 is odd, so any 128 in a row differ, and the i >>
// 7 term shifts the pattern so that blocks of 256 are not identical. Index 0 gives 0, index 1
// gives 131, index 256 gives 2.
std::vector<std::uint8_t> bytes_of(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 7));
  return b;
}

// The record writer's frame of `r` with `bytes` in its text field.
template <class R>
platform::IoResult<std::string> record_frame(std::string_view kind, R r,
                                             std::span<const std::uint8_t> bytes) {
  // `r` is a copy, so filling its text field leaves the caller's record with the field empty, as
  // the direct writer is given it.
  r.data_b64 = proto::encode_b64(bytes);
  return encode_frame(record_envelope(kind, r));
}

// Asks only for agreement: two refusals with the same kind and message pass as well as two equal
// frames. A caller that needs success or refusal in particular has to assert that itself.
template <class R>
void expect_same_frames(std::string_view kind, const R& r, std::span<const std::uint8_t> bytes) {
  auto fast = encode_b64_frame(kind, r, bytes);
  auto slow = record_frame(kind, r, bytes);
  // Must stop here on a mismatch, since the branches below dereference both results or read both
  // errors. It returns from this helper only; the calling test goes on.
  ASSERT_EQ(fast.has_value(), slow.has_value()) << kind << " " << bytes.size();
  if (fast) {
    EXPECT_TRUE(*fast == *slow) << kind << " with " << bytes.size() << " bytes";
  } else {
    EXPECT_EQ(fast.error().message(), slow.error().message());
    EXPECT_EQ(fast.error().kind, slow.error().kind);
  }
}

// The most raw bytes whose frame of `r` stays within MAX_FRAME_LEN.
template <class R>
std::size_t largest_fitting(std::string_view kind, const R& r) {
  // The frame with no bytes, less its 4-byte length prefix, is what the envelope costs. `r` and
  // `kind` must be encodable, because the result is dereferenced unchecked.
  const std::size_t overhead = encode_b64_frame(kind, r, {})->size() - 4;
  // Three bytes become four characters, and dividing first drops a group that would not fit whole:
  // 10 spare characters give 2 groups, so 6 bytes. The result is a multiple of 3 and its text
  // carries no padding.
  return (MAX_FRAME_LEN - overhead) / 4 * 3;
}

// Runs one record through short, middling and limit-sized bodies. The text field of `r` should be
// empty, as the bytes are passed separately.
template <class R>
void expect_same_frames_over_lengths(std::string_view kind, const R& r) {
  // The lengths leave each remainder modulo 3, so no padding, one `=` and two are all met, at
  // small sizes, around 32 and 48, and in large bodies (65536 leaves 1, 87383 leaves 2).
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 32, 33, 47, 48, 49, 65536, 87383})
    expect_same_frames(kind, r, bytes_of(n));
  const std::size_t most = largest_fitting(kind, r);
  auto big = bytes_of(most + 3);
  expect_same_frames(kind, r, std::span(big).first(most));
  // The comparison above would also pass if both writers refused, so success at the limit is
  // asserted on its own.
  auto fits = encode_b64_frame(kind, r, std::span(big).first(most));
  ASSERT_TRUE(fits);
  EXPECT_LE(fits->size() - 4, MAX_FRAME_LEN);
  // One more byte makes four more characters: refused by both writers, with the same text.
  expect_same_frames(kind, r, std::span(big).first(most + 1));
  // Shows that the agreement just checked was a refusal and not two oversized frames.
  EXPECT_FALSE(encode_b64_frame(kind, r, std::span(big).first(most + 1)));
}

// The records vary what surrounds the text: optional fields absent and present, flags both ways,
// the largest 64-bit number, and an error text whose quotes and newline need JSON escapes.
TEST(B64Frame, writer_is_byte_for_byte_the_record_writer) {
  expect_same_frames_over_lengths("tunnel_recv_result", TunnelRecvResult{});
  expect_same_frames_over_lengths("tunnel_recv_result",
                                  TunnelRecvResult{{}, true, "tunnel send failed: \"x\"\n"});
  expect_same_frames_over_lengths("tunnel_send", TunnelSendReq{7, {}, true});
  expect_same_frames_over_lengths("net-stream-data", NetStreamData{3, 18446744073709551615u, {}});
  expect_same_frames_over_lengths("net-stream-send", NetStreamSendReq{3, {}, std::nullopt, false});
  expect_same_frames_over_lengths("net-stream-send", NetStreamSendReq{3, {}, 9, true});
  expect_same_frames_over_lengths("output", OutputEvent{1, 2, {}});
  expect_same_frames_over_lengths("input", InputReq{5, {}, std::nullopt, true});
  expect_same_frames_over_lengths("input", InputReq{5, {}, 11, false});
  expect_same_frames_over_lengths("endpoint-input", EndpointInputReq{"pane/1", {}});
}

// A third way to the same frame: the envelope built by `output_event_envelope` and then encoded
// must match the direct writer byte for byte.
TEST(B64Frame, output_event_builder_and_writer_agree) {
  for (std::size_t n : {0, 1, 2, 3, 8192}) {
    auto b = bytes_of(n);
    auto built = encode_frame(output_event_envelope(4, 9, b));
    auto direct = encode_b64_frame("output", OutputEvent{4, 9, {}}, b);
    ASSERT_TRUE(built && direct);
    EXPECT_TRUE(*built == *direct) << n;
  }
}

// The byte 0xFF cannot occur in UTF-8, nor can 0xFE, so both a record's own text and the kind are
// tried. A refused append must leave the buffer as it was, or earlier frames gathered in it would
// be followed by a partial one.
TEST(B64Frame, text_that_is_not_utf8_is_refused_as_the_record_writer_refuses_it) {
  TunnelRecvResult r{{}, true, std::string("bad \xff byte")};
  expect_same_frames("tunnel_recv_result", r, bytes_of(10));
  std::string buf = "kept";
  EXPECT_FALSE(append_b64_frame(buf, "tunnel_recv_result", r, bytes_of(10)));
  EXPECT_EQ(buf, "kept");
  EXPECT_FALSE(encode_b64_frame("bad \xfe kind", TunnelSendReq{}, bytes_of(1)));
}

// Builds a body without the length prefix. Kind and payload are pasted in unescaped, which is what
// lets the cases below pass malformed JSON; the doubled braces are literal ones for the formatter.
std::string body_of(std::string_view kind, std::string_view payload) {
  return fmt::format(R"({{"protocol_version":1,"kind":"{}","payload":{}}})", kind, payload);
}

// What either reader made of a body, in one comparable form.
template <class R>
std::string outcome(const std::expected<B64Record<R>, B64Error>& r,
                    const std::vector<std::uint8_t>& bytes) {
  // On an error the bytes are left out, so what a failed read did to its buffer is not compared
  // here.
  if (!r) return fmt::format("error {} {}", static_cast<int>(r.error().stage), r.error().text);
  return fmt::format("ok {} {} {} {}", r->protocol_version, r->kind, json::to_text(r->record),
                     proto::encode_b64(bytes));
}

// Reads one body with both readers and requires equal outcomes, for good and bad bodies alike.
template <class R>
void expect_same_reading(const std::string& body, bool fast_expected) {
  // Both buffers start with one byte already in them, so a reader that overwrote while the other
  // appended would give a different outcome.
  std::vector<std::uint8_t> a{0xAA}, b{0xAA};
  auto fast = decode_b64_body<R>(body, a);
  auto strict = strict_b64_body<R>(body, b);
  EXPECT_EQ(outcome(fast, a), outcome(strict, b)) << body;
  auto head = peek_frame_head(body);
  // `decode_b64_body` does not tell which path produced its result, so the fast path is tried
  // again by itself to find out.
  const bool took_fast = head && fast_b64_payload<R>(body, *head);
  // Checked in one direction only: a case marked false may take either path, as long as the
  // outcomes agree.
  if (fast_expected) {
    EXPECT_TRUE(took_fast) << "not on the fast path: " << body;
  }
}

// A payload to be wrapped by `body_of`, and whether the fast path is demanded for it. True does
// not mean the decode succeeds: bad base64 in canonical JSON is still expected on the fast path.
struct ReadCase {
  std::string payload;
  bool fast;  // canonical: the fast reader takes it
};

TEST(B64Frame, reader_gives_the_strict_result_and_texts) {
  const std::vector<ReadCase> recv_cases = {
      {R"({"data_b64":"QUJD","finished":false})", true},
      {R"({"data_b64":"","finished":true})", true},
      {R"({"data_b64":"QQ==","finished":true,"error":"tunnel send failed: gone"})", true},
      {R"({"finished":false,"data_b64":"QUI="})", true},
      {R"({"data_b64":"QUJD","finished":false,"error":null})", true},
      // bad base64, canonical frame text
      {R"({"data_b64":"QQ","finished":false})", true},
      {R"({"data_b64":"QR==","finished":false})", true},
      {R"({"data_b64":"Q===","finished":false})", true},
      {R"({"data_b64":"QUJD=","finished":false})", true},
      {R"({"data_b64":"QU=D","finished":false})", true},
      {R"({"data_b64":"ab$d","finished":false})", false},
      {R"({"data_b64":"QUJ\u0044","finished":false})", false},
      {R"({"data_b64":"QUJ\n","finished":false})", false},
      // repeated, unknown and missing keys
      {R"({"data_b64":"QQ==","data_b64":"QUJD","finished":false})", false},
      {R"({"data_b64":"QQ==","finished":false,"finished":true})", false},
      {R"({"data_b64":"QQ==","finished":false,"x":[1,{"y":2}]})", false},
      {R"({"data_b64":"QQ=="})", false},
      {R"({"finished":true})", false},
      {R"({})", false},
      // wrong types
      {R"({"data_b64":5,"finished":false})", false},
      {R"({"data_b64":"QQ==","finished":1})", false},
      {R"({"data_b64":"QQ==","finished":"true"})", false},
      {R"({"data_b64":"QQ==","finished":nul})", false},
      {R"({"data_b64":"QQ==","finished":falsey})", false},
      {R"({"data_b64":"QQ==","finished":false,"error":7})", false},
      {R"(["QUJD",true])", false},
      {R"(["QUJD"])", false},
      {R"(null)", false},
      {R"("x")", false},
      // other spellings of a good payload
      {R"( {"data_b64":"QUJD","finished":false})", false},
      {R"({"data_b64" : "QUJD","finished":false})", false},
      {R"({"data_b64":"QUJD","finished":false} )", false},
  };
  for (const auto& c : recv_cases)
    expect_same_reading<TunnelRecvResult>(body_of("tunnel_recv_result", c.payload), c.fast);

  // The numbers sit at the edges of an unsigned 64-bit field: 18446744073709551615 is the largest
  // that fits, and one more must give the strict reader's result. Signs, fractions, exponents and
  // a leading zero are tried too.
  const std::vector<ReadCase> send_cases = {
      {R"({"stream_id":7,"data_b64":"QUJD"})", true},
      {R"({"stream_id":7,"data_b64":"QUJD","finish":true})", true},
      {R"({"stream_id":0,"data_b64":""})", true},
      {R"({"stream_id":18446744073709551615,"data_b64":""})", true},
      {R"({"stream_id":18446744073709551616,"data_b64":""})", false},
      {R"({"stream_id":-1,"data_b64":""})", false},
      {R"({"stream_id":1.5,"data_b64":""})", false},
      {R"({"stream_id":1e3,"data_b64":""})", false},
      {R"({"stream_id":01,"data_b64":""})", false},
      {R"({"stream_id":"7","data_b64":""})", false},
      {R"({"stream_id":null,"data_b64":""})", false},
      {R"({"stream_id":7,"data_b64":"QUJD","finish":null})", false},
  };
  for (const auto& c : send_cases)
    expect_same_reading<TunnelSendReq>(body_of("tunnel_send", c.payload), c.fast);

  // A null is canonical for the optional `op_id`, unlike the null `finish` among the cases above.
  const std::vector<ReadCase> input_cases = {
      {R"({"session_id":5,"data_b64":"aGk="})", true},
      {R"({"session_id":5,"data_b64":"aGk=","op_id":9,"ack":false})", true},
      {R"({"session_id":5,"data_b64":"aGk=","op_id":null})", true},
      {R"({"session_id":5,"data_b64":"aGk=","op_id":true})", false},
  };
  for (const auto& c : input_cases)
    expect_same_reading<InputReq>(body_of("input", c.payload), c.fast);
  // One canonical body for each remaining record type; `AAEC` decodes to the bytes 0, 1, 2, so a
  // zero byte passes through as well.
  expect_same_reading<NetStreamData>(
      body_of("net-stream-data", R"({"stream_id":3,"seq":4,"data_b64":"AAEC"})"), true);
  expect_same_reading<NetStreamSendReq>(
      body_of("net-stream-send", R"({"stream_id":3,"data_b64":"AAEC","op_id":null,"finish":true})"),
      true);
  expect_same_reading<OutputEvent>(
      body_of("output", R"({"session_id":1,"seq":2,"data_b64":"AAEC"})"), true);
}

TEST(B64Frame, reader_gives_the_strict_texts_for_broken_envelopes) {
  const std::string good = body_of("tunnel_recv_result", R"({"data_b64":"QUJD","finished":false})");
  const std::vector<std::string> bodies = {
      good,
      good + "x",
      good + " ",
      good + "}",
      R"({"protocol_version":1,"kind":"tunnel_recv_result","kind":"x","payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":1,"kind":"tunnel_recv_result","payload":{"data_b64":"","finished":false},"payload":null})",
      R"({"protocol_version":1,"kind":"tunnel_recv_result","payload":{"data_b64":"","finished":false},"x":1})",
      R"({"protocol_version":7,"kind":"k","payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":4294967295,"kind":"k","payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":4294967296,"kind":"k","payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":-1,"kind":"k","payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":1,"kind":5,"payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":1,"kind":"a\"b","payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":1,"kind":"","payload":{"data_b64":"","finished":false}})",
      R"({"kind":"k","protocol_version":1,"payload":{"data_b64":"","finished":false}})",
      R"({"protocol_version":1,"kind":"k"})",
      R"([1,"k",{"data_b64":"QUJD","finished":false}])",
      "\xEF\xBB\xBF" + good,
      "",
  };
  // The fast path is demanded for the untouched body alone. Some of the others are still valid
  // JSON, such as the one with a trailing space, and need only match the strict reader.
  for (const auto& b : bodies) expect_same_reading<TunnelRecvResult>(b, b == good);
  // Every truncation of good bodies.
  for (const auto& whole :
       {good, body_of("tunnel_recv_result", R"({"data_b64":"QQ==","finished":true,"error":"e"})"),
        body_of("tunnel_send", R"({"stream_id":12,"data_b64":"QUJDRA==","finish":true})")}) {
    // Stops one short of the whole body, so each prefix is cut off. Every prefix is read as both
    // record types, whichever kind it names.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      expect_same_reading<TunnelRecvResult>(whole.substr(0, n), false);
      expect_same_reading<TunnelSendReq>(whole.substr(0, n), false);
    }
  }
}

// A long text is read to its end in the body's last bytes first; texts and fields placed so that
// the quote found there is not the text's end still read as the strict reader reads them.
TEST(B64Frame, long_texts_read_as_the_strict_reader_reads_them) {
  // Repeats a whole group, `QUJD` for the bytes ABC, so any count is valid base64 without padding:
  // 4000 groups are 16,000 characters and 12,000 bytes.
  const auto text = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += "QUJD";
    return t;
  };
  const std::string long_text = text(4000);   // 16,000 characters
  const std::string long_error = text(2000);  // a field after the text longer than the look
  // 1023 groups make 4092 characters.
  const std::string near_look = text(1023);   // the text's end just inside the body's last bytes
  const std::vector<ReadCase> recv_cases = {
      {R"({"data_b64":")" + long_text + R"(","finished":false})", true},
      {R"({"data_b64":")" + long_text + R"(","finished":true,"error":"e"})", true},
      {R"({"data_b64":")" + near_look + R"(","finished":true,"error":"e"})", true},
      // the end lies before the body's last bytes: the quote found there is the error's
      {R"({"data_b64":")" + long_text + R"(","finished":true,"error":")" + long_error + R"("})",
       false},
      {R"({"data_b64":"QUJD","finished":true,"error":")" + long_error + R"("})", false},
      // a quote, an escape and a stray symbol deep in a long text
      {R"({"data_b64":"QUJD","finished":false,"x":")" + long_text + R"("})", false},
      {R"({"data_b64":"QUJD\")" + long_text + R"(","finished":false})", false},
      {R"({"data_b64":"QUJ\u0044)" + long_text + R"(","finished":false})", false},
      {R"({"data_b64":"QUJ$)" + long_text + R"(","finished":false})", false},
      {R"({"data_b64":")" + long_text + R"(})", false},
  };
  for (const auto& c : recv_cases)
    expect_same_reading<TunnelRecvResult>(body_of("tunnel_recv_result", c.payload), c.fast);
  // Here fields stand on both sides of the long text, and those after it are short enough that the
  // fast path is still required.
  expect_same_reading<NetStreamSendReq>(
      body_of("net-stream-send",
              R"({"stream_id":3,"data_b64":")" + long_text + R"(","op_id":7,"finish":true})"),
      true);
}

TEST(B64Frame, reader_appends_to_the_buffer_and_leaves_it_on_failure) {
  std::string out = "ab";
  auto ok = decode_b64_body<TunnelRecvResult>(
      body_of("tunnel_recv_result", R"({"data_b64":"QUJD","finished":true})"), out);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->record.finished);
  EXPECT_EQ(out, "abABC");
  auto bad = decode_b64_body<TunnelRecvResult>(
      body_of("tunnel_recv_result", R"({"data_b64":"QR==","finished":true})"), out);
  ASSERT_FALSE(bad);
  // In `QR==` the second symbol, R, has value 17, binary 010001. A single byte uses only its top
  // two bits and the low four must be zero, so it is refused; 82 is the character code of R and 1
  // its position in the text.
  EXPECT_EQ(bad.error(), (B64Error{B64Stage::Base64, "Invalid last symbol 82, offset 1."}));
  EXPECT_EQ(out, "abABC");
}

// Two frames go into one stream, so reading the first must stop exactly at its end: a byte too
// many or too few would spoil the ping behind it.
TEST(B64Frame, frames_round_trip_through_a_stream) {
  testing::MemStream mem;
  auto b = bytes_of(100000);
  ASSERT_TRUE(write_b64_frame(mem, "tunnel_send", TunnelSendReq{4, {}, false}, b));
  ASSERT_TRUE(write_frame(mem, Envelope::make("ping")));
  std::string body;
  ASSERT_TRUE(read_frame_body(mem, body));
  std::vector<std::uint8_t> got;
  auto r = decode_b64_body<TunnelSendReq>(body, got);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "tunnel_send");
  EXPECT_EQ(r->record.stream_id, 4u);
  EXPECT_EQ(got, b);
  auto ping = read_frame(mem);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->kind, "ping");
  // With both frames consumed, the end of the stream is reported as a failure and not as an empty
  // body.
  EXPECT_FALSE(read_frame_body(mem, body));
}

}  // namespace
}  // namespace qor::daemon
