// Pairing hosts that go away in the middle of their work, several joins at once, a node that
// must never pair with itself, a roster too large for one frame, and the re-keyed machine repair
// after a pairing: two to four network hosts with temporary homes over loopback QUIC.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "pairhost_test_support.hpp"
#include "qor/net/lookup.hpp"
#include "qor/net/pairing/rendezvous.hpp"
#include "qor/platform/file_lock.hpp"
#include "qor/testing/files.hpp"

namespace qor::daemon {
namespace {

using namespace pairtest;

using qor::testing::slurp;

std::set<std::string> peer_ids(const Node& n) {
  std::set<std::string> out;
  for (const auto& [id, addr] :
       store::PeerAddrStore::load(n.paths.identity_dir / "peer-addrs.json").addrs)
    out.insert(id);
  return out;
}

// A join that tries again while the member is busy with another ceremony, as a client would.
net::PairJoinOutcome join_past_busy(Node& n, const std::string& subnet, const std::string& code,
                                    const net::EndpointAddr& at) {
  for (int i = 0;; ++i) {
    auto r = n.join(subnet, code, at);
    const auto* refused = r ? nullptr : std::get_if<net::PairJoinError::Refused>(&r.error().value);
    if (refused == nullptr || refused->refusal != pairing::PairingRefusal::busy() || i == 200)
      return r;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(PairHostLifecycle, AHostDroppedDuringAMeetCycleLeavesNothingRunning) {
  const std::size_t threads_before = thread_baseline();
  std::shared_ptr<PairHost> pair;
  std::vector<net::EndpointId> meet_ids;
  {
    Node a("alpha", false, quick(), false, {{"lab", SEED}, {"lab2", SEED}});
    pair = a.pair;
    ASSERT_TRUE(wait_until([&] { return pair->meet_endpoint_count() == 2; }, 30s));
    const std::uint64_t step = pairing::totp_step(a.now->load());
    for (const char* s : {"lab", "lab2"})
      meet_ids.push_back(
          net::endpoint_id_of(pairing::rendezvous_key(pairing::rendezvous_secret(s, step))));
    for (const auto& id : meet_ids) EXPECT_FALSE(net::AddressLookup::find(id).empty());
    EXPECT_GT(pair->live_work(), 0u);
    // The node goes without stopping its pairing host first.
  }
  EXPECT_EQ(pair->meet_endpoint_count(), 0u);
  EXPECT_EQ(pair->live_work(), 0u);
  for (const auto& id : meet_ids) EXPECT_TRUE(net::AddressLookup::find(id).empty());
  pair.reset();
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 10s))
      << thread_count() << " threads, " << threads_before << " before";
}

TEST(PairHostLifecycle, AMemberDroppedDuringACeremonyEndsItsResponderAndTheConnection) {
  qor::testing::DiagLines lines;
  const std::size_t threads_before = thread_baseline();
  auto b = std::make_unique<Node>("beta", false, quick());
  net::ConnectionPtr silent;
  std::shared_ptr<PairHost> pair;
  {
    Node a("alpha", false, quick(), false, {{"lab", SEED}});
    pair = a.pair;
    ASSERT_TRUE(wait_until([&] { return pair->meet_endpoint_count() == 1; }, 30s));
    const std::size_t serving = pair->live_work();
    // A joiner that connects and never sends its Hello keeps the responder in its ceremony.
    auto c = b->host->runtime().block_on(
        net::connect_alpn(b->host->endpoint(), a.host->loopback_addr(), net::ALPN_PAIR));
    ASSERT_TRUE(c) << c.error().message();
    silent = *c;
    ASSERT_TRUE(wait_until([&] { return pair->live_work() > serving; }));
  }
  EXPECT_EQ(pair->live_work(), 0u);
  // Stopped, not timed out.
  for (const auto& l : lines.snapshot()) EXPECT_FALSE(l.starts_with("PAIRING_TIMEOUT")) << l;
  // The member's end closed the connection; the joiner's side sees it within the idle bound.
  auto closed = b->host->runtime().block_on(net::with_timeout(silent->closed(), 30s));
  EXPECT_TRUE(closed.has_value());
  silent.reset();
  b.reset();
  pair.reset();
  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads_before; }, 10s))
      << thread_count() << " threads, " << threads_before << " before";
}

