// The broker's network requests with a network host, over real sockets and real QUIC on
// loopback: replies, the host's texts with and without an op_id prefix, op_ids shared across the
// three kinds and across a broker restart on the same journal, the pair-join classes, and clients
// that hang up mid-request.

#include <gtest/gtest.h>

#include "broker_test_support.hpp"
#include "nethost_test_support.hpp"
#include "other_process_support.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/platform/detached.hpp"

namespace qor::daemon {
namespace {

using namespace testsupport;

class BrokerNet : public BrokerTest {
 protected:
  void SetUp() override {
    host_ = testing::start_host();
    auto name = broker_endpoint_name();
    ASSERT_TRUE(name);
    endpoint_ = *name + "-net";
    auto b = Broker::bind(endpoint_, journal(), host_, {});
    ASSERT_TRUE(b) << b.error().message();
    broker_ = *b;
    std::thread([b = broker_] { (void)Broker::run(b); }).detach();
  }
  std::filesystem::path journal() { return home_.path() / "net-effects.log"; }
  NetHostRef host_;
};

std::string b64(std::string_view s) {
  return proto::encode_b64(s);
}

TEST_F(BrokerNet, status_loopback_and_the_hosts_texts_with_and_without_a_prefix) {
  auto c = client();
  ASSERT_TRUE(c->send("net-status"));
  auto st = c->next_of("net-status-reply");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->payload["enabled"], true);
  EXPECT_EQ(st->payload["node_id_hex"], host_->node_id_hex());
  EXPECT_TRUE(st->payload["addr"].is_object());
  EXPECT_EQ(st->payload["conn_count"], 0);

  std::uint64_t lb = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c->send("net-dial-loopback"));
    auto d = c->next_of("net-dialed");
    ASSERT_TRUE(d);
    if (i == 0) lb = d->payload["conn_id"].get<std::uint64_t>();
    EXPECT_EQ(d->payload["conn_id"], lb);
    EXPECT_EQ(d->payload["remote_id_hex"], host_->node_id_hex());
    EXPECT_TRUE(d->payload["remote_addr"].is_null());
    EXPECT_EQ(d->payload["applied_now"], true);
  }
  EXPECT_EQ(host_->conn_count(), 1u);

  struct Case {
    std::string kind;
    json::Value payload;
    std::string text;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"net-dial", {{"addr", "not an address"}}, "bad net-dial addr: "},
      {"pair-join",
       {{"subnet", "s"}, {"code", "1"}, {"responder_addr", 5}},
       "bad pair-join responder_addr: "},
      {"net-stream-open", {{"conn_id", 3}}, "no such conn 3"},
      {"net-stream-open", {{"conn_id", 3}, {"op_id", 5}}, "net-stream-open failed: no such conn 3"},
      {"net-stream-send", {{"stream_id", 9}, {"data_b64", b64("x")}}, "no such stream 9"},
      {"net-stream-send",
       {{"stream_id", 9}, {"data_b64", b64("x")}, {"op_id", 6}},
       "net-stream-send failed: no such stream 9"},
      {"net-stream-subscribe", {{"stream_id", 9}, {"from_seq", 0}}, "no such stream 9"},
  };
  for (const auto& k : cases) {
    auto e = c->error_of(k.kind, k.payload);
    ASSERT_TRUE(e) << k.kind;
    if (k.text.ends_with(": ")) {
      EXPECT_TRUE(e->starts_with(k.text)) << *e;
    } else {
      EXPECT_EQ(*e, k.text);
    }
  }
  // A failed op under op_id 5 left it unapplied: a retry runs it again.
  EXPECT_EQ(c->error_of("net-stream-open", {{"conn_id", 3}, {"op_id", 5}}),
            "net-stream-open failed: no such conn 3");

  // A stream on the loopback row: open, send without a reply, list, subscribe.
  ASSERT_TRUE(c->send("net-stream-open", {{"conn_id", lb}}));
  auto o = c->next_of("net-stream-opened");
  ASSERT_TRUE(o);
  auto sid = o->payload["stream_id"].get<std::uint64_t>();
  ASSERT_TRUE(c->send("net-stream-send",
                      {{"stream_id", sid}, {"data_b64", b64("hello")}, {"finish", true}}));
  EXPECT_TRUE(c->silent());
  ASSERT_TRUE(c->send("net-streams"));
  auto l = c->next_of("net-streams-reply");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->payload["streams"].size(), 2u);
  auto peer = sid - 1;  // the peer end is registered first
  ASSERT_TRUE(c->send("net-stream-subscribe", {{"stream_id", peer}, {"from_seq", 0}}));
  auto data = c->next_of("net-stream-data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload["data_b64"], b64("hello"));
  auto eof = c->next_of("net-stream-eof");
  ASSERT_TRUE(eof);
  EXPECT_FALSE(eof->payload.contains("error"));
}

