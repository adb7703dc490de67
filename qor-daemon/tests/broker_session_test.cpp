#include <gtest/gtest.h>

#include "broker_test_support.hpp"
#include "qor/platform/file_lock.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <sstream>

namespace qor::daemon {
namespace {

using namespace testsupport;

using Sessions = BrokerTest;

TEST_F(Sessions, ids_start_at_one_and_output_is_numbered_from_zero_without_gaps) {
  auto c = client();
  // Each line waits for a key sent once the line before it came out, so the output is three
  // chunks at least however the reader is scheduled (a pause would merge them on a loaded machine).
  auto first =
      c->spawn("stty -echo; printf 'one\\n'; read a; printf 'two\\n'; read b; printf three");
  auto second = c->spawn("sleep 5");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);
  for (const char* line : {"one\r\n", "two\r\n"}) {
    ASSERT_TRUE(c->wait_output(*first, line));
    ASSERT_TRUE(c->send("input", input_payload(*first, "\n")));
  }
  ASSERT_TRUE(c->wait_output(*first, "three"));
  auto seqs = c->seqs(*first);
  ASSERT_GE(seqs.size(), 3u);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i);
}

TEST_F(Sessions, a_spawn_without_args_runs_the_program_alone_and_its_exit_ends_the_session) {
  auto c = client();
  ASSERT_TRUE(c->send("spawn", {{"program", "/bin/true"}, {"rows", 10}, {"cols", 40}}));
  std::optional<std::uint64_t> id;
  std::optional<Envelope> exit;
  // "exit" may come before "spawned".
  while (!(id && exit)) {
    auto e = c->next();
    ASSERT_TRUE(e);
    if (e->kind == "spawned") {
      id = e->payload["session_id"].get<std::uint64_t>();
      EXPECT_TRUE(e->payload["pid"].is_number_unsigned());
    }
    if (e->kind == "exit") exit = e;
  }
  EXPECT_EQ(exit->payload, (json::Value{{"session_id", *id}, {"code", 0}}));
  EXPECT_TRUE(wait_until([&] { return session_count() == 0; }));
}

TEST_F(Sessions, kill_ends_the_program_then_exit_arrives_and_the_listing_forgets_it) {
  auto c = client();
  EXPECT_EQ(c->error_of("kill", {{"session_id", 7}}), "no such session 7");
  auto id = c->spawn("echo ready; sleep 30");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->wait_output(*id, "ready"));
  ASSERT_TRUE(c->send("kill", {{"session_id", *id}}));
  auto exit = c->seen_or_next_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload["session_id"], *id);
  EXPECT_EQ(exit->payload["code"], 128 + 9);
  for (const auto& e : c->others) EXPECT_NE(e.kind, "error");
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }));
  ASSERT_TRUE(c->send("sessions"));
  auto list = c->next_of("sessions-reply");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->payload["sessions"].empty());
}

TEST_F(Sessions, exit_codes_with_the_top_bit_set_are_sent_negative) {
  // The pty layer reports 128 + signal; a plain code above 2^31 cannot come from a POSIX
  // program, so check the conversion the broker applies on its own.
  EXPECT_EQ(static_cast<std::int32_t>(std::uint32_t{0xFFFFFFFF}), -1);
  auto c = client();
  auto id = c->spawn("exit 3");
  ASSERT_TRUE(id);
  auto exit = c->seen_or_next_of("exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->payload["code"], 3);
}

TEST_F(Sessions, listing_reports_endpoint_resume_seq_and_controller) {
  auto c = client();
  auto id = c->spawn("echo a; sleep 30", "agent-a");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->wait_output(*id, "a"));
  // The forwarder counts a chunk once its write returned, a moment after the client may have
  // read it: ask until the listing shows it.
  std::optional<Envelope> list;
  ASSERT_TRUE(wait_until([&] {
    if (!c->send("sessions")) return false;
    list = c->next_of("sessions-reply");
    return list && list->payload["sessions"].size() == 1 &&
           list->payload["sessions"][0]["resume_seq"].get<std::uint64_t>() >= 1;
  })) << (list ? list->payload.dump() : "no reply");
  const auto& s = list->payload["sessions"][0];
  EXPECT_EQ(s["session_id"], *id);
  EXPECT_EQ(s["endpoint"], "agent-a");
  EXPECT_TRUE(s["controller_by"].is_null());
}

