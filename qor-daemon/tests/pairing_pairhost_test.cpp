// Two network hosts with temporary homes in one process, pairing over loopback QUIC: through the
// rendezvous and by direct address, with every refusal the joiner can meet, and the seed proof of
// the connections that follow.

#include "qor/daemon/pairing/pairhost.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "pairhost_test_support.hpp"
#include "qor/net/lookup.hpp"
#include "qor/net/pairing/rendezvous.hpp"
#include "qor/platform/runtime_dir.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {
namespace {

using namespace pairtest;

TEST(PairHost, ADirectJoinWritesEveryFileOnBothSides) {
  qor::testing::DiagLines lines;
  Node a("alpha", false, quick()), b("beta", false, quick());
  a.hold("lab", SEED);
  b.hold("other", SEED, 1);
  auto r = b.join("lab", a.code(), a.host->loopback_addr());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "joined subnet 'lab'");

  const std::string a_id = a.host->node_id_hex(), b_id = b.host->node_id_hex();
  auto subnets = b.subnets();
  ASSERT_NE(subnets.find("lab"), nullptr);
  EXPECT_EQ(subnets.find("lab")->seed_bytes(), SEED);
  EXPECT_EQ(subnets.find("lab")->epoch, 2u);
  // The member's own entry came with the roster, with its address added on our side; we are in
  // every subnet we hold.
  EXPECT_TRUE(b.has_member("lab", a_id));
  EXPECT_TRUE(b.has_member("lab", b_id));
  EXPECT_TRUE(b.has_member("other", b_id));
  for (const auto& m : b.roster().members)
    if (m.pubkey_hex == a_id) {
      EXPECT_TRUE(m.address.has_value());
    }
  auto peers = store::PeerAddrStore::load(b.paths.identity_dir / "peer-addrs.json");
  EXPECT_TRUE(peers.addrs.contains(a_id));
  // The member recorded the joiner with its introduction.
  ASSERT_TRUE(wait_until([&] { return a.has_member("lab", b_id); }));
  for (const auto& m : a.roster().members)
    if (m.pubkey_hex == b_id) {
      EXPECT_EQ(m.label, "beta");
    }
  ASSERT_TRUE(wait_until([&] {
    return store::PeerAddrStore::load(a.paths.identity_dir / "peer-addrs.json")
        .addrs.contains(b_id);
  }));
  // No line holds the code or the seed.
  const std::string code = a.code(), seed_hex = store::encode_seed_hex(SEED);
  for (const auto& l : lines.snapshot()) {
    EXPECT_EQ(l.find(code), std::string::npos) << l;
    EXPECT_EQ(l.find(seed_hex), std::string::npos) << l;
  }
}

const store::RosterEntry* entry_of(const store::RosterStore& r, std::string_view subnet,
                                   std::string_view key) {
  for (const auto& m : r.members)
    if (m.subnet == subnet && m.pubkey_hex == key) return &m;
  return nullptr;
}

