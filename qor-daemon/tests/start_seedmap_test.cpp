/*
 * Exercises the seed map both directly and through the local socket on which it is served. The
 * SeedMapServer fixture runs serve_seed_map on a thread of its own; tests connect, send a brain
 * hello, then exchange request and reply frames for put, take, ping and stop. Derived fixtures
 * shrink the limits, so that refusals, evictions and pauses come quickly. Room is shared out by
 * process and not by connection, so several tests send their frames from a second process. The
 * rest covers ping_seed against misbehaving servers and the JSON form of a seed.
 */
#include "qor/daemon/start/seedmap.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "other_process_support.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/mute_server.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using qor::testing::TempHome;

// Text that cannot be parsed fails the test but still gives a null value, so the caller can go on.
json::Value parse_json(std::string_view text) {
  auto p = json::parse(text);
  EXPECT_TRUE(p) << text;
  return p ? p->value : json::Value();
}

// A seed map served on the home's seed pipe by its own thread, as the daemon runs it.
class SeedMapServer : public ::testing::Test {
 protected:
  // Starts the server after the derived constructors have run, which is why those set map_ and
  // options_ in the constructor: the thread reads both from here on.
  void SetUp() override {
    auto name = seed_endpoint_name();
    ASSERT_TRUE(name);
    endpoint_ = *name;
    server_ = std::async(std::launch::async,
                         [this] { return serve_seed_map(endpoint_, map_, options_); });
    // Serving has begun once a ping is answered.
    for (int i = 0; i < 400 && !ping_seed(endpoint_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(ping_seed(endpoint_));
  }
  // A test may have stopped the server and taken its result already; get() leaves the future
  // invalid and there is nothing to stop. Otherwise a stop request makes serve_seed_map return,
  // and waiting for it keeps the thread from outliving the members it uses.
  void TearDown() override {
    if (server_.valid()) {
      if (auto c = connect_seed_client(endpoint_)) {
        (void)write_frame(*c, Envelope::make("stop"));
        (void)read_frame(*c);
      }
      server_.wait();
    }
  }

  // A connection with its hello already sent, ready for requests. Tests that need a connection
  // without a hello use connect_pipe instead.
  platform::LocalStream client() {
    auto c = connect_seed_client(endpoint_);
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Sends one request and reads the reply, if any.
  static platform::IoResult<Envelope> ask(platform::LocalStream& c, std::string kind,
                                          json::Value payload) {
    // A failed write is returned just like a failed read, so a test expecting a closed connection
    // passes whether the server closed it before or after the request went out.
    auto w = write_frame(c, Envelope::make(std::move(kind), std::move(payload)));
    if (!w) return platform::io_fail(w.error());
    return read_frame(c);
  }

  // The keys stand in the order in which the server writes them, so replies can be compared with
  // this text as strings. The session id is inserted without escaping and must not contain quotes
  // or backslashes.
  static std::string seed_text(std::uint32_t pid, std::string session) {
    return fmt::format(R"({{"parent_pid":{},"session_id":"{}","cwd":"/w","created":"t0"}})", pid,
                       session);
  }

  TempHome home_;
  std::string endpoint_;
  // Shared with the server's thread, so tests can look at sizes and take seeds without going
  // through the socket.
  std::shared_ptr<SeedMap> map_ = std::make_shared<SeedMap>();
  SeedServeOptions options_;
  // Declared last and so destroyed first. A future from std::async waits for its thread when
  // destroyed, and the endpoint, map and options that the thread uses are then still alive.
  std::future<platform::IoResult<void>> server_;
};

// The same server with small bounds, so that each can be reached quickly.
class BoundedSeedMapServer : public SeedMapServer {
 protected:
  BoundedSeedMapServer() {
    // At most 3 seeds, 2000 bytes in all and 1200 bytes for one seed.
    map_ = std::make_shared<SeedMap>(SeedMapLimits{3, 2000, 1200});
    options_.hello_deadline = std::chrono::milliseconds(200);
  }
  // Measures the seed with an empty session id and fills the difference with one-byte characters,
  // so the JSON text has exactly the wanted size. bytes must not be below the size of the unpadded
  // seed, or the subtraction wraps around.
  static std::string seed_of_size(std::uint32_t pid, std::size_t bytes) {
    std::string text = seed_text(pid, "");
    return seed_text(pid, std::string(bytes - text.size(), 's'));
  }
};

TEST_F(BoundedSeedMapServer, a_connection_that_says_nothing_is_closed_at_the_hello_deadline) {
  auto c = connect_pipe(endpoint_);
  ASSERT_TRUE(c);
  // Far longer than the 200 ms hello deadline; it merely keeps the test from hanging if the server
  // does not close the connection.
  c->set_read_timeout(std::chrono::seconds(10));
  std::uint8_t b[8];
  auto r = c->read_some(b);
  ASSERT_TRUE(r) << r.error().message();
  // Zero bytes is the end of the stream: the server closed the connection, and the read did not
  // simply time out.
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(ping_seed(endpoint_));
}

TEST_F(BoundedSeedMapServer, a_put_past_any_bound_ends_its_connection_with_one_line) {
  // Filled to the entry limit with seeds of 500 bytes: 1500 of 2000 bytes, one connection a
  // seed, so that none holds more than its share.
  for (std::uint32_t pid : {1u, 2u, 3u}) {
    auto c = client();
    ASSERT_TRUE(ask(c, "seed_put", parse_json(seed_of_size(pid, 500))));
  }
  ASSERT_EQ(map_->size(), 3u);
  ASSERT_EQ(map_->total_bytes(), 1500u);
  // The first put would also bring the total to 1500 - 500 + 1201 = 2201 bytes, yet the reason
  // names the limit of one value, so that limit is checked first. The second stays within the
  // bytes and fails on the entry count alone. The third replaces an entry and fails on the total
  // alone: 1500 - 500 + 1001 = 2001.
  struct Case {
    const char* what;
    std::string seed;
    std::string reason;
  } cases[] = {
      {"one value too large", seed_of_size(1, 1201),
       "a seed of 1201 bytes is over the 1200-byte limit of one value"},
      {"one entry too many", seed_of_size(4, 100), "the map holds 3 seeds, its limit"},
      // Replacing 500 bytes with 1001.
      {"too many bytes in all", seed_of_size(2, 1001),
       "the map would hold 2001 bytes, over its 2000-byte limit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    qor::testing::DiagLines diag;
    auto c = client();
    auto reply = ask(c, "seed_put", parse_json(k.seed));
    EXPECT_FALSE(reply) << reply->kind;
    auto lines = diag.snapshot();
    // The line comes from the server's side, so it is awaited for up to 200 times 5 ms, one
    // second.
    for (int i = 0; i < 200 && lines.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = diag.snapshot();
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "SEED_PUT_REFUSED: " + k.reason);
  }
  // A refused put changes nothing: seeds 1 and 2 keep their old 500 bytes although the refused
  // puts named them.
  EXPECT_EQ(map_->size(), 3u);
  EXPECT_EQ(map_->total_bytes(), 1500u);
  // Within every bound: a replacement that brings the total to the limit exactly, and a new
  // entry once one was taken.
  auto c = client();
  // 1500 - 500 + 1000 = 2000, exactly the limit, which is still allowed.
  ASSERT_TRUE(ask(c, "seed_put", parse_json(seed_of_size(2, 1000))));
  EXPECT_EQ(map_->total_bytes(), 2000u);
  // Frees one entry and 500 bytes, just what the new seed needs, so the map is full again
  // afterwards on both counts.
  ASSERT_TRUE(ask(c, "seed_take", parse_json(R"({"parent_pid":3})")));
  auto fresh = ask(c, "seed_put", parse_json(seed_of_size(4, 500)));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->kind, "seed_result");
  EXPECT_EQ(map_->size(), 3u);
  EXPECT_EQ(map_->total_bytes(), 2000u);
}

// The frames a client in another process sends: its hello, then `kind` with `payload`.
std::string hello_and(std::string kind, json::Value payload) {
  // The hello has to come first, since the server answers no request on a connection that did not
  // open with one.
  auto hello = encode_frame(Envelope::make("hello", json::to_value(Hello::make(Role::Brain))));
  auto request = encode_frame(Envelope::make(std::move(kind), std::move(payload)));
  EXPECT_TRUE(hello && request);
  return hello && request ? *hello + *request : std::string();
}

TEST_F(BoundedSeedMapServer, a_process_that_filled_the_map_gives_way_to_another) {
  {
    // This connection closes at the end of the block, but its seeds go on counting for the process
    // that put them.
    auto filler = client();
    for (std::uint32_t pid : {1u, 2u, 3u})
      ASSERT_TRUE(ask(filler, "seed_put", parse_json(seed_of_size(pid, 100))));
  }
  // The same process again: it holds its share, all of the map.
  auto again = client();
  // A new connection does not bring a new share: the owner is the process, which already holds all
  // three entries.
  EXPECT_FALSE(ask(again, "seed_put", parse_json(seed_of_size(8, 100))));
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  // Sent under another pid, so it counts for another owner, one that holds nothing yet.
  auto put = qor::testing::exchange_in_another_process(
      *path, hello_and("seed_put", parse_json(seed_of_size(9, 100))), {"seed_result"});
  ASSERT_TRUE(put);
  EXPECT_NE(put->find("seed_result"), std::string::npos) << *put;
  EXPECT_EQ(map_->size(), 3u);
  // The filler's oldest seed made the room.
  EXPECT_FALSE(map_->take(1));
  EXPECT_TRUE(map_->take(9));
}

// Seeds of `bytes` JSON bytes each for the map's own tests.
Seed seed_of(std::uint32_t pid, std::size_t bytes = 0) {
  Seed s;
  s.parent_pid = pid;
  s.session_id = "s";
  s.cwd = "/w";
  s.created = "t0";
  const std::size_t base = json::to_text(s).size();
  if (bytes > base) s.session_id += std::string(bytes - base, 'x');
  return s;
}

// The second argument of put is the owner. With 8 entries a quarter is 2, and with 8000 bytes it
// is 2000, or two seeds of 1000, so both cases run through the same steps and differ only in the
// limit they meet.
TEST(SeedMapShares, an_owner_past_its_quarter_gives_way_and_is_refused_while_the_map_is_full) {
  struct Case {
    const char* what;
    SeedMapLimits limits;
    // 0 means small seeds, so just the entry count runs out. In the other case 8 seeds of 1000
    // bytes fill the 8000 bytes while the entry limit of 1000 is far off.
    std::size_t seed_bytes;
    std::size_t filler_seeds;
    std::string refusal;
  } cases[] = {
      {"entries", SeedMapLimits{8, 1u << 20, 64u << 10}, 0, 8, "the map holds 8 seeds, its limit"},
      {"bytes", SeedMapLimits{1000, 8000, 1000}, 1000, 8,
       "the map would hold 9000 bytes, over its 8000-byte limit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SeedMap map(k.limits);
    for (std::uint32_t pid = 0; pid < k.filler_seeds; ++pid)
      ASSERT_TRUE(map.put(seed_of(pid, k.seed_bytes), 1)) << pid;
    // Full: the filler's next put is refused, another owner's goes in in place of the filler's
    // oldest.
    auto refused = map.put(seed_of(100, k.seed_bytes), 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), k.refusal);
    // Six new owners put one seed each and push out the filler's six oldest, 0 to 5. The filler is
    // left with 6 and 7.
    for (std::uint32_t owner = 2; owner < 8; ++owner)
      ASSERT_TRUE(map.put(seed_of(200 + owner, k.seed_bytes), owner)) << owner;
    EXPECT_EQ(map.size(), k.filler_seeds);
    for (std::uint32_t pid = 0; pid < 6; ++pid) EXPECT_FALSE(map.take(pid)) << pid;
    // Taking 6 shows that it was still there but also removes it. Put back on the next line it
    // becomes the filler's newest seed, so 7 is now the oldest and the next to go.
    EXPECT_TRUE(map.take(6));
    ASSERT_TRUE(map.put(seed_of(6, k.seed_bytes), 1));
    // The filler holds two, at its quarter and past the split of eight processes (one each):
    // a new owner takes its oldest. Then every holder is at the split, and the next new owner
    // waits for room like everyone else.
    ASSERT_TRUE(map.put(seed_of(300, k.seed_bytes), 9));
    EXPECT_FALSE(map.take(7));
    // Owners 1 to 7 and 9 now hold one seed each. None is above the split, so nobody can be
    // evicted for owner 10.
    auto full = map.put(seed_of(301, k.seed_bytes), 10);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), k.refusal);
    EXPECT_EQ(map.size(), k.filler_seeds);
  }
}

TEST(SeedMapShares, a_put_the_evictions_cannot_make_room_for_evicts_nobody) {
  // The filler (owner 1) is past its quarter; evicting it down to its quarter would free less
  // than the put needs.
  struct Case {
    const char* what;
    SeedMapLimits limits;
    std::vector<std::uint64_t> owners;  // of seeds of 1000 bytes, oldest first
    std::size_t put_bytes;
    // The refusal names the total without any eviction: 7 seeds of 1000 plus 3000, and 8 seeds of
    // 1000 plus 2000, both 10000. One eviction would bring it to 9000, still over 8000, and would
    // leave the filler at its quarter of 2000.
    std::string refusal;
  } cases[] = {
      {"bytes",
       SeedMapLimits{1000, 8000, 8000},
       {1, 1, 1, 2, 2, 3, 3},
       3000,
       "the map would hold 10000 bytes, over its 8000-byte limit"},
      // One eviction makes an entry free, but the bytes are then still short.
      {"entries, then bytes",
       SeedMapLimits{8, 8000, 8000},
       {1, 1, 1, 2, 3, 4, 5, 6},
       2000,
       "the map would hold 10000 bytes, over its 8000-byte limit"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    SeedMap map(k.limits);
    for (std::uint32_t pid = 0; pid < k.owners.size(); ++pid)
      ASSERT_TRUE(map.put(seed_of(pid, 1000), k.owners[pid])) << pid;
    const std::size_t bytes = map.total_bytes();
    auto refused = map.put(seed_of(100, k.put_bytes), 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), k.refusal);
    // The room has to be worked out before anything is removed; evicting first and refusing
    // afterwards would lose seed 0 for nothing.
    EXPECT_EQ(map.size(), k.owners.size());
    EXPECT_EQ(map.total_bytes(), bytes);
    // A put the filler's oldest does make room for still takes its place.
    ASSERT_TRUE(map.put(seed_of(101, k.put_bytes - 1000), 9));
    // A put 1000 bytes smaller fits exactly after one eviction: 7000 - 1000 + 2000 and 8000 - 1000
    // + 1000 both give 8000. So just seed 0 is gone and the other seeds remain.
    EXPECT_FALSE(map.take(0));
    for (std::uint32_t pid = 1; pid < k.owners.size(); ++pid) EXPECT_TRUE(map.take(pid)) << pid;
    EXPECT_TRUE(map.take(101));
  }
}

// The same server holding at most eight clients at once.
class CrowdedSeedMapServer : public SeedMapServer {
 protected:
  // With 8 places a quarter is 2, but an even split among eight processes leaves one each.
  CrowdedSeedMapServer() { options_.max_clients = 8; }
};

TEST_F(CrowdedSeedMapServer, a_ninth_client_waits_until_one_of_eight_leaves_and_is_served_then) {
  EXPECT_EQ(SeedServeOptions{}.max_clients, DEFAULT_PIPE_CLIENTS);
  qor::testing::DiagLines diag;
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  // Eight processes of one client each: every one at its share, none to make room.
  std::vector<std::unique_ptr<qor::testing::ProcessHolding>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::make_unique<qor::testing::ProcessHolding>(
        *path, 1, hello_and("ping", nullptr), "pong"));
    ASSERT_TRUE(eight.back()->ready()) << i;
  }
  // Connecting and writing succeed although the server is not serving this client yet; it is the
  // reply that has to wait.
  auto ninth = client();
  ASSERT_TRUE(write_frame(ninth, Envelope::make("ping")));
  const auto paused = [&] {
    for (const auto& l : diag.snapshot())
      if (l.starts_with("SEED_ACCEPT_PAUSED: 8 clients connected, the limit of this pipe"))
        return true;
    return false;
  };
  // Up to 2000 times 5 ms, about 10 s, for the server to notice that it is full.
  for (int i = 0; i < 2000 && !paused(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(paused());
  // Short, because no reply is meant to come. It is raised again before the reply is really
  // awaited.
  ninth.set_read_timeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(read_frame(ninth)) << "served past the limit";
  // Destroying the holder ends its connection and frees one place.
  eight.erase(eight.begin());
  ninth.set_read_timeout(std::chrono::seconds(20));
  // The answer to the ping written before the pause: the waiting request was kept, so it is not
  // sent again.
  auto pong = read_frame(ninth);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->kind, "pong");
  // Still full: the episode goes on until a client is accepted with room to spare.
  const auto count = [&](std::string_view marker) {
    auto lines = diag.snapshot();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.starts_with(marker); });
  };
  EXPECT_EQ(count("SEED_ACCEPT_RESUMED"), 0);
  eight.clear();
  bool resumed = false;
  // The resumed line needs an accept with room to spare, so each try opens a new connection
  // instead of only looking at the lines.
  for (int i = 0; i < 2000 && !resumed; ++i) {
    auto probe = client();
    probe.set_read_timeout(std::chrono::seconds(20));
    ASSERT_TRUE(ask(probe, "ping", nullptr));
    resumed = count("SEED_ACCEPT_RESUMED: accepting connections again") == 1;
    if (!resumed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(resumed);
  // One line for the whole episode, although the map of clients filled up again when the ninth was
  // let in.
  EXPECT_EQ(count("SEED_ACCEPT_PAUSED"), 1);
}

TEST_F(SeedMapServer, a_seed_is_taken_once) {
  auto c = client();
  auto put = ask(c, "seed_put", parse_json(seed_text(42, "s1")));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->kind, "seed_result");
  // The reply to a put carries the seed as stored, in the writer's key order.
  EXPECT_EQ(json::dump(put->payload), R"({"seed":)" + seed_text(42, "s1") + "}");

  auto first = ask(c, "seed_take", parse_json(R"({"parent_pid":42})"));
  ASSERT_TRUE(first);
  EXPECT_EQ(json::dump(first->payload), R"({"seed":)" + seed_text(42, "s1") + "}");
  // The extra key is ignored. A seed that is already taken gives an empty object, the same answer
  // as for a pid that was never put, and not an error.
  auto second = ask(c, "seed_take", parse_json(R"({"parent_pid":42,"other":true})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, "seed_result");
  EXPECT_EQ(json::dump(second->payload), "{}");
  auto never = ask(c, "seed_take", parse_json(R"({"parent_pid":7})"));
  ASSERT_TRUE(never);
  EXPECT_EQ(json::dump(never->payload), "{}");
}

TEST_F(SeedMapServer, a_later_put_replaces_and_is_seen_from_another_connection) {
  auto a = client();
  auto b = client();
  ASSERT_TRUE(ask(a, "seed_put", parse_json(seed_text(9, "old"))));
  auto replaced = ask(b, "seed_put", parse_json(seed_text(9, "new")));
  ASSERT_TRUE(replaced);
  // The reply shows the new seed and says nothing of the one it replaced.
  EXPECT_EQ(json::dump(replaced->payload), R"({"seed":)" + seed_text(9, "new") + "}");
  auto taken = ask(a, "seed_take", parse_json(R"({"parent_pid":9})"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(json::dump(taken->payload), R"({"seed":)" + seed_text(9, "new") + "}");
}

TEST_F(SeedMapServer, unknown_kinds_get_no_reply_and_the_connection_goes_on) {
  auto c = client();
  // Kinds are matched with their case, so Ping is as unknown as seed_list.
  ASSERT_TRUE(write_frame(c, Envelope::make("Ping")));
  ASSERT_TRUE(write_frame(c, Envelope::make("seed_list", json::Value::object())));
  // Replies come in order, so a reply to either unknown frame would be read here in place of the
  // pong.
  auto pong = ask(c, "ping", "ignored payload");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, "pong");
  EXPECT_TRUE(pong->payload.is_null());
}

TEST_F(SeedMapServer, a_bad_payload_closes_the_connection_and_changes_nothing) {
  {
    auto c = client();
    ASSERT_TRUE(ask(c, "seed_put", parse_json(seed_text(5, "kept"))));
  }
  // 4294967296 is 2 to the power 32, one past the largest 32-bit pid. 5.0 is refused although its
  // value is whole, because a pid must be written as an integer.
  struct Case {
    const char* kind;
    const char* payload;
  } cases[] = {
      {"seed_take", R"({"parent_pid":-1})"},
      {"seed_take", R"({"parent_pid":4294967296})"},
      {"seed_take", R"({"parent_pid":"5"})"},
      {"seed_take", R"({"parent_pid":5.0})"},
      {"seed_take", R"({})"},
      {"seed_take", "null"},
      {"seed_put", R"({"parent_pid":5,"session_id":"x"})"},
      {"seed_put", R"({"parent_pid":5,"session_id":"x","created":"t","cwd":3})"},
      {"seed_put", R"({"parent_pid":-5,"session_id":"x","created":"t"})"},
  };
  for (const auto& k : cases) {
    auto c = client();
    auto reply = ask(c, k.kind, parse_json(k.payload));
    EXPECT_FALSE(reply) << k.kind << " " << k.payload << " got " << reply->kind;
  }
  auto c = client();
  // Several of the refused requests named pid 5, so finding the first seed here shows that none of
  // them took or replaced it.
  auto taken = ask(c, "seed_take", parse_json(R"({"parent_pid":5})"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(json::dump(taken->payload), R"({"seed":)" + seed_text(5, "kept") + "}");
}

TEST_F(SeedMapServer, only_a_brain_hello_opens_a_connection) {
  struct Case {
    const char* what;
    Envelope first;
  } cases[] = {
      {"a request first", Envelope::make("ping")},
      {"a broker hello",
       Envelope::make("hello", parse_json(R"({"protocol_version":1,"role":"broker"})"))},
      {"protocol version 0",
       Envelope::make("hello", parse_json(R"({"protocol_version":0,"role":"brain"})"))},
      {"a hello without a role", Envelope::make("hello", parse_json(R"({"protocol_version":1})"))},
  };
  for (const auto& k : cases) {
    // connect_pipe sends no hello by itself, so the frame of the case is the first one the server
    // reads.
    auto c = connect_pipe(endpoint_);
    ASSERT_TRUE(c);
    ASSERT_TRUE(write_frame(*c, k.first));
    (void)write_frame(*c, Envelope::make("ping"));
    // Neither the first frame nor the ping after it is answered. The result of writing that ping
    // is ignored because the server may have closed the connection by then.
    EXPECT_FALSE(read_frame(*c)) << k.what;
  }
  EXPECT_TRUE(ping_seed(endpoint_));
}

TEST_F(SeedMapServer, stop_answers_stopping_and_later_connects_fail) {
  auto other = client();  // a connection already served keeps working after the stop
  auto c = client();
  auto stopping = ask(c, "stop", json::Value::object());
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->kind, "stopping");
  EXPECT_TRUE(stopping->payload.is_null());
  EXPECT_FALSE(read_frame(c));  // the server ends this connection

  // Serving ends although another client is still connected.
  ASSERT_EQ(server_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // get() leaves server_ invalid, so TearDown does not try to stop the server a second time.
  auto result = server_.get();
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_FALSE(ping_seed(endpoint_));
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  // The socket file is removed as well, so a later server can bind the same path.
  EXPECT_FALSE(std::filesystem::exists(*path));

  auto pong = ask(other, "ping", nullptr);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, "pong");
}

TEST(PingSeed, fails_without_a_server_and_on_any_answer_but_pong) {
  TempHome home;
  auto name = seed_endpoint_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(ping_seed(*name));

  auto listener = listen_pipe(*name);
  ASSERT_TRUE(listener);
  std::thread fake([&] {
    auto c = listener->accept();
    ASSERT_TRUE(c);
    ASSERT_TRUE(accept_hello(*c, Role::Brain));
    ASSERT_TRUE(read_frame(*c));
    (void)write_frame(*c, Envelope::make("stopping"));
  });
  auto r = ping_seed(*name);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole program.
  fake.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::InvalidData);
  EXPECT_EQ(r.error().message(), "expected pong");
}

TEST(PingSeed, a_server_that_accepts_and_never_answers_fails_within_the_bound) {
  TempHome home;
  auto name = seed_endpoint_name();
  ASSERT_TRUE(name);
  qor::testing::MuteServer mute(*name);
  ASSERT_TRUE(mute.listening());
  const auto start = std::chrono::steady_clock::now();
  auto r = ping_seed_within(*name, std::chrono::milliseconds(100));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::IoKind::TimedOut) << r.error().message();
  // Well before the server lets go of its connections (12 s).
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Unknown keys are dropped and a null cwd counts as absent, so neither is written back. Key names
// are matched with their case, and parent_pid must be an integer of at most 4294967295. Whatever
// the order read, the output is parent_pid, session_id, cwd, created.
TEST(SeedRecord, reads_strictly_and_writes_its_own_keys_in_order) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: unreadable
  } cases[] = {
      {R"({"parent_pid":4294967295,"session_id":"","created":""})",
       R"({"parent_pid":4294967295,"session_id":"","created":""})"},
      {R"({"created":"c","cwd":null,"session_id":"s","parent_pid":1,"extra":[1]})",
       R"({"parent_pid":1,"session_id":"s","created":"c"})"},
      {R"({"parent_pid":1,"session_id":"s","cwd":"d","created":"c"})",
       R"({"parent_pid":1,"session_id":"s","cwd":"d","created":"c"})"},
      {R"({"parent_pid":4294967296,"session_id":"s","created":"c"})", nullptr},
      {R"({"parent_pid":7.0,"session_id":"s","created":"c"})", nullptr},
      {R"({"parent_pid":1,"session_id":1,"created":"c"})", nullptr},
      {R"({"parent_pid":1,"session_id":"s"})", nullptr},
      {R"({"Parent_pid":1,"session_id":"s","created":"c"})", nullptr},
  };
  for (const auto& k : cases) {
    auto seed = json::from_value<Seed>(parse_json(k.in));
    if (k.out == nullptr) {
      EXPECT_FALSE(seed) << k.in;
      continue;
    }
    ASSERT_TRUE(seed) << k.in << ": " << seed.error();
    EXPECT_EQ(json::to_text(*seed), k.out);
  }
}

}  // namespace
}  // namespace qor::daemon

