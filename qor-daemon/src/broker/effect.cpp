// The effect journal: operation keys taken once in memory, and the append-only file of
// PENDING and DONE lines read back at start, where a cut last line is never taken for a key and
// the next append first cuts the file back to its last whole line.

#include "qor/daemon/broker/effect.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/ipc/white_space.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/file_lock.hpp"
#include "qor/platform/huge_pages.hpp"

namespace qor::daemon {
namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::UniqueFd;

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

std::string where(const std::filesystem::path& path) {
  return path.string();
}

IoError path_error(int err, std::string_view what, const std::filesystem::path& path) {
  return IoError::from_errno(err, fmt::format("{} {}", what, where(path)));
}

// Makes a directory entry durable: the directory's own contents reach the disk.
IoResult<void> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return platform::io_fail(path_error(errno, "open directory", dir));
  if (::fsync(fd.get()) != 0) return platform::io_fail(path_error(errno, "sync directory", dir));
  return {};
}

// Writes all of `bytes` at the end of the file. Gives the number of bytes written before a
// failure with the error, so the caller knows whether a piece of a line was left behind.
IoResult<void> write_whole(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::io_fail_errno(errno);
    if (n == 0) return platform::io_fail(IoError::write_zero());
    written += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> truncate_to(int fd, std::uint64_t size, const std::filesystem::path& path) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return platform::io_fail(path_error(errno, "cut the last line of", path));
  return {};
}

// Reads exactly `n` bytes at `at`; false when the file ends before them.
IoResult<bool> read_exactly_at(int fd, char* buf, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return platform::io_fail_errno(errno);
    if (r == 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Where the file's whole lines end, after cutting off a last line without its line feed (a
// write cut short by a crash or a full disk, ours or a sharer's). Called under the file lock, so
// no live writer is in the middle of a line.
IoResult<std::uint64_t> cut_to_whole_lines(int fd, const std::filesystem::path& path) {
  // A file that shrinks while we look was cut by a writer outside the lock (none of ours):
  // look again, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return platform::io_fail(path_error(errno, "inspect", path));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t end = size;
    bool shrank = false;
    char block[4096];
    while (end > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(end, sizeof block));
      auto got = read_exactly_at(fd, block, n, end - n);
      if (!got) return platform::io_fail(path_error(got.error().os_code, "read", path));
      if (!*got) {
        shrank = true;
        break;
      }
      const std::string_view tail(block, n);
      if (const auto nl = tail.rfind('\n'); nl != std::string_view::npos) {
        end = end - n + nl + 1;
        break;
      }
      end -= n;
    }
    if (shrank) continue;
    if (end != size)
      if (auto cut = truncate_to(fd, end, path); !cut) return platform::io_fail(cut.error());
    return end;
  }
  return platform::io_fail(
      IoError::make(IoKind::Other, fmt::format("{} keeps shrinking while read", where(path))));
}

}  // namespace

// ---- the key set ----

namespace {

// Zeroed memory straight from the system: free slots cost no write, and pages only where keys
// land. Null when it cannot be mapped.
void* map_zeroed(std::size_t bytes) {
  // Wherever the system puts it, advised for huge pages once it spans one.
  return platform::map_huge(bytes, {.align = 0});
}

std::size_t slots_at_fill(std::size_t keys, double fill) {
  constexpr std::size_t FEWEST = 64;
  const double slots = static_cast<double>(keys) / fill + 1;
  if (slots >= static_cast<double>(std::numeric_limits<std::size_t>::max() / sizeof(EffectKey)))
    return std::numeric_limits<std::size_t>::max() / sizeof(EffectKey);
  return std::max(FEWEST, static_cast<std::size_t>(slots));
}

}  // namespace

EffectKeySet::~EffectKeySet() {
  platform::unmap_huge(slots_, bytes_);
}

bool EffectKeySet::reserve(std::size_t n) {
  if (static_cast<double>(n) <= BUILT_FILL * static_cast<double>(capacity_)) return true;
  return grow(slots_at_fill(n, BUILT_FILL));
}

