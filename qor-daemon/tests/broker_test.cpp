#include "qor/daemon/broker/broker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <iterator>

#include "broker_test_support.hpp"
#include "frame_flood_support.hpp"
#include "other_process_support.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/wait.hpp"

namespace qor::daemon {
namespace {

using namespace testsupport;

using Dispatcher = BrokerTest;

TEST_F(Dispatcher, unknown_and_miscased_kinds_are_answered_and_the_connection_goes_on) {
  auto c = client();
  for (std::string kind : {"Spawn", "SESSIONS", "net_status", "spawn ", "hello", ""}) {
    EXPECT_EQ(c->error_of(kind, nullptr), "unknown command kind " + kind);
  }
  ASSERT_TRUE(c->send("sessions"));
  auto r = c->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "sessions-reply");
  EXPECT_EQ(r->payload, (json::Value{{"sessions", json::Value::array()}}));
}

TEST_F(Dispatcher, kinds_without_a_record_ignore_any_payload) {
  auto c = client();
  for (json::Value payload : {json::Value(nullptr), json::Value("junk"), json::Value{{"a", 1}}}) {
    ASSERT_TRUE(c->send("sessions", payload));
    EXPECT_EQ(c->next()->kind, "sessions-reply");
    ASSERT_TRUE(c->send("net-status", payload));
    auto st = c->next();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, "net-status-reply");
    EXPECT_EQ(json::dump(st->payload), R"({"enabled":false,"addr":null,"conn_count":0})");
    ASSERT_TRUE(c->send("brain-restart", payload));
    auto br = c->next();
    ASSERT_TRUE(br);
    EXPECT_EQ(br->kind, "brain-restarted");
    EXPECT_EQ(br->payload["honored"], false);
    EXPECT_EQ(c->error_of("net-streams", payload), "net disabled");
    EXPECT_EQ(c->error_of("net-dial-loopback", payload),
              "net disabled: this broker was bound without a network host");
  }
}

struct BadPayload {
  std::string kind;
  json::Value payload;
  std::string expected;  // the whole text
};

TEST_F(Dispatcher, every_bad_payload_is_answered_with_its_prefix_and_the_readers_text) {
  const std::vector<BadPayload> cases = {
      {"spawn",
       {{"program", "/bin/true"}, {"cols", 80}},
       "bad spawn payload: missing field `rows`"},
      {"spawn", nullptr, "bad spawn payload: invalid type: null, expected struct SpawnReq"},
      {"subscribe",
       {{"session_id", 1}, {"from_seq", 0}, {"intent", nullptr}},
       "bad subscribe payload: "},
      {"subscribe",
       {{"session_id", 1}, {"from_seq", 0}, {"intent", "steal"}},
       "bad subscribe payload: "},
      {"unsubscribe", {{"session_id", "1"}}, "bad unsubscribe payload: "},
      {"input", {{"session_id", 1}}, "bad input payload: missing field `data_b64`"},
      {"input", {{"session_id", 1}, {"data_b64", "YQ"}}, "bad input base64: "},
      {"resize", {{"session_id", 1}, {"cols", 80}}, "bad resize payload: missing field `rows`"},
      {"resize", {{"session_id", 1}, {"rows", 70000}, {"cols", 80}}, "bad resize payload: "},
      {"kill", json::Value::object(), "bad kill payload: missing field `session_id`"},
      {"endpoint-input", {{"endpoint", "e"}}, "bad endpoint-input payload: "},
      {"endpoint-input", {{"endpoint", "e"}, {"data_b64", "Y*=="}}, "bad endpoint-input base64: "},
      {"net-dial", json::Value::object(), "bad net-dial payload: missing field `addr`"},
      {"pair-join", {{"subnet", "s"}}, "bad pair-join payload: missing field `code`"},
      {"net-stream-open", {{"op_id", 1}}, "bad net-stream-open payload: "},
      {"net-stream-send", {{"stream_id", 1}}, "bad net-stream-send payload: "},
      {"net-stream-send", {{"stream_id", 1}, {"data_b64", "YR=="}}, "bad net-stream-send base64: "},
      {"net-stream-subscribe", {{"stream_id", 1}}, "bad net-stream-subscribe payload: "},
      {"net-presence-subscribe", nullptr, "bad net-presence-subscribe payload: "},
  };
  auto c = client();
  for (const auto& bad : cases) {
    auto got = c->error_of(bad.kind, bad.payload);
    ASSERT_TRUE(got) << bad.kind;
    EXPECT_TRUE(got->starts_with(bad.expected)) << bad.kind << ": " << *got;
    EXPECT_GT(got->size(), std::string_view(bad.expected).find(':') + 2) << *got;
  }
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(Dispatcher, a_bad_hello_is_disconnected_without_any_frame) {
  struct Case {
    const char* what;
    Envelope first;
  };
  const std::vector<Case> cases = {
      {"not a hello", Envelope::make("sessions")},
      {"role broker", Envelope::make("hello", {{"protocol_version", 1}, {"role", "broker"}})},
      {"version 0", Envelope::make("hello", {{"protocol_version", 0}, {"role", "brain"}})},
      {"no record", Envelope::make("hello", "brain")},
  };
  for (const auto& k : cases) {
    auto c = client(/*hello=*/false);
    ASSERT_TRUE(c->send(k.first.kind, k.first.payload));
    (void)c->send("sessions");
    EXPECT_FALSE(c->next(500ms)) << k.what;
    EXPECT_TRUE(c->wait_closed()) << k.what;
  }
}

// A broker that gives a new connection a short while for its hello.
class HelloBound : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions o;
    o.hello_deadline = 300ms;
    start(std::move(o));
  }
};

