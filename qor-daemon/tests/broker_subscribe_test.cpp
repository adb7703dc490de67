/*
 * Tests how a broker hands out a session's places: who becomes controller, who becomes a viewer,
 * who is refused, and what each connection then receives. A test spawns a shell program through
 * one client, subscribes others, and checks both the frames they get and the shared SessionState,
 * which it reads under the state's mutex. Many of the programs stop at "read x", so that their
 * output starts only when a test sends input, after the subscribers are in place. Later tests
 * start brokers with their own deadlines, clock or thread starter, to reach slow readers,
 * eviction, failed starts and the end of a program.
 */
#include <gtest/gtest.h>

#include "broker_test_support.hpp"

namespace qor::daemon {
namespace {

using namespace testsupport;

using Subscribers = BrokerTest;

// Leaves "intent" and "by" out of the payload when they are not given, instead of sending null:
// the broker answers a null intent as a bad payload, while a missing one counts as "control".
json::Value subscribe(std::uint64_t id, std::uint64_t from, std::optional<std::string> intent,
                      std::optional<std::string> by) {
  json::Value p = {{"session_id", id}, {"from_seq", from}};
  if (intent) p["intent"] = *intent;
  if (by) p["by"] = *by;
  return p;
}

// The "subscribed" reply's outcome keys.
json::Value outcome(Client& c, std::uint64_t id, const json::Value& request) {
  EXPECT_TRUE(c.send("subscribe", request));
  auto r = c.next_of("subscribed");
  // A missing reply comes back as a plain string, which equals no expected object, so the caller's
  // comparison fails too.
  if (!r) return "no reply";
  EXPECT_EQ(r->payload["session_id"], id);
  // The id is checked just above and differs from session to session, so it is taken out to let
  // callers compare against fixed objects.
  r->payload.erase("session_id");
  return r->payload;
}

struct Rule {
  // Names the row in the trace of a failed check.
  const char* what;
  // The controller before the request: none, the spawning client (no name), or "alice".
  enum { None, Unnamed, Alice } controller;
  // nullopt here and in `by` means that the key is absent from the request.
  std::optional<std::string> intent;
  std::optional<std::string> by;
  json::Value expected;
  // True expects "alice" to be the controller still, so it fits only rows that begin with Alice.
  // False expects the controller's name to be the requester's own.
  bool old_keeps_control;
};

TEST_F(Subscribers, the_rules_table_in_order) {
  // The roles tell the cases apart: "took_control" is answered only where a named taker meets a
  // controller of another name, while replacing an unnamed controller, or one of the same name, is
  // plain "controller". An unnamed request against a named controller ends as a viewer, even with
  // "take".
  const std::vector<Rule> rules = {
      {"viewer", Rule::Alice, "viewer", "zed", {{"role", "viewer"}}, true},
      {"control, no controller", Rule::None, "control", "zed", {{"role", "controller"}}, false},
      {"take, no controller", Rule::None, "take", std::nullopt, {{"role", "controller"}}, false},
      {"control, same name", Rule::Alice, "control", "alice", {{"role", "controller"}}, false},
      {"control, both unnamed",
       Rule::Unnamed,
       "control",
       std::nullopt,
       {{"role", "controller"}},
       false},
      {"missing intent is control",
       Rule::Unnamed,
       std::nullopt,
       std::nullopt,
       {{"role", "controller"}},
       false},
      {"control, request unnamed",
       Rule::Alice,
       "control",
       std::nullopt,
       {{"role", "viewer"}},
       true},
      {"take, request unnamed", Rule::Alice, "take", std::nullopt, {{"role", "viewer"}}, true},
      {"control, controller unnamed",
       Rule::Unnamed,
       "control",
       "zed",
       {{"role", "controller"}},
       false},
      {"take, names differ", Rule::Alice, "take", "zed", {{"role", "took_control"}}, false},
      {"control, names differ",
       Rule::Alice,
       "control",
       "zed",
       {{"role", "busy_controlled"}, {"by", "alice"}},
       true},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.what);
    // Each row gets a new session and new clients, so no controller or viewer is left over from
    // the row before.
    auto owner = client();
    auto id = owner->spawn("sleep 30");
    ASSERT_TRUE(id);
    auto alice = client();
    // Spawning makes the client the session's unnamed controller, so the row without a controller
    // has to detach it first. The Unnamed rows need no step at all.
    if (rule.controller == Rule::None) {
      ASSERT_TRUE(owner->send("unsubscribe", {{"session_id", *id}}));
    }
    if (rule.controller == Rule::Alice) {
      // Alice replaces the unnamed spawner here, which is why her rows also begin with a single
      // subscriber.
      ASSERT_EQ(outcome(*alice, *id, subscribe(*id, 0, "control", "alice")),
                (json::Value{{"role", "controller"}}));
    }
    auto state = state_of(*id);
    ASSERT_TRUE(state);
    // An unsubscribe gets no reply, so the test can only poll the state. Without this wait the
    // request under test could overtake the detaching and meet a controller in a row that should
    // have none.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(state->mutex);
      return state->subscriber_writers().size() == (rule.controller == Rule::None ? 0u : 1u);
    }));
    auto requester = client();
    EXPECT_EQ(outcome(*requester, *id, subscribe(*id, 0, rule.intent, rule.by)), rule.expected);
    std::lock_guard lock(state->mutex);
    auto info = state->info();
    if (rule.old_keeps_control) {
      EXPECT_EQ(info.controller_by, "alice");
    } else {
      // Both sides are optional: after an unnamed client took control, the expected name is empty.
      // An empty name alone would also fit a session without a controller, so the role compared
      // above is what tells the two apart.
      EXPECT_EQ(info.controller_by, rule.by);
    }
  }
}

