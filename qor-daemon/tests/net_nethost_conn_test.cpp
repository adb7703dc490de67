// Hosts over real QUIC on loopback: start-up, dialling and accepting, ids and counts, the
// loopback row, presence with its replay and replacement, the bound, refused peer keys, and
// hosts built and dropped in numbers.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nethost_test_support.hpp"
#include "qor/net/pairing/ntp.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using namespace testing;

// Counts without decoding, so a wait over thousands of frames stays linear.
std::size_t presence_count(const std::vector<Envelope>& frames) {
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(),
                    [](const Envelope& f) { return f.kind == "net-presence-event"; }));
}

std::vector<NetPresenceEvent> presence_events(const std::vector<Envelope>& frames) {
  std::vector<NetPresenceEvent> out;
  for (auto& f : frames) {
    if (f.kind != "net-presence-event") continue;
    auto e = json::from_value<NetPresenceEvent>(f.payload);
    if (e) out.push_back(*e);
  }
  return out;
}

TEST(NetHostStart, fresh_host_reports_its_id_and_address_and_no_connections) {
  auto h = start_host();
  EXPECT_FALSE(net::pairing::ntp_enabled());  // loopback-only: no clock check
  EXPECT_EQ(h->conn_count(), 0u);
  EXPECT_EQ(h->node_id_hex().size(), 64u);
  EXPECT_EQ(h->op_bound(), DEFAULT_OP_BOUND);
  auto addr = h->addr_json();
  ASSERT_TRUE(addr.is_object());
  EXPECT_EQ(addr["id"], h->node_id_hex());
  EXPECT_TRUE(h->list_streams().empty());
}

TEST(NetHostStart, pairing_join_without_pairing_services_fails_as_other) {
  auto h = start_host();
  auto r = h->pair_join("lab", "123456", std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<net::PairJoinError::Other>(r.error().value));
}

TEST(NetHostConn, dial_registers_both_sides_and_presence_tells_connect_then_disconnect) {
  auto a = start_host();
  auto b = start_host();
  Client watcher;
  a->subscribe_presence(watcher.writer, 0);

  auto d = a->dial(b->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->conn_id, 1u);
  EXPECT_EQ(d->remote_id_hex, b->node_id_hex());
  EXPECT_EQ(a->conn_count(), 1u);
  EXPECT_EQ(a->conn_remote_id_hex(d->conn_id), b->node_id_hex());
  auto ra = a->conn_remote_addr_json(d->conn_id);
  ASSERT_TRUE(ra.is_object());
  EXPECT_EQ(ra["id"], b->node_id_hex());
  ASSERT_TRUE(wait_until([&] { return b->conn_count() == 1; }));
  EXPECT_EQ(b->conn_remote_id_hex(1), a->node_id_hex());

  // The loopback row: created once, this node's id, no address, no event.
  auto lb1 = a->dial_loopback();
  auto lb2 = a->dial_loopback();
  EXPECT_EQ(lb1.conn_id, 2u);
  EXPECT_EQ(lb2.conn_id, lb1.conn_id);
  EXPECT_EQ(lb1.remote_id_hex, a->node_id_hex());
  EXPECT_EQ(a->conn_count(), 2u);
  EXPECT_TRUE(a->conn_remote_addr_json(lb1.conn_id).is_null());
  EXPECT_TRUE(a->conn_remote_addr_json(99).is_null());
  EXPECT_FALSE(a->conn_remote_id_hex(99).has_value());

  b.reset();  // the peer goes away: its endpoint closes the connection
  ASSERT_TRUE(watcher.wait_for([](const auto& f) { return presence_count(f) >= 2; }));
  auto ev = presence_events(watcher.frames());
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].seq, 0u);
  EXPECT_EQ(ev[0].kind, "connected");
  EXPECT_EQ(ev[1].seq, 1u);
  EXPECT_EQ(ev[1].kind, "disconnected");
  for (auto& e : ev) {
    EXPECT_EQ(e.conn_id, d->conn_id);
    EXPECT_EQ(e.remote_id_hex, d->remote_id_hex);
  }
  EXPECT_TRUE(wait_until([&] { return a->conn_count() == 1; }));  // the loopback row stays
}

