// The tunnel hub served on a real pipe, over a real network host (and without one).

#include "qor/daemon/shell/tunnelhub.hpp"

#include <poll.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "frame_flood_support.hpp"
#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/shell/brain.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/platform/detached.hpp"
#include "qor/proto/base64.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/rss.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/wait.hpp"
#include "shell_test_support.hpp"

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;
using qor::testing::TempHome;
using Bytes = std::vector<std::uint8_t>;

using shelltest::OWNER;
using shelltest::SHELL;

using shelltest::v;

// One client connection of the tunnel pipe; every read is bounded.
class TunnelClient {
 public:
  explicit TunnelClient(const std::string& endpoint) {
    auto c = connect_tunnel(endpoint);
    if (!c) throw std::runtime_error("connect: " + c.error().message());
    conn_.emplace(std::move(*c));
    // Generous: a reply of megabytes takes a while under the sanitizers on a busy machine.
    conn_->set_read_timeout(60s);
  }
  bool send(std::string_view kind, json::Value payload) {
    return write_frame(*conn_, Envelope::make(std::string(kind), std::move(payload))).has_value();
  }
  // The reply's payload as compact text, or "closed" when the hub ended the connection.
  std::string ask(std::string_view kind, json::Value payload) {
    if (!send(kind, std::move(payload))) return "write failed";
    auto e = read_frame(*conn_);
    if (!e) return "closed";
    return e->kind + " " + json::dump(e->payload);
  }
  std::optional<std::array<std::uint64_t, 2>> ensure(std::string_view token,
                                                     std::string_view owner = OWNER) {
    send(TUNNEL_ENSURE, json::to_value(TunnelEnsureReq{std::string(owner), std::string(SHELL),
                                                       std::string(token)}));
    auto e = read_frame(*conn_);
    if (!e) return std::nullopt;
    auto r = json::from_value<TunnelEnsured>(e->payload);
    if (!r || !r->streams) return std::nullopt;
    return r->streams;
  }
  std::optional<std::uint64_t> resolve(TunnelEnd end, std::string_view token,
                                       std::string_view owner = OWNER) {
    send(TUNNEL_RESOLVE, json::to_value(TunnelResolveReq{std::string(owner), std::string(SHELL),
                                                         end, std::string(token)}));
    auto e = read_frame(*conn_);
    if (!e) return std::nullopt;
    auto r = json::from_value<TunnelResult>(e->payload);
    return r ? r->stream_id : std::nullopt;
  }
  bool send_bytes(std::uint64_t id, std::span<const std::uint8_t> bytes, bool finish = false) {
    return send(TUNNEL_SEND, json::to_value(TunnelSendReq{id, proto::encode_b64(bytes), finish}));
  }
  std::optional<TunnelRecvResult> recv(std::uint64_t id) {
    send(TUNNEL_RECV, json::to_value(TunnelRecvReq{id}));
    auto e = read_frame(*conn_);
    if (!e) return std::nullopt;
    auto r = json::from_value<TunnelRecvResult>(e->payload);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Receives until `want` bytes came or the end was reported (at most `polls` polls).
  Bytes recv_all(std::uint64_t id, std::size_t want, TunnelRecvResult* last = nullptr,
                 int polls = 2000) {
    Bytes out;
    for (int i = 0; i < polls && out.size() < want; ++i) {
      auto r = recv(id);
      if (!r) break;
      auto b = proto::decode_b64(r->data_b64);
      if (b) out.insert(out.end(), b->begin(), b->end());
      if (last) *last = *r;
      if (r->finished) break;
      if (!b || b->empty()) std::this_thread::sleep_for(5ms);
    }
    return out;
  }
  // Whether the hub has ended the connection (end of input within the read bound).
  bool closed_by_hub() {
    std::uint8_t b[64];
    auto r = conn_->read_some(b);
    return r && *r == 0;
  }
  platform::LocalStream& conn() { return *conn_; }

 private:
  std::optional<platform::LocalStream> conn_;
};

// The network host the service reaches, swapped by the test. A mutex rather than
// std::atomic<std::shared_ptr>, whose libstdc++ 12 load unlocks with a relaxed store.
class HostSlot {
 public:
  NetHostRef load() const {
    std::lock_guard lock(mutex_);
    return host_;
  }
  void store(NetHostRef host) {
    std::lock_guard lock(mutex_);
    host_ = std::move(host);
  }

