// The effect journal: operation keys taken once in memory, and the append-only file of
// PENDING and DONE lines read back at start, where a cut last line is never taken for a key and
// the next append first cuts the file back to its last whole line.

#include "qor/daemon/broker/effect.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/ipc/white_space.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/file_lock.hpp"

namespace qor::daemon {
namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::UniqueFd;

struct Token {
  std::string_view text;
  bool ended = false;  // white space follows it within the text given
};

// The first three fields of a line, split at runs of Unicode white space: all a journal line
// holds that the reader needs.
struct Fields {
  std::array<Token, 3> at;
  std::size_t count = 0;
};

Fields first_fields(std::string_view line) {
  Fields out;
  std::size_t i = 0;
  while (out.count < out.at.size()) {
    while (i < line.size()) {
      std::size_t n = leading_white_space(line.substr(i));
      if (n == 0) break;
      i += n;
    }
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && leading_white_space(line.substr(i)) == 0) ++i;
    out.at[out.count++] = {line.substr(start, i - start), i < line.size()};
  }
  return out;
}

std::optional<EffectLine> line_of_fields(const Fields& f) {
  if (f.count < 3) return std::nullopt;
  EffectLine line;
  if (f.at[0].text == "DONE") {
    line.form = EffectLine::Form::Done;
  } else if (f.at[0].text == "PENDING") {
    line.form = EffectLine::Form::Pending;
  } else {
    return std::nullopt;
  }
  auto key = parse_effect_key(f.at[1].text, f.at[2].text);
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

// How long an append waits for a sharer of the file (another daemon on this home) to finish its
// own append.
constexpr std::chrono::milliseconds JOURNAL_LOCK_LIMIT{10000};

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

EffectKeySet::~EffectKeySet() {
  if (slots_ != nullptr) ::munmap(slots_, bytes_);
}

void EffectKeySet::reserve(std::size_t n) {
  if (n * 2 > capacity_) grow(n * 2);
}

void EffectKeySet::insert_all(std::span<const EffectKey> keys) {
  constexpr std::size_t AHEAD = 16;
  if ((count_ + keys.size()) * 2 > capacity_) grow((count_ + keys.size()) * 2);
  const std::size_t mask = capacity_ - 1;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + AHEAD < keys.size())
      __builtin_prefetch(&slots_[EffectKeyHash{}(keys[i + AHEAD]) & mask]);
    insert(keys[i]);
  }
}

void EffectKeySet::grow(std::size_t slots) {
  std::size_t n = 64;
  while (n < slots) n *= 2;
  const std::size_t bytes = n * sizeof(EffectKey);
  // Anonymous memory: zero (free) slots without a write, pages only where keys land.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  constexpr std::size_t HUGE_PAGE = 2 * 1024 * 1024;
  if (bytes >= HUGE_PAGE) (void)::madvise(p, bytes, MADV_HUGEPAGE);  // a hint; fine if refused
  EffectKeySet bigger;
  bigger.slots_ = static_cast<EffectKey*>(p);
  bigger.capacity_ = n;
  bigger.bytes_ = bytes;
  for (std::size_t i = 0; i < capacity_; ++i)
    if (slots_[i] != EMPTY) bigger.slots_[bigger.find_slot(slots_[i])] = slots_[i];
  bigger.count_ = count_;
  bigger.has_empty_key_ = has_empty_key_;
  swap(bigger);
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

void EffectLineReader::keep(std::string_view run) {
  const std::size_t room = KEPT_LINE_BYTES - line_.size();
  if (run.size() > room) {
    line_cut_ = true;
    run = run.substr(0, room);
  }
  line_.append(run);
}

void EffectLineReader::end_line(std::string_view line, bool cut) {
  const Fields fields = first_fields(line);
  // Of a line cut short, only fields that surely ended within the kept bytes are trusted.
  bool whole = !cut || (fields.count == 3 && fields.at[2].ended);
  if (whole)
    if (auto l = line_of_fields(fields); l && l->form == EffectLine::Form::Done)
      read_keys_.push_back(l->key);
}

void EffectLineReader::flush_keys() {
  done_.insert_all(read_keys_);
  read_keys_.clear();
}

bool EffectLineReader::feed(std::string_view bytes) {
  if (bad_line_ != 0) return false;
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    const std::string_view run = bytes.substr(0, nl);
    // A line feed inside an open UTF-8 sequence breaks it as any other ASCII byte would.
    if (!utf8_run(run) || (nl != std::string_view::npos && utf8_due_ != 0)) {
      bad_line_ = line_no_;
      flush_keys();
      return false;
    }
    fed_ += run.size();
    if (nl == std::string_view::npos) {
      keep(run);
      break;
    }
    ++fed_;
    if (line_.empty() && !line_cut_) {
      // The whole line lies in these bytes: read it where it is.
      const bool cut = run.size() > KEPT_LINE_BYTES;
      end_line(cut ? run.substr(0, KEPT_LINE_BYTES) : run, cut);
    } else {
      keep(run);
      end_line(line_, line_cut_);
      line_.clear();
      line_cut_ = false;
    }
    ++line_no_;
    whole_bytes_ = fed_;
    bytes.remove_prefix(nl + 1);
  }
  flush_keys();
  return true;
}

