// The base64 codec: table-driven, with an AVX2 path for long inputs on processors that have it.
// The decoder refuses anything but canonical text.

#include "qor/proto/base64.hpp"

#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QOR_B64_AVX2 1
#endif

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

// The decoder's four positions of a quad: each symbol's six bits already in place, and a symbol
// outside the alphabet (or "=") setting bits above the 24 a quad fills.
struct QuadTables {
  std::uint32_t at[4][256];
};
constexpr QuadTables make_quads() {
  QuadTables t{};
  for (int pos = 0; pos < 4; ++pos) {
    for (int c = 0; c < 256; ++c) {
      const std::int8_t v = TABLE[static_cast<std::size_t>(c)];
      t.at[pos][c] = v < 0 ? 0xFF000000u : std::uint32_t(v) << (18 - 6 * pos);
    }
  }
  return t;
}
constexpr QuadTables QUADS = make_quads();

inline std::uint32_t quad(const unsigned char* s) {
  return QUADS.at[0][s[0]] | QUADS.at[1][s[1]] | QUADS.at[2][s[2]] | QUADS.at[3][s[3]];
}

// Two symbols for every 12-bit value, so three input bytes take two lookups.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable make_pairs() {
  PairTable t{};
  for (int v = 0; v < 4096; ++v) {
    t.pairs[v][0] = ALPHABET[v >> 6];
    t.pairs[v][1] = ALPHABET[v & 63];
  }
  return t;
}
constexpr PairTable PAIRS = make_pairs();

inline void put_pair(char* o, std::uint32_t v12) {
  std::memcpy(o, PAIRS.pairs[v12], 2);
}

#ifdef QOR_B64_AVX2
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool have_vbmi() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vbmi");
  return yes;
}

// Twenty-four bytes to 32 symbols per step on processors with AVX2: each lane takes 12 bytes,
// spreads every 3 bytes over a 32-bit word, moves the four 6-bit values into four bytes by
// multiplies, then adds to each value the offset of its alphabet range (A-Z, a-z, 0-9, "+", "/").
// Each step reads 16 bytes at 12 past its start; it runs while 32 bytes are left and
// returns how many bytes it encoded, a multiple of 24.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const std::uint8_t* in,
                                                               std::size_t n, char* o) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i mask_hi = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i mul_hi = _mm256_set1_epi32(0x04000040);
  const __m256i mask_lo = _mm256_set1_epi32(0x003f03f0);
  const __m256i mul_lo = _mm256_set1_epi32(0x01000010);
  const __m256i v51 = _mm256_set1_epi8(51);
  const __m256i v26 = _mm256_set1_epi8(26);
  const __m256i v13 = _mm256_set1_epi8(13);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 24) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, mask_hi), mul_hi);
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, mask_lo), mul_lo);
    const __m256i values = _mm256_or_si256(a, b);
    // 0-25 -> 13, 26-51 -> 0, 52-61 -> 1-10, 62 -> 11, 63 -> 12: the offset's index.
    __m256i idx = _mm256_subs_epu8(values, v51);
    idx = _mm256_or_si256(idx, _mm256_and_si256(_mm256_cmpgt_epi8(v26, values), v13));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, idx));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), text);
    o += 32;
  }
  return i;
}

// Forty-eight bytes to 64 symbols per step on processors with AVX-512 VBMI: each 32-bit lane
// takes its three bytes (in the order the shifts below want), one multishift picks the four
// 6-bit values of every lane, and one byte permute looks each up in the alphabet (only the low
// six bits of an index count). The loads are masked, so nothing past the input is read. (The
// masked forms of the permutes throughout: GCC 12's plain ones start from an undefined value
// its own warning then flags.)
// Returns how many bytes it encoded, a multiple of 48.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t encode_blocks_vbmi(
    const std::uint8_t* in, std::size_t n, char* o) {
  const __m512i spread =
      _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                        0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                        0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040aLL);
  const __m512i alphabet = _mm512_loadu_si512(ALPHABET);
  constexpr __mmask64 FORTY_EIGHT = (__mmask64{1} << 48) - 1;
  constexpr __mmask64 ALL = ~__mmask64{0};
  std::size_t i = 0;
  for (; i + 48 <= n; i += 48) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(FORTY_EIGHT, in + i);
    const __m512i lanes = _mm512_maskz_permutexvar_epi8(ALL, spread, bytes);
    const __m512i values = _mm512_maskz_multishift_epi64_epi8(ALL, shifts, lanes);
    _mm512_storeu_si512(o, _mm512_maskz_permutexvar_epi8(ALL, values, alphabet));
    o += 64;
  }
  return i;
}
#endif

}  // namespace