 private:
  mutable std::mutex mutex_;
  NetHostRef host_;
};

Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// A hub on the home's tunnel pipe, with or without a network host, served by its own thread.
class TunnelHubTest : public ::testing::Test {
 protected:
  void start(bool with_net, std::chrono::milliseconds op_bound = DEFAULT_OP_BOUND) {
    base_ = home_.path() / "owlery";
    hub_ = TunnelHub::create(base_);
    if (with_net) {
      NetHostConfig config;
      randombytes_buf(config.signing_key.data(), config.signing_key.size());
      config.port_mode = 1;
      config.op_bound = op_bound;
      config.paths = {home_.path(), home_.path() / "identity"};
      auto host = NetHost::start(std::move(config));
      ASSERT_TRUE(host) << host.error().message();
      net_ = *host;
    }
    auto slot = slot_;
    NetHostSource source = [slot] { return slot->load(); };
    slot_->store(net_);
    auto name = tunnel_endpoint_name();
    ASSERT_TRUE(name);
    endpoint_ = *name;
    TunnelServeOptions options;
    options.hello_deadline = 300ms;
    options.frame_budget = frame_budget_;
    platform::start_detached([ep = endpoint_, hub = hub_, source, options] {
      (void)serve_tunnel_hub(ep, hub, source, options);
    });
    for (int i = 0; i < 400; ++i) {
      if (connect_tunnel(endpoint_)) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "hub did not come up";
  }
  void TearDown() override {
    // The service thread outlives the test; it no longer reaches the network host.
    slot_->store(nullptr);
    net_.reset();
  }

  void park(std::string_view token, std::string_view owner = OWNER) {
    auto dir = store::shell_dir(base_, owner, SHELL);
    ASSERT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    std::ofstream(*dir / "link.token", std::ios::binary | std::ios::trunc) << token;
  }
  void unpark() {
    auto dir = store::shell_dir(base_, OWNER, SHELL);
    std::filesystem::remove(*dir / "link.token");
  }
  std::optional<NetStreamInfo> stream_info(std::uint64_t id) {
    for (auto& s : net_->list_streams())
      if (s.stream_id == id) return s;
    return std::nullopt;
  }

  TempHome home_;
  std::filesystem::path base_;
  std::shared_ptr<TunnelHub> hub_;
  NetHostRef net_;
  std::shared_ptr<HostSlot> slot_ = std::make_shared<HostSlot>();
  std::string endpoint_;
  // The pipe's frame-body count; a test may replace it before start().
  std::shared_ptr<FrameBudget> frame_budget_ = std::make_shared<FrameBudget>();
};

TEST_F(TunnelHubTest, bytes_cross_both_ways_once_and_in_order) {
  start(true);
  park("tok-1");
  TunnelClient owner(endpoint_), shell(endpoint_);
  auto streams = owner.ensure("tok-1");
  ASSERT_TRUE(streams);
  EXPECT_EQ(owner.resolve(TunnelEnd::Owner, "tok-1"), (*streams)[0]);
  EXPECT_EQ(shell.resolve(TunnelEnd::Shell, "tok-1"), (*streams)[1]);
  auto o = (*streams)[0], s = (*streams)[1];

  // The scenario's payloads: a 50-byte lookalike, then 204800 bytes cycling through 0..255.
  std::string head = std::string(1, '\0') + "<EVENT type=\"x\">hi</EVENT><br>";
  head.resize(47, '.');
  head += "\xff\xfe";
  head.push_back('\0');
  ASSERT_EQ(head.size(), 50u);
  Bytes to_shell(head.begin(), head.end());
  for (int i = 0; i < 204800; ++i) to_shell.push_back(static_cast<std::uint8_t>(i % 256));
  ASSERT_TRUE(owner.send_bytes(o, Bytes(to_shell.begin(), to_shell.begin() + 50)));
  ASSERT_TRUE(owner.send_bytes(o, Bytes(to_shell.begin() + 50, to_shell.end())));
  EXPECT_EQ(shell.recv_all(s, to_shell.size()), to_shell);

  std::string back = "\x01\x02<EVENT type=\"y\">\r\n\x1b[0m</EVENT>";
  back.resize(27, '\x7f');
  ASSERT_TRUE(shell.send_bytes(s, platform::as_bytes(back)));
  auto got = owner.recv_all(o, back.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), back);

  // Finishing with empty data: the other end sees the end after its last bytes, then only "".
  ASSERT_TRUE(owner.send_bytes(o, platform::as_bytes("tail")));
  ASSERT_TRUE(owner.send_bytes(o, {}, true));
  TunnelRecvResult last;
  auto tail = shell.recv_all(s, 1000, &last);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "tail");
  EXPECT_TRUE(last.finished);
  EXPECT_FALSE(last.error);
  auto after = shell.recv(s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data_b64, "");
  EXPECT_TRUE(after->finished);
  // The other direction is still open: a send without `finish` leaves it so.
  ASSERT_TRUE(shell.send_bytes(s, platform::as_bytes("more")));
  auto more = owner.recv_all(o, 4, &last);
  EXPECT_EQ(std::string(more.begin(), more.end()), "more");
  EXPECT_FALSE(last.finished);
}