bool EffectKeySet::insert_all(std::span<const EffectKey> keys) {
  constexpr std::size_t AHEAD = 16;
  const std::size_t after = count_ + keys.size();
  if (static_cast<double>(after) > MAX_FILL * static_cast<double>(capacity_) && !reserve(after))
    return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + AHEAD < keys.size()) __builtin_prefetch(&slots_[home_slot(keys[i + AHEAD])]);
    insert(keys[i]);
  }
  return true;
}

std::size_t EffectKeySet::place_before(std::span<const EffectKey> keys, std::size_t end,
                                       std::vector<EffectKey>& past) {
  constexpr std::size_t AHEAD = 16;
  std::size_t added = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + AHEAD < keys.size()) __builtin_prefetch(&slots_[home_slot(keys[i + AHEAD])]);
    const EffectKey& key = keys[i];
    if (key == EMPTY) {
      past.push_back(key);
      continue;
    }
    std::size_t at = home_slot(key);
    while (at < end && slots_[at] != EMPTY && slots_[at] != key) ++at;
    if (at == end) {
      past.push_back(key);
    } else if (slots_[at] == EMPTY) {
      slots_[at] = key;
      ++added;
    }
  }
  return added;
}

void EffectKeySet::make_room_for_one() {
  if (grow(slots_at_fill(capacity_ + capacity_ / 2, 1.0))) return;
  // No bigger table: this one still serves while a slot stays free after the key.
  const std::size_t in_slots = count_ - (has_empty_key_ ? 1 : 0);
  if (in_slots + 2 <= capacity_) return;
  throw std::bad_alloc();
}

bool EffectKeySet::grow(std::size_t slots) {
  if (slots <= capacity_ || slots > std::numeric_limits<std::size_t>::max() / sizeof(EffectKey))
    return false;
  const std::size_t bytes = slots * sizeof(EffectKey);
  void* p = map_zeroed(bytes);
  if (p == nullptr) return false;
  EffectKeySet bigger;
  bigger.slots_ = static_cast<EffectKey*>(p);
  bigger.capacity_ = slots;
  bigger.bytes_ = bytes;
  constexpr std::size_t AHEAD = 16;
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (i + AHEAD < capacity_ && slots_[i + AHEAD] != EMPTY)
      __builtin_prefetch(&bigger.slots_[bigger.home_slot(slots_[i + AHEAD])]);
    if (slots_[i] != EMPTY) bigger.slots_[bigger.find_slot(slots_[i])] = slots_[i];
  }
  bigger.count_ = count_;
  bigger.has_empty_key_ = has_empty_key_;
  swap(bigger);
  return true;
}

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

bool EffectLineReader::feed(std::string_view bytes) {
  if (stop_ != Stop::None) return false;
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
      if (!keep(run)) break;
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
  utf8_due_ = 0;
  return true;
}

struct EffectJournal::Replayed {
  EffectKeySet done;
  std::uint64_t whole_end = 0;
};

namespace {

// The keys a file's DONE lines hold, and where its whole lines end.
struct ReadBack {
  EffectKeySet done;
  std::uint64_t whole_end = 0;
};

// The error that stopped a reader, naming the file, the line and where it begins (`line` and
// `offset` counted in the whole file).
IoError reading_error(EffectLineReader::Stop why, std::uint64_t line, std::uint64_t offset,
                      const std::filesystem::path& path) {
  switch (why) {
    case EffectLineReader::Stop::LongLine:
      return IoError::invalid_data(
          fmt::format("{}: line {} at offset {}: longer than {} bytes, not a journal line",
                      where(path), line, offset, EffectLineReader::MAX_LINE_BYTES));
    case EffectLineReader::Stop::NoMemory:
      return IoError::make(IoKind::OutOfMemory,
                           fmt::format("{}: no memory for the keys of its DONE lines (line {} at "
                                       "offset {})",
                                       where(path), line, offset));
    case EffectLineReader::Stop::NotUtf8:
    case EffectLineReader::Stop::None:
      break;
  }
  return IoError::invalid_data(
      fmt::format("{}: line {}: stream did not contain valid UTF-8", where(path), line));
}

IoError reading_error(const EffectLineReader& r, const std::filesystem::path& path) {
  return reading_error(r.stopped(), r.stop_line(), r.stop_offset(), path);
}

IoError no_table_error(const std::filesystem::path& path, std::uint64_t done_lines) {
  return IoError::make(
      IoKind::OutOfMemory,
      fmt::format("{}: no memory for a table of its {} DONE lines", where(path), done_lines));
}

IoError no_memory_error(const std::filesystem::path& path) {
  return IoError::make(IoKind::OutOfMemory,
                       fmt::format("{}: no memory to read its lines", where(path)));
}

constexpr std::size_t PIECE = 64 * 1024;

// Reads up to `want` bytes at `at`; the number read (0 at the file's end), or the error naming
// the file and the offset.
IoResult<std::size_t> read_piece(int fd, char* buf, std::size_t want, std::uint64_t at,
                                 const std::filesystem::path& path) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(at));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return platform::io_fail(
          IoError::from_errno(errno, fmt::format("read {} at offset {}", where(path), at)));
  }
}