TEST(PairHostLifecycle, StoppingThePairingHostFreesABlockedJoin) {
  SilentPort silent;
  Node other("alpha", false, quick());  // only for a valid id that is not ours
  const auto silent_addr = net::EndpointAddr::ip(other.host->endpoint()->id(),
                                                 {fmt::format("127.0.0.1:{}", silent.port)});
  struct Case {
    const char* name;
    std::optional<net::EndpointAddr> at;
  };
  const Case cases[] = {
      {"probing while no member is online", std::nullopt},
      {"dialling an address that never answers", silent_addr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = quick();
    cfg.probe_deadline = 120s;   // the join would wait two minutes
    cfg.connect_timeout = 120s;  // and the dial as long
    Node b("beta", false, cfg);
    ASSERT_TRUE(wait_until([&] { return b.pair->running_tasks() == 1; }));  // the meet service
    auto joined = std::async(std::launch::async, [host = b.host, at = c.at] {
      return host->pair_join("lab", "123456", at);
    });
    const bool blocked = wait_until([&] { return b.pair->running_tasks() == 2; });
    b.pair->stop();
    EXPECT_TRUE(blocked);
    ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
    auto r = joined.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(class_of(r.error()), "other");
    EXPECT_EQ(r.error().message(), "pairing stopped");
    EXPECT_EQ(b.pair->live_work(), 0u);
    // A stopped host refuses at once.
    r = b.join("lab", "123456", c.at);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pairing stopped");
  }
}

// Whether some holder waits for the lock on `path` (Linux lists blocked lock requests with "->").
bool someone_waits_for(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  std::ifstream in("/proc/locks");
  const std::string ino = fmt::format(":{} ", st.st_ino);
  for (std::string l; std::getline(in, l);)
    if (l.find("->") != std::string::npos && l.find(ino) != std::string::npos) return true;
  return false;
}

TEST(PairHostLifecycle, AJoinStoppedWhileItWaitsToSaveLeavesItsWorkWhole) {
  Node a("alpha", false, quick()), b("beta", false, quick());
  a.hold("lab", SEED);
  const auto lock_path = b.paths.identity_dir / "pairing.lock";
  auto lock = platform::FileLock::lock_exclusive(lock_path);
  ASSERT_TRUE(lock);
  std::optional<platform::FileLock> held(std::move(*lock));
  const std::string code = a.code();
  auto joined = std::async(std::launch::async,
                           [&, at = a.host->loopback_addr()] { return b.join("lab", code, at); });
  // The join has the member's Seed and waits for the home's lock to save it.
  ASSERT_TRUE(wait_until([&] { return someone_waits_for(lock_path); }, 30s));
  auto stopping = std::async(std::launch::async, [&] { b.pair->stop(); });
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
  auto r = joined.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pairing stopped");
  // The save goes on after its join's frame is gone: it owns everything it uses.
  held.reset();
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(b.pair->live_work(), 0u);
  ASSERT_NE(b.subnets().find("lab"), nullptr);
  EXPECT_EQ(b.subnets().find("lab")->seed_bytes(), SEED);
  EXPECT_TRUE(b.has_member("lab", a.host->node_id_hex()));
  EXPECT_TRUE(b.has_member("lab", b.host->node_id_hex()));
}

TEST(PairHostLifecycle, AMeetEndpointServesItsStepAndTheNextThenGoes) {
  qor::testing::DiagLines lines;
  const std::uint64_t s0 = pairing::totp_step(T0) + 1;
  // 28 s into each step the clock is moved to: every cycle waits 2 s.
  auto at = [](std::uint64_t step) { return step * 30 + 28; };
  Node a("alpha", false, quick(), false, {{"lab", SEED}}, {}, at(s0));
  auto alive = [](std::uint64_t step) {
    return !net::AddressLookup::find(net::endpoint_id_of(pairing::rendezvous_key(
                                         pairing::rendezvous_secret("lab", step))))
                .empty();
  };
  auto up = [&](std::uint64_t step) {
    for (const auto& l : lines.snapshot())
      if (l.starts_with(fmt::format("PAIR_MEET_UP:lab step={} ", step))) return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return up(s0); }, 30s));
  *a.now = at(s0 + 1);
  ASSERT_TRUE(wait_until([&] { return up(s0 + 1); }, 30s));
  // Through the cycle of the next step both are served.
  EXPECT_TRUE(alive(s0));
  EXPECT_EQ(a.pair->meet_endpoint_count(), 2u);
  *a.now = at(s0 + 2);
  ASSERT_TRUE(wait_until([&] { return up(s0 + 2); }, 30s));
  // The endpoint of the first step went at the end of that cycle's wait; the second's stays
  // through this one.
  EXPECT_TRUE(wait_until([&] { return !alive(s0); }, 1s));
  EXPECT_TRUE(alive(s0 + 1));
  EXPECT_EQ(a.pair->meet_endpoint_count(), 2u);
}

