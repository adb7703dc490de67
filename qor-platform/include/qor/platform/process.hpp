#pragma once
// Child processes we start and wait for: one spawn routine (posix_spawn, so a start neither
// copies the daemon nor waits on a fork lock), a child handle that reaps exactly once, and a
// separate termination handle that never waits behind a wait in progress. A child is listed in the
// owned children registry from its start until its exit status is taken, so nobody else reaps it.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/platform/fd.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::platform {

// What to start. `program` is used as given (no PATH search); the environment is ours with
// `env` entries set on top.
struct ProcessSpec {
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  // Descriptors for the child's standard streams; -1 keeps ours.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // When set, the child starts a new session with this terminal as its controlling terminal and
  // as all three standard streams (the stream fields above are then ignored).
  int controlling_tty = -1;
};

namespace detail {
struct ChildState;
}

// Terminates the child it was made from, unless that child has already been reaped (so a
// recycled pid is never hit).
class ProcessKiller {
 public:
  ProcessKiller() = default;
  explicit ProcessKiller(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
  // SIGKILL; the result is not reported. A child started on a terminal (leader of its own
  // session) is killed with every process group of its session, each with one group kill.
  void kill() const;
  // The same SIGKILL, leaving a held reap held: an end that looks again for what of the session
  // still runs (forked meanwhile into a group of its own) sweeps it again, and only its last
  // kill() lets the child be reaped.
  void sweep() const;
  // The same with SIGTERM, and SIGCONT after it so that a stopped program sees it: the polite
  // request that a kill may follow.
  void terminate() const;
  // From now on the child is reaped only after a kill() went to it (a wait that finds it ended
  // waits for that kill, at most a bound, then sends it itself): until then its pid, group and
  // session still name only its own processes, so a kill after a grace reaches the group even
  // when the child itself died early in it.
  void hold_reap() const;
  // True once the child has ended and, for a child started on a terminal, no process of its
  // session runs any more (the kill would reach nothing).
  bool ended() const;

 private:
  std::shared_ptr<detail::ChildState> state_;
};

// A started child. The exit code is the exit status, or 128 + the signal number.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(std::shared_ptr<detail::ChildState> s) : state_(std::move(s)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child nobody waited for is left to run; it leaves the registry since nobody waits now.
  ~ChildProcess();

  explicit operator bool() const { return state_ != nullptr; }
  pid_t pid() const;
  // Blocks until the child ends and reaps it; later calls give the same code.
  IoResult<std::uint32_t> wait();
  // The exit code when the child has ended (reaping it), nullopt while it runs.
  IoResult<std::optional<std::uint32_t>> try_wait();
  ProcessKiller killer() const { return ProcessKiller(state_); }

 private:
  std::shared_ptr<detail::ChildState> state_;
};

// Starts the program. A program, argument, working directory, variable name or value holding a
// NUL, and a variable name that is empty or holds "=", fail with IoKind::InvalidInput before
// anything starts. A failure to run it (missing file, no permission, bad working directory)
// is reported here, after the failed child has been reaped.
IoResult<ChildProcess> spawn_process(const ProcessSpec& spec);

// A pipe whose two ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
IoResult<Pipe> make_pipe();

// Writes every byte, retrying after interruptions and short writes.
IoResult<void> write_all_fd(int fd, const void* data, std::size_t len);

// The program's path when `name` holds no "/": the first executable regular file of that name
// in the directories of PATH; `name` itself otherwise (or when nothing is found).
std::string find_in_path(const std::string& name);

}  // namespace qor::platform
