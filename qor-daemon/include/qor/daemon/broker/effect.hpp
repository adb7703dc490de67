// The effect journal: a client operation carrying an operation id takes effect once. After it
// completed under its key, a repeated request with the same key is answered "already applied"
// instead of running it again; durable kinds are recorded in an append-only file of
// "PENDING scope op_id kind" and "DONE scope op_id" lines, so that holds across restarts.

#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "qor/platform/fd.hpp"
#include "qor/platform/file_lock.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::daemon {

// The identity of one effect: the session id for "input", 0 for the network operations, and the
// client's operation id. The kind is not part of it.
struct EffectKey {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;
  auto operator<=>(const EffectKey&) const = default;
};

struct EffectKeyHash {
  std::size_t operator()(const EffectKey& k) const noexcept {
    // A full 64-bit mix of both halves (murmur3's finaliser): keys that differ in any bit of
    // either half land apart in a table indexed by the low bits.
    std::uint64_t h = k.scope * 0x9E3779B97F4A7C15ull ^ k.op_id;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

// A set of effect keys in one flat table (16 bytes a slot, open addressing): a journal that has
// lived long holds millions of keys, which a node per key would make several times larger and
// slower to build. Keys are only ever added. The table's size is any number of slots (a key's
// place is its hash scaled to the size), so a table built for the keys of a journal is sized to
// them, at most MAX_FILL full as it grows. Its memory comes zeroed from the system, so slots no
// key reached cost nothing, and a large table asks for huge pages: filling a table of millions
// of keys page by page costs more in page faults than the keys themselves.
class EffectKeySet {
 public:
  // The share of slots a table holds keys in before it grows (by half), and the share a table
  // built for a known count of keys starts at: 5 M keys take 107 MB.
  static constexpr double MAX_FILL = 0.8;
  static constexpr double BUILT_FILL = 0.75;

  EffectKeySet() = default;
  EffectKeySet(std::initializer_list<EffectKey> keys) {
    for (const auto& k : keys) insert(k);
  }
  EffectKeySet(EffectKeySet&& o) noexcept { swap(o); }
  EffectKeySet& operator=(EffectKeySet&& o) noexcept {
    EffectKeySet gone(std::move(o));
    swap(gone);
    return *this;
  }
  EffectKeySet(const EffectKeySet&) = delete;
  EffectKeySet& operator=(const EffectKeySet&) = delete;
  ~EffectKeySet();

  // Makes room for `n` keys in all at BUILT_FILL, so that many go in without growing the table;
  // false when a table that large cannot be mapped, the set then left as it was.
  bool reserve(std::size_t n);
  // Adds `key`; false when it was there already. A table that cannot grow takes keys for as long
  // as it has a free slot, and only then throws std::bad_alloc.
  bool insert(const EffectKey& key) {
    if (key == EMPTY) {
      const bool added = !has_empty_key_;
      has_empty_key_ = true;
      count_ += added ? 1 : 0;
      return added;
    }
    if (static_cast<double>(count_ + 1) > MAX_FILL * static_cast<double>(capacity_))
      make_room_for_one();
    EffectKey& slot = slots_[find_slot(key)];
    if (slot == key) return false;
    slot = key;
    ++count_;
    return true;
  }
  // Adds many keys, fetching each one's slot from memory ahead of its turn: in a table of
  // millions of keys nearly every slot is a cache miss, and the misses then overlap. False when
  // the table could not be made large enough for them, the set then left as it was.
  bool insert_all(std::span<const EffectKey> keys);
  bool contains(const EffectKey& key) const {
    if (key == EMPTY) return has_empty_key_;
    return capacity_ != 0 && slots_[find_slot(key)] == key;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The bytes of the table's mapping.
  std::size_t table_bytes() const { return bytes_; }

  // Filling from several threads at once, each in a range of slots of its own: a key's walk
  // from its home slot never leaves the table's range of slots that holds its home, so threads
  // with ranges of their own never touch one slot. The table's slots, and the slot a key's walk
  // starts at.
  std::size_t slot_count() const { return capacity_; }
  std::size_t home_of(const EffectKey& key) const { return home_slot(key); }
  // Puts each key whose walk ends before slot `end` (a key there already, or a free slot) in
  // place; the others (a walk that would pass `end`, the all-zero key) go to `past`, for
  // insert() once no other thread fills the table. The number of keys added, which the caller
  // then counts in with count_placed().
  std::size_t place_before(std::span<const EffectKey> keys, std::size_t end,
                           std::vector<EffectKey>& past);
  void count_placed(std::size_t n) { count_ += n; }

  // Every key, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (slots_[i] != EMPTY) f(slots_[i]);
    if (has_empty_key_) f(EMPTY);
  }
  std::vector<EffectKey> keys() const {
    std::vector<EffectKey> out;
    out.reserve(count_);
    for_each([&](const EffectKey& k) { out.push_back(k); });
    return out;
  }

  friend bool operator==(const EffectKeySet& a, const EffectKeySet& b) {
    if (a.size() != b.size()) return false;
    bool same = true;
    a.for_each([&](const EffectKey& k) { same = same && b.contains(k); });
    return same;
  }

 private:
  // A free slot is all zero bits; the key {0, 0} is kept by a flag instead.
  static constexpr EffectKey EMPTY{0, 0};

  std::size_t home_slot(const EffectKey& key) const {
    // The hash's high bits scaled to the table: any size of table, no power of two needed.
    return static_cast<std::size_t>(
        (static_cast<unsigned __int128>(EffectKeyHash{}(key)) * capacity_) >> 64);
  }
  std::size_t find_slot(const EffectKey& key) const {
    std::size_t i = home_slot(key);
    while (slots_[i] != EMPTY && slots_[i] != key) i = i + 1 == capacity_ ? 0 : i + 1;
    return i;
  }
  // Moves every key into a table of `slots` slots; false when it cannot be mapped.
  bool grow(std::size_t slots);
  // Grows the table by half for one more key; a table that cannot grow is used to its last free
  // slot.
  void make_room_for_one();
  void swap(EffectKeySet& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(bytes_, o.bytes_);
    std::swap(count_, o.count_);
    std::swap(has_empty_key_, o.has_empty_key_);
  }

  EffectKey* slots_ = nullptr;
  std::size_t capacity_ = 0;  // slots
  std::size_t bytes_ = 0;     // of the table's mapping
  std::size_t count_ = 0;
  bool has_empty_key_ = false;
};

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

// What a run under a key did: ran the effect now, or found it done and left it alone.
enum class EffectOutcome { AppliedNow = 0, AlreadyApplied = 1 };

// The operation run once: success or the I/O error the caller reports.
using Effect = std::function<platform::IoResult<void>()>;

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
// and names it by its number and the offset it begins at. A reader that only counts checks the
// lines the same way and counts the DONE lines, so that a table for them can be made at once.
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
  // Takes the next bytes of the text; false once reading stopped.
  bool feed(std::string_view bytes);
  // Ends the text. A last line without its line feed is a write cut short ("DONE 0 1" of
  // "DONE 0 17"): it is never read, and neither is a UTF-8 sequence cut off in it. False when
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
  // UTF-8 state: continuation bytes still due, and the range the next one must lie in.
  int utf8_due_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
};

// How a journal file is read at open: by `readers` threads side by side, each over a part of
// the file that begins and ends at a line's end (0: one a processor this process may run on,
// for a file large enough to gain from it; 1: one reader), each taking `round_bytes` of its
// part at a time before the keys read are put in the table, each part of the table by one
// thread.
struct JournalReading {
  std::size_t readers = 0;
  std::size_t round_bytes = 4u << 20;
};

// How long a run waits for an overlapping run under the same key before it gives up with an
// error instead of running the effect a second time.
inline constexpr std::chrono::milliseconds EFFECT_WAIT_LIMIT{30000};
// How long a run waits for one of its lines to reach the file: for the file lock (another daemon
// on this home in the middle of its own append) and the write and sync that follow.
inline constexpr std::chrono::milliseconds JOURNAL_LOCK_LIMIT{10000};
// How long the daemon's end gives the DONE lines still owed to the file.
inline constexpr std::chrono::milliseconds JOURNAL_LAST_TRY{2000};

// One journal per broker, shared by its connection threads. One mutex guards the done set, the
// keys being run and the lines waiting for the file; it is held neither while an effect runs nor
// while a line waits for the file lock or the disk. The file is written by the journal's own
// writer thread, one append at a time; each run waits for its line within its own bound.
class EffectJournal {
 public:
  // Opens the journal at `path`: creates missing parent directories, reads the file's DONE
  // lines (a missing file is an empty journal; a cut last line is not read), and opens it for
  // appending (creating it, and making its directory entry durable). Opening writes nothing, so
  // a full disk does not stop it; a file that cannot be created for want of space is created by
  // the first append instead. Fails naming the file: with InvalidData and the line's number for
  // a line that is not UTF-8, and with its offset too for a line longer than any journal line;
  // with OutOfMemory when the table for the keys read cannot be mapped; with the OS error (and
  // the offset) when the file cannot be read.
  static platform::IoResult<std::shared_ptr<EffectJournal>> open(
      const std::filesystem::path& path, std::chrono::milliseconds wait_limit = EFFECT_WAIT_LIMIT,
      std::chrono::milliseconds lock_limit = JOURNAL_LOCK_LIMIT);

