// The JSON reader and writers. Member lookups go through an index hashed with a per-process
// secret key, so no sender can make lookups collide; the writers' escaping scans eight bytes at a
// time.

#include "qor/proto/json.hpp"
#include "qor/proto/record.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <sodium.h>

namespace qor::json {

std::string ParseError::text() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

// Length of the valid UTF-8 sequence at q, which lies before e (0 when invalid: a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF, a cut sequence).
std::size_t utf8_sequence_len(const unsigned char* q, const unsigned char* e) {
  unsigned char c = q[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return q + i < e && (q[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && q[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && q[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && q[1] < 0x90) return 0;
    if (c == 0xF4 && q[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// High bit set in each byte of `w` that JSON must escape: a quote, a backslash or a control
// byte. Bytes with the high bit set (UTF-8 sequences) are not flagged. A flagged byte can make
// a byte above it look flagged too, which only sends the caller down its slow path.
inline std::uint64_t escape_bytes(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_byte = [&](std::uint8_t b) {
    std::uint64_t y = w ^ (ones * b);
    return (y - ones) & ~y & highs;
  };
  const std::uint64_t ctrl = (w - ones * 0x20) & ~w & highs;  // bytes < 0x20
  return ctrl | has_byte('"') | has_byte('\\');
}

// Are these eight bytes ASCII with none that needs escaping?
inline bool word_is_plain_ascii(const char* q) {
  std::uint64_t w;
  std::memcpy(&w, q, 8);
  return ((w & 0x8080808080808080ULL) | escape_bytes(w)) == 0;
}

// Slot visits of the member index on this thread, for the tests that check it stays linear.
thread_local std::uint64_t member_index_probe_count = 0;

// The member index's hash: SipHash-2-4 under a key drawn once per process. A fixed, public hash
// lets a sender choose keys that all land in one run of slots and turn every lookup into a scan
// of the run; with a secret key no sender can tell which keys collide.
std::size_t member_key_hash(std::string_view key) {
  static const auto secret = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) std::abort();  // no random source: nothing here can be made safe
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   secret.data());
  std::uint64_t h;
  static_assert(sizeof(out) == sizeof(h));
  std::memcpy(&h, out, sizeof(h));
  return static_cast<std::size_t>(h);
}

// Positions of an object's members by key: an open-addressed table of member numbers, with no
// copy of any key (a key is compared where the member holds it).
class MemberIndex {
 public:
  using Members = std::vector<std::pair<std::string, Value>>;
  // The position of `key` among the members indexed so far, or obj.size() when it is not there.
  std::size_t find(const Members& obj, std::string_view key) const {
    if (slots_.empty()) return obj.size();
    for (std::size_t s = member_key_hash(key) & mask_;; s = (s + 1) & mask_) {
      ++member_index_probe_count;
      const auto at = slots_[s];
      if (at == 0) return obj.size();
      if (obj[at - 1].first == key) return at - 1;
    }
  }
  // Indexes every member not indexed yet (they are all distinct).
  void add_up_to(const Members& obj) {
    while (indexed_ < obj.size()) {
      if ((indexed_ + 1) * 2 > slots_.size()) grow(obj);
      place(obj, indexed_);
      ++indexed_;
    }
  }

 private:
  void grow(const Members& obj) {
    const std::size_t n = std::max<std::size_t>(64, slots_.size() * 2);
    slots_.assign(n, 0);
    mask_ = n - 1;
    for (std::size_t i = 0; i < indexed_; ++i) place(obj, i);
  }
  void place(const Members& obj, std::size_t i) {
    std::size_t s = member_key_hash(obj[i].first) & mask_;
    ++member_index_probe_count;
    while (slots_[s] != 0) {
      s = (s + 1) & mask_;
      ++member_index_probe_count;
    }
    slots_[s] = i + 1;
  }
  std::vector<std::size_t> slots_;  // member position + 1; 0 for a free slot
  std::size_t mask_ = 0;
  std::size_t indexed_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  std::expected<Parsed, ParseError> run() {
    Parsed out;
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF &&
        static_cast<unsigned char>(p_[1]) == 0xBB && static_cast<unsigned char>(p_[2]) == 0xBF) {
      return fail_at("expected value", p_);
    }
    skip_ws();
    if (!parse_value(out.value, 0)) return std::unexpected(error_);
    const char* last = p_ > begin_ ? p_ - 1 : p_;
    out.end_offset = static_cast<std::size_t>(last - begin_);
    skip_ws();
    if (p_ != end_) return fail_at("trailing characters", p_);
    out.duplicates = std::move(duplicates_);
    return out;
  }

 private:
  const char* p_;
  const char* begin_;
  const char* end_;
  ParseError error_;
  std::vector<DuplicateKey> duplicates_;

  std::pair<std::size_t, std::size_t> position(const char* at) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at && q < end_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return {line, static_cast<std::size_t>(at - line_start) + 1};
  }

  // Errors at end of input point at the last byte, as the reader had consumed it.
  std::unexpected<ParseError> fail_at(std::string msg, const char* at) {
    const char* pos = at;
    if (pos >= end_) pos = end_ > begin_ ? end_ - 1 : begin_;
    auto [l, c] = position(pos);
    if (at >= end_ && end_ == begin_) c = 0;
    error_ = ParseError{std::move(msg), l, c};
    return std::unexpected(error_);
  }
  bool fail(std::string msg, const char* at) {
    (void)fail_at(std::move(msg), at);
    return false;
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool parse_value(Value& out, std::size_t depth) {
    if (p_ >= end_) return fail("EOF while parsing a value", p_);
    switch (*p_) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        return parse_literal("true", Value(true), out);
      case 'f':
        return parse_literal("false", Value(false), out);
      case 'n':
        return parse_literal("null", Value(nullptr), out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail("expected value", p_);
    }
  }

  bool parse_literal(std::string_view word, Value v, Value& out) {
    for (char c : word) {
      if (p_ >= end_) return fail("EOF while parsing a value", p_);
      if (*p_ != c) return fail("expected ident", p_);
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  bool parse_number(Value& out) {
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= end_) return fail("EOF while parsing a value", p_);
    // The integer part's value, used when it has at most 18 digits (most numbers: no second
    // pass).
    std::uint64_t digits = 0;
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number", p_);
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        digits = digits * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
    } else {
      return fail("invalid number", p_);
    }
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ >= end_) return fail("EOF while parsing a value", p_);
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number", p_);
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_) return fail("EOF while parsing a value", p_);
      if (!(*p_ >= '0' && *p_ <= '9')) return fail("invalid number", p_);
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float && p_ - int_start <= 18) {
      // "-0" is no integer: read as the float -0.0 below, so no unsigned field takes a minus.
      if (!neg) {
        out = digits;
        return true;
      }
      if (digits != 0) {
        out = -static_cast<std::int64_t>(digits);
        return true;
      }
    }
    if (!is_float) {
      if (neg) {
        std::int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        // "-0" is no integer: read as the float -0.0, so no unsigned field takes a minus sign.
        if (r.ec == std::errc() && r.ptr == p_ && v != 0) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
      // Too large for 64 bits: read as a float, as other JSON readers do.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // from_chars leaves the value alone here; strtod says whether it over- or underflowed.
      std::string copy(start, p_);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail("number out of range", p_ - 1);
      r.ec = std::errc();
    }
    if (r.ec != std::errc()) return fail("invalid number", start);
    out = d;
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= end_) return fail("EOF while parsing a string", p_);
      int h = hex_value(*p_);
      if (h < 0) return fail("invalid escape", p_);
      out = out * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  static void append_utf8(std::string& s, std::uint32_t cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Length of the valid UTF-8 sequence at q (0 when invalid).
  std::size_t utf8_len(const unsigned char* q) const {
    return utf8_sequence_len(q, reinterpret_cast<const unsigned char*>(end_));
  }

  bool parse_string(std::string& out) {
    ++p_;  // opening quote
    const char* run = p_;
    for (;;) {
      // Eight bytes at once until one needs the slow path (quote, backslash, control, non-ASCII).
      while (end_ - p_ >= 8 && word_is_plain_ascii(p_)) p_ += 8;
      if (p_ >= end_) return fail("EOF while parsing a string", p_);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        ++p_;
        if (p_ >= end_) return fail("EOF while parsing a string", p_);
        char e = *p_++;
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            std::uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return fail("lone trailing surrogate in hex escape", p_ - 1);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                return fail("unexpected end of hex escape", p_ < end_ ? p_ : p_ - 1);
              }
              p_ += 2;
              std::uint32_t lo = 0;
              if (!read_hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF)
                return fail("lone leading surrogate in hex escape", p_ - 1);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return fail("invalid escape", p_ - 1);
        }
        run = p_;
        continue;
      }
      if (c < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
      if (c < 0x80) {
        ++p_;
        continue;
      }
      std::size_t n = utf8_len(reinterpret_cast<const unsigned char*>(p_));
      if (n == 0) return fail("invalid unicode code point", p_);
      p_ += n;
    }
  }

  bool parse_array(Value& out, std::size_t depth) {
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded", p_);
    ++p_;
    out = Value(Value::value_t::array);
    auto& arr = out.get_ref<Value::array_t&>();
    skip_ws();
    if (p_ >= end_) return fail("EOF while parsing a list", p_);
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      arr.emplace_back();
      if (!parse_value(arr.back(), depth)) return false;
      skip_ws();
      if (p_ >= end_) return fail("EOF while parsing a list", p_);
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == ']') return fail("trailing comma", p_);
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail("expected `,` or `]`", p_);
    }
  }