void encode_b64_to(std::span<const std::uint8_t> in, std::string& out) {
  const std::size_t start = out.size();
  const std::size_t n = b64_encoded_size(in.size());
  // Every character is written below: no need to clear the room first. (The size handed to
  // the callback is not used: GCC 12's library passes the grown capacity there.)
  out.resize_and_overwrite(start + n, [&](char* p, std::size_t) {
    encode_b64_raw(in, p + start);
    return start + n;
  });
}

void encode_b64_raw(std::span<const std::uint8_t> in, char* o) {
  std::size_t i = 0;
#ifdef QOR_B64_AVX2
  if (in.size() >= 48 && have_vbmi()) {
    i = encode_blocks_vbmi(in.data(), in.size(), o);
    o += i / 3 * 4;
  }
  if (in.size() - i >= 32 && have_avx2()) {
    const std::size_t k = encode_blocks_avx2(in.data() + i, in.size() - i, o);
    i += k;
    o += k / 3 * 4;
  }
#endif
  // Six bytes (48 bits) per step from one 64-bit load (two bytes of look-ahead), four 12-bit
  // pair lookups.
  for (; i + 8 <= in.size(); i += 6) {
    std::uint64_t w;
    std::memcpy(&w, in.data() + i, 8);
    w = __builtin_bswap64(w) >> 16;  // the six bytes in reading order, the top one first
    put_pair(o, static_cast<std::uint32_t>(w >> 36) & 0xFFF);
    put_pair(o + 2, static_cast<std::uint32_t>(w >> 24) & 0xFFF);
    put_pair(o + 4, static_cast<std::uint32_t>(w >> 12) & 0xFFF);
    put_pair(o + 6, static_cast<std::uint32_t>(w) & 0xFFF);
    o += 8;
  }
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    put_pair(o, v >> 12);
    put_pair(o + 2, v & 0xFFF);
    o += 4;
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

void encode_b64_gather(std::span<const std::span<const std::uint8_t>> pieces, char* o) {
  // One piece, the common case (a chunk of a stream, often short): straight through.
  if (pieces.size() == 1) return encode_b64_raw(pieces[0], o);
  // A group split between pieces: its first bytes wait here for the rest.
  std::uint8_t group[3];
  std::size_t held = 0;
  for (auto piece : pieces) {
    // An empty piece may have no address at all, which no copy may be handed.
    if (piece.empty()) continue;
    if (held > 0) {
      const std::size_t k = std::min(3 - held, piece.size());
      std::memcpy(group + held, piece.data(), k);
      held += k;
      piece = piece.subspan(k);
      if (held < 3) continue;
      encode_b64_raw({group, 3}, o);
      o += 4;
      held = 0;
    }
    const std::size_t whole = piece.size() / 3 * 3;
    encode_b64_raw(piece.first(whole), o);
    o += whole / 3 * 4;
    held = piece.size() - whole;
    std::memcpy(group, piece.data() + whole, held);
  }
  // The last group pads as a single run's does.
  if (held > 0) encode_b64_raw({group, held}, o);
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

namespace {

// The decoder's verdict on a text, without decoding it: the first problem in reading order.
std::optional<std::string> b64_error(const unsigned char* s, std::size_t n) {
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '=') {
      data_len = i;
      break;
    }
    if (TABLE[s[i]] < 0) return fmt::format("Invalid symbol {}, offset {}.", s[i], i);
  }
  for (std::size_t i = data_len; i < n; ++i) {
    // A symbol after padding: the padding stood where a symbol belongs.
    if (s[i] != '=') return fmt::format("Invalid symbol {}, offset {}.", s[data_len], data_len);
  }
  const std::size_t pad = n - data_len;
  if (data_len % 4 == 1) return fmt::format("Invalid input length: {}", data_len);
  if (pad != (4 - data_len % 4) % 4) {
    if (pad > 2 && data_len % 4 == 0)
      return fmt::format("Invalid symbol {}, offset {}.", s[data_len], data_len);
    return std::string("Invalid padding");
  }
  const std::size_t full = data_len / 4 * 4;
  if (data_len - full == 2 && (TABLE[s[full + 1]] & 0x0F) != 0) {
    return fmt::format("Invalid last symbol {}, offset {}.", s[full + 1], full + 1);
  }
  if (data_len - full == 3 && (TABLE[s[full + 2]] & 0x03) != 0) {
    return fmt::format("Invalid last symbol {}, offset {}.", s[full + 2], full + 2);
  }
  return std::nullopt;
}

#ifdef QOR_B64_AVX2
// Thirty-two symbols to 24 bytes per step on processors with AVX2: each symbol's class by its two
// nibbles (a symbol outside the alphabet, "=" included, ends the run), its value by an offset
// chosen by its high nibble, then the 6-bit values packed. Returns how many symbols it decoded,
// a multiple of 32; it stops before a block holding a bad symbol, which the caller's scalar steps
// then meet. Each step stores 32 bytes, so it keeps 8 bytes clear of the end of `out`.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* s,
                                                               std::size_t n, std::uint8_t* o,
                                                               std::size_t room) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i pack_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                         1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0);
  std::size_t i = 0, w = 0;
  while (i + 32 <= n && w + 32 <= room) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(in, mask_2f);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(in, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    in = _mm256_add_epi8(in, roll);
    const __m256i pairs = _mm256_maddubs_epi16(in, pack_pairs);
    __m256i out = _mm256_madd_epi16(pairs, pack_quads);
    out = _mm256_shuffle_epi8(out, order);
    out = _mm256_permutevar8x32_epi32(out, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + w), out);
    i += 32;
    w += 24;
  }
  return i;
}