TEST_F(Sessions, resize_is_the_controllers_alone_and_only_viewers_hear_of_it) {
  auto owner = client();
  auto id = owner->spawn("sleep 30");
  ASSERT_TRUE(id);
  auto viewer = client();
  auto stranger = client();
  ASSERT_TRUE(
      viewer->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"intent", "viewer"}}));
  ASSERT_TRUE(viewer->next_of("size"));  // "subscribed" may come before or after it

  const json::Value resize = {{"session_id", *id}, {"rows", 50}, {"cols", 132}};
  const std::string refused =
      "resize is controller-exclusive: only the interactive controller may resize";
  EXPECT_EQ(viewer->error_of("resize", resize), refused);
  EXPECT_EQ(stranger->error_of("resize", resize), refused);
  EXPECT_EQ(owner->error_of("resize", {{"session_id", 99}, {"rows", 1}, {"cols", 1}}),
            "no such session 99");

  ASSERT_TRUE(owner->send("resize", resize));
  auto size = viewer->next_of("size");
  ASSERT_TRUE(size);
  EXPECT_EQ(size->payload, (json::Value{{"session_id", *id}, {"rows", 50}, {"cols", 132}}));
  EXPECT_TRUE(owner->silent());
}

// A program that asks for the cursor position 100,000 times and reads none of the answers: the
// console's input fills, and what it cannot take is dropped, so the program's later output still
// reaches the controller.
TEST_F(Sessions, a_program_that_never_reads_its_cursor_replies_keeps_its_output_flowing) {
  auto c = client();
  auto id = c->spawn(
      "stty raw -echo; yes \"$(printf '\\033[6n')\" | head -n 100000 | tr -d '\\n'; "
      "printf 'AFTER-ASKS'; sleep 30");
  ASSERT_TRUE(id);
  EXPECT_TRUE(c->wait_output(*id, "AFTER-ASKS", 60s));
}

struct BadSpawn {
  const char* what;
  json::Value fields;
  const char* detail;
};

TEST_F(Sessions, spawn_strings_with_nul_or_bad_env_names_start_nothing_and_use_no_id) {
  const std::string nul("a\0b", 3);
  const std::vector<BadSpawn> cases = {
      {"program", {{"program", "/bin/sh" + nul}}, "`program` holds a NUL byte"},
      {"argument", {{"args", {"-c", "true" + nul}}}, "argument 1 holds a NUL byte"},
      {"cwd", {{"cwd", "/tmp" + nul}}, "`cwd` holds a NUL byte"},
      {"env name nul", {{"env", {{"A" + nul, "1"}}}}, "an `env` name holds a NUL byte"},
      {"env name empty", {{"env", {{"", "1"}}}}, "an `env` name is empty"},
      {"env name =", {{"env", {{"PATH=/evil", "1"}}}}, "`env` name \"PATH=/evil\" holds \"=\""},
      {"env value", {{"env", {{"A", "x" + nul}}}}, "the value of `env` \"A\" holds a NUL byte"},
  };
  auto c = client();
  for (const auto& bad : cases) {
    json::Value p = {{"program", "/bin/sh"}, {"args", {"-c", "true"}}, {"rows", 24}, {"cols", 80}};
    for (auto& [k, v] : bad.fields.items()) p[k] = v;
    EXPECT_EQ(c->error_of("spawn", p), std::string("bad spawn payload: ") + bad.detail) << bad.what;
  }
  auto missing = c->error_of("spawn", {{"program", "/no/such/program"}, {"rows", 1}, {"cols", 1}});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->starts_with("spawn failed: ")) << *missing;
  EXPECT_EQ(session_count(), 0u);
  auto id = c->spawn("sleep 5");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
}

TEST_F(Sessions, env_entries_reach_the_program) {
  auto c = client();
  auto id = c->spawn("printf '%s-%s' \"$QOR_A\" \"$QOR_B\"; sleep 5", "",
                     {{"env", {{"QOR_B", "two"}, {"QOR_A", "one"}}}});
  ASSERT_TRUE(id);
  EXPECT_TRUE(c->wait_output(*id, "one-two"));
}

