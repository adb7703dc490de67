/*
 * These tests run a BrainClient against a scripted broker on a real local endpoint, and check how
 * it numbers, decodes and sends frames. The broker listens as soon as it is constructed, then on
 * its own thread takes one client, writes the whole script and records what comes back. Events
 * read by the client are turned into short strings, so a test can compare a sequence of results
 * and errors as plain text. A client has to be gone before the recorded frames are complete,
 * because the broker's thread ends only when its connection does.
 */
#include "qor/daemon/shell/brain.hpp"

#include <fmt/format.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/proto/base64.hpp"
#include "qor/testing/temp.hpp"
#include "shell_test_support.hpp"

namespace qor::daemon {
namespace {

using qor::testing::TempHome;

using shelltest::v;

Envelope frame(std::string kind, std::string_view payload) {
  return Envelope::make(std::move(kind), v(payload));
}

// The session is fixed at 1, which is why the tests that read this output attach to session 1.
Envelope output(std::uint64_t seq, std::string_view text = "x") {
  return output_event_envelope(1, seq, platform::as_bytes(text));
}

// A broker that plays a script: after the client's hello it writes the given frames, then
// records every frame the client sends until the client goes away.
class ScriptedBroker {
 public:
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns. The checks are EXPECT because the ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit ScriptedBroker(std::vector<Envelope> script) : script_(std::move(script)) {
    auto name = broker_endpoint_name();
    EXPECT_TRUE(name);
    endpoint = *name;
    auto l = listen_pipe(endpoint);
    EXPECT_TRUE(l) << l.error().message();
    listener_.emplace(std::move(*l));
    done_ = std::async(std::launch::async, [this] { serve(); });
  }
  // Lets the serving thread finish while the members it uses still exist. The tests declare their
  // client after the broker, so the client is destroyed first and its closing ends the read loop.
  ~ScriptedBroker() {
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
  }

  // The frames the client sent after its hello, once it has closed.
  std::vector<Envelope> received() {
    // Waiting, unlike get(), leaves the future valid, so the destructor can wait on it again. With
    // a client still connected this takes the full ten seconds and returns only what has arrived
    // so far.
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    std::lock_guard lock(mu_);
    return got_;
  }

  std::string endpoint;

 private:
  void serve() {
    auto conn = listener_->accept();
    if (!conn) return;
    if (!accept_hello(*conn, Role::Brain)) return;
    // The script goes out without waiting for any request, so its frames can already be queued
    // when the client attaches or asks for sessions. A failed write is ignored because the client
    // may have left early.
    for (const auto& e : script_) (void)write_frame(*conn, e);
    for (;;) {
      auto e = read_frame(*conn);
      if (!e) return;
      // Locked only after the blocking read, so received() can take the lock while the broker
      // waits for a frame.
      std::lock_guard lock(mu_);
      got_.push_back(std::move(*e));
    }
  }

  std::vector<Envelope> script_;
  // Optional because the listener is created in the constructor's body, after the members are
  // initialised.
  std::optional<platform::LocalListener> listener_;
  std::future<void> done_;
  std::mutex mu_;
  std::vector<Envelope> got_;
};

// One line per event read, or the error's kind and text.
std::string render(const platform::IoResult<BrainEvent>& ev) {
  // Only InvalidData gets the word "invalid"; a timeout or closed connection shows as "err", so a
  // table case cannot mistake one for a gap or a decoding failure.
  if (!ev) {
    return fmt::format("{} {}",
                       ev.error().kind == platform::IoKind::InvalidData ? "invalid" : "err",
                       ev.error().message());
  }
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, OutputChunk>) {
          return fmt::format("output {} {}", e.seq, std::string(e.data.begin(), e.data.end()));
        } else if constexpr (std::is_same_v<T, StreamChunk>) {
          return fmt::format("data {} {}", e.stream_id, e.seq);
        } else if constexpr (std::is_same_v<T, NetPresenceEvent>) {
          return fmt::format("presence {}", e.seq);
        } else if constexpr (std::is_same_v<T, Envelope>) {
          return "other " + e.kind + " " + json::dump(e.payload);
        } else if constexpr (std::is_same_v<T, SessionsReply>) {
          return fmt::format("sessions {}", e.sessions.size());
        } else if constexpr (std::is_same_v<T, AppliedEvent>) {
          return fmt::format("applied {}", e.op_id);
        } else if constexpr (std::is_same_v<T, ErrorEvent>) {
          return "error " + e.message;
        } else {
          return "event";
        }
      },
      *ev);
}