TEST(PairHostLifecycle, AMemberInAnotherCeremonyTurnsAJoinerAwayAsBusy) {
  Node a("alpha", false, quick()), b("beta", false, quick()), c("gamma", false, quick());
  a.hold("lab", SEED);
  // A joiner that never sends its Hello holds the member's one ceremony.
  auto held = c.host->runtime().block_on(
      net::connect_alpn(c.host->endpoint(), a.host->loopback_addr(), net::ALPN_PAIR));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(wait_until([&] { return a.pair->running_tasks() == 2; }));
  auto r = b.join("lab", a.code(), a.host->loopback_addr());
  ASSERT_FALSE(r);
  EXPECT_EQ(class_of(r.error()), "rate-limited");
  EXPECT_EQ(r.error().message(), "responder busy with another ceremony");
  const auto* refused = std::get_if<net::PairJoinError::Refused>(&r.error().value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->refusal, pairing::PairingRefusal::busy());
  EXPECT_EQ(b.subnets().find("lab"), nullptr);
}

TEST(PairHostLifecycle, AnAddressThatNeverAnswersEndsTheJoinWithinTheConnectBound) {
  SilentPort silent;
  auto cfg = quick();
  cfg.connect_timeout = 500ms;
  Node b("beta", false, cfg);
  Node a("alpha", false, quick());  // only for a valid id that is not ours
  auto at =
      net::EndpointAddr::ip(a.host->endpoint()->id(), {fmt::format("127.0.0.1:{}", silent.port)});
  auto r = b.join("lab", "123456", at);
  ASSERT_FALSE(r);
  EXPECT_EQ(class_of(r.error()), "no-seed-holder");
  EXPECT_EQ(r.error().message(), "no seed-holder found: connect failed: no answer within 500ms");
}

