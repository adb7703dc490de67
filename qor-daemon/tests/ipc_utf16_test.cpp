/*
 * Checks conversion between UTF-8 and UTF-16 in both directions, where broken input is replaced
 * with U+FFFD instead of refused, and a separate check tells whether UTF-8 is valid.
 */
#include "qor/daemon/ipc/utf16.hpp"

#include <gtest/gtest.h>

namespace qor::daemon {
namespace {

TEST(Utf16, converts_both_ways_and_replaces_what_is_broken) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    bool valid;
  } cases[] = {
      {"abc", u"abc", true},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac", true},
      {"\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"a\xFF"
       "b",
       u"a\uFFFDb", false},
      {"\xC0\xAF", u"\uFFFD\uFFFD", false},            // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},  // an encoded surrogate
      {"\xE2\x82", u"\uFFFD", false},                  // cut short
  };
  for (const auto& k : cases) {
    EXPECT_EQ(utf8_to_utf16(k.utf8), k.utf16) << k.utf8;
    EXPECT_EQ(is_valid_utf8(k.utf8), k.valid) << k.utf8;
    // A replacement does not keep the broken bytes, so only valid rows can be converted back.
    if (k.valid) {
      EXPECT_EQ(utf16_to_utf8(k.utf16), k.utf8);
    }
  }
  const char16_t lone[] = {u'x', 0xDC00, 0xD800};
  EXPECT_EQ(utf16_to_utf8(std::u16string_view(lone, 3)), "x\xEF\xBF\xBD\xEF\xBF\xBD");
  // The length is given because the expected bytes contain a zero.
  EXPECT_EQ(utf16le_bytes(u"A\u20ac"), std::string("A\0\xAC\x20", 4));
}

}  // namespace
}  // namespace qor::daemon