// Feeds the file's bytes from `from` up to `limit` to the reader, until they end, the reader
// stops (which the caller then tells), or `give_up` says another reader's stop made the rest
// moot. The error of a read that fails.
IoResult<void> read_into(int fd, EffectLineReader& reader, std::uint64_t from, std::uint64_t limit,
                         const std::filesystem::path& path,
                         const std::function<bool()>& give_up = {}) {
  std::vector<char> buf(PIECE);
  std::uint64_t at = from;
  while (at < limit) {
    if (give_up && give_up()) return {};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - at));
    auto n = read_piece(fd, buf.data(), want, at, path);
    if (!n) return platform::io_fail(n.error());
    if (*n == 0) break;
    at += *n;
    if (!reader.feed({buf.data(), *n})) return {};
  }
  (void)reader.finish();
  return {};
}

// One reader over the whole file: once to check the lines and count the DONE lines, then for
// the keys, into a table made for them.
IoResult<ReadBack> read_alone(int fd, const std::filesystem::path& path) {
  EffectLineReader counter(EffectLineReader::Mode::Count);
  if (auto r = read_into(fd, counter, 0, std::numeric_limits<std::uint64_t>::max(), path); !r)
    return platform::io_fail(r.error());
  if (counter.stopped() != EffectLineReader::Stop::None)
    return platform::io_fail(reading_error(counter, path));
  EffectLineReader reader;
  if (!reader.reserve(static_cast<std::size_t>(counter.done_lines())))
    return platform::io_fail(no_table_error(path, counter.done_lines()));
  // A sharer appends only after whole lines: the lines checked are read again as they were.
  if (auto r = read_into(fd, reader, 0, counter.whole_bytes(), path); !r)
    return platform::io_fail(r.error());
  if (reader.stopped() != EffectLineReader::Stop::None)
    return platform::io_fail(reading_error(reader, path));
  return ReadBack{reader.take_done(), reader.whole_bytes()};
}

// The processors this process may run on.
std::size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// Readers side by side: at most this many, and one only for each of this many bytes of file
// (a thread's start costs more than reading a small file).
constexpr std::size_t MOST_READERS = 8;
constexpr std::uint64_t BYTES_A_READER = 8u << 20;

std::size_t readers_for(std::uint64_t size, const JournalReading& how) {
  if (how.readers != 0) return std::min(how.readers, 2 * MOST_READERS);
  return static_cast<std::size_t>(std::max<std::uint64_t>(
      1, std::min<std::uint64_t>({usable_processors(), MOST_READERS, size / BYTES_A_READER})));
}

// Where `parts` parts of a file of `size` bytes begin, each just after a line feed, with the
// size last. Nothing when a place to cut finds no line feed within the longest line there can
// be: a line longer than that is there, and one reader finds and names the first.
IoResult<std::optional<std::vector<std::uint64_t>>> cut_at_lines(
    int fd, std::uint64_t size, std::size_t parts, const std::filesystem::path& path) {
  std::vector<std::uint64_t> at{0};
  std::vector<char> window(EffectLineReader::MAX_LINE_BYTES + 1);
  for (std::size_t k = 1; k < parts; ++k) {
    const auto even = static_cast<std::uint64_t>(static_cast<unsigned __int128>(size) * k / parts);
    const std::uint64_t from = std::max(at.back(), even);
    if (from >= size) {
      at.push_back(size);
      continue;
    }
    auto n = read_piece(fd, window.data(), window.size(), from, path);
    if (!n) return platform::io_fail(n.error());
    const auto nl = std::string_view(window.data(), *n).find('\n');
    if (nl != std::string_view::npos) {
      at.push_back(from + nl + 1);
    } else if (*n < window.size()) {
      at.push_back(size);  // the rest is a last line cut short: the last part's
    } else {
      return std::optional<std::vector<std::uint64_t>>{};
    }
  }
  at.push_back(size);
  return std::optional<std::vector<std::uint64_t>>{std::move(at)};
}

