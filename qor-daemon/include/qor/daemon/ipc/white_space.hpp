// Unicode White_Space in UTF-8 text: what the trimmed settings and the split journal lines treat
// as blanks, beyond ASCII's.

#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qor::daemon {

// Unicode's White_Space characters beyond ASCII, in UTF-8.
inline constexpr std::array<std::string_view, 19> WIDE_SPACES{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// The length in bytes of the white-space character that `s` starts with; 0 when it starts with
// anything else.
inline std::size_t leading_white_space(std::string_view s) {
  if (s.empty()) return 0;
  if (s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r')) return 1;
  // Every wide space begins with a byte of 0xC2 or above.
  if (static_cast<unsigned char>(s[0]) < 0xC2) return 0;
  for (auto w : WIDE_SPACES)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// The length in bytes of the white-space character that `s` ends with; 0 when none.
inline std::size_t trailing_white_space(std::string_view s) {
  if (s.empty()) return 0;
  char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Every wide space ends with a continuation byte.
  if (static_cast<unsigned char>(c) < 0x80) return 0;
  for (auto w : WIDE_SPACES)
    if (s.ends_with(w)) return w.size();
  return 0;
}

// The text without leading and trailing Unicode white space.
inline std::string_view trim_white_space(std::string_view text) {
  while (std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace qor::daemon