TEST_F(BrokerNet, op_ids_are_shared_by_the_three_kinds_and_survive_a_restart) {
  auto peer = testing::start_host();
  auto addr = net::endpoint_addr_to_json(peer->loopback_addr());
  auto c = client();
  std::uint64_t conn = 0;
  for (bool first : {true, false}) {
    ASSERT_TRUE(c->send("net-dial", {{"addr", addr}, {"op_id", 11}}));
    auto d = c->next_of("net-dialed");
    ASSERT_TRUE(d);
    if (first) conn = d->payload["conn_id"].get<std::uint64_t>();
    EXPECT_EQ(d->payload["conn_id"], conn);
    EXPECT_EQ(d->payload["op_id"], 11);
    EXPECT_EQ(d->payload["applied_now"], first);
    EXPECT_EQ(d->payload["remote_id_hex"], peer->node_id_hex());
  }
  EXPECT_EQ(host_->conn_count(), 1u);  // one connection only
  const std::string open_restart =
      "stream-open op already applied but its stream is no longer held (broker restarted); retry "
      "with a fresh op_id";
  const std::string dial_restart =
      "net-dial op already applied but its connection is no longer held (broker restarted); retry "
      "with a fresh op_id";
  EXPECT_EQ(c->error_of("net-stream-open", {{"conn_id", conn}, {"op_id", 11}}), open_restart);
  ASSERT_TRUE(c->send("net-stream-open", {{"conn_id", conn}, {"op_id", 12}}));
  auto o = c->next_of("net-stream-opened");
  ASSERT_TRUE(o);
  auto sid = o->payload["stream_id"].get<std::uint64_t>();
  EXPECT_EQ(c->error_of("net-dial", {{"addr", addr}, {"op_id", 12}}), dial_restart);
  for (bool first : {true, false}) {
    ASSERT_TRUE(
        c->send("net-stream-send", {{"stream_id", sid}, {"data_b64", b64("once")}, {"op_id", 13}}));
    auto s = c->next_of("net-sent");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload["applied_now"], first);
  }
  ASSERT_TRUE(testing::wait_until([&] {
    auto l = peer->list_streams();
    return !l.empty() && l.front().next_seq >= 1;
  }));
  auto got = peer->drain_stream(peer->list_streams().front().stream_id);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "once");

  // Another broker on the same journal with a fresh host: the keys are done, the maps are empty.
  auto host2 = testing::start_host();
  auto b2 = Broker::bind(endpoint_ + "2", journal(), host2, {});
  ASSERT_TRUE(b2) << b2.error().message();
  std::thread([b = *b2] { (void)Broker::run(b); }).detach();
  Client c2(endpoint_ + "2");
  auto lb = host2->dial_loopback();
  EXPECT_EQ(c2.error_of("net-stream-open", {{"conn_id", lb.conn_id}, {"op_id", 12}}), open_restart);
  ASSERT_TRUE(
      c2.send("net-stream-send", {{"stream_id", 1}, {"data_b64", b64("x")}, {"op_id", 13}}));
  auto s = c2.next_of("net-sent");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->payload["applied_now"], false);
  (*b2)->remove_socket_file();
}

