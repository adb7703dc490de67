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

// The data regions of a file up to `size`, in order: what lies between them is a hole, zero
// bytes that hold no line feed. A file system that cannot tell gives one region.
std::vector<std::pair<std::uint64_t, std::uint64_t>> data_regions(int fd, std::uint64_t size) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t at = 0;
  while (at < size) {
    const off_t d = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (d < 0) {
      if (errno != ENXIO) out.assign(1, {0, size});
      break;
    }
    const off_t h = ::lseek(fd, d, SEEK_HOLE);
    const auto end = h < 0 ? size : std::min<std::uint64_t>(static_cast<std::uint64_t>(h), size);
    if (static_cast<std::uint64_t>(d) >= end) break;
    out.emplace_back(static_cast<std::uint64_t>(d), end);
    at = end;
  }
  return out;
}

// Just past the last line feed of the file's first `size` bytes (0 when there is none), found
// from the end with the holes skipped, so a tail of any length answers at once. Nothing when
// the file turned out shorter than `size`.
IoResult<std::optional<std::uint64_t>> whole_lines_end(int fd, std::uint64_t size,
                                                       const std::filesystem::path& path) {
  const auto regions = data_regions(fd, size);
  char block[4096];
  for (auto r = regions.rbegin(); r != regions.rend(); ++r) {
    for (std::uint64_t end = r->second; end > r->first;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - r->first, sizeof block));
      auto got = read_exactly_at(fd, block, n, end - n);
      if (!got) return platform::io_fail(path_error(got.error().os_code, "read", path));
      if (!*got) return std::optional<std::uint64_t>{};
      const std::string_view tail(block, n);
      if (const auto nl = tail.rfind('\n'); nl != std::string_view::npos)
        return std::optional<std::uint64_t>{end - n + nl + 1};
      end -= n;
    }
  }
  return std::optional<std::uint64_t>{0};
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
    auto found = whole_lines_end(fd, size, path);
    if (!found) return platform::io_fail(found.error());
    if (!*found) continue;  // shrank
    const std::uint64_t end = **found;
    if (end != size)
      if (auto cut = truncate_to(fd, end, path); !cut) return platform::io_fail(cut.error());
    return end;
  }
  return platform::io_fail(
      IoError::make(IoKind::Other, fmt::format("{} keeps shrinking while read", where(path))));
}

}  // namespace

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
  reader.lines_end_at(limit - from);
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
IoResult<ReadBack> read_alone(int fd, std::uint64_t whole_end, const std::filesystem::path& path) {
  EffectLineReader counter(EffectLineReader::Mode::Count);
  if (auto r = read_into(fd, counter, 0, whole_end, path); !r) return platform::io_fail(r.error());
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
    fillers[i].reader.lines_end_at(ends[i] - at[i]);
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
  // Only whole lines are read: what follows the last line feed is the cut line, of any length
  // (the zero bytes a file system leaves after a power loss), and the next append cuts it. A
  // file with no line feed that is longer than a line can be is no journal.
  const auto st_size = static_cast<std::uint64_t>(st.st_size);
  auto found = whole_lines_end(fd.get(), st_size, path);
  if (!found) return platform::io_fail(found.error());
  const std::uint64_t size = found->value_or(0);
  if (size == 0 && st_size > EffectLineReader::MAX_LINE_BYTES)
    return platform::io_fail(reading_error(EffectLineReader::Stop::LongLine, 1, 0, path));
  if (const std::size_t readers = readers_for(size, how); readers > 1) {
    auto at = cut_at_lines(fd.get(), size, readers, path);
    if (!at) return platform::io_fail(at.error());
    if (*at) {
      auto read = read_side_by_side(fd.get(), **at, how.round_bytes, path);
      if (!read) return platform::io_fail(read.error());
      if (*read) return Replayed{std::move((*read)->done), (*read)->whole_end};
    }
  }
  auto read = read_alone(fd.get(), size, path);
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
  j->done_.assign(std::move(replayed->done));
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

IoResult<void> EffectJournal::append_lines(std::string_view text, std::size_t reserve) {
  // The end is read afresh under the file lock: a sharer may have appended since our last
  // line, and its lines must stay.
  auto end = cut_to_whole_lines(file_.get(), path_);
  if (!end) return platform::io_fail(end.error());
  if (reserve > 0) {
    // Blocks past the end, the size kept: the DONE lines to come land in them, whatever fills
    // the disk meanwhile. A file system without this gives no reserve, and nothing else fails.
    int rc;
    do {
      rc = ::fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(*end),
                       static_cast<off_t>(text.size() + reserve));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && (errno == ENOSPC || errno == EDQUOT))
      return platform::io_fail(path_error(errno, "make room in", path_));
  }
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
// How long the lock stays free after a turn of ours ended with our own lines waiting: longer
// than another journal's pause between its tries for the lock.
constexpr std::chrono::milliseconds HANDOVER{40};
// The room a DONE line takes at most: "DONE", two numbers of 20 digits, two spaces, a line feed.
constexpr std::size_t DONE_LINE_MOST = 47;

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

bool EffectJournal::turn_over() const {
  return held_ && std::chrono::steady_clock::now() - held_since_ >= JOURNAL_LOCK_TURN;
}

bool EffectJournal::writer_has_work() const {
  if (stopping_) return true;
  bool pending = false, done = false;
  for (const auto& a : queue_)
    if (a->state == Append::State::Queued) (a->done_line ? done : pending) = true;
  // A PENDING line past our turn waits for the lock to be let go, which the last of our runs
  // under it allows.
  if (done || (pending && !turn_over())) return true;
  return held_ && holders_ == 0;
}

std::optional<IoResult<void>> EffectJournal::write_queued(std::unique_lock<std::mutex>& lock) {
  const bool over = turn_over();
  const bool any_queued = std::ranges::any_of(
      queue_, [](const AppendRef& a) { return a->state == Append::State::Queued; });
  if (held_ && holders_ == 0 && (over || !any_queued)) {
    lock.unlock();
    held_.reset();
    lock.lock();
    // Our own lines waited for this: another holder polling for the lock gets it first.
    if (over && any_queued) wake_.wait_for(lock, HANDOVER, [&] { return stopping_; });
    return std::nullopt;
  }
  IoResult<bool> locked = true;
  if (!held_) {
    if (!file_) {
      // Created late: the disk was full when the journal opened.
      lock.unlock();
      auto opened = open_file();
      lock.lock();
      if (!opened) locked = platform::io_fail(opened.error());
    }
    if (file_) locked = lock_file(lock, held_);
    if (locked && !*locked) return std::nullopt;  // stopping, or nobody waits any more
    if (held_) held_since_ = std::chrono::steady_clock::now();
  }
  const bool take_pending = !turn_over();
  std::vector<AppendRef> batch;
  std::string text;
  std::size_t reserve = 0;
  for (const auto& a : queue_) {
    if (a->state != Append::State::Queued || (!a->done_line && !take_pending)) continue;
    a->state = Append::State::Writing;
    batch.push_back(a);
    text.append(a->text).push_back('\n');
    if (!a->done_line) reserve += DONE_LINE_MOST;
  }
  if (batch.empty()) return std::nullopt;
  IoResult<void> written = locked ? IoResult<void>{} : platform::io_fail(locked.error());
  if (written) {
    lock.unlock();
    written = append_lines(text, reserve);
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
      // Its run holds the lock until its DONE line is on disk.
      if (!a->done_line && held_) {
        a->holds = true;
        ++holders_;
      }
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
    wake_.wait(lock, [&] { return writer_has_work(); });
    if (stopping_) break;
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
  lock.unlock();
  held_.reset();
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
  // Its hold on the file lock ends with it too.
  AppendRef pending;
  struct Settle {
    EffectJournal& j;
    EffectKey key;
    std::unique_lock<std::mutex>& lock;
    AppendRef& pending;
    ~Settle() {
      if (!lock.owns_lock()) lock.lock();
      j.in_flight_.erase(key);
      j.settled_.notify_all();
      if (pending && pending->holds) {
        pending->holds = false;
        --j.holders_;
        j.wake_.notify_all();
      }
    }
  } settle{*this, key, lock, pending};

  if (kind.is_durable()) {
    pending = std::make_shared<Append>(key, pending_line(key, kind), false);
    if (auto w = append_waiting(lock, pending); !w) return platform::io_fail(w.error());
  }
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
