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

// The length of the text of `n` bytes.
constexpr std::size_t b64_encoded_size(std::size_t n) {
  return (n + 2) / 3 * 4;
}
// Writes exactly b64_encoded_size(bytes.size()) characters at `out`, so a caller that has sized
// its buffer once (a frame) takes the text straight into place.
void encode_b64_raw(std::span<const std::uint8_t> bytes, char* out);
// The text of the pieces' bytes taken in turn as one run (a group of 3 bytes may be split
// between two pieces): exactly b64_encoded_size of their total size, written at `out`.
void encode_b64_gather(std::span<const std::span<const std::uint8_t>> pieces, char* out);

// How many bytes `text` decodes to when it is valid (a bound on what decode_b64_into writes).
std::size_t b64_decoded_size(std::string_view text);

// Fails with "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}." or "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> decode_b64(std::string_view text);
// The same decoder writing into the caller's buffer, which holds at least
// b64_decoded_size(text) bytes; returns how many it wrote. Fails exactly as decode_b64 does.
std::expected<std::size_t, std::string> decode_b64_into(std::string_view text, std::uint8_t* out);
// The same decoder writing into several places in turn, each filled before the next (a group
// of 4 symbols may be split between two places); together they hold at least
// b64_decoded_size(text) bytes. Returns how many it wrote; fails exactly as decode_b64 does,
// having written what it wrote by then.
std::expected<std::size_t, std::string> decode_b64_scatter(
    std::string_view text, std::span<const std::span<std::uint8_t>> places);
// Appends the bytes of `text` to `out`; on failure `out` is left as it was.
std::expected<void, std::string> decode_b64_append(std::string_view text, std::string& out);
std::expected<void, std::string> decode_b64_append(std::string_view text,
                                                   std::vector<std::uint8_t>& out);

}  // namespace qor::proto
