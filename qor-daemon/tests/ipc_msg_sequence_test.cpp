/*
 * Feeds one run of raw broker message bodies to two readers and requires the same outcome from
 * both. One path hands the text straight to read_broker_body; the other decodes an envelope first
 * and passes it to read_broker_event. Each path owns a SequenceChecker that carries its count from
 * body to body, so the order of the list matters and the two checkers must not be shared. Results
 * are turned into short texts for comparison, and the output counts are compared at the end.
 */
#include "qor/daemon/ipc/msg_sequence.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace qor::daemon {
namespace {

// The first dereference opens the result and the second the optional, which leaves the variant
// whose address get_if needs. An empty optional is a successful read of a repeated event, so it
// must be tested before the second dereference.
std::string event_text(const platform::IoResult<std::optional<BrokerEvent>>& e) {
  if (!e) return "error " + e.error().message();
  if (!*e) return "repeat";
  if (auto* c = std::get_if<OutputChunk>(&**e))
    return fmt::format("output {} {} {}", c->session_id, c->seq,
                       std::string(c->data.begin(), c->data.end()));
  if (auto* c = std::get_if<StreamChunk>(&**e))
    return fmt::format("stream {} {} {}", c->stream_id, c->seq,
                       std::string(c->data.begin(), c->data.end()));
  return fmt::format("other {}", (*e)->index());
}

// A run of bodies read by the body reader and by the envelope reader, each with its own count:
// every event, repeat, gap and text agrees, and a chunk whose bytes fail still counts.
TEST(ReadBrokerBody, agrees_with_the_envelope_reader_on_every_frame_and_count) {
  const std::vector<std::string> bodies = {
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"QUJD"}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":0,"data_b64":"QUJD"}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":1,"data_b64":"QR=="}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":2,"data_b64":"QUJ\u0044"}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":4,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":3,"data_b64":"QQ"}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":4,"data_b64":"QQ==","seq":9}})",
      R"({"protocol_version":1,"kind":"output","payload":{"seq":5,"data_b64":"QQ=="}})",
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":7,"data_b64":"QUI="}})",
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":7,"data_b64":"QUI="}})",
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":8,"data_b64":"ab$d"}})",
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":10,"data_b64":""}})",
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":9,"data_b64":"QUJD"}})",
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":3,"seq":"x","data_b64":""}})",
      R"({"protocol_version":1,"kind":"exit","payload":{"session_id":1,"code":0}})",
      R"({"protocol_version":1,"kind":"output","payload":{"session_id":1,"seq":5,"data_b64":"QUJD"})",
      R"({"protocol_version":1,"kind":"some-new-kind","payload":{"x":1}})",
  };
  SequenceChecker fast, strict;
  for (const auto& body : bodies) {
    auto a = read_broker_body(body, fast);
    auto env = decode_envelope(body);
    // An envelope that fails to decode yields plain text, which is wrapped as invalid data so that
    // both paths give the same type of error and comparable messages.
    auto b = env ? read_broker_event(std::move(*env), strict)
                 : platform::io_fail(platform::IoError::invalid_data(env.error()));
    EXPECT_EQ(event_text(a), event_text(b)) << body;
  }
  EXPECT_EQ(fast.expected_output(), strict.expected_output());
}

}  // namespace
}  // namespace qor::daemon
