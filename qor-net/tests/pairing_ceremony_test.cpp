/*
 * Runs the two halves of the pairing exchange against each other over an in-memory duplex stream
 * and checks what each side returns, writes and stores. The Ceremony fixture holds separate
 * stores, clocks and keys for joiner and member; a test changes its fields, calls run() once, then
 * reads the results and the recorded bytes. Either half can be swapped for a hand-written Script,
 * which is how wrong, missing or forged frames reach the real code on the other side. A failed
 * exchange must leave the joiner's stores empty, and the member's rate limit must show whether the
 * attempt counted. The last tests call the seed-fitting, roster-merging and key-checking helpers
 * directly, without a stream.
 */
#include "qor/net/pairing/ceremony.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <asio.hpp>

// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "qor/net/pairing/totp.hpp"
#include "qor/net/pairing/wire_io.hpp"
#include "support/memory_stream.hpp"

namespace qor::net::pairing {
namespace {

using platform::IoError;
using platform::IoKind;
using testing::Duplex;

constexpr std::uint64_t T = 1'700'000'010;  // step 56666667, 10 s into it
// The bytes all differ, so a shifted or reordered seed would not compare equal after the trip.
const SubnetSeedBytes SEED = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const SubnetSeedBytes OTHER_SEED = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Both sides are expected to report this same text, and an abort that arrives in place of Spake1
// or Done ends in it too, so the message does not tell these cases apart.
const std::string WRONG_CODE_TEXT = "key confirmation failed \u2014 pairing aborted";
const std::string STEP_TEXT = "pairing rejected: TOTP step outside the \u00b11 window";

// Builds a real Ed25519 public key from a secret whose 32 bytes all equal n. The same n gives the
// same key in each run, so 1, 2 and 3 serve as fixed, distinct identities.
PublicKeyBytes key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(n);
  return identity::public_key_bytes(
      identity::verifying_key_of(identity::signing_key_from_secret(secret)));
}

// A side played by hand instead of by the ceremony.
using Script = std::function<asio::awaitable<void>(ByteSink&, ByteSource&)>;

// One exchange with its defaults set for success: the same step on both clocks, the right code, a
// known subnet. The stores of the two sides are separate objects, so whatever turns up in the
// joiner's came over the stream. Tests change fields before run(), which reads them while the
// coroutines play.
struct Ceremony {
  // Member.
  store::SubnetStore member_subnets;
  store::RosterStore member_roster;
  PairingRateLimit limit;
  // Each side gets its own clock value, so a test can skew one against the other without waiting.
  std::uint64_t member_now = T;
  // Joiner.
  store::SubnetStore joiner_subnets;
  store::RosterStore joiner_roster;
  std::string subnet = "lab";
  std::string code;
  std::uint64_t joiner_now = T;
  // How many steps before its own clock the joiner claims to be. With 1 and a clock at step
  // 56666667 it sends 56666666, and `code` must then be the one for that earlier step.
  std::uint64_t step_offset = 0;
  std::optional<Intro> intro = Intro{"desk", "m-1"};
  PublicKeyBytes member_key = key_of(1);
  PublicKeyBytes joiner_key = key_of(2);
  // When set, these replace the real ceremony on that side, and run() then leaves that side's
  // result empty unless the script fills it itself.
  Script joiner_script;
  Script member_script;
  std::function<void(Duplex&)> tamper;  // side a is the joiner, side b the member

  // Filled when the real ceremony returns. A side that is scripted, or that is still waiting when
  // the io_context runs out of work, leaves its result empty, hence the has_value() checks before
  // a result is opened.
  std::optional<PairingResult<ReceivedSeed>> joined;
  std::optional<PairingResult<PairedJoiner>> responded;
  Bytes joiner_wrote;
  Bytes member_wrote;

  // Gives the member two "lab" entries, itself and a third device, one "lab" tombstone and one
  // entry of another subnet. The last must not travel, so a joiner's roster of exactly two members
  // shows that the filter works.
  Ceremony() {
    member_subnets.add_subnet("lab", SEED, 4);
    member_roster.put_member("lab", identity::hex_encode(member_key), "member", "m-0", std::nullopt,
                             "100", 0);
    member_roster.put_member("lab", std::string(64, 'c'), "third", "m-3",
                             json::Value::parse(R"({"id":"x","addrs":[]})"), "90", 2);
    member_roster.add_tombstone("lab", std::string(64, 'd'), "stamp-1");
    member_roster.put_member("other", std::string(64, 'e'), "elsewhere", "", std::nullopt, "1", 0);
    // The code belongs to the step of T. A test that moves the claimed step has to replace the
    // code as well, or the confirmation fails.
    code = code_text(SEED, totp_step(T));
  }

