#include "qor/proto/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace qor::proto {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& x : t) x = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto TABLE = make_table();

}  // namespace

void encode_b64_to(std::span<const std::uint8_t> in, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + (in.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = ALPHABET[(v >> 6) & 63];
    *o++ = ALPHABET[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    *o++ = ALPHABET[v >> 18];
    *o++ = ALPHABET[(v >> 12) & 63];
    *o++ = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
}

std::string encode_b64(std::span<const std::uint8_t> bytes) {
  std::string out;
  encode_b64_to(bytes, out);
  return out;
}

std::string encode_b64(std::string_view bytes) {
  return encode_b64(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> decode_b64(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Symbols run up to the first "="; only "=" may follow it.
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '=') {
      data_len = i;
      break;
    }
    if (TABLE[s[i]] < 0)
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", s[i], i));
  }
  for (std::size_t i = data_len; i < n; ++i) {
    if (s[i] != '=') {
      // A symbol after padding: the padding stood where a symbol belongs.
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", s[data_len], data_len));
    }
  }
  const std::size_t pad = n - data_len;
  if (data_len % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", data_len));
  const std::size_t want_pad = (4 - data_len % 4) % 4;
  if (pad != want_pad) {
    if (pad > 2 && data_len % 4 == 0) {
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", s[data_len], data_len));
    }
    return std::unexpected(std::string("Invalid padding"));
  }
  std::vector<std::uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    std::uint32_t v = (std::uint32_t(TABLE[s[i]]) << 18) | (std::uint32_t(TABLE[s[i + 1]]) << 12) |
                      (std::uint32_t(TABLE[s[i + 2]]) << 6) | std::uint32_t(TABLE[s[i + 3]]);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  const std::size_t rest = data_len - i;
  if (rest == 2) {
    std::uint32_t v = (std::uint32_t(TABLE[s[i]]) << 18) | (std::uint32_t(TABLE[s[i + 1]]) << 12);
    if ((v & 0xFFFF) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", s[i + 1], i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
  } else if (rest == 3) {
    std::uint32_t v = (std::uint32_t(TABLE[s[i]]) << 18) | (std::uint32_t(TABLE[s[i + 1]]) << 12) |
                      (std::uint32_t(TABLE[s[i + 2]]) << 6);
    if ((v & 0xFF) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", s[i + 2], i + 2));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace qor::proto