// Sixty-four symbols to 48 bytes per step on processors with AVX-512 VBMI: one two-table byte
// permute gives each symbol's value, or a value with its top bit set for a symbol outside the
// alphabet ("=" included; a symbol with its own top bit set is outside too), which ends the run;
// then the values are packed as in the AVX2 steps and the 48 bytes gathered by one permute. The
// stores are masked, so it writes only the bytes it decoded. Returns how many symbols it decoded,
// a multiple of 64; it stops before a block holding a bad symbol.
struct DecodeTable {
  std::int8_t v[128];
};
constexpr DecodeTable make_decode_table() {
  DecodeTable t{};
  for (int c = 0; c < 128; ++c) {
    const std::int8_t v = TABLE[static_cast<std::size_t>(c)];
    t.v[c] = v < 0 ? static_cast<std::int8_t>(-128) : v;
  }
  return t;
}
constexpr DecodeTable DECODE_TABLE = make_decode_table();

// Six bits of each symbol value packed to 24 bits in each 32-bit lane.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i quads_of(__m512i values,
                                                                               __m512i pack_pairs,
                                                                               __m512i pack_quads) {
  return _mm512_madd_epi16(_mm512_maddubs_epi16(values, pack_pairs), pack_quads);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t decode_blocks_vbmi(
    const unsigned char* s, std::size_t n, std::uint8_t* o, std::size_t room) {
  const __m512i low = _mm512_loadu_si512(DECODE_TABLE.v);
  const __m512i high = _mm512_loadu_si512(DECODE_TABLE.v + 64);
  const __m512i pack_pairs = _mm512_set1_epi32(0x01400140);
  const __m512i pack_quads = _mm512_set1_epi32(0x00011000);
  // Byte j of the 48 is byte 2 - j % 3 of the 32-bit lane j / 3.
  alignas(64) static constexpr auto ORDER = [] {
    std::array<std::uint8_t, 64> a{};
    for (std::size_t j = 0; j < 64; ++j)
      a[j] = j < 48 ? static_cast<std::uint8_t>(4 * (j / 3) + 2 - j % 3) : 0;
    return a;
  }();
  // Four blocks' 192 bytes as three whole 64-byte stores: store k takes its bytes from blocks k
  // and k + 1 (a byte of the second at 64 + its place), so no line is written in part.
  alignas(64) static constexpr auto JOIN = [] {
    std::array<std::array<std::uint8_t, 64>, 3> a{};
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t j = 0; j < 64; ++j) {
        const std::size_t at = 64 * k + j;  // byte of the 192
        const std::size_t own = at / 48 == k ? at % 48 : 48 + at % 48;
        a[k][j] = static_cast<std::uint8_t>((own >= 48 ? 64 : 0) + ORDER[own % 48]);
      }
    }
    return a;
  }();
  const __m512i order = _mm512_load_si512(ORDER.data());
  constexpr __mmask64 FORTY_EIGHT = (__mmask64{1} << 48) - 1;
  std::size_t i = 0, w = 0;
  if (i + 256 <= n && w + 192 <= room) {
    const __m512i join0 = _mm512_load_si512(JOIN[0].data());
    const __m512i join1 = _mm512_load_si512(JOIN[1].data());
    const __m512i join2 = _mm512_load_si512(JOIN[2].data());
    while (i + 256 <= n && w + 192 <= room) {
      const __m512i in0 = _mm512_loadu_si512(s + i), in1 = _mm512_loadu_si512(s + i + 64);
      const __m512i in2 = _mm512_loadu_si512(s + i + 128), in3 = _mm512_loadu_si512(s + i + 192);
      const __m512i v0 = _mm512_permutex2var_epi8(low, in0, high);
      const __m512i v1 = _mm512_permutex2var_epi8(low, in1, high);
      const __m512i v2 = _mm512_permutex2var_epi8(low, in2, high);
      const __m512i v3 = _mm512_permutex2var_epi8(low, in3, high);
      const __m512i any =
          _mm512_or_si512(_mm512_or_si512(_mm512_or_si512(v0, in0), _mm512_or_si512(v1, in1)),
                          _mm512_or_si512(_mm512_or_si512(v2, in2), _mm512_or_si512(v3, in3)));
      // A bad symbol: the blocks one at a time below find where.
      if (_mm512_movepi8_mask(any) != 0) break;
      const __m512i q0 = quads_of(v0, pack_pairs, pack_quads);
      const __m512i q1 = quads_of(v1, pack_pairs, pack_quads);
      const __m512i q2 = quads_of(v2, pack_pairs, pack_quads);
      const __m512i q3 = quads_of(v3, pack_pairs, pack_quads);
      _mm512_storeu_si512(o + w, _mm512_permutex2var_epi8(q0, join0, q1));
      _mm512_storeu_si512(o + w + 64, _mm512_permutex2var_epi8(q1, join1, q2));
      _mm512_storeu_si512(o + w + 128, _mm512_permutex2var_epi8(q2, join2, q3));
      i += 256;
      w += 192;
    }
  }
  while (i + 64 <= n && w + 48 <= room) {
    const __m512i in = _mm512_loadu_si512(s + i);
    const __m512i values = _mm512_permutex2var_epi8(low, in, high);
    if (_mm512_movepi8_mask(_mm512_or_si512(values, in)) != 0) break;
    const __m512i quads = quads_of(values, pack_pairs, pack_quads);
    _mm512_mask_storeu_epi8(o + w, FORTY_EIGHT,
                            _mm512_maskz_permutexvar_epi8(FORTY_EIGHT, order, quads));
    i += 64;
    w += 48;
  }
  return i;
}
#endif

}  // namespace