// Without attach_from the client never attaches. The length of expected also sets how many events
// are read, so a dropped frame is proved by the result that follows it.
struct EventCase {
  std::string name;
  std::optional<std::uint64_t> attach_from;
  std::vector<Envelope> script;
  std::vector<std::string> expected;
};

// Take output 0, 2, 1 after attaching at 0: chunk 0 moves the expected number to 1, chunk 2 fails
// as a gap without moving it, and chunk 1 is then accepted. In the bad base64 case chunk 0 fails
// to decode but is counted, so the good chunk 0 after it is dropped as a repeat and chunk 1 comes
// next.
TEST(BrainClient, sequence_rules_and_decoding_as_one_table) {
  std::vector<EventCase> cases = {
      {"a replayed output chunk is dropped",
       0,
       {output(0, "a"), output(1, "b"), output(1, "b"), output(2, "c")},
       {"output 0 a", "output 1 b", "output 2 c"}},
      {"output above the attach number is a gap",
       0,
       {output(5)},
       {"invalid output gap: got seq 5 want 0"}},
      {"a gap leaves the expected number where it was",
       0,
       {output(0), output(2), output(1)},
       {"output 0 x", "invalid output gap: got seq 2 want 1", "output 1 x"}},
      {"output before any attach is expected from 0",
       std::nullopt,
       {output(0), output(3)},
       {"output 0 x", "invalid output gap: got seq 3 want 1"}},
      {"a stream starts at its first number",
       std::nullopt,
       {net_stream_data_envelope(4, 7, platform::as_bytes("q")),
        net_stream_data_envelope(4, 9, platform::as_bytes("q"))},
       {"data 4 7", "invalid stream 4 gap: got seq 9 want 8"}},
      {"presence starts at its first number, repeats drop, gaps fail",
       std::nullopt,
       {net_presence_event_envelope({3, "connected", 1, "ab"}),
        net_presence_event_envelope({3, "connected", 1, "ab"}),
        net_presence_event_envelope({5, "connected", 1, "ab"})},
       {"presence 3", "invalid presence gap: got seq 5 want 4"}},
      {"a kind the client does not know comes back whole",
       std::nullopt,
       {frame("endpoint-injected", R"({"endpoint":"e","delivered":true})"),
        frame("brain-restarted", R"({"honored":false})")},
       {R"(other endpoint-injected {"endpoint":"e","delivered":true})",
        R"(other brain-restarted {"honored":false})"}},
      {"a payload that does not decode is invalid data, and reading goes on",
       std::nullopt,
       {frame("applied", R"({"session_id":1})"), frame("applied", R"({"session_id":1,"op_id":9})")},
       {"invalid missing field `op_id`", "applied 9"}},
      {"bad base64 still counts the chunk as seen",
       0,
       {frame("output", R"({"session_id":1,"seq":0,"data_b64":"***"})"), output(0), output(1)},
       {"invalid Invalid symbol 42, offset 0.", "output 1 x"}},
      {"an error reply is an event",
       std::nullopt,
       {error_envelope("no such session 3")},
       {"error no such session 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own broker and client, so no sequence number carries over from the case
    // before.
    TempHome home;
    ScriptedBroker broker(c.script);
    auto client = BrainClient::connect(broker.endpoint);
    ASSERT_TRUE(client) << client.error().message();
    // A missing event then fails the case instead of blocking it, since the broker keeps the
    // connection open after its script.
    client->set_read_timeout(std::chrono::seconds(10));
    if (c.attach_from) {
      ASSERT_TRUE(client->attach(1, *c.attach_from));
    }
    std::vector<std::string> got;
    // One read more than expected would only wait for the timeout.
    for (std::size_t i = 0; i < c.expected.size(); ++i) got.push_back(render(client->next_event()));
    EXPECT_EQ(got, c.expected);
  }
}

TEST(BrainClient, sessions_consumes_the_output_read_meanwhile) {
  TempHome home;
  ScriptedBroker broker(
      {output(0), output(1),
       frame("sessions-reply", R"({"sessions":[{"session_id":1,"endpoint":"o/shells/s"}]})"),
       output(2)});
  auto client = BrainClient::connect(broker.endpoint);
  ASSERT_TRUE(client);
  client->set_read_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(client->attach(1, 0));
  // The reply is third in the script, so this call has to read past chunks 0 and 1, and neither is
  // handed out later.
  auto list = client->sessions();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].endpoint, "o/shells/s");
  // The two chunks were read and counted, so the next one is 2.
  EXPECT_EQ(client->sequences().expected_output(), 2u);
  EXPECT_EQ(render(client->next_event()), "output 2 x");
}

