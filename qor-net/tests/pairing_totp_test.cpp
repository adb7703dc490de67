/*
 * Checks the code generator and the crypto helpers under it, largely against published vectors.
 * Time becomes a step, step and seed become a number, and the number becomes a zero-padded text.
 * The remaining tests cover key derivation, UTF-8 validation and byte comparison, with inputs
 * placed at the edges where such routines tend to go wrong.
 */
#include "qor/net/pairing/totp.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "qor/net/pairing/crypto.hpp"
#include "support/hex.hpp"

namespace qor::net::pairing {
namespace {

// The literal has exactly the 20 characters a seed holds, so memcpy fills the array and leaves out
// the terminating zero.
SubnetSeedBytes rfc6238_seed() {
  SubnetSeedBytes seed{};
  std::memcpy(seed.data(), "12345678901234567890", TOTP_SEED_LEN);
  return seed;
}

TEST(PairingCode, ReproducesRfc6238Sha1VectorsWithLeadingZeros) {
  struct Case {
    std::uint64_t unix_secs;
    std::uint32_t eight_digits;
    const char* code;
  };
  // The six-digit code is the tail of the eight-digit value: 94287082 gives 287082. 7081804 stands
  // for 07081804, because the number cannot hold its leading zero, and its code has to come out as
  // "081804", not "81804".
  const Case cases[] = {
      {59, 94287082, "287082"},         {1111111109, 7081804, "081804"},
      {1111111111, 14050471, "050471"}, {1234567890, 89005924, "005924"},
      {2000000000, 69279037, "279037"}, {20000000000, 65353130, "353130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_secs);
    const std::uint64_t step = totp_step(c.unix_secs);
    EXPECT_EQ(totp_value(rfc6238_seed(), step, 8), c.eight_digits);
    EXPECT_EQ(code_text(rfc6238_seed(), step), c.code);
  }
}

TEST(PairingCode, StepsChangeAtThirtySecondEdges) {
  // A step is the whole number of 30-second periods: 29 / 30 is 0 and 30 / 30 is 1. The largest
  // input shows that nothing is added before the division, which would wrap.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 0},  {29, 0}, {30, 1},
                                                           {59, 1}, {60, 2}, {~0ULL, ~0ULL / 30}};
  for (auto [secs, step] : cases) EXPECT_EQ(totp_step(secs), step) << secs;
}

TEST(PairingCode, EveryCodeIsSixDigits) {
  // Search for steps whose value is small, so the padding is exercised beyond the vectors.
  const SubnetSeedBytes seed = rfc6238_seed();
  int below_100000 = 0;
  for (std::uint64_t step = 0; step < 3000; ++step) {
    const std::string code = code_text(seed, step);
    ASSERT_EQ(code.size(), 6u) << step;
    // std::stoul reads base 10 by default, so a leading zero does not turn the code into octal.
    ASSERT_EQ(std::stoul(code), totp_value(seed, step, 6));
    if (code[0] == '0') ++below_100000;
  }
  // A leading zero means a value below 100000, about one step in ten. Without this check the loop
  // could pass without ever meeting a padded code.
  EXPECT_GT(below_100000, 0);
}

TEST(PairingCrypto, HkdfMatchesRfc5869) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    const char* okm;
  };
  // The 42-byte outputs need two SHA-256 blocks of 32 bytes, so the chaining between blocks is
  // covered as well as the cut at the end. The last two cases agree because HMAC pads its key with
  // zeros, which makes an empty salt equal to a single zero byte.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {"01", "", "02", "f4a855e4"},
      {"01", "00", "02", "f4a855e4"},
  };
  for (const Case& c : cases) {
    const auto expected = testing::from_hex(c.okm);
    std::vector<std::uint8_t> out(expected.size());
    // The arguments go salt, key material, info, while the table lists the key material first. The
    // size of the output buffer decides how many bytes are derived.
    hkdf_sha256(testing::from_hex(c.salt), testing::from_hex(c.ikm), testing::from_hex(c.info),
                out);
    EXPECT_EQ(testing::to_hex(out), c.okm);
  }
}

TEST(PairingCrypto, Utf8CheckRefusesMalformedSequences) {
  struct Case {
    const char* hex;
    bool valid;
  };
  // The refused inputs include a lone lead byte (c3), an overlong form (c0af), a surrogate
  // (eda080), a value above U+10FFFF (f4908080), a sequence cut short (e282) and a continuation
  // byte on its own (80).
  const Case cases[] = {
      {"", true},         {"616263", true},    {"c3a9", true},  {"e282ac", true},
      {"f09f9880", true}, {"ff", false},       {"c3", false},   {"c0af", false},
      {"eda080", false},  {"f4908080", false}, {"e282", false}, {"80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(testing::from_hex(c.hex)), c.valid) << c.hex;
}

TEST(PairingCrypto, ConstantTimeEqualNeedsSameLength) {
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {1, 2, 3, 4};
  EXPECT_TRUE(constant_time_equal(a, ByteView(b, 3)));
  // The first three bytes agree, so a comparison that stopped at the shorter length would wrongly
  // accept this pair.
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(ByteView(b, 3), ByteView(b + 1, 3)));
}

}  // namespace
}  // namespace qor::net::pairing
