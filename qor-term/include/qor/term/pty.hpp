#pragma once
// One program running in one pseudo-console. Each piece (input writer, console, child, killer,
// output stream) sits behind its own lock, so writing, resizing, waiting and killing never wait
// for each other.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/platform/fd.hpp"
#include "qor/platform/io_error.hpp"
#include "qor/platform/process.hpp"

namespace qor::term {

// The size of a console (pixel sizes are always 0).
struct PtySize {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
};

// The program to start, with entries set on top of our own environment.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
};

// What a wait gives: the exit status, or 128 + the signal number.
struct ExitStatus {
  std::uint32_t code = 0;
};

// The error of the console layer; `message()` is the operator text.
struct PtyError {
  enum class Kind { Open, Spawn, Io, ReaderTaken };
  Kind kind = Kind::Io;
  std::string detail;  // the inner error's text

  std::string message() const;
  static PtyError open(std::string d) { return {Kind::Open, std::move(d)}; }
  static PtyError spawn(std::string d) { return {Kind::Spawn, std::move(d)}; }
  static PtyError io(const platform::IoError& e) { return {Kind::Io, e.message()}; }
  static PtyError reader_taken() { return {Kind::ReaderTaken, {}}; }
};

template <class T>
using PtyResult = std::expected<T, PtyError>;

// The console's input stream. Its lock is held for every whole input chunk, so nothing lands in
// the middle of one; the output reader's cursor-position replies go only between whole chunks.
// A reply never waits for the console: what it does not take at once waits in a short queue and
// goes out as soon as it takes input (at the next chunk, or when the reader looks again).
class PtyWriter {
 public:
  // Replies waiting at most; further ones are dropped (one diagnostic line per such episode, one
  // a second at most).
  static constexpr std::size_t REPLY_QUEUE = 64;

  explicit PtyWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte, waiting for room, under the lock. A reply already begun is ended first,
  // and waiting replies go along where the console takes them at once.
  PtyResult<void> write(std::string_view bytes);
  // Writes `count` replies (each the same text) after those waiting, as far as the console takes
  // them at once (nothing while a chunk holds the lock or is begun); the rest wait in the queue
  // as far as it has room. Never waits; the number of replies dropped.
  std::size_t offer_replies(std::string_view reply, std::size_t count);
  // Writes waiting replies that the console takes at once (not while a chunk holds the lock or
  // is begun); never waits. True when no reply waits any more. A failed write drops them.
  bool flush_replies();
  bool replies_waiting() const;
  // Writes what the console takes at once, without waiting for the lock or for room: how many
  // bytes went in, or nullopt when another write holds the lock or the write failed (nothing
  // went in then; the caller's ordinary write reports the matter). A chunk that went in only in
  // part is begun: no reply goes in until a write() brings its rest (or abandon_rest says it
  // will not come).
  std::optional<std::size_t> try_write_now(std::string_view bytes);
  void abandon_rest();

 private:
  // Under mutex_ (and replies_mutex_ inside it): writes what waits as far as the console takes.
  bool flush_locked();

  std::mutex mutex_;  // held for a whole chunk
  platform::UniqueFd fd_;
  bool chunk_begun_ = false;  // under mutex_

  // Taken alone or inside mutex_, never the other way round.
  mutable std::mutex replies_mutex_;
  std::string reply_;        // the text of every waiting reply
  std::size_t replies_ = 0;  // whole replies waiting
  std::string reply_rest_;   // the end of a reply that went in only in part
  bool dropping_ = false;    // replies were dropped since the queue was last empty
  std::chrono::steady_clock::time_point last_told_{};
};

// The console's output stream; it owns its descriptor, so releasing the session never closes it
// under the thread reading it.
class PtyReader {
 public:
  PtyReader() = default;
  // `end` (optional) becomes readable or hung up once the session's program has ended.
  explicit PtyReader(platform::UniqueFd fd, platform::UniqueFd end = {})
      : fd_(std::move(fd)), end_(std::move(end)) {}
  // Up to `len` bytes; 0 at end of output, which comes at the latest shortly after the program
  // has ended, even while a process that left its session still holds the console.
  platform::IoResult<std::size_t> read(char* buf, std::size_t len);
  // Up to `len` bytes of what is there already, without waiting; 0 when nothing is.
  platform::IoResult<std::size_t> read_ready(char* buf, std::size_t len);

 private:
  platform::UniqueFd fd_;
  platform::UniqueFd end_;
};

class PtySession {
 public:
  // Opens a console of `size`, starts the command in it, and keeps only the controlling side.
  static PtyResult<std::shared_ptr<PtySession>> spawn(PtyCommand cmd, PtySize size);

  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  // The last holder's release kills the program (with its process group and session) and reaps
  // it, so no session leaves a running program or a zombie behind.
  ~PtySession();

  PtyResult<void> write(std::string_view bytes) { return writer_->write(bytes); }
  PtyResult<void> resize(PtySize size);
  std::optional<std::uint32_t> pid() const { return pid_; }
  // Asks for termination of the program and every process group of its session; never fails
  // and never waits behind a wait.
  void kill();
  // Asks the same processes to end (SIGTERM), leaving them a moment before the kill() that must
  // follow: until that kill the program is not reaped (a wait that finds it ended waits for the
  // kill, within a bound), so the kill still reaches its group and session.
  void terminate();
  // The kill() of every process group of the program's session that leaves the program
  // unreaped, so that a later sweep or kill still reaches what of its session forked out of the
  // groups this one found. A kill() must follow.
  void sweep();
  // True once the program has ended and nothing else runs in its session.
  bool ended() const;
  // Blocks until the program ends; only the child's lock is held meanwhile.
  PtyResult<ExitStatus> wait();
  // The output stream the first time, ReaderTaken afterwards.
  PtyResult<PtyReader> take_reader();
  std::shared_ptr<PtyWriter> writer() const { return writer_; }

 private:
  PtySession() = default;

  std::optional<std::uint32_t> pid_;
  std::shared_ptr<PtyWriter> writer_;
  std::mutex master_mutex_;
  platform::UniqueFd master_;
  std::mutex child_mutex_;
  platform::ChildProcess child_;
  mutable std::mutex killer_mutex_;
  platform::ProcessKiller killer_;
  std::mutex reader_mutex_;
  std::optional<PtyReader> reader_;
  // Closed once the program has been reaped: tells the output reader that the end has come.
  std::mutex end_mutex_;
  platform::UniqueFd end_signal_;
};

// Resolves the program text, puts the resolved prefix arguments before `args`, and starts it.
// `env` is applied in ascending order of name.
PtyResult<std::shared_ptr<PtySession>> spawn_pty_command(
    const std::string& program, const std::vector<std::string>& args, PtySize size,
    const std::optional<std::string>& cwd, std::vector<std::pair<std::string, std::string>> env);

}  // namespace qor::term
