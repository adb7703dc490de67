/*
 * Checks Ed25519 keys against a published vector, through byte round trips and on encodings that
 * must be refused. Hex literals pass through unhex and bytes32 to become the fixed arrays the key
 * functions take. The signature is made by calling libsodium directly on the key's expanded form,
 * so that form is tested too.
 */
#include "qor/proto/identity.hpp"

#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qor::identity {
namespace {

// Takes two digits per step and drops an odd last one: "0fa" gives the single byte 0x0f.
std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Pass at most 64 digits, since the copy does not check the array's size; fewer leave zeros at the
// end.
std::array<std::uint8_t, 32> bytes32(std::string_view hex) {
  auto v = unhex(hex);
  std::array<std::uint8_t, 32> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// RFC 8032, section 7.1, test 1: the empty message.
TEST(Identity, rfc8032_vector_one_gives_the_published_key_and_signature) {
  auto secret = bytes32("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  SigningKey key = signing_key_from_secret(secret);
  EXPECT_EQ(public_key_hex(verifying_key_of(key)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(secret_key_bytes(key), secret);

  std::array<std::uint8_t, 64> sig{};
  // The message is empty, so its pointer may be null with length 0; the other null skips the
  // length output, as a detached signature is 64 bytes.
  crypto_sign_detached(sig.data(), nullptr, nullptr, 0, key.expanded().data());
  EXPECT_EQ(hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
            "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Identity, generated_keys_are_distinct_and_round_trip_through_bytes) {
  SigningKey a = generate_signing_key();
  SigningKey b = generate_signing_key();
  EXPECT_NE(a.secret(), b.secret());
  // The secret bytes alone must be enough to rebuild an equal key.
  EXPECT_EQ(signing_key_from_secret(secret_key_bytes(a)), a);

  VerifyingKey va = verifying_key_of(a);
  auto back = verifying_key_from_bytes(public_key_bytes(va));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, va);
  std::string hex = public_key_hex(va);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Identity, bytes_that_are_no_usable_point_are_refused) {
  struct Case {
    const char* what;
    const char* hex;
  };
  // Encodings are little-endian: a leading 02 means y = 2, and ed, ff and so on up to 7f is p =
  // 2^255 - 19 itself, which reduces to 0.
  const Case cases[] = {
      {"not on the curve", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"the neutral element (small order)",
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"non-canonical y >= p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    auto r = verifying_key_from_bytes(bytes32(c.hex));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), "invalid ed25519 public key") << c.what;
  }
}

TEST(Identity, error_texts_and_hex_encoding) {
  EXPECT_EQ((IdentityError{IdentityError::Kind::InvalidHex}).message(), "invalid hex");
  EXPECT_EQ((IdentityError{IdentityError::Kind::BadLength, 32, 31}).message(),
            "bad length: expected 32 bytes, got 31");
  EXPECT_EQ(hex_encode({}), "");
  // Bytes below 0x10 show that the leading zero is kept, so four bytes give eight digits.
  const std::uint8_t some[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_encode(some), "000fa0ff");
}

}  // namespace
}  // namespace qor::identity