// The cap counts viewers only. Alice holds the controller's place beside the 32, so the 33rd
// viewer request is the first to be refused.
TEST_F(Subscribers, thirty_two_viewers_fill_the_cap_which_an_unnamed_control_passes) {
  auto owner = client();
  auto id = owner->spawn("sleep 30");
  ASSERT_TRUE(id);
  auto alice = client();
  ASSERT_EQ(outcome(*alice, *id, subscribe(*id, 0, "control", "alice"))["role"], "controller");
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 32; ++i) {
    viewers.push_back(client());
    ASSERT_EQ(outcome(*viewers.back(), *id, subscribe(*id, 0, "viewer", std::nullopt))["role"],
              "viewer");
  }
  auto late = client();
  // The refusal uses the role "busy_controlled", with the reason in "by" where a controller's name
  // would otherwise stand.
  EXPECT_EQ(outcome(*late, *id, subscribe(*id, 0, "viewer", std::nullopt)),
            (json::Value{{"role", "busy_controlled"}, {"by", "viewer cap reached"}}));
  // The same connection asks again, now for control without a name. Alice is named, so the request
  // falls back to viewer, and this path does not apply the cap: 32 + 1 = 33 places.
  EXPECT_EQ(outcome(*late, *id, subscribe(*id, 0, "control", std::nullopt)),
            (json::Value{{"role", "viewer"}}));
  auto state = state_of(*id);
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->viewer_count(), 33u);
  }
  // All 32 still follow the session.
  ASSERT_TRUE(alice->send("resize", {{"session_id", *id}, {"rows", 30}, {"cols", 90}}));
  for (auto& v : viewers) {
    // A viewer may first find the size sent when it subscribed. The loop below skips such events
    // until the one with Alice's 30 rows arrives.
    auto size = v->next_of("size");
    ASSERT_TRUE(size);
    while (size && size->payload["rows"] != 30) size = v->next_of("size");
    ASSERT_TRUE(size);
  }
}