  // The done set the file at `path` describes; empty when there is no file.
  static platform::IoResult<EffectKeySet> replay(const std::filesystem::path& path,
                                                 JournalReading how = {});

  // Runs `effect` unless the key is done. A durable kind has its PENDING line on disk before the
  // effect starts; a PENDING line that cannot be written within the lock limit fails the run and
  // the effect does not run. A run that overlaps another under the same key waits for it and
  // runs the effect only if that one failed. Once the effect took place the run answers
  // AppliedNow, and its key is done for this journal's life: its DONE line is on disk by then,
  // or, when it cannot be written within the lock limit, is owed (one diag line says so) and
  // written before any later line, for as long as the journal lives.
  platform::IoResult<EffectOutcome> run_once(std::uint64_t scope, std::uint64_t op_id,
                                             EffectKind kind, const Effect& effect);

  // Whether the key is done (by a DONE line at open or a run since).
  bool is_done(EffectKey key) const;
  // The lines waiting to be written: PENDING lines of runs waiting, and DONE lines owed.
  std::size_t lines_waiting() const;
  // Gives the DONE lines still owed up to `bound` to reach the file, then names those left in
  // one diag line: the daemon's last try at its end. The number left.
  std::size_t last_try(std::chrono::milliseconds bound = JOURNAL_LAST_TRY);
  const std::filesystem::path& path() const { return path_; }

  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;
  // Stops the writer; DONE lines still owed are not written (the key is then not done at the
  // next open, as after a crash).
  ~EffectJournal();

