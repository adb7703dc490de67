#include "qor/proto/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>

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

// Six bits at a time, symbol by symbol: the form the word-at-a-time coder must match.
std::string reference_b64(const std::vector<std::uint8_t>& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t bits = 0, acc = 0;
  for (auto b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

TEST(Base64, every_length_across_the_word_steps_matches_the_symbol_by_symbol_form) {
  for (std::size_t len = 0; len <= 40; ++len) {
    std::vector<std::uint8_t> in(len);
    for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i * 73 + len * 29 + 5);
    const std::string text = encode_b64(in);
    ASSERT_EQ(text, reference_b64(in)) << len;
    auto back = decode_b64(text);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, in) << len;
  }
}

TEST(Base64, long_texts_of_every_byte_value_match_the_symbol_by_symbol_form) {
  // Lengths across the vector steps (24 bytes each) and their tails, with every byte value and
  // every symbol at every position of a step.
  std::uint32_t x = 12345;
  for (std::size_t len = 41; len <= 400; ++len) {
    std::vector<std::uint8_t> in(len);
    for (auto& b : in) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    if (len == 256)
      for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i);
    const std::string text = encode_b64(in);
    ASSERT_EQ(text, reference_b64(in)) << len;
    auto back = decode_b64(text);
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, in) << len;
  }
}

// Each of `bads` put in place of each symbol of `good` (but '=' where it would be padding) fails
// the decode with the symbol and its offset.
void expect_each_bad_symbol_reported(const std::string& good, std::initializer_list<char> bads) {
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (char bad : bads) {
      if (bad == '=' && at + 2 >= good.size()) continue;  // that would be padding
      std::string text = good;
      text[at] = bad;
      auto r = decode_b64(text);
      ASSERT_FALSE(r) << at;
      EXPECT_EQ(r.error(), "Invalid symbol " + std::to_string(static_cast<unsigned char>(bad)) +
                               ", offset " + std::to_string(at) + ".")
          << at;
    }
  }
}

TEST(Base64, a_bad_symbol_anywhere_in_a_long_text_is_reported_at_its_offset) {
  std::vector<std::uint8_t> in(60);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 11);
  const std::string good = encode_b64(in);  // 80 symbols, no padding
  expect_each_bad_symbol_reported(good, {'$', '=', '\xff', '\0'});
}

// Six bits at a time back to bytes, for canonical unpadded text.
std::vector<std::uint8_t> reference_decode(const std::string& text) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::size_t bits = 0, acc = 0;
  for (char c : text) {
    acc = (acc << 6) | abc.find(c);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

TEST(Base64, every_byte_value_at_every_offset_of_a_long_text_decodes_or_is_refused_as_one_by_one) {
  // Long enough for the block steps of the decoder and the word steps after them; the second
  // for its steps of four blocks at once (256 symbols) too, each followed by single blocks.
  for (const std::size_t bytes : {72u, 1062u}) {
    std::vector<std::uint8_t> in(bytes);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string good = encode_b64(in);  // 96 or 1,416 symbols, no padding
    const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (int v = 0; v < 256; ++v) {
        if (v == '=' && at + 2 >= good.size()) continue;  // that would be padding
        std::string text = good;
        text[at] = static_cast<char>(v);
        auto r = decode_b64(text);
        if (abc.find(static_cast<char>(v)) != std::string::npos) {
          ASSERT_TRUE(r) << at << " " << v;
          ASSERT_EQ(*r, reference_decode(text)) << at << " " << v;
        } else {
          ASSERT_FALSE(r) << at << " " << v;
          ASSERT_EQ(r.error(),
                    "Invalid symbol " + std::to_string(v) + ", offset " + std::to_string(at) + ".");
        }
      }
    }
  }
  // And long texts of every length of a block's span, through the padding.
  for (std::size_t len = 0; len <= 200; ++len) {
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + len);
    auto back = decode_b64(reference_b64(data));
    ASSERT_TRUE(back) << len;
    EXPECT_EQ(*back, data) << len;
  }
}

TEST(Base64,
     texts_of_several_wide_blocks_decode_exactly_into_their_room_and_refuse_any_bad_symbol) {
  // Long enough for several of the widest steps (64 symbols each), the narrower ones after them
  // and the tails; the decoder writes its bytes and nothing past them.
  std::uint32_t x = 777;
  for (std::size_t len = 140; len <= 420; ++len) {
    std::vector<std::uint8_t> in(len);
    for (auto& b : in) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    const std::string text = encode_b64(in);
    ASSERT_EQ(text, reference_b64(in)) << len;
    const std::size_t size = b64_decoded_size(text);
    std::vector<std::uint8_t> buf(size + 64, 0xAB);
    auto n = decode_b64_into(text, buf.data());
    ASSERT_TRUE(n) << len;
    ASSERT_EQ(*n, len);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), buf.begin())) << len;
    EXPECT_TRUE(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(size), buf.end(),
                            [](std::uint8_t b) { return b == 0xAB; }))
        << len;
  }
  std::vector<std::uint8_t> in(192);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 29 + 3);
  const std::string good = encode_b64(in);  // 256 symbols, no padding
  expect_each_bad_symbol_reported(good, {'$', '=', '\x80', '\xc1', '-', '\0'});
}

}  // namespace
}  // namespace qor::proto

