#include "qor/proto/base64.hpp"

#include <gtest/gtest.h>

namespace qor::proto {
namespace {

TEST(Base64, encodes_standard_padded_text) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xfb\xff", "+/8="},
  };
  for (auto [in, out] : cases) EXPECT_EQ(encode_b64(std::string_view(in)), out);
}

TEST(Base64, decode_refuses_every_non_canonical_text) {
  const std::pair<const char*, const char*> cases[] = {
      {"ab$d", "Invalid symbol 36, offset 2."},
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUI", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"Q", "Invalid input length: 1"},
      {"QUJDQ", "Invalid input length: 5"},
      {"Q=Q=", "Invalid symbol 61, offset 1."},
      {"QUJD====", "Invalid symbol 61, offset 4."},
      {"QQ-=", "Invalid symbol 45, offset 2."},
  };
  for (auto [in, err] : cases) {
    auto r = decode_b64(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), err) << in;
  }
}

TEST(Base64, decode_reads_canonical_text_back) {
  EXPECT_EQ(decode_b64("QQ==").value(), std::vector<std::uint8_t>{0x41});
  EXPECT_TRUE(decode_b64("").value().empty());
  std::vector<std::uint8_t> all(1000);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t len : {0u, 1u, 2u, 3u, 4u, 999u, 1000u}) {
    std::span<const std::uint8_t> part(all.data(), len);
    auto back = decode_b64(encode_b64(part));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
}

}  // namespace
}  // namespace qor::proto