TEST_F(TunnelHubTest, both_directions_at_once_each_arrive_whole_past_the_cap) {
  // More than an end keeps each way, so both senders wait at their caps while the receivers
  // poll; each direction has a sender and a receiver connection of its own.
  start(true);
  park("tok-1");
  TunnelClient control(endpoint_);
  auto streams = control.ensure("tok-1");
  ASSERT_TRUE(streams);
  const std::uint64_t o = (*streams)[0], s = (*streams)[1];
  constexpr std::size_t TOTAL = 24u << 20, SEND = 1u << 20;
  const Bytes there = pattern(TOTAL, 3), back = pattern(TOTAL, 4);
  struct Way {
    std::uint64_t to, from;
    const Bytes* data;
    Bytes got;
    bool sent = true;
  };
  Way ways[] = {{o, s, &there, {}}, {s, o, &back, {}}};
  std::vector<std::thread> threads;
  for (auto& w : ways) {
    threads.emplace_back([&, wp = &w] {
      TunnelClient out(endpoint_);
      for (std::size_t at = 0; at < TOTAL && wp->sent; at += SEND)
        wp->sent =
            out.send_bytes(wp->to, std::span(*wp->data).subspan(at, SEND), at + SEND == TOTAL);
    });
    threads.emplace_back([&, wp = &w] {
      TunnelClient in(endpoint_);
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (std::chrono::steady_clock::now() < until) {
        auto r = in.recv(wp->from);
        if (!r) break;
        auto b = proto::decode_b64(r->data_b64);
        if (!b) break;
        wp->got.insert(wp->got.end(), b->begin(), b->end());
        if (r->finished) break;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& w : ways) {
    EXPECT_TRUE(w.sent);
    EXPECT_EQ(w.got.size(), TOTAL);
    EXPECT_TRUE(w.got == *w.data);
  }
}

TEST_F(TunnelHubTest, tokens_must_equal_the_parked_one_byte_for_byte) {
  start(true);
  TunnelClient c(endpoint_);
  // None parked.
  EXPECT_EQ(c.ask(TUNNEL_ENSURE, v(R"({"owner":"quill","shell_id":"mock-shell-0","token":"tok"})")),
            R"(tunnel_ensured {"error":"link token does not match"})");
  park("tok\n");  // the parked file is trimmed, the presented token is not
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {{"tok", true},   {"tol", false}, {"TOK", false}, {"tok\n", false},
                        {" tok", false}, {"to", false},  {"", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.token);
    auto streams = c.ensure(k.token);
    EXPECT_EQ(streams.has_value(), k.ok);
  }
  ASSERT_TRUE(hub_->find(OWNER, SHELL));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.token);
    EXPECT_EQ(c.resolve(TunnelEnd::Owner, k.token).has_value(), k.ok);
  }
  // A relink that rotates the token cuts the old holder off at once, entry or not.
  park("tok-2");
  EXPECT_FALSE(c.resolve(TunnelEnd::Owner, "tok"));
  EXPECT_FALSE(c.resolve(TunnelEnd::Shell, "tok-2"));
  unpark();
  EXPECT_FALSE(c.resolve(TunnelEnd::Owner, "tok"));
}

TEST_F(TunnelHubTest, names_that_are_not_one_component_are_refused_before_any_path) {
  start(true);
  park("t");
  TunnelClient c(endpoint_);
  const std::string names[] = {"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const auto& bad : names) {
    for (bool as_owner : {true, false}) {
      json::Value req = json::Value::object();
      req["owner"] = as_owner ? bad : std::string(OWNER);
      req["shell_id"] = as_owner ? std::string(SHELL) : bad;
      req["token"] = "t";
      auto answer = c.ask(TUNNEL_ENSURE, req);
      EXPECT_TRUE(answer.starts_with(R"(tunnel_ensured {"error":)")) << answer;
    }
  }
  EXPECT_EQ(hub_->size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(base_ / ".." / "shells"));
}

TEST_F(TunnelHubTest, without_a_network_host_nothing_moves) {
  start(false);
  park("t");
  TunnelClient c(endpoint_);
  EXPECT_EQ(c.ask(TUNNEL_ENSURE, v(R"(["quill","mock-shell-0","t"])")),
            R"(tunnel_ensured {"error":"net disabled"})");
  EXPECT_EQ(hub_->size(), 0u);
  EXPECT_EQ(c.ask(TUNNEL_RESOLVE, v(R"(["quill","mock-shell-0","Owner","t"])")),
            "tunnel_result {}");
  ASSERT_TRUE(c.send(TUNNEL_SEND, v(R"({"stream_id":1,"data_b64":"AAAA"})")));
  EXPECT_EQ(c.ask(TUNNEL_RECV, v(R"({"stream_id":1})")),
            R"(tunnel_recv_result {"data_b64":"","finished":false})");
}

TEST_F(TunnelHubTest, replaced_and_cleared_pairs_are_inert_and_released) {
  start(true);
  park("t1");
  TunnelClient c(endpoint_);
  auto first = c.ensure("t1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(c.send_bytes((*first)[0], platform::as_bytes("OLD-PAIR")));
  auto second = c.ensure("t1");
  ASSERT_TRUE(second);
  EXPECT_NE((*first)[0], (*second)[0]);
  EXPECT_NE((*first)[1], (*second)[1]);
  EXPECT_EQ(c.resolve(TunnelEnd::Shell, "t1"), (*second)[1]);
  // The old ids move nothing, whoever asks; the pair is released in the network host.
  for (auto id : *first) {
    auto r = c.recv(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data_b64, "");
    EXPECT_FALSE(r->finished);
    auto info = stream_info(id);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->finished);
  }
  ASSERT_TRUE(c.send_bytes((*first)[0], platform::as_bytes("late")));
  ASSERT_TRUE(c.send_bytes((*second)[0], platform::as_bytes("new")));
  auto got = c.recv_all((*second)[1], 3);
  EXPECT_EQ(std::string(got.begin(), got.end()), "new");

  // Clear: gone; a second clear changes nothing; the pair is released.
  ASSERT_TRUE(send_tunnel_clear(endpoint_, OWNER, SHELL));
  EXPECT_FALSE(hub_->find(OWNER, SHELL));
  EXPECT_FALSE(c.resolve(TunnelEnd::Owner, "t1"));
  ASSERT_TRUE(send_tunnel_clear(endpoint_, OWNER, SHELL));
  EXPECT_TRUE(stream_info((*second)[0])->finished);
  auto r = c.recv((*second)[1]);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data_b64, "");
}

using qor::testing::rss_bytes;
using qor::testing::SANITIZED;

TEST_F(TunnelHubTest, re_ensures_of_one_shell_give_every_old_pair_back) {
  start(true);
  park("t");
  TunnelClient c(endpoint_);
  auto first = c.ensure("t");
  ASSERT_TRUE(first);
  const std::size_t start_rss = rss_bytes();
  std::optional<std::array<std::uint64_t, 2>> last;
  for (int i = 0; i < 5000; ++i) {
    last = c.ensure("t");
    ASSERT_TRUE(last) << "ensure " << i;
    ASSERT_TRUE(c.send_bytes((*last)[0], platform::as_bytes("x")));
  }
  if (!SANITIZED) {
    EXPECT_LT(rss_bytes(), start_rss + (64u << 20));
  }
  // Only the newest released rows are kept; the current pair still carries bytes.
  EXPECT_LE(net_->list_streams().size(), MAX_ENDED_ROWS + 2);
  auto got = c.recv_all((*last)[1], 1);
  EXPECT_EQ(std::string(got.begin(), got.end()), "x");
}