// The output ahead of the error is passed over here too, and the error frame ends the wait for a
// reply as a failed call rather than as an event.
TEST(BrainClient, sessions_answered_with_an_error_fails_with_its_message) {
  TempHome home;
  ScriptedBroker broker({output(0), error_envelope("boom")});
  auto client = BrainClient::connect(broker.endpoint);
  ASSERT_TRUE(client);
  auto list = client->sessions();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, platform::IoKind::Other);
  EXPECT_EQ(list.error().message(), "boom");
}

TEST(BrainClient, requests_are_written_as_the_broker_reads_them) {
  TempHome home;
  ScriptedBroker broker({});
  {
    // The inner block closes the client before received() is called, which lets the broker's
    // thread finish and the list be complete.
    auto client = BrainClient::connect(broker.endpoint);
    ASSERT_TRUE(client);
    // Input before any attach writes nothing.
    auto early = client->input_acked(1, platform::as_bytes("no"));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, platform::IoKind::NotFound);
    EXPECT_EQ(early.error().message(), "no active session");
    ASSERT_TRUE(client->attach(7, 3));
    ASSERT_TRUE(client->subscribe(7, 0, net::AttachIntent::Take, "me"));
    // Input names no session and goes to the one last attached: 7 here, and 8 after the viewer
    // attach below. The three bytes of "hi\n" encode to aGkK.
    ASSERT_TRUE(client->input(9, platform::as_bytes("hi\n"), false));
    ASSERT_TRUE(client->attach_viewer(8));
    // Empty input is still written as a frame, with empty data and an acknowledgement requested.
    ASSERT_TRUE(client->input_acked(10, platform::as_bytes("")));
  }
  auto got = broker.received();
  std::vector<std::string> lines;
  for (const auto& e : got) lines.push_back(e.kind + " " + json::dump(e.payload));
  // The viewer's from_seq is the largest 64-bit unsigned value, 2^64 - 1. The "by" field appears
  // only where a name was given.
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                R"(subscribe {"session_id":7,"from_seq":3,"intent":"control"})",
                R"(subscribe {"session_id":7,"from_seq":0,"intent":"take","by":"me"})",
                R"(input {"session_id":7,"data_b64":"aGkK","op_id":9,"ack":false})",
                R"(subscribe {"session_id":8,"from_seq":18446744073709551615,"intent":"viewer"})",
                R"(input {"session_id":8,"data_b64":"","op_id":10,"ack":true})",
            }));
}

TEST(BrainClient, a_viewer_attach_skips_live_output_whatever_its_number) {
  TempHome home;
  ScriptedBroker broker(
      {output(0), output(5000), frame("applied", R"({"session_id":1,"op_id":4})")});
  auto client = BrainClient::connect(broker.endpoint);
  ASSERT_TRUE(client);
  client->set_read_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(client->attach_viewer(1));
  // Neither chunk surfaces, and the jump from 0 to 5000 raises no gap, so the first event is the
  // applied one.
  EXPECT_EQ(render(client->next_event()), "applied 4");
}

TEST(BrainClient, connect_and_read_failures_come_unchanged) {
  TempHome home;
  auto none = BrainClient::connect("qor-daemon-broker-nobody.sock");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, platform::IoKind::NotFound) << none.error().message();

  // A broker that answers nothing: a bounded read times out, an ended one reads end of input.
  ScriptedBroker silent({});
  auto client = BrainClient::connect(silent.endpoint);
  ASSERT_TRUE(client);
  // Short because this read is meant to run out: the broker completes the hello and then only
  // listens.
  client->set_read_timeout(std::chrono::milliseconds(50));
  auto ev = client->next_event();
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().kind, platform::IoKind::TimedOut);
}

}  // namespace
}  // namespace qor::daemon