// Two clients send one request with the same op_id at the same moment: the slow effect (a QUIC
// handshake, a stream open) runs once, and both are answered with its result.
TEST_F(BrokerNet, one_op_id_raced_from_two_connections_runs_once_and_answers_both) {
  auto peer = testing::start_host();
  auto addr = net::endpoint_addr_to_json(peer->loopback_addr());
  auto a = client();
  auto b = client();
  // Both answers of one raced request: the one applied now first.
  const auto race = [&](const std::string& kind, const json::Value& payload,
                        const std::string& reply) {
    std::vector<Envelope> out;
    {
      std::jthread other([&] { EXPECT_TRUE(b->send(kind, payload)); });
      EXPECT_TRUE(a->send(kind, payload));
    }
    for (auto* c : {a.get(), b.get()}) {
      auto e = c->next_of(reply);
      if (!e) {
        ADD_FAILURE() << kind << ": no " << reply;
        return out;
      }
      out.push_back(*e);
    }
    if (out[1].payload["applied_now"] == true) std::swap(out[0], out[1]);
    return out;
  };
  for (std::uint64_t op = 31; op < 36; ++op) {
    SCOPED_TRACE(op);
    const auto conns = host_->conn_count();
    auto dialed = race("net-dial", {{"addr", addr}, {"op_id", op}}, "net-dialed");
    ASSERT_EQ(dialed.size(), 2u);
    EXPECT_EQ(dialed[0].payload["applied_now"], true);
    EXPECT_EQ(dialed[1].payload["applied_now"], false);
    EXPECT_EQ(dialed[0].payload["conn_id"], dialed[1].payload["conn_id"]);
    EXPECT_EQ(dialed[1].payload["remote_id_hex"], peer->node_id_hex());
    EXPECT_EQ(host_->conn_count(), conns + 1) << "one handshake per op_id";

    const auto streams = host_->list_streams().size();
    auto opened =
        race("net-stream-open", {{"conn_id", dialed[0].payload["conn_id"]}, {"op_id", op + 100}},
             "net-stream-opened");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].payload["applied_now"], true);
    EXPECT_EQ(opened[1].payload["applied_now"], false);
    EXPECT_EQ(opened[0].payload["stream_id"], opened[1].payload["stream_id"]);
    EXPECT_EQ(host_->list_streams().size(), streams + 1) << "one stream per op_id";
  }
  for (auto* c : {a.get(), b.get()})
    for (const auto& e : c->others) EXPECT_NE(e.kind, "error") << e.payload;
}

// A second broker, on a host of the test's own configuration, beside the fixture's.
struct OwnBroker {
  OwnBroker(NetHostConfig cfg, const std::string& endpoint, const std::filesystem::path& journal,
            BrokerOptions options = {})
      : host(testing::start_host(std::move(cfg))), endpoint(endpoint) {
    auto b = Broker::bind(endpoint, journal, host, std::move(options));
    if (!b) throw std::runtime_error("bind: " + b.error().message());
    broker = *b;
    std::thread([b = broker] { (void)Broker::run(b); }).detach();
  }
  ~OwnBroker() { broker->remove_socket_file(); }
  NetHostRef host;
  std::string endpoint;
  decltype(Broker::bind("", "", nullptr, {}))::value_type broker;
};

TEST_F(BrokerNet, a_presence_subscriber_that_takes_nothing_for_five_seconds_is_cleared) {
  testing::HandClock clock;
  auto cfg = testing::loopback_config();
  cfg.clock = clock.fn();
  BrokerOptions o;
  o.write_deadline = std::chrono::minutes(2);  // the writer's own deadline stays far off
  OwnBroker own(std::move(cfg), endpoint_ + "-p", home_.path() / "p-effects.log", o);
  auto& h = *own.host;
  Client stuck(own.endpoint, true, /*paused=*/true);
  ASSERT_TRUE(stuck.send("net-presence-subscribe", {{"from_seq", 0}}));
  ASSERT_TRUE(testing::wait_until([&] { return h.presence_taken().has_value(); }));
  const std::string id(64, 'b');
  std::uint64_t conn = 0;
  for (; conn < 4000; ++conn) h.record_presence_event(PRESENCE_CONNECTED, conn, id);
  ASSERT_TRUE(testing::wait_until([&] {
    clock.advance(CLIENT_WRITE_DEADLINE);
    h.record_presence_event(PRESENCE_CONNECTED, conn++, id);
    return !h.presence_taken().has_value();
  }));
  // Cleared, not cut off: the client's connection still answers once it reads.
  stuck.resume();
  ASSERT_TRUE(stuck.send("net-status"));
  auto st = stuck.next_of("net-status-reply", 30s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->payload["node_id_hex"], h.node_id_hex());
}

