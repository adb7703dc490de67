// Process identity read from /proc, and the checked kill of a process or tree. Where pidfds
// exist, the check and the signal reach one process for sure.

#include "qor/platform/process_identity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include <fmt/format.h>

#include "qor/platform/fd.hpp"
#include "qor/platform/text.hpp"

namespace qor::platform {

// Reads until end of file rather than trusting a size, since /proc files report a size of zero.
// Nullopt stands for a failed open, a failed read and a file over 1 MiB alike, so callers can't
// tell a vanished process from an unreadable one.
std::optional<std::string> read_small_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is checked after the append, so exactly 1048576 bytes still pass and one more byte
    // fails the whole read instead of cutting the text short.
    if (out.size() > (1u << 20)) return std::nullopt;
  }
}

namespace {

// The whole text has to be the number: "12" gives 12, while "", "12x", "12\n" and a value too
// large for T give nullopt. A leading minus parses when T is signed; a leading plus never does.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The Uid line lists several ids and the first is the real one: "\nUid:\t1000\t0" gives 1000. The
// newline in the search text ties the match to the start of a line, and 5 is the length of that
// text.
std::optional<uid_t> real_uid_of(pid_t pid) {
  auto status = read_small_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + 5);
  while (!rest.empty() && is_ascii_blank(rest.front())) rest.remove_prefix(1);
  auto end = rest.find_first_of(" \t\n");
  return parse_decimal<uid_t>(rest.substr(0, end));
}

// Gives a descriptor or -1 with errno set. A build without the system call number reports ENOSYS
// just as an old kernel does, so signal_checked needs a single test to choose its fallback.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// A signal to the process `expected` names, when it still passes `allow`. Through a pidfd the
// check and the signal reach one process for sure; without pidfds the check comes right before.
bool signal_checked(const ProcessIdentity& expected, int sig, const KillCheck& allow) {
  // The descriptor is opened before the identity is read. If the pid was reused earlier, the start
  // time below differs; if it is reused later, the descriptor still names the old process and the
  // signal fails instead of reaching the new one.
  UniqueFd pidfd(pidfd_open(expected.pid));
  if (!pidfd && errno != ENOSYS) return false;  // gone
  auto now = read_process_identity(expected.pid);
  // The pid and start time together identify a process. `allow` gets the identity as it is now,
  // not the one the caller stored, so a changed uid or parent is seen.
  if (!now || now->start_ticks != expected.start_ticks || !allow(*now)) return false;
  if (pidfd) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
#endif
  }
  return ::kill(expected.pid, sig) == 0;
}

// (parent, identity without uid) of every process, from the stat files alone: enough to walk a
// tree, and a third of the reads of list_processes.
std::multimap<pid_t, ProcessIdentity> scan_by_parent();

}  // namespace

// Leaves uid unset, because the stat text doesn't carry it; read_process_identity adds it from the
// status file.
IoResult<ProcessIdentity> parse_proc_stat(std::string_view text) {
  auto bad = [&] { return io_fail(IoError::invalid_data("unreadable process status")); };
  auto open = text.find('(');
  // The name in parentheses may itself hold blanks and parentheses, so it ends at the last ")". In
  // "7 (a) b) S 1 7 7" the name is "a) b" and the fields start at "S".
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return bad();
  ProcessIdentity id;
  auto pid = parse_decimal<pid_t>(trim_blanks(text.substr(0, open)));
  if (!pid) return bad();
  id.pid = *pid;
  // Fields after the name: 3 state, 4 ppid, 5 pgrp, 6 session, ... 22 starttime.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    while (!rest.empty() && is_ascii_blank(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Field number n sits at index n - 3, because splitting starts after the name: starttime, number
  // 22, is fields[19], hence at least 20 fields.
  if (fields.size() < 20 || fields[0].size() != 1) return bad();
  auto ppid = parse_decimal<pid_t>(fields[1]);
  auto pgrp = parse_decimal<pid_t>(fields[2]);
  auto sid = parse_decimal<pid_t>(fields[3]);
  auto start = parse_decimal<std::uint64_t>(fields[19]);
  if (!ppid || !pgrp || !sid || !start) return bad();
  id.state = fields[0][0];
  id.ppid = *ppid;
  id.pgrp = *pgrp;
  id.session = *sid;
  id.start_ticks = *start;
  return id;
}