std::size_t b64_decoded_size(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t pad = 0;
  if (n > 0 && text[n - 1] == '=') pad = (n > 1 && text[n - 2] == '=') ? 2 : 1;
  const std::size_t data_len = n - pad;
  const std::size_t rest = data_len % 4;
  return data_len / 4 * 3 + (rest == 0 ? 0 : rest - 1);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_b64(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto ok = decode_b64_append(text, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<void, std::string> decode_b64_append(std::string_view text, std::string& out) {
  const std::size_t start = out.size();
  std::optional<std::string> err;
  const std::size_t size = start + b64_decoded_size(text);
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    auto n = decode_b64_into(text, reinterpret_cast<std::uint8_t*>(p) + start);
    if (!n) {
      err = std::move(n.error());
      return start;
    }
    return size;
  });
  if (err) return std::unexpected(std::move(*err));
  return {};
}

std::expected<void, std::string> decode_b64_append(std::string_view text,
                                                   std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + b64_decoded_size(text));
  auto n = decode_b64_into(text, out.data() + start);
  if (!n) {
    out.resize(start);
    return std::unexpected(std::move(n.error()));
  }
  return {};
}

std::expected<std::size_t, std::string> decode_b64_into(std::string_view text,
                                                        std::uint8_t* const dest) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::unexpected(*b64_error(s, n));
  std::size_t pad = 0;
  if (n > 0 && s[n - 1] == '=') pad = (n > 1 && s[n - 2] == '=') ? 2 : 1;
  const std::size_t data_len = n - pad;
  const std::size_t rest = data_len % 4;
  const std::size_t out_size = b64_decoded_size(text);
  std::uint8_t* o = dest;
  // One pass: decode and collect the sign bits of every lookup; any symbol outside the alphabet
  // (or an "=" inside) makes the collected value negative and sends us to the exact verdict.
  std::int32_t bad = 0;
  std::size_t i = 0;
  // Eight symbols to six bytes per step; a bad symbol leaves bits above 24 in `high`.
  std::uint32_t high = 0;