TEST(NetHostConn, presence_replays_from_a_seq_and_from_beyond_the_end_gets_every_live_event) {
  const std::string id(64, 'b');
  struct Case {
    std::uint64_t from_seq;
    std::vector<std::uint64_t> replayed;  // of the three kept events 0, 1, 2
  };
  const Case cases[] = {{0, {0, 1, 2}}, {1, {1, 2}}, {2, {2}},
                        {3, {}},        {10, {}},    {std::uint64_t{1} << 40, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from_seq);
    auto h = start_host();
    for (std::uint64_t i = 0; i < 3; ++i) h->record_presence_event(PRESENCE_CONNECTED, i, id);
    Client sub;
    ASSERT_TRUE(h->subscribe_presence(sub.writer, c.from_seq).has_value());
    // Live events follow whatever their seq: 3 and 4, far below a from_seq of 2^40.
    h->record_presence_event(PRESENCE_DISCONNECTED, 0, id);
    h->record_presence_event(PRESENCE_DISCONNECTED, 1, id);
    const std::size_t want = c.replayed.size() + 2;
    ASSERT_TRUE(sub.wait_for([&](const auto& f) { return presence_count(f) >= want; }));
    std::this_thread::sleep_for(50ms);
    auto ev = presence_events(sub.frames());
    std::vector<std::uint64_t> seqs;
    for (auto& e : ev) seqs.push_back(e.seq);
    auto expected = c.replayed;
    expected.push_back(3);
    expected.push_back(4);
    EXPECT_EQ(seqs, expected);
    EXPECT_EQ(ev.back().kind, "disconnected");
  }
}

TEST(NetHostConn, a_new_presence_subscriber_takes_over_and_from_far_ahead_sees_a_real_disconnect) {
  auto a = start_host();
  std::vector<NetHostRef> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(start_host());
    ASSERT_TRUE(a->dial(peers.back()->loopback_addr()).has_value());
  }
  Client first, second;
  ASSERT_TRUE(a->subscribe_presence(first.writer, 1).has_value());
  ASSERT_TRUE(first.wait_for([](const auto& f) { return presence_count(f) >= 2; }));
  auto ev = presence_events(first.frames());
  EXPECT_EQ(ev.front().seq, 1u);
  EXPECT_EQ(ev.back().seq, 2u);

  ASSERT_TRUE(a->subscribe_presence(second.writer, std::uint64_t{1} << 40).has_value());
  a->unsubscribe_presence(first.writer);  // not the subscriber any more: no effect
  peers.pop_back();                       // a "disconnected" event with seq 3
  ASSERT_TRUE(second.wait_for([](const auto& f) { return presence_count(f) >= 1; }));
  ev = presence_events(second.frames());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].seq, 3u);
  EXPECT_EQ(ev[0].kind, "disconnected");
  // The replaced subscriber gets nothing more.
  EXPECT_EQ(presence_events(first.frames()).size(), 2u);
}

TEST(NetHostConn, a_presence_subscriber_that_never_reads_is_cleared_at_its_deadline) {
  auto a = start_host();
  Client stuck(200ms, /*reading=*/false);
  Client later;
  a->subscribe_presence(stuck.writer, 0);
  std::vector<NetHostRef> peers;
  // Enough events to fill the socket buffer of a client that takes nothing.
  for (int i = 0; i < 6 && !stuck.writer->broken(); ++i) {
    peers.push_back(start_host());
    ASSERT_TRUE(a->dial(peers.back()->loopback_addr()).has_value());
  }
  // Host work goes on meanwhile, and a new subscriber gets the kept events.
  a->subscribe_presence(later.writer, 0);
  EXPECT_TRUE(later.wait_for([&](const auto& f) { return presence_count(f) >= peers.size(); }));
}