// Two files are read one after the other, so the process can end in between; that counts as
// NotFound, like a pid that never existed. A stat text that doesn't parse keeps its own
// invalid-data error.
IoResult<ProcessIdentity> read_process_identity(pid_t pid) {
  auto not_found = [&] {
    return io_fail(IoError::make(IoKind::NotFound, fmt::format("no process {}", pid)));
  };
  if (pid <= 0) return not_found();
  auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return not_found();
  auto id = parse_proc_stat(*stat);
  if (!id) return id;
  auto uid = real_uid_of(pid);
  if (!uid) return not_found();
  id->uid = *uid;
  return id;
}

std::vector<ProcessIdentity> list_processes() {
  std::vector<ProcessIdentity> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    // Entries of /proc that aren't processes, such as "self" or "meminfo", fail the decimal parse
    // and are skipped.
    auto pid = parse_decimal<pid_t>(e->d_name);
    if (!pid) continue;
    // A process that ended since the directory was read is left out without an error, so the list
    // is no snapshot of a single moment.
    if (auto id = read_process_identity(*pid)) out.push_back(*id);
  }
  ::closedir(dir);
  return out;
}

namespace {
std::multimap<pid_t, ProcessIdentity> scan_by_parent() {
  std::multimap<pid_t, ProcessIdentity> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    auto pid = parse_decimal<pid_t>(e->d_name);
    if (!pid) continue;
    auto stat = read_small_file(fmt::format("/proc/{}/stat", *pid));
    if (!stat) continue;
    // The uid of these identities isn't filled in, so a check that looks at it needs
    // read_process_identity first. An entry that is its own parent is dropped, as it would form a
    // loop in a tree walk.
    if (auto id = parse_proc_stat(*stat); id && id->pid != id->ppid) out.emplace(id->ppid, *id);
  }
  ::closedir(dir);
  return out;
}
}  // namespace

std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  auto children = scan_by_parent();
  auto [b, e] = children.equal_range(pid);
  for (auto it = b; it != e; ++it) out.push_back(it->second.pid);
  return out;
}