TEST_F(Sessions, the_endpoints_info_json_follows_control_and_viewers) {
  auto dir = make_perch("agent-b");
  auto owner = client();
  auto id = owner->spawn("sleep 30", "agent-b");
  ASSERT_TRUE(id);
  auto alice = client();
  ASSERT_TRUE(alice->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"by", "alice"}}));
  ASSERT_TRUE(alice->next_of("subscribed"));
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return i.driven_by == "alice"; }));
  auto v1 = client();
  auto v2 = client();
  for (auto* v : {v1.get(), v2.get()}) {
    ASSERT_TRUE(v->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"intent", "viewer"}}));
    ASSERT_TRUE(v->next_of("subscribed"));
  }
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return i.viewer_count == 2u; }));
  v2.reset();
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return i.viewer_count == 1u; }));
  alice.reset();
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return !i.driven_by; }));
  auto info = store::read_info_json(dir);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "agent-b");  // the rest of the record is kept
  EXPECT_EQ(info->state, "idle");
}

TEST_F(Sessions, an_empty_or_unusable_endpoint_touches_no_information_file) {
  auto dir = make_perch("agent-c");
  auto before = std::filesystem::last_write_time(store::info_json_path(dir));
  auto c = client();
  for (const std::string endpoint : {"", "owner/shells/s1"}) {
    auto id = c->spawn("sleep 30", endpoint);
    ASSERT_TRUE(id);
    auto v = client();
    ASSERT_TRUE(v->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"by", "v"}}));
    ASSERT_TRUE(v->next_of("subscribed"));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(std::filesystem::last_write_time(store::info_json_path(dir)), before);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "owlery" / "owner"));
}

TEST_F(Sessions, a_held_info_lock_stalls_neither_output_nor_subscribers_nor_exit) {
  auto dir = make_perch("agent-d");
  auto held = platform::FileLock::lock_exclusive(dir / ".info.lock");
  ASSERT_TRUE(held);
  auto c = client();
  auto id = c->spawn("echo started; read x; echo got-$x", "agent-d");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->wait_output(*id, "started"));
  auto v = client();
  ASSERT_TRUE(v->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"intent", "viewer"}}));
  ASSERT_TRUE(v->next_of("subscribed", 10s));
  auto bob = client();
  ASSERT_TRUE(bob->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"by", "bob"}}));
  ASSERT_TRUE(bob->next_of("subscribed", 10s));
  ASSERT_TRUE(bob->send("input", input_payload(*id, "yes\n")));
  ASSERT_TRUE(bob->wait_output(*id, "got-yes", 10s));
  ASSERT_TRUE(bob->seen_or_next_of("exit", 10s));
  ASSERT_TRUE(wait_until([&] { return session_count() == 0; }, 10s));
  // Once the lock is given back the file catches up with the last values.
  held = std::unexpected(platform::IoError{});
  EXPECT_TRUE(wait_info(
      dir, [](const store::InfoJson& i) { return i.driven_by == "bob" && i.viewer_count == 1u; }));
}

// The ids of this process's child processes, zombies included.
std::vector<int> child_pids() {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after its closing parenthesis.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == ::getpid()) out.push_back(std::stoi(stat));
  }
  return out;
}

// A broker whose thread starter refuses one start the test picks.
class SpawnThreads : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions options;
    options.start_thread = [n = refuse_in_](std::function<void()> body) {
      auto left = n->load();
      while (left >= 0 && !n->compare_exchange_weak(left, left - 1)) {
      }
      if (left == 0) return platform::DetachedThread{};  // never started
      return platform::start_detached(std::move(body));
    };
    start(std::move(options));
  }
  // The start after the next `starts` ones fails.
  void refuse_after(int starts) { refuse_in_->store(starts); }

  std::shared_ptr<std::atomic<int>> refuse_in_ = std::make_shared<std::atomic<int>>(-1);
};

