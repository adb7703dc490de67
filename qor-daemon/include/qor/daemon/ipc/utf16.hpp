// UTF-8 <-> UTF-16 for the texts that leave this process in the wide form: encoded scripts for
// the shell of the target system and environment blocks.

#pragma once

#include <string>
#include <string_view>

namespace qor::daemon {

// Encodes UTF-8 text as UTF-16 code units; each invalid UTF-8 sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);
// Decodes UTF-16 code units; each unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The code units as little-endian bytes, no byte-order mark.
std::string utf16le_bytes(std::u16string_view units);

}  // namespace qor::daemon
