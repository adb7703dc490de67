// Starting programs on Linux: detached starts through fork (a new session where asked), with
// an intermediate child reporting each failed step on a pipe, and captured short runs. What runs
// between fork and exec is async-signal-safe only.

#include "qor/platform/launch.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "qor/platform/children.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/local_socket.hpp"

// Starts programs by fork and execve, either detached, where the caller gets only a pid, or run to
// their end with their output collected. make_image prepares path, arguments and environment
// before the fork. A close-on-exec report pipe then links child and parent: a failed step writes a
// Report, a successful exec just closes the pipe, so read_reports ends either way and step_error
// words the failure. The child forked directly by the parent is entered with register_owned_child
// after the fork and taken out once it has been waited for.
extern char** environ;

namespace qor::platform {
namespace {

// What a forked helper tells the parent through the report pipe; 8 bytes, so each write is
// atomic on a pipe.
enum Tag : std::int32_t {
  // The one report that is no failure: its value is a pid, while the other tags carry an errno.
  TAG_PID = 1,
  // Also sent when setpgid fails for DetachMode::NewGroup.
  TAG_SETSID = 2,
  TAG_FORK = 3,
  TAG_PRIVILEGE = 4,
  TAG_EXEC = 5,
  TAG_SETUP = 6,
};
// Travels as raw bytes between a process and its own fork, so both ends share the layout.
struct Report {
  std::int32_t tag;
  std::int32_t value;
};

// Async-signal-safe: used between fork and exec.
void report(int fd, std::int32_t tag, std::int32_t value) {
  Report r{tag, value};
  const char* p = reinterpret_cast<const char*>(&r);
  std::size_t left = sizeof r;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Ends with _exit, not exit: the child is a copy of the parent, and exit would run the parent's
// exit handlers and flush its buffered output a second time.
[[noreturn]] void fail_child(int fd, std::int32_t tag, int err) {
  report(fd, tag, err);
  ::_exit(127);
}

// A descriptor at 3 or above, so that stdio redirection in a child never lands on it.
IoResult<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() >= 3) return fd;
  // A low number turns up when the process itself runs with a closed stdio descriptor. Were the
  // descriptor 0, dup2(0, 0) would do nothing and leave close-on-exec set, so the program would
  // start without its input. The old descriptor closes with `fd`.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return io_fail_errno(errno);
  return UniqueFd(moved);
}

IoResult<std::pair<UniqueFd, UniqueFd>> cloexec_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return io_fail_errno(errno);
  // Both ends get an owner before either is moved up, so a failure below closes them both.
  UniqueFd r(p[0]), w(p[1]);
  auto r3 = above_stdio(std::move(r));
  if (!r3) return io_fail(r3.error());
  auto w3 = above_stdio(std::move(w));
  if (!w3) return io_fail(w3.error());
  return std::pair{std::move(*r3), std::move(*w3)};
}

IoResult<UniqueFd> open_dev_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return io_fail(IoError::from_errno(errno, "/dev/null"));
  return above_stdio(UniqueFd(fd));
}

// Everything a child needs, built before fork so that the child only makes system calls.
struct ExecImage {
  std::string path;
  std::vector<std::string> storage;
  // Points into `storage`, as envp points into env_storage. Moving an image keeps those strings
  // where they are; a copy would have pointers into the image it was copied from.
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  // Tells an environment given as empty from none given, which means our own `environ`.
  bool own_env = false;
  // Used only when close_range fails and the descriptors are walked one by one.
  unsigned max_fd = 1024;

  char* const* env() const { return own_env ? const_cast<char* const*>(envp.data()) : environ; }
};

IoResult<ExecImage> make_image(const std::string& program, const std::vector<std::string>& args,
                               const std::optional<std::vector<std::string>>& env) {
  // Resolved ahead of the fork, since the search allocates memory and takes the environment mutex.
  // A name that is not found fails here before any process exists.
  auto path = resolve_program(program);
  if (!path) return io_fail(path.error());
  ExecImage img;
  img.path = std::move(*path);
  img.storage.reserve(args.size() + 1);
  img.storage.push_back(program);
  for (const auto& a : args) img.storage.push_back(a);
  // Pointers are taken only after the last push_back, so no reallocation can move the strings
  // under them.
  for (auto& s : img.storage) img.argv.push_back(s.data());
  img.argv.push_back(nullptr);
  if (env) {
    img.own_env = true;
    img.env_storage = *env;
    for (auto& s : img.env_storage) img.envp.push_back(s.data());
    img.envp.push_back(nullptr);
  }
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // Capped at 1048576, so that a huge limit does not make the fallback walk endless.
    img.max_fd = static_cast<unsigned>(std::min<rlim_t>(rl.rlim_cur, 1u << 20));
  }
  return img;
}