  bool parse_object(Value& out, std::size_t depth) {
    if (depth > MAX_DEPTH) return fail("recursion limit exceeded", p_);
    ++p_;
    // A large object is indexed by member position alone: for an object of many members, memory
    // touched for the first time is what reading costs, and an index holding copies of the keys
    // would add as much again as the keys themselves.
    std::vector<std::pair<std::string, Value>> members;
    MemberIndex index;  // only for large objects
    skip_ws();
    if (p_ >= end_) return fail("EOF while parsing an object", p_);
    if (*p_ != '}') {
      for (;;) {
        if (p_ >= end_) return fail("EOF while parsing an object", p_);
        if (*p_ != '"') return fail("key must be a string", p_);
        const char* key_at = p_;
        std::string key;
        if (!parse_string(key)) return false;
        skip_ws();
        if (p_ >= end_) return fail("EOF while parsing an object", p_);
        if (*p_ != ':') return fail("expected `:`", p_);
        ++p_;
        skip_ws();
        Value v;
        if (!parse_value(v, depth)) return false;
        // A repeated key keeps its first position and takes the last value. Small objects are
        // searched directly; large ones keep an index so a hostile frame stays linear.
        std::size_t found = members.size();
        if (members.size() >= 16) {
          found = index.find(members, key);
        } else {
          for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].first == key) {
              found = i;
              break;
            }
          }
        }
        if (found < members.size()) {
          // Every repeat is reported; line and column cost a scan from the start, so only the
          // first few get them here (the offset gives the rest through text_position).
          const auto offset = static_cast<std::size_t>(key_at - begin_);
          if (duplicates_.size() < 16) {
            auto [l, c] = position(key_at);
            duplicates_.push_back(DuplicateKey{std::move(key), depth, l, c, offset});
          } else {
            duplicates_.push_back(DuplicateKey{std::move(key), depth, 0, 0, offset});
          }
          members[found].second = std::move(v);
        } else {
          members.emplace_back(std::move(key), std::move(v));
          if (members.size() >= 16) index.add_up_to(members);
        }
        skip_ws();
        if (p_ >= end_) return fail("EOF while parsing an object", p_);
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (p_ < end_ && *p_ == '}') return fail("trailing comma", p_);
          continue;
        }
        if (*p_ == '}') break;
        return fail("expected `,` or `}`", p_);
      }
    }
    ++p_;
    out = Value(Value::value_t::object);
    auto& obj = out.get_ref<Value::object_t&>();
    obj.reserve(members.size());
    for (auto& m : members) obj.emplace_back(std::move(m.first), std::move(m.second));
    return true;
  }
};

