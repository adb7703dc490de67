// Return tokens: a token opens only at the seal that made it, unaltered, before its expiry and
// from the prefix it was handed to; a dialler keeps the latest token of each peer, within its
// bound; and a host's token handed over a real connection comes back in the next dial's Initial.

#include "../src/endpoint_tokens.hpp"
#include "../src/endpoint_core.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"
#include "support/bounded.hpp"

namespace qor::net::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_storage addr(const char* ip, std::uint16_t port = 4433) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':') != nullptr) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
  }
  return ss;
}

EndpointId peer_key(std::uint8_t b) {
  EndpointId k{};
  k.fill(b);
  return k;
}

TEST(ReturnSeal, a_token_opens_where_it_was_handed_and_nowhere_else) {
  ReturnSeal seal, other_seal;
  const auto now = Clock::now();
  struct Case {
    const char* what;
    const char* to;    // where it was handed
    const char* from;  // where it comes back from
    bool opens;
  };
  const Case cases[] = {
      {"the same address", "127.0.0.1", "127.0.0.1", true},
      {"another address of the same /24", "10.1.2.3", "10.1.2.200", true},
      {"another /24", "10.1.2.3", "10.1.3.3", false},
      {"a mapped address of the same /24", "10.1.2.3", "::ffff:10.1.2.9", true},
      {"the same /56", "2001:db8:1:200::1", "2001:db8:1:2ff::7", true},
      {"another /56", "2001:db8:1:200::1", "2001:db8:1:300::1", false},
      {"another family", "127.0.0.1", "::1", false},
  };
  for (const auto& c : cases) {
    const auto token = seal.seal(addr(c.to), peer_key(7), now + 1h);
    ASSERT_EQ(token.size(), ReturnSeal::TOKEN_BYTES) << c.what;
    EXPECT_EQ(token[0], RETURN_TOKEN_MAGIC);
    const auto pass = seal.open(token.data(), token.size(), addr(c.from), now);
    EXPECT_EQ(pass.has_value(), c.opens) << c.what;
    if (pass) {
      EXPECT_EQ(pass->key, peer_key(7)) << c.what;
    }
    // Another endpoint's seal (another random key) opens none of them.
    EXPECT_FALSE(other_seal.open(token.data(), token.size(), addr(c.from), now)) << c.what;
  }
}

TEST(ReturnSeal, an_expired_tampered_or_cut_token_counts_as_none) {
  ReturnSeal seal;
  const auto now = Clock::now();
  const auto at = addr("192.0.2.1");
  const auto token = seal.seal(at, peer_key(1), now + 10s);
  ASSERT_TRUE(seal.open(token.data(), token.size(), at, now + 9s));
  EXPECT_FALSE(seal.open(token.data(), token.size(), at, now + 10s));
  EXPECT_FALSE(seal.open(token.data(), token.size(), at, now + 1h));
  // Every single bit changed anywhere, the magic byte included, undoes it.
  for (std::size_t i = 0; i < token.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      auto bad = token;
      bad[i] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(seal.open(bad.data(), bad.size(), at, now)) << "byte " << i << " bit " << bit;
    }
  }
  for (std::size_t n : {std::size_t{1}, token.size() - 1}) {
    EXPECT_FALSE(seal.open(token.data(), n, at, now)) << n << " bytes";
  }
  auto longer = token;
  longer.push_back(0);
  EXPECT_FALSE(seal.open(longer.data(), longer.size(), at, now));
  // Random bytes behind the right magic byte and length.
  for (int i = 0; i < 64; ++i) {
    Bytes junk(ReturnSeal::TOKEN_BYTES);
    randombytes_buf(junk.data(), junk.size());
    junk[0] = RETURN_TOKEN_MAGIC;
    EXPECT_FALSE(seal.open(junk.data(), junk.size(), at, now));
  }
}

TEST(ReturnSeal, each_token_has_a_serial_of_its_own) {
  ReturnSeal seal;
  const auto now = Clock::now();
  const auto at = addr("127.0.0.1");
  std::set<std::uint64_t> serials;
  for (int i = 0; i < 100; ++i) {
    const auto t = seal.seal(at, peer_key(3), now + 1h);
    auto pass = seal.open(t.data(), t.size(), at, now);
    ASSERT_TRUE(pass);
    serials.insert(pass->serial);
  }
  EXPECT_EQ(serials.size(), 100u);
}

TEST(ReturnTokens, a_dialler_keeps_the_latest_token_of_each_peer_within_its_bound) {
  ReturnTokens kept;
  const std::uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
  kept.put(peer_key(1), a, sizeof a);
  kept.put(peer_key(1), b, sizeof b);
  EXPECT_EQ(kept.get(peer_key(1)), (Bytes{4, 5}));
  EXPECT_EQ(kept.entries(), 1u);
  EXPECT_EQ(kept.bytes(), 2 + ReturnTokens::ENTRY_OVERHEAD);
  EXPECT_TRUE(kept.get(peer_key(2)).empty());
  // Empty and oversized tokens are not kept.
  const Bytes big(MAX_RETURN_TOKEN_BYTES + 1, 9);
  kept.put(peer_key(2), big.data(), big.size());
  kept.put(peer_key(3), a, 0);
  EXPECT_EQ(kept.entries(), 1u);
  // Past the bound the oldest peer's token goes.
  for (std::size_t i = 0; i < MAX_KEPT_RETURN_TOKENS + 10; ++i) {
    EndpointId k{};
    std::memcpy(k.data(), &i, sizeof i);
    k[31] = 0xee;
    kept.put(k, a, sizeof a);
  }
  EXPECT_EQ(kept.entries(), MAX_KEPT_RETURN_TOKENS);
  EXPECT_TRUE(kept.get(peer_key(1)).empty());
  EXPECT_EQ(kept.bytes(), MAX_KEPT_RETURN_TOKENS * (sizeof a + ReturnTokens::ENTRY_OVERHEAD));
}

