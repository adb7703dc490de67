#pragma once
// The baseline of the console benchmarks: a bare openpty read loop over `sh -c script`, with no
// session layer in between. Returns the bytes read; `took` is the wall time of the whole run.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>

namespace bench {

// Starts `sh -c script` on a fresh pty (a 24 x 80 console, the child's controlling terminal and
// standard streams); `master` is our end. Returns the child's pid, or -1.
inline pid_t spawn_on_bare_pty(const char* script, int& master) {
  int slave = -1;
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(slave);
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  return pid;
}

inline std::size_t bare_pty_read(const std::string& script,
                                 std::chrono::steady_clock::duration& took) {
  auto start = std::chrono::steady_clock::now();
  int master = -1;
  pid_t pid = spawn_on_bare_pty(script.c_str(), master);
  if (pid < 0) return 0;
  char buf[8192];
  std::size_t got = 0;
  while (true) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  took = std::chrono::steady_clock::now() - start;
  return got;
}

}  // namespace bench