// A dial naming 100,000 addresses (none of which answers) tries the first few, says once that
// it left the rest, and answers within the bound of every remote operation, not after reading
// its list for half a minute.
TEST_F(BrokerNet, a_dial_with_100000_addresses_answers_within_its_bound) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "reading 100,000 addresses under the thread sanitizer outlasts the bound";
#endif
  DiagCapture diag;
  constexpr auto BOUND = std::chrono::milliseconds(3000);
  OwnBroker own(testing::loopback_config(BOUND), endpoint_ + "-d", home_.path() / "d-effects.log");
  json::Value addrs = json::Value::array();
  constexpr std::uint32_t ADDRS = 100000;
  for (std::uint32_t i = 0; i < ADDRS; ++i) {
    addrs.push_back({{"Ip", fmt::format("127.0.{}.1:{}", i / 60000, 1024 + i % 60000)}});
  }
  json::Value addr = {{"id", std::string(64, 'c')}, {"addrs", std::move(addrs)}};
  Client c(own.endpoint);
  ASSERT_TRUE(c.send("net-dial", {{"addr", std::move(addr)}}));
  // The whole bound of a remote operation, of which the dial's own is less than a third.
  auto e = c.next_of("error", std::chrono::milliseconds(DEFAULT_OP_BOUND));
  ASSERT_TRUE(e) << "no answer within " << DEFAULT_OP_BOUND.count() << " ms";
  EXPECT_FALSE(e->payload["message"].get<std::string>().empty());
  ASSERT_TRUE(diag.lines().wait_for("NET_DIAL_ADDRS:", 5s));
  EXPECT_EQ(diag.lines().count("NET_DIAL_ADDRS:"), 1u);
  EXPECT_EQ(diag.lines().count(
                fmt::format("the first {} of {} addresses", DEFAULT_DIAL_MAX_ADDRS, ADDRS)),
            1u);
}