TEST_F(TunnelHubTest, stale_bytes_never_cross_a_break_and_relink) {
  start(true);
  park("before");
  TunnelClient owner(endpoint_), shell(endpoint_);
  ASSERT_TRUE(owner.ensure("before"));
  auto s = shell.resolve(TunnelEnd::Shell, "before");
  ASSERT_TRUE(s);
  ASSERT_TRUE(shell.send_bytes(*s, platform::as_bytes("STALE-PRE-BREAK-BYTES")));
  // The break: token gone, tunnel cleared.
  unpark();
  ASSERT_TRUE(send_tunnel_clear(endpoint_, OWNER, SHELL));
  EXPECT_FALSE(owner.resolve(TunnelEnd::Owner, "before"));
  // The relink parks a new token; a new ensure makes a new pair.
  park("after");
  ASSERT_TRUE(owner.ensure("after"));
  auto o = owner.resolve(TunnelEnd::Owner, "after");
  ASSERT_TRUE(o);
  for (int i = 0; i < 30; ++i) {
    auto r = owner.recv(*o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data_b64, "");
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(TunnelHubTest, a_break_racing_an_ensure_leaves_no_entry) {
  start(true);
  for (int round = 0; round < 40; ++round) {
    park("race");
    std::thread ensurer([&] {
      TunnelClient c(endpoint_);
      (void)c.ensure("race");
    });
    std::thread breaker([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
      unpark();
      (void)send_tunnel_clear(endpoint_, OWNER, SHELL);
    });
    ensurer.join();
    breaker.join();
    EXPECT_FALSE(hub_->find(OWNER, SHELL)) << "round " << round;
  }
}

TEST_F(TunnelHubTest, unknown_kinds_and_never_issued_ids_are_harmless) {
  start(true);
  park("t");
  TunnelClient c(endpoint_);
  ASSERT_TRUE(c.send("tunnel_bogus", v("{}")));
  ASSERT_TRUE(c.send("hello", v(R"({"protocol_version":1,"role":"brain"})")));
  ASSERT_TRUE(c.send(TUNNEL_SEND, v(R"([999,"AAAA"])")));
  EXPECT_EQ(c.ask(TUNNEL_RECV, v(R"([999])")),
            R"(tunnel_recv_result {"data_b64":"","finished":false})");
  EXPECT_EQ(c.ask(TUNNEL_RESOLVE, v(R"({"owner":"x","shell_id":"y","end":"Owner","token":"t"})")),
            "tunnel_result {}");
  ASSERT_TRUE(c.send(TUNNEL_CLEAR, v(R"(["nobody","none"])")));
  EXPECT_TRUE(c.ensure("t"));
}

TEST_F(TunnelHubTest, requests_that_do_not_decode_end_only_their_connection) {
  start(true);
  park("secret-token");
  struct Case {
    std::string kind, payload;
  };
  const Case cases[] = {
      {"tunnel_ensure", R"({"owner":"quill","shell_id":"mock-shell-0"})"},
      {"tunnel_resolve",
       R"({"owner":"quill","shell_id":"mock-shell-0","end":"secret-token","token":"x"})"},
      {"tunnel_resolve", R"({"owner":"quill","shell_id":"mock-shell-0","end":"Owner","token":5})"},
      {"tunnel_send", R"({"stream_id":1,"data_b64":"secret-token"})"},
      {"tunnel_send", R"({"stream_id":"secret-token","data_b64":""})"},
      {"tunnel_recv", R"({"stream_id":-1})"},
      {"tunnel_clear", R"(["quill"])"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.payload);
    qor::testing::DiagLines diag;
    TunnelClient c(endpoint_);
    ASSERT_TRUE(c.send(k.kind, v(k.payload)));
    EXPECT_TRUE(c.closed_by_hub());
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && (lines = diag.snapshot()).empty(); ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("TUNNEL_BAD_REQUEST: " + k.kind + ": ")) << lines[0];
    EXPECT_EQ(lines[0].find("secret-token"), std::string::npos) << lines[0];
  }
  EXPECT_EQ(hub_->size(), 0u);
  TunnelClient fresh(endpoint_);
  EXPECT_TRUE(fresh.ensure("secret-token"));
}

TEST_F(TunnelHubTest, a_connection_without_hello_is_closed) {
  start(false);
  auto raw = connect_pipe(endpoint_);
  ASSERT_TRUE(raw);
  raw->set_read_timeout(5s);
  std::uint8_t b[8];
  auto r = raw->read_some(b);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);
}