TEST_F(HelloBound, a_connection_without_a_whole_hello_in_time_is_dropped_and_one_with_it_is_kept) {
  EXPECT_EQ(BrokerOptions{}.hello_deadline, 10s);
  auto silent = client(/*hello=*/false);
  auto partial = client(/*hello=*/false);
  ASSERT_TRUE(partial->send_raw(std::string("\0\0", 2)));  // half a length prefix, then nothing
  auto greeted = client();
  EXPECT_TRUE(silent->wait_closed());
  EXPECT_TRUE(partial->wait_closed());
  for (auto* c : {silent.get(), partial.get()}) EXPECT_FALSE(c->next(0ms));
  // The bound is the hello's alone: a client quiet for longer after it is still served.
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(greeted->send("sessions"));
  EXPECT_TRUE(greeted->next_of("sessions-reply"));
  EXPECT_FALSE(greeted->wait_closed(100ms));
}

TEST_F(Dispatcher, a_frame_that_is_not_json_ends_the_connection_and_its_control) {
  auto owner = client();
  auto id = owner->spawn("while :; do echo tick; sleep 0.05; done");
  ASSERT_TRUE(id);
  auto bob = client();
  ASSERT_TRUE(bob->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"by", "bob"}}));
  auto sub = bob->next_of("subscribed");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->payload["role"], "controller");

  std::string body = "{not json";
  std::string frame = {0, 0, 0, static_cast<char>(body.size())};
  ASSERT_TRUE(bob->send_raw(frame + body));
  ASSERT_TRUE(bob->wait_closed());
  for (const auto& e : bob->others) EXPECT_NE(e.kind, "error");
  while (auto e = bob->next(100ms)) EXPECT_NE(e->kind, "error");

  auto state = state_of(*id);
  ASSERT_TRUE(state);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return !state->info().controller_by && state->subscriber_writers().empty();
  }));
  std::uint64_t before;
  {
    std::lock_guard lock(state->mutex);
    before = state->next_seq();
  }
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->next_seq() > before + 2;
  }));
}

