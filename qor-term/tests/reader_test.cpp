#include "qor/term/reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/testing/collector.hpp"

#include "qor/platform/diag.hpp"
#include "qor/platform/process.hpp"
#include "qor/platform/pty.hpp"

namespace qor::term {
namespace {

TEST(CursorRequests, matcher_counts_complete_requests_and_carries_partial_ones) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::size_t> counts;
  } cases[] = {
      {"one request", {"\x1b[6n"}, {1}},
      {"split after ESC", {"ab\x1b", "[6ncd"}, {0, 1}},
      {"split in three", {"\x1b[", "6", "n"}, {0, 0, 1}},
      {"second ESC restarts the match", {"\x1b[\x1b[6n"}, {1}},
      {"ESC ESC restarts too", {"\x1b\x1b[6n"}, {1}},
      {"wrong byte breaks it", {"\x1b[66n"}, {0}},
      {"two in one read", {"\x1b[6nx\x1b[6n"}, {2}},
      {"back to back", {"\x1b[6n\x1b[6n\x1b[6n"}, {3}},
      {"other sequences", {"\x1b[5n\x1b[6m"}, {0}},
      {"partial then unrelated", {"\x1b[", "xn"}, {0, 0}},
  };
  for (const auto& c : cases) {
    std::uint8_t state = 0;
    for (std::size_t i = 0; i < c.reads.size(); ++i)
      EXPECT_EQ(count_cursor_requests(c.reads[i], state), c.counts[i]) << c.what << " read " << i;
  }
}

// A writer over a pipe, so a test can see what the reader answered and when.
struct ReplyPipe {
  platform::Pipe pipe = *platform::make_pipe();
  std::shared_ptr<PtyWriter> writer =
      std::make_shared<PtyWriter>(platform::UniqueFd(::dup(pipe.write.get())));
  ReplyPipe() { ::fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK); }
  std::string drain() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe.read.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
};

