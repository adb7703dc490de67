#include "qor/daemon/broker/effect.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/testing/capture.hpp"
#include "qor/testing/rss.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/wait.hpp"

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using qor::testing::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::shared_ptr<EffectJournal> open_ok(const std::filesystem::path& p,
                                       std::chrono::milliseconds limit = EFFECT_WAIT_LIMIT) {
  auto j = EffectJournal::open(p, limit);
  EXPECT_TRUE(j.has_value()) << j.error().message();
  return j ? *j : nullptr;
}

// An effect that counts its runs and gives `result`.
struct Counted {
  std::atomic<int> runs{0};
  IoResult<void> result{};
  Effect fn() {
    return [this]() -> IoResult<void> {
      ++runs;
      return result;
    };
  }
};

TEST(EffectJournal, missing_file_and_directory_are_created_empty) {
  TempDir dir;
  const auto path = dir / "a/b/effects.log";
  auto j = open_ok(path);
  ASSERT_TRUE(j);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(EffectJournal::replay(dir / "nothing-here")->size(), 0u);
  // A relative path without a directory part opens in the working directory.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto here = EffectJournal::open("effects.log");
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(here.has_value()) << here.error().message();
}

TEST(EffectJournal, lines_are_read_by_the_reading_rules) {
  const struct {
    std::string file;
    bool done;  // is (0, 7) done after open
  } cases[] = {
      {"DONE 0 7\n", true},
      {"  DONE\t   0  7  \n", true},
      {"DONE +0 +7\n", true},
      {"DONE 0 7 net-dial\n", true},
      {"DONE 0 7 extra fields here\n", true},
      {"DONE 0 007\r\n", true},
      {"DONE\xC2\xA0"
       "0\xE3\x80\x80"
       "7\n",
       true},  // Unicode white space separates too
      {"PENDING 0 7 net-dial\nDONE 0 7\n", true},
      {"DONE 0 7\nPENDING 0 7 net-dial\n", true},  // order makes no difference
      {"DONE 0 7\nDONE 0 7\n", true},
      {"DONE 0 7", false},  // a last line without its line feed was cut short
      {"DONE 0 7\nDONE 0", true},
      {"garbage\n\n   \nDONE 0 7\n", true},
      {"PENDING 0 7 net-dial\n", false},
      {"done 0 7\n", false},
      {"DONE 0\n", false},
      {"DONE 0 -7\n", false},
      {"DONE 0 0x7\n", false},
      {"DONE 0 ++7\n", false},
      {"DONE -0 7\n", false},
      {"DONE 0 18446744073709551616\n", false},
      {"DONE 0 7.0\n", false},
      {"DONEX 0 7\n", false},
      {"DONE 1 7\n", false},
      {"DONE 7 0\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "effects.log";
    write_file(path, c.file);
    auto j = open_ok(path);
    ASSERT_TRUE(j) << c.file;
    EXPECT_EQ(j->is_done({0, 7}), c.done) << "[" << c.file << "]";
    Counted e;
    auto r = j->run_once(0, 7, EffectKind::NetSend, e.fn());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.done ? EffectOutcome::AlreadyApplied : EffectOutcome::AppliedNow) << c.file;
    EXPECT_EQ(e.runs, c.done ? 0 : 1) << c.file;
  }
  // The largest key still reads.
  EXPECT_EQ(parse_effect_key("18446744073709551615", "+18446744073709551615"),
            (EffectKey{18446744073709551615ull, 18446744073709551615ull}));
  EXPECT_EQ(parse_effect_line("PENDING 3 4"),
            (EffectLine{EffectLine::Form::Pending, EffectKey{3, 4}}));
  EXPECT_EQ(parse_effect_line("PENDING 3"), std::nullopt);
}

TEST(EffectJournal, a_line_that_is_not_utf8_fails_the_open_naming_file_and_line) {
  const struct {
    std::string file;
    std::uint64_t line;
  } cases[] = {
      {"DONE 0 1\nDONE 0 2\nDONE \xFF 3\nDONE 0 4\n", 3},
      {"\xC3\x28\n", 1},
      {"DONE 0 1\xE2\x82\nDONE 0 2\n", 1},
      {"DONE 0 1 \xED\xA0\x80\n", 1},  // a surrogate
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "effects.log";
    write_file(path, c.file);
    auto j = EffectJournal::open(path);
    ASSERT_FALSE(j.has_value()) << c.file;
    EXPECT_EQ(j.error().kind, IoKind::InvalidData);
    EXPECT_EQ(j.error().message(), path.string() + ": line " + std::to_string(c.line) +
                                       ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(path), c.file) << "the file is left as it was";
  }
}

TEST(EffectJournal, what_is_not_a_readable_file_fails_the_open_at_once) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a-directory");
  auto d = EffectJournal::open(dir / "a-directory");
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().message().find("a-directory"), std::string::npos) << d.error().message();
  // A FIFO in the file's place would block a reader for ever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto f = EffectJournal::open(dir / "fifo");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), (dir / "fifo").string() + ": not a regular file");
  // A parent that is a file cannot become a directory.
  write_file(dir / "plain", "x");
  EXPECT_FALSE(EffectJournal::open(dir / "plain/effects.log").has_value());
}