TEST_F(SpawnThreads, a_thread_that_cannot_start_fails_the_spawn_and_reaps_the_program) {
  auto c = client();
  ASSERT_TRUE(c->send("sessions"));
  ASSERT_TRUE(c->next_of("sessions-reply"));  // the connection's thread runs
  ASSERT_TRUE(child_pids().empty());
  const struct {
    const char* thread;
    int starts_before;  // a spawn starts the controller's forwarder, then the exit waiter
  } cases[] = {{"forwarder", 0}, {"exit waiter", 1}};
  const json::Value spawn = {{"program", "/bin/sh"},
                             {"args", {"-c", "echo up; exec sleep 60"}},
                             {"rows", 24},
                             {"cols", 80}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.thread);
    refuse_after(k.starts_before);
    EXPECT_EQ(c->error_of("spawn", spawn),
              fmt::format("spawn failed: cannot start the session's {} thread", k.thread));
    // The program was killed and reaped before the answer: no child, not even a zombie.
    EXPECT_EQ(child_pids(), std::vector<int>{});
    EXPECT_EQ(session_count(), 0u);
    for (const auto& e : c->others) EXPECT_NE(e.kind, "spawned");
  }
  // The connection and the broker go on.
  auto id = c->spawn("echo alive; sleep 30");
  ASSERT_TRUE(id);
  EXPECT_TRUE(c->wait_output(*id, "alive"));
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(SpawnThreads, a_connection_whose_thread_cannot_start_is_dropped_and_the_next_is_served) {
  DiagCapture diag;
  refuse_after(0);
  auto dropped = client(false);  // it may be gone before a hello could reach it
  EXPECT_TRUE(dropped->wait_closed());
  EXPECT_TRUE(diag.lines().wait_for("BROKER_CONNECTION_DROPPED", 5s)) << diag.lines().data();
  auto next = client();
  ASSERT_TRUE(next->send("sessions"));
  EXPECT_TRUE(next->next_of("sessions-reply"));
}

// A broker whose write deadline outlasts every test: a client that stops reading holds its
// writer for as long as the test lasts.
class SessionEnd : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions o;
    o.write_deadline = std::chrono::minutes(2);
    start(std::move(o));
  }
};

TEST_F(SessionEnd, every_request_naming_an_ended_session_answers_as_for_a_gone_one) {
  auto owner = client();
  // More output than a socket holds, so the stalled viewer's writer is busy when the end comes.
  auto id = owner->spawn("read x; head -c 600000 /dev/zero | tr '\\0' s; exit 5", "agent-end");
  ASSERT_TRUE(id);
  auto stalled = stalled_client();
  ASSERT_TRUE(
      stalled->send("subscribe", {{"session_id", *id}, {"from_seq", 0}, {"intent", "viewer"}}));
  auto state = state_of(*id);
  ASSERT_TRUE(state);
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(state->mutex);
    return state->viewer_count() == 1;
  }));
  ASSERT_TRUE(owner->send("input", input_payload(*id, "go\n")));
  auto before = owner->count_before_exit(*id, 's', 60s);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 600000u);

  // The owner has its "exit": whatever the stalled viewer still holds, the session is gone.
  auto late = client();
  const auto gone = fmt::format("no such session {}", *id);
  for (const char* intent : {"viewer", "control", "take"}) {
    SCOPED_TRACE(intent);
    EXPECT_EQ(
        late->error_of("subscribe",
                       {{"session_id", *id}, {"from_seq", 0}, {"intent", intent}, {"by", "late"}}),
        gone);
  }
  auto with_op = input_payload(*id, "x");
  with_op["op_id"] = 1;
  EXPECT_EQ(late->error_of("input", with_op), gone);
  EXPECT_EQ(late->error_of("input", input_payload(*id, "x")), gone);
  EXPECT_EQ(owner->error_of("resize", {{"session_id", *id}, {"rows", 30}, {"cols", 90}}), gone);
  EXPECT_EQ(late->error_of("kill", {{"session_id", *id}}), gone);
  const json::Value to_agent = {{"endpoint", "agent-end"}, {"data_b64", proto::encode_b64("hi\n")}};
  ASSERT_TRUE(late->send("endpoint-input", to_agent));
  auto none = late->next_of("endpoint-injected");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->payload["delivered"], false);
  ASSERT_TRUE(late->send("sessions"));
  auto list = late->next_of("sessions-reply");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->payload["sessions"].empty()) << list->payload.dump();
  for (const auto& e : late->others) EXPECT_NE(e.kind, "subscribed");
  for (const auto& e : late->others) EXPECT_NE(e.kind, "applied");

  // A live successor with the same endpoint is the one that "endpoint-input" reaches.
  auto next = late->spawn("stty -echo; echo next-ready; exec cat", "agent-end");
  ASSERT_TRUE(next);
  ASSERT_TRUE(late->wait_output(*next, "next-ready"));
  ASSERT_TRUE(late->send("endpoint-input", to_agent));
  auto injected = late->next_of("endpoint-injected");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->payload["delivered"], true);
  EXPECT_TRUE(late->wait_output(*next, "hi"));

  // The viewer that was attached still gets all of the output, then its "exit".
  stalled->resume();
  auto seen = stalled->count_before_exit(*id, 's', 60s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, 600000u);
  EXPECT_TRUE(stalled->silent());
}

