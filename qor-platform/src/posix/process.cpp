#include "qor/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "qor/platform/children.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/launch.hpp"
#include "qor/platform/process_identity.hpp"

namespace qor::platform {
namespace detail {
struct ChildState {
  ChildState(pid_t p, bool leader) : pid(p), session_leader(leader) {}
  const pid_t pid;
  // Started with setsid: the child leads its own session and process group.
  const bool session_leader;
  // Guards the reap and every signal: a kill checks `reaped` under it, so it can never reach a
  // pid the kernel has handed to another process.
  std::mutex mutex;
  bool reaped = false;
  std::uint32_t code = 0;
};
}  // namespace detail

namespace {

std::uint32_t code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

// Takes the exit status of a child already known to have ended. Caller holds the mutex.
IoResult<std::uint32_t> reap_locked(detail::ChildState& s) {
  if (s.reaped) return s.code;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return io_fail(IoError::from_errno(errno, "wait for child"));
  s.code = code_of(status);
  s.reaped = true;
  unregister_owned_child(s.pid);
  return s.code;
}

// What the child reports through the error pipe when it cannot reach exec.
struct ExecFailure {
  int stage;  // 0: exec, 1: working directory, 2: terminal setup, 3: stream setup
  int err;
};

[[noreturn]] void child_fail(int fd, int stage) {
  ExecFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Points `target` at `fd` with close-on-exec cleared (dup2 onto itself keeps the flag).
bool place_fd(int fd, int target) {
  if (fd < 0) return true;
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) >= 0;
}

}  // namespace

void ProcessKiller::kill() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  ::kill(state_->pid, SIGKILL);
  if (!state_->session_leader) return;
  // Until the leader is reaped its pid cannot name another process, group or session, so the
  // group and the session it leads are exactly its own: background jobs (nohup among them) die
  // with it.
  ::kill(-state_->pid, SIGKILL);
  for (pid_t member : session_pids(state_->pid))
    if (member != state_->pid) ::kill(member, SIGKILL);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    ChildProcess old(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return;
  int status = 0;
  if (::waitpid(state_->pid, &status, WNOHANG) == state_->pid) state_->reaped = true;
  unregister_owned_child(state_->pid);
}

pid_t ChildProcess::pid() const {
  return state_ ? state_->pid : -1;
}

IoResult<std::uint32_t> ChildProcess::wait() {
  if (!state_) return io_fail(IoError::make(IoKind::InvalidInput, "no child to wait for"));
  {
    std::lock_guard lock(state_->mutex);
    if (state_->reaped) return state_->code;
  }
  // Wait without reaping, so the pid stays ours (a zombie) until the reap below runs under the
  // mutex that kills take.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return io_fail(IoError::from_errno(errno, "wait for child"));
  std::lock_guard lock(state_->mutex);
  return reap_locked(*state_);
}

IoResult<std::optional<std::uint32_t>> ChildProcess::try_wait() {
  if (!state_) return io_fail(IoError::make(IoKind::InvalidInput, "no child to wait for"));
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return std::optional<std::uint32_t>(state_->code);
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return io_fail(IoError::from_errno(errno, "poll child"));
  if (info.si_pid == 0) return std::optional<std::uint32_t>();
  auto code = reap_locked(*state_);
  if (!code) return io_fail(code.error());
  return std::optional<std::uint32_t>(*code);
}

IoResult<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return io_fail(IoError::from_errno(errno, "create pipe"));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

IoResult<void> write_all_fd(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (n == 0) return io_fail(IoError::write_zero());
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string find_in_path(const std::string& name) {
  if (name.empty()) return name;
  auto found = resolve_program(name);
  return found ? *found : name;
}

namespace {

bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// exec takes C strings: a NUL would cut a string short, and "=" in a name would set another
// variable than the one asked for.
IoResult<void> check_spec(const ProcessSpec& spec) {
  auto bad = [](std::string text) { return io_fail(IoError::make(IoKind::InvalidInput, text)); };
  if (holds_nul(spec.program)) return bad("the program name holds a NUL byte");
  for (std::size_t i = 0; i < spec.args.size(); ++i)
    if (holds_nul(spec.args[i])) return bad(fmt::format("argument {} holds a NUL byte", i + 1));
  if (spec.cwd && holds_nul(*spec.cwd)) return bad("the working directory holds a NUL byte");
  for (const auto& [name, value] : spec.env) {
    if (name.empty()) return bad("an environment variable has an empty name");
    if (holds_nul(name)) return bad("an environment variable name holds a NUL byte");
    if (name.find('=') != std::string::npos)
      return bad(fmt::format("the environment variable name \"{}\" holds \"=\"", name));
    if (holds_nul(value))
      return bad(fmt::format("the value of the environment variable {} holds a NUL byte", name));
  }
  return {};
}

}  // namespace

IoResult<ChildProcess> spawn_process(const ProcessSpec& spec) {
  if (auto ok = check_spec(spec); !ok) return io_fail(ok.error());
  // Everything the child needs is built here: after fork only async-signal-safe calls run.
  std::vector<std::string> env = environment_entries();
  for (const auto& [name, value] : spec.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = spec.program;
  std::vector<std::string> args_store;
  args_store.reserve(spec.args.size() + 1);
  args_store.push_back(program);
  for (const auto& a : spec.args) args_store.push_back(a);
  std::vector<char*> argv;
  argv.reserve(args_store.size() + 1);
  for (auto& a : args_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  const char* cwd = spec.cwd ? spec.cwd->c_str() : nullptr;
  auto errpipe = make_pipe();
  if (!errpipe) return io_fail(errpipe.error());
  const int errfd = errpipe->write.get();
  sigset_t all, old;
  sigfillset(&all);
  // Block signals across fork so no handler of ours runs in the child before exec.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction sa {};
      sa.sa_handler = SIG_DFL;
      ::sigaction(sig, &sa, nullptr);  // ignored signals would survive exec (SIGPIPE above all)
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (spec.controlling_tty >= 0) {
      if (::setsid() < 0 || ::ioctl(spec.controlling_tty, TIOCSCTTY, 0) < 0) child_fail(errfd, 2);
      for (int target = 0; target < 3; ++target)
        if (!place_fd(spec.controlling_tty, target)) child_fail(errfd, 3);
    } else {
      if (!place_fd(spec.stdin_fd, 0) || !place_fd(spec.stdout_fd, 1) ||
          !place_fd(spec.stderr_fd, 2))
        child_fail(errfd, 3);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) child_fail(errfd, 1);
    // Whatever descriptor someone forgot to mark close-on-exec, the child does not get it.
    if (errfd > 3) ::close_range(3, static_cast<unsigned>(errfd - 1), 0);
    ::close_range(static_cast<unsigned>(errfd + 1), UINT_MAX, 0);
    ::execve(argv[0], argv.data(), envp.data());
    child_fail(errfd, 0);
  }
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return io_fail(IoError::from_errno(fork_errno, "fork"));
  register_owned_child(pid);
  auto state = std::make_shared<detail::ChildState>(pid, spec.controlling_tty >= 0);
  errpipe->write.reset();

  ExecFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n =
        ::read(errpipe->read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return ChildProcess(std::move(state));
  {
    std::lock_guard lock(state->mutex);
    (void)reap_locked(*state);
  }
  if (got < sizeof failure) return io_fail(IoError::make(IoKind::Other, "child setup failed"));
  switch (failure.stage) {
    case 1:
      return io_fail(IoError::from_errno(failure.err, "cannot enter " + *spec.cwd));
    case 2:
      return io_fail(IoError::from_errno(failure.err, "cannot attach the terminal"));
    case 3:
      return io_fail(IoError::from_errno(failure.err, "cannot set up standard streams"));
    default:
      return io_fail(IoError::from_errno(failure.err));
  }
}

}  // namespace qor::platform