TEST(EffectJournal, durable_runs_write_pending_then_done_and_survive_a_reopen) {
  TempDir dir;
  const auto path = dir / "effects.log";
  {
    auto j = open_ok(path);
    Counted e;
    EXPECT_EQ(j->run_once(0, 1, EffectKind::NetDial, e.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(0, 2, EffectKind::NetDial, e.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(read_file(path), "PENDING 0 1 net-dial\nDONE 0 1\nPENDING 0 2 net-dial\nDONE 0 2\n");
    // One op_id names one network effect whatever its kind.
    EXPECT_EQ(j->run_once(0, 1, EffectKind::NetSend, e.fn()).value(),
              EffectOutcome::AlreadyApplied);
    EXPECT_EQ(e.runs, 2);
  }
  auto j = open_ok(path);
  Counted e;
  for (auto kind : {EffectKind::NetDial, EffectKind::NetSend, EffectKind::Spool,
                    EffectKind::Registry, EffectKind::Pty})
    EXPECT_EQ(j->run_once(0, 2, kind, e.fn()).value(), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(e.runs, 0);
  EXPECT_EQ(j->run_once(0, 3, EffectKind::Registry, e.fn()).value(), EffectOutcome::AppliedNow);
  EXPECT_TRUE(read_file(path).ends_with("DONE 0 2\nPENDING 0 3 registry\nDONE 0 3\n"));
}

TEST(EffectJournal, pty_keys_live_in_memory_only) {
  TempDir dir;
  const auto path = dir / "effects.log";
  Counted e;
  {
    auto j = open_ok(path);
    EXPECT_EQ(j->run_once(1, 5, EffectKind::Pty, e.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(1, 5, EffectKind::Pty, e.fn()).value(), EffectOutcome::AlreadyApplied);
    // The same op_id in another session is another effect.
    EXPECT_EQ(j->run_once(2, 5, EffectKind::Pty, e.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(0, 9, EffectKind::NetDial, e.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(e.runs, 3);
  }
  EXPECT_EQ(read_file(path), "PENDING 0 9 net-dial\nDONE 0 9\n");
  // A new broker's journal on the same file: network keys kept, input keys forgotten.
  auto j = open_ok(path);
  EXPECT_EQ(j->run_once(1, 5, EffectKind::Pty, e.fn()).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(j->run_once(0, 9, EffectKind::NetSend, e.fn()).value(), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(e.runs, 4);
}

TEST(EffectJournal, failed_effect_leaves_its_pending_line_and_runs_again) {
  TempDir dir;
  const auto path = dir / "effects.log";
  write_file(path, "PENDING 0 7 net-dial\n");
  auto j = open_ok(path);
  Counted e;
  e.result = platform::io_fail(IoError::make(IoKind::ConnectionRefused, "dial refused"));
  auto r = j->run_once(0, 7, EffectKind::NetDial, e.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dial refused");
  EXPECT_EQ(read_file(path), "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\n");
  EXPECT_FALSE(j->is_done({0, 7}));
  e.result = {};
  EXPECT_EQ(j->run_once(0, 7, EffectKind::NetDial, e.fn()).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(e.runs, 2);
  EXPECT_EQ(read_file(path),
            "PENDING 0 7 net-dial\nPENDING 0 7 net-dial\nPENDING 0 7 net-dial\nDONE 0 7\n");
}

TEST(EffectJournal, a_cut_last_line_is_never_a_key_and_the_next_append_replaces_it) {
  // Every way a crash can cut "DONE 0 17" short, the whole line among them: without its line
  // feed it was not written to the end.
  const std::string line = "DONE 0 17";
  for (std::size_t n = 1; n <= line.size(); ++n) {
    const std::string cut = line.substr(0, n);
    SCOPED_TRACE(cut);
    TempDir dir;
    const auto path = dir / "effects.log";
    const std::string before = "PENDING 0 17 net-send\n" + cut;
    write_file(path, before);
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    EXPECT_EQ(read_file(path), before) << "opening writes nothing";
    EXPECT_FALSE(j->is_done({0, 1}));
    EXPECT_FALSE(j->is_done({0, 17}));
    Counted e;
    EXPECT_EQ(j->run_once(0, 1, EffectKind::NetSend, e.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(e.runs, 1);
    EXPECT_EQ(read_file(path), "PENDING 0 17 net-send\nPENDING 0 1 net-send\nDONE 0 1\n");
  }
  // Nor is a cut line read when it was cut inside a UTF-8 sequence.
  TempDir dir;
  write_file(dir / "effects.log", "DONE 0 1\nDONE 0 2\xE2\x82");
  auto j = open_ok(dir / "effects.log");
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->is_done({0, 1}));
  EXPECT_FALSE(j->is_done({0, 2}));
  // A file glued by an older writer that ended a cut line late reads as the rules say: the
  // glued line is skipped.
  write_file(dir / "glued.log", "DONE 0 17PENDING 0 18 net-send\nDONE 0 18\n");
  auto glued = open_ok(dir / "glued.log");
  EXPECT_FALSE(glued->is_done({0, 17}));
  EXPECT_TRUE(glued->is_done({0, 18}));
}

TEST(EffectJournal, a_torn_tail_of_any_length_is_the_cut_line) {
  const std::string whole = "PENDING 0 1 net-send\nDONE 0 1\n";
  // Zero bytes written after the whole lines, and a hole of a sparse file there (found from
  // the end at once, never read through).
  const struct {
    std::size_t zeros;
    off_t hole_to;
  } cases[] = {{8192, 0}, {std::size_t{1} << 20, 0}, {0, off_t{1} << 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.zeros << " zeros, hole to " << c.hole_to);
    TempDir dir;
    const auto path = dir / "effects.log";
    write_file(path, whole + std::string(c.zeros, '\0'));
    if (c.hole_to != 0) {
      ASSERT_EQ(::truncate(path.c_str(), c.hole_to), 0);
    }
    auto j = open_ok(path);
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->is_done({0, 1}));
    Counted e;
    EXPECT_EQ(j->run_once(0, 2, EffectKind::NetSend, e.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(read_file(path), whole + "PENDING 0 2 net-send\nDONE 0 2\n");
  }
}

// Two daemons on one home with two runtime directories share the journal file. Each cut-back
// takes only a last line nobody is still writing: a line a sharer cut short by dying, never a
// whole line a sharer appended since this journal opened.
TEST(EffectJournal, journals_sharing_one_file_never_lose_each_others_lines) {
  TempDir dir;
  const auto path = dir / "effects.log";
  write_file(path, "PENDING 0 1 net-send\nDONE 0 1\nDONE 0 1");
  auto a = open_ok(path);
  auto b = open_ok(path);
  ASSERT_TRUE(a && b);
  Counted e;
  // One after the other: each found the cut line at its open.
  ASSERT_TRUE(a->run_once(0, 5, EffectKind::NetSend, e.fn()));
  ASSERT_TRUE(b->run_once(0, 6, EffectKind::NetSend, e.fn()));
  // A sharer that died in the middle of a line.
  { std::ofstream(path, std::ios::binary | std::ios::app) << "DONE 0 7"; }
  ASSERT_TRUE(a->run_once(0, 8, EffectKind::NetSend, e.fn()));
  EXPECT_EQ(read_file(path),
            "PENDING 0 1 net-send\nDONE 0 1\nPENDING 0 5 net-send\nDONE 0 5\n"
            "PENDING 0 6 net-send\nDONE 0 6\nPENDING 0 8 net-send\nDONE 0 8\n");
  // At once, from several threads of each.
  constexpr int per_thread = 40;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      auto& j = t % 2 == 0 ? a : b;
      for (int i = 0; i < per_thread; ++i)
        EXPECT_TRUE(j->run_once(0, 100 + t * per_thread + i, EffectKind::NetDial, e.fn()));
    });
  threads.clear();
  auto reopened = open_ok(path);
  ASSERT_TRUE(reopened);
  for (std::uint64_t op : {1, 5, 6, 8}) EXPECT_TRUE(reopened->is_done({0, op})) << op;
  EXPECT_FALSE(reopened->is_done({0, 7}));
  int done = 0;
  for (int op = 100; op < 100 + 4 * per_thread; ++op)
    done += reopened->is_done({0, std::uint64_t(op)});
  EXPECT_EQ(done, 4 * per_thread);
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 2 * (3 + 4 * per_thread));
  EXPECT_EQ(text.back(), '\n');
}

// A tmpfs of a few pages as the journal's disk, filled to the last byte. Mounting needs
// privileges a test cannot count on: without them the test is skipped, saying why.
class FullDisk {
 public:
  FullDisk() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=64k,mode=0700") != 0) {
      why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }
  // Writes a filler file until no byte more fits.
  void fill() {
    UniqueFdFile f(dir_ / "filler");
    const std::string block(4096, 'f');
    while (::write(f.fd, block.data(), block.size()) > 0) {
    }
    while (::write(f.fd, block.data(), 1) > 0) {
    }
  }
  void free() { std::filesystem::remove(dir_ / "filler"); }

 private:
  struct UniqueFdFile {
    explicit UniqueFdFile(const std::filesystem::path& p)
        : fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
    ~UniqueFdFile() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  };
  TempDir dir_;
  bool mounted_ = false;
  std::string why_not_;
};

TEST(EffectJournal, a_full_disk_neither_stops_the_open_nor_leaves_part_of_a_line) {
  FullDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const auto path = disk / "effects.log";
  // A write cut by the full disk: the file ends on a page boundary inside a DONE line, so any
  // byte more needs a page the disk does not have.
  const std::string head = "PENDING 0 1 net-dial\nDONE 0 1\n", cut = "DONE ";
  const std::string pad = std::string(4096 - head.size() - cut.size() - 1, 'x') + "\n";
  const std::string whole = head + pad;
  write_file(path, whole + cut);
  ASSERT_EQ(std::filesystem::file_size(path), 4096u);
  disk.fill();

  auto j = open_ok(path);
  ASSERT_TRUE(j) << "the open must not write";
  EXPECT_TRUE(j->is_done({0, 1}));
  EXPECT_EQ(read_file(path), whole + cut);
  // Only the first bytes of the line fit: the append fails and cuts its own part off again.
  Counted e;
  auto r = j->run_once(0, 2, EffectKind::NetDial, e.fn());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("No space left on device"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(e.runs, 0);
  EXPECT_EQ(read_file(path), whole);
  // Input needs no journal file and still runs.
  EXPECT_EQ(j->run_once(1, 2, EffectKind::Pty, e.fn()).value(), EffectOutcome::AppliedNow);
  // A reopen on the still full disk works too.
  EXPECT_TRUE(open_ok(path));

  disk.free();
  EXPECT_EQ(j->run_once(0, 2, EffectKind::NetDial, e.fn()).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(read_file(path), whole + "PENDING 0 2 net-dial\nDONE 0 2\n");
  auto again = open_ok(path);
  EXPECT_TRUE(again->is_done({0, 1}));
  EXPECT_TRUE(again->is_done({0, 2}));
}

// Lets the first run of an effect start and hold until released; later runs pass at once.
struct Gate {
  std::promise<void> started_p, release_p;
  std::shared_future<void> release = release_p.get_future().share();
  std::atomic<int> runs{0};
  IoResult<void> first_result{};
  Effect fn() {
    return [this]() -> IoResult<void> {
      if (++runs == 1) {
        started_p.set_value();
        release.wait();
        return first_result;
      }
      return {};
    };
  }
};

TEST(EffectJournal, overlapping_runs_under_one_key_run_the_effect_once) {
  const struct {
    const char* name;
    bool first_fails;
    int runs;
    EffectOutcome second;
  } cases[] = {
      {"first succeeds", false, 1, EffectOutcome::AlreadyApplied},
      {"first fails", true, 2, EffectOutcome::AppliedNow},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "effects.log";
    auto j = open_ok(path);
    Gate gate;
    if (c.first_fails)
      gate.first_result = platform::io_fail(IoError::make(IoKind::TimedOut, "dial timed out"));
    auto first = std::async(std::launch::async,
                            [&] { return j->run_once(0, 4, EffectKind::NetDial, gate.fn()); });
    gate.started_p.get_future().wait();
    auto second = std::async(std::launch::async,
                             [&] { return j->run_once(0, 4, EffectKind::NetDial, gate.fn()); });
    // Other keys are not held up by the slow one.
    Counted other;
    EXPECT_EQ(j->run_once(0, 5, EffectKind::NetDial, other.fn()).value(),
              EffectOutcome::AppliedNow);
    EXPECT_EQ(j->run_once(3, 4, EffectKind::Pty, other.fn()).value(), EffectOutcome::AppliedNow);
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << c.name;
    gate.release_p.set_value();
    auto r1 = first.get();
    auto r2 = second.get();
    EXPECT_EQ(r1.has_value(), !c.first_fails) << c.name;
    ASSERT_TRUE(r2.has_value()) << c.name << ": " << r2.error().message();
    EXPECT_EQ(*r2, c.second) << c.name;
    EXPECT_EQ(gate.runs, c.runs) << c.name;
    auto text = read_file(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.first_fails ? 5 : 4) << text;
    EXPECT_NE(text.find("DONE 0 4\n"), std::string::npos) << text;
  }
}

TEST(EffectJournal, a_run_waits_for_an_overlapping_one_only_within_its_limit) {
  TempDir dir;
  auto j = open_ok(dir / "effects.log", 100ms);
  Gate gate;
  auto first = std::async(std::launch::async,
                          [&] { return j->run_once(0, 4, EffectKind::NetDial, gate.fn()); });
  gate.started_p.get_future().wait();
  auto second = j->run_once(0, 4, EffectKind::NetDial, gate.fn());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, IoKind::TimedOut);
  EXPECT_EQ(gate.runs, 1) << "the effect was not run a second time";
  gate.release_p.set_value();
  EXPECT_EQ(first.get().value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(j->run_once(0, 4, EffectKind::NetDial, gate.fn()).value(),
            EffectOutcome::AlreadyApplied);
}

// Caps the size of files this process may write at the journal's present size, so the next
// append fails (with EFBIG: the signal it would raise is ignored meanwhile).
class FileSizeCap {
 public:
  explicit FileSizeCap(const std::filesystem::path& p) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    prev_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = old_;
    cap.rlim_cur = std::filesystem::file_size(p);
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, prev_);
  }

 private:
  rlimit old_{};
  sighandler_t prev_{};
};

// The diag lines of one marker.
std::vector<std::string> lines_marked(const std::vector<std::string>& lines,
                                      std::string_view marker) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(std::string(marker) + ": ")) out.push_back(l);
  return out;
}

TEST(EffectJournal, a_done_line_that_cannot_be_written_is_owed_and_written_before_any_later_line) {
  TempDir dir;
  const auto path = dir / "effects.log";
  auto j = open_ok(path);
  qor::testing::DiagLines diags;
  std::optional<FileSizeCap> cap;
  std::atomic<int> runs{0};
  auto r = j->run_once(0, 3, EffectKind::NetSend, [&]() -> IoResult<void> {
    ++runs;
    cap.emplace(path);  // the PENDING line is on disk; the DONE line will not fit
    return {};
  });
  ASSERT_TRUE(r.has_value()) << "the effect took place: " << r.error().message();
  EXPECT_EQ(*r, EffectOutcome::AppliedNow);
  EXPECT_EQ(read_file(path), "PENDING 0 3 net-send\n");
  const auto deferred = lines_marked(diags.snapshot(), "EFFECT_DONE_DEFERRED");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_NE(deferred[0].find(path.string() + ": DONE 0 3 not written yet"), std::string::npos)
      << deferred[0];
  EXPECT_TRUE(j->is_done({0, 3}));
  Counted e;
  EXPECT_EQ(j->run_once(0, 3, EffectKind::NetSend, e.fn()).value(), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs + e.runs, 1);
  // A later line never passes the owed one: while the file takes nothing it fails, and its
  // effect does not run.
  EXPECT_FALSE(j->run_once(0, 4, EffectKind::NetSend, e.fn()).has_value());
  EXPECT_EQ(e.runs, 0);
  EXPECT_EQ(read_file(path), "PENDING 0 3 net-send\n");
  cap.reset();
  EXPECT_EQ(j->run_once(0, 4, EffectKind::NetSend, e.fn()).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(read_file(path), "PENDING 0 3 net-send\nDONE 0 3\nPENDING 0 4 net-send\nDONE 0 4\n");
  EXPECT_TRUE(open_ok(path)->is_done({0, 3}));
  EXPECT_EQ(lines_marked(diags.snapshot(), "EFFECT_DONE_DEFERRED").size(), 1u);
}

TEST(EffectJournal, a_pending_line_that_cannot_be_written_runs_nothing) {
  TempDir dir;
  const auto path = dir / "effects.log";
  auto j = open_ok(path);
  Counted e;
  {
    FileSizeCap cap(path);
    auto r = j->run_once(0, 3, EffectKind::NetDial, e.fn());
    ASSERT_FALSE(r.has_value());
    // Input keys touch no file and still run.
    EXPECT_EQ(j->run_once(1, 3, EffectKind::Pty, e.fn()).value(), EffectOutcome::AppliedNow);
  }
  EXPECT_EQ(e.runs, 1);
  EXPECT_FALSE(j->is_done({0, 3}));
  EXPECT_EQ(j->run_once(0, 3, EffectKind::NetDial, e.fn()).value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(read_file(path), "PENDING 0 3 net-dial\nDONE 0 3\n");
}

// The journal's file lock taken from a second descriptor of the file, as another daemon on the
// home holds it in the middle of its own append (a slow sync on a network home).
class HeldFileLock {
 public:
  explicit HeldFileLock(const std::filesystem::path& p)
      : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  HeldFileLock(const HeldFileLock&) = delete;
  HeldFileLock& operator=(const HeldFileLock&) = delete;
  ~HeldFileLock() {
    release();
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }
  void release() {
    if (held_) ::flock(fd_, LOCK_UN);
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

std::shared_ptr<EffectJournal> open_with_lock_limit(const std::filesystem::path& p,
                                                    std::chrono::milliseconds lock_limit) {
  auto j = EffectJournal::open(p, EFFECT_WAIT_LIMIT, lock_limit);
  EXPECT_TRUE(j.has_value()) << j.error().message();
  return j ? *j : nullptr;
}

using Running = std::future<IoResult<EffectOutcome>>;

Running run_async(EffectJournal& j, std::uint64_t scope, std::uint64_t op_id, EffectKind kind,
                  Effect effect) {
  return std::async(std::launch::async, [&j, scope, op_id, kind, effect = std::move(effect)] {
    return j.run_once(scope, op_id, kind, effect);
  });
}

TEST(EffectJournal, a_file_lock_held_elsewhere_holds_up_only_the_runs_that_write_the_file) {
  TempDir dir;
  const auto path = dir / "effects.log";
  auto j = open_with_lock_limit(path, 120s);
  ASSERT_TRUE(j);
  HeldFileLock other(path);
  ASSERT_TRUE(other.held());
  Counted durable, input;
  auto dial = run_async(*j, 0, 1, EffectKind::NetDial, durable.fn());
  ASSERT_TRUE(qor::testing::wait_until([&] { return j->lines_waiting() == 1; }, 30s));
  // Typing with an operation id, and asking what is done, need nothing of the file.
  EXPECT_EQ(j->run_once(1, 1, EffectKind::Pty, input.fn()).value(), EffectOutcome::AppliedNow);
  EXPECT_TRUE(j->is_done({1, 1}));
  EXPECT_FALSE(j->is_done({0, 1}));
  EXPECT_EQ(dial.wait_for(0s), std::future_status::timeout) << "the dial returned first";
  EXPECT_EQ(durable.runs, 0) << "its PENDING line is not on disk yet";
  other.release();
  EXPECT_EQ(dial.get().value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(durable.runs, 1);
  EXPECT_EQ(read_file(path), "PENDING 0 1 net-dial\nDONE 0 1\n");
}

// Five durable runs started against a journal whose file lock another descriptor holds.
struct FiveWaiting {
  explicit FiveWaiting(std::chrono::milliseconds lock_limit)
      : j(open_with_lock_limit(path, lock_limit)), other(path) {
    for (std::uint64_t op = 1; op <= 5; ++op)
      runs.push_back(run_async(*j, 0, op, EffectKind::NetDial, e.fn()));
  }
  TempDir dir;
  const std::filesystem::path path = dir / "effects.log";
  std::shared_ptr<EffectJournal> j;
  HeldFileLock other;
  Counted e;
  std::vector<Running> runs;
};

TEST(EffectJournal, durable_runs_wait_for_the_file_lock_side_by_side) {
  FiveWaiting five(120s);
  ASSERT_TRUE(five.other.held());
  // All five wait at once, and none has ended: no wait begins where another's ends.
  ASSERT_TRUE(qor::testing::wait_until([&] { return five.j->lines_waiting() == 5; }, 30s))
      << five.j->lines_waiting();
  for (auto& r : five.runs) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);
  five.other.release();
  for (auto& r : five.runs) EXPECT_EQ(r.get().value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(five.e.runs, 5);
  auto reopened = open_ok(five.path);
  for (std::uint64_t op = 1; op <= 5; ++op) EXPECT_TRUE(reopened->is_done({0, op})) << op;
  const std::string text = read_file(five.path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << text;
}

TEST(EffectJournal, each_durable_run_gives_up_on_a_held_lock_within_its_own_bound) {
  FiveWaiting five(300ms);
  ASSERT_TRUE(five.other.held());
  // Every one ends while the lock is still held, its line taken back and its effect not run.
  for (auto& r : five.runs) {
    ASSERT_EQ(r.wait_for(120s), std::future_status::ready);
    auto got = r.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, IoKind::TimedOut);
    EXPECT_EQ(got.error().message(), "lock " + five.path.string() + " is held by another holder");
  }
  EXPECT_EQ(five.e.runs, 0);
  EXPECT_EQ(five.j->lines_waiting(), 0u);
  five.other.release();
  EXPECT_EQ(read_file(five.path), "");
  // A journal that waits longer (a loaded machine may take more than the short bound to sync)
  // writes the file as usual once the lock is free.
  auto again = open_ok(five.path);
  EXPECT_EQ(again->run_once(0, 1, EffectKind::NetDial, five.e.fn()).value(),
            EffectOutcome::AppliedNow);
  EXPECT_EQ(read_file(five.path), "PENDING 0 1 net-dial\nDONE 0 1\n");
}

// Another daemon on the home waiting for the file lock from the moment a PENDING line appears:
// it blocks in flock until the lock is let go, and keeps it until released.
class LockWaiter {
 public:
  explicit LockWaiter(const std::filesystem::path& p) : path_(p) {
    thread_ = std::jthread([this] {
      if (!qor::testing::wait_until(
              [&] { return read_file(path_).find("PENDING") != std::string::npos; }, 60s))
        return;
      const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return;
      seen_at_lock_ = read_file(path_);
      got_lock_ = true;
      got_.set_value();
      release_.get_future().wait();
      ::flock(fd, LOCK_UN);
      ::close(fd);
    });
  }
  ~LockWaiter() {
    release();
    thread_ = {};
  }
  // The file as the waiter found it once it got the lock; empty until then (bounded wait).
  std::string seen_at_lock() {
    if (got_future_.wait_for(60s) != std::future_status::ready) return {};
    return seen_at_lock_;
  }
  void release() {
    if (!released_.exchange(true)) release_.set_value();
  }
  // Whether it got the lock, or waits for it in flock (a blocked entry in /proc/locks).
  bool waiting_or_holding() const {
    if (got_lock_) return true;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return false;
    std::ifstream in("/proc/locks");
    const std::string inode = fmt::format(":{} ", st.st_ino);
    for (std::string line; std::getline(in, line);)
      if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
          line.find(inode) != std::string::npos)
        return true;
    return false;
  }

 private:
  std::filesystem::path path_;
  std::promise<void> got_, release_;
  std::future<void> got_future_ = got_.get_future();
  std::atomic<bool> released_{false};
  std::atomic<bool> got_lock_{false};
  std::string seen_at_lock_;
  std::jthread thread_;
};

TEST(EffectJournal, an_effect_whose_done_line_meets_a_held_lock_is_applied_and_the_line_follows) {
  TempDir dir;
  const auto path = dir / "effects.log";
  auto j = open_with_lock_limit(path, 2s);
  ASSERT_TRUE(j);
  qor::testing::DiagLines diags;
  LockWaiter other(path);
  std::atomic<int> runs{0};
  // The effect lasts until the other holder waits for the lock, or has it.
  auto r = j->run_once(0, 5, EffectKind::NetSend, [&]() -> IoResult<void> {
    ++runs;
    EXPECT_TRUE(qor::testing::wait_until([&] { return other.waiting_or_holding(); }, 60s));
    return {};
  });
  ASSERT_TRUE(r.has_value()) << "the effect took place: " << r.error().message();
  EXPECT_EQ(*r, EffectOutcome::AppliedNow);
  // The answer came with the DONE line on disk: a daemon killed now finds the key done.
  EXPECT_EQ(read_file(path), "PENDING 0 5 net-send\nDONE 0 5\n");
  EXPECT_TRUE(open_ok(path)->is_done({0, 5}));
  EXPECT_EQ(lines_marked(diags.snapshot(), "EFFECT_DONE_DEFERRED").size(), 0u);
  // The other holder got the lock only after the DONE line, and our journal goes on once it
  // lets go.
  EXPECT_EQ(other.seen_at_lock(), "PENDING 0 5 net-send\nDONE 0 5\n");
  Counted e;
  EXPECT_EQ(j->run_once(0, 5, EffectKind::NetSend, e.fn()).value(), EffectOutcome::AlreadyApplied);
  EXPECT_EQ(runs + e.runs, 1);
  other.release();
  EXPECT_EQ(j->run_once(0, 6, EffectKind::NetSend, e.fn()).value(), EffectOutcome::AppliedNow);
}

TEST(EffectJournal, a_disk_full_after_the_pending_line_still_takes_the_done_line) {
  FullDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const auto path = disk / "effects.log";
  // The PENDING line ends the file's first page: its DONE line needs a page of its own.
  const std::string pending = "PENDING 0 2 net-dial\n";
  const std::string pad = std::string(4096 - pending.size() - 1, 'x') + "\n";
  write_file(path, pad);
  auto j = open_ok(path);
  ASSERT_TRUE(j);
  qor::testing::DiagLines diags;
  auto r = j->run_once(0, 2, EffectKind::NetDial, [&]() -> IoResult<void> {
    disk.fill();
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, EffectOutcome::AppliedNow);
  EXPECT_EQ(read_file(path), pad + pending + "DONE 0 2\n");
  EXPECT_EQ(lines_marked(diags.snapshot(), "EFFECT_DONE_DEFERRED").size(), 0u);
  EXPECT_TRUE(open_ok(path)->is_done({0, 2}));
}

TEST(EffectJournal, pty_runs_and_lookups_go_on_while_the_key_table_grows) {
  TempDir dir;
  auto j = open_ok(dir / "effects.log");
  ASSERT_TRUE(j);
  std::promise<void> midway, release;
  // The growth thread holds its own share of what it waits on: it may still be inside the wait
  // when the test's locals go. A test that ends early lets it go all the same.
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<void> let_go(nullptr, [&release](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  });
  auto held = std::make_shared<std::atomic<bool>>(false);
  j->on_key_growth_midway([&midway, released, held] {
    if (!held->exchange(true)) {
      midway.set_value();
      released.wait();
    }
  });
  Counted e;
  std::uint64_t op = 0;
  auto entered = midway.get_future();
  while (entered.wait_for(0s) != std::future_status::ready && op < 10'000'000)
    ASSERT_EQ(j->run_once(1, ++op, EffectKind::Pty, e.fn()).value(), EffectOutcome::AppliedNow);
  ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);
  // With the growth held half way, another thread's input runs and lookups all complete.
  constexpr int CALLS = 2000;
  std::atomic<int> completed{0};
  std::jthread other([&] {
    for (int i = 1; i <= CALLS; ++i) {
      if (j->run_once(2, std::uint64_t(i), EffectKind::Pty, e.fn()).value() ==
              EffectOutcome::AppliedNow &&
          j->is_done({2, std::uint64_t(i)}) && j->is_done({1, 1}))
        ++completed;
    }
  });
  const bool all = qor::testing::wait_until([&] { return completed.load() == CALLS; }, 60s);
  let_go.reset();
  other = {};
  EXPECT_TRUE(all) << completed.load() << " of " << CALLS << " calls completed";
  for (std::uint64_t k = 1; k <= op; ++k) ASSERT_TRUE(j->is_done({1, k})) << k;
  for (int i = 1; i <= CALLS; ++i) ASSERT_TRUE(j->is_done({2, std::uint64_t(i)})) << i;
}

TEST(EffectJournal, the_last_try_names_the_done_lines_it_could_not_write) {
  TempDir dir;
  const auto path = dir / "effects.log";
  auto j = open_with_lock_limit(path, 2s);
  ASSERT_TRUE(j);
  qor::testing::DiagLines diags;
  // Two effects under way at once, both PENDING lines on disk; then the file takes no more.
  std::optional<FileSizeCap> cap;
  std::latch both(2);
  std::once_flag take;
  const auto effect = [&]() -> IoResult<void> {
    both.arrive_and_wait();
    std::call_once(take, [&] { cap.emplace(path); });
    return {};
  };
  auto five = run_async(*j, 0, 5, EffectKind::NetSend, effect);
  auto six = run_async(*j, 0, 6, EffectKind::NetSend, effect);
  EXPECT_EQ(five.get().value(), EffectOutcome::AppliedNow);
  EXPECT_EQ(six.get().value(), EffectOutcome::AppliedNow);
  ASSERT_TRUE(cap);
  EXPECT_EQ(lines_marked(diags.snapshot(), "EFFECT_DONE_DEFERRED").size(), 2u);
  // A later run cannot pass them: its PENDING line waits behind, and gives up.
  Counted e;
  EXPECT_FALSE(j->run_once(0, 7, EffectKind::NetDial, e.fn()).has_value());
  EXPECT_EQ(e.runs, 0);

  EXPECT_EQ(j->last_try(100ms), 2u);
  const auto left = lines_marked(diags.snapshot(), "EFFECT_DONE_UNWRITTEN");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].find(path.string() + ": 2 DONE lines not written"), std::string::npos)
      << left[0];
  for (const char* line : {"DONE 0 5", "DONE 0 6"})
    EXPECT_NE(left[0].find(line), std::string::npos) << left[0];
  const std::string pending = read_file(path);
  EXPECT_EQ(pending.find("DONE"), std::string::npos) << pending;

  cap.reset();
  EXPECT_EQ(j->last_try(60s), 0u);
  auto reopened = open_ok(path);
  EXPECT_TRUE(reopened->is_done({0, 5}));
  EXPECT_TRUE(reopened->is_done({0, 6}));
  EXPECT_FALSE(reopened->is_done({0, 7}));
  EXPECT_EQ(lines_marked(diags.snapshot(), "EFFECT_DONE_UNWRITTEN").size(), 1u);
}

TEST(EffectLineReader, pieces_of_any_size_read_as_the_whole_text) {
  const std::string text =
      "DONE 0 1\r\nPENDING 0 2 net-dial\nDONE\xC2\xA0"
      "5 6\n  \nDONE 0 +3 x\nDONE 9 \xC3\xA9\nDONE 8 8";
  EffectLineReader whole;
  ASSERT_TRUE(whole.feed(text));
  ASSERT_TRUE(whole.finish());
  EXPECT_EQ(whole.done(), (EffectKeySet{{0, 1}, {5, 6}, {0, 3}}));
  EXPECT_EQ(whole.whole_bytes(), text.size() - std::string_view("DONE 8 8").size());
  for (std::size_t step = 1; step <= 7; ++step) {
    EffectLineReader r;
    for (std::size_t at = 0; at < text.size(); at += step)
      ASSERT_TRUE(r.feed(text.substr(at, step)));
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.done(), whole.done()) << step;
  }
}

TEST(EffectLineReader, lines_near_the_journals_own_form_read_as_each_line_alone_does) {
  // Lines the journal writes, and lines one byte away from them, among others: the set read is
  // the one the lines give one by one.
  const std::vector<std::string> lines = {
      "DONE 0 1",
      "DONE 12 34",
      "DONE 1234567890123456789 9876543210987654321",    // 19 digits each
      "DONE 18446744073709551615 18446744073709551615",  // 20 digits, the largest
      "DONE 0 18446744073709551616",                     // one past it
      "DONE 0 99999999999999999999",
      "DONE 00000000000000000000005 6",
      "DONE 0 2 ",
      "DONE 0 3\t",
      "DONE 0 4\r",
      "DONE  0 5",
      "DONE 0  6",
      "DONE 0 7x",
      "DONE 0x 8",
      "DONE 0 +9",
      "DONE 0 10 PENDING",
      "DONE 0",
      "DONE 0 ",
      "DONE ",
      "DONE",
      "DONEE 0 11",
      "DONE\t0 12",
      " DONE 0 13",
      "PENDING 0 14 net-send",
      "DONE 0 -15",
      "DONE 0 16" + std::string(60, ' ') + "x",
  };
  std::string text;
  EffectKeySet expected;
  for (const auto& line : lines) {
    text += line + "\n";
    if (auto l = parse_effect_line(line); l && l->form == EffectLine::Form::Done)
      expected.insert(l->key);
  }
  EXPECT_EQ(expected.size(), 15u);
  EXPECT_TRUE(expected.contains({~std::uint64_t{0}, ~std::uint64_t{0}}));
  for (std::size_t step : {text.size(), std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
    SCOPED_TRACE(step);
    EffectLineReader r;
    for (std::size_t at = 0; at < text.size(); at += step)
      ASSERT_TRUE(r.feed(std::string_view(text).substr(at, step)));
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(r.done(), expected);
    EXPECT_EQ(r.whole_bytes(), text.size());
    EffectLineReader counter(EffectLineReader::Mode::Count);
    ASSERT_TRUE(counter.feed(text));
    EXPECT_EQ(counter.done_lines(), 24u);
  }
}

TEST(EffectLineReader, a_line_longer_than_any_journal_line_stops_the_reading_where_it_begins) {
  const std::size_t max = EffectLineReader::MAX_LINE_BYTES;
  const std::string head = "PENDING 0 1 net-send\nDONE 0 1\n";  // 30 bytes, two lines
  const std::string longest = "DONE 0 7" + std::string(max - 8, ' ');
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {head + longest + "\n", true},
      {head + longest + "\r\n", false},
      {head + longest + " \nDONE 0 8\n", false},
      {head + std::string(max + 1, '\0'), true},          // zero bytes of any length: the cut line
      {head + std::string(max + 1, '\0') + "\n", false},  // a hole before a line feed
      {head + longest, true},                             // a cut last line of the longest length
  };
  for (const auto& c : cases) {
    // Whole, and in two pieces cut inside the long line and just past the bound.
    for (std::size_t cut : {c.text.size(), std::size_t{40}, head.size() + max + 1}) {
      SCOPED_TRACE(::testing::Message() << c.text.size() << " bytes cut at " << cut);
      EffectLineReader r;
      const bool fed = r.feed(std::string_view(c.text).substr(0, std::min(cut, c.text.size()))) &&
                       r.feed(std::string_view(c.text).substr(std::min(cut, c.text.size())));
      EXPECT_EQ(fed && r.finish(), c.reads);
      if (c.reads) {
        EXPECT_TRUE(r.done().contains({0, 1}));
        EXPECT_EQ(r.done().contains({0, 7}), c.text.ends_with("\n"));
        continue;
      }
      EXPECT_EQ(r.stopped(), EffectLineReader::Stop::LongLine);
      EXPECT_EQ(r.stop_line(), 3u);
      EXPECT_EQ(r.stop_offset(), head.size());
    }
  }
}

TEST(EffectJournal, a_file_that_is_no_journal_fails_the_open_at_once_naming_file_and_offset) {
  TempDir dir;
  const auto path = dir / "effects.log";
  // A sparse file of 2 TiB: all hole, one endless line of zero bytes.
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const bool grown = ::ftruncate(fd, off_t{2} << 40) == 0;
    const int err = errno;
    ::close(fd);
    if (!grown) GTEST_SKIP() << "this file system holds no file of 2 TiB: " << std::strerror(err);
  }
  auto j = EffectJournal::open(path);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().kind, IoKind::InvalidData);
  EXPECT_EQ(j.error().message(),
            path.string() + ": line 1 at offset 0: longer than 4096 bytes, not a journal line");
  // A long line after journal lines is named where it begins.
  write_file(path, "DONE 0 1\nDONE 0 2\n" + std::string(5000, 'x') + "\nDONE 0 3\n");
  j = EffectJournal::open(path);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error().message(),
            path.string() + ": line 3 at offset 18: longer than 4096 bytes, not a journal line");
}

TEST(EffectJournal, the_key_table_grows_with_the_keys_read_not_with_the_file) {
  TempDir dir;
  const auto path = dir / "effects.log";
  // Eight megabytes of lines without a key, and three keys.
  std::string text;
  for (int i = 0; i < 300'000; ++i) text += fmt::format("PENDING 0 {} net-send\n", i);
  text += "DONE 0 1\nDONE 0 2\nDONE 0 3\n";
  write_file(path, text);
  auto few = EffectJournal::replay(path);
  ASSERT_TRUE(few.has_value()) << few.error().message();
  EXPECT_EQ(few->size(), 3u);
  EXPECT_LE(few->table_bytes(), 64 * sizeof(EffectKey));
  // Many keys fill the table they are read into to at least half.
  text.clear();
  constexpr std::size_t KEYS = 200'000;
  for (std::size_t i = 1; i <= KEYS; ++i) text += fmt::format("DONE 0 {}\n", i);
  write_file(path, text);
  auto many = EffectJournal::replay(path);
  ASSERT_TRUE(many.has_value()) << many.error().message();
  EXPECT_EQ(many->size(), KEYS);
  EXPECT_LE(many->table_bytes(), 2 * KEYS * sizeof(EffectKey));
  for (std::size_t i = 1; i <= KEYS; ++i) ASSERT_TRUE(many->contains({0, i})) << i;
}

TEST(EffectJournal, readers_side_by_side_read_what_one_reader_reads) {
  TempDir dir;
  const auto path = dir / "effects.log";
  // Every line form a reader meets, repeated keys far apart (so in different parts of the
  // file), and the all-zero and largest keys; the line lengths vary, so the parts' cuts fall
  // all over the lines.
  std::string text;
  const std::string odd[] = {"DONE 0 +{}",
                             "DONE\t 3  {}  x",
                             "  DONE 4 {}\r",
                             "done 0 {}",
                             "DONE 0 -{}",
                             "DONE\xC2\xA0"
                             "5 {}",
                             "PENDING 0 {} net-dial",
                             "DONE 0",
                             "",
                             "DONE 6 {}0000000000000000000"};
  for (std::uint64_t i = 0; i < 6000; ++i) {
    text += fmt::format("PENDING 0 {} net-send\nDONE {} {}\n", i, i % 3, i);
    text += fmt::format(fmt::runtime(odd[i % std::size(odd)]), i) + "\n";
    if (i % 1000 == 999) text += "DONE 0 0\nDONE 18446744073709551615 18446744073709551615\n";
    if (i % 7 == 0) text += fmt::format("DONE {} {}\n", (i / 2) % 3, i / 2);  // read before
  }
  text += "DONE 0 77777";  // cut last line
  write_file(path, text);
  auto alone = EffectJournal::replay(path, {.readers = 1});
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  EXPECT_GT(alone->size(), 6000u);
  EXPECT_TRUE(alone->contains({0, 0}));
  EXPECT_FALSE(alone->contains({0, 77777}));
  const struct {
    std::size_t readers, round_bytes;
  } plans[] = {{2, 64}, {3, 4096}, {5, 100'000}, {8, 1u << 20}, {13, 777}};
  for (const auto& plan : plans) {
    SCOPED_TRACE(::testing::Message()
                 << plan.readers << " readers, rounds of " << plan.round_bytes);
    auto side = EffectJournal::replay(path, {plan.readers, plan.round_bytes});
    ASSERT_TRUE(side.has_value()) << side.error().message();
    EXPECT_EQ(side->size(), alone->size());
    EXPECT_EQ(*side, *alone);
  }

  // A file that fails is named at its first failing line, whichever part holds it.
  const std::string good = text.substr(0, text.rfind('\n') + 1);
  const std::string head = good.substr(0, good.find('\n', 100) + 1);
  const auto lines_in = [](std::string_view t) { return std::ranges::count(t, '\n'); };
  const struct {
    std::string text;
    std::string error;
  } failing[] = {
      {good + "DONE 0 \xFF\n",
       fmt::format(": line {}: stream did not contain valid UTF-8", lines_in(good) + 1)},
      {good.substr(0, good.size() / 2 + 3) + "\xC3\n" + good.substr(good.size() / 2 + 3),
       fmt::format(": line {}: stream did not contain valid UTF-8",
                   lines_in(good.substr(0, good.size() / 2 + 3)) + 1)},
      {head + std::string(5000, 'y') + "\n" + good + "\xFF\n",
       fmt::format(": line {} at offset {}: longer than 4096 bytes, not a journal line",
                   lines_in(head) + 1, head.size())},
      {good + std::string(5000, 'z') + "\nDONE 0 1\n" + std::string(5000, 'w') + "\n",
       fmt::format(": line {} at offset {}: longer than 4096 bytes, not a journal line",
                   lines_in(good) + 1, good.size())},
  };
  for (const auto& f : failing) {
    write_file(path, f.text);
    for (std::size_t readers : {1, 2, 3, 7}) {
      SCOPED_TRACE(::testing::Message() << readers << " readers, " << f.error);
      auto r = EffectJournal::replay(path, {.readers = readers, .round_bytes = 1000});
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), path.string() + f.error);
    }
  }
}

// The size of this process's address space in bytes.
std::size_t address_space_bytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

TEST(EffectJournal, a_key_table_that_cannot_be_mapped_fails_the_open_without_an_abort) {
  if (qor::testing::SANITIZED)
    GTEST_SKIP() << "the sanitizers map shadow memory of their own under any address limit";
  TempDir dir;
  const auto path = dir / "effects.log";
  constexpr std::uint64_t KEYS = 1'000'000;  // a table of 23 MB
  {
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t i = 1; i <= KEYS; ++i) out << "DONE 0 " << i << "\n";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for a few megabytes more than the process maps already, not for the keys.
    rlimit as{};
    as.rlim_cur = as.rlim_max = address_space_bytes() + (8u << 20);
    if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(3);
    auto j = EffectJournal::open(path);
    if (j) ::_exit(1);
    const bool named = j.error().message().starts_with(path.string() + ": no memory for");
    ::_exit(j.error().kind == IoKind::OutOfMemory && named ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // With room, the same file opens.
  auto j = open_ok(path);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->is_done({0, KEYS}));
}

TEST(EffectKeySet, holds_every_key_added_the_extreme_ones_too) {
  constexpr std::uint64_t MAX = ~std::uint64_t{0};
  EffectKeySet set;
  const EffectKey edges[] = {{0, 0}, {MAX, MAX}, {MAX, 0}, {0, MAX}};
  for (const auto& k : edges) EXPECT_TRUE(set.insert(k));
  for (std::uint64_t i = 1; i <= 100'000; ++i) EXPECT_TRUE(set.insert({i % 7, i}));
  EXPECT_EQ(set.size(), 100'004u);
  for (const auto& k : edges) {
    EXPECT_TRUE(set.contains(k));
    EXPECT_FALSE(set.insert(k)) << "already there";
  }
  for (std::uint64_t i = 1; i <= 100'000; ++i) ASSERT_TRUE(set.contains({i % 7, i})) << i;
  EXPECT_FALSE(set.contains({1, 7}));
  EXPECT_FALSE(set.contains({MAX - 1, MAX}));
  EXPECT_EQ(set.size(), 100'004u);
  EXPECT_EQ(set.keys().size(), set.size());
  EffectKeySet other{{MAX, MAX}, {0, 0}};
  EXPECT_NE(set, other);
  EXPECT_EQ(other, (EffectKeySet{{0, 0}, {MAX, MAX}}));
}

TEST(EffectKindNames, each_kind_has_its_journal_name_and_only_pty_is_not_durable) {
  const struct {
    EffectKind kind;
    const char* name;
    bool durable;
  } cases[] = {{EffectKind::Pty, "pty", false},
               {EffectKind::Spool, "spool", true},
               {EffectKind::Registry, "registry", true},
               {EffectKind::NetDial, "net-dial", true},
               {EffectKind::NetSend, "net-send", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.name(), c.name);
    EXPECT_EQ(c.kind.is_durable(), c.durable) << c.name;
  }
  EXPECT_EQ(pending_line({0, 42}, EffectKind::NetDial), "PENDING 0 42 net-dial");
  EXPECT_EQ(done_line({0, 42}), "DONE 0 42");
}

}  // namespace
}  // namespace qor::daemon