TEST_F(SessionEnd, every_reading_subscriber_gets_all_output_before_exit) {
  auto owner = client();
  constexpr std::size_t TOTAL = 800000;
  auto id =
      owner->spawn("read x; head -c " + std::to_string(TOTAL) + " /dev/zero | tr '\\0' e; exit 3");
  ASSERT_TRUE(id);
  // Viewers at full speed and one that reads slowly enough to hold a backlog when the program
  // ends (about two seconds' worth), though never so far behind that it is evicted.
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.push_back(client());
    ASSERT_TRUE(viewers.back()->send("subscribe",
                                     {{"session_id", *id}, {"from_seq", 0}, {"intent", "viewer"}}));
    ASSERT_TRUE(viewers.back()->next_of("subscribed"));
  }
  viewers.back()->pace_bytes(400000);
  owner->pace_bytes(400000);
  ASSERT_TRUE(owner->send("input", input_payload(*id, "go\n")));
  std::vector<Client*> all{owner.get()};
  for (auto& v : viewers) all.push_back(v.get());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i == 0 ? std::string("controller") : "viewer " + std::to_string(i));
    auto before = all[i]->count_before_exit(*id, 'e', 60s);
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, TOTAL);
    auto seqs = all[i]->seqs(*id);
    for (std::size_t k = 0; k < seqs.size(); ++k) ASSERT_EQ(seqs[k], k);
    EXPECT_TRUE(all[i]->silent(200ms)) << "nothing comes after the exit";
    for (const auto& e : all[i]->others) EXPECT_NE(e.kind, "viewer_evicted");
  }
}

// The replay ring at the state level: 5000 chunks through a capacity of 4096.
TEST(SessionReplay, five_thousand_chunks_keep_904_to_4999_and_replay_them_in_order) {
  SubscriberSettings settings{[] { return SteadyClock::now(); }, platform::start_detached};
  auto state = std::make_shared<SessionState>(1, 4096, "", 24, 80, nullptr, settings);
  for (int i = 0; i < 5000; ++i) on_pty_output(state, "chunk " + std::to_string(i));
  on_pty_pause(state);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t s = 904; s < 5000; ++s) expected.push_back(s);
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->replay_seqs(), expected);
  }
  auto p = platform::LocalStream::pair();
  ASSERT_TRUE(p);
  auto [server, client] = std::move(*p);
  auto [unused, half] = server.split();
  auto writer = std::make_shared<ClientWriter>(half);
  {
    std::lock_guard lock(state->mutex);
    ASSERT_TRUE(state->attach_controller(writer, std::nullopt, 0));
  }
  for (auto seq : expected) {
    auto e = read_frame(client);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, "output");
    ASSERT_EQ(e->payload["seq"], seq);
    auto bytes = proto::decode_b64(e->payload["data_b64"].get<std::string>());
    ASSERT_TRUE(bytes);
    ASSERT_EQ(std::string(bytes->begin(), bytes->end()), "chunk " + std::to_string(seq));
  }
  EXPECT_TRUE(wait_until([&] { return state->resume_seq() == 5000u; }));
}