TEST(OutputReaderLoop, replies_precede_the_chunk_and_interruptions_hand_nothing_on) {
  std::deque<platform::IoResult<std::size_t>> script;
  std::deque<std::string> data;
  auto push = [&](std::string s) {
    script.push_back(s.size());
    data.push_back(std::move(s));
  };
  push("A\x1b[6n\x1b[6n");
  script.push_back(platform::io_fail(platform::IoError::make(platform::IoKind::Interrupted, "")));
  push("\x1b[");
  push("6nB");
  ReplyPipe replies;
  std::vector<std::pair<std::string, std::string>> seen;  // (chunk, replies written before it)
  ReadFn read = [&](char* buf, std::size_t len) -> platform::IoResult<std::size_t> {
    if (script.empty()) return std::size_t{0};
    auto r = script.front();
    script.pop_front();
    if (r && *r > 0) {
      EXPECT_LE(*r, len);
      std::copy(data.front().begin(), data.front().end(), buf);
      data.pop_front();
    }
    return r;
  };
  output_reader_loop(read, *replies.writer, [&](std::string_view c) {
    seen.emplace_back(std::string(c), replies.drain());
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "A\x1b[6n\x1b[6n");
  EXPECT_EQ(seen[0].second, "\x1b[1;1R\x1b[1;1R");
  EXPECT_EQ(seen[1].first, "\x1b[");
  EXPECT_EQ(seen[1].second, "");
  EXPECT_EQ(seen[2].first, "6nB");
  EXPECT_EQ(seen[2].second, "\x1b[1;1R");
}

TEST(OutputReaderLoop, read_error_ends_the_loop_without_a_call) {
  ReplyPipe replies;
  int calls = 0;
  output_reader_loop(
      [](char*, std::size_t) -> platform::IoResult<std::size_t> {
        return platform::io_fail_errno(EBADF);
      },
      *replies.writer, [&](std::string_view) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(OutputReaderLoop, a_short_read_is_topped_up_from_what_is_ready_to_a_full_chunk) {
  // What the console holds: a waiting read hands out at most 4000 bytes of it (as a console does
  // under streaming output), a ready read as much as fits. The script feeds it when it runs dry.
  std::string held;
  const std::string last(OUTPUT_TOP_UP_FROM, 'z');
  std::deque<std::string> script = {std::string(3000, 'x') + "\x1b", last};
  bool fail_ready = false;
  ReadFn read = [&](char* buf, std::size_t len) -> platform::IoResult<std::size_t> {
    if (held.empty()) {
      if (script.empty()) return std::size_t{0};
      held = std::move(script.front());
      script.pop_front();
      if (held == last) fail_ready = true;
      // Output that came in meanwhile: ready once the first part was read.
      auto n = std::min(held.size(), len);
      std::copy_n(held.begin(), n, buf);
      held.erase(0, n);
      if (held.empty() && !fail_ready) held = "[6n" + std::string(7000, 'y');
      return n;
    }
    auto n = std::min({held.size(), len, std::size_t{4000}});
    std::copy_n(held.begin(), n, buf);
    held.erase(0, n);
    return n;
  };
  ReadFn ready = [&](char* buf, std::size_t len) -> platform::IoResult<std::size_t> {
    if (fail_ready) return platform::io_fail_errno(EBADF);
    auto n = std::min(held.size(), len);
    std::copy_n(held.begin(), n, buf);
    held.erase(0, n);
    return n;
  };
  ReplyPipe replies;
  std::vector<std::pair<std::string, std::string>> seen;
  output_reader_loop(
      read, *replies.writer,
      [&](std::string_view c) { seen.emplace_back(std::string(c), replies.drain()); }, ready);
  ASSERT_EQ(seen.size(), 3u);
  // A full chunk across the two reads, its request (split between them) answered before it.
  EXPECT_EQ(seen[0].first,
            std::string(3000, 'x') + "\x1b[6n" + std::string(OUTPUT_READ_SIZE - 3004, 'y'));
  EXPECT_EQ(seen[0].second, CURSOR_REPLY);
  // The rest, and nothing ready behind it.
  EXPECT_EQ(seen[1].first, std::string(7000 - (OUTPUT_READ_SIZE - 3004), 'y'));
  // A ready read that fails leaves the chunk as it is; the loop goes on to end of output.
  EXPECT_EQ(seen[2].first, last);
}

TEST(OutputReaderLoop, the_pause_is_told_when_output_runs_dry_before_any_wait_and_at_the_end) {
  // Each step is what one read finds: a waiting read ("w") or a ready one ("r", empty when
  // nothing is there). The log shows chunks as their size and pauses as "P".
  struct Case {
    const char* what;
    std::vector<std::pair<char, std::size_t>> steps;
    const char* log;
  };
  const std::size_t half = OUTPUT_READ_SIZE / 2;
  const std::size_t least = OUTPUT_TOP_UP_FROM;
  const Case cases[] = {
      {"a key's echo is all there was: no ready read after it, then the end",
       {{'w', 1}, {'w', least - 1}, {'w', 0}},
       "1 P 1023 P"},
      {"a read long enough to be streaming is looked behind",
       {{'w', least}, {'r', 0}, {'w', least}, {'r', 10}, {'r', 0}, {'w', 0}},
       "1024 P 1034 P"},
      {"full chunks while more is there, then it runs dry",
       {{'w', half}, {'r', half}, {'r', half}, {'r', half}, {'r', 0}, {'w', 0}},
       "8192 8192 P"},
      {"a full chunk, and the next ready read finds nothing",
       {{'w', half}, {'r', half}, {'r', 0}, {'w', 3}, {'w', 0}},
       "8192 P 3 P"},
      {"a short ready read after a full chunk still ends the batch",
       {{'w', half}, {'r', half}, {'r', 5}, {'w', 0}},
       "8192 5 P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<std::pair<char, std::size_t>> steps(c.steps.begin(), c.steps.end());
    std::string log;
    const auto step = [&](char kind, char* buf,
                          std::size_t len) -> platform::IoResult<std::size_t> {
      if (steps.empty() || steps.front().first != kind) {
        ADD_FAILURE() << "unexpected " << kind << " read after \"" << log << "\"";
        return platform::io_fail_errno(EBADF);
      }
      auto n = std::min(steps.front().second, len);
      steps.pop_front();
      std::fill_n(buf, n, 'x');
      return n;
    };
    ReplyPipe replies;
    output_reader_loop([&](char* b, std::size_t l) { return step('w', b, l); }, *replies.writer,
                       [&](std::string_view chunk) {
                         log += (log.empty() ? "" : " ") + std::to_string(chunk.size());
                       },
                       [&](char* b, std::size_t l) { return step('r', b, l); },
                       [&] { log += " P"; });
    EXPECT_EQ(log, c.log);
    EXPECT_TRUE(steps.empty());
  }
}

TEST(OutputReaderLoop, what_went_on_before_a_cursor_reply_is_let_go_before_the_reply_is_written) {
  // The reply may wait for a program that reads no input: the chunks before it must not.
  std::deque<std::string> ready = {std::string(OUTPUT_READ_SIZE / 2, 'x'), "\x1b[6n", ""};
  bool first = true;
  std::string log;
  ReplyPipe replies;
  output_reader_loop(
      [&](char* buf, std::size_t) -> platform::IoResult<std::size_t> {
        if (!first) return std::size_t{0};
        first = false;
        std::fill_n(buf, OUTPUT_READ_SIZE / 2, 'x');
        return OUTPUT_READ_SIZE / 2;
      },
      *replies.writer,
      [&](std::string_view chunk) {
        log += " " + std::to_string(chunk.size()) + (replies.drain().empty() ? "" : "R");
      },
      [&](char* buf, std::size_t len) -> platform::IoResult<std::size_t> {
        if (ready.empty()) return std::size_t{0};
        auto s = std::move(ready.front());
        ready.pop_front();
        auto n = std::min(s.size(), len);
        std::copy_n(s.begin(), n, buf);
        return n;
      },
      [&] { log += " P"; });
  // The full chunk, the pause owed for it (told before the reply), the request's chunk with its
  // reply written before it, and the pause once nothing more is ready.
  EXPECT_EQ(log, " 8192 P 4R P");
}

// A console in raw mode, as a program's own terminal settings would leave it.
platform::PtyPair raw_pty() {
  auto pair = platform::open_pty(24, 80);
  EXPECT_TRUE(pair.has_value());
  if (!pair) return {};
  termios raw{};
  EXPECT_EQ(::tcgetattr(pair->slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  EXPECT_EQ(::tcsetattr(pair->slave.get(), TCSANOW, &raw), 0);
  return std::move(*pair);
}

// Letters in a cycle: no escape in them, and any byte lost, doubled or moved shows.
std::string letters(std::size_t n) {
  std::string s(n, 'a');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(OutputReader, streaming_output_on_a_real_pty_arrives_whole_and_in_order) {
  auto pair = raw_pty();
  ASSERT_TRUE(pair.master && pair.slave);
  struct Seen {
    std::mutex mu;
    std::string data;
    std::size_t largest = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto writer = std::make_shared<PtyWriter>(*platform::dup_fd(pair.master.get()));
  auto handle = start_output_reader_on(PtyReader(*platform::dup_fd(pair.master.get())), writer,
                                       [seen](std::string_view c) {
                                         std::lock_guard lock(seen->mu);
                                         seen->data.append(c);
                                         seen->largest = std::max(seen->largest, c.size());
                                       });
  const std::string sent = letters(4u << 20);
  for (std::size_t at = 0; at < sent.size(); at += 64 << 10)
    ASSERT_TRUE(platform::write_all_fd(pair.slave.get(), sent.data() + at, 64 << 10).has_value());
  pair.slave.reset();
  ASSERT_TRUE(handle.wait_finished(std::chrono::seconds(60)));
  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->data == sent) << seen->data.size() << " of " << sent.size() << " bytes";
  EXPECT_LE(seen->largest, OUTPUT_READ_SIZE);
}

TEST(OutputReader, output_already_waiting_on_a_real_pty_is_read_in_full_chunks) {
  // A console hands out about half a chunk per read; the reader tops each one up from what is
  // already there. The test makes the bytes provably waiting: the reader is held in its callback
  // on a first chunk while the program's side writes a known amount, and let go after it.
  auto pair = raw_pty();
  ASSERT_TRUE(pair.master && pair.slave);
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> chunks;
    std::size_t bytes = 0;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto writer = std::make_shared<PtyWriter>(*platform::dup_fd(pair.master.get()));
  auto handle = start_output_reader_on(
      PtyReader(*platform::dup_fd(pair.master.get())), writer, [gate](std::string_view c) {
        std::unique_lock lock(gate->mu);
        gate->chunks.emplace_back(c);
        gate->bytes += c.size();
        gate->cv.notify_all();
        if (gate->chunks.size() == 1)
          gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->released; });
      });
  const auto release = [&] {
    std::lock_guard lock(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  };
  const auto wait_bytes = [&](std::size_t n) {
    std::unique_lock lock(gate->mu);
    return gate->cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate->bytes >= n; });
  };
  const int slave = pair.slave.get();
  ASSERT_TRUE(platform::write_all_fd(slave, "s", 1).has_value());
  if (!wait_bytes(1)) {
    release();
    FAIL() << "no first chunk";
  }
  // Two chunks, or what the console takes without waiting (Linux holds about 12 KiB for a reader
  // that does not read: more than a chunk, less than two). A test that waited here for room
  // would wait for itself.
  const std::string want = letters(2 * OUTPUT_READ_SIZE);
  ::fcntl(slave, F_SETFL, ::fcntl(slave, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  while (written < want.size()) {
    ssize_t n = ::write(slave, want.data() + written, want.size() - written);
    if (n > 0)
      written += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      break;
  }
  release();
  ASSERT_GT(written, OUTPUT_READ_SIZE) << "the console took only " << written << " bytes";
  ASSERT_TRUE(wait_bytes(1 + written));
  pair.slave.reset();
  ASSERT_TRUE(handle.wait_finished(std::chrono::seconds(60)));
  std::lock_guard lock(gate->mu);
  // Every chunk after the first is full while bytes are there; only the last one holds the rest.
  std::vector<std::size_t> sizes, expected = {1};
  std::string data;
  for (const auto& c : gate->chunks) {
    sizes.push_back(c.size());
    if (sizes.size() > 1) data += c;
  }
  for (std::size_t left = written; left > 0; left -= std::min(left, OUTPUT_READ_SIZE))
    expected.push_back(std::min(left, OUTPUT_READ_SIZE));
  EXPECT_EQ(sizes, expected);
  EXPECT_TRUE(data == want.substr(0, written));
}

TEST(OutputReader, split_request_on_a_real_pty_is_answered_after_its_last_byte) {
  // The test holds the slave side itself, so it decides exactly where the reads split.
  auto pair = platform::open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  termios raw{};
  ASSERT_EQ(::tcgetattr(pair->slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pair->slave.get(), TCSANOW, &raw), 0);
  auto out = qor::testing::OutputCollector::make();
  auto writer = std::make_shared<PtyWriter>(*platform::dup_fd(pair->master.get()));
  auto handle = start_output_reader_on(PtyReader(*platform::dup_fd(pair->master.get())), writer,
                                       out->callback());
  int slave = pair->slave.get();
  ASSERT_TRUE(platform::write_all_fd(slave, "one\x1b", 4).has_value());
  ASSERT_TRUE(out->wait_for("one\x1b"));
  ::fcntl(slave, F_SETFL, O_NONBLOCK);
  char buf[16];
  EXPECT_EQ(::read(slave, buf, sizeof buf), -1) << "no reply before the request is complete";
  ASSERT_TRUE(platform::write_all_fd(slave, "[6ntwo", 6).has_value());
  ASSERT_TRUE(out->wait_for("[6ntwo"));
  ::fcntl(slave, F_SETFL, 0);
  std::string reply;
  while (reply.size() < CURSOR_REPLY.size()) {
    ssize_t n = ::read(slave, buf, CURSOR_REPLY.size() - reply.size());
    ASSERT_GT(n, 0);
    reply.append(buf, n);
  }
  EXPECT_EQ(reply, CURSOR_REPLY);
  // Closing the slave ends output, and the reader with it.
  pair->slave.reset();
  EXPECT_TRUE(handle.wait_finished(std::chrono::seconds(20)));
}

// A console whose program reads its input slowly, while it asks for the cursor position again
// and again and large key chunks go in the way the input injector writes them: as much as the
// console takes at once, and the rest a little later through an ordinary write. The program
// must find every key chunk whole, with replies only between chunks, and each reply whole.
TEST(OutputReader, cursor_replies_go_only_between_whole_key_chunks) {
  auto pair = platform::open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  termios raw{};
  ASSERT_EQ(::tcgetattr(pair->slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pair->slave.get(), TCSANOW, &raw), 0);
  auto writer = std::make_shared<PtyWriter>(*platform::dup_fd(pair->master.get()));
  auto handle = start_output_reader_on(PtyReader(*platform::dup_fd(pair->master.get())), writer,
                                       [](std::string_view) {});
  constexpr int CHUNKS = 150;
  std::vector<std::string> chunks;
  for (int i = 0; i < CHUNKS; ++i) {
    std::string c = "<" + std::to_string(i) + ":";
    c.resize(4000, static_cast<char>('a' + i % 26));
    c += ">";
    chunks.push_back(std::move(c));
  }
  std::atomic<bool> done{false};
  const int slave = pair->slave.get();
  // The program: asks every millisecond or so, and reads a little at a time.
  std::thread asker([&] {
    while (!done.load()) {
      (void)platform::write_all_fd(slave, "\x1b[6n", 4);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  std::mutex input_mu;
  std::string input;
  std::thread program([&] {
    char buf[512];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < until) {
      pollfd pfd{slave, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      ssize_t n = ::read(slave, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(input_mu);
        input.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  std::size_t begun = 0;
  for (const auto& c : chunks) {
    std::size_t n = 0;
    while (true) {
      auto got = writer->try_write_now(c);
      if (got) {
        n = *got;
        break;
      }
      std::this_thread::yield();
    }
    if (n == c.size()) continue;
    if (n > 0) ++begun;
    // The hand-over to the injector's thread, widened: a reply must not slip in here.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(writer->write(std::string_view(c).substr(n)).has_value());
  }
  // Every key byte, and whatever replies the console took on the way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A chunk's last byte, ">", appears nowhere else: once there are as many as chunks, all is in.
  const auto ends_in = [&] {
    std::lock_guard lock(input_mu);
    return static_cast<int>(std::count(input.begin(), input.end(), '>'));
  };
  while (std::chrono::steady_clock::now() < deadline && ends_in() < CHUNKS)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done.store(true);
  asker.join();
  program.join();
  EXPECT_GT(begun, 0u) << "no chunk went in only in part: the case was not made";
  std::size_t at = 0, replies = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    while (input.compare(at, CURSOR_REPLY.size(), CURSOR_REPLY) == 0) {
      at += CURSOR_REPLY.size();
      ++replies;
    }
    ASSERT_EQ(input.compare(at, chunks[i].size(), chunks[i]), 0)
        << "key chunk " << i << " is not whole at byte " << at << ": " << input.substr(at, 64);
    at += chunks[i].size();
  }
  while (input.compare(at, CURSOR_REPLY.size(), CURSOR_REPLY) == 0) {
    at += CURSOR_REPLY.size();
    ++replies;
  }
  EXPECT_EQ(at, input.size()) << "only whole replies follow the keys";
  EXPECT_GT(replies, 0u);
  pair->slave.reset();
  EXPECT_TRUE(handle.wait_finished(std::chrono::seconds(20)));
}

// A program that asks for the cursor position 100,000 times and never reads its input: the
// replies the console cannot take wait or are dropped, with a line saying so, and the reader
// goes on reading, so everything the program writes afterwards still comes out; once the
// program's side hangs up, the reader ends although replies still wait.
TEST(OutputReader, a_program_that_never_reads_its_replies_does_not_stop_its_output) {
  auto pair = platform::open_pty(24, 80);
  ASSERT_TRUE(pair.has_value());
  termios raw{};
  ASSERT_EQ(::tcgetattr(pair->slave.get(), &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(pair->slave.get(), TCSANOW, &raw), 0);
  std::mutex lines_mu;
  std::vector<std::string> lines;
  auto previous = platform::set_diag_sink([&](const std::string& line) {
    std::lock_guard lock(lines_mu);
    lines.push_back(line);
  });
  auto out = qor::testing::OutputCollector::make();
  auto writer = std::make_shared<PtyWriter>(*platform::dup_fd(pair->master.get()));
  auto handle = start_output_reader_on(PtyReader(*platform::dup_fd(pair->master.get())), writer,
                                       out->callback());
  std::string asks;
  for (int i = 0; i < 100000; ++i) asks += "\x1b[6n";
  asks += "AFTER";
  // Written without waiting for ever: a reader that stopped would leave the rest unwritten.
  ::fcntl(pair->slave.get(), F_SETFL, O_NONBLOCK);
  std::size_t sent = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + std::chrono::seconds(60);
  while (sent < asks.size() && std::chrono::steady_clock::now() < until) {
    ssize_t n = ::write(pair->slave.get(), asks.data() + sent, asks.size() - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    pollfd pfd{pair->slave.get(), POLLOUT, 0};
    (void)::poll(&pfd, 1, 100);
  }
  EXPECT_EQ(sent, asks.size()) << "the output stopped";
  EXPECT_TRUE(out->wait_for("AFTER"));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  pair->slave.reset();
  EXPECT_TRUE(handle.wait_finished(std::chrono::seconds(20)));
  platform::set_diag_sink(previous);
  std::lock_guard lock(lines_mu);
  const auto dropped = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("PTY_REPLIES_DROPPED: ", 0) == 0;
  });
  // It says what happened, not a guess about the program.
  for (const auto& l : lines) {
    if (l.rfind("PTY_REPLIES_DROPPED: ", 0) != 0) continue;
    EXPECT_EQ(l, fmt::format("PTY_REPLIES_DROPPED: {} cursor-position replies wait for the "
                             "console's input; later ones are dropped",
                             PtyWriter::REPLY_QUEUE));
  }
  // One line for the episode, or one a second while the console takes a little now and then.
  EXPECT_GE(dropped, 1);
  EXPECT_LE(dropped, 1 + seconds.count());
}

}  // namespace
}  // namespace qor::term