TEST_F(Subscribers, take_displaces_the_named_controller_and_replays_for_the_taker) {
  auto owner = client();
  // "read x" splits the output in two: "first" exists before the take and must be replayed,
  // "after-go" is made after it and must reach only the taker.
  auto id = owner->spawn("echo first; read x; echo after-$x; sleep 30");
  ASSERT_TRUE(id);
  ASSERT_TRUE(owner->wait_output(*id, "first"));
  auto alice = client();
  ASSERT_EQ(outcome(*alice, *id, subscribe(*id, 0, "control", "alice"))["role"], "controller");
  ASSERT_TRUE(alice->wait_output(*id, "first"));
  auto zed = client();
  ASSERT_EQ(outcome(*zed, *id, subscribe(*id, 0, "take", "zed"))["role"], "took_control");
  auto displaced = alice->next_of("displaced");
  ASSERT_TRUE(displaced);
  EXPECT_EQ(displaced->payload, (json::Value{{"session_id", *id}, {"by", "zed"}}));
  ASSERT_TRUE(zed->wait_output(*id, "first"));  // the replay from seq 0
  EXPECT_EQ(zed->seqs(*id).front(), 0u);
  ASSERT_TRUE(zed->send("input", input_payload(*id, "go\n")));
  ASSERT_TRUE(zed->wait_output(*id, "after-go"));
  // Alice's connection is still open, so only a bounded wait can show that the output no longer
  // goes to her.
  EXPECT_FALSE(alice->wait_output(*id, "after-go", 500ms));
}

// Two connections under one name count as the same client coming back: the second gets
// "controller", not "took_control", and the first stops receiving output without being told.
TEST_F(Subscribers, the_same_name_replaces_the_earlier_client_silently) {
  auto owner = client();
  auto id = owner->spawn("read x; echo got-$x; sleep 30");
  ASSERT_TRUE(id);
  auto a1 = client();
  auto a2 = client();
  ASSERT_EQ(outcome(*a1, *id, subscribe(*id, 0, "control", "alice"))["role"], "controller");
  ASSERT_EQ(outcome(*a2, *id, subscribe(*id, 0, "control", "alice"))["role"], "controller");
  ASSERT_TRUE(a2->send("input", input_payload(*id, "y\n")));
  ASSERT_TRUE(a2->wait_output(*id, "got-y"));
  EXPECT_FALSE(a1->wait_output(*id, "got-y", 500ms));
  // The wait above gave a "displaced" event half a second to arrive before the collected events
  // are looked through.
  for (const auto& e : a1->others) EXPECT_NE(e.kind, "displaced");
}

TEST_F(Subscribers, subscribing_while_output_flows_loses_and_repeats_nothing) {
  auto owner = client();
  auto id = owner->spawn(
      "i=0; while [ $i -lt 4000 ]; do echo line-$i; i=$((i+1)); done; "
      "echo done-all; sleep 30");
  ASSERT_TRUE(id);
  // Gives the loop time to start, so that the subscription is likely to land in the middle of the
  // output. The checks below hold wherever it lands.
  std::this_thread::sleep_for(20ms);
  auto late = client();
  ASSERT_EQ(outcome(*late, *id, subscribe(*id, 0, "control", "late"))["role"], "controller");
  ASSERT_TRUE(late->wait_output(*id, "done-all"));
  auto seqs = late->seqs(*id);
  // Replay and live output must join exactly: a lost chunk would make some seqs[i] greater than i,
  // a repeated one smaller.
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
  std::string text = late->text(*id);
  // The program writes a bare newline and its console turns it into "\r\n", so a whole line ends
  // with both characters.
  EXPECT_NE(text.find("line-0\r\n"), std::string::npos);
  EXPECT_NE(text.find("line-3999\r\n"), std::string::npos);
}