 private:
  // One line on its way to the file.
  struct Append {
    enum class State { Queued, Writing, Written, Failed };
    Append(EffectKey k, std::string t, bool done) : key(k), text(std::move(t)), done_line(done) {}
    EffectKey key;
    std::string text;
    bool done_line = false;
    State state = State::Queued;
    std::optional<platform::IoError> error;  // why it failed, or why its last try did
  };
  using AppendRef = std::shared_ptr<Append>;

  EffectJournal() = default;
  struct Replayed;
  static platform::IoResult<Replayed> read_file(const std::filesystem::path& path,
                                                JournalReading how);
  // Queues a line for the writer and waits for it within the lock limit. A PENDING line that
  // is not on disk by then is taken back (unless already being written); a DONE line stays
  // queued, and the error says why it is not written yet.
  platform::IoResult<void> append_waiting(std::unique_lock<std::mutex>& lock, AppendRef line);
  // The writer thread: waits for queued lines and writes them, and after a failed write tries
  // the owed DONE lines again, for as long as the journal lives.
  void write_loop();
  // Writes every queued line in one append under the file lock; nothing when the journal stops
  // or nobody waits any more.
  std::optional<platform::IoResult<void>> write_queued(std::unique_lock<std::mutex>& lock);
  // Waits for the file lock, outside the mutex, while a line is queued; false when the journal
  // stops or nothing is left to write. The error of a lock that cannot be taken at all.
  platform::IoResult<bool> lock_file(std::unique_lock<std::mutex>& lock,
                                     std::optional<platform::DescriptorLock>& held);
  // Appends the lines and forces them to disk, under the file lock and outside the mutex. A cut
  // line left at the end (by whoever wrote it) goes first; a write that fails or falls short is
  // cut off again, so the file only ever ends in whole lines and no sharer's line is ever taken.
  platform::IoResult<void> append_lines(std::string_view text);
  // Marks a batch written or failed; DONE lines that failed stay queued, in their place.
  void settle_batch(const std::vector<AppendRef>& batch, const platform::IoResult<void>& written);
  platform::IoResult<void> open_file();
  std::size_t done_lines_owed() const;

  std::filesystem::path path_;
  std::chrono::milliseconds wait_limit_{EFFECT_WAIT_LIMIT};
  std::chrono::milliseconds lock_limit_{JOURNAL_LOCK_LIMIT};
  mutable std::mutex mutex_;
  std::condition_variable settled_;  // a run in flight ended
  EffectKeySet done_;
  std::unordered_set<EffectKey, EffectKeyHash> in_flight_;  // few at a time
  std::deque<AppendRef> queue_;                             // in file order: owed DONE lines first
  std::condition_variable wake_;     // for the writer: a line queued, or the journal stops
  std::condition_variable written_;  // for the runs: a batch was written or failed
  bool kicked_ = false;              // try again now, without the pause after a failure
  bool stopping_ = false;
  platform::UniqueFd file_;  // the writer's only
  std::thread writer_;
};

}  // namespace qor::daemon
