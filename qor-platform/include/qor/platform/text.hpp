#pragma once
// Small text helpers shared by the parsers of names and settings.

#include <cstddef>
#include <string>
#include <string_view>

namespace qor::platform {

inline bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without surrounding blanks.
inline std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_ascii_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Byte length of the Unicode white-space character (the White_Space property: tab to carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) that `s` begins with, or 0.
inline std::size_t unicode_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (is_ascii_blank(s[0])) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000-U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Byte length of the Unicode white-space character that ends `s` (which is UTF-8), or 0.
inline std::size_t unicode_space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (unicode_space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// `s` (UTF-8) without Unicode white space at either end.
inline std::string_view trim_unicode_space(std::string_view s) {
  while (std::size_t n = unicode_space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = unicode_space_suffix(s)) s.remove_suffix(n);
  return s;
}

// `s` with ASCII letters lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qor::platform
