// The journal's lines: their texts, and the reader of journal text, which takes whole lines
// where they lie and checks UTF-8 only where a byte is not ASCII.

#include "qor/daemon/broker/effect_lines.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "qor/daemon/ipc/white_space.hpp"
#include "qor/platform/env.hpp"

namespace qor::daemon {
namespace {

// The first three fields of a line, split at runs of Unicode white space: all a journal line
// holds that the reader needs.
struct Fields {
  std::array<std::string_view, 3> at;
  std::size_t count = 0;
};

// The length of the white space at `i`: ASCII's decided in place, the rest looked up. In text
// known to be ASCII there is no other.
template <bool Ascii>
[[gnu::always_inline]] inline std::size_t space_at(std::string_view line, std::size_t i) {
  const auto c = static_cast<unsigned char>(line[i]);
  if (Ascii || c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') ? 1 : 0;
  return leading_white_space(line.substr(i));
}

template <bool Ascii = false>
Fields first_fields(std::string_view line, std::size_t want = 3) {
  Fields out;
  std::size_t i = 0;
  while (out.count < std::min(want, out.at.size())) {
    while (i < line.size()) {
      std::size_t n = space_at<Ascii>(line, i);
      if (n == 0) break;
      i += n;
    }
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && space_at<Ascii>(line, i) == 0) ++i;
    out.at[out.count++] = line.substr(start, i - start);
  }
  return out;
}

// Whether every byte is ASCII: a journal's pieces are, and need no UTF-8 check line by line.
bool all_ascii(std::string_view bytes) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    seen |= w;
  }
  for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
  return (seen & 0x8080808080808080ULL) == 0;
}

std::optional<EffectLine> line_of_fields(const Fields& f) {
  if (f.count < 3) return std::nullopt;
  EffectLine line;
  if (f.at[0] == "DONE") {
    line.form = EffectLine::Form::Done;
  } else if (f.at[0] == "PENDING") {
    line.form = EffectLine::Form::Pending;
  } else {
    return std::nullopt;
  }
  auto key = parse_effect_key(f.at[1], f.at[2]);
  if (!key) return std::nullopt;
  line.key = *key;
  return line;
}

}  // namespace

std::string_view EffectKind::name() const {
  switch (value_) {
    case Pty:
      return "pty";
    case Spool:
      return "spool";
    case Registry:
      return "registry";
    case NetDial:
      return "net-dial";
    case NetSend:
      return "net-send";
  }
  return "pty";
}

std::optional<EffectKey> parse_effect_key(std::string_view scope, std::string_view op_id) {
  auto s = platform::parse_unsigned_setting(scope);
  auto o = platform::parse_unsigned_setting(op_id);
  if (!s || !o) return std::nullopt;
  return EffectKey{*s, *o};
}

std::optional<EffectLine> parse_effect_line(std::string_view line) {
  return line_of_fields(first_fields(line));
}

std::string pending_line(EffectKey key, EffectKind kind) {
  return fmt::format("PENDING {} {} {}", key.scope, key.op_id, kind.name());
}

std::string done_line(EffectKey key) {
  return fmt::format("DONE {} {}", key.scope, key.op_id);
}

// ---- reading ----

bool EffectLineReader::utf8_byte(unsigned char b) {
  if (utf8_due_ == 0) {
    if (b < 0x80) return true;
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      utf8_due_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      utf8_due_ = 2;
      if (b == 0xE0) utf8_lo_ = 0xA0;
      if (b == 0xED) utf8_hi_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      utf8_due_ = 3;
      if (b == 0xF0) utf8_lo_ = 0x90;
      if (b == 0xF4) utf8_hi_ = 0x8F;
    } else {
      return false;
    }
    return true;
  }
  if (b < utf8_lo_ || b > utf8_hi_) return false;
  --utf8_due_;
  utf8_lo_ = 0x80;
  utf8_hi_ = 0xBF;
  return true;
}

bool EffectLineReader::utf8_run(std::string_view run) {
  const char* p = run.data();
  const char* const end = p + run.size();
  while (p < end) {
    // Eight ASCII bytes at a time while no sequence is open: a journal's lines are all ASCII.
    if (utf8_due_ == 0) {
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if ((w & 0x8080808080808080ULL) != 0) break;
        p += 8;
      }
      if (p == end) break;
    }
    if (!utf8_byte(static_cast<unsigned char>(*p))) return false;
    ++p;
  }
  return true;
}

bool EffectLineReader::keep(std::string_view run) {
  if (line_.size() + run.size() > MAX_LINE_BYTES) return false;
  line_.append(run);
  return true;
}

void EffectLineReader::end_line(std::string_view line, bool ascii) {
  // Only a DONE line adds a key: a line that begins with another letter is read no further
  // (half a journal's lines are PENDING lines).
  if (ascii && !line.empty() && line[0] != 'D' && space_at<true>(line, 0) == 0) return;
  const std::size_t want = mode_ == Mode::Count ? 1 : 3;
  const Fields f = ascii ? first_fields<true>(line, want) : first_fields(line, want);
  if (f.count == 0 || f.at[0].size() != 4 || std::memcmp(f.at[0].data(), "DONE", 4) != 0) return;
  ++done_lines_;
  if (mode_ == Mode::Count || f.count < 3) return;
  if (auto key = parse_effect_key(f.at[1], f.at[2])) read_keys_.push_back(*key);
}

bool EffectLineReader::flush_keys() {
  if (mode_ == Mode::Collect) return true;
  const bool kept = done_.insert_all(read_keys_);
  read_keys_.clear();
  return kept;
}