TEST_F(Subscribers, a_from_seq_beyond_the_end_replays_nothing_then_follows_live) {
  auto owner = client();
  auto id = owner->spawn("echo a; read x; echo live-$x; sleep 30");
  ASSERT_TRUE(id);
  ASSERT_TRUE(owner->wait_output(*id, "a"));
  auto v = client();
  ASSERT_TRUE(v->send("subscribe", subscribe(*id, 1000, "viewer", std::nullopt)));
  auto first = v->next();
  ASSERT_TRUE(first);
  // The reply and the first size event may come in either order, so the reply is skipped if it is
  // first. An output event in the size's place would be a replay that should not have happened.
  if (first->kind == "subscribed") first = v->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, "size");
  ASSERT_TRUE(owner->send("input", input_payload(*id, "z\n")));
  ASSERT_TRUE(v->wait_output(*id, "live-z"));
  // The live chunk's seq is far below the requested 1000. The request therefore limits only the
  // replay and does not hold back live output until that number is reached.
  EXPECT_LT(v->seqs(*id).front(), 1000u);
  // The letter stands only in the output made before the subscription: neither the typed "z" nor
  // "live-z" contains it.
  EXPECT_EQ(v->text(*id).find('a'), std::string::npos);
}

TEST_F(Subscribers, unsubscribe_of_an_unknown_session_answers_nothing_and_one_detaches_the_client) {
  // Captures the log before the request goes out, since the log line is the only trace that an
  // unknown session leaves.
  DiagCapture diag;
  auto owner = client();
  ASSERT_TRUE(owner->send("unsubscribe", {{"session_id", 77}}));
  EXPECT_TRUE(owner->silent());
  EXPECT_TRUE(diag.lines().wait_for("DBG unsubscribe: no session 77\n", 5s));
  auto id = owner->spawn("read x; echo one-$x; read y; echo two-$y; sleep 30");
  ASSERT_TRUE(id);
  auto v = client();
  ASSERT_EQ(outcome(*v, *id, subscribe(*id, 0, "viewer", std::nullopt))["role"], "viewer");
  ASSERT_TRUE(owner->send("input", input_payload(*id, "a\n")));
  ASSERT_TRUE(v->wait_output(*id, "one-a"));
  ASSERT_TRUE(v->send("unsubscribe", {{"session_id", *id}}));
  auto state = state_of(*id);
  // The second input must wait until the viewer's place is gone, because "two-b" would rightly
  // reach a viewer that is still attached.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->viewer_count() == 0;
  }));
  ASSERT_TRUE(owner->send("input", input_payload(*id, "b\n")));
  ASSERT_TRUE(owner->wait_output(*id, "two-b"));
  EXPECT_FALSE(v->wait_output(*id, "two-b", 300ms));
}