// Marks every descriptor from 3 up close-on-exec, so that the report pipe still works until the
// exec and nothing of ours reaches the program.
void cloexec_all_above_stdio(unsigned max_fd) {
  // Fails on a kernel without this call or flag; the loop then marks each number below max_fd,
  // passing over those that are not open.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (unsigned fd = 3; fd < max_fd; ++fd) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// Ignored signals and the blocked mask survive execve, so an ignored SIGPIPE or a mask of ours
// would otherwise reach the program. Signals with handlers get their default back from the exec
// itself.
void reset_signals() {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Drops to the account and verifies that the drop holds and cannot be undone.
int drop_privileges(const UserAccount& who, const gid_t* groups, std::size_t ngroups) {
  // Groups first, then gid, then uid: once the uid is dropped, the process may no longer change
  // the other two. Real, effective and saved ids are all set, since a saved id left at 0 would
  // allow a way back to root.
  if (::setgroups(ngroups, groups) != 0) return errno;
  if (::setresgid(who.gid, who.gid, who.gid) != 0) return errno;
  if (::setresuid(who.uid, who.uid, who.uid) != 0) return errno;
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return errno;
  if (ru != who.uid || eu != who.uid || su != who.uid) return EPERM;
  if (rg != who.gid || eg != who.gid || sg != who.gid) return EPERM;
  // Here success is the failure: if root can be had again, the drop did not hold. For uid 0 the
  // test would mean nothing.
  if (who.uid != 0 && ::setuid(0) == 0) return EPERM;
  return 0;
}

// In a forked child: points 0-2 at `targets` (-1 keeps ours), then runs the image; a failed
// step is reported on `report_fd`. Async-signal-safe.
[[noreturn]] void exec_on_stdio(const ExecImage& img, const std::array<int, 3>& targets,
                                int report_fd) {
  for (int fd = 0; fd < 3; ++fd) {
    if (targets[static_cast<std::size_t>(fd)] >= 0 &&
        ::dup2(targets[static_cast<std::size_t>(fd)], fd) < 0) {
      fail_child(report_fd, TAG_SETUP, errno);
    }
  }
  // Comes after the redirection: the copies dup2 made at 0 to 2 lie below the range and stay open
  // across the exec.
  cloexec_all_above_stdio(img.max_fd);
  reset_signals();
  ::execve(img.path.c_str(), img.argv.data(), img.env());
  // execve returns only when it failed, so no test is needed.
  fail_child(report_fd, TAG_EXEC, errno);
}

// Reads until each write end is closed. The caller must close its own copy first, or this waits
// forever.
IoResult<std::vector<Report>> read_reports(int fd) {
  std::vector<Report> out;
  std::array<char, sizeof(Report)> buf{};
  std::size_t have = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail_errno(errno);
    }
    if (n == 0) break;
    // A report may arrive in pieces: after 5 of its 8 bytes the next read asks for the remaining
    // 3. An incomplete report at the end is dropped.
    have += static_cast<std::size_t>(n);
    if (have == buf.size()) {
      Report r{};
      std::memcpy(&r, buf.data(), sizeof r);
      out.push_back(r);
      have = 0;
    }
  }
  return out;
}

IoResult<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return io_fail(IoError::from_errno(errno, fmt::format("waitpid {}", pid)));
  }
}

IoError step_error(std::int32_t tag, int err, const std::string& program) {
  switch (tag) {
    case TAG_SETSID:
      return IoError::from_errno(err, "detach from the session");
    case TAG_FORK:
      return IoError::from_errno(err, "fork");
    case TAG_PRIVILEGE:
      return IoError::from_errno(err, "drop privileges");
    case TAG_SETUP:
      return IoError::from_errno(err, "prepare the child");
    default:
      return IoError::from_errno(err, fmt::format("cannot start {}", program));
  }
}