namespace qor::proto {
namespace {

// Appending into a buffer that must grow: the text lands after what was there, nothing more, and
// a refused text leaves the buffer as it was.
TEST(Base64, appending_decoder_keeps_what_was_there_and_adds_exactly_the_bytes) {
  for (std::size_t have : {0u, 1u, 15u, 31u, 1000u}) {
    for (std::size_t len : {0u, 1u, 2u, 3u, 40u, 5000u}) {
      std::vector<std::uint8_t> in(len);
      for (std::size_t i = 0; i < len; ++i) in[i] = static_cast<std::uint8_t>(i * 7 + 3);
      const std::string text = encode_b64(in);
      std::string s(have, 'x');
      std::vector<std::uint8_t> v(have, 0x78);
      ASSERT_TRUE(decode_b64_append(text, s));
      ASSERT_TRUE(decode_b64_append(text, v));
      EXPECT_EQ(s, std::string(have, 'x') + std::string(in.begin(), in.end()));
      EXPECT_EQ(v.size(), have + len);
      EXPECT_TRUE(std::equal(in.begin(), in.end(), v.begin() + static_cast<std::ptrdiff_t>(have)));
      std::string grown(have, 'y');
      encode_b64_to(in, grown);
      EXPECT_EQ(grown, std::string(have, 'y') + text);
      auto bad = decode_b64_append(text + "QR==", s);
      EXPECT_EQ(bad.error(), decode_b64(text + "QR==").error());
      EXPECT_EQ(s.size(), have + len);
    }
  }
}

// Ways of cutting up to 300 bytes into pieces or places: groups of 3 split across two, pieces of
// one or two bytes, empty ones.
const std::vector<std::vector<std::size_t>> CUTS = {
    {300},           {1, 299},          {2, 298},      {3, 297},         {0, 4, 0, 296},
    {100, 100, 100}, {1, 1, 1, 1, 296}, {149, 2, 149}, {7, 11, 13, 269}, {299, 1},
    {298, 2, 10}};
constexpr std::size_t CUT_LENGTHS[] = {0, 1, 2, 3, 4, 200, 298, 299, 300};

// Into several places in turn: every cut of a text's bytes between places (groups of symbols
// split across two places, places of one or two bytes, empty places) gives the bytes whole and in
// order; every non-canonical text (an "=" where one place's symbols end included) is refused with
// decode_b64's own verdict.
TEST(Base64, scattered_decoding_fills_places_in_turn_and_refuses_as_the_whole_decoder) {
  std::vector<std::uint8_t> in(300);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 13 + 5);
  for (std::size_t len : CUT_LENGTHS) {
    const std::string text = encode_b64(std::span(in).first(len));
    for (const auto& cut : CUTS) {
      SCOPED_TRACE(::testing::Message() << len << " bytes, " << cut.size() << " places");
      std::vector<std::uint8_t> out(310, 0xee);
      std::vector<std::span<std::uint8_t>> places;
      std::size_t at = 0;
      for (std::size_t n : cut) {
        places.emplace_back(out.data() + at, n);
        at += n;
      }
      auto got = decode_b64_scatter(text, places);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, len);
      EXPECT_TRUE(
          std::equal(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len), out.begin()));
      EXPECT_EQ(out[len], 0xee);
    }
  }
  const std::string good = encode_b64(std::span(in).first(200));
  std::vector<std::string> bad = {"QQ",
                                  "QR==",
                                  "Q=Q=",
                                  "QUJD====",
                                  good + "QUJ=",
                                  good + "$AAA",
                                  good.substr(0, 100) + "QQ==" + good.substr(100)};
  for (std::size_t i = 0; i < good.size(); i += 37) {
    std::string t = good;
    t[i] = '-';
    bad.push_back(t);
  }
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    std::vector<std::uint8_t> out(400);
    const std::vector<std::span<std::uint8_t>> places = {
        std::span(out).first(75), std::span(out).subspan(75, 1), std::span(out).subspan(76)};
    auto got = decode_b64_scatter(text, places);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), decode_b64(text).error());
  }
}

// Pieces taken in turn encode as their bytes in one run would, whatever the cuts (long pieces
// through the vector paths too), writing not one character more.
TEST(Base64, gathered_encoding_is_the_text_of_the_pieces_as_one_run) {
  std::vector<std::uint8_t> in(3000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 29 + 7);
  for (std::size_t scale : {1u, 10u}) {
    for (std::size_t len : CUT_LENGTHS) {
      len *= scale;
      const std::string whole = encode_b64(std::span(in).first(len));
      for (const auto& cut : CUTS) {
        SCOPED_TRACE(::testing::Message() << len << " bytes, " << cut.size() << " pieces");
        // An empty piece of no address first (as an empty buffer gives).
        std::vector<std::span<const std::uint8_t>> pieces(1);
        std::size_t at = 0;
        for (std::size_t n : cut) {
          n = std::min(n * scale, len - at);
          pieces.emplace_back(in.data() + at, n);
          at += n;
        }
        if (at < len) pieces.emplace_back(in.data() + at, len - at);
        std::string out(whole.size() + 8, '~');
        encode_b64_gather(pieces, out.data());
        EXPECT_EQ(out.substr(0, whole.size()), whole);
        EXPECT_EQ(out.substr(whole.size()), std::string(8, '~'));
      }
    }
  }
}

}  // namespace
}  // namespace qor::proto