TEST_F(Dispatcher, replies_reach_the_client_that_asked_while_others_ask_at_once) {
  constexpr int kClients = 6, kEach = 40;
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto c = client();
      for (int n = 0; n < kEach; ++n) {
        auto kind = "probe-" + std::to_string(i) + "-" + std::to_string(n);
        if (c->error_of(kind, nullptr) == "unknown command kind " + kind) ++good;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(good.load(), kClients * kEach);
}

TEST_F(Dispatcher, a_listing_too_large_for_one_frame_is_answered_with_an_error) {
  auto c = client();
  // Two sessions whose endpoint names together pass the frame limit.
  std::string big(9u << 20, 'e');
  for (char tail : {'1', '2'}) {
    // Megabytes of JSON each way: slow under the sanitizers, so a longer bound.
    // The sessions must outlive every bound below, however slow the machine is.
    ASSERT_TRUE(c->send("spawn", {{"program", "/bin/sleep"},
                                  {"args", {"600"}},
                                  {"rows", 24},
                                  {"cols", 80},
                                  {"endpoint", big + tail}}));
    ASSERT_TRUE(c->next_of("spawned", 60s));
  }
  ASSERT_TRUE(c->send("sessions"));
  auto reply = c->next_of("error", 60s);
  ASSERT_TRUE(reply);
  auto err = std::optional(reply->payload["message"].get<std::string>());
  EXPECT_TRUE(err->starts_with("sessions-reply too large for one frame: frame too large: "))
      << err->substr(0, 200);
  ASSERT_TRUE(c->send("sessions"));  // the connection still serves
  auto again = c->next(60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, "error");
}

// Descriptor exhaustion: accept fails with EMFILE while the limit is reached; once descriptors
// are given back, the waiting client is served.
TEST_F(Dispatcher, descriptor_exhaustion_pauses_accepting_and_then_serves_the_waiting_client) {
  // One full connection first, while descriptors are plentiful: the undefined-behaviour checker
  // of a sanitized build needs a pipe the first time it meets each polymorphic type, and would
  // report a false invalid vptr if it first met the client's stream with no descriptor left.
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  const auto before = open_descriptors();
  {
    auto warm = client();
    ASSERT_TRUE(warm->send("sessions"));
    ASSERT_TRUE(warm->next());
    auto first = connect_pipe(endpoint_);
    ASSERT_TRUE(first) << first.error().message();
    auto [warm_reader, warm_writer] = first->split();
    // Served before it closes: a connection closed while still in the listener's queue would
    // be accepted only later, under the low limit, and take (then free) a descriptor there.
    ASSERT_TRUE(send_hello(*warm_writer, Role::Brain));
    ASSERT_TRUE(write_frame(*warm_writer, Envelope::make("sessions")));
    ASSERT_TRUE(read_frame(*warm_reader));
  }
  // The broker closes its ends of those connections on its own threads: a close that came
  // after the descriptors are used up would free the slot the test means to keep taken.
  ASSERT_TRUE(wait_until([&] { return open_descriptors() <= before; }));
  DiagCapture diag;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  rlimit low = old;
  low.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Fill every free slot but the one the client's own socket takes.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  auto s = connect_pipe(endpoint_);
  ASSERT_TRUE(s) << s.error().message();
  std::this_thread::sleep_for(400ms);  // the broker retries a few times meanwhile
  // The limit comes back before the fillers go: closed one by one under the low limit, they
  // would let the broker accept with a single descriptor free and run out again at once (a
  // second pause the test did not make).
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  for (int fd : fillers) ::close(fd);

  auto [reader, writer] = s->split();
  ASSERT_TRUE(send_hello(*writer, Role::Brain));
  ASSERT_TRUE(write_frame(*writer, Envelope::make("sessions")));
  auto reply = read_frame(*reader);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->kind, "sessions-reply");
  EXPECT_EQ(diag.lines().count("BROKER_ACCEPT_PAUSED: "), 1u) << diag.lines().data();
  // And later clients are accepted as usual.
  auto c = client();
  ASSERT_TRUE(c->send("sessions"));
  EXPECT_TRUE(c->next());
}

// A broker whose frame bodies hold at most 64 MiB together and must come fast.
class FrameBound : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions o;
    o.frame_limits.total = 64u << 20;
    o.frame_limits.room_wait = 500ms;
    o.frame_limits.body_base = 1s;
    o.frame_limits.body_per_mib = 20ms;
    start(std::move(o));
  }
};

// Many connections that each send most of a large frame and then nothing: the pipe's body
// buffers stay within its total, the bodies without room are refused after their wait, the
// others are ended at their body's deadline, and a fresh client is served all the while.
TEST_F(FrameBound, half_sent_frames_hold_at_most_the_pipes_total_and_each_ends_in_time) {
  const auto& budget = broker_->frame_budget();
  const auto total = budget.limits().total;
  qor::testing::DiagLines diag;
  constexpr int CLIENTS = 64;
  testing::FrameFlood flood(endpoint_, CLIENTS, MAX_FRAME_LEN, 12u << 20);
  ASSERT_TRUE(qor::testing::wait_until([&] { return budget.used() >= total / 2; }, 60s));
  auto fresh = client();
  ASSERT_TRUE(fresh->send("sessions"));
  EXPECT_TRUE(fresh->next_of("sessions-reply"));
  flood.join();
  EXPECT_EQ(flood.connected(), CLIENTS);
  EXPECT_EQ(flood.ended(), CLIENTS);
  EXPECT_LE(budget.peak(), total);
  std::size_t refused = 0;
  for (const auto& l : diag.snapshot()) refused += l.starts_with("BROKER_FRAME_REFUSED: ");
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, std::size_t{CLIENTS});
  EXPECT_TRUE(qor::testing::wait_until([&] { return budget.used() == 0; }, 60s));
  ASSERT_TRUE(fresh->send("sessions"));
  EXPECT_TRUE(fresh->next_of("sessions-reply"));
}

// A broker that holds at most `Places` clients at once.
template <std::size_t Places>
class PlacesBound : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions o;
    o.max_clients = Places;
    start(std::move(o));
  }
};
using ClientBound = PlacesBound<8>;