// Runs fn(0) … fn(n - 1) at once, fn(0) on the calling thread; false, having run none of them,
// when the threads cannot be started.
bool side_by_side(std::size_t n, const std::function<void(std::size_t)>& fn) {
  std::atomic<int> gate{0};  // 1: go; -1: called off
  std::vector<std::thread> threads;
  try {
    threads.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i)
      threads.emplace_back([&gate, &fn, i] {
        gate.wait(0);
        if (gate.load() == 1) fn(i);
      });
  } catch (const std::exception&) {
    gate.store(-1);
    gate.notify_all();
    for (auto& t : threads) t.join();
    return false;
  }
  gate.store(1);
  gate.notify_all();
  fn(0);
  for (auto& t : threads) t.join();
  return true;
}

// Several readers, each over a part of the file that begins and ends at a line's end, so each
// reads its lines as one reader over the whole file would. First each checks its part and
// counts its DONE lines; the first part in the file that fails names the file's first failing
// line. Then, in rounds, each reads the next bytes of its part and sorts the keys by the part
// of the table their slots lie in, and each fills one part of the table from what all of them
// read: a thread's inserts stay in a range of the table of its own, and never need a lock.
// Nothing when the threads cannot be started.
IoResult<std::optional<ReadBack>> read_side_by_side(int fd, const std::vector<std::uint64_t>& at,
                                                    std::size_t round_bytes,
                                                    const std::filesystem::path& path) {
  using Stop = EffectLineReader::Stop;
  const std::size_t n = at.size() - 1;
  std::vector<EffectLineReader> counters;
  counters.reserve(n);
  for (std::size_t i = 0; i < n; ++i) counters.emplace_back(EffectLineReader::Mode::Count);
  std::vector<IoResult<void>> reads(n);
  std::atomic<std::size_t> first_stop{n};
  const bool ran = side_by_side(n, [&](std::size_t i) {
    try {
      reads[i] = read_into(fd, counters[i], at[i], at[i + 1], path,
                           [&] { return first_stop.load(std::memory_order_relaxed) < i; });
    } catch (const std::bad_alloc&) {
      reads[i] = platform::io_fail(no_memory_error(path));
    }
    if (!reads[i] || counters[i].stopped() != Stop::None) {
      std::size_t seen = first_stop.load();
      while (i < seen && !first_stop.compare_exchange_weak(seen, i)) {
      }
    }
  });
  if (!ran) return std::optional<ReadBack>{};

  std::vector<std::uint64_t> lines_before(n), ends(n);
  std::uint64_t lines = 0, done_lines = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!reads[i]) return platform::io_fail(reads[i].error());
    const EffectLineReader& c = counters[i];
    if (c.stopped() != Stop::None)
      return platform::io_fail(
          reading_error(c.stopped(), lines + c.stop_line(), at[i] + c.stop_offset(), path));
    lines_before[i] = lines;
    lines += c.lines_read();
    done_lines += c.done_lines();
    ends[i] = at[i] + c.whole_bytes();
  }
  counters.clear();

  EffectKeySet table;
  if (!table.reserve(static_cast<std::size_t>(done_lines)))
    return platform::io_fail(no_table_error(path, done_lines));
  if (done_lines == 0) return std::optional<ReadBack>{ReadBack{{}, ends.back()}};

  const std::size_t slots = table.slot_count();
  std::vector<std::size_t> part_end(n);
  for (std::size_t d = 0; d < n; ++d)
    part_end[d] =
        static_cast<std::size_t>((static_cast<unsigned __int128>(slots) * (d + 1) + n - 1) / n);
  const auto part_of = [&](const EffectKey& k) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(table.home_of(k)) * n / slots);
  };

  // A round's keys wait in one slab a reader, a share of it for each part of the table: whole
  // huge pages, as a first touch costs a fault a page, 32 MiB in all (fewer rounds, so fewer
  // waits at the barrier for a thread the system put aside). A round ends before a piece could
  // overflow a share (a DONE line takes at least 9 bytes), and a share holds two pieces' keys.
  constexpr std::size_t SLABS_BYTES = 32u << 20;
  constexpr std::size_t MOST_A_PIECE = PIECE / 9 + 2;
  const std::size_t slab_floor =
      std::max(platform::HUGE_PAGE, SLABS_BYTES / n / platform::HUGE_PAGE * platform::HUGE_PAGE);
  const std::size_t share_keys = std::max(slab_floor / (n * sizeof(EffectKey)), 2 * MOST_A_PIECE);
  const std::size_t slab_bytes =
      (n * share_keys * sizeof(EffectKey) + platform::HUGE_PAGE - 1) & ~(platform::HUGE_PAGE - 1);
  struct Filler {
    EffectLineReader reader{EffectLineReader::Mode::Collect};
    std::uint64_t next = 0, end = 0;
    IoResult<void> read;
    bool more = true;
    std::vector<EffectKey> keys;     // read from the last piece
    EffectKey* slab = nullptr;       // this round's keys: share d at d * share_keys
    std::vector<std::size_t> taken;  // the keys in each share
    std::vector<EffectKey> past;     // keys whose walk leaves this thread's part
    std::size_t added = 0;
  };
  std::vector<Filler> fillers(n);
  struct Slabs {
    std::vector<Filler>& fillers;
    std::size_t bytes;
    ~Slabs() {
      for (Filler& f : fillers) platform::unmap_huge(f.slab, bytes);
    }
  } slabs{fillers, slab_bytes};
  for (std::size_t i = 0; i < n; ++i) {
    fillers[i].next = at[i];
    fillers[i].end = ends[i];
    fillers[i].taken.assign(n, 0);
    fillers[i].slab = static_cast<EffectKey*>(platform::map_huge(slab_bytes));
    if (fillers[i].slab == nullptr) return std::optional<ReadBack>{};
  }
  const std::uint64_t round = std::max<std::uint64_t>(round_bytes, 1);
  std::barrier sync(static_cast<std::ptrdiff_t>(n));
  const bool filled = side_by_side(n, [&](std::size_t i) {
    Filler& f = fillers[i];
    // No memory for a buffer or a key read makes an error, never an end that leaves the other
    // threads waiting at the barrier.
    const auto no_memory = [&] {
      f.read = platform::io_fail(no_memory_error(path));
      f.more = false;
    };
    std::vector<char> buf;
    try {
      buf.resize(PIECE);
    } catch (const std::bad_alloc&) {
      no_memory();
    }
    for (;;) {
      if (f.more) {
        try {
          const std::uint64_t round_end = std::min(f.end, f.next + round);
          const auto room = [&] {
            return std::ranges::all_of(
                f.taken, [&](std::size_t t) { return t + MOST_A_PIECE <= share_keys; });
          };
          while (f.next < round_end && room()) {
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), round_end - f.next));
            auto got = read_piece(fd, buf.data(), want, f.next, path);
            if (!got) f.read = platform::io_fail(got.error());
            // A file cut shorter, or changed, since it was checked: read no further.
            if (!got || *got == 0 || !f.reader.feed({buf.data(), *got})) {
              f.more = false;
              break;
            }
            f.next += *got;
            f.reader.take_keys(f.keys);
            for (const EffectKey& k : f.keys) {
              const std::size_t d = part_of(k);
              f.slab[d * share_keys + f.taken[d]++] = k;
            }
            f.keys.clear();
          }
          if (f.next >= f.end) f.more = false;
        } catch (const std::bad_alloc&) {
          no_memory();
        }
      }
      sync.arrive_and_wait();
      const bool more = std::ranges::any_of(fillers, [](const Filler& g) { return g.more; });
      for (Filler& src : fillers) {
        try {
          f.added +=
              table.place_before({src.slab + i * share_keys, src.taken[i]}, part_end[i], f.past);
        } catch (const std::bad_alloc&) {
          f.read = platform::io_fail(no_memory_error(path));
        }
        src.taken[i] = 0;
      }
      sync.arrive_and_wait();
      if (!more) return;
    }
  });
  if (!filled) return std::optional<ReadBack>{};

  for (std::size_t i = 0; i < n; ++i) {
    const Filler& f = fillers[i];
    if (!f.read) return platform::io_fail(f.read.error());
    const EffectLineReader& r = f.reader;
    if (r.stopped() != Stop::None)
      return platform::io_fail(reading_error(r.stopped(), lines_before[i] + r.stop_line(),
                                             at[i] + r.stop_offset(), path));
  }
  for (Filler& f : fillers) {
    table.count_placed(f.added);
    if (!table.insert_all(f.past)) return platform::io_fail(no_table_error(path, done_lines));
  }
  return std::optional<ReadBack>{ReadBack{std::move(table), ends.back()}};
}

}  // namespace