  // A side that returns drops its stream: the peer's reads of an unfinished half fail.
  static void dropped(testing::MemoryPipe& pipe) {
    // A half that was finished in order is left alone, so the peer still sees a normal end of
    // stream. Without the failure on the other kind, a peer waiting for a further frame would get
    // no answer.
    if (!pipe.finished()) pipe.fail(IoError::make(IoKind::ConnectionReset, "stream dropped"));
  }

  // Plays both sides on one thread to the end and keeps the bytes each wrote. The two lambdas are
  // named locals because their coroutines reach the captures through the lambda object, which
  // therefore has to live until io.run() returns.
  void run() {
    asio::io_context io;
    Duplex d(io.get_executor());
    // Faults go in before either side is spawned, so they already apply to the first read or
    // write.
    if (tamper) tamper(d);
    auto joiner = [&]() -> asio::awaitable<void> {
      if (joiner_script) {
        co_await joiner_script(d.a_send(), d.a_recv());
      } else {
        joined.emplace(co_await initiate_pairing_on(d.a_send(), d.a_recv(), joiner_key, member_key,
                                                    subnet, code, joiner_subnets, joiner_roster,
                                                    joiner_now, step_offset, intro));
      }
      dropped(d.a_to_b);
    };
    auto member = [&]() -> asio::awaitable<void> {
      if (member_script) {
        co_await member_script(d.b_send(), d.b_recv());
      } else {
        responded.emplace(co_await respond_pairing_on(d.b_send(), d.b_recv(), member_key,
                                                      joiner_key, member_subnets, member_roster,
                                                      limit, member_now));
      }
      dropped(d.b_to_a);
    };
    asio::co_spawn(io, joiner(), asio::detached);
    asio::co_spawn(io, member(), asio::detached);
    io.run();
    // Copied out here because the duplex ends with this function, while the tests look at the
    // frames afterwards.
    joiner_wrote = d.a_to_b.written();
    member_wrote = d.b_to_a.written();
  }
};

// The frames one side wrote, decoded in order.
std::vector<PairFrame> frames_of(const Bytes& written) {
  // Walks the length-prefixed stream: four bytes of length, then the body. A frame cut short ends
  // the walk, and a body that does not decode is skipped, so neither shows up in the result.
  std::vector<PairFrame> out;
  std::size_t pos = 0;
  while (pos + 4 <= written.size()) {
    const std::uint32_t n = get_u32(written.data() + pos);
    pos += 4;
    if (pos + n > written.size()) break;
    auto f = decode_pair_frame(ByteView(written.data() + pos, n));
    if (f) out.push_back(*f);
    pos += n;
  }
  return out;
}

// Gives the frame names joined by commas, such as "Announce,Spake2", so that one string comparison
// checks both which frames were sent and their order. No frames gives an empty string.
std::string names_of(const Bytes& written) {
  std::string s;
  for (const auto& f : frames_of(written)) s += (s.empty() ? "" : ",") + std::string(f.name());
  return s;
}

// Reads `reads_first` frames, writes the given bodies and finishes. With 1 the script waits for
// the peer's opening frame before it answers. Read and write results are dropped, since the peer
// may already have given up and the test judges the peer's result instead.
Script sends(std::vector<ByteString> bodies, int reads_first = 0) {
  return [bodies = std::move(bodies), reads_first](ByteSink& send,
                                                   ByteSource& recv) -> asio::awaitable<void> {
    for (int i = 0; i < reads_first; ++i) (void)co_await read_pair_frame(recv);
    for (const auto& b : bodies) (void)co_await write_pair_frame(send, b);
    (void)co_await send.finish();
  };
}

// A member that plays the first half honestly up to Announce, then sends `after` in place of its
// Spake2 (or of whatever follows).
Script member_announces_then(std::vector<ByteString> after) {
  // `after` lives in the lambda and not in the coroutine frame. That holds because the Script
  // stays in the Ceremony for the whole run; starting the coroutine from a temporary lambda would
  // leave it with dangling captures.
  return [after = std::move(after)](ByteSink& send, ByteSource& recv) -> asio::awaitable<void> {
    (void)co_await read_pair_frame(recv);  // Hello
    (void)co_await write_pair_frame(send, encode_announce(4));
    (void)co_await read_pair_frame(recv);  // Spake1
    for (const auto& b : after) (void)co_await write_pair_frame(send, b);
    (void)co_await send.finish();
  };
}

// A joiner that sends Hello for the member's step, then `after`.
Script joiner_hello_then(std::vector<ByteString> after) {
  // The Hello carries the member's current step and a known subnet, so the member admits it and
  // answers Announce. Whatever goes wrong then is caused by `after`.
  return [after = std::move(after)](ByteSink& send, ByteSource& recv) -> asio::awaitable<void> {
    (void)co_await write_pair_frame(send, encode_hello("lab", totp_step(T), nullptr));
    (void)co_await read_pair_frame(recv);  // Announce
    for (const auto& b : after) (void)co_await write_pair_frame(send, b);
    (void)co_await send.finish();
    // Drain whatever the member answers so that it never waits on a full pipe.
    for (;;) {
      auto f = co_await read_pair_frame(recv);
      if (!f) break;
    }
  };
}

// The joiner of a real exchange, with its Confirm tag flipped.
Script joiner_with_bad_confirm(const Ceremony& c) {
  // Captures the Ceremony by reference, so the keys and code are read when the script plays. The
  // Ceremony must outlive the run, which it does as the owner of the script.
  return [&c](ByteSink& send, ByteSource& recv) -> asio::awaitable<void> {
    const std::uint64_t step = totp_step(T);
    (void)co_await write_pair_frame(send, encode_hello("lab", step, nullptr));
    auto ann = co_await read_pair_frame(recv);
    // The context has to equal the member's in each field, or the tags would differ for another
    // reason. The epoch is therefore taken from the Announce instead of being assumed.
    PairingContext ctx{"lab", ann->get<PairFrame::Announce>()->epoch, step, c.joiner_key,
                       c.member_key};
    auto start = spake_start_initiator(ctx, c.code);
    (void)co_await write_pair_frame(send, encode_spake1(start.message_a));
    auto s2 = co_await read_pair_frame(recv);
    const auto* m = s2->get<PairFrame::Spake2>();
    // Checks the member's tag and yields the joiner's own. The result is opened without a check,
    // so this script works only with a member that holds the same code.
    auto tag = spake_finish_initiator(std::move(start.pending), m->message, m->tag);
    ConfirmTag bad = *tag;
    // Flipping one bit makes the tag certain to differ from the right one, while the frame itself
    // stays well formed.
    bad[0] ^= 1;
    (void)co_await write_pair_frame(send, encode_confirm(bad));
    (void)co_await send.finish();
    // Reads until the stream ends or fails, which takes in the refusing Done the member sends.
    for (;;) {
      auto f = co_await read_pair_frame(recv);
      if (!f) break;
    }
  };
}

// One line of the failure table. `setup` changes a fresh Ceremony before it runs, and the strings
// say what each side must then report.
struct Row {
  const char* name;
  std::function<void(Ceremony&)> setup;
  std::string joiner_error;   // empty: success; "-": the joiner is scripted
  std::string member_error;   // empty: success; "-": the member is scripted
  std::string member_frames;  // the frames the member wrote, "*" for any
};

// Compare "wrong code" with "bad confirmation tag". In the first the joiner finds the mismatch
// itself from the tag in Spake2 and sends no valid Confirm, so the member stops after Spake2. In
// the second the member finds it, and answers with a Done but no Seed.
TEST(PairingCeremony, EveryOutcomeOfTheFailureTable) {
  const Row rows[] = {
      {"honest pair", [](Ceremony&) {}, "", "", "Announce,Spake2,Done,Seed"},
      {"claimed previous step with its code",
       [](Ceremony& c) {
         // The joiner claims step 56666666 while the member's clock is at 56666667. That is within
         // the window, and the code has to be the one for the claimed step.
         c.step_offset = 1;
         c.code = code_text(SEED, totp_step(T) - 1);
       },
       "", "", "*"},
      {"joiner one step ahead",
       [](Ceremony& c) {
         // T + 30 falls in step 56666668, one ahead of the member. Success shows that the member
         // derives the code for the step in the Hello and not for its own clock.
         c.joiner_now = T + 30;
         c.code = code_text(SEED, totp_step(T) + 1);
       },
       "", "", "*"},
      {"wrong code", [](Ceremony& c) { c.code = "000000" == c.code ? "111111" : "000000"; },
       WRONG_CODE_TEXT, WRONG_CODE_TEXT, "Announce,Spake2"},
      {"unknown subnet", [](Ceremony& c) { c.subnet = "lab2"; },
       "pairing rejected: unknown subnet lab2", "pairing rejected: unknown subnet lab2", "Abort"},
      {"busy", [](Ceremony& c) { ASSERT_TRUE(c.limit.begin("lab", T)); },
       "pairing refused: a pairing ceremony is already active for this subnet",
       "pairing refused: a pairing ceremony is already active for this subnet", "Abort"},
      {"rate limited",
       [](Ceremony& c) {
         // Four failures two seconds before T leave 6 s to wait at T, so the fourth failure
         // imposes 8 s: T - 2 + 8 = T + 6. Changing the backoff means changing the expected text
         // too.
         ASSERT_TRUE(c.limit.begin("lab", T - 2));
         for (int i = 0; i < 4; ++i) c.limit.fail("lab", T - 2);
       },
       "pairing refused: pairing rate-limited \u2014 retry in 6s",
       "pairing refused: pairing rate-limited \u2014 retry in 6s", "Abort"},
      {"joiner two steps ahead", [](Ceremony& c) { c.joiner_now = T + 60; }, STEP_TEXT, STEP_TEXT,
       "Abort"},
      {"joiner two steps behind", [](Ceremony& c) { c.joiner_now = T - 60; }, STEP_TEXT, STEP_TEXT,
       "Abort"},
      {"malformed stored seed",
       [](Ceremony& c) { c.member_subnets.subnets[0].seed_hex.pop_back(); }, WRONG_CODE_TEXT,
       "pairing wire protocol error: stored seed is malformed", "Abort"},
      {"malformed seed outside the window",
       [](Ceremony& c) {
         // Two faults at once, to pin the order of the checks. T + 90 is three steps ahead, and
         // both sides must report the step; the row before, with the same broken seed and a good
         // step, reports the seed on the member's side.
         c.member_subnets.subnets[0].seed_hex.pop_back();
         c.joiner_now = T + 90;
       },
       STEP_TEXT, STEP_TEXT, "Abort"},
      {"first frame not Hello", [](Ceremony& c) { c.joiner_script = sends({encode_announce(1)}); },
       "-", "pairing wire protocol error: expected Hello, got Announce", ""},
      {"abort instead of Spake1",
       [](Ceremony& c) { c.joiner_script = joiner_hello_then({encode_abort(2, 7)}); }, "-",
       WRONG_CODE_TEXT, "Announce"},
      {"Confirm instead of Spake1",
       [](Ceremony& c) { c.joiner_script = joiner_hello_then({encode_confirm({})}); }, "-",
       "pairing wire protocol error: expected Spake1, got Confirm", "Announce"},
      {"SPAKE2 message A refused",
       [](Ceremony& c) { c.joiner_script = joiner_hello_then({encode_spake1(ByteString(33, 0))}); },
       "-", "SPAKE2 handshake failed: *", "Announce,Abort"},
      {"bad confirmation tag", [](Ceremony& c) { c.joiner_script = joiner_with_bad_confirm(c); },
       "-", WRONG_CODE_TEXT, "Announce,Spake2,Done"},
      {"member sends Hello instead of Announce",
       [](Ceremony& c) { c.member_script = sends({encode_hello("x", 1, nullptr)}, 1); },
       "pairing wire protocol error: expected Announce, got Hello", "-", "*"},
      {"SPAKE2 message B refused",
       [](Ceremony& c) {
         // The point is refused before the tag matters, so the joiner reports a failed handshake
         // and not a failed confirmation.
         c.member_script = member_announces_then({encode_spake2(ByteString(33, 0), {})});
       },
       "SPAKE2 handshake failed: *", "-", "*"},
      {"tag B wrong",
       [](Ceremony& c) {
         // A genuine message B is needed here, or the joiner would stop at the handshake as in the
         // row above. A throwaway start with an empty context supplies the message A that
         // spake_respond wants. The empty tag is then what fails the check.
         c.member_script = member_announces_then(
             {encode_spake2(spake_respond({"lab", 4, totp_step(T), c.joiner_key, c.member_key},
                                          c.code, spake_start_initiator({}, "x").message_a)
                                ->message_b,
                            {})});
       },
       WRONG_CODE_TEXT, "-", "*"},
      {"unknown abort reason",
       [](Ceremony& c) { c.member_script = sends({encode_abort(9, 0)}, 1); },
       "pairing wire protocol error: unknown abort reason 9", "-", "*"},
      {"abort instead of Done",
       [](Ceremony& c) { c.member_script = member_announces_then({encode_abort(5, 0)}); },
       WRONG_CODE_TEXT, "-", "*"},
      {"the member's read fails",
       [](Ceremony& c) {
         c.tamper = [](Duplex& d) {
           // The pipe is broken before the start, so the member fails on the length of its very
           // first frame. The joiner must fail as well, but its message is left open by "*".
           d.a_to_b.fail(IoError::make(IoKind::ConnectionReset, "reset"));
         };
       },
       "*", "pairing wire io: read len: *", "*"},
      {"the member's abort cannot be written",
       [](Ceremony& c) {
         // An unknown subnet makes the Abort the member's first write, and a limit of 0 bytes
         // refuses it. The member then reports the write error in place of the unknown subnet, and
         // the joiner sees just a broken stream.
         c.subnet = "lab2";
         c.tamper = [](Duplex& d) {
           d.b_to_a.fail_write_after(0, IoError::make(IoKind::BrokenPipe, "gone"));
         };
       },
       "pairing wire io: read len: *", "pairing wire io: write len: *", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, so stores and rate limits from one row cannot affect the next.
    Ceremony c;
    row.setup(c);
    c.run();
    // Three forms of expectation: "*" alone takes any message, a trailing "*" compares only the
    // part before it, and anything else must match whole. The prefix form is for messages that end
    // in text from a lower layer.
    auto matches = [](const std::string& got, const std::string& want) {
      if (want == "*") return true;
      if (!want.empty() && want.back() == '*')
        return got.starts_with(want.substr(0, want.size() - 1));
      return got == want;
    };
    // "-" marks a side played by a script, which has no result to look at.
    if (row.joiner_error != "-") {
      ASSERT_TRUE(c.joined.has_value());
      if (row.joiner_error.empty()) {
        ASSERT_TRUE(*c.joined) << c.joined->error().message();
      } else {
        ASSERT_FALSE(*c.joined);
        EXPECT_TRUE(matches(c.joined->error().message(), row.joiner_error))
            << c.joined->error().message();
        // A failed joiner changes nothing.
        EXPECT_TRUE(c.joiner_subnets.subnets.empty());
        EXPECT_TRUE(c.joiner_roster.members.empty());
      }
    }
    if (row.member_error != "-") {
      ASSERT_TRUE(c.responded.has_value());
      if (row.member_error.empty()) {
        ASSERT_TRUE(*c.responded) << c.responded->error().message();
      } else {
        ASSERT_FALSE(*c.responded);
        EXPECT_TRUE(matches(c.responded->error().message(), row.member_error))
            << c.responded->error().message();
      }
    }
    // An empty string is a real expectation here: the member must not have written one complete
    // frame. Only "*" skips the check.
    if (row.member_frames != "*") {
      EXPECT_EQ(names_of(c.member_wrote), row.member_frames);
    }
  }
}

TEST(PairingCeremony, SuccessHandsOverSeedEpochAndTheSubnetsRoster) {
  Ceremony c;
  c.run();
  ASSERT_TRUE(c.joined && *c.joined);
  ASSERT_TRUE(c.responded && *c.responded);
  // Two layers to open: the optional says that the side returned, and the result inside it says
  // that pairing succeeded.
  const PairedJoiner& pj = **c.responded;
  EXPECT_EQ(pj.joiner_hex, identity::hex_encode(c.joiner_key));
  EXPECT_EQ(pj.subnet, "lab");
  EXPECT_EQ(pj.intro, (Intro{"desk", "m-1"}));
  EXPECT_EQ((*c.joined)->change, SeedChange::Added);

  ASSERT_EQ(c.joiner_subnets.subnets.size(), 1u);
  EXPECT_EQ(c.joiner_subnets.subnets[0].seed_bytes(), SEED);
  // The epoch comes from the member's store, where the constructor put 4; the joiner had no entry
  // for the subnet before.
  EXPECT_EQ(c.joiner_subnets.subnets[0].epoch, 4u);
  // Only the lab entries travel, each stamped with the subnet on arrival.
  ASSERT_EQ(c.joiner_roster.members.size(), 2u);
  for (const auto& m : c.joiner_roster.members) EXPECT_EQ(m.subnet, "lab");
  // Entry 1 is the third device, the one with an address, so this checks that the JSON value
  // survives encoding and decoding.
  EXPECT_EQ(c.joiner_roster.members[1].address, c.member_roster.members[1].address);
  ASSERT_EQ(c.joiner_roster.tombstones.size(), 1u);
  EXPECT_EQ(c.joiner_roster.tombstones[0].stamp, "stamp-1");
  // The member's rate limit has no active mark and no failure left.
  ASSERT_NE(c.limit.entry("lab"), nullptr);
  // The entry itself stays in the table; what counts is that it equals a default one. A leftover
  // active mark would refuse the next pairing as busy.
  EXPECT_EQ(*c.limit.entry("lab"), RateLimitEntry{});
  // The joiner finished its half after Confirm; the member after Seed.
  EXPECT_EQ(names_of(c.joiner_wrote), "Hello,Spake1,Confirm");
}

// Writes go through; the finish reports a failure, as when the joiner closed the connection as
// soon as it had read the Seed.
class FinishReportsFailure final : public ByteSink {
 public:
  // Keeps only a reference, so the wrapped sink must outlive this object.
  explicit FinishReportsFailure(ByteSink& inner) : inner_(inner) {}
  asio::awaitable<platform::IoResult<void>> write_all(std::span<const std::uint8_t> d) override {
    co_return co_await inner_.write_all(d);
  }
  // The inner half is really finished first, so the peer still gets a normal end of stream and
  // only the caller is told of a failure.
  asio::awaitable<platform::IoResult<void>> finish() override {
    (void)co_await inner_.finish();
    co_return platform::io_fail(IoError::make(IoKind::ConnectionReset, "closed by peer"));
  }

 private:
  ByteSink& inner_;
};

// Once the Seed is written the joiner may have all it needs, so an error from closing the stream
// must neither turn the member's result into a failure nor count against the subnet.
TEST(PairingCeremony, AFinishThatFailsAfterTheSeedStillSucceeds) {
  Ceremony c;
  // The script slot is used to run the real member behind the failing sink. run() fills
  // `responded` only for an unscripted member, so the script does it here.
  c.member_script = [&c](ByteSink& send, ByteSource& recv) -> asio::awaitable<void> {
    FinishReportsFailure sink(send);
    c.responded.emplace(co_await respond_pairing_on(sink, recv, c.member_key, c.joiner_key,
                                                    c.member_subnets, c.member_roster, c.limit,
                                                    c.member_now));
  };
  c.run();
  ASSERT_TRUE(c.joined && *c.joined);
  ASSERT_TRUE(c.responded && *c.responded) << c.responded->error().message();
  EXPECT_EQ((*c.responded)->joiner_hex, identity::hex_encode(c.joiner_key));
  ASSERT_NE(c.limit.entry("lab"), nullptr);
  EXPECT_EQ(*c.limit.entry("lab"), RateLimitEntry{});  // nothing counted against the subnet
}

// A member that plays the exchange honestly up to Confirm, then sends `after` in place of Done
// and Seed.
Script member_confirms_then(const Ceremony& c, std::vector<ByteString> after) {
  // Takes the step from the Hello and uses the Ceremony's own code and keys, so the tags match and
  // the joiner gets as far as Confirm. The epoch 4 in Announce and in the context must agree.
  return [&c, after = std::move(after)](ByteSink& send, ByteSource& recv) -> asio::awaitable<void> {
    auto hello = co_await read_pair_frame(recv);
    const std::uint64_t step = hello->get<PairFrame::Hello>()->step;
    (void)co_await write_pair_frame(send, encode_announce(4));
    auto spake1 = co_await read_pair_frame(recv);
    auto reply = spake_respond({"lab", 4, step, c.joiner_key, c.member_key}, c.code,
                               spake1->get<PairFrame::Spake1>()->message);
    (void)co_await write_pair_frame(send, encode_spake2(reply->message_b, reply->tag_b));
    (void)co_await read_pair_frame(recv);  // Confirm
    for (const auto& b : after) (void)co_await write_pair_frame(send, b);
    (void)co_await send.finish();
  };
}

// The joiner's finish after Confirm fails in each case, yet that error must not surface: the
// joiner reads on, and what arrives next decides. Only an accepting Done followed by a Seed means
// that it joined.
TEST(PairingCeremony, AJoinerWhoseFinishFailsStandsOrFallsByDoneAndSeed) {
  // Encoded with an empty roster, since these cases look at the seed and the result alone.
  const ByteString seed = encode_seed(SEED, 4, {}, {});
  struct Case {
    const char* name;
    std::vector<ByteString> after;  // empty and `honest`: the real member
    bool honest;
    std::string error;  // empty: joined
  };
  const Case cases[] = {
      {"the real member", {}, true, ""},
      {"Done accepted and Seed", {encode_done(true), seed}, false, ""},
      {"Done refused", {encode_done(false)}, false, WRONG_CODE_TEXT},
      {"Done accepted, then the stream ends",
       {encode_done(true)},
       false,
       "pairing wire io: read len: *"},
      {"the stream ends after Confirm", {}, false, "pairing wire io: read len: *"},
      {"Seed without Done", {seed}, false, "pairing wire protocol error: expected Done, got Seed"},
      {"Done accepted, then an abort",
       {encode_done(true), encode_abort(5, 0)},
       false,
       "pairing wire protocol error: expected Seed, got Abort"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ceremony c;
    // The member answered and closed before the joiner's finish went through.
    c.joiner_script = [&c](ByteSink& send, ByteSource& recv) -> asio::awaitable<void> {
      FinishReportsFailure sink(send);
      // As above, the script runs the real ceremony behind the failing sink and has to store the
      // result itself.
      c.joined.emplace(co_await initiate_pairing_on(sink, recv, c.joiner_key, c.member_key,
                                                    c.subnet, c.code, c.joiner_subnets,
                                                    c.joiner_roster, c.joiner_now, 0, c.intro));
    };
    if (!k.honest) c.member_script = member_confirms_then(c, k.after);
    c.run();
    ASSERT_TRUE(c.joined.has_value());
    if (k.error.empty()) {
      ASSERT_TRUE(*c.joined) << c.joined->error().message();
      ASSERT_EQ(c.joiner_subnets.subnets.size(), 1u);
      EXPECT_EQ(c.joiner_subnets.subnets[0].seed_bytes(), SEED);
      if (k.honest) {
        ASSERT_TRUE(c.responded && *c.responded) << c.responded->error().message();
      }
      continue;
    }
    ASSERT_FALSE(*c.joined);
    const std::string got = c.joined->error().message();
    // Calling back() is valid because cases with an empty error have already left through
    // `continue`.
    if (k.error.back() == '*') {
      EXPECT_TRUE(got.starts_with(k.error.substr(0, k.error.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, k.error);
    }
    EXPECT_TRUE(c.joiner_subnets.subnets.empty());
    EXPECT_TRUE(c.joiner_roster.members.empty());
  }
}

// An attempt counts once the member has admitted the Hello. A wrong code comes after that and adds
// one failure; an unknown subnet is turned away earlier and leaves no trace.
TEST(PairingCeremony, FailuresAfterAdmissionCountAgainstTheSubnet) {
  Ceremony c;
  // Picks a code that differs from the right one even if that happened to be 123456.
  c.code = c.code == "123456" ? "654321" : "123456";
  c.run();
  ASSERT_NE(c.limit.entry("lab"), nullptr);
  EXPECT_EQ(c.limit.entry("lab")->failures, 1u);
  // The active mark must go on failure as well, or one bad attempt would block the subnet as busy.
  EXPECT_FALSE(c.limit.entry("lab")->active_since.has_value());

  Ceremony unknown;
  unknown.subnet = "nope";
  unknown.run();
  // No entry at all, so made-up subnet names in a Hello do not fill the table.
  EXPECT_EQ(unknown.limit.entry("nope"), nullptr);
}

// No introduction and an introduction with empty fields are different values, and the wire format
// has to keep them apart.
TEST(PairingCeremony, HelloWithoutIntroductionAndAnEmptyOne) {
  for (auto intro : {std::optional<Intro>{}, std::optional<Intro>{Intro{}}}) {
    Ceremony c;
    c.intro = intro;
    c.run();
    ASSERT_TRUE(c.responded && *c.responded);
    EXPECT_EQ((*c.responded)->intro, intro);
  }
}

// The old seed is kept as previous only when the seed itself changes. With the same seed and epoch
// 1 against 4 the entry still counts as replaced, but there is no previous seed to hold.
TEST(PairingCeremony, AHeldSubnetTakesTheMembersSeedAndKeepsTheOldOneAsPrevious) {
  struct Case {
    const char* name;
    SubnetSeedBytes held_seed;
    std::uint64_t held_epoch;
    SeedChange change;
    std::optional<std::string> prev;
  };
  const Case cases[] = {
      {"same seed and epoch", SEED, 4, SeedChange::Unchanged, std::nullopt},
      {"other seed", OTHER_SEED, 3, SeedChange::Replaced, store::encode_seed_hex(OTHER_SEED)},
      {"same seed, older epoch", SEED, 1, SeedChange::Replaced, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Ceremony c;
    c.joiner_subnets.add_subnet("lab", k.held_seed, k.held_epoch);
    c.run();
    ASSERT_TRUE(c.joined && *c.joined) << c.joined->error().message();
    EXPECT_EQ((*c.joined)->change, k.change);
    // The old epoch is reported only for a replacement, 3 or 1 in these cases; an unchanged entry
    // reports 0.
    EXPECT_EQ((*c.joined)->old_epoch, k.change == SeedChange::Replaced ? k.held_epoch : 0);
    ASSERT_EQ(c.joiner_subnets.subnets.size(), 1u);
    EXPECT_EQ(c.joiner_subnets.subnets[0].seed_bytes(), SEED);
    EXPECT_EQ(c.joiner_subnets.subnets[0].epoch, 4u);
    EXPECT_EQ(c.joiner_subnets.subnets[0].prev_seed_hex, k.prev);
    EXPECT_EQ(c.joiner_roster.members.size(), 2u);
  }
}

TEST(PairingCeremony, ARosterTooLargeForOneFrameIsCutToFit) {
  Ceremony c;
  // 600 members of about 230 bytes each: far more than one frame holds.
  for (int i = 0; i < 600; ++i)
    c.member_roster.put_member("lab", fmt::format("{:064x}", i + 1000), std::string(100, 'l'),
                               std::string(60, 'm'), std::nullopt, std::to_string(1000 + i), 0);
  for (int i = 0; i < 10; ++i)
    c.member_roster.add_tombstone("lab", fmt::format("{:064x}", i + 5000), "s");
  c.run();
  ASSERT_TRUE(c.joined && *c.joined) << c.joined->error().message();
  ASSERT_TRUE(c.responded && *c.responded);
  const auto& members = c.joiner_roster.members;
  // More than 300 of 602 members left out means that fewer than 302 travelled.
  EXPECT_GT((*c.responded)->members_cut, 300u);
  // The fixture brings a tombstone of its own, which makes 11. Ten cut means that one still found
  // room after the members.
  EXPECT_EQ((*c.responded)->tombstones_cut, 10u);
  // 600 added here plus the two "lab" entries of the fixture. What arrived and what was cut must
  // add up to that, so no entry is lost without being counted.
  EXPECT_EQ(members.size() + (*c.responded)->members_cut, 602u);
  // The member's own entry and the newest ones made it; the oldest did not.
  auto has = [&](const std::string& key) {
    return std::any_of(members.begin(), members.end(),
                       [&](const auto& m) { return m.pubkey_hex == key; });
  };
  // Its last-seen value is "100", older than the 1000 to 1599 of the added ones, so it is here by
  // being the member's own and not by age.
  EXPECT_TRUE(has(identity::hex_encode(c.member_key)));
  EXPECT_TRUE(has(fmt::format("{:064x}", 1599)));
  EXPECT_FALSE(has(fmt::format("{:064x}", 1000)));
}

TEST(PairingCeremony, FittingKeepsEverythingThatFitsAndOrdersByPriority) {
  std::vector<RosterEntry> members;
  for (int i = 0; i < 3; ++i) {
    RosterEntry e;
    e.pubkey_hex = std::string(64, static_cast<char>('a' + i));
    e.last_seen = std::to_string(10 + i);
    members.push_back(e);
  }
  const std::vector<Tombstone> tombs = {{std::string(64, 't'), "", "1"}};
  auto all = encode_seed_to_fit(SEED, 1, members, tombs, members[0].pubkey_hex);
  EXPECT_EQ(all.members_cut, 0u);
  // When everything fits, the body equals a plain encoding in the order given. Sorting by priority
  // would have put the third entry before the second.
  EXPECT_EQ(all.body, encode_seed(SEED, 1, members, tombs));

  const std::size_t one_member = encode_seed(SEED, 1, std::span(&members[0], 1), {}).size();
  // Room for two members: the own one (oldest) and the newest other one.
  const std::size_t limit = one_member + (one_member - 37) + 10;
  auto cut = encode_seed_to_fit(SEED, 1, members, tombs, members[0].pubkey_hex, limit);
  EXPECT_EQ(cut.members_cut, 1u);
  EXPECT_EQ(cut.tombstones_cut, 1u);
  EXPECT_LE(cut.body.size(), limit);
  auto decoded = decode_pair_frame(cut.body);
  ASSERT_TRUE(decoded);
  const auto* s = decoded->get<PairFrame::Seed>();
  ASSERT_EQ(s->members.size(), 2u);
  // The own entry leads although it is the oldest with "10". Next comes the entry with "12", so
  // the one with "11" is the one left out.
  EXPECT_EQ(s->members[0].pubkey_hex, members[0].pubkey_hex);
  EXPECT_EQ(s->members[1].pubkey_hex, members[2].pubkey_hex);
}

TEST(PairingCeremony, ApplySeedRosterKeepsNewerEntriesAndFirstTombstones) {
  store::RosterStore roster;
  roster.put_member("lab", "k1", "old", "", std::nullopt, "1", 5);
  roster.add_tombstone("lab", "k9", "first");
  RosterEntry lower{"k1", "ignored", "lower", "", std::nullopt, "2", 4};
  RosterEntry higher{"k2", "ignored", "new", "", std::nullopt, "3", 0};
  // For k1 the last number decides: 4 is below the held 5, so the held entry stays even though the
  // incoming one has the later "2" against "1". k9 is already buried and keeps its first stamp,
  // while k2 and k8 are new and get the subnet name of the call.
  apply_seed_roster(roster, "lab", {lower, higher}, {{"k9", "", "second"}, {"k8", "", "s"}});
  ASSERT_EQ(roster.members.size(), 2u);
  EXPECT_EQ(roster.members[0].label, "old");
  EXPECT_EQ(roster.members[1].subnet, "lab");
  ASSERT_EQ(roster.tombstones.size(), 2u);
  EXPECT_EQ(roster.tombstones[0].stamp, "first");
  EXPECT_EQ(roster.tombstones[1].subnet, "lab");
}

// A peer's id has to be a usable key before pairing relies on it. A key made from a real secret
// goes through the same function to show that it does not refuse everything.
TEST(PairingCeremony, AnIdThatIsNoKeyIsRefused) {
  EndpointId bad{};
  bad[0] = 1;  // the small-order point 01 00..00
  auto r = verifying_key_of_id(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "pairing wire protocol error: invalid remote id: invalid ed25519 public key");
  auto ok = verifying_key_of_id(key_of(3));
  ASSERT_TRUE(ok);
}

}  // namespace
}  // namespace qor::net::pairing