TEST(NetHostConn, dial_that_gets_no_answer_fails_with_the_bound_text) {
  auto a = start_host(300ms);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto silent = net::EndpointAddr::ip(net::endpoint_id_of(fresh_key()),
                                      {fmt::format("127.0.0.1:{}", ntohs(sa.sin_port))});
  auto r = a->dial(silent);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "broker QUIC op exceeded the 300ms bound (peer unresponsive) \u2014 failing as an "
            "ordinary per-peer error");
  EXPECT_EQ(op_bound_text(10s).find("the 10s bound"), 24u);
  EXPECT_EQ(a->conn_count(), 0u);
}

TEST(NetHostConn, a_forged_small_order_peer_key_is_refused_while_the_host_keeps_serving) {
  auto h = start_host();
  Client watcher;
  h->subscribe_presence(watcher.writer, 0);
  net::Runtime rt;
  net::BindOptions o;
  o.secret = fresh_key();
  o.protocols = {std::string(net::ALPN_NET)};
  o.port_mode = 1;
  net::EndpointId small_order{};
  small_order[0] = 1;  // the neutral element
  o.present_foreign_key = small_order;
  auto forged = rt.block_on(net::bind_endpoint(o));
  ASSERT_TRUE(forged.has_value());
  auto target = h->loopback_addr();
  auto c = rt.block_on(net::with_timeout(net::connect_net(*forged, target), 3s));
  if (c && *c) {
    // The handshake let it through; registration must not: the connection ends with no row.
    auto closed = rt.block_on(net::with_timeout((**c)->closed(), 3s));
    EXPECT_TRUE(closed.has_value());
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(h->conn_count(), 0u);
  (*forged)->close();
  forged->reset();
  rt.block_on(net::sleep_for(10ms));

  auto honest = start_host();
  auto d = honest->dial(h->loopback_addr());
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(watcher.wait_for([](const auto& f) { return presence_count(f) >= 1; }));
  auto ev = presence_events(watcher.frames());
  EXPECT_EQ(ev.front().remote_id_hex, honest->node_id_hex());
  EXPECT_EQ(ev.front().conn_id, 1u);
}

TEST(NetHostConn, many_hosts_built_dialled_and_dropped) {
  auto hub = start_host();
  for (int round = 0; round < 8; ++round) {
    auto h = start_host();
    auto d = h->dial(hub->loopback_addr());
    ASSERT_TRUE(d.has_value()) << d.error().message();
    auto s = h->open_stream(d->conn_id);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    std::vector<std::uint8_t> msg{1, 2, 3};
    ASSERT_TRUE(h->send_stream(*s, msg, round % 2 == 0).has_value());
    (void)h->open_loopback_pair();
  }
  EXPECT_TRUE(wait_until([&] { return hub->conn_count() == 0; }));
}

TEST(NetHostConn, five_thousand_presence_events_replay_the_newest_4096_then_go_on_live) {
  auto a = start_host();
  auto b = start_host();
  for (std::uint64_t i = 0; i < 5000; ++i) {
    a->record_presence_event(i % 2 == 0 ? PRESENCE_CONNECTED : PRESENCE_DISCONNECTED, 100 + i / 2,
                             b->node_id_hex());
  }
  Client c;
  a->subscribe_presence(c.writer, 0);
  ASSERT_TRUE(c.wait_for([](const auto& f) { return presence_count(f) >= 4096; }, 20s));
  auto d = a->dial(b->loopback_addr());  // live: seq 5000
  ASSERT_TRUE(d.has_value()) << d.error().message();
  ASSERT_TRUE(c.wait_for([](const auto& f) { return presence_count(f) >= 4097; }));
  auto ev = presence_events(c.frames());
  ASSERT_EQ(ev.size(), 4097u);
  for (std::size_t i = 0; i < 4096; ++i) {
    ASSERT_EQ(ev[i].seq, 904 + i);
    EXPECT_EQ(ev[i].conn_id, 100 + (904 + i) / 2);
  }
  EXPECT_EQ(ev.back().seq, 5000u);
  EXPECT_EQ(ev.back().kind, "connected");
  EXPECT_EQ(ev.back().conn_id, d->conn_id);
  EXPECT_EQ(ev.back().remote_id_hex, b->node_id_hex());
}

TEST(NetHostConn, a_presence_subscriber_with_events_due_is_cleared_after_the_stall_limit) {
  HandClock clock;
  auto cfg = loopback_config();
  cfg.clock = clock.fn();
  auto h = start_host(std::move(cfg));
  const std::string id(64, 'a');
  // A subscriber that reads stays, however long the quiet between events.
  {
    Client reader;
    h->subscribe_presence(reader.writer, 0);
    for (std::uint64_t i = 0; i < 3; ++i) {
      h->record_presence_event(PRESENCE_CONNECTED, i, id);
      ASSERT_TRUE(reader.wait_for([&](const auto& f) { return presence_count(f) > i; }));
      ASSERT_TRUE(wait_until([&] { return h->presence_taken() == i + 1; }));
      clock.advance(PRESENCE_STALL_LIMIT * 2);
    }
    h->record_presence_event(PRESENCE_CONNECTED, 3, id);
    EXPECT_TRUE(h->presence_taken().has_value());
    ASSERT_TRUE(reader.wait_for([](const auto& f) { return presence_count(f) >= 4; }));
    h->unsubscribe_presence(reader.writer);
  }
  // One that takes nothing (its own write deadline far off) fills its socket; the host's clock
  // then passes the limit and the next event clears it.
  Client stuck(std::chrono::minutes(2), /*reading=*/false);
  h->subscribe_presence(stuck.writer, 0);
  std::uint64_t conn = 10;
  for (; conn < 4000; ++conn) h->record_presence_event(PRESENCE_CONNECTED, conn, id);
  clock.advance(PRESENCE_STALL_LIMIT / 2);
  h->record_presence_event(PRESENCE_CONNECTED, conn++, id);
  EXPECT_TRUE(h->presence_taken().has_value());  // under the limit
  ASSERT_TRUE(wait_until([&] {
    clock.advance(PRESENCE_STALL_LIMIT);
    h->record_presence_event(PRESENCE_CONNECTED, conn++, id);
    return !h->presence_taken().has_value();
  }));
  const std::uint64_t last_seq = 4 + (conn - 10) - 1;
  // Once it reads it gets at most what was under way, nothing after the clear.
  stuck.start_reading();
  std::this_thread::sleep_for(300ms);
  for (auto& e : presence_events(stuck.frames())) EXPECT_LT(e.seq, last_seq);
  // Its connection stays: a new subscription replays from the kept events.
  EXPECT_FALSE(stuck.writer->broken());
  h->subscribe_presence(stuck.writer, last_seq);
  ASSERT_TRUE(stuck.wait_for([&](const auto& f) {
    auto ev = presence_events(f);
    return !ev.empty() && ev.back().seq == last_seq;
  }));
}

TEST(NetHostConn, hosts_in_one_process_hand_pairing_their_own_key_and_paths) {
  qor::testing::TempDir home_a, home_b;
  auto fake = std::make_shared<FakePairing>();
  auto host_in = [&](const qor::testing::TempDir& home) {
    auto c = loopback_config();
    c.paths = net::HostPaths{home.path() / "home", home.path() / "identity"};
    c.pairing = fake;
    return start_host(std::move(c));
  };
  auto a = host_in(home_a);
  auto b = host_in(home_b);
  EXPECT_EQ(a->paths().home, home_a.path() / "home");
  EXPECT_EQ(b->paths().identity_dir, home_b.path() / "identity");
  EXPECT_EQ(b->paths().registry_dir(), home_b.path() / "identity" / "registry");
  ASSERT_TRUE(a->pair_join("lab", "123456", b->loopback_addr()).has_value());
  ASSERT_TRUE(b->pair_join("lab", "123456", std::nullopt).has_value());
  // A pairing connection into b reaches b's responder with b's paths, and gets no row.
  auto conn = a->runtime().block_on(
      net::with_timeout(net::connect_alpn(a->endpoint(), b->loopback_addr(), net::ALPN_PAIR), 10s));
  // The fake responder closes at once, maybe before the dialer saw the handshake confirmed.
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(wait_until([&] { return fake->calls().size() == 3; }));
  EXPECT_EQ(b->conn_count(), 0u);
  struct Want {
    std::string what;
    NetHost* host;
    const qor::testing::TempDir* home;
  };
  const Want want[] = {
      {"join", a.get(), &home_a}, {"join", b.get(), &home_b}, {"respond", b.get(), &home_b}};
  auto calls = fake->calls();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].what, want[i].what);
    EXPECT_EQ(net::id_to_hex(calls[i].own_key), want[i].host->node_id_hex());
    EXPECT_EQ(calls[i].paths.home, want[i].home->path() / "home");
    EXPECT_EQ(calls[i].paths.identity_dir, want[i].home->path() / "identity");
  }
}