IoResult<EffectJournal::Replayed> EffectJournal::read_file(const std::filesystem::path& path,
                                                           JournalReading how) {
  // Not blocking on open: a FIFO in the file's place must not hang the broker's bind.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return Replayed{};
    return platform::io_fail(path_error(errno, "open", path));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return platform::io_fail(path_error(errno, "inspect", path));
  if (S_ISDIR(st.st_mode)) return platform::io_fail(path_error(EISDIR, "read", path));
  if (!S_ISREG(st.st_mode))
    return platform::io_fail(
        IoError::make(IoKind::InvalidInput, where(path) + ": not a regular file"));
  // The table is made once for the keys there are (never from the file's length: a sparse
  // file of terabytes holds no key, and is refused at its first line), so the lines are
  // checked and their DONE lines counted before the keys are read. Reading the file again
  // costs less than keeping its keys aside: on first touch memory costs a fault a page.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (const std::size_t readers = readers_for(size, how); readers > 1) {
    auto at = cut_at_lines(fd.get(), size, readers, path);
    if (!at) return platform::io_fail(at.error());
    if (*at) {
      auto read = read_side_by_side(fd.get(), **at, how.round_bytes, path);
      if (!read) return platform::io_fail(read.error());
      if (*read) return Replayed{std::move((*read)->done), (*read)->whole_end};
    }
  }
  auto read = read_alone(fd.get(), path);
  if (!read) return platform::io_fail(read.error());
  return Replayed{std::move(read->done), read->whole_end};
}

