// The effect journal: a client operation carrying an operation id takes effect once. After it
// completed under its key, a repeated request with the same key is answered "already applied"
// instead of running it again; durable kinds are recorded in an append-only file of
// "PENDING scope op_id kind" and "DONE scope op_id" lines, so that holds across restarts.

#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qor/platform/fd.hpp"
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

// A set of effect keys in one flat table (16 bytes a slot, at most half full): a journal that
// has lived long holds millions of keys, which a node per key would make several times larger
// and slower to build. Keys are only ever added. The table's memory comes zeroed from the
// system, so slots no key reached cost nothing, and a large table asks for huge pages: filling
// a table of millions of keys page by page costs more in page faults than the keys themselves.
class EffectKeySet {
 public:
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

  // Makes room for `n` keys at once, so reading a journal of known size grows the table once.
  void reserve(std::size_t n);
  // Adds `key`; false when it was there already.
  bool insert(const EffectKey& key) {
    if (key == EMPTY) {
      const bool added = !has_empty_key_;
      has_empty_key_ = true;
      count_ += added ? 1 : 0;
      return added;
    }
    if ((count_ + 1) * 2 > capacity_) grow((count_ + 1) * 2);
    EffectKey& slot = slots_[find_slot(key)];
    if (slot == key) return false;
    slot = key;
    ++count_;
    return true;
  }
  // Adds many keys, fetching each one's slot from memory ahead of its turn: in a table of
  // millions of keys nearly every slot is a cache miss, and the misses then overlap.
  void insert_all(std::span<const EffectKey> keys);
  bool contains(const EffectKey& key) const {
    if (key == EMPTY) return has_empty_key_;
    return capacity_ != 0 && slots_[find_slot(key)] == key;
  }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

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

  std::size_t find_slot(const EffectKey& key) const {
    const std::size_t mask = capacity_ - 1;
    std::size_t i = EffectKeyHash{}(key)&mask;
    while (slots_[i] != EMPTY && slots_[i] != key) i = (i + 1) & mask;
    return i;
  }
  // Moves every key into a table of at least `slots` slots (a power of two).
  void grow(std::size_t slots);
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

// Reads journal text handed over in pieces of any size: the done set its lines describe. A line
// must be UTF-8; the first one that is not stops the reading and is named by its number.
class EffectLineReader {
 public:
  // Lines longer than this were not written by the journal; their first three fields still
  // count when they end within this many bytes, else the line is skipped.
  static constexpr std::size_t KEPT_LINE_BYTES = 64 * 1024;

  // Makes room for about `keys` DONE lines.
  void reserve(std::size_t keys) { done_.reserve(keys); }
  // Takes the next bytes of the text; false once a line was found not to be UTF-8.
  bool feed(std::string_view bytes);
  // Ends the text. A last line without its line feed is a write cut short ("DONE 0 1" of
  // "DONE 0 17"): it is never read, and neither is a UTF-8 sequence cut off in it.
  bool finish();
  // How many bytes the whole lines read so far take: where a cut last line begins.
  std::uint64_t whole_bytes() const { return whole_bytes_; }
  // The 1-based number of the line that is not UTF-8; 0 while every line read.
  std::uint64_t bad_line() const { return bad_line_; }
  // The keys of the DONE lines read so far.
  const EffectKeySet& done() const { return done_; }
  EffectKeySet take_done() { return std::move(done_); }

 private:
  bool utf8_byte(unsigned char b);
  // Checks a run of bytes without a line feed; false at the first that is not UTF-8.
  bool utf8_run(std::string_view run);
  // Keeps what fits of a line's bytes that came in an earlier piece than its line feed.
  void keep(std::string_view run);
  // Takes a DONE line's key from a line's kept bytes (`cut`: the line went on past them).
  void end_line(std::string_view line, bool cut);
  // Adds the keys read since the last call to the done set.
  void flush_keys();

  EffectKeySet done_;
  std::vector<EffectKey> read_keys_;  // DONE keys of this piece, added to done_ at its end
  std::string line_;       // the first KEPT_LINE_BYTES bytes of a line begun in an earlier piece
  bool line_cut_ = false;  // the line was longer than that
  std::uint64_t line_no_ = 1;
  std::uint64_t bad_line_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t whole_bytes_ = 0;
  // UTF-8 state: continuation bytes still due, and the range the next one must lie in.
  int utf8_due_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
};

// How long a run waits for an overlapping run under the same key before it gives up with an
// error instead of running the effect a second time.
inline constexpr std::chrono::milliseconds EFFECT_WAIT_LIMIT{30000};

// One journal per broker, shared by its connection threads. One mutex guards the done set, the
// keys being run and the file; it is never held while an effect runs.
class EffectJournal {
 public:
  // Opens the journal at `path`: creates missing parent directories, reads the file's DONE
  // lines (a missing file is an empty journal; a cut last line is not read), and opens it for
  // appending (creating it, and making its directory entry durable). Opening writes nothing, so
  // a full disk does not stop it; a file that cannot be created for want of space is created by
  // the first append instead. A line that is not UTF-8 fails with InvalidData naming the file
  // and the line number.
  static platform::IoResult<std::shared_ptr<EffectJournal>> open(
      const std::filesystem::path& path, std::chrono::milliseconds wait_limit = EFFECT_WAIT_LIMIT);

  // The done set the file at `path` describes; empty when there is no file.
  static platform::IoResult<EffectKeySet> replay(const std::filesystem::path& path);

  // Runs `effect` unless the key is done. A durable kind has its PENDING line on disk before the
  // effect starts and its DONE line after it succeeded. A run that overlaps another under the
  // same key waits for it and runs the effect only if that one failed. A DONE line that cannot
  // be written fails the run, yet the key counts as done for the rest of this journal's life.
  platform::IoResult<EffectOutcome> run_once(std::uint64_t scope, std::uint64_t op_id,
                                             EffectKind kind, const Effect& effect);

  // Whether the key is done (by a DONE line at open or a run since).
  bool is_done(EffectKey key) const;
  const std::filesystem::path& path() const { return path_; }

  EffectJournal(const EffectJournal&) = delete;
  EffectJournal& operator=(const EffectJournal&) = delete;

 private:
  EffectJournal() = default;
  struct Replayed;
  static platform::IoResult<Replayed> read_file(const std::filesystem::path& path);
  // Appends one line and its line feed in one write and forces them to disk; under the lock,
  // and under an exclusive lock on the file itself for the whole append, since another daemon
  // on the same home may append to it too. A cut line left at the end (by whoever wrote it)
  // goes first; a write that fails or falls short is cut off again, so the file only ever ends
  // in whole lines and no sharer's line is ever taken.
  platform::IoResult<void> append_line(std::string_view text);
  platform::IoResult<void> open_file();

  std::filesystem::path path_;
  std::chrono::milliseconds wait_limit_{EFFECT_WAIT_LIMIT};
  mutable std::mutex mutex_;
  std::condition_variable settled_;  // a run in flight ended
  EffectKeySet done_;
  std::unordered_set<EffectKey, EffectKeyHash> in_flight_;  // few at a time
  platform::UniqueFd file_;
};

}  // namespace qor::daemon