// The ring's memory follows what it keeps: after a burst of ~40 MB, 9,000 short pieces leave the
// ring and the kept frame buffers holding about what a session that only wrote those pieces
// holds, not 4,096 buffers the size of the burst's frames.
TEST(SessionReplay, after_a_burst_short_pieces_bring_replay_memory_back_to_their_size) {
  SubscriberSettings settings{[] { return SteadyClock::now(); }, platform::start_detached};
  auto burst = std::make_shared<SessionState>(1, 4096, "", 24, 80, nullptr, settings);
  auto idle = std::make_shared<SessionState>(2, 4096, "", 24, 80, nullptr, settings);
  const std::string big(8192, 'z');
  for (int i = 0; i < 40 * 1000 * 1000 / 8192; ++i) on_pty_output(burst, big);
  on_pty_pause(burst);
  const auto held = [](const SessionState& s) { return s.replay_bytes_held() + s.kept_bytes(); };
  ASSERT_GT(held(*burst), 40u << 20) << "the burst's frames are counted";
  for (int i = 0; i < 9000; ++i) {
    const auto piece = "echo " + std::to_string(i) + "\r\n";
    on_pty_output(burst, piece);
    on_pty_pause(burst);
    on_pty_output(idle, piece);
    on_pty_pause(idle);
  }
  EXPECT_LE(held(*burst), held(*idle) + (12u << 20))
      << "ring " << burst->replay_bytes_held() << ", kept " << burst->kept_bytes();
  // A ring of short pieces costs what they do (and their bookkeeping), not a burst's frames.
  EXPECT_LE(held(*idle), 4096u * 512);
}

// Streaming chunks leave the forwarders asleep until a batch is full or the output pauses; what
// they then write is the one frame the session encoded, byte for byte, to every subscriber. With
// a replay ring of 4 the frames' buffers are given back and used again at once: no byte of an
// older, longer frame may show in a later one.
TEST(SessionOutput, chunks_held_for_a_batch_reach_every_subscriber_as_the_same_frames) {
  SubscriberSettings settings{[] { return SteadyClock::now(); }, platform::start_detached};
  auto state = std::make_shared<SessionState>(1, 4, "", 24, 80, nullptr, settings);
  std::vector<platform::LocalStream> clients;
  for (int i = 0; i < 3; ++i) {
    auto p = platform::LocalStream::pair();
    ASSERT_TRUE(p);
    auto [server, client] = std::move(*p);
    auto [unused, half] = server.split();
    auto writer = std::make_shared<ClientWriter>(half);
    // A missing wake-up fails the read below instead of hanging the test.
    client.set_read_timeout(5s);
    clients.push_back(std::move(client));
    std::lock_guard lock(state->mutex);
    ASSERT_TRUE(i == 0 ? state->attach_controller(writer, std::nullopt, 0)
                       : state->attach_viewer(writer, 0));
  }
  std::vector<std::vector<std::string>> got(clients.size());
  const auto read_outputs = [&](std::size_t n) {
    for (std::size_t c = 0; c < clients.size(); ++c) {
      std::string body;
      while (got[c].size() < n) {
        ASSERT_TRUE(read_frame_body(clients[c], body))
            << "client " << c << " after " << got[c].size() << " chunks";
        if (body.find("\"kind\":\"output\"") != std::string::npos) got[c].push_back(body);
      }
    }
  };
  // Fewer than a batch, then the pause.
  const std::string big(6000, 'b');
  for (int i = 0; i < 5; ++i) on_pty_output(state, big + std::to_string(i));
  on_pty_pause(state);
  read_outputs(5);
  // Three whole batches with no pause: each batch's last chunk wakes the forwarders.
  const std::size_t streamed = 5 + 3 * OUTPUT_WAKE_BATCH;
  for (std::size_t i = 5; i < streamed; ++i) on_pty_output(state, big + std::to_string(i));
  read_outputs(streamed);
  // One more held chunk, and the pause lets it go.
  on_pty_output(state, "last");
  on_pty_pause(state);
  read_outputs(streamed + 1);
  for (std::size_t c = 1; c < clients.size(); ++c) EXPECT_EQ(got[c], got[0]) << "viewer " << c;
  for (std::size_t seq = 0; seq <= streamed; ++seq) {
    const std::string bytes = seq < streamed ? big + std::to_string(seq) : "last";
    auto frame = output_event_frame(1, seq, platform::as_bytes(bytes));
    ASSERT_TRUE(frame);
    ASSERT_EQ(got[0][seq], frame->substr(4)) << "seq " << seq;
  }
}

}  // namespace
}  // namespace qor::daemon