IoResult<EffectKeySet> EffectJournal::replay(const std::filesystem::path& path,
                                             JournalReading how) {
  auto r = read_file(path, how);
  if (!r) return platform::io_fail(std::move(r.error()));
  return std::move(r->done);
}

// ---- the journal ----

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path,
                                                             std::chrono::milliseconds wait_limit,
                                                             std::chrono::milliseconds lock_limit) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return platform::io_fail(path_error(ec.value(), "create directory", dir));
  }
  auto replayed = read_file(path, {});
  if (!replayed) return platform::io_fail(replayed.error());

  std::shared_ptr<EffectJournal> j(new EffectJournal());
  j->path_ = path;
  j->wait_limit_ = wait_limit;
  j->lock_limit_ = lock_limit;
  j->done_ = std::move(replayed->done);
  // A cut line stays until the next append: cutting it now would be a write, and the daemon
  // must start on a full disk.
  if (auto opened = j->open_file(); !opened) {
    const int err = opened.error().os_code;
    // Out of space for a new file: the first append tries again.
    if (err != ENOSPC && err != EDQUOT) return platform::io_fail(opened.error());
  }
  try {
    j->writer_ = std::thread([raw = j.get()] { raw->write_loop(); });
  } catch (const std::system_error& e) {
    return platform::io_fail(
        IoError::from_errno(e.code().value(), fmt::format("start the writer of {}", where(path))));
  }
  return j;
}

EffectJournal::~EffectJournal() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

IoResult<void> EffectJournal::open_file() {
  bool created = true;
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd && errno == EEXIST) {
    created = false;
    fd.reset(::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  }
  if (!fd) return platform::io_fail(path_error(errno, "open", path_));
  if (created) {
    if (auto s = sync_directory(path_.parent_path()); !s) return platform::io_fail(s.error());
  }
  file_ = std::move(fd);
  return {};
}