// Reads the reports and the intermediate child's end; returns the started pid.
IoResult<pid_t> collect_detached(pid_t mid, UniqueFd reports, const std::string& program) {
  // The read ends before the wait begins, and the wait happens even when the read failed, so the
  // intermediate child does not stay behind as a zombie.
  auto got = read_reports(reports.get());
  auto status = wait_child(mid);
  unregister_owned_child(mid);
  if (!got) return io_fail(got.error());
  pid_t pid = -1;
  // The pid comes from the intermediate child and an exec failure from the program's own process,
  // in either order. All reports are gone through, so a failure wins over a pid already seen.
  for (const Report& r : *got) {
    if (r.tag == TAG_PID) {
      pid = r.value;
    } else {
      return io_fail(step_error(r.tag, r.value, program));
    }
  }
  // The intermediate child ended before it could report anything.
  if (pid <= 0) {
    return io_fail(
        IoError::make(IoKind::Other, fmt::format("detached start of {} reported no pid", program)));
  }
  (void)status;
  return pid;
}

}  // namespace

IoResult<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return io_fail(IoError::from_errno(ec.value(), "/proc/self/exe"));
  return p;
}

bool process_is_elevated() {
  return ::geteuid() == 0;
}

IoResult<std::string> resolve_program(const std::string& program) {
  if (program.empty()) {
    return io_fail(IoError::from_errno(ENOENT, "cannot start an empty program name"));
  }
  // A name with a slash is taken as it is, unchecked; a wrong one shows up as an exec failure.
  if (program.find('/') != std::string::npos) return program;
  std::string path = env_var("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  // `<=` lets the empty entry after a trailing colon count: for "/bin:" the second round starts at
  // 5, which is the size, and yields "".
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // Views and appends only: GCC 12 at -O3 reports a false overlap (-Wrestrict) when a short
    // literal is assigned to a std::string here.
    std::string_view dir = std::string_view(path).substr(start, end - start);
    // By convention an empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append(1, '/').append(program);
    struct stat st {};
    // The file type is checked as well, because directories usually pass the X_OK test.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return io_fail(IoError::from_errno(ENOENT, fmt::format("cannot start {}", program)));
}

IoResult<UserAccount> lookup_user(uid_t uid, std::optional<gid_t> gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // ERANGE means that the strings did not fit; the buffer doubles from 16 KiB up to 4 MiB. The
  // fields of pw point into it, which is why they are copied into `acc` below.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return io_fail(IoError::from_errno(rc, fmt::format("look up uid {}", uid)));
  if (found == nullptr) {
    return io_fail(IoError::make(IoKind::NotFound, fmt::format("no user with uid {}", uid)));
  }
  UserAccount acc;
  acc.uid = uid;
  // A gid from the caller replaces the account's primary group, and also goes into the group list
  // below.
  acc.gid = gid.value_or(pw.pw_gid);
  acc.name = pw.pw_name ? pw.pw_name : "";
  acc.home = pw.pw_dir ? pw.pw_dir : "/";
  acc.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  for (;;) {
    int count = n;
    // When the array is too small the call returns -1 and puts the needed number in count: a user
    // in 40 groups fails with 32 and succeeds on the second round with 40.
    if (::getgrouplist(acc.name.c_str(), acc.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // Without a larger count another round would fail in the same way, so this stops an endless
    // loop.
    if (count <= n || count > 65536) {
      return io_fail(
          IoError::make(IoKind::Other, fmt::format("cannot list the groups of {}", acc.name)));
    }
    n = count;
    groups.resize(static_cast<std::size_t>(n));
  }
  acc.groups = std::move(groups);
  return acc;
}

// Forks twice: the intermediate child exits at once and is reaped here, so the program is no child
// of ours and leaves us no zombie. The returned pid therefore cannot be passed to waitpid.
IoResult<pid_t> spawn_detached(const DetachedStart& start) {
  auto img = make_image(start.program, start.args, start.env);
  if (!img) return io_fail(img.error());
  auto null_fd = open_dev_null();
  if (!null_fd) return io_fail(null_fd.error());
  auto pipe = cloexec_pipe();
  if (!pipe) return io_fail(pipe.error());
  auto& [rd, wr] = *pipe;
  std::vector<gid_t> groups;
  if (start.run_as) groups = start.run_as->groups;
  const UserAccount* who = start.run_as ? &*start.run_as : nullptr;
  const int devnull = null_fd->get();
  const int out = wr.get();

  pid_t mid = ::fork();
  if (mid < 0) return io_fail(IoError::from_errno(errno, "fork"));
  if (mid == 0) {
    // Done before the second fork, so the program belongs to the new session without leading it
    // and cannot pick up a controlling terminal by opening one.
    if (start.mode == DetachMode::NewSession && ::setsid() < 0) fail_child(out, TAG_SETSID, errno);
    pid_t grand = ::fork();
    if (grand < 0) fail_child(out, TAG_FORK, errno);
    if (grand == 0) {
      // Done in the last process, unlike setsid, so that the group carries the pid of the program
      // that stays.
      if (start.mode == DetachMode::NewGroup && ::setpgid(0, 0) != 0) {
        fail_child(out, TAG_SETSID, errno);
      }
      for (int target = 0; target < 3; ++target) {
        if (::dup2(devnull, target) < 0) fail_child(out, TAG_SETUP, errno);
      }
      cloexec_all_above_stdio(img->max_fd);
      reset_signals();
      // Last step before the exec, so the setup above still runs with the old rights; from here
      // the program file must be executable for the account.
      if (who != nullptr) {
        if (int err = drop_privileges(*who, groups.data(), groups.size()); err != 0) {
          fail_child(out, TAG_PRIVILEGE, err);
        }
      }
      ::execve(img->path.c_str(), img->argv.data(), img->env());
      fail_child(out, TAG_EXEC, errno);
    }
    // Sent without knowing whether the exec works; collect_detached weighs it against a failure
    // report.
    report(out, TAG_PID, grand);
    ::_exit(0);
  }
  register_owned_child(mid);
  // Our own write end has to go first, or read_reports would never see the end of the pipe.
  wr.reset();
  return collect_detached(mid, std::move(rd), start.program);
}

// Has no time limit: it returns once the captured outputs have ended and the program has exited. A
// descendant that keeps a captured output open holds it up too.
IoResult<ProgramRun> run_program(const std::string& program, const std::vector<std::string>& args,
                                 Stdio in, Stdio out_mode, Stdio err_mode) {
  auto img = make_image(program, args, std::nullopt);
  if (!img) return io_fail(img.error());
  auto null_fd = open_dev_null();
  if (!null_fd) return io_fail(null_fd.error());
  auto rep = cloexec_pipe();
  if (!rep) return io_fail(rep.error());
  std::optional<std::pair<UniqueFd, UniqueFd>> out_pipe, err_pipe;
  if (out_mode == Stdio::Capture) {
    auto p = cloexec_pipe();
    if (!p) return io_fail(p.error());
    out_pipe = std::move(*p);
  }
  if (err_mode == Stdio::Capture) {
    auto p = cloexec_pipe();
    if (!p) return io_fail(p.error());
    err_pipe = std::move(*p);
  }
  auto target_of = [&](Stdio mode, const std::optional<std::pair<UniqueFd, UniqueFd>>& p) {
    // -1 makes exec_on_stdio leave the descriptor as it is.
    if (mode == Stdio::Inherit) return -1;
    if (mode == Stdio::Capture && p) return p->second.get();
    return null_fd->get();
  };
  // Input has no capture form: whatever is not Inherit reads from /dev/null.
  const std::array<int, 3> targets{in == Stdio::Inherit ? -1 : null_fd->get(),
                                   target_of(out_mode, out_pipe), target_of(err_mode, err_pipe)};
  const int report_fd = rep->second.get();

  pid_t pid = ::fork();
  if (pid < 0) return io_fail(IoError::from_errno(errno, "fork"));
  if (pid == 0) {
    exec_on_stdio(*img, targets, report_fd);
  }
  register_owned_child(pid);
  rep->second.reset();
  // With our copies of the write ends open, the reads below would never return 0.
  if (out_pipe) out_pipe->second.reset();
  if (err_pipe) err_pipe->second.reset();

  ProgramRun run;
  auto reports = read_reports(rep->first.get());
  // Drain both outputs together so that neither pipe can fill up and stall the program.
  std::array<pollfd, 2> fds{pollfd{out_pipe ? out_pipe->first.get() : -1, POLLIN, 0},
                            pollfd{err_pipe ? err_pipe->first.get() : -1, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up sets revents without POLLIN; it is read as well, which yields the remaining
      // bytes and then 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // poll passes over negative descriptors, so a finished output drops out while the other
        // goes on.
        fds[i].fd = -1;
      }
    }
  }
  auto status = wait_child(pid);
  unregister_owned_child(pid);
  if (!reports) return io_fail(reports.error());
  // Returns on the first report, if there is one: exec_on_stdio sends failures only.
  for (const Report& r : *reports) return io_fail(step_error(r.tag, r.value, program));
  if (!status) return io_fail(status.error());
  if (WIFEXITED(*status)) {
    run.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    run.signal = WTERMSIG(*status);
  }
  return run;
}

}  // namespace qor::platform

namespace qor::platform {

IoResult<ProgramRun> run_program_bounded(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::string_view input,
                                         std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  // A program that closes its input early must give us EPIPE, not a SIGPIPE.
  ignore_sigpipe();
  auto img = make_image(program, args, std::nullopt);
  if (!img) return io_fail(img.error());
  auto rep = cloexec_pipe();
  auto in_pipe = cloexec_pipe();
  auto out_pipe = cloexec_pipe();
  auto err_pipe = cloexec_pipe();
  for (auto* p : {&rep, &in_pipe, &out_pipe, &err_pipe})
    if (!*p) return io_fail(p->error());
  const std::array<int, 3> targets{in_pipe->first.get(), out_pipe->second.get(),
                                   err_pipe->second.get()};
  const int report_fd = rep->second.get();

  pid_t pid = ::fork();
  if (pid < 0) return io_fail(IoError::from_errno(errno, "fork"));
  if (pid == 0) {
    // A group of its own, so the kill at the deadline reaches whatever it started too.
    if (::setpgid(0, 0) != 0) fail_child(report_fd, TAG_SETUP, errno);
    exec_on_stdio(*img, targets, report_fd);
  }
  register_owned_child(pid);
  rep->second.reset();
  // While we held this read end, a write after the program closed its input would not fail with
  // EPIPE.
  in_pipe->first.reset();
  out_pipe->second.reset();
  err_pipe->second.reset();
  // The report pipe closes at the exec, which comes at once: this read does not wait long.
  auto reports = read_reports(rep->first.get());

  ProgramRun run;
  UniqueFd in = std::move(in_pipe->second);
  // With nothing to send, closing at once gives the program end of input.
  if (input.empty()) in.reset();
  // POLLOUT promises only some room; a blocking write of a long input could sit here past the
  // deadline.
  if (in) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  std::array<UniqueFd*, 2> outs{&out_pipe->first, &err_pipe->first};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  while (in || *outs[0] || *outs[1]) {
    // Rounded up, so that 0.4 ms left counts as 1 and not as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{pollfd{in ? in.get() : -1, POLLOUT, 0},
                              pollfd{outs[0]->get(), POLLIN, 0}, pollfd{outs[1]->get(), POLLIN, 0}};
    int n = ::poll(fds.data(), fds.size(),
                   static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in && fds[0].revents != 0) {
      ssize_t w = ::write(in.get(), input.data(), input.size());
      // The pipe may take only part; the rest waits for the next POLLOUT.
      if (w > 0) input.remove_prefix(static_cast<std::size_t>(w));
      // A program that stops reading its input (EPIPE) gets no more of it.
      if (input.empty() || (w < 0 && errno != EINTR && errno != EAGAIN)) in.reset();
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (!*outs[i] || fds[i + 1].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(outs[i]->get(), buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        outs[i]->reset();
      }
    }
  }
  if (!run.timed_out) {
    // Both outputs ended; the program may still run with them closed. Wait for it, not past
    // the deadline.
    for (;;) {
      int status = 0;
      // WNOHANG returns 0 while the program runs, so the deadline is looked at between tries,
      // about every 5 ms.
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        unregister_owned_child(pid);
        if (!reports) return io_fail(reports.error());
        for (const Report& rp : *reports) return io_fail(step_error(rp.tag, rp.value, program));
        if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
        return run;
      }
      if (r < 0 && errno != EINTR) {
        unregister_owned_child(pid);
        return io_fail(IoError::from_errno(errno, fmt::format("waitpid {}", pid)));
      }
      if (clock::now() >= deadline) {
        run.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Not reaped yet, so the pid and its group are still the child's.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait needs no bound. Output read before the deadline stays
  // in `run`.
  auto status = wait_child(pid);
  unregister_owned_child(pid);
  if (!status) return io_fail(status.error());
  if (WIFSIGNALED(*status)) run.signal = WTERMSIG(*status);
  // A program that exited just before the kill still gives its exit code, alongside timed_out.
  if (WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
  return run;
}

}  // namespace qor::platform
