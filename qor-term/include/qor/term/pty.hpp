#pragma once
// One program running in one pseudo-console. Each piece (input writer, console, child, killer,
// output stream) sits behind its own lock, so writing, resizing, waiting and killing never wait
// for each other.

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

// The console's input stream. Its lock orders whole input chunks against the output reader's
// cursor-position replies, so neither lands in the middle of the other.
class PtyWriter {
 public:
  explicit PtyWriter(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte, then flushes, under the lock.
  PtyResult<void> write(std::string_view bytes);
  // Writes `reply` `count` times back to back and flushes once, under the lock; failures are
  // not reported (nobody could act on them).
  void write_repeated(std::string_view reply, std::size_t count);
  // Writes what the console takes at once, without waiting for the lock or for room: how many
  // bytes went in, or nullopt when another write holds the lock or the write failed (nothing
  // went in then; the caller's ordinary write reports the matter).
  std::optional<std::size_t> try_write_now(std::string_view bytes);

 private:
  std::mutex mutex_;
  platform::UniqueFd fd_;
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
  // Asks for termination of the program, its process group and the rest of its session; never
  // fails and never waits behind a wait.
  void kill();
  // Asks the same processes to end (SIGTERM), leaving them a moment before a kill.
  void terminate();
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
  std::mutex killer_mutex_;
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