// Does none of these eight bytes need escaping (quote, backslash, control)?
inline bool word_needs_no_escape(const char* q) {
  std::uint64_t w;
  std::memcpy(&w, q, 8);
  return escape_bytes(w) == 0;
}

void escape_to(std::string_view s, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  // A long string (a base64 payload) grows the output once, not by doublings that copy it.
  if (s.size() >= 4096) out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight plain bytes at a time; only quotes, backslashes and controls need work.
    while (i + 8 <= s.size() && word_needs_no_escape(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Appends `s` quoted; when `invalid` is given, a string that is not UTF-8 sets it.
void write_string(const std::string& s, std::string& out, bool* invalid) {
  // Most strings (base64 above all) are plain ASCII with nothing to escape: one scan finds that
  // and they are copied whole, without a separate UTF-8 pass and escape pass.
  std::size_t i = 0;
  while (i + 8 <= s.size() && word_is_plain_ascii(s.data() + i)) i += 8;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20 || c == '"' || c == '\\') break;
    ++i;
  }
  if (i == s.size()) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  if (invalid != nullptr && !is_valid_utf8(std::string_view(s).substr(i))) *invalid = true;
  escape_to(s, out);
}

void write_scalar(const Value& v, std::string& out, bool* invalid) {
  char buf[32];
  switch (v.type()) {
    case Value::value_t::null:
      out.append("null");
      return;
    case Value::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Value::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Value::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Value::value_t::number_float:
      out.append(format_float(v.get<double>()));
      return;
    case Value::value_t::string:
      write_string(v.get_ref<const std::string&>(), out, invalid);
      return;
    case Value::value_t::binary:
      out.append("null");
      return;
    default:
      return;
  }
}

void write_compact(const Value& v, std::string& out, bool* invalid) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v.get_ref<const Value::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_string(k, out, invalid);
      out.push_back(':');
      write_compact(val, out, invalid);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.get_ref<const Value::array_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      write_compact(e, out, invalid);
    }
    out.push_back(']');
  } else {
    write_scalar(v, out, invalid);
  }
}

