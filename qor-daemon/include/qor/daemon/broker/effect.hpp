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

#include "qor/daemon/broker/effect_keys.hpp"
#include "qor/daemon/broker/effect_lines.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/file_lock.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::daemon {

// What a run under a key did: ran the effect now, or found it done and left it alone.
enum class EffectOutcome { AppliedNow = 0, AlreadyApplied = 1 };

// The operation run once: success or the I/O error the caller reports.
using Effect = std::function<platform::IoResult<void>()>;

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
// The longest the journal keeps the file lock while runs of its own follow one another: new
// PENDING lines then wait until it was let go, so another daemon on the home gets its turn.
inline constexpr std::chrono::milliseconds JOURNAL_LOCK_TURN{1000};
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
  // AppliedNow, and its key is done for this journal's life: its DONE line is on disk by then.
  // The file lock is held from before the PENDING line until then, and room for the DONE line
  // is made before the effect runs, so neither another holder nor a full disk can delay it;
  // only a write that fails or does not reach the disk within the lock limit leaves it owed
  // (one diag line says so), written before any later line, for as long as the journal lives.
  platform::IoResult<EffectOutcome> run_once(std::uint64_t scope, std::uint64_t op_id,
                                             EffectKind kind, const Effect& effect);

  // Whether the key is done (by a DONE line at open or a run since).
  bool is_done(EffectKey key) const;
  // For tests: called by each growth of the done set half way, outside every lock.
  void on_key_growth_midway(std::function<void()> hook) { done_.on_growth_midway(std::move(hook)); }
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
    bool holds = false;  // a PENDING line written under the held lock, its run not settled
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
  // `reserve`: bytes of room made past the end before the text is written, for the DONE lines of
  // its PENDING lines, so that a disk full meanwhile cannot refuse them.
  platform::IoResult<void> append_lines(std::string_view text, std::size_t reserve);
  // Whether the writer has a batch to write or the file lock to let go.
  bool writer_has_work() const;
  bool turn_over() const;
  // Marks a batch written or failed; DONE lines that failed stay queued, in their place.
  void settle_batch(const std::vector<AppendRef>& batch, const platform::IoResult<void>& written);
  platform::IoResult<void> open_file();
  std::size_t done_lines_owed() const;

  std::filesystem::path path_;
  std::chrono::milliseconds wait_limit_{EFFECT_WAIT_LIMIT};
  std::chrono::milliseconds lock_limit_{JOURNAL_LOCK_LIMIT};
  mutable std::mutex mutex_;
  std::condition_variable settled_;  // a run in flight ended
  DoneKeys done_;  // with a lock of its own: lookups never wait for this journal's
  std::unordered_set<EffectKey, EffectKeyHash> in_flight_;  // few at a time
  std::deque<AppendRef> queue_;                             // in file order: owed DONE lines first
  std::condition_variable wake_;     // for the writer: a line queued, or the journal stops
  std::condition_variable written_;  // for the runs: a batch was written or failed
  bool kicked_ = false;              // try again now, without the pause after a failure
  bool stopping_ = false;
  platform::UniqueFd file_;  // the writer's only
  // The file lock, held from before a PENDING line until its DONE line is on disk, for every
  // run of ours between the two; let go once none is, and at the latest once a turn is over.
  std::optional<platform::DescriptorLock> held_;
  std::chrono::steady_clock::time_point held_since_;
  std::size_t holders_ = 0;  // runs whose PENDING line went out under held_, DONE not settled
  std::thread writer_;
};

}  // namespace qor::daemon