namespace qor::daemon {
namespace {

// Pings the seed pipe at `path` from a child process of its own and tells whether a pong came
// within 20 s: the child is another process at the pipe's end (its own pid in the credentials).
// Between fork and exit the child makes only async-signal-safe calls.
bool pong_from_another_process(const std::filesystem::path& path) {
  // Both frames are encoded before the fork because encoding allocates memory, which is not
  // async-signal-safe: another thread of the test may hold the allocator's lock at that moment.
  auto hello = encode_frame(Envelope::make("hello", json::to_value(Hello::make(Role::Brain))));
  auto ping = encode_frame(Envelope::make("ping", nullptr));
  if (!hello || !ping) return false;
  const std::string out = *hello + *ping;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // _exit skips the exit handlers and stream buffers copied from the parent. The codes 2 to 5
    // tell the failing step apart; the parent treats any code but 0 as no pong.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(2);
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
    char in[256];
    std::size_t got = 0;
    // At most 200 waits of 100 ms, which gives the 20 s.
    for (int waited = 0; waited < 200; ++waited) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const auto n = ::read(fd, in + got, sizeof(in) - got);
      if (n <= 0) _exit(4);
      got += static_cast<std::size_t>(n);
      // The bytes gathered so far are searched from the start after each read, so a pong split
      // over two reads is still found.
      for (std::size_t i = 0; i + 4 <= got; ++i)
        if (std::memcmp(in + i, "pong", 4) == 0) _exit(0);
    }
    _exit(5);
  }
  int status = 0;
  // 3000 times 10 ms is 30 s, longer than the child's own 20 s, so the kill below is reached only
  // by a child that is stuck. A child reaped here is not signalled afterwards, as its pid may be
  // in use again.
  for (int i = 0; i < 3000; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);  // our own unreaped child
  (void)::waitpid(child, &status, 0);
  return false;
}