// Walks one scan breadth first, so a parent comes before its children in the result; `pid` itself
// is not in it.
std::vector<pid_t> descendant_pids(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& [parent, id] : scan_by_parent()) children.emplace(parent, id.pid);
  std::vector<pid_t> out;
  // The scan reads processes one by one, and a pid reused meanwhile could make the links circular.
  // `seen` ends the walk then, and keeps the root out of the result.
  std::set<pid_t> seen{pid};
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t parent = todo.front();
    todo.erase(todo.begin());
    auto [b, e] = children.equal_range(parent);
    for (auto it = b; it != e; ++it) {
      if (!seen.insert(it->second).second) continue;
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

// Zombies and dead processes are left out, so a session whose leader has exited but isn't reaped
// can come out empty. ProcessKiller::ended relies on that.
std::vector<ProcessIdentity> session_members(pid_t sid) {
  std::vector<ProcessIdentity> out;
  for (const auto& [parent, id] : scan_by_parent())
    if (id.session == sid && id.state != 'Z' && id.state != 'X') out.push_back(id);
  return out;
}

std::vector<pid_t> session_pids(pid_t sid) {
  std::vector<pid_t> out;
  for (const auto& id : session_members(sid)) out.push_back(id.pid);
  return out;
}

bool is_self_or_ancestor(pid_t pid) {
  pid_t at = ::getpid();
  // Climbs from this process to its parents until the parent is 0. The depth limit ends the climb
  // if changing parents ever led it in a circle.
  for (int depth = 0; at > 0 && depth < 4096; ++depth) {
    if (at == pid) return true;
    auto id = read_process_identity(at);
    if (!id || id->ppid == at) return false;
    at = id->ppid;
  }
  return false;
}

// The suffix goes after the full name, so "a.pid" becomes "a.pid.start" and keeps its extension.
std::filesystem::path start_record_path(const std::filesystem::path& pid_file) {
  return std::filesystem::path(pid_file.native() + ".start");
}

// Writes a temporary file beside the target and renames it over, so a reader finds the old record
// or the new one, never half a number. The pid in the temporary name keeps two processes from
// writing to the same one.
IoResult<void> write_start_record(const std::filesystem::path& pid_file, std::uint64_t ticks) {
  const auto target = start_record_path(pid_file);
  const std::string tmp = fmt::format("{}.{}.tmp", target.native(), ::getpid());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return io_fail(IoError::from_errno(errno, fmt::format("write {}", tmp)));
  const std::string text = std::to_string(ticks);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::unlink(tmp.c_str());
      return io_fail(IoError::from_errno(err, fmt::format("write {}", tmp)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return io_fail(IoError::from_errno(err, fmt::format("write {}", target.string())));
  }
  return {};
}

IoResult<std::optional<std::uint64_t>> read_start_record(const std::filesystem::path& pid_file) {
  const auto path = start_record_path(pid_file);
  // O_NOFOLLOW makes a symbolic link at this path an error, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. A missing record is an empty optional, not a failure.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::uint64_t>();
    return io_fail(IoError::from_errno(errno, fmt::format("read {}", path.string())));
  }
  char buf[32];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_fail(IoError::from_errno(errno, fmt::format("read {}", path.string())));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  auto ticks = parse_decimal<std::uint64_t>(std::string_view(buf, got));
  // The largest 64-bit value has 20 digits, so a full buffer of 32 bytes can't be a plain record.
  // An empty file fails at `!ticks`, before buf[0] is looked at. A trailing newline is refused
  // too; write_start_record adds none.
  if (got == sizeof buf || !ticks || buf[0] == '+' || buf[0] == '-') {
    return io_fail(IoError::invalid_data(
        fmt::format("{} holds no start time (decimal clock ticks)", path.string())));
  }
  return std::optional<std::uint64_t>(*ticks);
}

// Without `start_ticks` the pid's reuse isn't checked. The ancestor test comes last because it
// reads /proc once per level.
bool safe_kill_target(const ProcessIdentity& p, uid_t uid,
                      std::optional<std::uint64_t> start_ticks) {
  if (p.pid <= 1 || p.state == 'Z' || p.state == 'X') return false;
  if (p.uid != uid) return false;
  if (start_ticks && p.start_ticks != *start_ticks) return false;
  return !is_self_or_ancestor(p.pid);
}

// A refused root fails the call, while refused descendants are listed in the report. `killed`
// means SIGKILL was accepted, not that the process has already gone.
IoResult<KillReport> kill_process_tree(pid_t root, bool tree, const KillCheck& allow) {
  auto first = read_process_identity(root);
  if (!first) return io_fail(first.error());
  if (!allow(*first)) {
    return io_fail(IoError::make(IoKind::PermissionDenied,
                                 fmt::format("process {} is not ours to kill", root)));
  }
  KillReport report;
  if (!tree) {
    if (signal_checked(*first, SIGKILL, allow)) report.killed.push_back(root);
    return report;
  }
  // Stop first, so that no member can fork a child we have not seen yet.
  std::map<pid_t, ProcessIdentity> stopped;
  std::set<pid_t> refused;
  if (signal_checked(*first, SIGSTOP, allow)) stopped.emplace(root, *first);
  // A member may fork after the scan but before its stop, so scans repeat until one stops nobody
  // new. If round 0 stops B and B had just forked C, round 1 stops C and round 2 ends the loop.
  // The limit of 64 bounds the work.
  for (int round = 0; round < 64; ++round) {
    bool grew = false;
    const auto children = scan_by_parent();
    std::vector<pid_t> todo{root};
    std::set<pid_t> seen{root};
    while (!todo.empty()) {
      pid_t parent = todo.back();
      todo.pop_back();
      auto [b, e] = children.equal_range(parent);
      for (auto it = b; it != e; ++it) {
        const pid_t pid = it->second.pid;
        if (!seen.insert(pid).second) continue;
        // Queued before the checks, so the walk also goes below members that are already stopped
        // or refused.
        todo.push_back(pid);
        if (stopped.contains(pid) || refused.contains(pid)) continue;
        // The scan may be out of date and has no uid, so the identity is read afresh before
        // `allow` judges it.
        auto found = read_process_identity(pid);
        if (!found || found->ppid != parent) continue;  // gone, or no longer below us
        const ProcessIdentity& c = *found;
        if (c.state == 'Z' || c.state == 'X') continue;
        if (!allow(c)) {
          refused.insert(c.pid);
          continue;
        }
        if (signal_checked(c, SIGSTOP, allow)) {
          stopped.emplace(c.pid, c);
          grew = true;
        }
      }
    }
    if (!grew) break;
  }
  // Killing starts after the stopping rounds are over. Each signal compares the start time again,
  // so a pid reused since its stop is passed over.
  for (const auto& [pid, id] : stopped)
    if (signal_checked(id, SIGKILL, allow)) report.killed.push_back(pid);
  // A member that could not be killed must not stay stopped.
  for (const auto& [pid, id] : stopped) (void)signal_checked(id, SIGCONT, allow);
  report.refused.assign(refused.begin(), refused.end());
  return report;
}

// Builds the argument list for the Windows taskkill command without running it: pid 42 with `tree`
// gives "/PID", "42", "/T", "/F".
std::vector<std::string> taskkill_args(std::uint32_t pid, bool tree) {
  std::vector<std::string> args{"/PID", std::to_string(pid)};
  if (tree) args.push_back("/T");
  args.push_back("/F");
  return args;
}

}  // namespace qor::platform