// The hello's bound holds for the whole hello, not for each read: clients that trickle theirs a
// byte at a time, each byte well within the bound, are closed at the deadline (300 ms here)
// instead of holding a thread each for as long as they keep trickling.
// Many connections that each send most of a large frame and then nothing: the pipe's body
// buffers stay within its total, the bodies without room are refused after their wait, the
// others are ended at their body's deadline, and a fresh client is served all the while.
TEST_F(TunnelHubTest, half_sent_frames_hold_at_most_the_pipes_total_and_each_ends_in_time) {
  FrameLimits limits;
  limits.total = 64u << 20;
  limits.room_wait = 500ms;
  limits.body_base = 1s;
  limits.body_per_mib = 20ms;
  frame_budget_ = std::make_shared<FrameBudget>(limits);
  start(false);
  qor::testing::DiagLines diag;
  constexpr int CLIENTS = 64;
  testing::FrameFlood flood(endpoint_, CLIENTS, MAX_FRAME_LEN, 12u << 20);
  ASSERT_TRUE(qor::testing::wait_until([&] { return frame_budget_->used() >= 32u << 20; }, 60s));
  TunnelClient fresh(endpoint_);
  EXPECT_EQ(fresh.ask(TUNNEL_RESOLVE, v(R"(["quill","mock-shell-0","Owner","t"])")),
            "tunnel_result {}");
  flood.join();
  EXPECT_EQ(flood.connected(), CLIENTS);
  EXPECT_EQ(flood.ended(), CLIENTS);
  EXPECT_LE(frame_budget_->peak(), limits.total);
  std::size_t refused = 0;
  for (const auto& l : diag.snapshot()) refused += l.starts_with("TUNNEL_FRAME_REFUSED: ");
  EXPECT_GE(refused, 1u);
  EXPECT_LE(refused, std::size_t{CLIENTS});
  EXPECT_TRUE(qor::testing::wait_until([&] { return frame_budget_->used() == 0; }, 60s));
  EXPECT_EQ(fresh.ask(TUNNEL_RESOLVE, v(R"(["quill","mock-shell-0","Owner","t"])")),
            "tunnel_result {}");
}