// The frames of a client in another process: its hello, then `kind` with a null payload.
std::string hello_and(std::string kind) {
  auto hello = encode_frame(Envelope::make("hello", json::to_value(Hello::make(Role::Brain))));
  auto request = encode_frame(Envelope::make(std::move(kind), nullptr));
  EXPECT_TRUE(hello && request);
  return hello && request ? *hello + *request : std::string();
}

TEST_F(ClientBound, a_ninth_client_waits_until_one_of_eight_leaves_and_is_served_then) {
  EXPECT_EQ(BrokerOptions{}.max_clients, DEFAULT_PIPE_CLIENTS);
  DiagCapture diag;
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  // Eight processes of one client each: every one at its share, none to make room.
  using qor::testing::ProcessHolding;
  std::vector<std::unique_ptr<ProcessHolding>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(
        std::make_unique<ProcessHolding>(*path, 1, hello_and("sessions"), "sessions-reply"));
    ASSERT_TRUE(eight.back()->ready()) << i;
  }
  // Connected and greeted on its side, but not taken from the queue.
  auto ninth = client();
  ASSERT_TRUE(ninth->send("sessions"));
  EXPECT_TRUE(wait_until([&] { return diag.lines().count("BROKER_ACCEPT_PAUSED: ") == 1; }))
      << diag.lines().data();
  EXPECT_NE(diag.lines().data().find("8 clients connected, the limit of this pipe"),
            std::string::npos)
      << diag.lines().data();
  EXPECT_FALSE(ninth->next(300ms));
  eight.erase(eight.begin());
  EXPECT_TRUE(ninth->next_of("sessions-reply"));
  // Full again: the next one waits for the next to leave, in the same episode.
  auto tenth = std::make_unique<ProcessHolding>(*path, 1, hello_and("sessions"), "sessions-reply");
  EXPECT_FALSE(tenth->ready(300ms));
  ninth.reset();
  EXPECT_TRUE(tenth->ready());
  EXPECT_EQ(diag.lines().count("BROKER_ACCEPT_PAUSED: "), 1u) << diag.lines().data();
  EXPECT_EQ(diag.lines().count("BROKER_ACCEPT_RESUMED: "), 0u) << diag.lines().data();
  // Once they leave, a client accepted with room to spare ends the episode.
  eight.clear();
  tenth.reset();
  EXPECT_TRUE(wait_until([&] {
    auto c = client();
    return c->send("sessions") && c->next_of("sessions-reply") &&
           diag.lines().count("BROKER_ACCEPT_RESUMED: ") == 1;
  }));
  EXPECT_EQ(diag.lines().count("BROKER_ACCEPT_PAUSED: "), 1u) << diag.lines().data();
}

// A broker of sixteen places.
using SixteenPlaces = PlacesBound<16>;

TEST_F(SixteenPlaces, processes_at_or_near_their_quarter_leave_a_further_one_served) {
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  const std::string ask = hello_and("sessions");
  const std::vector<std::vector<int>> cases = {{4, 4, 4, 4}, {3, 3, 3, 3, 4}};
  for (const auto& holding : cases) {
    SCOPED_TRACE(::testing::PrintToString(holding));
    std::vector<std::unique_ptr<qor::testing::ProcessHolding>> holders;
    for (int n : holding) {
      holders.push_back(
          std::make_unique<qor::testing::ProcessHolding>(*path, n, ask, "sessions-reply"));
      ASSERT_TRUE(holders.back()->ready());
    }
    auto reply = qor::testing::exchange_in_another_process(*path, ask, {"sessions-reply"});
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("sessions-reply"), std::string::npos);
  }
}

TEST_F(SixteenPlaces, a_connection_of_a_process_past_its_share_is_closed_with_one_line) {
  DiagCapture diag;
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < 16; ++i) {
    all.push_back(client());
    ASSERT_TRUE(all.back()->send("sessions"));
    ASSERT_TRUE(all.back()->next_of("sessions-reply")) << i;
  }
  auto over = client();
  ASSERT_TRUE(over->send("sessions"));
  EXPECT_FALSE(over->next(20s));
  ASSERT_TRUE(diag.lines().wait_for("BROKER_ACCEPT_REFUSED:", 20s));
  EXPECT_EQ(diag.lines().count(fmt::format(
                "BROKER_ACCEPT_REFUSED: process {} holds 16 of 16 places, its share of 16 or more",
                ::getpid())),
            1u)
      << diag.lines().data();
  // Its other connections are served as before.
  ASSERT_TRUE(all.front()->send("sessions"));
  EXPECT_TRUE(all.front()->next_of("sessions-reply"));
}

}  // namespace
}  // namespace qor::daemon