TEST(PairHost, TheMemberRecordsItselfAndTheJoinerAsTheRulesSay) {
  struct Case {
    const char* name;
    // Before the join, with both nodes up.
    std::function<void(Node& a, Node& b)> setup;
    // After the member has recorded the joiner.
    std::function<void(const Node& a, const Node& b)> check;
  };
  const store::RosterEntry kept_before{"", "lab", "old-label", "old-id", std::nullopt, "7", 3};
  const Case cases[] = {
      {"a fresh member", [](Node&, Node&) {},
       [](const Node& a, const Node& b) {
         const std::string A = a.host->node_id_hex(), B = b.host->node_id_hex();
         // The member's own entry went out in the roster it sent, introduction and all.
         const auto sent_roster = b.roster();
         const auto* sent = entry_of(sent_roster, "lab", A);
         ASSERT_NE(sent, nullptr);
         EXPECT_EQ(sent->label, "alpha");
         EXPECT_EQ(sent->machine_id, "id-alpha");
         EXPECT_EQ(sent->last_seen, std::to_string(T0));
         // And it is on the member's own disk, in every attached subnet it holds.
         const auto roster = a.roster();
         for (const char* subnet : {"lab", "lab2"}) {
           const auto* own = entry_of(roster, subnet, A);
           ASSERT_NE(own, nullptr) << subnet;
           EXPECT_EQ(own->label, "alpha");
           EXPECT_EQ(own->machine_id, "id-alpha");
         }
         EXPECT_EQ(entry_of(roster, "old", A), nullptr);  // detached
         const auto* joiner = entry_of(roster, "lab", B);
         ASSERT_NE(joiner, nullptr);
         EXPECT_EQ(joiner->label, "beta");
       }},
      {"a joiner coming back after its removal",
       [](Node& a, Node& b) {
         auto r = a.roster();
         r.add_tombstone("lab", b.host->node_id_hex(), "5");
         ASSERT_TRUE(r.save_to(a.paths.identity_dir / "roster.json"));
       },
       [](const Node& a, const Node& b) {
         const std::string B = b.host->node_id_hex();
         const auto roster = a.roster();
         EXPECT_FALSE(roster.is_tombstoned("lab", B));
         EXPECT_NE(entry_of(roster, "lab", B), nullptr);
         // Nor does the joiner keep the tombstone it was sent of itself.
         EXPECT_FALSE(b.roster().is_tombstoned("lab", B));
       }},
      {"a joiner the member knows already",
       [&kept_before](Node& a, Node& b) {
         auto r = a.roster();
         auto e = kept_before;
         e.pubkey_hex = b.host->node_id_hex();
         r.upsert(e);
         ASSERT_TRUE(r.save_to(a.paths.identity_dir / "roster.json"));
       },
       [&kept_before](const Node& a, const Node& b) {
         auto e = kept_before;
         e.pubkey_hex = b.host->node_id_hex();
         const auto roster = a.roster();
         const auto* got = entry_of(roster, "lab", e.pubkey_hex);
         ASSERT_NE(got, nullptr);
         EXPECT_EQ(got->label, e.label);
         EXPECT_EQ(got->machine_id, e.machine_id);
         EXPECT_EQ(got->address, e.address);
         EXPECT_EQ(got->last_seen, e.last_seen);
         EXPECT_EQ(got->lease_epoch, e.lease_epoch);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::testing::DiagLines lines;
    Node a("alpha", false, quick()), b("beta", false, quick());
    a.hold("lab", SEED);
    a.hold("lab2", SEED);
    a.hold("old", SEED);
    std::ofstream(a.paths.identity_dir / "attachment.json") << R"({"detached":["old"]})";
    c.setup(a, b);
    auto r = b.join("lab", a.code(), a.host->loopback_addr());
    ASSERT_TRUE(r) << r.error().message();
    const std::string paired =
        fmt::format("PAIRED: joiner {} recorded in subnet 'lab'", b.host->node_id_hex());
    ASSERT_TRUE(wait_until([&] {
      for (const auto& l : lines.snapshot())
        if (l == paired) return true;
      return false;
    }));
    c.check(a, b);
  }
}

TEST(PairHost, TheMemberHoldsThePairingConnectionForTheCloseWaitOnly) {
  EXPECT_EQ(CLOSE_WAIT, 10s);
  EXPECT_EQ(PairHostConfig{}.close_wait, CLOSE_WAIT);
  auto cfg = quick();
  cfg.close_wait = 3s;
  Node a("alpha", false, cfg), b("beta", false, quick()), c("gamma", false, quick());
  a.hold("lab", SEED);
  // A joiner that runs its ceremony by hand and then keeps the connection open.
  auto& rt = b.host->runtime();
  auto conn =
      rt.block_on(net::connect_alpn(b.host->endpoint(), a.host->loopback_addr(), net::ALPN_PAIR));
  ASSERT_TRUE(conn) << conn.error().message();
  auto own = identity::verifying_key_from_bytes(
      std::span<const std::uint8_t, 32>(b.host->endpoint()->id()));
  ASSERT_TRUE(own);
  store::SubnetStore subnets;
  store::RosterStore roster;
  auto joined = rt.block_on(pairing::initiate_pairing(**conn, *own, "lab", a.code(), subnets,
                                                      roster, T0, 0, std::nullopt));
  ASSERT_TRUE(joined) << joined.error().message();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return a.has_member("lab", b.host->node_id_hex()); }));
  // The member waits for the joiner to close ...
  auto watcher = (*conn)->watcher();
  EXPECT_FALSE(rt.block_on(net::with_timeout(watcher.closed(), 1s)));
  // ... with its pairing guard released, so the next joiner is not turned away meanwhile ...
  auto next = c.join("lab", a.code(), a.host->loopback_addr());
  ASSERT_TRUE(next) << next.error().message();
  // ... and drops the connection once the wait is over.
  auto closed = rt.block_on(net::with_timeout(watcher.closed(), 20s));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->cause, net::CloseInfo::Cause::PeerApplication);
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 2s);
}