TEST_F(BrokerNet, a_client_that_fills_its_part_of_the_loopback_pairs_keeps_no_one_out) {
  // The daemon's tunnel hub, through the same network host as the broker.
  const auto base = home_.path() / "owlery";
  auto hub = TunnelHub::create(base);
  auto tunnel_name = tunnel_endpoint_name();
  ASSERT_TRUE(tunnel_name);
  NetHostSource source = [weak = std::weak_ptr<NetHost>(host_)] { return weak.lock(); };
  platform::start_detached([ep = *tunnel_name, hub, source] {
    (void)serve_tunnel_hub(ep, hub, source, TunnelServeOptions{});
  });
  auto dir = store::shell_dir(base, "quill", "mock-shell-0");
  ASSERT_TRUE(dir);
  std::filesystem::create_directories(*dir);
  std::ofstream(*dir / "link.token", std::ios::binary) << "tok";
  const auto ensure = [&]() -> std::string {
    auto conn = connect_tunnel(*tunnel_name);
    if (!conn) return "no hub";
    conn->set_read_timeout(10s);
    if (!write_frame(
            *conn, Envelope::make(std::string(TUNNEL_ENSURE),
                                  json::to_value(TunnelEnsureReq{"quill", "mock-shell-0", "tok"}))))
      return "write failed";
    auto reply = read_frame(*conn);
    return reply ? json::dump(reply->payload) : "no reply";
  };
  const std::string limit = "too many open loopback streams (limit 4096)";

  // A client asks for every pair the host allows, each end it gets sent on and finished: the
  // peer ends read to their end, the client's own ends wait for an answer no one will give. Its
  // process gets its part; the rest is refused to it alone (on any of its twelve connections),
  // while it stays connected.
  std::uint64_t lb = 0;
  {
    auto c = client();
    ASSERT_TRUE(c->send("net-dial-loopback"));
    auto d = c->next_of("net-dialed");
    ASSERT_TRUE(d);
    lb = d->payload["conn_id"].get<std::uint64_t>();
    for (std::size_t i = 0; i < MAX_LOOPBACK_PAIRS; ++i)
      ASSERT_TRUE(c->send("net-stream-open", {{"conn_id", lb}}));
    std::size_t opened = 0, refused = 0;
    for (std::size_t i = 0; i < MAX_LOOPBACK_PAIRS; ++i) {
      auto o = c->next();
      ASSERT_TRUE(o) << i;
      if (o->kind == "error") {
        EXPECT_EQ(o->payload["message"].get<std::string>(), limit);
        ++refused;
        continue;
      }
      ASSERT_EQ(o->kind, "net-stream-opened");
      ++opened;
      ASSERT_TRUE(c->send(
          "net-stream-send",
          {{"stream_id", o->payload["stream_id"]}, {"data_b64", b64("x")}, {"finish", true}}));
    }
    EXPECT_GE(opened, MAX_LOOPBACK_PAIRS / 4);
    EXPECT_EQ(opened + refused, MAX_LOOPBACK_PAIRS);
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(c->error_of("net-stream-open", {{"conn_id", lb}}), limit);
    std::vector<std::unique_ptr<Client>> more;
    for (int i = 0; i < 11; ++i) {
      more.push_back(client());
      EXPECT_EQ(more.back()->error_of("net-stream-open", {{"conn_id", lb}}), limit) << i;
    }
    // Every other process still opens: a stream through the broker, and a tunnel.
    const auto in_another_process = [](const std::string& endpoint, const Envelope& request,
                                       std::vector<std::string> marks) -> std::string {
      auto path = platform::local_socket_path(endpoint);
      auto hello = encode_frame(Envelope::make("hello", json::to_value(Hello::make(Role::Brain))));
      auto frame = encode_frame(request);
      if (!path || !hello || !frame) return "no frames";
      auto got = qor::testing::exchange_in_another_process(*path, *hello + *frame, marks);
      return got ? *got : "no child";
    };
    const std::string opened_there =
        in_another_process(endpoint_, Envelope::make("net-stream-open", {{"conn_id", lb}}),
                           {"net-stream-opened", "error"});
    EXPECT_NE(opened_there.find("net-stream-opened"), std::string::npos) << opened_there;
    // Finished as the others, so both its rows end as theirs do.
    const auto at = opened_there.find(R"("stream_id":)");
    ASSERT_NE(at, std::string::npos) << opened_there;
    const std::uint64_t its = std::stoull(opened_there.substr(at + 12));
    ASSERT_TRUE(host_->send_stream(its, {}, true).has_value());
    const std::string tunnel_there = in_another_process(
        *tunnel_name,
        Envelope::make(std::string(TUNNEL_ENSURE),
                       json::to_value(TunnelEnsureReq{"quill", "mock-shell-0", "tok"})),
        {std::string(TUNNEL_ENSURED)});
    EXPECT_NE(tunnel_there.find(R"({"streams":)"), std::string::npos) << tunnel_there;
  }
  // Gone: its pairs no longer count, and its rows are ended rows within their bound.
  std::string ensured;
  EXPECT_TRUE(wait_until([&] {
    ensured = ensure();
    return ensured.starts_with(R"({"streams":)");
  })) << ensured;
  auto other = client();
  ASSERT_TRUE(other->send("net-stream-open", {{"conn_id", lb}}));
  auto opened = other->next_of("net-stream-opened");
  EXPECT_TRUE(opened) << (other->others.empty() ? "" : json::dump(other->others.back().payload));
  std::size_t rows = 0;
  EXPECT_TRUE(wait_until([&] {
    rows = host_->list_streams().size();
    return rows <= MAX_ENDED_ROWS + 4;  // with the tunnel's pair and the new one
  })) << rows;
}

// Threads of this process now: the broker's, the host's and the test's own.
std::size_t threads_now() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task");
       it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

