// Process liveness on Linux: a signal-0 probe plus the state letter of /proc/PID/stat, so a
// zombie counts as gone. A pid that kill() would read as a group is never passed to it.

#include "qor/platform/liveness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "qor/platform/children.hpp"
#include "qor/platform/fd.hpp"

namespace qor::platform {
namespace {

// A pid that kill() would read as a process group or as "every process" must never reach it.
bool usable_pid(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// The state letter of /proc/PID/stat: the field after the command name in parentheses (the
// name may itself hold parentheses and spaces, so look for the last one).
char proc_state(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return '\0';
  char buf[512];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return '\0';
  std::string_view s(buf, static_cast<std::size_t>(n));
  auto close = s.rfind(')');
  if (close == std::string_view::npos || close + 2 >= s.size()) return '\0';
  return s[close + 2];
}

}  // namespace

bool pid_alive(std::uint32_t pid) {
  if (!usable_pid(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char state = proc_state(pid);
  return state != 'Z' && state != 'X';
}

void reap_process(std::uint32_t pid) {
  if (!usable_pid(pid)) return;
  if (is_owned_child(static_cast<pid_t>(pid))) return;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace qor::platform
