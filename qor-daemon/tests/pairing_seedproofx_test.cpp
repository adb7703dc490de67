/*
 * Exercises the seed-proof exchange, in which a dialer and an acceptor show over one stream that
 * they hold the same subnet seeds, and the roster and rotation steps that follow the proofs. Most
 * exchange tests fill in an Exchange, call run() and then compare results, the frames captured
 * from each direction, and what the hooks recorded. Both sides run as coroutines on one io_context
 * over in-memory pipes, so no network or thread timing is involved. Either side can be replaced by
 * a script that sends frames a real side would not. The remaining tests call the framing, verdict
 * and step-frame codec functions directly.
 */
#include "qor/daemon/pairing/seedproofx.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "qor/proto/identity.hpp"
#include "qor/proto/json.hpp"
#include "support/memory_stream.hpp"

namespace qor::daemon {
namespace {

namespace mesh = net::mesh;
namespace pairing = net::pairing;
using mesh::ProofRole;
using mesh::SeedProofMessage;
using net::Bytes;
using net::PeerStanding;
using net::testing::Duplex;
using net::testing::MemoryPipe;
using platform::IoError;
using platform::IoKind;
using Result = std::optional<std::set<std::string>>;
using Names = std::set<std::string>;

// Generates a fresh identity for each call, so two parties built by default never share a key and
// tags bound to both keys differ from test to test.
pairing::PublicKeyBytes new_key() {
  return identity::public_key_bytes(identity::verifying_key_of(identity::generate_signing_key()));
}

// A 20-byte seed made of one repeated byte: equal fills mean equal seeds, and different fills mean
// seeds that cannot verify each other's tags.
Bytes seed_of(std::uint8_t fill) {
  return Bytes(20, fill);
}

// The default epoch of 2 matters to the scripted tests, which label hand-made proof entries with 2
// to match what the acceptor holds.
net::SubnetSeed held(std::string name, std::uint8_t fill, std::uint64_t epoch = 2) {
  return {std::move(name), seed_of(fill), epoch, std::nullopt};
}

// The arguments run current fill, current epoch, previous fill, previous epoch. For example
// ("lab", 2, 3, 1, 2) holds seed 2 at epoch 3 and still remembers seed 1 at epoch 2, which is
// exactly what held("lab", 1) holds.
net::SubnetSeed held_with_previous(std::string name, std::uint8_t fill, std::uint64_t epoch,
                                   std::uint8_t prev_fill, std::uint64_t prev_epoch) {
  return {std::move(name), seed_of(fill), epoch, net::PreviousSeed{seed_of(prev_fill), prev_epoch}};
}

// Gives the bytes expected on the wire for one frame: a four-byte length, most significant byte
// first, followed by the body. Tests alter this result to make damaged frames.
Bytes framed(pairing::ByteView body) {
  Bytes out;
  pairing::put_field(out, body);
  return out;
}

Bytes message(const SeedProofMessage& m) {
  return mesh::encode_message(m);
}

// The frame bodies one side wrote, in order.
std::vector<Bytes> frames_of(const Bytes& written) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  // Stops when fewer than four bytes remain, so a trailing piece of a length is ignored.
  while (pos + 4 <= written.size()) {
    const std::uint32_t n = pairing::get_u32(written.data() + pos);
    pos += 4;
    // A length whose body did not fully arrive is not counted as a frame. The frame counts in the
    // tests are therefore counts of complete frames.
    if (pos + n > written.size()) break;
    out.emplace_back(written.begin() + static_cast<std::ptrdiff_t>(pos),
                     written.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  return out;
}

std::optional<SeedProofMessage> decoded(const Bytes& body) {
  return mesh::decode_message(body);
}

// What a side's hooks were asked and handed.
struct HookLog {
  // Kept as a list in call order, so a subnet asked twice or out of order shows up in a
  // comparison.
  std::vector<std::string> standing_asked;
  int exports = 0;
  std::vector<RosterLists> merged;
  std::vector<RotationEntry> adopted;
};

// Filled by position throughout the tests: standings first, then the exported lists, which are
// themselves members first and tombstones second.
struct HookSetup {
  std::map<std::string, PeerStanding> standing;  // Member where not named
  RosterLists exported;
};

// Builds hooks that record into the shared log and answer from the setup. The lambdas copy the log
// pointer and the setup values, because the hooks are used long after this function and its
// parameters are gone.
net::MeshHooksRef hooks_for(const std::shared_ptr<HookLog>& log, HookSetup setup = {}) {
  auto h = std::make_shared<net::MeshHooks>();
  h->peer_standing = [log, standing = setup.standing](std::string_view subnet, std::string_view) {
    // Logged before the lookup, so a subnet that falls back to Member is recorded as well.
    log->standing_asked.emplace_back(subnet);
    auto it = standing.find(std::string(subnet));
    return it == standing.end() ? PeerStanding::Member : it->second;
  };
  // Ignores the subnet set it is called with and returns the whole list. Entries for subnets that
  // were not proved therefore reach the exchange, and a test can see that they are dropped there.
  h->export_roster = [log, lists = setup.exported](const std::set<std::string>&,
                                                   const nlohmann::ordered_json&) {
    ++log->exports;
    return lists;
  };
  h->merge_roster = [log](const std::vector<store::RosterEntry>& m,
                          const std::vector<store::Tombstone>& t) {
    log->merged.emplace_back(m, t);
  };
  h->adopt_seed = [log](std::string_view subnet, const Bytes& seed, std::uint64_t epoch) {
    // The string view is copied into a string because the log outlives the call.
    log->adopted.push_back({std::string(subnet), seed, epoch});
  };
  return h;
}

// The parameters run subnet then key, while the entry starts with the key and then the subnet.
// Swapping them would still compile, since both are strings.
store::RosterEntry member(std::string subnet, std::string key,
                          std::optional<json::Value> address = std::nullopt) {
  return {std::move(key),     std::move(subnet),      "label", "mid",
          std::move(address), "2026-01-01T00:00:00Z", 3};
}

// What one real side needs: its seeds, optional hooks and an identity. Null hooks are meaningful:
// the peer then counts as a member and the roster and rotation steps are left out.
struct Party {
  std::vector<net::SubnetSeed> seeds;
  net::MeshHooksRef hooks;
  pairing::PublicKeyBytes key = new_key();
};

// A side played by the test instead of the exchange.
using Script = std::function<asio::awaitable<void>(ProofStream&)>;

// The dialer and the acceptor over one in-memory stream; either side may be a script. A side
// that returns without finishing its half drops it, as a released QUIC stream does.
struct Exchange {
  // Scripts may hold references to these keys, so an Exchange must stay where it is from the
  // moment a script is set until run() returns.
  Party dialer, acceptor;
  Script dialer_script, acceptor_script;
  // Called on the pipes before either side starts, which lets a test arm a write failure that hits
  // from a chosen write onward.
  std::function<void(Duplex&)> tamper;

  // A scripted side leaves its result empty, so only the result of a real side says anything.
  Result dialer_result, acceptor_result;
  // True only if that side ended its sending half in an orderly way by itself, not when the
  // harness dropped it.
  bool dialer_finished = false, acceptor_finished = false;
  std::vector<Bytes> dialer_frames, acceptor_frames;

  // Fails a half that its side left open, so a peer still waiting to read gets a connection reset.
  // A half that was finished is left alone, so the peer sees a normal end of stream.
  static void dropped(MemoryPipe& pipe) {
    if (!pipe.finished()) pipe.fail(IoError::make(IoKind::ConnectionReset, "stream dropped"));
  }

  // Runs both sides to completion and fills in the results, flags and frames. It returns the
  // exchange itself so calls can be chained.
  Exchange& run() {
    asio::io_context io;
    Duplex d(io.get_executor());  // a: the dialer, b: the acceptor
    if (tamper) tamper(d);
    ProofStream ds{d.a_send(), d.a_recv()};
    ProofStream as{d.b_send(), d.b_recv()};
    // The two inputs mirror each other: each side's own key comes first and the peer's second.
    // Giving both the same order would make the sides disagree on who dialed, and the tags would
    // not match.
    const ProofInputs din{dialer.key, acceptor.key, dialer.seeds, dialer.hooks, nullptr};
    const ProofInputs ain{acceptor.key, dialer.key, acceptor.seeds, acceptor.hooks, nullptr};
    // The coroutine reaches its locals through the lambda's captures, so the lambda has to stay
    // alive while the coroutine runs. Holding it in a named variable until io.run() returns
    // ensures that; spawning a temporary would leave the captures dangling.
    auto dial_side = [&]() -> asio::awaitable<void> {
      if (dialer_script) {
        co_await dialer_script(ds);
      } else {
        dialer_result = co_await run_dialer(ds, din);
      }
      // Read before dropped() touches the pipe, so the flag reflects only what the side did.
      dialer_finished = d.a_to_b.finished();
      dropped(d.a_to_b);
    };
    auto accept_side = [&]() -> asio::awaitable<void> {
      if (acceptor_script) {
        co_await acceptor_script(as);
      } else {
        acceptor_result = co_await run_acceptor(as, ain);
      }
      acceptor_finished = d.b_to_a.finished();
      dropped(d.b_to_a);
    };
    asio::co_spawn(io, dial_side(), asio::detached);
    asio::co_spawn(io, accept_side(), asio::detached);
    // Returns once neither coroutine has work left. Only then are the written bytes complete and
    // the references held by both coroutines no longer needed.
    io.run();
    dialer_frames = frames_of(d.a_to_b.written());
    acceptor_frames = frames_of(d.b_to_a.written());
    return *this;
  }
};

// ---- Framing.

TEST(SeedProofFrames, ReadsRefuseEmptyOversizedAndCutFrames) {
  const Bytes max_body(SEED_PROOF_MAX_FRAME, 7);
  // fail_stream resets the pipe after the bytes are already in it. expect is the body that should
  // come back, with an empty optional for a refusal.
  struct Case {
    const char* name;
    Bytes wire;
    bool fail_stream;
    std::optional<Bytes> expect;
  };
  Bytes over = framed(max_body);
  // The largest body is 65536 bytes, whose length is written 00 01 00 00. Setting the last length
  // byte to 1 makes it 65537.
  over[3] = 1;  // length 65537
  // Supplies the extra byte, so the body is all there and the length limit is the only reason left
  // to refuse the frame.
  over.push_back(7);
  // Announces three bytes but carries two once the last is removed.
  Bytes cut = framed(Bytes{1, 2, 3});
  cut.pop_back();
  const Case cases[] = {
      {"one byte", framed(Bytes{9}), false, Bytes{9}},
      {"exactly the largest body", framed(max_body), false, max_body},
      {"length zero", Bytes{0, 0, 0, 0}, false, std::nullopt},
      {"one above the largest body", over, false, std::nullopt},
      {"body cut short by the end", cut, false, std::nullopt},
      {"length cut short by the end", Bytes{0, 0}, false, std::nullopt},
      {"nothing at all", Bytes{}, false, std::nullopt},
      {"stream error", framed(Bytes{9}), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryPipe pipe(io.get_executor());
    // Takes nothing in this test; a ProofStream simply needs a sending half.
    MemoryPipe back(io.get_executor());
    ProofStream s{back.sink(), pipe.source()};
    // The lambda is a temporary, but it lives until the end of this full expression.
    // run_until_done finishes the coroutine within it, so the captures stay valid.
    auto got = net::testing::run_until_done(io, [&]() -> asio::awaitable<std::optional<Bytes>> {
      (void)co_await pipe.sink().write_all(c.wire);
      (void)co_await pipe.sink().finish();
      // A complete frame is already waiting when the error is set, and the read is still expected
      // to fail: the stream error wins over buffered data.
      if (c.fail_stream) pipe.fail(IoError::make(IoKind::ConnectionReset, "reset"));
      co_return co_await read_proof_frame(s);
    }());
    EXPECT_EQ(got, c.expect);
    // The flag has to follow the outcome exactly, because later reads rely on it to know that the
    // stream position can no longer be trusted.
    EXPECT_EQ(s.read_failed, !c.expect.has_value());
  }
}

TEST(SeedProofFrames, NothingIsReadAfterAFailedRead) {
  asio::io_context io;
  MemoryPipe pipe(io.get_executor());
  MemoryPipe back(io.get_executor());
  ProofStream s{back.sink(), pipe.source()};
  Bytes wire = {0, 0, 0, 0};  // a refused length, then a good frame
  const Bytes good = framed(Bytes{5, 6});
  wire.insert(wire.end(), good.begin(), good.end());
  auto [first, second, rest] = net::testing::run_until_done(
      io, [&]() -> asio::awaitable<std::tuple<std::optional<Bytes>, std::optional<Bytes>, Bytes>> {
        (void)co_await pipe.sink().write_all(wire);
        (void)co_await pipe.sink().finish();
        auto a = co_await read_proof_frame(s);
        auto b = co_await read_proof_frame(s);
        // Reads the pipe directly, past the frame reader, to see what it left behind. After the
        // four refused length bytes the six bytes of the good frame must remain; a second read
        // that touched the stream would shorten them.
        auto left = co_await pipe.source().read_to_end(1024);
        co_return std::tuple{a, b, left ? *left : Bytes{}};
      }());
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(rest, good);  // the good frame is still unread
}

TEST(SeedProofFrames, WritesTheLengthThenTheBodyAndNeverAnOversizedBody) {
  struct Case {
    const char* name;
    std::size_t size;
    bool fail_stream;
    bool ok;
  };
  const Case cases[] = {
      {"small", 3, false, true},
      {"exactly the largest body", SEED_PROOF_MAX_FRAME, false, true},
      {"one above the largest body", SEED_PROOF_MAX_FRAME + 1, false, false},
      {"stream error", 3, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    MemoryPipe out(io.get_executor());
    MemoryPipe in(io.get_executor());
    // Set before the write starts, so not a single byte is accepted.
    if (c.fail_stream) out.fail(IoError::make(IoKind::BrokenPipe, "gone"));
    ProofStream s{out.sink(), in.source()};
    const Bytes body(c.size, 4);
    const bool ok = net::testing::run_until_done(io, write_proof_frame(s, body));
    EXPECT_EQ(ok, c.ok);
    // A body of 65537 bytes leaves the pipe empty. The size is checked before the length goes out,
    // otherwise the peer would be left with a length and no body behind it.
    EXPECT_EQ(out.written(), c.ok ? framed(body) : Bytes{});
  }
}

// ---- Verdicts and the result.

TEST(SeedProofVerdict, EveryStandingAndProofCombination) {
  using V = SubnetVerdict;
  // The proof flags say whether the peer's entries matched the current and the previous seed. The
  // standing then decides what such a match is worth.
  struct Row {
    PeerStanding standing;
    bool current_ok, previous_ok;
    V verdict;
  };
  // The full table of three standings by four proof outcomes. Excluded rejects everything, a
  // current proof gives Verified for the other two, and a previous proof alone gives Stale for
  // Member but Rejected for CurrentSeedOnly.
  const Row rows[] = {
      {PeerStanding::Member, true, true, V::Verified},
      {PeerStanding::Member, true, false, V::Verified},
      {PeerStanding::Member, false, true, V::Stale},
      {PeerStanding::Member, false, false, V::Rejected},
      {PeerStanding::Excluded, true, true, V::Rejected},
      {PeerStanding::Excluded, true, false, V::Rejected},
      {PeerStanding::Excluded, false, true, V::Rejected},
      {PeerStanding::Excluded, false, false, V::Rejected},
      {PeerStanding::CurrentSeedOnly, true, true, V::Verified},
      {PeerStanding::CurrentSeedOnly, true, false, V::Verified},
      {PeerStanding::CurrentSeedOnly, false, true, V::Rejected},
      {PeerStanding::CurrentSeedOnly, false, false, V::Rejected},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << int(r.standing) << r.current_ok << r.previous_ok);
    EXPECT_EQ(subnet_verdict(r.current_ok, r.previous_ok, r.standing), r.verdict);
  }
}

TEST(SeedProofVerdict, ResultIsAbsentOnlyWhenNothingVerifiedOrStale) {
  // The first list in the braces is the stale names and the second the verified ones.
  EXPECT_EQ(exchange_result({}), std::nullopt);
  EXPECT_EQ(exchange_result({{"lab"}, {}}), Names{});  // stale only: admitted, nothing verified
  // A stale name admits the peer but is not reported: with lab stale and net verified, only net
  // comes back.
  EXPECT_EQ(exchange_result({{"lab"}, {"net"}}), Names{"net"});
  EXPECT_EQ(exchange_result({{}, {"a", "b"}}), (Names{"a", "b"}));
}

TEST(SeedProofVerdict, AnEntryCountsOnlyUnderItsOwnEpoch) {
  const auto dk = new_key(), ak = new_key();
  const auto dn = make_nonce(), an = make_nonce();
  // The node holds seed 1 at epoch 5 and remembers seed 2 at epoch 4, so 5 and 4 are the only
  // epochs an entry can match.
  const SeedIndex index = {{"lab", held_with_previous("lab", 1, 5, 2, 4)}};
  auto contexts = build_contexts({"lab"}, index, dk, ak, dn, an);
  ASSERT_TRUE(contexts);
  const auto& c = contexts->front();
  // Makes a tag for any seed and epoch, deriving context and key from the same pair. The tag is
  // thus consistent in itself even for an epoch the node does not hold, which leaves the epoch
  // lookup as the only thing that can refuse it.
  const auto tag_for = [&](std::uint8_t fill, std::uint64_t epoch) {
    return mesh::proof_tag(seed_context(seed_of(fill), "lab", epoch, dk, ak, dn, an).context,
                           mesh::mesh_key(seed_of(fill), "lab", epoch), ProofRole::Dialer);
  };
  struct Case {
    const char* name;
    std::vector<mesh::ProofEntry> entries;
    bool current_ok, previous_ok;
  };
  // An entry's epoch picks the seed it is checked against. {4, tag_for(1, 5)} is compared with
  // seed 2 at epoch 4 and fails although the tag is valid for epoch 5, and {9, ...} matches
  // neither epoch, whatever its tag. The order of entries makes no difference.
  const Case cases[] = {
      {"current", {{5, tag_for(1, 5)}}, true, false},
      {"previous", {{4, tag_for(2, 4)}}, false, true},
      {"both", {{5, tag_for(1, 5)}, {4, tag_for(2, 4)}}, true, true},
      {"previous first", {{4, tag_for(2, 4)}, {5, tag_for(1, 5)}}, true, true},
      {"a good current tag under another epoch", {{9, tag_for(1, 5)}}, false, false},
      {"a tag that verifies under an epoch nobody holds", {{9, tag_for(1, 9)}}, false, false},
      {"the current seed's tag labelled as previous", {{4, tag_for(1, 5)}}, false, false},
      {"the role swapped",
       {{5, mesh::proof_tag(c.current.context, c.current.mesh_key, ProofRole::Acceptor)}},
       false,
       false},
      {"none", {}, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The first flag is for the current seed and the second for the previous one.
    EXPECT_EQ(verify_subnet(c, k.entries, ProofRole::Dialer),
              std::pair(k.current_ok, k.previous_ok));
  }
  // Proofs carry the current entry first, the previous second, and verify on the other side.
  const auto sent = build_proofs(c, ProofRole::Dialer);
  // Fatal on purpose, because the next lines index into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].epoch, 5u);
  EXPECT_EQ(sent[1].epoch, 4u);
  EXPECT_EQ(verify_subnet(c, sent, ProofRole::Dialer), std::pair(true, true));
  // A name the node does not hold gives no contexts at all.
  EXPECT_FALSE(build_contexts({"lab", "other"}, index, dk, ak, dn, an));
}

TEST(SeedProofVerdict, StandingIsAskedForEverySubnetWhateverTheProofsShowed) {
  auto log = std::make_shared<HookLog>();
  // Only b is excluded; a and c fall back to Member.
  auto hooks = hooks_for(log, {{{"b", PeerStanding::Excluded}}, {}});
  const auto dk = new_key(), ak = new_key();
  const auto dn = make_nonce(), an = make_nonce();
  const SeedIndex index = {{"a", held("a", 1)}, {"b", held("b", 2)}, {"c", held("c", 3)}};
  auto contexts = build_contexts({"a", "b", "c"}, index, dk, ak, dn, an);
  ASSERT_TRUE(contexts);
  std::vector<std::vector<mesh::ProofEntry>> peer;
  // The k-th proof list belongs to the k-th context. classify_subnets pairs them by position, so
  // this order has to be kept.
  for (const auto& c : *contexts) peer.push_back(build_proofs(c, ProofRole::Dialer));
  peer[2].clear();  // c: no proof
  // a proves its seed and is a member, so it is verified. b proves its seed too but is excluded,
  // and c sends no proof, so both are rejected and neither is stale.
  const auto out = classify_subnets(*contexts, peer, ProofRole::Dialer, "peer", hooks);
  EXPECT_EQ(out.verified, Names{"a"});
  EXPECT_TRUE(out.stale.empty());
  // c appears although it had already failed its proof, and b although its proof was good: the
  // question does not depend on the proofs.
  EXPECT_EQ(log->standing_asked, (std::vector<std::string>{"a", "b", "c"}));
  // Without hooks every peer is a member.
  EXPECT_EQ(standing_of(nullptr, "b", "peer"), PeerStanding::Member);
}

// ---- The exchange, both sides real.

TEST(SeedProofExchange, OutcomesOfTwoRealSides) {
  // dialer_standing affects only how the dialer judges the acceptor. The two expected results are
  // separate because each side reaches its own verdict and they may differ.
  struct Case {
    const char* name;
    std::vector<net::SubnetSeed> dialer, acceptor;
    std::map<std::string, PeerStanding> dialer_standing;
    Result dialer_gets, acceptor_gets;
  };
  // In the rotated cases the dialer has seed 2 at epoch 3 and seed 1 at epoch 2, the acceptor only
  // seed 1 at epoch 2. The acceptor's entry matches the dialer's previous seed, so the dialer gets
  // a stale lab: Names{}, present but empty. The dialer also sends an entry for epoch 2, which is
  // the acceptor's current one, so the acceptor gets a verified lab. A stricter standing turns the
  // dialer's result into nothing without changing the acceptor's.
  const Case cases[] = {
      {"one common subnet", {held("lab", 1)}, {held("lab", 1)}, {}, Names{"lab"}, Names{"lab"}},
      {"no common subnet", {held("lab", 1)}, {held("net", 1)}, {}, std::nullopt, std::nullopt},
      {"the dialer holds nothing", {}, {held("lab", 1)}, {}, std::nullopt, std::nullopt},
      {"repeats and strangers",
       {held("b", 2), held("a", 1), held("b", 2), held("c", 3)},
       {held("a", 1), held("b", 2), held("d", 4)},
       {},
       Names{"a", "b"},
       Names{"a", "b"}},
      {"a wrong seed rejects that subnet only",
       {held("a", 1), held("b", 2)},
       {held("a", 1), held("b", 9)},
       {},
       Names{"a"},
       Names{"a"}},
      {"every subnet wrong", {held("a", 1)}, {held("a", 9)}, {}, std::nullopt, std::nullopt},
      {"the same seed under another epoch",
       {held("lab", 1, 3)},
       {held("lab", 1, 4)},
       {},
       std::nullopt,
       std::nullopt},
      {"the later of two entries with one name counts",
       {held("lab", 9), held("lab", 1)},
       {held("lab", 1)},
       {},
       Names{"lab"},
       Names{"lab"}},
      // The dialer rotated: the acceptor proves only the dialer's previous seed.
      {"peer holds only the previous seed",
       {held_with_previous("lab", 2, 3, 1, 2)},
       {held("lab", 1, 2)},
       {},
       Names{},
       Names{"lab"}},
      {"previous seed, current seed only",
       {held_with_previous("lab", 2, 3, 1, 2)},
       {held("lab", 1, 2)},
       {{"lab", PeerStanding::CurrentSeedOnly}},
       std::nullopt,
       Names{"lab"}},
      {"previous seed, excluded",
       {held_with_previous("lab", 2, 3, 1, 2)},
       {held("lab", 1, 2)},
       {{"lab", PeerStanding::Excluded}},
       std::nullopt,
       Names{"lab"}},
      {"both rotated alike",
       {held_with_previous("lab", 2, 3, 1, 2)},
       {held_with_previous("lab", 2, 3, 1, 2)},
       {},
       Names{"lab"},
       Names{"lab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x;
    x.dialer.seeds = c.dialer;
    x.acceptor.seeds = c.acceptor;
    auto log = std::make_shared<HookLog>();
    // Without a listed standing the hooks stay null, so those cases cover the bare proof exchange.
    if (!c.dialer_standing.empty()) x.dialer.hooks = hooks_for(log, {c.dialer_standing, {}});
    x.run();
    EXPECT_EQ(x.dialer_result, c.dialer_gets);
    EXPECT_EQ(x.acceptor_result, c.acceptor_gets);
    // Holds for the refused outcomes too: finding no common seed is an ordinary end, and the
    // stream is finished, not dropped.
    EXPECT_TRUE(x.dialer_finished);
    EXPECT_TRUE(x.acceptor_finished);
  }
}

TEST(SeedProofExchange, AgreedNamesAreSortedByteWiseAndProvedInThatOrder) {
  Exchange x;
  // The names are out of order, b is repeated, and B differs from b only in case. Byte-wise, B
  // (0x42) comes before a (0x61), which a case-insensitive sort would not give.
  x.dialer.seeds = {held("b", 2), held("a", 1), held("b", 2), held("c", 3), held("B", 5)};
  x.acceptor.seeds = {held("a", 1), held("b", 2), held("d", 4), held("B", 5)};
  x.run();
  EXPECT_EQ(x.acceptor_result, (Names{"B", "a", "b"}));
  ASSERT_EQ(x.dialer_frames.size(), 4u);  // the offer and three proofs
  ASSERT_EQ(x.acceptor_frames.size(), 4u);
  auto d_offer = decoded(x.dialer_frames[0]);
  auto a_offer = decoded(x.acceptor_frames[0]);
  ASSERT_TRUE(d_offer && a_offer);
  const auto& offered = std::get<SeedProofMessage::Offer>(d_offer->value);
  const auto& agreed = std::get<SeedProofMessage::Offer>(a_offer->value);
  // The offer keeps the held order and its repeats; sorting and removing duplicates happen in the
  // acceptor's reply, whose list fixes the order of the proofs.
  EXPECT_EQ(offered.subnets, (std::vector<std::string>{"b", "a", "b", "c", "B"}));
  EXPECT_EQ(agreed.subnets, (std::vector<std::string>{"B", "a", "b"}));
  // Each side's k-th proof is for the k-th agreed name.
  const SeedIndex index = {{"a", held("a", 1)}, {"b", held("b", 2)}, {"B", held("B", 5)}};
  // Rebuilds the contexts from the nonces found in the captured offers, with the dialer's key and
  // nonce ahead of the acceptor's. The frames are thereby checked independently of what the two
  // sides concluded.
  auto contexts = build_contexts(agreed.subnets, index, x.dialer.key, x.acceptor.key, offered.nonce,
                                 agreed.nonce);
  ASSERT_TRUE(contexts);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(agreed.subnets[i]);
    // Frame 0 is the offer, so the proof for name i is frame i + 1.
    auto dp = decoded(x.dialer_frames[1 + i]);
    auto ap = decoded(x.acceptor_frames[1 + i]);
    ASSERT_TRUE(dp && ap);
    const auto& de = std::get<SeedProofMessage::Proofs>(dp->value).entries;
    const auto& ae = std::get<SeedProofMessage::Proofs>(ap->value).entries;
    // The second flag is false because no seed here has a previous one. Each side's entries verify
    // only under that side's own role.
    EXPECT_EQ(verify_subnet((*contexts)[i], de, ProofRole::Dialer), std::pair(true, false));
    EXPECT_EQ(verify_subnet((*contexts)[i], ae, ProofRole::Acceptor), std::pair(true, false));
  }
}

TEST(SeedProofExchange, NoCommonSubnetAnswersAnEmptyOfferAndFinishes) {
  Exchange x;
  x.dialer.seeds = {held("lab", 1)};
  x.acceptor.seeds = {held("net", 1)};
  x.run();
  ASSERT_EQ(x.acceptor_frames.size(), 1u);
  auto reply = decoded(x.acceptor_frames[0]);
  ASSERT_TRUE(reply);
  // The acceptor answers with an empty offer instead of staying silent, so the dialer learns the
  // outcome from a message and not from a broken stream.
  EXPECT_TRUE(std::get<SeedProofMessage::Offer>(reply->value).subnets.empty());
  EXPECT_EQ(x.dialer_frames.size(), 1u);  // the offer only
  EXPECT_TRUE(x.acceptor_finished);
  EXPECT_TRUE(x.dialer_finished);
}

TEST(SeedProofExchange, AnOfferTooLargeForOneFrameIsNeverWritten) {
  Exchange x;
  // 300 names of at least 250 bytes come to 75,000 bytes or more, above the 65,536 a frame may
  // carry. The number on the end keeps the names distinct.
  for (int i = 0; i < 300; ++i)
    x.dialer.seeds.push_back(held(std::string(250, 'a') + std::to_string(i), 1));
  x.acceptor.seeds = {held("lab", 1)};
  x.run();
  EXPECT_FALSE(x.dialer_result);
  EXPECT_FALSE(x.acceptor_result);
  EXPECT_TRUE(x.dialer_frames.empty());
  // The acceptor speaks only in reply to an offer, so with none received it writes nothing either.
  EXPECT_TRUE(x.acceptor_frames.empty());
}

TEST(SeedProofExchange, AFailedWriteEndsEitherSide) {
  for (bool dialer_fails : {true, false}) {
    // With 0 the side's offer fails; with 1 the offer gets out and its proof fails. The frame
    // count below equals this number only because a frame, length and body together, goes out in a
    // single write.
    for (std::size_t ok_writes : {0u, 1u}) {
      SCOPED_TRACE(::testing::Message() << (dialer_fails ? "dialer" : "acceptor") << ok_writes);
      Exchange x;
      x.dialer.seeds = x.acceptor.seeds = {held("lab", 1)};
      x.tamper = [&](Duplex& d) {
        (dialer_fails ? d.a_to_b : d.b_to_a)
            .fail_write_after(ok_writes, IoError::make(IoKind::BrokenPipe, "gone"));
      };
      x.run();
      // Only the side whose write failed is checked.
      EXPECT_FALSE(dialer_fails ? x.dialer_result : x.acceptor_result);
      EXPECT_EQ((dialer_fails ? x.dialer_frames : x.acceptor_frames).size(), ok_writes);
    }
  }
}

// ---- The exchange against a scripted peer.

using AfterProofs = std::function<std::vector<Bytes>(const std::vector<SubnetContexts>&)>;

// The keys by reference: GCC 12 cannot copy an array parameter into a coroutine frame.
asio::awaitable<void> play_dialer(ProofStream& s, std::vector<net::SubnetSeed> mine,
                                  const pairing::PublicKeyBytes& own,
                                  const pairing::PublicKeyBytes& peer, AfterProofs after) {
  const mesh::ProofNonce nonce = make_nonce();
  // The names go out in the order given, repeats included, as a real dialer sends them.
  SeedProofMessage::Offer offer{nonce, {}};
  for (const auto& m : mine) offer.subnets.push_back(m.name);
  const Bytes offer_body = message({offer});
  (void)co_await write_proof_frame(s, offer_body);
  auto reply = co_await read_proof_frame(s);
  // A missing frame, an undecodable body and a message of another kind all end as a null agreed,
  // so the script carries on without contexts instead of stopping.
  auto m = reply ? decoded(*reply) : std::nullopt;
  const auto* agreed = m ? std::get_if<SeedProofMessage::Offer>(&m->value) : nullptr;
  std::vector<SubnetContexts> contexts;
  if (agreed) {
    SeedIndex index;
    // A later entry replaces an earlier one of the same name, the same rule the real exchange
    // follows.
    for (const auto& x : mine) index.insert_or_assign(x.name, x);
    // Stays empty if the reply names something outside `mine`.
    if (auto c = build_contexts(agreed->subnets, index, own, peer, offer.nonce, agreed->nonce))
      contexts = *c;
  }
  // The callbacks that use the first context rely on the offer and reply having succeeded; with an
  // empty list there is nothing to index.
  const std::vector<Bytes> bodies = after(contexts);
  // Four zero bytes, a length of zero that the reader turns down. It is written straight to the
  // stream because it is not a frame with a body.
  const Bytes refused_length(4, 0);
  for (const auto& body : bodies) {
    if (body.empty()) {
      (void)co_await s.send.write_all(refused_length);
    } else {
      (void)co_await write_proof_frame(s, body);
    }
  }
  (void)co_await s.send.finish();
}

// Offers the names of `mine`, reads the reply and writes the frames `after` makes of the agreed
// contexts, then finishes. An empty body goes out as a refused length.
// The keys must outlive the script.
Script scripted_dialer(std::vector<net::SubnetSeed> mine, const pairing::PublicKeyBytes& own,
                       const pairing::PublicKeyBytes& peer, AfterProofs after) {
  // This lambda is not a coroutine itself. It hands copies of the seeds and the callback to
  // play_dialer, whose frame then owns them, and only the keys stay references.
  return [=, &own, &peer](ProofStream& s) { return play_dialer(s, mine, own, peer, after); };
}

Bytes proofs_body(std::vector<mesh::ProofEntry> entries) {
  return message({SeedProofMessage::Proofs{std::move(entries)}});
}

// The tag an honest dialer would send for its current seed, ready to be placed in entries that are
// malformed in some other way.
mesh::ProofTag dialer_tag(const SubnetContexts& c) {
  return mesh::proof_tag(c.current.context, c.current.mesh_key, ProofRole::Dialer);
}

TEST(SeedProofExchange, AcceptorRefusesEveryMalformedProof) {
  using Make = std::function<std::vector<Bytes>(const std::vector<SubnetContexts>&)>;
  // after produces the frames that follow the offer; expect is the real acceptor's result.
  struct Case {
    const char* name;
    Make after;
    Result expect;
  };
  // The acceptor holds seed 1 at epoch 2, so entries labelled 2 are the ones it can check. Apart
  // from the first two cases the single agreed subnet fails, which leaves no name to report and
  // hence no result.
  const Case cases[] = {
      {"good proofs",
       [](const auto& c) {
         return std::vector<Bytes>{proofs_body(build_proofs(c[0], ProofRole::Dialer))};
       },
       Names{"lab"}},
      {"a wrong entry before the good one",
       [](const auto& c) {
         // The first entry has the right epoch but a tag that does not match. Checking must go on
         // to the second one.
         return std::vector<Bytes>{proofs_body({{2, mesh::ProofTag{}}, {2, dialer_tag(c[0])}})};
       },
       Names{"lab"}},
      {"the good tag under an epoch the acceptor does not hold",
       [](const auto& c) {
         // The tag is right for epoch 2, but the label 9 selects no seed the acceptor holds.
         return std::vector<Bytes>{proofs_body({{9, dialer_tag(c[0])}})};
       },
       std::nullopt},
      {"three entries",
       [](const auto& c) {
         // Each of the three entries would verify alone, so the number of entries is the only
         // ground for refusal: a side has at most a current and a previous seed to prove.
         auto t = dialer_tag(c[0]);
         return std::vector<Bytes>{proofs_body({{2, t}, {2, t}, {2, t}})};
       },
       std::nullopt},
      {"no entries", [](const auto&) { return std::vector<Bytes>{proofs_body({})}; }, std::nullopt},
      {"a reserved message",
       [](const auto&) { return std::vector<Bytes>{message({SeedProofMessage::Reserved0{}})}; },
       std::nullopt},
      {"a second offer",
       [](const auto&) { return std::vector<Bytes>{message({SeedProofMessage::Offer{}})}; },
       std::nullopt},
      {"a malformed body",
       [](const auto&) {
         return std::vector<Bytes>{Bytes{0xee, 1, 2}};
       },
       std::nullopt},
      {"a refused length", [](const auto&) { return std::vector<Bytes>{Bytes{}}; }, std::nullopt},
      {"no proofs at all", [](const auto&) { return std::vector<Bytes>{}; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x;
    x.acceptor.seeds = {held("lab", 1)};
    x.dialer_script = scripted_dialer({held("lab", 1)}, x.dialer.key, x.acceptor.key, c.after);
    x.run();
    EXPECT_EQ(x.acceptor_result, c.expect);
  }
}

// Reads the dialer's offer and answers with `reply` (built from the offered names), then
// finishes without proofs.
asio::awaitable<void> play_acceptor(ProofStream& s,
                                    std::function<Bytes(const std::vector<std::string>&)> reply) {
  auto first = co_await read_proof_frame(s);
  auto m = first ? decoded(*first) : std::nullopt;
  const auto* offer = m ? std::get_if<SeedProofMessage::Offer>(&m->value) : nullptr;
  // Stays empty if no offer could be read, so the reply is sent in that case too.
  std::vector<std::string> offered;
  if (offer) offered = offer->subnets;
  const Bytes body = reply(offered);
  (void)co_await write_proof_frame(s, body);
  (void)co_await s.send.finish();
}

Script scripted_acceptor(std::function<Bytes(const std::vector<std::string>&)> reply) {
  // Passes the callback by value, so the coroutine's frame keeps its own copy.
  return [=](ProofStream& s) { return play_acceptor(s, reply); };
}

TEST(SeedProofExchange, DialerRefusesABadReplyBeforeAnyProof) {
  // Gives each reply a fresh nonce, so it is well formed and only its list of names can be at
  // fault.
  const auto offer_of = [](std::vector<std::string> names) {
    return message({SeedProofMessage::Offer{make_nonce(), std::move(names)}});
  };
  struct Case {
    const char* name;
    std::function<Bytes(const std::vector<std::string>&)> reply;
  };
  // The first reply includes lab, which the dialer did offer: one acceptable name does not rescue
  // a reply that also contains a foreign one.
  const Case cases[] = {
      {"a name the dialer did not offer",
       [&](const auto&) {
         return offer_of({"lab", "zzz"});
       }},
      {"no names", [&](const auto&) { return offer_of({}); }},
      {"proofs instead of an offer", [](const auto&) { return proofs_body({}); }},
      {"a reserved message", [](const auto&) { return message({SeedProofMessage::Reserved1{}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange x;
    x.dialer.seeds = {held("lab", 1)};
    x.acceptor_script = scripted_acceptor(c.reply);
    x.run();
    EXPECT_FALSE(x.dialer_result);
    EXPECT_EQ(x.dialer_frames.size(), 1u);  // the offer, no proofs
  }
}

// ---- The roster and rotation steps.

TEST(SeedProofSteps, WithoutHooksNoStepFrameCrosses) {
  Exchange x;
  x.dialer.seeds = x.acceptor.seeds = {held("lab", 1)};
  x.run();
  EXPECT_EQ(x.dialer_result, Names{"lab"});
  // The offer and the proof for the one agreed subnet. With hooks on both sides a roster and a
  // rotation frame follow, making four.
  EXPECT_EQ(x.dialer_frames.size(), 2u);
  EXPECT_EQ(x.acceptor_frames.size(), 2u);
}

TEST(SeedProofSteps, RostersAreSwappedForProvedSubnetsAndEmptyRotationsStillFlow) {
  auto dlog = std::make_shared<HookLog>(), alog = std::make_shared<HookLog>();
  // Half of these entries are for "other", which neither side offers, to show that the lists are
  // cut down to the proved subnets.
  const RosterLists from_dialer = {
      {member("lab", "d1", json::Value::object({{"id", "x"}})), member("other", "d2")},
      {{"t1", "lab", "s1"}, {"t2", "other", "s2"}}};
  const RosterLists from_acceptor = {{member("lab", "a1")}, {}};
  Exchange x;
  x.dialer.seeds = x.acceptor.seeds = {held("lab", 1)};
  x.dialer.hooks = hooks_for(dlog, {{}, from_dialer});
  x.acceptor.hooks = hooks_for(alog, {{}, from_acceptor});
  x.run();
  EXPECT_EQ(x.dialer_result, Names{"lab"});
  EXPECT_EQ(x.acceptor_result, Names{"lab"});
  ASSERT_EQ(x.dialer_frames.size(), 4u);  // offer, proofs, roster, rotation
  ASSERT_EQ(x.acceptor_frames.size(), 4u);
  // A rotation count of zero. The frame is sent even with nothing to hand over, because the peer
  // expects one in this place.
  EXPECT_EQ(x.dialer_frames[3], (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(x.acceptor_frames[3], (Bytes{0, 0, 0, 0}));
  ASSERT_EQ(alog->merged.size(), 1u);
  EXPECT_EQ(alog->merged[0].first, std::vector{from_dialer.first[0]});  // "other" is dropped
  EXPECT_EQ(alog->merged[0].second, std::vector{from_dialer.second[0]});
  ASSERT_EQ(dlog->merged.size(), 1u);
  EXPECT_EQ(dlog->merged[0], from_acceptor);
  EXPECT_TRUE(dlog->adopted.empty());
  EXPECT_TRUE(alog->adopted.empty());
}

TEST(SeedProofSteps, ANewerSeedReachesThePeerThatProvedTheOlderOne) {
  auto dlog = std::make_shared<HookLog>(), alog = std::make_shared<HookLog>();
  Exchange x;
  // The dialer moved lab from seed 1 at epoch 2 to seed 2 at epoch 3, and the acceptor still has
  // the old one. net is the same on both sides and gives the dialer something verified.
  x.dialer.seeds = {held_with_previous("lab", 2, 3, 1, 2), held("net", 5)};
  x.acceptor.seeds = {held("lab", 1, 2), held("net", 5)};
  x.dialer.hooks = hooks_for(dlog, {{}, {{member("lab", "d1")}, {}}});
  x.acceptor.hooks = hooks_for(alog, {{}, {{member("lab", "a1"), member("net", "a2")}, {}}});
  x.run();
  EXPECT_EQ(x.dialer_result, Names{"net"});  // lab is stale on the dialer's side
  EXPECT_EQ(x.acceptor_result, (Names{"lab", "net"}));
  ASSERT_EQ(alog->adopted.size(), 1u);
  // The dialer found lab stale and so sent its current seed, 2 at epoch 3, not the previous one
  // that the acceptor had proved.
  EXPECT_EQ(alog->adopted[0], (RotationEntry{"lab", seed_of(2), 3}));
  // The acceptor verified both names and found nothing stale, so it had no seed to pass on.
  EXPECT_TRUE(dlog->adopted.empty());
  // A stale subnet's roster entries are still taken in.
  ASSERT_EQ(dlog->merged.size(), 1u);
  EXPECT_EQ(dlog->merged[0].first.size(), 2u);
}

// Writes a one-member roster by hand so that the address can be text which is not valid JSON,
// something encode_roster_frame cannot be given. The layout is a member count, then the
// length-prefixed fields, a 64-bit number and a tombstone count.
Bytes raw_roster(std::string_view address) {
  Bytes out;
  pairing::put_u32(out, 1);
  for (std::string_view f : {"k", "lab", "label", "mid"})
    pairing::put_field(out, pairing::as_bytes(f));
  pairing::put_field(out, pairing::as_bytes(address));
  pairing::put_field(out, pairing::as_bytes("seen"));
  pairing::put_u64(out, 1);
  // The tombstone count. It must be present even when it is zero.
  pairing::put_u32(out, 0);
  return out;
}

TEST(SeedProofSteps, TheAcceptorTakesOnlyWhatItCanUseAndAlwaysAnswers) {
  const Bytes seed9 = seed_of(9);
  // Mixes a proved and an unproved subnet; only the lab entry may reach the adopt hook, as "other"
  // was never agreed.
  const Bytes rotation = encode_rotation_frame({{"lab", seed9, 7}, {"other", seed9, 8}});
  const Bytes roster =
      encode_roster_frame({member("lab", "k1"), member("other", "k2")}, {{"t", "other", "s"}});
  struct Case {
    const char* name;
    std::vector<Bytes> steps;    // after the proofs; an empty body is a refused length
    std::size_t merged_members;  // merge calls carry this many members; none when npos
    std::vector<RotationEntry> adopted;
  };
  // Marks the cases in which the merge hook must not be called at all, which is different from a
  // call with no members.
  const auto npos = std::string::npos;
  // The two steps stand apart: a malformed roster is discarded whole and the rotation behind it is
  // still used, and the other way round. A refused length is different, since it fails the stream
  // for reading and takes the later frames with it.
  const Case cases[] = {
      {"roster and rotation", {roster, rotation}, 1, {{"lab", seed9, 7}}},
      {"an address that is not JSON", {raw_roster("{bad"), rotation}, npos, {{"lab", seed9, 7}}},
      {"an address that is JSON", {raw_roster("{\"id\":1}"), rotation}, 1, {{"lab", seed9, 7}}},
      {"a roster with a byte after its last tombstone",
       {[&] {
          Bytes b = roster;
          b.push_back(0);
          return b;
        }(),
        rotation},
       npos,
       {{"lab", seed9, 7}}},
      {"a rotation frame with a byte too many",
       {roster,
        [&] {
          Bytes b = rotation;
          b.push_back(0);
          return b;
        }()},
       1,
       {}},
      // After the refused length nothing more is read, so the good rotation behind it is not.
      {"a refused length before the rotation", {Bytes{}, rotation}, npos, {}},
      {"nothing after the proofs", {}, npos, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto alog = std::make_shared<HookLog>();
    Exchange x;
    x.acceptor.seeds = {held("lab", 1)};
    x.acceptor.hooks = hooks_for(alog, {{}, {{member("lab", "a1")}, {}}});
    const auto steps = c.steps;
    x.dialer_script =
        scripted_dialer({held("lab", 1)}, x.dialer.key, x.acceptor.key, [steps](const auto& ctx) {
          // One subnet is agreed, so one good proof frame comes before the step frames under test.
          std::vector<Bytes> out = {proofs_body(build_proofs(ctx[0], ProofRole::Dialer))};
          out.insert(out.end(), steps.begin(), steps.end());
          return out;
        });
    x.run();
    EXPECT_EQ(x.acceptor_result, Names{"lab"});  // the steps never change the result
    if (c.merged_members == npos) {
      EXPECT_TRUE(alog->merged.empty());
    } else {
      ASSERT_EQ(alog->merged.size(), 1u);
      EXPECT_EQ(alog->merged[0].first.size(), c.merged_members);
      EXPECT_TRUE(alog->merged[0].second.empty());  // the tombstone was for "other"
    }
    EXPECT_EQ(alog->adopted, c.adopted);
    // Its own roster and rotation frames go out whatever it received.
    ASSERT_EQ(x.acceptor_frames.size(), 4u);
    EXPECT_EQ(x.acceptor_frames[2], encode_roster_frame({member("lab", "a1")}, {}));
    EXPECT_EQ(x.acceptor_frames[3], (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(x.acceptor_finished);
  }
}

TEST(SeedProofSteps, ADialerWhoseRosterCannotBeWrittenStillRunsTheRotationStep) {
  auto dlog = std::make_shared<HookLog>(), alog = std::make_shared<HookLog>();
  std::vector<store::RosterEntry> huge;
  // 400 members with 200-byte keys come to at least 80,000 bytes, more than one frame may hold, so
  // the roster cannot be written.
  for (int i = 0; i < 400; ++i) huge.push_back(member("lab", std::string(200, 'k')));
  Exchange x;
  x.dialer.seeds = x.acceptor.seeds = {held("lab", 1)};
  x.dialer.hooks = hooks_for(dlog, {{}, {huge, {}}});
  x.acceptor.hooks = hooks_for(alog, {{}, {{member("lab", "a1")}, {}}});
  x.run();
  EXPECT_EQ(x.dialer_result, Names{"lab"});
  EXPECT_EQ(x.acceptor_result, Names{"lab"});
  // Offer, proofs, then straight to the rotation frame.
  ASSERT_EQ(x.dialer_frames.size(), 3u);
  // Four zero bytes are an empty rotation list. An empty roster would be eight, for its two
  // counts, which is why the acceptor cannot mistake this frame for one.
  EXPECT_EQ(x.dialer_frames[2], (Bytes{0, 0, 0, 0}));
  // The roster is exported once and not tried again after the failed write.
  EXPECT_EQ(dlog->exports, 1);
  // The acceptor read the rotation frame as a roster frame: malformed, nothing merged.
  EXPECT_TRUE(alog->merged.empty());
  // The acceptor had a roster to give, but the dialer left the roster step when its own frame
  // failed, so it takes none in.
  EXPECT_TRUE(dlog->merged.empty());
  EXPECT_TRUE(dlog->adopted.empty());
  EXPECT_TRUE(x.dialer_finished);
}

// ---- The step frames.

TEST(SeedProofStepFrames, RosterFramesRoundTripAndRefuseEveryDefect) {
  // Covers an absent address, an object with an empty list inside, and empty strings with a JSON
  // null address. That null is a present value and must not come back as absent.
  const std::vector<store::RosterEntry> members = {
      member("lab", "k1"),
      member("net", "k2", json::Value::object({{"id", "ab"}, {"addrs", json::Value::array()}})),
      member("", "", json::Value(nullptr))};
  const std::vector<store::Tombstone> tombs = {{"k3", "lab", "2026"}, {"", "", ""}};
  const Bytes body = encode_roster_frame(members, tombs);
  auto back = decode_roster_frame(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, members);
  EXPECT_EQ(back->second, tombs);
  // Two 32-bit counts, for members and tombstones, both zero.
  EXPECT_EQ(encode_roster_frame({}, {}), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));

  // An absent address travels as a zero-length field and comes back absent.
  const Bytes one = encode_roster_frame({member("lab", "k")}, {});
  // Decodes an encoded frame and the hand-built one, which also shows that raw_roster follows the
  // layout the decoder expects.
  for (const Bytes& b : {one, raw_roster("")}) {
    auto absent = decode_roster_frame(b);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->first[0].address);
  }

  Bytes bad_utf8 = raw_roster("");
  // Bytes 0 to 3 are the member count and 4 to 7 the key's length, so the key starts at 8. The
  // byte 0xff cannot occur in UTF-8.
  bad_utf8[8] = 0xff;  // the key's one byte
  Bytes big_count = raw_roster("");
  // Turns the count from 1 into 0x7f000001, over two billion members, while the body holds one.
  // The decoder has to run out of data and refuse.
  big_count[0] = 0x7f;
  // Each body differs from a valid frame in one respect. Dropping the last four bytes of `one`
  // removes exactly its tombstone count, and "1 2" shows that an address must be one JSON value
  // filling the whole field.
  const struct {
    const char* name;
    Bytes body;
  } defects[] = {
      {"empty", {}},
      {"a byte after the last tombstone",
       [&] {
         Bytes b = body;
         b.push_back(0);
         return b;
       }()},
      {"cut inside the tombstones", Bytes(body.begin(), body.end() - 1)},
      {"an address that is not JSON", raw_roster("{bad")},
      {"an address with two JSON values", raw_roster("1 2")},
      {"text that is not UTF-8", bad_utf8},
      {"more members than the body holds", big_count},
      {"no tombstone count", Bytes(one.begin(), one.end() - 4)},
  };
  for (const auto& d : defects) {
    SCOPED_TRACE(d.name);
    EXPECT_FALSE(decode_roster_frame(d.body));
  }
}

TEST(SeedProofStepFrames, RotationFramesRoundTripAndRefuseEveryDefect) {
  // The second entry has an empty seed and epoch 0 and still round-trips: the codec carries such
  // values unchanged and does not judge them.
  const std::vector<RotationEntry> entries = {{"lab", seed_of(1), 3}, {"net", {}, 0}};
  const Bytes body = encode_rotation_frame(entries);
  EXPECT_EQ(decode_rotation_frame(body), entries);
  EXPECT_EQ(encode_rotation_frame({}), (Bytes{0, 0, 0, 0}));
  // An empty list is a valid answer and differs from the empty optional that marks a refused
  // frame.
  EXPECT_EQ(decode_rotation_frame(Bytes{0, 0, 0, 0}), std::vector<RotationEntry>{});
  Bytes bad_name = encode_rotation_frame({{"x", seed_of(1), 1}});
  // Past the four-byte count and the four-byte name length, index 8 is the name's only byte. 0xc0
  // is never valid in UTF-8.
  bad_name[8] = 0xc0;
  // As with rosters, one defect refuses the whole frame, so entries ahead of the damage are not
  // returned. The last case announces one entry and then ends.
  const struct {
    const char* name;
    Bytes body;
  } defects[] = {
      {"empty", {}},
      {"a byte after the last entry",
       [&] {
         Bytes b = body;
         b.push_back(0);
         return b;
       }()},
      {"cut inside the epoch", Bytes(body.begin(), body.end() - 1)},
      {"a name that is not UTF-8", bad_name},
      {"a count above what follows", Bytes{0, 0, 0, 1}},
  };
  for (const auto& d : defects) {
    SCOPED_TRACE(d.name);
    EXPECT_FALSE(decode_rotation_frame(d.body));
  }
}

TEST(SeedProofStepFrames, RotationEntriesFollowTheStaleListThroughTheIndex) {
  const SeedIndex index = {{"a", held("a", 1, 4)}, {"b", held_with_previous("b", 2, 6, 1, 5)}};
  // The result follows the order of the stale list, not of the index, and the unknown zzz is
  // skipped. b yields its current seed 2 at epoch 6, never the previous seed 1 at epoch 5.
  EXPECT_EQ(rotation_entries({"b", "zzz", "a"}, index),
            (std::vector<RotationEntry>{{"b", seed_of(2), 6}, {"a", seed_of(1), 4}}));
  EXPECT_TRUE(rotation_entries({}, index).empty());
}

}  // namespace
}  // namespace qor::daemon