// A pipe of 16 places, each process's share 4.
class SixteenPlaceSeedMapServer : public SeedMapServer {
 protected:
  SixteenPlaceSeedMapServer() { options_.max_clients = 16; }
};

TEST_F(SixteenPlaceSeedMapServer, a_process_that_holds_every_place_leaves_room_for_another) {
  qor::testing::DiagLines diag;
  std::vector<platform::LocalStream> held;
  // The ping makes sure that each connection has really been accepted and holds a place before the
  // next one is opened.
  for (int i = 0; i < 16; ++i) {
    held.push_back(client());
    ASSERT_TRUE(ask(held.back(), "ping", nullptr)) << i;
  }
  // This process waits in line for a 17th place: it keeps its turn only until another comes.
  auto next = client();
  ASSERT_TRUE(write_frame(next, Envelope::make("ping")));
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  EXPECT_TRUE(pong_from_another_process(*path));
  // The holder's newest connection made the room, and the one in line was refused.
  for (auto* c : {&held.back(), &next}) {
    c->set_read_timeout(std::chrono::seconds(20));
    auto r = read_frame(*c);
    EXPECT_FALSE(r) << r->kind;
  }
  const auto lines = diag.snapshot();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("SEED_ACCEPT_REFUSED: process ");
                          }),
            1)
      << ::testing::PrintToString(lines);
  // The others still follow: the rest of the holder's connections are served.
  for (std::size_t i = 0; i + 1 < held.size(); ++i) EXPECT_TRUE(ask(held[i], "ping", nullptr));
}