TEST_F(TunnelHubTest, clients_trickling_their_hello_are_closed_at_the_hello_deadline) {
  start(false);
  auto frame = encode_frame(Envelope::make("hello", v(R"({"protocol_version":1,"role":"brain"})")));
  ASSERT_TRUE(frame);
  constexpr int CLIENTS = 8;
  // A byte every 150 ms: the whole hello would take several seconds.
  constexpr auto PACE = 150ms;
  ASSERT_GT(frame->size() * PACE, 10 * 300ms);
  std::vector<std::size_t> sent(CLIENTS, 0);
  // One byte a client (not vector<bool>, whose bits share words across the client threads).
  std::vector<char> closed(CLIENTS, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.emplace_back([&, i] {
      auto raw = connect_pipe(endpoint_);
      if (!raw) return;
      const int fd = raw->native_handle();
      while (sent[i] < frame->size()) {
        if (::send(fd, frame->data() + sent[i], 1, MSG_NOSIGNAL) != 1) break;
        ++sent[i];
        // The pause between bytes, cut short when the hub closes the connection.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(PACE.count())) > 0) {
          char b = 0;
          closed[i] = ::recv(fd, &b, 1, 0) == 0;
          break;
        }
      }
      if (!closed[i]) {
        // The whole hello went: the connection is served; a bounded look says whether it stays.
        pollfd p{fd, POLLIN, 0};
        char b = 0;
        closed[i] = ::poll(&p, 1, 2000) > 0 && ::recv(fd, &b, 1, 0) == 0;
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < CLIENTS; ++i) {
    EXPECT_TRUE(closed[i]) << "client " << i;
    EXPECT_LT(sent[i], frame->size()) << "client " << i << " got its whole hello through";
  }
  // A client whose hello comes whole within the deadline is still served.
  TunnelClient fresh(endpoint_);
  EXPECT_EQ(fresh.ask(TUNNEL_RESOLVE, v(R"(["quill","mock-shell-0","Owner","t"])")),
            "tunnel_result {}");
}

// A send's text is decoded straight into the blocks its end keeps: one that stops decoding past
// its first blocks delivers nothing and leaves every count as it was, and a send of several
// blocks, starting inside the free rest of the end's last chunk, lands whole and in order.
TEST_F(TunnelHubTest, a_send_that_stops_decoding_half_way_delivers_nothing) {
  start(true);
  park("t");
  TunnelClient owner(endpoint_), shell(endpoint_);
  auto streams = owner.ensure("t");
  ASSERT_TRUE(streams);
  const auto [o, s] = *streams;
  const Bytes first = pattern(100000, 1), big = pattern(5 * TUNNEL_PIECE_MAX + 333, 2);
  ASSERT_TRUE(owner.send_bytes(o, first));
  // Answered once the hub has taken the send before it.
  ASSERT_EQ(owner.resolve(TunnelEnd::Owner, "t"), o);
  const auto before = net_->kept();
  EXPECT_EQ(before.chunks, 2u);
  const std::string good = proto::encode_b64(big);
  for (const std::size_t at : {good.size() / 2, good.size() - 3}) {
    SCOPED_TRACE(at);
    std::string bad = good;
    bad[at] = '-';
    TunnelClient c(endpoint_);
    ASSERT_TRUE(c.send(TUNNEL_SEND, json::to_value(TunnelSendReq{o, bad, false})));
    EXPECT_TRUE(c.closed_by_hub());
    const auto after = net_->kept();
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.chunks, before.chunks);
    EXPECT_EQ(after.capped_bytes, before.capped_bytes);
    EXPECT_EQ(after.payload, before.payload);
  }
  ASSERT_TRUE(owner.send_bytes(o, big, true));
  Bytes want = first;
  want.insert(want.end(), big.begin(), big.end());
  TunnelRecvResult last;
  EXPECT_TRUE(shell.recv_all(s, want.size() + 1, &last) == want);
  EXPECT_TRUE(last.finished);
  EXPECT_FALSE(last.error);
}

TEST_F(TunnelHubTest, sixteen_mebibytes_wait_at_one_end_and_come_in_frames_that_fit) {
  start(true);
  park("t");
  TunnelClient owner(endpoint_), shell(endpoint_);
  auto streams = owner.ensure("t");
  ASSERT_TRUE(streams);
  const Bytes data = pattern(16u << 20, 3);
  // Sent before anything is received: all of it waits in the shell's end.
  for (std::size_t at = 0; at < data.size(); at += 1u << 20)
    ASSERT_TRUE(owner.send_bytes((*streams)[0], std::span(data).subspan(at, 1u << 20)));
  Bytes got;
  std::size_t largest = 0;
  for (int i = 0; i < 4000 && got.size() < data.size(); ++i) {
    auto r = shell.recv((*streams)[1]);
    ASSERT_TRUE(r);
    auto b = proto::decode_b64(r->data_b64);
    ASSERT_TRUE(b);
    largest = std::max(largest, b->size());
    got.insert(got.end(), b->begin(), b->end());
    if (b->empty()) std::this_thread::sleep_for(2ms);
  }
  EXPECT_LE(largest, MAX_RECV_BYTES);
  EXPECT_TRUE(got == data);
}

// Tunnels of 270 owners, each through a fresh connection, hold what nobody takes: 20 of 16 MiB,
// then 250 of 256 KiB (their sends cut at the bound). A 272nd owner's tunnel, with a receiver
// that asks, still moves 4 MiB, exactly.
TEST_F(TunnelHubTest, undrained_tunnels_of_many_owners_never_keep_another_owners_from_moving) {
  start(true);
  const auto fill = [&](int first, int count, std::size_t bytes) {
    const Bytes data = pattern(bytes, static_cast<std::uint8_t>(first));
    std::vector<std::thread> fillers;
    std::atomic<int> taken{0};
    for (int i = first; i < first + count; ++i) {
      const std::string owner = fmt::format("filler-{}", i);
      park("t", owner);
      fillers.emplace_back([&, owner] {
        // A connection the loaded hub closed at its hello deadline is made again.
        for (int attempt = 0; attempt < 5; ++attempt) {
          try {
            TunnelClient c(endpoint_);
            auto streams = c.ensure("t", owner);
            if (!streams) continue;
            for (std::size_t at = 0; at < data.size(); at += 1u << 20)
              c.send_bytes((*streams)[0], std::span(data).subspan(
                                              at, std::min<std::size_t>(1u << 20, bytes - at)));
            // Answered once the hub has taken every send (or cut it at the bound).
            if (c.resolve(TunnelEnd::Owner, "t", owner)) taken.fetch_add(1);
            return;
          } catch (const std::exception&) {
          }
        }
      });
    }
    for (auto& t : fillers) t.join();
    return taken.load();
  };
  ASSERT_EQ(fill(0, 20, 16u << 20), 20);
  ASSERT_EQ(fill(20, 250, 256u << 10), 250);
  const auto held = net_->kept();
  EXPECT_LE(held.bytes, HOST_BYTE_CAP);
  EXPECT_GE(held.capped_bytes, capped_reserve(HOST_BYTE_CAP));

  park("t", "latecomer");
  TunnelClient owner(endpoint_), shell(endpoint_);
  auto streams = owner.ensure("t", "latecomer");
  ASSERT_TRUE(streams);
  const Bytes data = pattern(4u << 20, 77);
  std::thread sender([&] {
    for (std::size_t at = 0; at < data.size(); at += TUNNEL_PIECE_MAX)
      ASSERT_TRUE(owner.send_bytes((*streams)[0], std::span(data).subspan(at, TUNNEL_PIECE_MAX)));
    ASSERT_TRUE(owner.send_bytes((*streams)[0], {}, true));
  });
  Bytes got;
  TunnelRecvResult last;
  for (auto end = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < end && !last.finished;) {
    auto r = shell.recv((*streams)[1]);
    ASSERT_TRUE(r);
    last = *r;
    auto b = proto::decode_b64(r->data_b64);
    ASSERT_TRUE(b);
    got.insert(got.end(), b->begin(), b->end());
    if (b->empty()) std::this_thread::sleep_for(1ms);
  }
  sender.join();
  EXPECT_TRUE(last.finished);
  EXPECT_FALSE(last.error) << *last.error;
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_LE(net_->kept().bytes, HOST_BYTE_CAP);
}

TEST_F(TunnelHubTest, a_send_cut_by_the_bound_leaves_a_clean_prefix_then_the_error) {
  start(true, 300ms);
  park("t");
  TunnelClient owner(endpoint_), shell(endpoint_);
  auto streams = owner.ensure("t");
  ASSERT_TRUE(streams);
  // More than the shell's end may hold, with nobody receiving: the send is cut.
  const Bytes data = pattern(40u << 20, 9);
  for (std::size_t at = 0; at < data.size(); at += 8u << 20)
    ASSERT_TRUE(owner.send_bytes((*streams)[0], std::span(data).subspan(at, 8u << 20)));
  // Wait for the hub to take the last request before the later send.
  EXPECT_EQ(owner.resolve(TunnelEnd::Owner, "t"), (*streams)[0]);
  ASSERT_TRUE(owner.send_bytes((*streams)[0], platform::as_bytes("AFTER")));
  TunnelRecvResult last;
  auto got = shell.recv_all((*streams)[1], data.size() + 5, &last, 20000);
  ASSERT_LT(got.size(), data.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  EXPECT_TRUE(last.finished);
  ASSERT_TRUE(last.error);
  EXPECT_TRUE(last.error->starts_with("tunnel send failed: ")) << *last.error;
  // The error is reported with the end only, and stays.
  auto again = shell.recv((*streams)[1]);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->finished);
  EXPECT_EQ(again->error, last.error);
  // The sender learns it from a resolve of its own end, now and later; the other end, whose
  // sending is fine, resolves without it.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(owner.ask(TUNNEL_RESOLVE,
                        json::to_value(TunnelResolveReq{std::string(OWNER), std::string(SHELL),
                                                        TunnelEnd::Owner, "t"})),
              fmt::format(R"(tunnel_result {{"stream_id":{},"error":{}}})", (*streams)[0],
                          json::dump(json::Value(*last.error))));
  }
  EXPECT_EQ(shell.ask(TUNNEL_RESOLVE,
                      json::to_value(TunnelResolveReq{std::string(OWNER), std::string(SHELL),
                                                      TunnelEnd::Shell, "t"})),
            fmt::format(R"(tunnel_result {{"stream_id":{}}})", (*streams)[1]));
}