IoResult<void> EffectJournal::append_lines(std::string_view text) {
  // The end is read afresh under the file lock: a sharer may have appended since our last
  // line, and its lines must stay.
  auto end = cut_to_whole_lines(file_.get(), path_);
  if (!end) return platform::io_fail(end.error());
  std::size_t written = 0;
  if (auto w = write_whole(file_.get(), text, written); !w) {
    const int err = w.error().os_code;
    // Part of a line must not stay: it could read as a key later ("DONE 0 1" of "DONE 0 17").
    if (written > 0) (void)truncate_to(file_.get(), *end, path_);
    return platform::io_fail(path_error(err, "append to", path_));
  }
  if (::fsync(file_.get()) != 0) {
    const int err = errno;
    // Not known to be on disk: not written, as the waiting runs will be told.
    (void)truncate_to(file_.get(), *end, path_);
    return platform::io_fail(path_error(err, "sync", path_));
  }
  return {};
}

// ---- the writer ----

namespace {

// How often the writer looks up from waiting for the file lock (whether it is to stop, whether
// anyone still waits), and how long it pauses before it tries an owed line again after a failed
// write (a full disk, an I/O error), doubling up to the longest pause.
constexpr std::chrono::milliseconds LOCK_LOOK_UP{50};
constexpr std::chrono::milliseconds RETRY_FIRST{20};
constexpr std::chrono::milliseconds RETRY_LONGEST{1000};

}  // namespace

IoResult<bool> EffectJournal::lock_file(std::unique_lock<std::mutex>& lock,
                                        std::optional<platform::DescriptorLock>& held) {
  const auto queued = [&] {
    return std::ranges::any_of(
        queue_, [](const AppendRef& a) { return a->state == Append::State::Queued; });
  };
  while (!stopping_ && queued()) {
    lock.unlock();
    auto got = platform::DescriptorLock::lock_exclusive_within(file_.get(), LOCK_LOOK_UP, path_);
    lock.lock();
    if (got) {
      held.emplace(std::move(*got));
      return true;
    }
    if (got.error().kind != IoKind::TimedOut) return platform::io_fail(got.error());
  }
  return false;
}

std::optional<IoResult<void>> EffectJournal::write_queued(std::unique_lock<std::mutex>& lock) {
  std::optional<platform::DescriptorLock> held;
  IoResult<bool> locked = false;
  if (!file_) {
    // Created late: the disk was full when the journal opened.
    lock.unlock();
    auto opened = open_file();
    lock.lock();
    if (!opened) locked = platform::io_fail(opened.error());
  }
  if (file_) locked = lock_file(lock, held);
  if (locked && !*locked) return std::nullopt;  // stopping, or nobody waits any more
  std::vector<AppendRef> batch;
  std::string text;
  for (const auto& a : queue_) {
    if (a->state != Append::State::Queued) continue;
    a->state = Append::State::Writing;
    batch.push_back(a);
    text.append(a->text).push_back('\n');
  }
  IoResult<void> written = locked ? IoResult<void>{} : platform::io_fail(locked.error());
  if (written) {
    lock.unlock();
    written = append_lines(text);
    held.reset();
    lock.lock();
  }
  settle_batch(batch, written);
  return written;
}

void EffectJournal::settle_batch(const std::vector<AppendRef>& batch,
                                 const IoResult<void>& written) {
  for (const auto& a : batch) {
    if (written) {
      a->state = Append::State::Written;
    } else {
      a->error = written.error();
      // An owed DONE line stays in its place, ahead of every later line.
      a->state = a->done_line ? Append::State::Queued : Append::State::Failed;
    }
  }
  std::erase_if(queue_, [](const AppendRef& a) {
    return a->state == Append::State::Written || a->state == Append::State::Failed;
  });
  written_.notify_all();
}

void EffectJournal::write_loop() {
  std::unique_lock lock(mutex_);
  auto pause = RETRY_FIRST;
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    kicked_ = false;
    auto written = write_queued(lock);
    if (!written || *written) {
      pause = RETRY_FIRST;
      continue;
    }
    // A failed write leaves owed DONE lines behind: they are tried again after a pause, or at
    // once when a new line comes (which must follow them) or the daemon's end asks.
    wake_.wait_for(lock, pause, [&] { return stopping_ || kicked_; });
    pause = std::min(pause * 2, RETRY_LONGEST);
  }
}

