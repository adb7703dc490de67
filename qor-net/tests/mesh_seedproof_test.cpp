/*
 * Pins down the key derivation, the proof tags and the message codec behind the mesh seed proof.
 * The tag tests derive a key from seed, subnet and epoch, then tag a context under that key for
 * one role. Fixed answers hold the exact bytes, while the inequality tests show which inputs the
 * result depends on. The message tests need no key: they send values through the encoder and back,
 * then feed the decoder bodies built by hand that it must refuse.
 */
#include "qor/net/mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace qor::net::mesh {
namespace {

using pairing::put_u32;
using pairing::put_u64;

// Both sides get different fill bytes, so swapping the keys or the nonces really changes the
// context. The fixed tags below were computed over exactly these values.
ProofContext sample_context() {
  ProofContext c;
  c.subnet = "home-lab";
  c.epoch = 4;
  c.dialer_key.fill(0x11);
  c.acceptor_key.fill(0x22);
  c.dialer_nonce.fill(0x33);
  c.acceptor_nonce.fill(0x44);
  return c;
}

const ByteString SEED(20, 0x5a);

TEST(MeshKey, EachSubnetAndEpochHasItsOwnKey) {
  const MeshKey base = mesh_key(SEED, "home-lab", 1);
  EXPECT_EQ(mesh_key(SEED, "home-lab", 1), base);
  EXPECT_NE(mesh_key(SEED, "home-lab", 2), base);
  EXPECT_NE(mesh_key(SEED, "home-lab2", 1), base);
  EXPECT_NE(mesh_key(ByteString(20, 0x5b), "home-lab", 1), base);
  // A seed of another length is taken as it is.
  EXPECT_NE(mesh_key(ByteString(32, 0x5a), "home-lab", 1), base);
}

// Fixed vectors computed apart from this code (Python's hmac/hashlib over the byte layout).
TEST(MeshKey, KnownAnswers) {
  struct Case {
    ByteString seed;
    std::string subnet;
    std::uint64_t epoch;
    const char* key_hex;
  };
  // The bytes run 0, 1, 2 up to 31, so a derivation that reordered or dropped seed bytes would
  // show here, which the uniform SEED could not reveal. The case also takes an empty subnet and
  // the largest epoch.
  ByteString counting(32);
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {SEED, "home-lab", 4, "63e64ba093625c383628af32591a37db4bd0fb3db38c384520dbdccd64b801ff"},
      {counting, "", UINT64_MAX,
       "becd8177798fc96d9b9947e72978ebb92f822d148762b61640621dabb5d938a5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_hex);
    EXPECT_EQ(testing::to_hex(mesh_key(c.seed, c.subnet, c.epoch)), c.key_hex);
  }
}

TEST(MeshProofTag, KnownAnswers) {
  const ProofContext ctx = sample_context();
  const MeshKey key = mesh_key(SEED, ctx.subnet, ctx.epoch);
  const std::pair<ProofRole, const char*> cases[] = {
      {ProofRole::Dialer, "1f5e45e0b9f91e51f59e78fcd764cefcca5c1441bd1661e0c4e80dc734b2141b"},
      {ProofRole::Acceptor, "817cccce6184ba5f45abe3d94a1a2eb3289cc3817f078872b58b9be320e6a66a"},
  };
  for (const auto& [role, hex] : cases) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(testing::to_hex(proof_tag(ctx, key, role)), hex);
    EXPECT_TRUE(verify_proof_tag(ctx, key, role, testing::from_hex(hex)));
  }
}