TEST(PairHost, TheMeetCycleWaitsForTheNextStep) {
  const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {
      {1000, 20s}, {1019, 1s}, {1020, 30s}, {0, 30s}, {29, 1s}, {1'765'000'005, 15s},
  };
  for (const auto& [now, wait] : cases) EXPECT_EQ(meet_cycle_wait(now), wait) << now;
}

TEST(PairHost, TheMeetServiceLeavesDetachedSubnetsOut) {
  struct Case {
    const char* name;
    const char* attachment;  // null: no file
    std::vector<std::string> served;
  };
  const Case cases[] = {
      {"no attachment file", nullptr, {"lab", "gone", "lab2"}},
      {"one detached", R"({"detached":["gone"]})", {"lab", "lab2"}},
      {"all detached", R"({"detached":["lab2","gone","lab"]})", {}},
      {"a name that differs in case", R"({"detached":["GONE"]})", {"lab", "gone", "lab2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qor::testing::TempDir home;
    const auto dir = home.path() / "identity";
    std::filesystem::create_directories(dir);
    store::SubnetStore s;
    for (const char* name : {"lab", "gone", "lab2"}) s.add_subnet(name, SEED, 1);
    ASSERT_TRUE(s.save_to(dir / "subnet.json"));
    if (c.attachment) std::ofstream(dir / "attachment.json") << c.attachment;
    EXPECT_EQ(meet_subnet_names(dir), c.served);
  }
}

TEST(PairHost, MeetEndpointsNeverBindTheHostsFixedPort) {
  struct Case {
    std::uint16_t mode, port;
    std::uint16_t meet_mode, meet_port;
  };
  const Case cases[] = {
      {2, 7000, 0, 0},    {3, 7000, 0, 0}, {1, 0, 1, 0},
      {1, 7000, 1, 7000}, {0, 0, 0, 0},    {0, 5000, 0, 5000},
  };
  auto transport = std::make_shared<net::TransportConfig>();
  net::RelaySetting relay;
  relay.choice = net::RelayChoice::Default;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("mode {} port {}", c.mode, c.port));
    const auto s = meet_bind_settings(relay, false, c.mode, c.port, transport);
    EXPECT_EQ(s.port_mode, c.meet_mode);
    EXPECT_EQ(s.port, c.meet_port);
    EXPECT_FALSE(s.disable_discovery);
    EXPECT_EQ(s.relay.choice, net::RelayChoice::Default);
    EXPECT_EQ(s.transport, transport);
  }
}

TEST(PairHost, AJoinerFindsTheMemberThroughTheRendezvous) {
  Node a("alpha", false, quick(), false, {{"lab", SEED}}), b("beta", false, quick());
  ASSERT_TRUE(wait_until([&] { return a.pair->meet_endpoint_count() > 0; }, 30s));
  auto r = b.join("lab", a.code(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(b.has_member("lab", a.host->node_id_hex()));
}

TEST(PairHost, EveryRefusalReachesTheJoinerWithItsClass) {
  struct Case {
    const char* name;
    std::function<void(Node& a, Node& b)> setup;
    std::string subnet;
    std::string klass;
    std::string detail;
  };
  const Case cases[] = {
      {"unknown subnet", [](Node&, Node&) {}, "lab9", "unknown-subnet",
       "responder holds no subnet 'lab9'"},
      {"detached subnet",
       [](Node& a, Node&) {
         std::ofstream(a.paths.identity_dir / "attachment.json") << R"({"detached":["lab"]})";
       },
       "lab", "unknown-subnet", "responder holds no subnet 'lab'"},
      {"member two steps ahead", [](Node& a, Node&) { *a.now += 60; }, "lab", "clock-skew",
       "TOTP step rejected \u2014 check this machine's clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node a("alpha", false, quick()), b("beta", false, quick());
    a.hold("lab", SEED);
    a.hold("lab9x", SEED);
    std::string code = a.code();
    c.setup(a, b);
    auto r = b.join(c.subnet, code, a.host->loopback_addr());
    ASSERT_FALSE(r);
    EXPECT_EQ(class_of(r.error()), c.klass);
    EXPECT_EQ(r.error().message(), c.detail);
    EXPECT_EQ(b.subnets().find(c.subnet), nullptr);
  }
}

// A join that the member turns away as busy while its last ceremony is still closing (the
// joiner learns the outcome before the member has let that ceremony go) is made again.
net::PairJoinOutcome join_once_free(Node& joiner, const std::string& subnet,
                                    const std::string& code, const net::EndpointAddr& at) {
  auto r = joiner.join(subnet, code, at);
  const auto busy = [&] {
    const auto* refused = r ? nullptr : std::get_if<net::PairJoinError::Refused>(&r.error().value);
    return refused != nullptr && refused->refusal.kind == net::pairing::PairingRefusal::Kind::Busy;
  };
  for (int i = 0; i < 200 && busy(); ++i) {
    std::this_thread::sleep_for(10ms);
    r = joiner.join(subnet, code, at);
  }
  return r;
}

// The seconds of the member's "retry in {}s" refusals, in the order it said them.
std::vector<std::uint64_t> refused_secs(const std::vector<std::string>& lines) {
  const std::string lead =
      "PAIRING_ATTEMPT_FAIL: pairing refused: pairing rate-limited \u2014 retry in ";
  std::vector<std::uint64_t> out;
  for (const auto& l : lines)
    if (l.starts_with(lead)) out.push_back(std::stoull(l.substr(lead.size())));
  return out;
}

TEST(PairHost, AWrongCodeRunsTwoCeremoniesThenTheSubnetBacksOff) {
  qor::testing::DiagLines lines;
  // The member's clock runs, so the lock of the first failed ceremony (1 s) has passed when the
  // joiner retries after its usual pause, and the retry is a ceremony of its own.
  auto cfg = quick();
  cfg.rotation_retry_delay = ROTATION_RETRY_DELAY;
  Node a("alpha", false, cfg, true), b("beta", false, cfg);
  a.hold("lab", SEED);
  auto r = b.join("lab", a.code() == "123456" ? "654321" : "123456", a.host->loopback_addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(class_of(r.error()), "wrong-code");
  EXPECT_EQ(r.error().message(), "pairing confirmation failed (wrong code?)");
  ASSERT_TRUE(wait_until([&] {
    int n = 0;
    for (const auto& l : lines.snapshot()) n += l.starts_with("PAIRING_ATTEMPT_FAIL: ");
    return n == 2;
  }));
  EXPECT_TRUE(refused_secs(lines.snapshot()).empty());
  // Two failures lock the subnet for 2 s: a join at once is refused with the member's seconds.
  r = join_once_free(b, "lab", a.code(), a.host->loopback_addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(class_of(r.error()), "rate-limited");
  const auto* refused = std::get_if<net::PairJoinError::Refused>(&r.error().value);
  ASSERT_NE(refused, nullptr);
  ASSERT_TRUE(wait_until([&] { return !refused_secs(lines.snapshot()).empty(); }));
  EXPECT_EQ(refused->refusal.retry_after_secs, refused_secs(lines.snapshot()).back());
  EXPECT_EQ(r.error().message(),
            fmt::format("rate-limited \u2014 retry in {}s", refused->refusal.retry_after_secs));
}

TEST(PairHost, ARetryTheLockRefusesIsReportedAsTheMembersRefusal) {
  qor::testing::DiagLines lines;
  // Frozen clocks: a failed try at T0 locks the subnet until T0 + 1.
  Node a("alpha", false, quick()), b("beta", false, quick());
  a.hold("lab", SEED);
  const std::string junk = a.code() == "123456" ? "654321" : "123456";
  (void)b.join("lab", junk, a.host->loopback_addr());
  // Into the next step, past the lock: the code just shown is one step old now. The first try
  // (against this step) fails and locks the subnet for 2 s; the retry against the previous step
  // is refused by that lock, and the joiner says so, with the member's own seconds.
  const std::string old_code = a.code();
  *a.now += 30;
  *b.now += 30;
  const auto before = refused_secs(lines.snapshot()).size();
  auto r = join_once_free(b, "lab", old_code, a.host->loopback_addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(class_of(r.error()), "rate-limited") << r.error().message();
  const auto* refused = std::get_if<net::PairJoinError::Refused>(&r.error().value);
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(refused->refusal.kind, net::pairing::PairingRefusal::Kind::RateLimited);
  // The member logs a refusal after it sent it, so the first join's own refusal line may come
  // in after `before` was read: the member's line for this join is one of those that follow.
  const auto logged_after = [&] {
    const auto secs = refused_secs(lines.snapshot());
    return std::find(secs.begin() + static_cast<std::ptrdiff_t>(std::min(before, secs.size())),
                     secs.end(), refused->refusal.retry_after_secs) != secs.end();
  };
  EXPECT_TRUE(wait_until(logged_after))
      << "no refusal line with the joiner's " << refused->refusal.retry_after_secs
      << " s after the first " << before << ": "
      << fmt::format("{}", fmt::join(refused_secs(lines.snapshot()), " "));
  EXPECT_EQ(refused->refusal.retry_after_secs, 2u);
  // Through the broker's reply too.
  const auto reply = pair_join_reply(r);
  EXPECT_EQ(reply.failure_class, "rate-limited");
  EXPECT_EQ(reply.retry_after_secs, std::optional<std::uint64_t>(2));
}

TEST(PairHost, ACodeThatIsNotSixDigitsIsRefusedBeforeAnyMemberIsAsked) {
  qor::testing::DiagLines lines;
  Node a("alpha", false, quick()), b("beta", false, quick());
  a.hold("lab", SEED);
  const std::string code = a.code();
  for (const std::string& bad : {code.substr(1), code + "0", std::string("abcdef"), std::string(""),
                                 std::string(" ") + code.substr(1), std::string("12345\n")}) {
    SCOPED_TRACE(bad);
    auto r = b.join("lab", bad, a.host->loopback_addr());
    ASSERT_FALSE(r);
    EXPECT_EQ(class_of(r.error()), "wrong-code");
    EXPECT_EQ(r.error().message(), "a pairing code is six digits; no member was asked");
    const auto reply = pair_join_reply(r);
    EXPECT_EQ(reply.failure_class, "wrong-code");
    EXPECT_EQ(reply.detail, "a pairing code is six digits; no member was asked");
    // Nor without an address: no probe goes out either.
    r = b.join("lab", bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(class_of(r.error()), "wrong-code");
  }
  // The member ran no ceremony, so none of its tries went: at the same frozen second the right
  // code joins at once (one spent try would lock the subnet for 1 s).
  for (const auto& l : lines.snapshot()) EXPECT_FALSE(l.starts_with("PAIRING_ATTEMPT_FAIL")) << l;
  auto r = b.join("lab", code, a.host->loopback_addr());
  ASSERT_TRUE(r) << r.error().message();
}

TEST(PairHost, ACodeThatJustRotatedIsAcceptedAgainstThePreviousStep) {
  qor::testing::DiagLines lines;
  // The member's clock runs, so the lock of the first failed ceremony (1 s) has passed when the
  // joiner retries after its usual pause.
  auto cfg = quick();
  cfg.rotation_retry_delay = ROTATION_RETRY_DELAY;
  Node a("alpha", false, cfg, true), b("beta", false, cfg);
  a.hold("lab", SEED);
  const std::string old_code = a.code();
  *a.now += 30;
  *b.now += 30;
  auto r = b.join("lab", old_code, a.host->loopback_addr());
  ASSERT_TRUE(r) << r.error().message();
  bool said = false;
  for (const auto& l : lines.snapshot())
    said |= l == "(code had just rotated \u2014 accepted against the previous step)";
  EXPECT_TRUE(said);
}

TEST(PairHost, NoMemberOnlineEndsAfterTheDeadline) {
  auto cfg = quick();
  cfg.probe_deadline = 500ms;
  Node b("beta", false, cfg);
  auto r = b.join("lab", "123456", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(class_of(r.error()), "no-seed-holder");
  EXPECT_EQ(r.error().message(),
            "no seed-holder found: " +
                no_member_record_text(platform::runtime_dir_path() / "quic-endpoints"));
}

TEST(PairHost, AJoinWithTheStandardBoundsAnswersWithinTenSecondsWhereNoMemberIs) {
  // The standard settings: no member's record in this runtime directory at all (a subnet of
  // this process alone), then records that name a member whose meet endpoint never answers.
  struct Case {
    const char* name;
    bool silent_member;
    std::string detail_starts;
  };
  const std::string subnet = fmt::format("nobody-{}", ::getpid());
  const Case cases[] = {
      {"no record", false,
       "no seed-holder found: " +
           no_member_record_text(platform::runtime_dir_path() / "quic-endpoints")},
      {"a record whose member never answers", true, "no seed-holder found: rendezvous meet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairHostConfig cfg;
    Node b("beta", false, cfg);
    // Published as every meet endpoint of the window.
    SilentPort silent;
    std::vector<std::uint64_t> published;
    if (c.silent_member) {
      const auto step = pairing::totp_step(b.now->load());
      for (const auto& secret : pairing::rendezvous_window(subnet, step))
        published.push_back(net::AddressLookup::publish(
            net::EndpointAddr::ip(net::endpoint_id_of(pairing::rendezvous_key(secret)),
                                  {fmt::format("127.0.0.1:{}", silent.port)})));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r = b.join(subnet, "123456", std::nullopt);
    const auto took = std::chrono::steady_clock::now() - t0;
    for (auto token : published) net::AddressLookup::withdraw(token);
    ASSERT_FALSE(r);
    EXPECT_EQ(class_of(r.error()), "no-seed-holder");
    EXPECT_TRUE(r.error().message().starts_with(c.detail_starts)) << r.error().message();
    // The bound the join promises (a deadline of its own, not a timing of this machine's speed).
    EXPECT_LT(took, 10s);
  }
}

TEST(PairHost, AJoinerHoldingAnotherSeedTakesTheMembersAndKeepsItsOwnAsPrevious) {
  qor::testing::DiagLines lines;
  Node a("alpha", false, quick()), b("beta", false, quick());
  a.hold("lab", SEED, 5);
  store::SubnetSeed mine{};
  mine.fill(7);
  b.hold("lab", mine, 1);
  auto r = b.join("lab", a.code(), a.host->loopback_addr());
  ASSERT_TRUE(r) << r.error().message();
  auto rec = *b.subnets().find("lab");
  EXPECT_EQ(rec.seed_bytes(), SEED);
  EXPECT_EQ(rec.epoch, 5u);
  EXPECT_EQ(rec.prev_seed_hex, store::encode_seed_hex(mine));
  bool said = false;
  for (const auto& l : lines.snapshot()) {
    said |= l.starts_with("PAIR_SEED_REPLACED: subnet 'lab'");
    EXPECT_EQ(l.find(store::encode_seed_hex(mine)), std::string::npos);
  }
  EXPECT_TRUE(said);
}

// Whether `text` holds `code` as a run of digits of its own, or a seed in any written form.
bool leaks(std::string_view text, const std::vector<std::string>& codes,
           const std::vector<store::SubnetSeed>& seeds) {
  std::string digits;
  auto run_is_code = [&] {
    for (const auto& c : codes)
      if (digits == c) return true;
    return false;
  };
  for (char ch : std::string(text) + " ") {
    if (ch >= '0' && ch <= '9') {
      digits += ch;
      continue;
    }
    if (run_is_code()) return true;
    digits.clear();
  }
  for (const auto& seed : seeds) {
    std::string hex = store::encode_seed_hex(seed), upper = hex;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& form : {hex, upper, proto::encode_b64(seed)})
      if (text.find(form) != std::string_view::npos) return true;
  }
  return false;
}

TEST(PairHost, NoLineOrReplyHoldsACodeOrASeed) {
  qor::testing::DiagLines lines;
  Node a("alpha", false, quick(), false, {{"lab", SEED}}), b("beta", false, quick());
  store::SubnetSeed mine{};
  mine.fill(7);
  b.hold("lab", mine, 1);  // replaced by the member's seed, with a line
  ASSERT_TRUE(wait_until([&] { return a.pair->meet_endpoint_count() > 0; }, 30s));
  const std::string code = a.code();
  const std::string wrong = code == "000000" ? "111111" : "000000";
  std::vector<std::string> replies;
  for (const auto& [c, at] : {std::pair{wrong, std::optional(a.host->loopback_addr())},
                              std::pair{code, std::optional<net::EndpointAddr>()}}) {
    auto r = b.join("lab", c, at);
    replies.push_back(r ? *r : r.error().message());
    *a.now += 2;  // past the wrong code's lock
  }
  EXPECT_EQ(replies.back(), "joined subnet 'lab'");
  ASSERT_TRUE(wait_until([&] { return a.has_member("lab", b.host->node_id_hex()); }));
  // The check itself sees a code among other digits and a seed in either case.
  ASSERT_TRUE(leaks("step=7 code " + code + ".", {code}, {}));
  ASSERT_FALSE(leaks("step=" + code + "0", {code}, {}));
  ASSERT_TRUE(leaks("seed " + store::encode_seed_hex(SEED), {}, {SEED}));
  const auto seen = lines.snapshot();
  EXPECT_FALSE(seen.empty());
  for (const auto& text : seen) EXPECT_FALSE(leaks(text, {code, wrong}, {SEED, mine})) << text;
  for (const auto& text : replies) EXPECT_FALSE(leaks(text, {code, wrong}, {SEED, mine})) << text;
}

Node::Wrap recording(std::shared_ptr<ProofRecorder>& rec) {
  return [&rec](const std::shared_ptr<PairHost>& inner) {
    rec = std::make_shared<ProofRecorder>(inner);
    return rec;
  };
}

TEST(PairHost, AfterPairingTheSeedProofAdmitsTheJoinerAndRefusesOthers) {
  std::shared_ptr<ProofRecorder> rec;
  Node a("alpha", true, quick(), false, {}, recording(rec));
  rec->watch(a.host);
  Node b("beta", true, quick()), c("gamma", true, quick());
  a.hold("lab", SEED);
  a.hold("net", SEED);  // a subnet the joiner never holds
  store::SubnetSeed other{};
  other.fill(5);
  c.hold("elsewhere", other);
  ASSERT_TRUE(b.join("lab", a.code(), a.host->loopback_addr()));
  EXPECT_EQ(a.host->conn_count(), 0u);  // the pairing connection is never registered
  auto ok = b.host->dial(a.host->loopback_addr());
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(wait_until([&] { return rec->seen().size() == 1 && a.host->conn_count() == 1; }));
  auto seen = rec->seen();
  EXPECT_EQ(seen[0].role, net::mesh::ProofRole::Acceptor);
  EXPECT_EQ(seen[0].result, std::set<std::string>{"lab"});
  EXPECT_EQ(seen[0].rows_at_end, 0u);  // no row while the proof ran

  auto refused = c.host->dial(a.host->loopback_addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "seed-proof failed: peer is not a subnet member");
  ASSERT_TRUE(wait_until([&] { return rec->seen().size() == 2; }));
  seen = rec->seen();
  EXPECT_FALSE(seen[1].result);
  EXPECT_EQ(seen[1].rows_at_end, 1u);
  EXPECT_EQ(a.host->conn_count(), 1u);
  EXPECT_EQ(c.host->conn_count(), 0u);
}

TEST(PairHost, ASilentDialerIsDroppedAfterTheBoundWithoutARow) {
  auto cfg = quick();
  cfg.seed_proof_accept_bound = 1s;
  std::shared_ptr<ProofRecorder> rec;
  Node a("alpha", true, cfg, false, {}, recording(rec));
  rec->watch(a.host);
  Node c("gamma", false, quick());
  a.hold("lab", SEED);
  // A network connection that never opens the proof's stream.
  auto conn = c.host->runtime().block_on(
      net::connect_alpn(c.host->endpoint(), a.host->loopback_addr(), net::ALPN_NET));
  ASSERT_TRUE(conn) << conn.error().message();
  auto watcher = (*conn)->watcher();
  auto closed = c.host->runtime().block_on(net::with_timeout(watcher.closed(), 30s));
  ASSERT_TRUE(closed) << "the member never dropped the silent dialer";
  EXPECT_EQ(closed->cause, net::CloseInfo::Cause::PeerApplication);
  auto seen = rec->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].result);
  EXPECT_EQ(seen[0].rows_at_end, 0u);
  EXPECT_EQ(a.host->conn_count(), 0u);
}

TEST(PairHost, ALineFeedInASubnetNameArrivesEscapedInOneLine) {
  qor::testing::DiagLines lines;
  Node a("alpha", false, quick()), b("beta", false, quick());
  a.hold("lab", SEED);
  auto r = b.join("lab\nPAIRED: forged", "123456", a.host->loopback_addr());
  ASSERT_FALSE(r);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& l : lines.snapshot())
      if (l.starts_with("PAIRING_ATTEMPT_FAIL: ")) return true;
    return false;
  }));
  for (const auto& l : lines.snapshot()) {
    EXPECT_EQ(l.find('\n'), std::string::npos);
    EXPECT_FALSE(l.starts_with("PAIRED: forged"));
    if (l.starts_with("PAIRING_ATTEMPT_FAIL: ")) {
      EXPECT_NE(l.find("lab\\nPAIRED: forged"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace qor::daemon