// How often `needle` stands in `text`.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count as well: "aa" stands twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(Subscribers, a_connection_holds_one_place_of_a_session_however_often_it_subscribes) {
  auto owner = client();
  auto id = owner->spawn("echo early; read x; echo one-$x; read y; echo two-$y");
  ASSERT_TRUE(id);
  ASSERT_TRUE(owner->wait_output(*id, "early"));
  auto state = state_of(*id);
  // 33 viewer subscriptions of one connection: each answered as a viewer's, one place kept.
  auto v = client();
  // One more than the cap of 32: if each request took a place of its own, the last would be
  // refused.
  for (int i = 0; i < 33; ++i)
    ASSERT_EQ(outcome(*v, *id, subscribe(*id, 0, "viewer", std::nullopt))["role"], "viewer") << i;
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->viewer_count(), 1u);
  }
  // The spawner, its controller, subscribes as a viewer on its own connection: still one place.
  ASSERT_EQ(outcome(*owner, *id, subscribe(*id, 0, "viewer", std::nullopt))["role"], "viewer");
  {
    std::lock_guard lock(state->mutex);
    // Two viewers and two writers in all: the spawner's place as controller became a viewer's
    // place, so the session now has no controller.
    EXPECT_EQ(state->viewer_count(), 2u);
    EXPECT_EQ(state->subscriber_writers().size(), 2u);
  }
  // The cap is not taken: 30 other clients still get a viewer's place.
  std::vector<std::unique_ptr<Client>> others;
  // 30 more and the two connections above make exactly 32, so the last one fits only if neither of
  // them holds a second place.
  for (int i = 0; i < 30; ++i) {
    others.push_back(client());
    ASSERT_EQ(outcome(*others.back(), *id, subscribe(*id, 0, "viewer", std::nullopt))["role"],
              "viewer")
        << i;
  }
  // All subscriptions are made before this input, so their replays could hold no more than
  // "early". A second "one-a" could only come from live output sent twice. The input comes from a
  // viewer and still reaches the program.
  ASSERT_TRUE(v->send("input", input_payload(*id, "a\n")));
  ASSERT_TRUE(v->wait_output(*id, "one-a"));
  ASSERT_TRUE(owner->wait_output(*id, "one-a"));
  ASSERT_TRUE(v->send("input", input_payload(*id, "b\n")));
  // Each live chunk, and the exit, reach each connection once.
  for (auto* c : {v.get(), owner.get()}) {
    ASSERT_TRUE(c->count_before_exit(*id, 'x'));
    // A second place would bring them again.
    while (auto more = c->next(300ms)) c->keep(*more);
    EXPECT_EQ(occurrences(c->text(*id), "one-a"), 1u) << c->text(*id);
    EXPECT_EQ(occurrences(c->text(*id), "two-b"), 1u) << c->text(*id);
    EXPECT_EQ(std::count_if(c->others.begin(), c->others.end(),
                            [](const Envelope& e) { return e.kind == "exit"; }),
              1);
  }
}

// Brokers whose settings a test chooses.
class SubscribersSet : public BrokerTest {
 protected:
  // Starts no broker, so each test of this fixture must call start() with its own options before
  // it makes a client.
  void SetUp() override {}
  static BrokerOptions options(std::chrono::milliseconds write_deadline, ClockFn clock = {}) {
    BrokerOptions o;
    o.write_deadline = write_deadline;
    o.clock = std::move(clock);
    return o;
  }
};

TEST_F(SubscribersSet, clean_up_reaches_a_state_whose_row_has_left_the_table) {
  BrokerOptions o;
  // Longer than the background job can run (600 rounds of 0.05 s, about 30 s), so the wait for the
  // end of output does not expire while the test still needs the reader.
  o.end_of_output_wait = std::chrono::minutes(2);
  start(std::move(o));
  const auto stop = (home_.path() / "stop-bg").string();
  auto owner = client();
  // The background job keeps the console open, and writing, after the program itself has ended;
  // it stops at the test's word (or after half a minute).
  auto id = owner->spawn("setsid sh -c 'echo bg-up; i=0; while [ ! -e " + stop +
                         " ] && [ $i -lt 600 ]; do echo bg; sleep 0.05; i=$((i+1)); done' & "
                         "read x; exit 0");
  ASSERT_TRUE(id);
  ASSERT_TRUE(owner->wait_output(*id, "bg-up"));  // in its own session: the hang-up spares it
  auto v = client();
  ASSERT_EQ(outcome(*v, *id, subscribe(*id, 0, "viewer", std::nullopt))["role"], "viewer");
  // A weak pointer keeps the test from holding the state alive itself; otherwise the lock() below
  // would succeed whoever else had let go of it.
  std::weak_ptr<SessionState> weak = state_of(*id);  // before the row can leave the table
  ASSERT_FALSE(weak.expired());
  ASSERT_TRUE(owner->send("input", input_payload(*id, "go\n")));  // the program ends now
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  auto state = weak.lock();
  ASSERT_TRUE(state);  // the output reader still holds it
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->subscriber_writers().size(), 2u);  // both still follow the output
  }
  // Closing both connections must empty the subscriber list of a session that can no longer be
  // found through the table.
  v.reset();
  owner.reset();
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->subscriber_writers().empty();
  }));
  // Creating the empty file is the word the background job waits for; its loop ends at the next
  // check.
  std::ofstream{stop};
}