bool EffectLineReader::finish() {
  if (bad_line_ != 0) return false;
  // What follows the last line feed was cut short while being written: a prefix of a key is
  // not a key.
  line_.clear();
  line_cut_ = false;
  utf8_due_ = 0;
  return true;
}

struct EffectJournal::Replayed {
  EffectKeySet done;
  std::uint64_t whole_end = 0;
  std::uint64_t size = 0;
};

IoResult<EffectJournal::Replayed> EffectJournal::read_file(const std::filesystem::path& path) {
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
  EffectLineReader reader;
  // A journal holds about one key for every 40 bytes (a PENDING and a DONE line an effect).
  reader.reserve(static_cast<std::size_t>(st.st_size) / 40);
  std::vector<char> buf(64 * 1024);
  std::uint64_t size = 0;
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::io_fail(path_error(errno, "read", path));
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    if (!reader.feed({buf.data(), static_cast<std::size_t>(n)})) break;
  }
  if (!reader.finish())
    return platform::io_fail(IoError::invalid_data(fmt::format(
        "{}: line {}: stream did not contain valid UTF-8", where(path), reader.bad_line())));
  return Replayed{reader.take_done(), reader.whole_bytes(), size};
}

IoResult<EffectKeySet> EffectJournal::replay(const std::filesystem::path& path) {
  auto r = read_file(path);
  if (!r) return platform::io_fail(std::move(r.error()));
  return std::move(r->done);
}

// ---- the journal ----

IoResult<std::shared_ptr<EffectJournal>> EffectJournal::open(const std::filesystem::path& path,
                                                             std::chrono::milliseconds wait_limit) {
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return platform::io_fail(path_error(ec.value(), "create directory", dir));
  }
  auto replayed = read_file(path);
  if (!replayed) return platform::io_fail(replayed.error());

  std::shared_ptr<EffectJournal> j(new EffectJournal());
  j->path_ = path;
  j->wait_limit_ = wait_limit;
  j->done_ = std::move(replayed->done);
  // A cut line stays until the next append: cutting it now would be a write, and the daemon
  // must start on a full disk.
  if (auto opened = j->open_file(); !opened) {
    const int err = opened.error().os_code;
    // Out of space for a new file: the first append tries again.
    if (err != ENOSPC && err != EDQUOT) return platform::io_fail(opened.error());
  }
  return j;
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

IoResult<void> EffectJournal::append_line(std::string_view text) {
  if (!file_)
    if (auto opened = open_file(); !opened) return platform::io_fail(opened.error());
  auto held =
      platform::DescriptorLock::lock_exclusive_within(file_.get(), JOURNAL_LOCK_LIMIT, path_);
  if (!held) return platform::io_fail(held.error());
  // The end is read afresh under the file lock: a sharer may have appended since our last
  // line, and its lines must stay.
  auto end = cut_to_whole_lines(file_.get(), path_);
  if (!end) return platform::io_fail(end.error());
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::size_t written = 0;
  if (auto w = write_whole(file_.get(), line, written); !w) {
    const int err = w.error().os_code;
    // Part of a line must not stay: it could read as a key later ("DONE 0 1" of "DONE 0 17").
    if (written > 0) (void)truncate_to(file_.get(), *end, path_);
    return platform::io_fail(path_error(err, "append to", path_));
  }
  if (::fsync(file_.get()) != 0) {
    const int err = errno;
    // Not known to be on disk: not written, as the caller will be told.
    (void)truncate_to(file_.get(), *end, path_);
    return platform::io_fail(path_error(err, "sync", path_));
  }
  return {};
}

bool EffectJournal::is_done(EffectKey key) const {
  std::lock_guard lock(mutex_);
  return done_.contains(key);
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
  if (kind.is_durable())
    if (auto w = append_line(pending_line(key, kind)); !w) return platform::io_fail(w.error());
  in_flight_.insert(key);

  // Whatever way the effect ends, even by an exception, the key leaves the in-flight set and
  // the runs waiting on it wake.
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

  lock.unlock();
  auto result = effect();
  lock.lock();
  if (!result) return platform::io_fail(result.error());
  // The effect took place: it is done for this journal's life even when its DONE line cannot
  // be written, so a retry is answered rather than run twice.
  done_.insert(key);
  if (kind.is_durable())
    if (auto w = append_line(done_line(key)); !w) return platform::io_fail(w.error());
  return EffectOutcome::AppliedNow;
}

}  // namespace qor::daemon