TEST_F(SixteenPlaceSeedMapServer, processes_at_or_near_their_quarter_leave_a_further_one_served) {
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  const std::string ping = hello_and("ping", nullptr);
  // Both lists add up to all 16 places with no process above the quarter of 4, so the place for
  // the further process has to come from a holder within its quarter.
  const std::vector<std::vector<int>> cases = {{4, 4, 4, 4}, {3, 3, 3, 3, 4}};
  for (const auto& holding : cases) {
    SCOPED_TRACE(::testing::PrintToString(holding));
    // Lives for one case: the holders end with it and free their places for the next one.
    std::vector<std::unique_ptr<qor::testing::ProcessHolding>> holders;
    for (int n : holding) {
      holders.push_back(std::make_unique<qor::testing::ProcessHolding>(*path, n, ping, "pong"));
      ASSERT_TRUE(holders.back()->ready());
    }
    auto pong = qor::testing::exchange_in_another_process(*path, ping, {"pong"});
    ASSERT_TRUE(pong);
    EXPECT_NE(pong->find("pong"), std::string::npos);
  }
}

TEST_F(SeedMapServer, puts_of_one_process_on_as_many_connections_leave_another_process_room) {
  // Each connection ends with its pass through the loop, so none holds more than one seed; the
  // seeds stay and count together for this process.
  for (std::uint32_t pid = 1; pid <= 4096; ++pid) {
    auto c = client();
    auto put = ask(c, "seed_put", parse_json(seed_text(pid, "s")));
    ASSERT_TRUE(put) << pid << ": " << put.error().message();
  }
  ASSERT_EQ(map_->size(), 4096u);
  auto path = platform::local_socket_path(endpoint_);
  ASSERT_TRUE(path);
  auto put = qor::testing::exchange_in_another_process(
      *path, hello_and("seed_put", parse_json(seed_text(900000, "other"))), {"seed_result"});
  ASSERT_TRUE(put);
  EXPECT_NE(put->find("seed_result"), std::string::npos) << *put;
  // Takes from the map directly while the server is still running, which leaves the socket out of
  // the check.
  EXPECT_TRUE(map_->take(900000));
  // The oldest of the process holding them all made the room.
  EXPECT_FALSE(map_->take(1));
  EXPECT_TRUE(map_->take(2));
}

}  // namespace
}  // namespace qor::daemon