// ---- Admission limits.

std::size_t limit_lines(const qor::testing::DiagLines& d, std::string_view about) {
  std::size_t n = 0;
  for (auto& l : d.snapshot())
    if (l.starts_with("NET_CONN_LIMIT: ") && l.find(about) != std::string::npos) ++n;
  return n;
}

TEST(NetHostConn, the_257th_admitted_connection_is_refused_and_admitted_ones_still_work) {
  qor::testing::DiagLines diag;
  auto hub = start_host();
  // The refused dial is closed at once, so the dialers' bound is only what a loaded machine may
  // take for each of the 256 dials that succeed.
  auto many = start_host(30s);
  auto few = start_host(30s);
  std::vector<DialedConn> from_many, from_few;
  for (std::size_t i = 0; i < MAX_NET_CONNS; ++i) {
    auto& who = i < 200 ? many : few;
    auto d = who->dial(hub->loopback_addr());
    ASSERT_TRUE(d.has_value()) << i << ": " << d.error().message();
    (i < 200 ? from_many : from_few).push_back(*d);
  }
  ASSERT_TRUE(wait_until([&] { return hub->conn_count() == MAX_NET_CONNS; }));
  // Refused before its handshake; the dialer may still see its own side finish before the close
  // arrives, and then loses the connection at once.
  auto refused = few->dial(hub->loopback_addr());
  if (refused) {
    EXPECT_TRUE(wait_until([&] { return few->conn_count() == MAX_NET_CONNS - 200; }));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hub->conn_count(), MAX_NET_CONNS);
  EXPECT_EQ(limit_lines(diag, "admitted connections (limit 256)"), 1u);

  // An admitted connection still carries a stream.
  auto s = few->open_stream(from_few.front().conn_id);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const auto msg = pattern(1000);
  ASSERT_TRUE(few->send_stream(*s, msg, true).has_value());
  auto in = first_stream(*hub, 1);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(drain_all(*hub, *in), msg);

  // Places come back as connections end.
  many.reset();
  ASSERT_TRUE(wait_until([&] { return hub->conn_count() == MAX_NET_CONNS - 200; }));
  auto again = few->dial(hub->loopback_addr());
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

// A member proof that never ends for one peer key, and admits every other peer.
class StuckProof final : public ProofOnlyPairing {
 public:
  explicit StuckProof(net::EndpointId stuck) : stuck_(stuck) {}
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr conn, net::EndpointId, net::mesh::ProofRole, std::vector<net::SubnetSeed>,
      net::MeshHooksRef, nlohmann::ordered_json) override {
    if (conn->remote_id() == stuck_) {
      ++stuck_now;
      co_await net::sleep_for(std::chrono::hours(1));
      co_return std::nullopt;
    }
    co_return std::set<std::string>{"lab"};
  }
  std::atomic<int> stuck_now{0};

 private:
  net::EndpointId stuck_;
};