TEST_F(SubscribersSet, a_viewer_reading_20_kb_a_second_keeps_every_byte_of_a_400_kb_burst) {
  // The default write bound: each frame must go out within it, however long the batch it is in.
  start(options(CLIENT_WRITE_DEADLINE));
  // At 20000 bytes a second the client needs about 20 s for this.
  constexpr std::size_t TOTAL = 400000;
  auto owner = client();
  // "read x" holds the burst back until the slow viewer is subscribed. The zero bytes become the
  // letter "p", which nothing else in the output contains, so counting that letter counts the
  // burst's bytes.
  auto id = owner->spawn("read x; head -c " + std::to_string(TOTAL) +
                         " /dev/zero | tr '\\0' p; exec sleep 60");
  ASSERT_TRUE(id);
  auto slow = client();
  slow->pace_bytes(20000);
  ASSERT_EQ(outcome(*slow, *id, subscribe(*id, 0, "viewer", std::nullopt))["role"], "viewer");
  ASSERT_TRUE(owner->send("input", input_payload(*id, "go\n")));
  std::size_t got = 0;
  while (got < TOTAL) {
    auto e = slow->next(30s);
    ASSERT_TRUE(e) << "output stopped at " << got << " bytes";
    slow->keep(*e);
    ASSERT_NE(e->kind, "viewer_evicted") << "at " << got << " bytes";
    if (e->kind == "output")
      got += std::count(slow->outputs.back().data.begin(), slow->outputs.back().data.end(), 'p');
  }
  EXPECT_EQ(got, TOTAL);
  auto seqs = slow->seqs(*id);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
  // Still connected after the burst: the slow pace cost the viewer neither its place nor its
  // connection.
  EXPECT_FALSE(slow->wait_closed(100ms));
}

// A broker whose thread starter refuses the next start once the test says so.
class SubscribeThreads : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions options;
    // The starter holds its own share of the flag, so it does not depend on the fixture's
    // lifetime.
    options.start_thread = [refuse = refuse_](std::function<void()> body) {
      // exchange() clears the flag as it reads it, so exactly one start is refused, and the test
      // can see from the flag that the refusal was used up.
      if (refuse->exchange(false)) return platform::DetachedThread{};  // never started
      return platform::start_detached(std::move(body));
    };
    start(std::move(options));
  }
  std::shared_ptr<std::atomic<bool>> refuse_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SubscribeThreads, a_forwarder_that_cannot_start_leaves_the_controller_and_displaces_no_one) {
  auto owner = client();
  auto id = owner->spawn("read x; echo got-$x; sleep 30");
  ASSERT_TRUE(id);
  auto alice = client();
  ASSERT_EQ(outcome(*alice, *id, subscribe(*id, 0, "control", "alice"))["role"], "controller");
  auto state = state_of(*id);
  ASSERT_TRUE(state);
  const struct {
    const char* what;
    const char* intent;
    const char* by;
  } cases[] = {{"take by another name", "take", "zed"},
               {"control by the same name", "control", "alice"}};
  // Both requests would succeed with a thread: the first would displace Alice, the second would
  // replace her silently. A failed start must undo or precede neither change in a way that shows.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto other = client();
    ASSERT_TRUE(other->send("sessions"));
    // The reply proves that the thread serving this connection was started. Were the flag set
    // earlier, that start could take the refusal meant for the forwarder.
    ASSERT_TRUE(other->next_of("sessions-reply"));  // its connection thread runs already
    refuse_->store(true);
    EXPECT_EQ(other->error_of("subscribe", subscribe(*id, 0, k.intent, k.by)),
              "subscribe failed: no thread");
    EXPECT_FALSE(refuse_->load());
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->info().controller_by, "alice");
    // One writer means that Alice kept her place and that the failed request left none of its own
    // behind.
    EXPECT_EQ(state->subscriber_writers().size(), 1u);
  }
  // Alice still controls and follows the session, and was never told she was displaced.
  ASSERT_TRUE(alice->send("input", input_payload(*id, "a\n")));
  EXPECT_TRUE(alice->wait_output(*id, "got-a"));
  ASSERT_TRUE(alice->send("resize", {{"session_id", *id}, {"rows", 30}, {"cols", 90}}));
  EXPECT_TRUE(alice->silent());
  for (const auto& e : alice->others) EXPECT_NE(e.kind, "displaced");
  for (const auto& e : alice->others) EXPECT_NE(e.kind, "error");
}