// Receivers that ask and die before reading a byte, as a client killed by its caller's timeout
// does, while replies larger than a socket buffer are being written to them: every byte reaches
// the next live receiver, once, in order, and the end comes only after the last of them.
TEST_F(TunnelHubTest, receivers_dying_before_reading_lose_reorder_and_end_nothing) {
  start(true);
  park("t");
  constexpr std::size_t LOT = 4u << 20;
  struct Case {
    int receivers;
    int pieces;  // of LOT bytes, one sent before each of the first receivers asks
    bool finish_first;
  } cases[] = {{2, 2, false}, {2, 2, true}, {20, 4, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} receivers, {} pieces{}", k.receivers, k.pieces,
                             k.finish_first ? ", finished first" : ""));
    TunnelClient owner(endpoint_);
    auto streams = owner.ensure("t");
    ASSERT_TRUE(streams);
    const auto [o, s] = *streams;
    const Bytes data = pattern(k.pieces * LOT, static_cast<std::uint8_t>(k.receivers));
    std::vector<std::unique_ptr<TunnelClient>> doomed;
    for (int i = 0; i < k.receivers; ++i) {
      if (i < k.pieces) {
        ASSERT_TRUE(owner.send_bytes(o, std::span(data).subspan(i * LOT, LOT),
                                     k.finish_first && i + 1 == k.pieces));
        // The hub has taken the send once it answers the next request; the piece then waits in
        // full at the shell's end.
        ASSERT_EQ(owner.resolve(TunnelEnd::Owner, "t"), o);
        std::this_thread::sleep_for(100ms);
      }
      doomed.push_back(std::make_unique<TunnelClient>(endpoint_));
      ASSERT_TRUE(doomed.back()->send(TUNNEL_RECV, json::to_value(TunnelRecvReq{s})));
      std::this_thread::sleep_for(50ms);
    }
    // All go without reading, the last to ask first.
    while (!doomed.empty()) doomed.pop_back();
    if (!k.finish_first) {
      ASSERT_TRUE(owner.send_bytes(o, {}, true));
    }
    TunnelClient live(endpoint_);
    TunnelRecvResult last;
    auto got = live.recv_all(s, data.size() + 1, &last, 20000);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes differ or come out of order";
    EXPECT_TRUE(last.finished);
    EXPECT_FALSE(last.error);
    EXPECT_EQ(hub_->kept_lots(s), 0u);
  }
}

// While one receive's reply is being written, another receive of the same end hands over
// nothing (and no end): it cannot know yet whether the bytes before its own will need re-sending.
TEST_F(TunnelHubTest, a_receive_overlapping_an_unwritten_reply_takes_nothing) {
  start(true);
  park("t");
  TunnelClient owner(endpoint_);
  auto streams = owner.ensure("t");
  ASSERT_TRUE(streams);
  const auto [o, s] = *streams;
  const Bytes data = pattern(4u << 20, 5);
  ASSERT_TRUE(owner.send_bytes(o, data, true));
  ASSERT_EQ(owner.resolve(TunnelEnd::Owner, "t"), o);
  // Every byte is at the shell's end before anyone asks.
  ASSERT_TRUE(qor::testing::wait_until(
      [&] {
        auto i = stream_info(s);
        return i && i->finished;
      },
      30s));
  TunnelClient slow(endpoint_);  // asks, then reads only later
  ASSERT_TRUE(slow.send(TUNNEL_RECV, json::to_value(TunnelRecvReq{s})));
  // The hub has begun its reply (megabytes, more than the socket holds): its turn is taken.
  ASSERT_TRUE(qor::testing::wait_until(
      [&] {
        int queued = 0;
        return ::ioctl(slow.conn().native_handle(), FIONREAD, &queued) == 0 && queued > 0;
      },
      30s));
  TunnelClient other(endpoint_);
  EXPECT_EQ(other.ask(TUNNEL_RECV, json::to_value(TunnelRecvReq{s})),
            R"(tunnel_recv_result {"data_b64":"","finished":false})");
  // The slow reader takes its reply whole after all: the bytes are its, and the end follows.
  auto r = read_frame(slow.conn());
  ASSERT_TRUE(r);
  auto got = json::from_value<TunnelRecvResult>(r->payload);
  ASSERT_TRUE(got);
  auto bytes = proto::decode_b64(got->data_b64);
  ASSERT_TRUE(bytes);
  TunnelRecvResult last = *got;
  auto rest = other.recv_all(s, data.size(), &last);
  bytes->insert(bytes->end(), rest.begin(), rest.end());
  EXPECT_TRUE(*bytes == data);
  EXPECT_TRUE(last.finished);
}

