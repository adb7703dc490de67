#pragma once
// Byte-string building blocks shared by the pairing and mesh codecs: big-endian integers,
// length-prefixed items, raw keys and the UTF-8 check that every text read from a peer passes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qor::net::pairing {

using ByteString = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// An Ed25519 verifying key in its 32-byte compressed form (a node's endpoint id).
using PublicKeyBytes = std::array<std::uint8_t, 32>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// GCC 12 at -O3 reports copies past the end of a one-byte buffer in std::vector's growth paths
// when these appends are inlined after a push_back (-Warray-bounds, -Wstringop-*); the
// vector has grown to fit by then, so the report is false. Only these helpers are exempted.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
inline void put_raw(ByteString& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void put_u32(ByteString& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_u64(ByteString& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A u32 big-endian length (the low 32 bits of the size) followed by the bytes.
inline void put_field(ByteString& out, ByteView bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}
#pragma GCC diagnostic pop

inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline std::uint64_t get_u64(const std::uint8_t* p) {
  return (std::uint64_t{get_u32(p)} << 32) | get_u32(p + 4);
}

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(ByteView bytes);

}  // namespace qor::net::pairing