TEST_F(SubscribersSet, a_viewer_that_stops_reading_is_evicted_and_told_so_once_it_reads) {
  // A write deadline of two minutes keeps the blocked write from ending the connection first, so
  // that the viewer is evicted for falling behind.
  start(options(std::chrono::minutes(2)));
  auto dir = make_perch("agent-v");
  auto owner = client();
  auto id = owner->spawn("read x; yes | head -c 8000000; sleep 30", "agent-v");
  ASSERT_TRUE(id);
  auto slow = stalled_client();
  // A stalled client does not read its reply, so the test sends without waiting for one and
  // watches the state instead.
  ASSERT_TRUE(slow->send("subscribe", subscribe(*id, 0, "viewer", std::nullopt)));
  auto state = state_of(*id);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->viewer_count() == 1;
  }));
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return i.viewer_count == 1u; }));
  ASSERT_TRUE(owner->send("input", input_payload(*id, "go\n")));
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->viewer_count() == 0;
  }));
  // With no viewers left the info leaves the count out instead of storing zero.
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return !i.viewer_count; }));
  slow->resume();
  auto evicted = slow->next_of("viewer_evicted", 30s);
  ASSERT_TRUE(evicted);
  EXPECT_EQ(evicted->payload, (json::Value{{"session_id", *id}}));
  auto seqs = slow->seqs(*id);
  ASSERT_FALSE(seqs.empty());
  // What was delivered before the eviction has no holes. The loop starts at 1 because it compares
  // each seq with the one before.
  for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
  EXPECT_TRUE(slow->silent(500ms));
}

TEST_F(SubscribersSet, a_controller_whose_queue_stays_full_for_five_seconds_loses_control) {
  // Time moves only when the test advances it, so the five seconds of a full queue do not depend
  // on the machine's speed.
  ManualClock clock;
  start(options(std::chrono::minutes(2), clock.fn()));
  auto dir = make_perch("agent-k");
  auto owner = client();
  // The output has no end, so the queue fills again whenever the forwarder takes something from
  // it.
  auto id = owner->spawn("read x; yes", "agent-k");
  ASSERT_TRUE(id);
  auto ctl = stalled_client();
  ASSERT_TRUE(ctl->send("subscribe", subscribe(*id, 0, "take", "ctl")));
  auto state = state_of(*id);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->info().controller_by == "ctl";
  }));
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return i.driven_by == "ctl"; }));
  ASSERT_TRUE(owner->send("input", input_payload(*id, "go\n")));
  // More chunks made than written and queued: the queue is full, yet the clock stands still.
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(state->mutex);
        return state->next_seq() > state->resume_seq() + CONTROLLER_QUEUE_DEPTH + 1;
      },
      60s));
  {
    // However long the wait above took, no time has passed on the broker's clock, so a full queue
    // alone must not cost control.
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->info().controller_by, "ctl");
  }
  // The forwarder may still take one more batch off the queue before its write blocks for good,
  // and that batch's room resets the stall: the clock moves on while the queue stays full.
  ASSERT_TRUE(wait_until([&] {
    // Each poll adds five seconds, so a stall that is reset once still reaches its limit in a
    // later round.
    clock.advance(5s);
    std::lock_guard lock(state->mutex);
    return !state->info().controller_by;
  }));
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return !i.driven_by; }));
  // It missed chunks, so its resume seq stays behind what was produced.
  std::lock_guard lock(state->mutex);
  EXPECT_LT(state->resume_seq(), state->next_seq());
}

