// The effect journal's lines: the two forms it writes ("PENDING scope op_id kind" and
// "DONE scope op_id"), the kinds named in them, and the reader that turns journal text into the
// keys of its DONE lines. Testable without a file.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/daemon/broker/effect_keys.hpp"

namespace qor::daemon {

// The kind of an effect, with the name written into its PENDING line. Every kind but Pty is
// durable: only those touch the file, a Pty key lives in memory for the broker's life.
class EffectKind {
 public:
  enum Value : std::uint8_t { Pty = 0, Spool = 1, Registry = 2, NetDial = 3, NetSend = 4 };

  constexpr EffectKind(Value v) : value_(v) {}  // NOLINT: kinds are written as EffectKind::Pty
  constexpr Value value() const { return value_; }
  // True for every kind written to the journal file, that is all but Pty.
  constexpr bool is_durable() const { return value_ != Pty; }
  // The journal name: "pty", "spool", "registry", "net-dial" or "net-send".
  std::string_view name() const;
  bool operator==(const EffectKind&) const = default;

 private:
  Value value_;
};

// The key of two journal fields when both read as unsigned 64-bit decimal numbers (at most one
// leading "+", no sign, no overflow); nothing otherwise.
std::optional<EffectKey> parse_effect_key(std::string_view scope, std::string_view op_id);

// One journal line as the reader sees it: a DONE or PENDING line with its key, or nothing for a
// line that is skipped (another first field, a field that does not read, too few fields).
struct EffectLine {
  enum class Form { Pending, Done };
  Form form = Form::Done;
  EffectKey key;
  bool operator==(const EffectLine&) const = default;
};
std::optional<EffectLine> parse_effect_line(std::string_view line);

// The text of the PENDING and DONE lines for a key, without the line feed.
std::string pending_line(EffectKey key, EffectKind kind);
std::string done_line(EffectKey key);

// Reads journal text handed over in pieces of any size: the done set its lines describe.
// Reading stops at the first line that is not UTF-8 or is longer than any journal line can be,
// and names it by its number and the offset it begins at. A last line without its line feed is
// the cut line, of any length: it is never read for a key, only checked for UTF-8. A reader that
// only counts checks the lines the same way and counts the DONE lines, so that a table for them can
// be made at once.
class EffectLineReader {
 public:
  // The journal writes lines of at most 58 bytes. A line longer than this is a foreign file or
  // the hole of a sparse one: reading on would only take time (a 2 TiB hole reads for hours).
  static constexpr std::size_t MAX_LINE_BYTES = 4096;

  // Keys: into the done set. Count: only the DONE lines counted. Collect: the keys kept for
  // take_keys(), for a caller that fills a table of its own.
  enum class Mode { Keys, Count, Collect };
  enum class Stop { None, NotUtf8, LongLine, NoMemory };

  explicit EffectLineReader(Mode mode = Mode::Keys) : mode_(mode) {}
  // Makes room in the done set for `keys` keys at once; false when there is no memory for it.
  bool reserve(std::size_t keys) { return done_.reserve(keys); }
  // Says that the text's whole lines end at byte `offset` (counted from the reader's first
  // byte): a line begun before it that outgrows the bound then stops the reading at once,
  // never read to its line feed (a hole of terabytes would read for hours). Without it such a
  // line may yet be the cut line, and is told only by a line feed after it.
  void lines_end_at(std::uint64_t offset) { lines_end_ = offset; }
  // Takes the next bytes of the text; false once reading stopped.
  bool feed(std::string_view bytes);
  // Ends the text. A last line without its line feed is a write cut short ("DONE 0 1" of
  // "DONE 0 17", or the zero bytes a file system leaves after a power loss, whatever their
  // length): it is never read, and neither is a UTF-8 sequence cut off in it. False when
  // reading stopped.
  bool finish();
  // Why reading stopped, and the 1-based number and the offset of the line it stopped at (a
  // key that found no room stops it after the line that holds it).
  Stop stopped() const { return stop_; }
  std::uint64_t stop_line() const { return stop_ == Stop::None ? 0 : line_no_; }
  std::uint64_t stop_offset() const { return whole_bytes_; }
  // How many bytes the whole lines read so far take: where a cut last line begins.
  std::uint64_t whole_bytes() const { return whole_bytes_; }
  // The lines read so far whose first field is "DONE" (a key written twice counts twice).
  std::uint64_t done_lines() const { return done_lines_; }
  // The keys of the DONE lines read so far; none when only counting.
  const EffectKeySet& done() const { return done_; }
  EffectKeySet take_done() { return std::move(done_); }
  // The whole lines read so far.
  std::uint64_t lines_read() const { return line_no_ - 1; }
  // Collecting: moves the keys read since the last call to the end of `out`.
  void take_keys(std::vector<EffectKey>& out) {
    out.insert(out.end(), read_keys_.begin(), read_keys_.end());
    read_keys_.clear();
  }

 private:
  bool utf8_byte(unsigned char b);
  // Checks a run of bytes without a line feed; false at the first that is not UTF-8.
  bool utf8_run(std::string_view run);
  // Keeps a line's bytes that came in an earlier piece than its line feed; false when the line
  // grows past MAX_LINE_BYTES.
  bool keep(std::string_view run);
  // Reads the whole lines that `bytes` (ASCII, with no line begun before them) starts with, up
  // to a line cut at their end or one longer than the bound; the number of bytes read.
  std::size_t read_ascii_lines(std::string_view bytes);
  // Takes a whole line's key when it is a DONE line (`ascii`: it is known to be ASCII).
  void end_line(std::string_view line, bool ascii);
  // Adds the keys read since the last call to the done set; false when it cannot grow.
  bool flush_keys();
  // A line past the bound without a line feed yet: stops the reading, or when the line may be
  // the cut one, skips it until its line feed shows it is not.
  bool outgrown(std::string_view run);
  bool skip_outgrown(std::string_view bytes);
  bool stop(Stop why) {
    stop_ = why;
    return false;
  }

  Mode mode_;
  EffectKeySet done_;
  std::vector<EffectKey> read_keys_;  // DONE keys of this piece, added to done_ at its end
  std::string line_;                  // the bytes of a line begun in an earlier piece
  Stop stop_ = Stop::None;
  std::uint64_t line_no_ = 1;
  std::uint64_t fed_ = 0;
  std::uint64_t whole_bytes_ = 0;
  std::uint64_t done_lines_ = 0;
  std::uint64_t lines_end_ = 0;  // where whole lines are known to end; 0: not known
  bool outgrown_ = false;        // inside a line past the bound that may be the cut one
  // UTF-8 state: continuation bytes still due, and the range the next one must lie in.
  int utf8_due_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
};

}  // namespace qor::daemon
