// What a host keeps for connections it has not admitted: outsiders (no subnet member, fresh keys)
// that stall their member proof and meanwhile open streams get no stream beyond the proof's and
// hold nothing once they are closed, round after round; members still get in.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nethost_test_support.hpp"
#include "qor/daemon/pairing/seedproofx.hpp"
#include "qor/testing/rss.hpp"

namespace qor::daemon {
namespace {

using namespace testing;
using qor::testing::rss_bytes;
using qor::testing::SANITIZED;

// Every net connection runs the real member proof over the one seed below.
class ProofOnly final : public ProofOnlyPairing {
 public:
  explicit ProofOnly(std::chrono::milliseconds accept_bound) : accept_bound_(accept_bound) {}
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr conn, net::EndpointId own_key, net::mesh::ProofRole role,
      std::vector<net::SubnetSeed> seeds, net::MeshHooksRef hooks,
      nlohmann::ordered_json own_addr) override {
    co_return co_await seed_proof_exchange(conn, own_key, role, seeds, hooks, own_addr,
                                           accept_bound_);
  }

 private:
  std::chrono::milliseconds accept_bound_;
};

struct LabSeed final : net::SeedSource {
  std::vector<net::SubnetSeed> subnet_seeds() override {
    return {net::SubnetSeed{"lab", net::Bytes(32, 0x5c), 1, std::nullopt}};
  }
};

NetHostRef member_host(std::chrono::milliseconds admission_bound, std::chrono::milliseconds op) {
  auto c = loopback_config(op);
  c.seed_source = std::make_shared<LabSeed>();
  c.pairing = std::make_shared<ProofOnly>(admission_bound);
  c.admission_bound = admission_bound;
  return start_host(std::move(c));
}

// One outsider connection: three bytes of a proof frame's length on its first stream, then
// streams of one byte and a finish, as many as it can open, until the host closes it. Returns how
// many of those streams it opened.
asio::awaitable<std::uint64_t> stall_and_flood(net::ConnectionPtr conn) {
  std::uint64_t opened = 0;
  auto proof = co_await conn->open_bi();
  if (!proof) co_return opened;
  const std::uint8_t part[3] = {0, 0, 1};
  if (!co_await proof->send->write_all(part)) co_return opened;
  const std::uint8_t one[1] = {'x'};
  for (;;) {
    // Waits while the host gives no credit; fails once the connection is closed.
    auto s = co_await conn->open_bi();
    if (!s) co_return opened;
    if (!co_await s->send->write_all(one) || !co_await s->send->finish()) co_return opened;
    ++opened;
  }
}

// One round: `conns` outsider connections with a fresh key, each stalling and flooding until
// the host closes it; the streams they opened altogether.
std::uint64_t outsider_round(const net::EndpointAddr& hub, std::size_t conns) {
  net::Runtime rt(1);
  net::BindOptions o;
  o.secret = fresh_key();
  o.protocols = {std::string(net::ALPN_NET)};
  o.port_mode = 1;
  auto ep = rt.block_on(net::bind_endpoint(o));
  if (!ep) throw std::runtime_error("outsider bind: " + ep.error().message());
  auto total = rt.block_on([](net::EndpointHandle ep, net::EndpointAddr hub,
                              std::size_t conns) -> asio::awaitable<std::uint64_t> {
    net::TaskSet<std::uint64_t> floods(co_await asio::this_coro::executor);
    for (std::size_t i = 0; i < conns; ++i) {
      auto c = co_await net::with_timeout(net::connect_net(ep, hub), 5s);
      if (c && *c) floods.spawn(stall_and_flood(**c));
    }
    std::uint64_t sum = 0;
    while (auto n = co_await net::with_timeout(floods.join_next(), 30s)) {
      if (!*n) break;
      sum += **n;
    }
    co_return sum;
  }(*ep, hub, conns));
  (*ep)->close();
  ep->reset();
  rt.block_on(net::sleep_for(10ms));
  return total;
}

TEST(NetHostUnadmitted, outsiders_that_stall_their_proof_and_open_streams_leave_nothing_behind) {
  const auto bound = 1500ms;
  auto hub = member_host(bound, 5s);
  const auto hub_addr = hub->loopback_addr();
  constexpr int ROUNDS = 6;
  constexpr std::size_t CONNS = 16;
  std::size_t rss[ROUNDS] = {};
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t opened = outsider_round(hub_addr, CONNS);
    // An outsider has one stream at a time before admission: its proof's, and at most one more
    // once the host has let the proof's stream go on closing the connection.
    EXPECT_LE(opened, CONNS);
    EXPECT_TRUE(wait_until([&] { return net::live_connection_states() == 0; }))
        << net::live_connection_states() << " connection states left";
    EXPECT_TRUE(wait_until([&] { return hub->endpoint()->stream_states() == 0; }))
        << hub->endpoint()->stream_states() << " stream states left";
    EXPECT_TRUE(hub->list_streams().empty());
    EXPECT_EQ(hub->conn_count(), 0u);
    rss[round] = rss_bytes();
  }
  if (!SANITIZED) {
    EXPECT_LT(rss[ROUNDS - 1], rss[1] + (32u << 20))
        << "second round " << (rss[1] >> 20) << " MiB, last " << (rss[ROUNDS - 1] >> 20) << " MiB";
  }
  // A member is still admitted and its streams work.
  auto member = member_host(bound, 5s);
  auto d = member->dial(hub_addr);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  auto s = member->open_stream(d->conn_id);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  const auto msg = pattern(5000);
  ASSERT_TRUE(member->send_stream(*s, msg, true).has_value());
  auto in = first_stream(*hub, 1);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(drain_all(*hub, *in), msg);
}

}  // namespace
}  // namespace qor::daemon