TEST_F(SubscribersSet, a_client_that_never_reads_delays_no_other_client_no_output_and_no_exit) {
  start(options(500ms));
  auto owner = client();
  // Paced so that a client that reads keeps up; far more than a socket holds.
  auto id = owner->spawn(
      "read x; i=0; while [ $i -lt 150 ]; do head -c 30000 /dev/zero | tr '\\0' x; sleep 0.01; "
      "i=$((i+1)); done; echo the-end; exit 4");
  ASSERT_TRUE(id);
  auto stalled_ctl = stalled_client();
  ASSERT_TRUE(stalled_ctl->send("subscribe", subscribe(*id, 0, "take", "s1")));
  auto stalled_viewer = stalled_client();
  ASSERT_TRUE(stalled_viewer->send("subscribe", subscribe(*id, 0, "viewer", std::nullopt)));
  auto watcher = client();
  ASSERT_EQ(outcome(*watcher, *id, subscribe(*id, 0, "viewer", std::nullopt))["role"], "viewer");
  auto state = state_of(*id);
  // The stalled clients' replies are unread, so the state has to show that both are in place
  // before output starts. The two viewers are the stalled one and the watcher.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->info().controller_by == "s1" && state->viewer_count() == 2;
  }));
  ASSERT_TRUE(owner->send("input", input_payload(*id, "go\n")));
  // The watcher keeps up and sees everything; the stalled controller is cut off by the write
  // deadline (its socket ends) instead of holding anything up.
  ASSERT_TRUE(watcher->wait_output(*id, "the-end", 60s));
  // The exit may already have been read while waiting for the last output, so the events seen so
  // far count too.
  auto exit = watcher->seen_or_next_of("exit", 10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload["code"], 4);
  auto seqs = watcher->seqs(*id);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
  EXPECT_TRUE(wait_until([&] { return session_count() == 0; }, 10s));
  // The end may not be visible while unread data lies before it. If the first wait fails, the
  // comma expression lets the client read again and then waits for the end.
  EXPECT_TRUE(stalled_ctl->wait_closed(1s) || (stalled_ctl->resume(), stalled_ctl->wait_closed()));
  // Requests of other clients were answered meanwhile.
  ASSERT_TRUE(owner->send("sessions"));
  EXPECT_TRUE(owner->next_of("sessions-reply", 5s));
}

TEST_F(SubscribersSet, a_slow_reader_behind_a_long_backlog_still_hears_of_the_exit) {
  // Taken as 400 chunks at 10 ms each, the backlog lasts about 4 s, twice this deadline.
  start(options(2s));
  auto c = client();
  // It takes every frame within the deadline, but its backlog outlasts the exit waiter's one
  // deadline: the "exit" must not have to win the writer from its busy forwarder by luck.
  c->pace(10ms);
  constexpr int CHUNKS = 400;
  auto id = c->spawn("read x; head -c " + std::to_string(4000 * CHUNKS) +
                     " /dev/zero | tr '\\0' y; exit 7");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->send("input", input_payload(*id, "go\n")));
  const std::size_t total = 4000u * CHUNKS;
  std::size_t got = 0;
  // Ends only when each "y" has arrived, so an exit event that comes early is kept by keep() and
  // found afterwards.
  while (got < total) {
    auto e = c->next(30s);
    ASSERT_TRUE(e) << "output stopped at " << got << " bytes";
    c->keep(*e);
    if (e->kind == "output")
      got += std::count(c->outputs.back().data.begin(), c->outputs.back().data.end(), 'y');
  }
  auto exit = c->seen_or_next_of("exit", 10s);
  ASSERT_TRUE(exit) << "the exit event was lost";
  EXPECT_EQ(exit->payload["code"], 7);
  auto seqs = c->seqs(*id);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i);
  EXPECT_TRUE(wait_until([&] { return session_count() == 0; }));
}

}  // namespace
}  // namespace qor::daemon