// A dial of `host` from `dialer` whose connection the host accepts; what its first Initial's
// token showed the host.
struct Returned {
  bool up = false;
  std::optional<ReturnPass> pass;
  ConnectionPtr server, client;
};

asio::awaitable<Returned> dial_once(EndpointHandle dialer, EndpointHandle host) {
  Returned out;
  auto ex = co_await asio::this_coro::executor;
  TaskSet<std::optional<Incoming>> accepting(ex);
  accepting.spawn(endpoint_accept(host));
  auto to = EndpointAddr::ip(host->id(), {host->bound_addrs()[0]});
  auto c = co_await with_timeout(connect_net(dialer, to), 5s);
  auto inc = co_await with_timeout(accepting.join_next(), 5s);
  if (!c || !*c || !inc || !*inc || !**inc) co_return out;
  out.pass = (**inc)->closer().returning();
  auto s = co_await with_timeout((**inc)->accept(), 5s);
  if (!s || !*s) co_return out;
  out.server = std::move(**s);
  out.client = std::move(**c);
  out.up = true;
  co_return out;
}

// An endpoint of the net protocol on loopback, its key made from `seed`.
EndpointHandle bind_net(Runtime& rt, std::uint8_t seed) {
  BindOptions o;
  o.secret.fill(seed);
  o.protocols = {std::string(ALPN_NET)};
  o.port_mode = 1;
  auto ep = testing_support::run_bounded(rt, bind_endpoint(o));
  if (!ep) throw std::runtime_error("bind failed");
  return *ep;
}

TEST(ReturnTokens, a_token_handed_over_a_connection_comes_back_in_the_next_dial) {
  Runtime rt;
  auto bind = [&](std::uint8_t seed) { return bind_net(rt, seed); };
  auto dialer = bind(11), host = bind(12);
  auto first = testing_support::run_bounded(rt, dial_once(dialer, host));
  ASSERT_TRUE(first.up);
  EXPECT_FALSE(first.pass) << "a first dial carries no token";
  first.server->hand_return_token();
  ASSERT_TRUE(testing_support::eventually([&] { return dialer->return_token_entries() == 1; }));
  EXPECT_EQ(dialer->return_token_bytes(), ReturnSeal::TOKEN_BYTES + ReturnTokens::ENTRY_OVERHEAD);
  auto second = testing_support::run_bounded(rt, dial_once(dialer, host));
  ASSERT_TRUE(second.up);
  ASSERT_TRUE(second.pass) << "the next dial carries the token";
  EXPECT_EQ(second.pass->key, dialer->id());
  // The token is this host's alone: another endpoint takes it for none and still lets it in.
  auto other = bind(13);
  // The dialler keeps tokens by peer: it presents none to a peer that handed it none.
  auto third = testing_support::run_bounded(rt, dial_once(dialer, other));
  ASSERT_TRUE(third.up);
  EXPECT_FALSE(third.pass);
  for (auto* e : {&dialer, &host, &other}) (*e)->close();
  testing_support::run_bounded(rt, sleep_for(20ms));
}

// With the queue of connections nobody has taken yet full of outsiders', a new sender's Initial
// is dropped unanswered; one that comes back with a valid return token still gets its handshake.
TEST(ReturnTokens, a_returning_dialler_is_answered_while_untaken_connections_fill_the_queue) {
  Runtime rt;
  auto bind = [&](std::uint8_t seed) { return bind_net(rt, seed); };
  auto dialer = bind(21), host = bind(22), outsider = bind(23);
  auto first = testing_support::run_bounded(rt, dial_once(dialer, host));
  ASSERT_TRUE(first.up);
  first.server->hand_return_token();
  ASSERT_TRUE(testing_support::eventually([&] { return dialer->return_token_entries() == 1; }));
  const auto to = EndpointAddr::ip(host->id(), {host->bound_addrs()[0]});
  // Nobody takes these from the host's queue.
  std::vector<ConnectionPtr> held;
  for (std::size_t i = 0; i < MAX_PENDING_INCOMING; ++i) {
    auto c = testing_support::run_bounded(rt, with_timeout(connect_net(outsider, to), 5s));
    ASSERT_TRUE(c && *c) << "outsider dial " << i;
    held.push_back(std::move(**c));
  }
  auto refused = testing_support::run_bounded(rt, with_timeout(connect_net(outsider, to), 1500ms));
  EXPECT_FALSE(refused && *refused) << "the queue took a connection beyond its bound";
  auto back = testing_support::run_bounded(rt, with_timeout(connect_net(dialer, to), 5s));
  EXPECT_TRUE(back && *back) << "the returning dialler was dropped with the outsiders";
  held.clear();
  for (auto* e : {&dialer, &host, &outsider}) (*e)->close();
  testing_support::run_bounded(rt, sleep_for(20ms));
}

}  // namespace
}  // namespace qor::net::detail