// One dialer tag is the reference. Each case changes a single part of the context and must lose
// the match, both on recomputing the tag and on verifying the old one.
TEST(MeshProofTag, BindsRoleKeysNoncesAndContext) {
  const ProofContext ctx = sample_context();
  const MeshKey key = mesh_key(SEED, ctx.subnet, ctx.epoch);
  const ProofTag dialer = proof_tag(ctx, key, ProofRole::Dialer);
  EXPECT_NE(dialer, proof_tag(ctx, key, ProofRole::Acceptor));
  EXPECT_TRUE(verify_proof_tag(ctx, key, ProofRole::Dialer, dialer));
  EXPECT_FALSE(verify_proof_tag(ctx, key, ProofRole::Acceptor, dialer));

  struct Case {
    const char* what;
    void (*change)(ProofContext&);
  };
  const Case cases[] = {
      {"keys swapped", [](ProofContext& c) { std::swap(c.dialer_key, c.acceptor_key); }},
      {"nonces swapped", [](ProofContext& c) { std::swap(c.dialer_nonce, c.acceptor_nonce); }},
      {"epoch", [](ProofContext& c) { c.epoch += 1; }},
      {"subnet", [](ProofContext& c) { c.subnet += "x"; }},
      {"acceptor nonce", [](ProofContext& c) { c.acceptor_nonce[31] ^= 1; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    ProofContext changed = ctx;
    c.change(changed);
    // The key stays the one made for the original subnet and epoch. The "epoch" and "subnet" cases
    // therefore show that the tag covers these values itself, not just through the key.
    EXPECT_NE(proof_tag(changed, key, ProofRole::Dialer), dialer) << c.what;
    EXPECT_FALSE(verify_proof_tag(changed, key, ProofRole::Dialer, dialer)) << c.what;
  }
  // The reverse: an unchanged context under the key of epoch 5 instead of 4.
  EXPECT_FALSE(
      verify_proof_tag(ctx, mesh_key(SEED, ctx.subnet, ctx.epoch + 1), ProofRole::Dialer, dialer));
  // The length must match exactly: neither the first 31 bytes of the right tag nor all 32 with a
  // zero behind them may pass.
  EXPECT_FALSE(verify_proof_tag(ctx, key, ProofRole::Dialer, ByteView(dialer.data(), 31)));
  ByteString longer(dialer.begin(), dialer.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_proof_tag(ctx, key, ProofRole::Dialer, longer));
}

TEST(SeedProofMessages, RoundTrip) {
  ProofNonce nonce{};
  nonce.fill(9);
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("subnet-" + std::to_string(i));
  ProofTag t1{}, t2{};
  t1.fill(1);
  t2.fill(2);
  // Order and duplicates must survive: "lab" stands twice in one offer, and entry 7 comes before
  // entry 6, so a decoder that sorted or merged would fail.
  const SeedProofMessage cases[] = {
      {SeedProofMessage::Reserved0{}},
      {SeedProofMessage::Reserved1{nonce}},
      {SeedProofMessage::Offer{nonce, {}}},
      {SeedProofMessage::Offer{nonce, {"", "lab", "lab", "\xc3\xa9t\xc3\xa9"}}},
      {SeedProofMessage::Offer{nonce, many}},
      {SeedProofMessage::Proofs{}},
      {SeedProofMessage::Proofs{{{7, t1}}}},
      {SeedProofMessage::Proofs{{{7, t1}, {6, t2}}}},
  };
  for (const SeedProofMessage& m : cases) {
    const ByteString encoded = encode_message(m);
    auto decoded = decode_message(encoded);
    ASSERT_TRUE(decoded) << testing::to_hex(encoded);
    EXPECT_EQ(*decoded, m);
  }
  // An empty offer is 1 tag byte, 32 nonce bytes and a 4-byte count, 37 in all; empty proofs are
  // the tag and the count, 5.
  EXPECT_EQ(encode_message({SeedProofMessage::Offer{nonce, {}}}).size(), 37u);
  EXPECT_EQ(encode_message({SeedProofMessage::Proofs{}}).size(), 5u);
}

TEST(SeedProofMessages, MalformedBodiesDecodeToNothing) {
  // Built by hand rather than by encode_message, with a count that matches the names, so each case
  // below breaks just one thing.
  auto offer = [](std::initializer_list<std::string_view> names) {
    ByteString b(1 + PROOF_NONCE_LEN, 0);  // tag 2, zero nonce
    b[0] = 2;
    put_u32(b, static_cast<std::uint32_t>(names.size()));
    for (std::string_view n : names) pairing::put_field(b, pairing::as_bytes(n));
    return b;
  };
  // Count and entries are separate so that they can disagree. An entry is 8 bytes of number and 32
  // of tag. proofs(3, 3) is complete at 5 + 3 * 40 = 125 bytes and still refused, whereas two
  // entries round-trip above.
  auto proofs = [](std::uint32_t count, std::size_t entries) {
    ByteString b(1, 3);
    put_u32(b, count);
    for (std::size_t i = 0; i < entries; ++i) {
      put_u64(b, i);
      b.resize(b.size() + 32, 0xab);
    }
    return b;
  };
  std::vector<std::pair<const char*, ByteString>> cases = {
      {"empty", {}},
      {"tag 4", {4}},
      {"tag 255", ByteString(33, 0xff)},
      {"reserved0 with 31", ByteString(32, 0)},
      {"reserved0 with 33", ByteString(34, 0)},
      {"reserved1 with 31",
       [] {
         ByteString b(32, 0);
         b[0] = 1;
         return b;
       }()},
      {"reserved1 with 33",
       [] {
         ByteString b(34, 0);
         b[0] = 1;
         return b;
       }()},
      {"offer shorter than nonce and count", ByteString(36, 2)},
      {"proofs without count", {3, 0, 0}},
      {"proofs announcing 3 with all bytes", proofs(3, 3)},
      {"proofs one entry short",
       [&] {
         ByteString b = proofs(2, 2);
         b.pop_back();
         return b;
       }()},
      {"proofs with a trailing byte",
       [&] {
         ByteString b = proofs(1, 1);
         b.push_back(0);
         return b;
       }()},
      {"offer last name one byte short",
       [&] {
         ByteString b = offer({"lab", "home"});
         // Drops the "e" of "home", whose length prefix still says 4.
         b.pop_back();
         return b;
       }()},
      {"offer with one byte more",
       [&] {
         ByteString b = offer({"lab"});
         b.push_back('x');
         return b;
       }()},
      {"offer name not utf-8", offer({"lab", "\xff"})},
      {"offer count larger than names",
       [&] {
         ByteString b = offer({"lab"});
         // Bytes 33 to 36 hold the count, so this raises it above the one name that follows.
         b[36] = 0xff;
         return b;
       }()},
  };
  for (const auto& [what, bytes] : cases) EXPECT_EQ(decode_message(bytes), std::nullopt) << what;
  // An empty name is a name.
  auto empty_name = decode_message(offer({""}));
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(std::get<SeedProofMessage::Offer>(empty_name->value).subnets,
            std::vector<std::string>{""});
}

}  // namespace
}  // namespace qor::net::mesh