TEST(PairHostLifecycle, ConcurrentJoinsLoseNothing) {
  store::SubnetSeed seed1 = SEED, seed2{}, seed3{};
  seed2.fill(2);
  seed3.fill(3);
  Node a("alpha", false, quick()), b("beta", false, quick()), c("gamma", false, quick()),
      d("delta", false, quick());
  a.hold("lab1", seed1);
  a.hold("lab3", seed3);
  c.hold("lab2", seed2);
  const std::string gone1(64, '1'), gone2(64, '2');
  {
    auto r = a.roster();
    r.add_tombstone("lab1", gone1, "100");
    ASSERT_TRUE(r.save_to(a.paths.identity_dir / "roster.json"));
    auto rc = c.roster();
    rc.add_tombstone("lab2", gone2, "200");
    ASSERT_TRUE(rc.save_to(c.paths.identity_dir / "roster.json"));
  }
  const std::string code1 = a.code("lab1"), code2 = c.code("lab2"), code3 = a.code("lab3");
  auto b1 = std::async(std::launch::async,
                       [&] { return join_past_busy(b, "lab1", code1, a.host->loopback_addr()); });
  auto b2 = std::async(std::launch::async,
                       [&] { return join_past_busy(b, "lab2", code2, c.host->loopback_addr()); });
  auto d3 = std::async(std::launch::async,
                       [&] { return join_past_busy(d, "lab3", code3, a.host->loopback_addr()); });
  for (auto* f : {&b1, &b2, &d3}) {
    auto r = f->get();
    ASSERT_TRUE(r) << r.error().message();
  }
  const std::string A = a.host->node_id_hex(), B = b.host->node_id_hex(), C = c.host->node_id_hex(),
                    D = d.host->node_id_hex();

  // The joiners hold what they joined, with the members' seeds.
  EXPECT_EQ(b.subnets().find("lab1")->seed_bytes(), seed1);
  EXPECT_EQ(b.subnets().find("lab2")->seed_bytes(), seed2);
  EXPECT_EQ(d.subnets().find("lab3")->seed_bytes(), seed3);
  EXPECT_EQ(b.subnets().subnets.size(), 2u);
  // Every roster entry on every node that should have it.
  struct Entry {
    const Node* node;
    const char* subnet;
    std::string key;
  };
  const Entry entries[] = {
      {&b, "lab1", A}, {&b, "lab1", B}, {&b, "lab2", B}, {&b, "lab2", C},
      {&d, "lab3", A}, {&d, "lab3", D}, {&a, "lab3", D}, {&c, "lab2", B},
  };
  // A member records its joiner after the ceremony's last frame, so its entries may come a
  // moment after the joiner's answer: each is waited for with a bound.
  for (const auto& e : entries)
    EXPECT_TRUE(wait_until([&] { return e.node->has_member(e.subnet, e.key); }))
        << e.subnet << " " << e.key;
  ASSERT_TRUE(wait_until([&] { return a.has_member("lab1", B) && a.has_member("lab3", D); }));
  // The tombstones travelled with their subnets, and only there.
  EXPECT_TRUE(b.roster().is_tombstoned("lab1", gone1));
  EXPECT_TRUE(b.roster().is_tombstoned("lab2", gone2));
  EXPECT_EQ(b.roster().tombstones.size(), 2u);
  EXPECT_FALSE(d.roster().is_tombstoned("lab1", gone1));
  EXPECT_TRUE(a.roster().is_tombstoned("lab1", gone1));
  // Every peer address.
  EXPECT_EQ(peer_ids(b), (std::set<std::string>{A, C}));
  EXPECT_EQ(peer_ids(d), (std::set<std::string>{A}));
  ASSERT_TRUE(wait_until([&] { return peer_ids(a) == std::set<std::string>{B, D}; }));
  ASSERT_TRUE(wait_until([&] { return peer_ids(c) == std::set<std::string>{B}; }));
}