namespace {

[[gnu::always_inline]] inline bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads the digits at `p` as a number, moving `p` past them; false for none, or for more than
// a number of 19 digits can hold without a check for overflow (the general reader takes those).
[[gnu::always_inline]] inline bool plain_number(const char*& p, const char* end,
                                                std::uint64_t& value) {
  const char* const start = p;
  std::uint64_t v = 0;
  while (p < end && static_cast<unsigned char>(*p - '0') < 10) {
    v = v * 10 + static_cast<unsigned char>(*p - '0');
    ++p;
  }
  value = v;
  return p != start && p - start <= 19;
}

// A DONE line in the form this journal writes it, "DONE scope op_id" with single spaces and
// plain digits, read where it lies: its key, and the line feed that ends it. False for any other
// form (another first field, a sign, more blanks, something after the key, a line that does not
// end in these bytes), which the general reader then reads.
[[gnu::always_inline]] inline bool own_done_line(const char* p, const char* end, EffectKey& key,
                                                 const char*& nl) {
  if (end - p < 9 || std::memcmp(p, "DONE ", 5) != 0) return false;
  p += 5;
  if (!plain_number(p, end, key.scope) || p == end || *p != ' ') return false;
  ++p;
  if (!plain_number(p, end, key.op_id) || p == end || *p != '\n') return false;
  nl = p;
  return true;
}

}  // namespace

std::size_t EffectLineReader::read_ascii_lines(std::string_view bytes) {
  const char* const start = bytes.data();
  const char* const end = start + bytes.size();
  const char* p = start;
  std::uint64_t lines = 0;
  std::uint64_t own_done = 0;
  const bool keys = mode_ != Mode::Count;
  while (p < end) {
    EffectKey key;
    const char* nl = nullptr;
    if (*p == 'D' && own_done_line(p, end, key, nl)) {
      ++own_done;
      if (keys) read_keys_.push_back(key);
    } else {
      nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      if (nl == nullptr) break;
      const auto len = static_cast<std::size_t>(nl - p);
      if (len > MAX_LINE_BYTES) break;
      // A PENDING line, or any other that does not begin a DONE line, holds no key.
      if (len != 0 && (*p == 'D' || ascii_space(*p))) end_line({p, len}, true);
    }
    p = nl + 1;
    ++lines;
  }
  const auto read = static_cast<std::size_t>(p - start);
  done_lines_ += own_done;
  line_no_ += lines;
  fed_ += read;
  whole_bytes_ = fed_;
  return read;
}

bool EffectLineReader::outgrown(std::string_view run) {
  if (whole_bytes_ < lines_end_) {
    (void)flush_keys();
    return stop(Stop::LongLine);
  }
  outgrown_ = true;
  line_.clear();
  fed_ += run.size();
  return flush_keys() || stop(Stop::NoMemory);
}

bool EffectLineReader::skip_outgrown(std::string_view bytes) {
  const std::size_t nl = bytes.find('\n');
  // Its line feed came: a whole line past the bound, named where it begins.
  if (!utf8_run(bytes.substr(0, nl)) || (nl != std::string_view::npos && utf8_due_ != 0))
    return stop(Stop::NotUtf8);
  if (nl != std::string_view::npos) return stop(Stop::LongLine);
  fed_ += bytes.size();
  return true;
}

bool EffectLineReader::feed(std::string_view bytes) {
  if (stop_ != Stop::None) return false;
  if (outgrown_) return skip_outgrown(bytes);
  const bool ascii = utf8_due_ == 0 && all_ascii(bytes);
  while (!bytes.empty()) {
    // Whole lines of ASCII, the journal's own, are read where they lie; what is left (a line
    // cut at the end of these bytes, a line over the bound) takes the road below.
    if (ascii && line_.empty()) {
      bytes.remove_prefix(read_ascii_lines(bytes));
      if (bytes.empty()) break;
    }
    const std::size_t nl = bytes.find('\n');
    const std::string_view run = bytes.substr(0, nl);
    // A line feed inside an open UTF-8 sequence breaks it as any other ASCII byte would.
    if (!ascii && (!utf8_run(run) || (nl != std::string_view::npos && utf8_due_ != 0))) {
      (void)flush_keys();
      return stop(Stop::NotUtf8);
    }
    if (nl == std::string_view::npos) {
      if (!keep(run)) return outgrown(run);
      fed_ += run.size();
      return flush_keys() || stop(Stop::NoMemory);
    }
    if (line_.empty()) {
      // The whole line lies in these bytes: read it where it is.
      if (run.size() > MAX_LINE_BYTES) break;
      end_line(run, ascii);
    } else {
      if (!keep(run)) break;
      // Its start came in an earlier piece, which may not have been ASCII.
      end_line(line_, false);
      line_.clear();
    }
    fed_ += run.size() + 1;
    ++line_no_;
    whole_bytes_ = fed_;
    bytes.remove_prefix(nl + 1);
  }
  if (!bytes.empty()) {
    (void)flush_keys();
    return stop(Stop::LongLine);
  }
  return flush_keys() || stop(Stop::NoMemory);
}

bool EffectLineReader::finish() {
  if (stop_ != Stop::None) return false;
  // What follows the last line feed was cut short while being written: a prefix of a key is
  // not a key.
  line_.clear();
  outgrown_ = false;
  utf8_due_ = 0;
  return true;
}

}  // namespace qor::daemon
