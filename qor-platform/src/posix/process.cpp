// Child processes on Linux: posix_spawn, a reap under the child's mutex that takes the status
// exactly once, and signals that go to the child only while it is unreaped.

#include "qor/platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The end has begun (hold_reap): the exit status is taken only once a kill has gone to the
  // group and the session, so that they still name our own processes when it goes.
  bool held = false;
  bool killed = false;  // SIGKILL went out since the hold
  std::condition_variable kill_sent;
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

}  // namespace

namespace {

// How long a held reap waits for the kill at most; past it the waiter sends the kill itself.
constexpr auto REAP_HOLD_BOUND = std::chrono::seconds(30);

// Signals the child and, for a session leader, every process group of its session. Caller holds
// the mutex.
void signal_groups_locked(detail::ChildState& s, int sig) {
  if (s.reaped) return;
  ::kill(s.pid, sig);
  if (!s.session_leader) return;
  // Until the leader is reaped its pid cannot name another process, group or session, so the
  // group and the session it leads are exactly its own; a group can hold only processes of the
  // session it was made in, so every group a member is found in is the session's own too. Each
  // goes as a whole: a fork inside a group cannot escape a signal to the group, as it could
  // escape signals sent to the members one by one (background jobs, nohup among them, and an
  // interactive shell's jobs in groups of their own die with it).
  ::kill(-s.pid, sig);
  std::vector<pid_t> groups{s.pid};
  for (const auto& member : session_members(s.pid)) {
    if (std::find(groups.begin(), groups.end(), member.pgrp) != groups.end()) continue;
    groups.push_back(member.pgrp);
    ::kill(-member.pgrp, sig);
  }
}

// Caller holds the mutex.
void signal_locked(detail::ChildState& s, int sig) {
  signal_groups_locked(s, sig);
  if (s.reaped) return;
  if (sig == SIGKILL && s.held) {
    s.killed = true;
    s.kill_sent.notify_all();
  }
}

void signal_child(detail::ChildState& s, int sig) {
  std::lock_guard lock(s.mutex);
  signal_locked(s, sig);
}

// Whether the child has exited (it may be unreaped still). Caller holds the mutex.
bool exited_locked(detail::ChildState& s) {
  if (s.reaped) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT | WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r < 0 || info.si_pid != 0;
}

// A held reap waits for the kill (within its bound, then sends it itself). Caller holds `lock`.
void await_kill_locked(detail::ChildState& s, std::unique_lock<std::mutex>& lock) {
  if (!s.held || s.killed) return;
  s.kill_sent.wait_for(lock, REAP_HOLD_BOUND, [&] { return s.killed; });
  if (!s.killed) signal_locked(s, SIGKILL);
}

}  // namespace

void ProcessKiller::kill() const {
  if (state_) signal_child(*state_, SIGKILL);
}

void ProcessKiller::sweep() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  signal_groups_locked(*state_, SIGKILL);
}

void ProcessKiller::hold_reap() const {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) state_->held = true;
}

bool ProcessKiller::ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  if (!exited_locked(*state_)) return false;
  if (state_->reaped || !state_->session_leader) return true;
  // The leader is a zombie still, so its session's id names only processes of its own.
  return session_pids(state_->pid).empty();
}