IoResult<void> EffectJournal::append_waiting(std::unique_lock<std::mutex>& lock, AppendRef line) {
  queue_.push_back(line);
  kicked_ = true;
  wake_.notify_all();
  const auto until = std::chrono::steady_clock::now() + lock_limit_;
  written_.wait_until(lock, until, [&] {
    return line->state == Append::State::Written || line->state == Append::State::Failed ||
           (line->done_line && line->error);
  });
  if (line->state == Append::State::Written) return {};
  if (line->error) return platform::io_fail(*line->error);
  const bool locking = line->state == Append::State::Queued;
  // A PENDING line not written in time is taken back, so its effect never counts as started;
  // one the writer already holds may still land, a PENDING line without its DONE line.
  if (locking && !line->done_line) std::erase(queue_, line);
  return platform::io_fail(IoError::make(
      IoKind::TimedOut, locking ? fmt::format("lock {} is held by another holder", where(path_))
                                : fmt::format("{}: the append did not reach the disk within {} ms",
                                              where(path_), lock_limit_.count())));
}

bool EffectJournal::is_done(EffectKey key) const {
  std::lock_guard lock(mutex_);
  return done_.contains(key);
}

std::size_t EffectJournal::lines_waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t EffectJournal::done_lines_owed() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(queue_, [](const AppendRef& a) { return a->done_line; }));
}

std::size_t EffectJournal::last_try(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  if (done_lines_owed() == 0) return 0;
  kicked_ = true;
  wake_.notify_all();
  written_.wait_for(lock, bound, [&] { return done_lines_owed() == 0; });
  const std::size_t left = done_lines_owed();
  if (left == 0) return 0;
  constexpr std::size_t NAMED = 16;
  std::string named;
  std::size_t n = 0;
  for (const auto& a : queue_) {
    if (!a->done_line || n++ == NAMED) continue;
    named += (named.empty() ? "" : ", ") + a->text;
  }
  if (left > NAMED) named += fmt::format(" and {} more", left - NAMED);
  platform::diag("EFFECT_DONE_UNWRITTEN",
                 fmt::format("{}: {} DONE lines not written, their effects may run again after "
                             "a restart: {}",
                             where(path_), left, named));
  return left;
}

IoResult<EffectOutcome> EffectJournal::run_once(std::uint64_t scope, std::uint64_t op_id,
                                                EffectKind kind, const Effect& effect) {
  const EffectKey key{scope, op_id};
  std::unique_lock lock(mutex_);
  // An overlapping run under the key decides first: done, or failed and ours to retry.
  const auto give_up_at = std::chrono::steady_clock::now() + wait_limit_;
  while (!done_.contains(key) && in_flight_.contains(key)) {
    if (settled_.wait_until(lock, give_up_at) == std::cv_status::timeout &&
        in_flight_.contains(key) && !done_.contains(key))
      return platform::io_fail(IoError::make(
          IoKind::TimedOut, "an earlier request under the same operation id is still running"));
  }
  if (done_.contains(key)) return EffectOutcome::AlreadyApplied;
  in_flight_.insert(key);

  // Whatever way the run ends, even by an exception, the key leaves the in-flight set and the
  // runs waiting on it wake.
  struct Settle {
    EffectJournal& j;
    EffectKey key;
    std::unique_lock<std::mutex>& lock;
    ~Settle() {
      if (!lock.owns_lock()) lock.lock();
      j.in_flight_.erase(key);
      j.settled_.notify_all();
    }
  } settle{*this, key, lock};

  if (kind.is_durable())
    if (auto w =
            append_waiting(lock, std::make_shared<Append>(key, pending_line(key, kind), false));
        !w)
      return platform::io_fail(w.error());
  lock.unlock();
  auto result = effect();
  lock.lock();
  if (!result) return platform::io_fail(result.error());
  // The effect took place: it is done for this journal's life, and applied is the answer
  // whatever becomes of its DONE line.
  done_.insert(key);
  settled_.notify_all();
  if (kind.is_durable())
    if (auto w = append_waiting(lock, std::make_shared<Append>(key, done_line(key), true)); !w)
      platform::diag("EFFECT_DONE_DEFERRED",
                     fmt::format("{}: {} not written yet ({}); the effect took place, and the "
                                 "line is written before any later one",
                                 where(path_), done_line(key), w.error().message()));
  return EffectOutcome::AppliedNow;
}

}  // namespace qor::daemon