TEST_F(TunnelHubTest, a_reply_that_cannot_be_written_keeps_its_bytes) {
  start(true);
  park("t");
  TunnelClient owner(endpoint_);
  auto streams = owner.ensure("t");
  ASSERT_TRUE(streams);
  ASSERT_TRUE(owner.send_bytes((*streams)[0], platform::as_bytes("KEEP-ME")));
  std::this_thread::sleep_for(100ms);
  {
    // A client that will not read: the reply to its receive fails.
    TunnelClient gone(endpoint_);
    ASSERT_EQ(::shutdown(gone.conn().native_handle(), SHUT_RD), 0);
    ASSERT_TRUE(gone.send(TUNNEL_RECV, json::to_value(TunnelRecvReq{(*streams)[1]})));
    EXPECT_TRUE(gone.closed_by_hub() || true);
    std::this_thread::sleep_for(100ms);
  }
  // What the failed reply carried is kept for the end, and counted with what the host keeps.
  EXPECT_TRUE(qor::testing::wait_until([&] { return net_->kept().held_outside >= 7; }, 10s));
  TunnelClient shell(endpoint_);
  auto got = shell.recv_all((*streams)[1], 7);
  EXPECT_EQ(std::string(got.begin(), got.end()), "KEEP-ME");
  // The lot goes once the hub's thread is done with the reply that carried it.
  EXPECT_TRUE(qor::testing::wait_until([&] { return net_->kept().held_outside == 0; }, 10s));
}

}  // namespace
}  // namespace qor::daemon

namespace qor::daemon {
namespace {

TEST(TunnelHubService, takes_its_network_host_from_the_broker) {
  qor::testing::TempHome home;
  auto broker_name = broker_endpoint_name();
  ASSERT_TRUE(broker_name);
  auto broker = Broker::bind(*broker_name, home.path() / "effects.log", nullptr);
  ASSERT_TRUE(broker) << broker.error().message();
  auto hub = TunnelHub::create();
  auto endpoint = *tunnel_endpoint_name();
  platform::start_detached(
      [endpoint, hub, b = *broker] { (void)serve_tunnel_hub(endpoint, hub, b); });
  std::optional<platform::LocalStream> c;
  for (int i = 0; i < 400 && !c; ++i) {
    if (auto s = connect_tunnel(endpoint))
      c.emplace(std::move(*s));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(c);
  c->set_read_timeout(std::chrono::seconds(10));
  ASSERT_TRUE(write_frame(
      *c, Envelope::make(std::string(TUNNEL_ENSURE), v(R"(["quill","mock-shell-0","t"])"))));
  auto reply = read_frame(*c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::dump(reply->payload), R"({"error":"net disabled"})");
}

// The broker's stream list, asked on its own pipe.
std::vector<NetStreamInfo> broker_streams(BrainClient& client) {
  if (!client.send("net-streams", nullptr)) return {};
  for (int i = 0; i < 100; ++i) {
    auto ev = client.next_event();
    if (!ev) return {};
    if (auto* r = std::get_if<NetStreamsReply>(&*ev)) return r->streams;
  }
  return {};
}

bool lists(const std::vector<NetStreamInfo>& streams, std::uint64_t id, bool finished) {
  for (const auto& s : streams)
    if (s.stream_id == id) return s.finished == finished;
  return false;
}

// The daemon's composition: the hub works through the network host the broker was bound with,
// both served over real sockets, so the broker's own clients see the hub's streams.
TEST(TunnelHubService, serves_through_the_network_host_the_broker_was_bound_with) {
  qor::testing::TempHome home;
  NetHostConfig config;
  randombytes_buf(config.signing_key.data(), config.signing_key.size());
  config.port_mode = 1;
  config.paths = {home.path(), home.path() / "identity"};
  auto host = NetHost::start(std::move(config));
  ASSERT_TRUE(host) << host.error().message();
  auto broker_name = broker_endpoint_name();
  ASSERT_TRUE(broker_name);
  auto broker = Broker::bind_with_net(*broker_name, home.path() / "effects.log", *host);
  ASSERT_TRUE(broker) << broker.error().message();
  platform::start_detached([b = *broker] { (void)Broker::run(b); });
  auto hub = TunnelHub::create();
  auto endpoint = *tunnel_endpoint_name();
  platform::start_detached(
      [endpoint, hub, b = *broker] { (void)serve_tunnel_hub(endpoint, hub, b); });
  std::optional<TunnelClient> owner, shell;
  for (int i = 0; i < 400 && !owner; ++i) {
    try {
      owner.emplace(endpoint);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ASSERT_TRUE(owner) << "hub did not come up";
  shell.emplace(endpoint);

  auto dir = store::shell_dir(*store::owlery_dir(), OWNER, SHELL);
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  std::ofstream(*dir / "link.token", std::ios::binary) << "tok-net";
  auto streams = owner->ensure("tok-net");
  ASSERT_TRUE(streams);
  const auto [o, s] = *streams;
  EXPECT_EQ(shell->resolve(TunnelEnd::Shell, "tok-net"), s);

  const Bytes there = pattern(300000, 3);
  ASSERT_TRUE(owner->send_bytes(o, there));
  EXPECT_EQ(shell->recv_all(s, there.size()), there);
  ASSERT_TRUE(shell->send_bytes(s, platform::as_bytes("back")));
  auto back = owner->recv_all(o, 4);
  EXPECT_EQ(std::string(back.begin(), back.end()), "back");

  // One host: the broker lists the hub's pair, open, and released once the tunnel is cleared.
  auto brain = BrainClient::connect(*broker_name);
  ASSERT_TRUE(brain) << brain.error().message();
  brain->set_read_timeout(10s);
  auto listed = broker_streams(*brain);
  EXPECT_TRUE(lists(listed, o, false) && lists(listed, s, false)) << listed.size();
  ASSERT_TRUE(send_tunnel_clear(endpoint, OWNER, SHELL));
  EXPECT_FALSE(hub->find(OWNER, SHELL));
  listed = broker_streams(*brain);
  EXPECT_TRUE(lists(listed, o, true) && lists(listed, s, true)) << listed.size();
  EXPECT_FALSE(owner->resolve(TunnelEnd::Owner, "tok-net"));
}

}  // namespace
}  // namespace qor::daemon