#ifdef QOR_B64_AVX2
  if (data_len >= 64 && have_vbmi()) {
    i = decode_blocks_vbmi(s, data_len, o, out_size);
    o += i / 4 * 3;
  }
  if (have_avx2()) {
    const std::size_t k = decode_blocks_avx2(s + i, data_len - i, o, out_size - i / 4 * 3);
    i += k;
    o += k / 4 * 3;
  }
#endif
  for (; i + 8 <= data_len; i += 8) {
    const std::uint32_t x = quad(s + i), y = quad(s + i + 4);
    high |= x | y;
    const std::uint64_t be = __builtin_bswap64(
        ((std::uint64_t{x & 0xFFFFFF} << 24) | std::uint64_t{y & 0xFFFFFF}) << 16);
    std::memcpy(o, &be, 6);
    o += 6;
  }
  if (high >> 24) bad = -1;
  for (; i + 4 <= data_len; i += 4) {
    const std::int32_t a = TABLE[s[i]], b = TABLE[s[i + 1]], c = TABLE[s[i + 2]],
                       d = TABLE[s[i + 3]];
    bad |= a | b | c | d;
    const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) |
                            (std::uint32_t(c) << 6) | std::uint32_t(d);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  if (rest != 0) {
    const std::int32_t a = TABLE[s[i]], b = TABLE[s[i + 1]], c = rest == 3 ? TABLE[s[i + 2]] : 0;
    bad |= a | b | c;
    if (rest == 2 && (b & 0x0F) != 0) bad = -1;
    if (rest == 3 && (c & 0x03) != 0) bad = -1;
    const std::uint32_t v =
        (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
  }
  if (bad < 0 || rest == 1) {
    if (auto e = b64_error(s, n)) return std::unexpected(std::move(*e));
  }
  return out_size;
}

std::expected<std::size_t, std::string> decode_b64_scatter(
    std::string_view text, std::span<const std::span<std::uint8_t>> places) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto verdict = [&]() -> std::unexpected<std::string> {
    auto e = b64_error(s, n);
    return std::unexpected(e ? std::move(*e) : std::string("Invalid padding"));
  };
  if (n % 4 != 0) return verdict();
  // Decodes the symbols [at, at + len) (a multiple of 4): an "=" is padding only at the text's
  // end, so a group that ends in one anywhere else is refused here.
  const auto part = [&](std::size_t at, std::size_t len,
                        std::uint8_t* out) -> std::optional<std::size_t> {
    if (at + len < n && s[at + len - 1] == '=') return std::nullopt;
    auto got = decode_b64_into(text.substr(at, len), out);
    if (!got) return std::nullopt;
    return *got;
  };
  std::size_t at = 0, written = 0;
  // The bytes of a group split between two places, and how many of them are placed.
  std::uint8_t split[3];
  std::size_t split_n = 0, split_at = 0;
  for (const auto place : places) {
    std::size_t pos = std::min(split_n - split_at, place.size());
    std::memcpy(place.data(), split + split_at, pos);
    split_at += pos;
    if (split_at < split_n) {
      written += pos;
      continue;
    }
    if (const std::size_t len = std::min((place.size() - pos) / 3 * 4, n - at); len > 0) {
      auto got = part(at, len, place.data() + pos);
      if (!got) return verdict();
      at += len;
      pos += *got;
    }
    if (at < n && pos < place.size()) {
      auto got = part(at, 4, split);
      if (!got) return verdict();
      at += 4;
      split_n = *got;
      split_at = std::min(split_n, place.size() - pos);
      std::memcpy(place.data() + pos, split, split_at);
      pos += split_at;
    }
    written += pos;
    if (at == n && split_at == split_n) return written;
  }
  if (at == n && split_at == split_n) return written;
  return std::unexpected(std::string("the places hold less than the text decodes to"));
}

}  // namespace qor::proto