TEST(PairHostLifecycle, ANodeNeverPairsWithItself) {
  qor::testing::DiagLines lines;
  store::SubnetSeed mine{};
  mine.fill(9);
  {
    // Its own address is refused at once, without a ceremony.
    Node b("beta", false, quick(), false, {{"lab", mine}});
    auto r = b.join("lab", b.code(), b.host->loopback_addr());
    ASSERT_FALSE(r);
    EXPECT_EQ(class_of(r.error()), "no-seed-holder");
    EXPECT_EQ(r.error().message(),
              "no seed-holder found: the responder address is this node's own");
    // Alone in its subnet, its rendezvous finds only its own meet endpoints, which it skips.
    ASSERT_TRUE(wait_until([&] { return b.pair->meet_endpoint_count() == 1; }, 30s));
    r = b.join("lab", b.code(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(class_of(r.error()), "no-seed-holder");
    EXPECT_EQ(b.roster().members.size(), 0u);
  }
  for (const auto& l : lines.snapshot()) {
    EXPECT_FALSE(l.starts_with("PAIR_MEET_ANSWERED:")) << l;
    EXPECT_FALSE(l.starts_with("PAIRED:")) << l;
    EXPECT_FALSE(l.starts_with("PAIRING_ATTEMPT_FAIL:")) << l;
  }
  // Beside another member of the same subnet (whose meet endpoints share the ids), the
  // rendezvous reaches the other one.
  Node a("alpha", false, quick(), false, {{"lab", SEED}});
  Node b("beta", false, quick(), false, {{"lab", mine, 1}});
  ASSERT_TRUE(wait_until(
      [&] { return a.pair->meet_endpoint_count() == 1 && b.pair->meet_endpoint_count() == 1; },
      30s));
  auto r = b.join("lab", a.code(), std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(b.subnets().find("lab")->seed_bytes(), SEED);
  EXPECT_TRUE(b.has_member("lab", a.host->node_id_hex()));
  ASSERT_TRUE(wait_until([&] { return a.has_member("lab", b.host->node_id_hex()); }));
}

TEST(PairHostLifecycle, ARosterTooLargeForOneFrameIsCutToFit) {
  qor::testing::DiagLines lines;
  Node a("alpha", false, quick()), b("beta", false, quick());
  a.hold("lab", SEED);
  // About 600 bytes a member: 400 of them are far beyond one frame of 64 KiB.
  auto roster = a.roster();
  const std::string label(500, 'x');
  auto key = [](int i) {
    std::string k = fmt::format("{:064x}", i + 1);
    return k;
  };
  for (int i = 0; i < 400; ++i)
    roster.put_member("lab", key(i), label, "m", std::nullopt, std::to_string(1000 + i), 0);
  for (int i = 0; i < 50; ++i) roster.add_tombstone("lab", key(1000 + i), "5");
  ASSERT_TRUE(roster.save_to(a.paths.identity_dir / "roster.json"));

  auto r = b.join("lab", a.code(), a.host->loopback_addr());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(wait_until([&] {
    for (const auto& l : lines.snapshot())
      if (l.starts_with("PAIRING_ROSTER_CUT: subnet 'lab'")) return true;
    return false;
  }));
  const auto got = b.roster();
  std::size_t members = 0;
  std::uint64_t oldest = UINT64_MAX;
  for (const auto& m : got.members)
    if (m.subnet == "lab" && m.label == label) {
      ++members;
      oldest = std::min<std::uint64_t>(oldest, std::stoull(m.last_seen));
    }
  EXPECT_GT(members, 0u);
  EXPECT_LT(members, 400u);
  // The newest members went first; the member's own entry always.
  EXPECT_EQ(oldest, 1000u + 400u - members);
  EXPECT_TRUE(b.has_member("lab", a.host->node_id_hex()));
  // The member's roster itself is whole, with the joiner and its own entry added.
  ASSERT_TRUE(wait_until([&] { return a.has_member("lab", b.host->node_id_hex()); }));
  EXPECT_EQ(a.roster().members.size(), 400u + 2u);
  EXPECT_EQ(a.roster().tombstones.size(), 50u);
}

TEST(PairHostLifecycle, AMachineBackUnderANewKeyIsEvictedFromTheRegistry) {
  const std::string old_key(64, 'a');
  const std::string registry =
      R"({"by_id":{"i1":[{"node":")" + old_key +
      R"(","status":"Active","epoch":1,"node_label":"beta","machine_id":"id-beta"}]}})";
  struct Case {
    const char* name;
    bool intro;
  };
  for (const Case c : {Case{"with an introduction", true}, Case{"without one", false}}) {
    SCOPED_TRACE(c.name);
    qor::testing::DiagLines lines;
    auto cfg = quick();
    if (!c.intro) cfg.machine_id = std::optional<std::string>();
    Node a("alpha", false, quick()), b("beta", false, cfg);
    a.hold("lab", SEED);
    const auto reg_dir = a.paths.identity_dir / "registry";
    std::filesystem::create_directories(reg_dir);
    std::ofstream(reg_dir / "lab.json") << registry;
    auto r = b.join("lab", a.code(), a.host->loopback_addr());
    ASSERT_TRUE(r) << r.error().message();
    const std::string B = b.host->node_id_hex();
    ASSERT_TRUE(wait_until([&] { return a.has_member("lab", B); }));
    bool said = false;
    for (const auto& l : lines.snapshot())
      said |= l.starts_with("MACHINE_REKEYED:lab machine 'beta'");
    EXPECT_EQ(said, c.intro);
    EXPECT_EQ(a.roster().is_tombstoned("lab", old_key), c.intro);
    EXPECT_EQ(slurp(reg_dir / "lab.json").find(old_key) == std::string::npos, c.intro);
    EXPECT_FALSE(a.roster().is_tombstoned("lab", B));
  }
}

}  // namespace
}  // namespace qor::daemon