void ProcessKiller::terminate() const {
  if (!state_) return;
  signal_child(*state_, SIGTERM);
  signal_child(*state_, SIGCONT);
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
  // A held child is not reaped before what is left of its group had the kill.
  if (state_->held && !state_->killed && exited_locked(*state_)) signal_locked(*state_, SIGKILL);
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
  std::unique_lock lock(state_->mutex);
  await_kill_locked(*state_, lock);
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
  // A held child counts as running until the kill went out.
  if (info.si_pid == 0 || (state_->held && !state_->killed)) return std::optional<std::uint32_t>();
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

namespace {

// The name of a "NAME=VALUE" entry; nullopt for an entry without "=" (nothing can replace it).
std::optional<std::string_view> entry_name(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

// The last mention of each name of `set`, by an open-addressed table of positions (no copy of
// any name): for hundreds of thousands of variables the memory first touched is the cost.
class LastMention {
 public:
  explicit LastMention(const std::vector<std::pair<std::string, std::string>>& set) : set_(set) {
    std::size_t n = 64;
    while (n < set.size() * 2) n *= 2;
    slots_.assign(n, 0);
    mask_ = n - 1;
    for (std::size_t i = 0; i < set.size(); ++i) slots_[slot(set[i].first)] = i + 1;
  }
  // The position of the last mention of `name`, or nullopt.
  std::optional<std::size_t> find(std::string_view name) const {
    const auto at = slots_[slot(name)];
    if (at == 0) return std::nullopt;
    return at - 1;
  }

 private:
  // The slot holding `name`, or the free slot where it would go.
  std::size_t slot(std::string_view name) const {
    std::size_t s = std::hash<std::string_view>{}(name)&mask_;
    while (slots_[s] != 0 && set_[slots_[s] - 1].first != name) s = (s + 1) & mask_;
    return s;
  }
  const std::vector<std::pair<std::string, std::string>>& set_;
  std::vector<std::size_t> slots_;  // position + 1; 0 for a free slot
  std::size_t mask_ = 0;
};

// The child's environment as exec takes it: every "NAME=VALUE" entry in one buffer, each ended
// by a NUL, and where each starts.
struct ChildEnvironment {
  std::string text;
  std::vector<std::size_t> starts;
};

// Our environment without the variables that `set` names, then each of those at its last
// mention, in the order of those mentions (a name given twice counts once, with the later
// value). One pass over each list with a table of the names: a request with hundreds of
// thousands of variables costs about what reading them does.
ChildEnvironment child_environment(const std::vector<std::pair<std::string, std::string>>& set) {
  const LastMention last(set);
  std::vector<std::string> ours = environment_entries();
  ChildEnvironment env;
  std::size_t bytes = 0;
  for (const auto& e : ours) bytes += e.size() + 1;
  for (const auto& [name, value] : set) bytes += name.size() + value.size() + 2;
  env.text.reserve(bytes);
  env.starts.reserve(ours.size() + set.size());
  const auto add = [&](std::string_view name, std::string_view rest) {
    env.starts.push_back(env.text.size());
    env.text.append(name).append(rest);
    env.text.push_back('\0');
  };
  for (const auto& e : ours) {
    auto name = entry_name(e);
    if (name && last.find(*name)) continue;
    add(e, {});
  }
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto& [name, value] = set[i];
    if (*last.find(name) != i) continue;
    env.starts.push_back(env.text.size());
    env.text.append(name).append(1, '=').append(value);
    env.text.push_back('\0');
  }
  return env;
}

// The glibc records behind posix_spawn, destroyed however the start ends.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int actions_rc = ::posix_spawn_file_actions_init(&actions);
  int attr_rc = ::posix_spawnattr_init(&attr);
  SpawnActions() = default;
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (actions_rc == 0) ::posix_spawn_file_actions_destroy(&actions);
    if (attr_rc == 0) ::posix_spawnattr_destroy(&attr);
  }
};

// Every signal at its default in the child, glibc's own two (SIGCANCEL, SIGSETXID) as well:
// sigfillset leaves those out, and posix_spawn would set them to ignored, which the program
// would keep across exec. sigaddset refuses them, so their bits are set by hand.
sigset_t all_signals() {
  sigset_t set;
  ::sigfillset(&set);
  constexpr std::size_t BITS = 8 * sizeof set.__val[0];
  for (int sig : {__SIGRTMIN, __SIGRTMIN + 1}) {
    const auto bit = static_cast<std::size_t>(sig - 1);
    set.__val[bit / BITS] |= 1UL << (bit % BITS);
  }
  return set;
}

// A descriptor at 3 or above keeps clear of the standard streams the child's steps set up.
IoResult<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return io_fail_errno(errno);
  return UniqueFd(moved);
}

// The program's arguments and environment as exec takes them: arrays of pointers into strings
// held here (so it neither moves nor copies).
struct ChildArguments {
  ChildEnvironment env;
  std::vector<char*> envp;
  std::vector<std::string> args_store;
  std::vector<char*> argv;

  explicit ChildArguments(const ProcessSpec& spec) : env(child_environment(spec.env)) {
    envp.reserve(env.starts.size() + 1);
    for (auto at : env.starts) envp.push_back(env.text.data() + at);
    envp.push_back(nullptr);
    args_store.reserve(spec.args.size() + 1);
    args_store.push_back(spec.program);
    for (const auto& a : spec.args) args_store.push_back(a);
    argv.reserve(args_store.size() + 1);
    for (auto& a : args_store) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  ChildArguments(const ChildArguments&) = delete;
  ChildArguments& operator=(const ChildArguments&) = delete;
};

// What the child does between the clone and the exec, and what those steps refer to: the
// terminal's path and the directory to enter, kept open until the child has started.
struct ChildSteps {
  SpawnActions sp;
  bool on_tty = false;
  char tty_path[PATH_MAX] = {};
  UniqueFd dir;
};

// Fills `steps` for `spec`. The steps run in the child in this order, as they always have: the
// terminal, the standard streams, the directory. What can be checked before the child exists is
// checked here, with the text of its step.
IoResult<void> prepare_child_steps(const ProcessSpec& spec, ChildSteps& steps) {
  SpawnActions& sp = steps.sp;
  if (sp.actions_rc != 0) return io_fail(IoError::from_errno(sp.actions_rc, "prepare the child"));
  if (sp.attr_rc != 0) return io_fail(IoError::from_errno(sp.attr_rc, "prepare the child"));
  posix_spawn_file_actions_t* fa = &sp.actions;
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };

  steps.on_tty = spec.controlling_tty >= 0;
  if (steps.on_tty) {
    // A session leader without a terminal that opens one (without O_NOCTTY) makes it its
    // controlling terminal, as TIOCSCTTY would; the slave is opened anew by its name for that.
    if (int err = ::ttyname_r(spec.controlling_tty, steps.tty_path, sizeof steps.tty_path);
        err != 0)
      return io_fail(IoError::from_errno(err, "cannot attach the terminal"));
    step(::posix_spawn_file_actions_addopen(fa, 0, steps.tty_path, O_RDWR, 0));
    step(::posix_spawn_file_actions_adddup2(fa, 0, 1));
    step(::posix_spawn_file_actions_adddup2(fa, 0, 2));
  } else {
    const int fds[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
    for (int target = 0; target < 3; ++target) {
      if (fds[target] < 0) continue;
      if (::fcntl(fds[target], F_GETFD) < 0)
        return io_fail(IoError::from_errno(errno, "cannot set up standard streams"));
      // dup2 onto itself clears close-on-exec here, as it did by hand before.
      step(::posix_spawn_file_actions_adddup2(fa, fds[target], target));
    }
  }
  if (spec.cwd) {
    // Opened here, so a directory that is missing or not one is reported before anything
    // starts; the child only enters it. O_PATH needs no read permission, as chdir needs none.
    UniqueFd opened(::open(spec.cwd->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!opened) return io_fail(IoError::from_errno(errno, "cannot enter " + *spec.cwd));
    auto moved = above_stdio(std::move(opened));
    if (!moved)
      return io_fail(IoError::from_errno(moved.error().os_code, "cannot enter " + *spec.cwd));
    steps.dir = std::move(*moved);
    step(::posix_spawn_file_actions_addfchdir_np(fa, steps.dir.get()));
  }
  // Whatever descriptor someone forgot to mark close-on-exec, the child does not get it.
  step(::posix_spawn_file_actions_addclosefrom_np(fa, 3));

  const sigset_t defaults = all_signals();
  sigset_t none;
  ::sigemptyset(&none);
  step(::posix_spawnattr_setsigdefault(&sp.attr, &defaults));
  step(::posix_spawnattr_setsigmask(&sp.attr, &none));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (steps.on_tty) flags |= POSIX_SPAWN_SETSID;
  step(::posix_spawnattr_setflags(&sp.attr, flags));
  if (rc != 0) return io_fail(IoError::from_errno(rc, "prepare the child"));
  return {};
}

// The error of a start that failed with `rc`. glibc has reaped the failed child already and
// reports only the errno of the step that failed; the steps before the exec that can still fail
// in the child are tried again here, in the child's order, to name the step.
IoError failed_start_error(const ProcessSpec& spec, const ChildSteps& steps, int rc) {
  if (steps.on_tty) {
    UniqueFd probe(::open(steps.tty_path, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!probe) return IoError::from_errno(rc, "cannot attach the terminal");
  }
  if (steps.dir && ::faccessat(steps.dir.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0)
    return IoError::from_errno(rc, "cannot enter " + *spec.cwd);
  // No process could be made at all (the limit on processes).
  if (rc == EAGAIN) return IoError::from_errno(rc, "fork");
  return IoError::from_errno(rc);
}

}  // namespace

IoResult<ChildProcess> spawn_process(const ProcessSpec& spec) {
  if (auto ok = check_spec(spec); !ok) return io_fail(ok.error());
  // The program starts through posix_spawn: a child that shares our memory until its exec
  // (clone with CLONE_VM and CLONE_VFORK), so the start costs the same in a daemon of thousands
  // of threads and a large heap as in a small one, and takes no fork lock. Everything the child
  // needs is built here; between the clone and the exec only glibc's own system calls run.
  const ChildArguments args(spec);
  ChildSteps steps;
  if (auto ok = prepare_child_steps(spec, steps); !ok) return io_fail(std::move(ok.error()));
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args.argv[0], &steps.sp.actions, &steps.sp.attr,
                               args.argv.data(), args.envp.data());
  if (rc != 0) return io_fail(failed_start_error(spec, steps, rc));
  register_owned_child(pid);
  return ChildProcess(std::make_shared<detail::ChildState>(pid, steps.on_tty));
}

}  // namespace qor::platform