void indent(std::string& out, std::size_t level) {
  out.append(level * 2, ' ');
}

void write_pretty(const Value& v, std::string& out, std::size_t level, bool* invalid) {
  if (v.is_object()) {
    const auto& obj = v.get_ref<const Value::object_t&>();
    if (obj.empty()) {
      out.append("{}");
      return;
    }
    out.append("{\n");
    bool first = true;
    for (const auto& [k, val] : obj) {
      if (!first) out.append(",\n");
      first = false;
      indent(out, level + 1);
      write_string(k, out, invalid);
      out.append(": ");
      write_pretty(val, out, level + 1, invalid);
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back('}');
  } else if (v.is_array()) {
    const auto& arr = v.get_ref<const Value::array_t&>();
    if (arr.empty()) {
      out.append("[]");
      return;
    }
    out.append("[\n");
    bool first = true;
    for (const auto& e : arr) {
      if (!first) out.append(",\n");
      first = false;
      indent(out, level + 1);
      write_pretty(e, out, level + 1, invalid);
    }
    out.push_back('\n');
    indent(out, level);
    out.push_back(']');
  } else {
    write_scalar(v, out, invalid);
  }
}

}  // namespace

std::expected<Parsed, ParseError> parse(std::string_view text) {
  return Parser(text).run();
}

bool is_valid_utf8(std::string_view s) {
  const auto* q = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = q + s.size();
  while (q < e) {
    // Eight ASCII bytes at a time.
    if (e - q >= 8) {
      std::uint64_t w;
      std::memcpy(&w, q, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        q += 8;
        continue;
      }
    }
    std::size_t n = utf8_sequence_len(q, e);
    if (n == 0) return false;
    q += n;
  }
  return true;
}

std::string WriteError::message() const {
  return "invalid UTF-8 in a string; the text would not read back";
}

std::string dump(const Value& v) {
  std::string out;
  write_compact(v, out, nullptr);
  return out;
}

void dump_to(const Value& v, std::string& out) {
  write_compact(v, out, nullptr);
}

std::string dump_pretty(const Value& v) {
  std::string out;
  write_pretty(v, out, 0, nullptr);
  return out;
}

