#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), the one form of every byte field on the
// pipes. The decoder accepts canonical text only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qor::proto {

std::string encode_b64(std::span<const std::uint8_t> bytes);
std::string encode_b64(std::string_view bytes);
void encode_b64_to(std::span<const std::uint8_t> bytes, std::string& out);

// Fails with "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> decode_b64(std::string_view text);

}  // namespace qor::proto