// Sixteen clients of one process that connect, send a request and hang up, about 5,000 times a
// second: each connection's thread sees the hang-up while it waits and leaves, and a listing for a
// client that has gone is not made, so the threads stay within a few hundred of those of the same
// flood whose sends never wait (run first, on the same machine's load), and the process's places
// never fill with connections already closed: a fresh connection of it is served at once.
TEST_F(BrokerNet, clients_that_hang_up_mid_request_leave_no_thread_and_no_place_behind) {
  // Two loopback pairs: one whose reading end holds one chunk and is never drained, so every send
  // to its other end waits for room (the first in its own wait, the others for the stream's send
  // lock); one whose sends never wait.
  auto holder = client();
  ASSERT_TRUE(holder->send("net-dial-loopback"));
  auto d = holder->next_of("net-dialed");
  ASSERT_TRUE(d);
  const auto lb = d->payload["conn_id"].get<std::uint64_t>();
  const auto open = [&]() -> std::uint64_t {
    if (!holder->send("net-stream-open", {{"conn_id", lb}})) return 0;
    auto o = holder->next_of("net-stream-opened");
    return o ? o->payload["stream_id"].get<std::uint64_t>() : 0;
  };
  const auto full = open(), free = open();
  ASSERT_TRUE(full && free);
  host_->set_stream_cap(full - 1, 1);
  ASSERT_TRUE(holder->send(
      "net-stream-send",
      {{"stream_id", full}, {"data_b64", b64(std::string(64 * 1024, 'f'))}, {"op_id", 1}}));
  ASSERT_TRUE(holder->next_of("net-sent"));

  // Each client connects, sends one request (a send, a listing of the streams, a pair opened) and
  // closes at once, one socket each at a time.
  const auto frame_of = [](const Envelope& e) {
    auto f = encode_frame(e);
    return f ? *f : std::string();
  };
  const std::string hello =
      frame_of(Envelope::make("hello", json::to_value(Hello::make(Role::Brain))));
  const auto requests_to = [&](std::uint64_t stream) {
    const auto send = [&](std::string_view data) {
      return hello + frame_of(Envelope::make("net-stream-send",
                                             {{"stream_id", stream}, {"data_b64", b64(data)}}));
    };
    return std::vector<std::string>{
        send("x"), hello + frame_of(Envelope::make("net-streams")), send("y"),
        hello + frame_of(Envelope::make("net-stream-open", {{"conn_id", lb}}))};
  };
  constexpr int CLIENTS = 16;
  constexpr int ROUNDS = 2000;  // 32,000 requests a flood
  const std::size_t base = threads_now();
  struct Flood {
    std::size_t sent = 0, peak = 0;
    int probes = 0, served = 0;
  };
  const auto flood = [&](const std::vector<std::string>& requests) {
    std::atomic<int> running{CLIENTS};
    std::atomic<std::size_t> sent{0};
    std::vector<std::jthread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        // About 5,000 requests a second in all, as a fuzzing client sends them.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < ROUNDS; ++i) {
          std::this_thread::sleep_until(start +
                                        i * std::chrono::microseconds(1000000 * CLIENTS / 5000));
          auto s = connect_pipe(endpoint_);
          if (!s) continue;
          if (s->write_all(platform::as_bytes(requests[(c + i) % requests.size()]))) ++sent;
        }
        --running;
      });
    }
    // Meanwhile the peak of the threads, and a fresh connection of the same process now and then,
    // each answered before any of the flood's waits would end by its bound.
    Flood f;
    for (int turn = 0; running.load() > 0; ++turn) {
      f.peak = std::max(f.peak, threads_now());
      if (turn % 25 == 0) {
        auto probe = client();
        ++f.probes;
        if (probe->send("net-status") && probe->next_of("net-status-reply", 5s)) ++f.served;
      }
      std::this_thread::sleep_for(10ms);
    }
    clients.clear();
    f.sent = sent.load();
    // Once they are gone, so are their threads.
    std::size_t now = 0;
    EXPECT_TRUE(wait_until([&] { return (now = threads_now()) <= base + 8; })) << now;
    return f;
  };
  const Flood free_flood = flood(requests_to(free));
  const Flood waiting = flood(requests_to(full));
  RecordProperty("threads_at_start", static_cast<int>(base));
  RecordProperty("threads_peak_sends_never_wait", static_cast<int>(free_flood.peak));
  RecordProperty("threads_peak_sends_wait", static_cast<int>(waiting.peak));
  for (const auto& f : {free_flood, waiting}) EXPECT_GE(f.sent, CLIENTS * ROUNDS * 9 / 10);
  // Within a few hundred of the same flood's threads whatever the machine's load, and far from
  // the pipe's places (which connections held for their waits' bound would fill) in any case.
  EXPECT_LE(waiting.peak, free_flood.peak + 300)
      << "threads at the start: " << base << ", at most with sends that never wait "
      << free_flood.peak;
  EXPECT_LT(waiting.peak, base + DEFAULT_PIPE_CLIENTS / 4);
  EXPECT_EQ(waiting.served, waiting.probes);
  auto after = client();
  ASSERT_TRUE(after->send("net-status"));
  EXPECT_TRUE(after->next_of("net-status-reply"));
}

