/*
 * Exercises the password-based key exchange at two levels: the bare Spake2State, then the pairing
 * calls that add a context and confirmation tags. In the second, the initiator starts, the
 * responder answers with message B and its tag, the initiator checks that tag and returns its own,
 * and the responder checks it last. A wrong code or a differing context does not stop the
 * messages; it shows up as a failed confirmation. Malformed messages are reported as handshake
 * errors instead, and the tests keep the two kinds apart. The end checks the fixed label texts
 * that separate one use of a key or hash from another.
 */
#include "qor/net/pairing/spake.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/labels.hpp"
#include "support/hex.hpp"

namespace qor::net::pairing {
namespace {

// Libsodium has to be initialised before its random generator is used, so ensure_sodium comes
// first. Each call draws a new key.
PublicKeyBytes random_key() {
  ensure_sodium();
  PublicKeyBytes k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

// Both keys are random on each call, so two calls give contexts that do not match. A test that
// needs both ends to agree must call this once and copy the result.
PairingContext sample_context() {
  return PairingContext{"home-lab", 7, 58000001, random_key(), random_key()};
}

TEST(Spake2Primitive, PasswordScalarMatchesTheReferencePackage) {
  // The python package's own password-to-scalar vectors for its Ed25519 group.
  EXPECT_EQ(testing::to_hex(spake2_password_scalar(testing::from_hex("7077"))),
            "cf090b60384cb818b12c8d972dfbaf910c0c7295c5cfe560e508f5f062f3960f");
  // The password is raw bytes: this one holds a zero byte and bytes above 0x7f, so it can be
  // treated neither as a C string nor as text.
  EXPECT_EQ(testing::to_hex(spake2_password_scalar(testing::from_hex("0001feff"))),
            "e86622bb57ea0f6f9f963354f2973a43a9e981901a478e6478682374441b0c04");
}

// Both states take the ids in the same order, A then B, whichever side they are. Giving them as
// own and peer would make the two transcripts differ and the keys with them.
TEST(Spake2Primitive, BothSidesDeriveOneKeyOnlyWithTheSamePassword) {
  const ByteString id_a = {'a'}, id_b = {'b'};
  auto a = Spake2State::start(Spake2Side::A, as_bytes("123456"), id_a, id_b);
  auto b = Spake2State::start(Spake2Side::B, as_bytes("123456"), id_a, id_b);
  ASSERT_EQ(a.message().size(), SPAKE2_MESSAGE_LEN);
  // The first byte of a message names its sender's side, 0x41 for A and 0x42 for B. The 32-byte
  // element follows, which makes 33 bytes in all.
  EXPECT_EQ(a.message()[0], 0x41);
  EXPECT_EQ(b.message()[0], 0x42);
  auto ka = a.finish(b.message());
  auto kb = b.finish(a.message());
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);

  // The passwords differ in the last digit, yet both finish calls succeed, because the peer's
  // element is a valid point either way. The exchange alone cannot tell that the password was
  // wrong; the keys merely differ, and the confirmation tags exist to detect that.
  auto wrong = Spake2State::start(Spake2Side::B, as_bytes("123457"), id_a, id_b);
  auto kw = wrong.finish(a.message());
  // The same state is finished a second time with another peer message, so finish must leave the
  // state usable.
  auto ka2 = a.finish(wrong.message());
  ASSERT_TRUE(kw && ka2);
  EXPECT_NE(*kw, *ka2);
}

// The checks run in the order length, side byte, element. One state takes all the bad messages,
// and the good message at the end must still work, so a refusal may not spoil the state.
TEST(Spake2Primitive, RefusesMalformedPeerMessagesInOrder) {
  const ByteString id = {};
  auto a = Spake2State::start(Spake2Side::A, as_bytes("pw"), id, id);
  auto b = Spake2State::start(Spake2Side::B, as_bytes("pw"), id, id);
  const ByteString good = b.message();

  ByteString short_msg(good.begin(), good.end() - 1);
  ByteString long_msg = good;
  long_msg.push_back(0);
  ByteString own_side = good;
  own_side[0] = 0x41;
  // 'S' belongs to neither A nor B. It has to be refused like our own side byte, not skipped as an
  // unknown value.
  ByteString symmetric_side = good;
  symmetric_side[0] = 'S';
  // 32 bytes after the side byte that are no curve point (y = 2 has no x).
  ByteString not_a_point(33, 0);
  not_a_point[0] = 0x42;
  not_a_point[1] = 2;
  // The neutral element and a small-order point are refused too.
  ByteString identity(33, 0);
  identity[0] = 0x42;
  identity[1] = 1;
  // The element is y in little-endian order, with the sign of x in the top bit of the last byte.
  // The field prime p = 2^255 - 19 is written ed ff .. ff 7f, so a first byte of 0xec gives p - 1,
  // that is y = -1, the point of order two. Raising that byte by two to 0xee gives p + 1, which
  // reduces to 1.
  ByteString order_two(33, 0xff);
  order_two[0] = 0x42;
  order_two[1] = 0xec;
  order_two[32] = 0x7f;
  // The neutral element again, encoded with y = p + 1 instead of 1.
  ByteString non_canonical = order_two;
  non_canonical[1] = 0xee;
  // The points with x = 0 (the neutral element, the point of order two) with the sign bit of x
  // set: they decode, but re-encode without it.
  ByteString identity_signed = identity;
  // 0x80 is the sign bit alone, as y = 1 leaves the last byte zero. For the point of order two the
  // last byte goes from 0x7f to 0xff.
  identity_signed[32] = 0x80;
  ByteString order_two_signed = order_two;
  order_two_signed[32] = 0xff;
  // Our own element sent back with the peer's side byte.
  ByteString reflected = a.message();
  // This has the right length, the right side byte and a valid point, so nothing but a comparison
  // with our own element can refuse it.
  reflected[0] = 0x42;
  // A wrong side byte on a 32-byte message is still a length failure: length is checked first.
  ByteString short_wrong_side(own_side.begin(), own_side.end() - 1);

  const std::pair<const ByteString*, const char*> cases[] = {
      {&short_msg, "invalid length"},        {&long_msg, "invalid length"},
      {&short_wrong_side, "invalid length"}, {&own_side, "bad side"},
      {&symmetric_side, "bad side"},         {&not_a_point, "corrupt message"},
      {&identity, "corrupt message"},        {&order_two, "corrupt message"},
      {&non_canonical, "corrupt message"},   {&reflected, "corrupt message"},
      {&identity_signed, "corrupt message"}, {&order_two_signed, "corrupt message"},
  };
  for (auto [msg, why] : cases) {
    auto r = a.finish(*msg);
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error(), why);
  }
  // The state has refused twelve messages by now and must still accept the genuine one.
  EXPECT_TRUE(a.finish(good));
}

// The two outcomes are kept apart because each end reaches its own verdict. The initiator's result
// carries the tag it would send; the responder's has no value beyond success.
struct Exchange {
  std::expected<ConfirmTag, SpakeError> initiator;
  std::expected<void, SpakeError> responder;
};

// Runs the whole exchange in memory, with a separate context and code for each end, so that a test
// can make them disagree. Each pending state is moved into the call that ends it and cannot be
// used again.
Exchange run_exchange(const PairingContext& ini_ctx, std::string_view ini_code,
                      const PairingContext& resp_ctx, std::string_view resp_code) {
  auto start = spake_start_initiator(ini_ctx, ini_code);
  auto reply = spake_respond(resp_ctx, resp_code, start.message_a);
  EXPECT_TRUE(reply.has_value());
  // The responder's tag travels with message B, so the initiator is the first to learn of a
  // mismatch and can stop before giving out a tag of its own.
  auto tag_a = spake_finish_initiator(std::move(start.pending), reply->message_b, reply->tag_b);
  // The responder checks whatever the initiator sends; a failed initiator sends no tag, so the
  // responder is checked against an all-zero tag then.
  const ConfirmTag sent = tag_a ? *tag_a : ConfirmTag{};
  auto verified = spake_verify_initiator_tag(std::move(reply->pending), sent);
  return {tag_a, verified};
}

// The baseline for the next test: with one context object and one code on both ends both tags must
// verify, so the failures there come from the single change made.
TEST(PairingKeySchedule, MatchingContextsAndCodeConfirmBothWays) {
  const PairingContext ctx = sample_context();
  const Exchange ex = run_exchange(ctx, "042817", ctx, "042817");
  EXPECT_TRUE(ex.initiator.has_value());
  EXPECT_TRUE(ex.responder.has_value());
}

// Each case changes one thing at the responder only. Both ends must report a failed confirmation,
// not a handshake error, since the messages themselves are well formed.
TEST(PairingKeySchedule, AnyContextDifferenceFailsConfirmation) {
  struct Case {
    const char* what;
    void (*change)(PairingContext&, std::string&);
  };
  // Codes are compared as text: "42817" and "042817" are the same number but different passwords,
  // and a trailing blank counts too. The key cases flip one bit in the last byte of one key and
  // the first byte of the other, so a key that was cut short at either end would be noticed.
  const Case cases[] = {
      {"epoch", [](PairingContext& c, std::string&) { c.epoch += 1; }},
      {"step", [](PairingContext& c, std::string&) { c.step -= 1; }},
      {"subnet", [](PairingContext& c, std::string&) { c.subnet = "home-lab2"; }},
      {"subnet case", [](PairingContext& c, std::string&) { c.subnet = "Home-lab"; }},
      {"initiator key", [](PairingContext& c, std::string&) { c.initiator_key[31] ^= 1; }},
      {"responder key", [](PairingContext& c, std::string&) { c.responder_key[0] ^= 0x80; }},
      {"five-digit code", [](PairingContext&, std::string& code) { code = "42817"; }},
      {"other code", [](PairingContext&, std::string& code) { code = "042818"; }},
      {"code with blank", [](PairingContext&, std::string& code) { code = "042817 "; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PairingContext ctx = sample_context();
    PairingContext resp_ctx = ctx;
    std::string resp_code = "042817";
    c.change(resp_ctx, resp_code);
    const Exchange ex = run_exchange(ctx, "042817", resp_ctx, resp_code);
    ASSERT_FALSE(ex.initiator.has_value());
    EXPECT_EQ(ex.initiator.error(), SpakeError::confirmation_failed());
    ASSERT_FALSE(ex.responder.has_value());
    EXPECT_EQ(ex.responder.error(), SpakeError::confirmation_failed());
  }
}

// A tag is bound to the role that made it. If both roles gave the same tag, an end could return
// the tag it had just received and pass without knowing the key.
TEST(PairingKeySchedule, RoleSwappedTagsNeverVerify) {
  const PairingContext ctx = sample_context();
  Spake2Key key{};
  randombytes_buf(key.data(), key.size());
  // The tag functions are called directly, so these filler messages need not come from an
  // exchange. They differ from each other so that swapping them below has an effect.
  const ByteString ma(33, 0x41), mb(33, 0x42);
  const ConfirmTag ini = confirmation_tag(ctx, key, PairRole::Initiator, ma, mb);
  const ConfirmTag resp = confirmation_tag(ctx, key, PairRole::Responder, ma, mb);
  EXPECT_NE(ini, resp);
  EXPECT_TRUE(confirmation_matches(ctx, key, PairRole::Initiator, ma, mb, ini));
  EXPECT_TRUE(confirmation_matches(ctx, key, PairRole::Responder, ma, mb, resp));
  EXPECT_FALSE(confirmation_matches(ctx, key, PairRole::Responder, ma, mb, ini));
  EXPECT_FALSE(confirmation_matches(ctx, key, PairRole::Initiator, ma, mb, resp));
  // Swapping which message is A changes the tag as well.
  EXPECT_FALSE(confirmation_matches(ctx, key, PairRole::Initiator, mb, ma, ini));
  // A truncated or extended tag never matches.
  EXPECT_FALSE(
      confirmation_matches(ctx, key, PairRole::Initiator, ma, mb, ByteView(ini.data(), 31)));
  ByteString longer(ini.begin(), ini.end());
  longer.push_back(0);
  EXPECT_FALSE(confirmation_matches(ctx, key, PairRole::Initiator, ma, mb, longer));

  // End to end: the responder's own tag sent back as the initiator's is refused.
  auto start = spake_start_initiator(ctx, "123456");
  // Both ends use the same context and code here, so tag_b is a correct responder tag. The role
  // alone makes it fail as the initiator's.
  auto reply = spake_respond(ctx, "123456", start.message_a);
  ASSERT_TRUE(reply);
  auto reflected = spake_verify_initiator_tag(reply->pending, reply->tag_b);
  ASSERT_FALSE(reflected);
  EXPECT_EQ(reflected.error(), SpakeError::confirmation_failed());
}

TEST(PairingKeySchedule, IdentitiesCarryEveryContextFieldWithLengths) {
  const PairingContext ctx = sample_context();
  // The sum is 143 bytes. Each field after the label has a 4-byte length in front, so bytes cannot
  // shift from one field to its neighbour and still give the same identity. The role text takes 9
  // bytes, and the two keys take 36 each with their lengths.
  const ByteString id = spake_identity(ctx, PairRole::Initiator);
  // label 22 + (4 + 9) + (4 + 8 subnet) + (4 + 8) + (4 + 8) + (4 + 32) * 2
  EXPECT_EQ(id.size(), 22u + 13 + 12 + 12 + 12 + 72);
  EXPECT_NE(id, spake_identity(ctx, PairRole::Responder));
}

TEST(PairingKeySchedule, MalformedMessagesAreHandshakeErrors) {
  const PairingContext ctx = sample_context();
  auto start = spake_start_initiator(ctx, "123456");
  auto reply = spake_respond(ctx, "123456", start.message_a);
  ASSERT_TRUE(reply);

  // At the initiator.
  const ByteString short_b(reply->message_b.begin(), reply->message_b.end() - 1);
  ByteString side_a = reply->message_b;
  side_a[0] = 0x41;
  const std::pair<ByteString, const char*> ini_cases[] = {{short_b, "invalid length"},
                                                          {side_a, "bad side"}};
  for (const auto& [msg, why] : ini_cases) {
    // Finishing consumes the pending state, so each case starts again. The reply answers an
    // earlier start, which does not matter here: the message is refused for its form before any
    // tag is checked.
    auto again = spake_start_initiator(ctx, "123456");
    auto r = spake_finish_initiator(std::move(again.pending), msg, reply->tag_b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SpakeError::handshake(why));
    EXPECT_EQ(r.error().message(), std::string("SPAKE2 handshake failed: ") + why);
  }

  // At the responder.
  ByteString side_b = start.message_a;
  // 0x42 is the responder's own side, so from its point of view this is the same error as side_a
  // at the initiator.
  side_b[0] = 0x42;
  auto r = spake_respond(ctx, "123456", side_b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SpakeError::handshake("bad side"));
  EXPECT_EQ(SpakeError::confirmation_failed().message(),
            "key confirmation failed \u2014 pairing aborted");
}

// If two purposes shared a text, a value made for one could pass for the other. The loops compare
// each pair once, 45 pairs for ten texts.
TEST(PairingLabels, AllTenFixedTextsDiffer) {
  const std::string_view texts[] = {
      PAIR_ID_LABEL,          CONFIRM_LABEL,           RENDEZVOUS_LABEL,    RENDEZVOUS_ID_LABEL,
      mesh::MESH_KEY_LABEL,   mesh::SEED_PROOF_LABEL,  INITIATOR_ROLE_TEXT, RESPONDER_ROLE_TEXT,
      mesh::DIALER_ROLE_TEXT, mesh::ACCEPTOR_ROLE_TEXT};
  for (std::size_t i = 0; i < std::size(texts); ++i)
    for (std::size_t j = i + 1; j < std::size(texts); ++j) EXPECT_NE(texts[i], texts[j]);
  // The mesh role texts are never a prefix of each other.
  EXPECT_FALSE(mesh::ACCEPTOR_ROLE_TEXT.starts_with(mesh::DIALER_ROLE_TEXT));
  EXPECT_FALSE(mesh::DIALER_ROLE_TEXT.starts_with(mesh::ACCEPTOR_ROLE_TEXT));
}

}  // namespace
}  // namespace qor::net::pairing