std::expected<std::string, WriteError> write_compact_text(const Value& v) {
  std::string out;
  if (auto ok = write_compact_to(v, out); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<void, WriteError> write_compact_to(const Value& v, std::string& out) {
  bool invalid = false;
  const std::size_t start = out.size();
  write_compact(v, out, &invalid);
  if (invalid) {
    out.resize(start);
    return std::unexpected(WriteError{});
  }
  return {};
}

std::expected<std::string, WriteError> write_pretty_text(const Value& v) {
  std::string out;
  bool invalid = false;
  write_pretty(v, out, 0, &invalid);
  if (invalid) return std::unexpected(WriteError{});
  return out;
}

std::expected<void, WriteError> write_string_to(std::string_view s, std::string& out) {
  if (!is_valid_utf8(s)) return std::unexpected(WriteError{});
  escape_to(s, out);
  return {};
}

std::string format_float(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  // Shortest round-trip digits, then laid out as: plain decimal for exponents -5..16, else
  // d.ddde±x without a plus sign.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string mant(sci.substr(0, epos));
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  const int kk = exp + 1;  // position of the decimal point relative to the digits
  std::string out = neg ? "-" : "";
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quoted_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

std::string unexpected_text(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Value::value_t::string:
      return "string " + quoted_debug(v.get_ref<const std::string&>());
    case Value::value_t::object:
      return "map";
    case Value::value_t::array:
      return "sequence";
    default:
      return "unknown";
  }
}

void escape_string_to(std::string_view s, std::string& out) {
  escape_to(s, out);
}
std::pair<std::size_t, std::size_t> text_position(std::string_view text, std::size_t offset) {
  if (text.empty()) return {1, 0};
  if (offset >= text.size()) offset = text.size() - 1;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

std::uint64_t member_index_probes() noexcept {
  return member_index_probe_count;
}

}  // namespace qor::json

namespace qor::json {

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::unexpected<DecodeError> unknown_variant(std::string_view found,
                                             std::span<const std::string_view> names) {
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", found, one_of(names)));
}

namespace {

template <class T>
[[gnu::always_inline]] inline void free_one(T* p) noexcept {
  Allocator<T> alloc;
  std::allocator_traits<Allocator<T>>::destroy(alloc, p);
  std::allocator_traits<Allocator<T>>::deallocate(alloc, p, 1);
}

// The values a container holds, as a range of `Value*`.
struct Children {
  Value* next = nullptr;
  Value* end = nullptr;
  Value::object_t::value_type* next_member = nullptr;
  Value::object_t::value_type* end_member = nullptr;

  static Children of(Value::array_t& a) {
    return {a.data(), a.data() + a.size(), nullptr, nullptr};
  }
  static Children of(Value::object_t& o) {
    return {nullptr, nullptr, o.data(), o.data() + o.size()};
  }
  Value* take() {
    if (next != end) return next++;
    if (next_member != end_member) return &(next_member++)->second;
    return nullptr;
  }
};

[[gnu::always_inline]] inline bool is_branch(const Value& v) {
  return (v.is_array() && !v.get_ref<const Value::array_t&>().empty()) ||
         (v.is_object() && !v.get_ref<const Value::object_t&>().empty());
}

// Does any child of this container hold children of its own?
[[gnu::always_inline]] inline bool has_branches(Children c) {
  while (Value* v = c.take()) {
    if (is_branch(*v)) return true;
  }
  return false;
}

// Frees the container `v` holds, whose children are all leaves, and leaves `v` null. The value
// is made anew over the old one, so its destructor (which would walk the container) never runs.
[[gnu::always_inline]] inline void free_leaf_container(Value& v) noexcept {
  if (v.is_array()) {
    free_one(v.get_ptr<Value::array_t*>());
  } else {
    free_one(v.get_ptr<Value::object_t*>());
  }
  std::construct_at(&v, nullptr);
}

[[gnu::always_inline]] inline Children children_of(Value& v) {
  if (v.is_array()) return Children::of(v.get_ref<Value::array_t&>());
  return Children::of(v.get_ref<Value::object_t&>());
}

// Empties every child container of `root` first, deepest first, so that its own destructor then
// meets leaves only and nothing recurses. A container whose children are all leaves is dropped
// at once (it is still in cache); others get a frame on the stack until their children are done.
void drop_branches(Children root) noexcept {
  struct Frame {
    Children rest;
    Value* owner;  // nullptr for the root, which the caller frees
  };
  std::vector<Frame> frames;
  try {
    frames.reserve(16);
  } catch (...) {
    // No memory for even a small stack: what remains is dropped by the destructors (recursion
    // as deep as the tree, which the reader bounds).
    return;
  }
  frames.push_back({root, nullptr});
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (Value* child = f.rest.take()) {
      if (!is_branch(*child)) continue;
      Children c = children_of(*child);
      if (!has_branches(c)) {
        free_leaf_container(*child);
        continue;
      }
      try {
        frames.push_back({c, child});  // may move `f`
      } catch (...) {
        return;
      }
      continue;
    }
    Value* owner = f.owner;
    frames.pop_back();
    if (owner != nullptr) free_leaf_container(*owner);  // its children are leaves by now
  }
}

}  // namespace

void drop_array(Value::array_t* a) noexcept {
  if (a == nullptr) return;
  if (has_branches(Children::of(*a))) drop_branches(Children::of(*a));
  free_one(a);
}

void drop_object(Value::object_t* o) noexcept {
  if (o == nullptr) return;
  if (has_branches(Children::of(*o))) drop_branches(Children::of(*o));
  free_one(o);
}

void drop_string(Value::string_t* s) noexcept {
  if (s != nullptr) free_one(s);
}

void drop_binary(Value::binary_t* b) noexcept {
  if (b != nullptr) free_one(b);
}

}  // namespace qor::json