TEST_F(BrokerNet, pair_join_answers_each_outcome_of_the_joiner_with_its_class) {
  using E = net::PairJoinError;
  auto fake = std::make_shared<testing::FakePairing>();
  auto cfg = testing::loopback_config();
  cfg.pairing = fake;
  OwnBroker own(std::move(cfg), endpoint_ + "-j", home_.path() / "j-effects.log");
  struct Case {
    net::PairJoinOutcome outcome;
    json::Value reply;
  };
  const Case cases[] = {
      {std::string("joined subnet 'lab'"), {{"ok", true}, {"detail", "joined subnet 'lab'"}}},
      {std::unexpected(E{E::WrongCode{}}),
       {{"ok", false},
        {"class", "wrong-code"},
        {"detail", "pairing confirmation failed (wrong code?)"}}},
      {std::unexpected(E{E::Refused{net::pairing::PairingRefusal::rate_limited(30)}}),
       {{"ok", false},
        {"class", "rate-limited"},
        {"retry_after_secs", 30},
        {"detail", "rate-limited \u2014 retry in 30s"}}},
      {std::unexpected(E{E::UnknownSubnet{"lab"}}),
       {{"ok", false}, {"class", "unknown-subnet"}, {"detail", "responder holds no subnet 'lab'"}}},
      {std::unexpected(E{E::Other{"wrong code?"}}),
       {{"ok", false}, {"class", "other"}, {"detail", "wrong code?"}}},
  };
  Client c(own.endpoint);
  for (const auto& k : cases) {
    fake->set_outcome(k.outcome);
    ASSERT_TRUE(c.send("pair-join", {{"subnet", "lab"}, {"code", "123456"}}));
    auto r = c.next_of("pair-joined");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->payload, k.reply);
  }
  EXPECT_EQ(fake->calls().size(), std::size(cases));
}

TEST(PairJoinReplyClass, the_variant_alone_chooses_the_class) {
  using E = net::PairJoinError;
  using net::pairing::PairingRefusal;
  struct Case {
    net::PairJoinOutcome outcome;
    bool ok;
    std::optional<std::string> cls;
    std::optional<std::uint64_t> retry;
    std::string detail;
  };
  const Case cases[] = {
      {std::string("joined subnet 'lab'"), true, std::nullopt, std::nullopt, "joined subnet 'lab'"},
      {std::unexpected(E{E::NoSeedHolder{"gone"}}), false, "no-seed-holder", std::nullopt,
       "no seed-holder found: gone"},
      {std::unexpected(E{E::WrongCode{}}), false, "wrong-code", std::nullopt,
       "pairing confirmation failed (wrong code?)"},
      {std::unexpected(E{E::Refused{PairingRefusal::rate_limited(30)}}), false, "rate-limited", 30,
       "rate-limited \u2014 retry in 30s"},
      {std::unexpected(E{E::Refused{PairingRefusal::busy()}}), false, "rate-limited", std::nullopt,
       "responder busy with another ceremony"},
      {std::unexpected(E{E::UnknownSubnet{"lab"}}), false, "unknown-subnet", std::nullopt,
       "responder holds no subnet 'lab'"},
      {std::unexpected(E{E::ClockSkew{}}), false, "clock-skew", std::nullopt,
       "TOTP step rejected \u2014 check this machine's clock"},
      // The text never chooses the class.
      {std::unexpected(E{E::Other{"pairing confirmation failed (wrong code?)"}}), false, "other",
       std::nullopt, "pairing confirmation failed (wrong code?)"},
  };
  for (const auto& c : cases) {
    auto r = pair_join_reply(c.outcome);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.failure_class, c.cls);
    EXPECT_EQ(r.retry_after_secs, c.retry);
    EXPECT_EQ(r.detail, c.detail);
    if (!c.outcome) {
      EXPECT_EQ(r.detail, c.outcome.error().message());
    }
  }
}

}  // namespace
}  // namespace qor::daemon