struct NoSeeds final : net::SeedSource {
  std::vector<net::SubnetSeed> subnet_seeds() override { return {}; }
};

TEST(NetHostConn, connections_stuck_before_admission_do_not_keep_a_member_out) {
  qor::testing::DiagLines diag;
  const auto stuck_key = fresh_key();
  auto proof = std::make_shared<StuckProof>(net::endpoint_id_of(stuck_key));
  auto cfg = loopback_config();
  cfg.seed_source = std::make_shared<NoSeeds>();
  cfg.pairing = proof;
  // Long enough that none of the 64 is closed before the 65th comes, however slowly a loaded
  // machine sets them up: the refusal below needs all of them pending.
  cfg.admission_bound = 20s;
  cfg.handshake_bound = 5s;
  auto hub = start_host(std::move(cfg));

  // One peer opens net connections and never finishes its proof.
  net::Runtime rt;
  net::BindOptions o;
  o.secret = stuck_key;
  o.protocols = {std::string(net::ALPN_NET)};
  o.port_mode = 1;
  auto ep = rt.block_on(net::bind_endpoint(o));
  ASSERT_TRUE(ep.has_value());
  std::vector<net::ConnectionPtr> stuck;
  for (std::size_t i = 0; i < MAX_PENDING_CONNS; ++i) {
    auto c = rt.block_on(net::with_timeout(net::connect_net(*ep, hub->loopback_addr()), 3s));
    ASSERT_TRUE(c && *c) << i;
    stuck.push_back(**c);
  }
  ASSERT_TRUE(wait_until([&] { return proof->stuck_now.load() == 64; }));
  // The host's own time on a connection is excused only so long (2 s): once past it, the stuck ones
  // have overstayed, and the 65th takes the place of the one stuck longest (all are at one
  // stage, from one source): that connection is closed as refused for room, after the limit's
  // line.
  std::this_thread::sleep_for(2500ms);  // past the 2 s the host excuses
  auto extra = rt.block_on(net::with_timeout(net::connect_net(*ep, hub->loopback_addr()), 3s));
  ASSERT_TRUE(extra && *extra);
  auto oldest = rt.block_on(net::with_timeout(stuck.front()->closed(), 5s));
  ASSERT_TRUE(oldest.has_value()) << "the oldest stuck connection kept its place";
  EXPECT_EQ(oldest->cause, net::CloseInfo::Cause::PeerApplication);
  EXPECT_EQ(oldest->reason, CONN_LIMIT_REASON);
  EXPECT_EQ(limit_lines(diag, "handshake or member proof (limit 64)"), 1u);
  EXPECT_EQ(hub->conn_count(), 0u);

  // A member takes a place too, and is admitted long before the stuck ones reach the bound;
  // they are closed at the bound or as they lose their places.
  auto member = start_host(5s);
  ASSERT_TRUE(wait_until(
      [&] {
        auto d = member->dial(hub->loopback_addr());
        return d && wait_until([&] { return hub->conn_count() == 1; }, 300ms);
      },
      40s));
  EXPECT_EQ(hub->conn_remote_id_hex(1), member->node_id_hex());
  for (auto& c : stuck) {
    auto closed = rt.block_on(net::with_timeout(c->closed(), 25s));
    EXPECT_TRUE(closed.has_value()) << "a stuck connection outlived the admission bound";
  }
  stuck.clear();
  (*ep)->close();
  ep->reset();
  rt.block_on(net::sleep_for(10ms));
}

}  // namespace
}  // namespace qor::daemon
