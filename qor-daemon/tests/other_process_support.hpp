// Clients in child processes of a test, so that a pipe sees them as other processes (each with
// its own pid in the connection's credentials). Between fork and exit a child makes only
// async-signal-safe calls: everything it sends is encoded before the fork.

#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qor::testing {

namespace other_process_detail {

// In the child: connects to `path` and sends `out`; -1 when it cannot.
inline int connect_and_send(const sockaddr_un& addr, const std::string& out) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return -1;
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return -1;
  return fd;
}

inline bool contains(const char* in, std::size_t n, const std::string& mark) {
  for (std::size_t i = 0; i + mark.size() <= n; ++i)
    if (std::memcmp(in + i, mark.data(), mark.size()) == 0) return true;
  return false;
}

// In the child: reads `fd` into `in` until one of `marks` appears, the peer closes or 20 s pass.
inline std::size_t read_until(int fd, char* in, std::size_t cap,
                              const std::vector<std::string>& marks) {
  std::size_t got = 0;
  for (int waited = 0; waited < 200 && got < cap; ++waited) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::read(fd, in + got, cap - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    for (const auto& m : marks)
      if (contains(in, got, m)) return got;
  }
  return got;
}

// In the child: closes every descriptor it inherited but `keep` and the standard ones, so that
// it holds no other child's pipe nor any of the test's connections open.
inline void close_inherited(int keep, int keep_too = -1) {
  for (int fd = 3; fd < 65536; ++fd)
    if (fd != keep && fd != keep_too) ::close(fd);
}

inline sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// Reaps our own child, within 25 s, then kills it (it is ours, unreaped).
inline int reap(pid_t child) {
  int status = 0;
  for (int i = 0; i < 2500; ++i) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  (void)::waitpid(child, &status, 0);
  return status;
}

}  // namespace other_process_detail

// Sends `out` on one connection from a child process and returns what came back until one of
// `marks` appeared (or the server closed, or 20 s passed); nothing when the child failed.
inline std::optional<std::string> exchange_in_another_process(
    const std::filesystem::path& path, const std::string& out,
    const std::vector<std::string>& marks) {
  using namespace other_process_detail;
  const sockaddr_un addr = address_of(path);
  int report[2];
  if (::pipe(report) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close_inherited(report[1]);
    const int fd = connect_and_send(addr, out);
    if (fd < 0) _exit(2);
    static char in[1 << 16];
    const std::size_t got = read_until(fd, in, sizeof(in), marks);
    if (::write(report[1], in, got) != static_cast<ssize_t>(got)) _exit(3);
    _exit(0);
  }
  ::close(report[1]);
  std::string back;
  char buf[4096];
  for (int waited = 0; waited < 250;) {
    pollfd p{report[0], POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r <= 0) {
      ++waited;
      continue;
    }
    const auto n = ::read(report[0], buf, sizeof(buf));
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  const int status = reap(child);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return back;
}

// A child process holding `count` connections, each sent `out` and answered with `mark`, until
// the holder goes.
class ProcessHolding {
 public:
  ProcessHolding(const std::filesystem::path& path, int count, const std::string& out,
                 const std::string& mark) {
    using namespace other_process_detail;
    const sockaddr_un addr = address_of(path);
    int report[2], control[2];
    if (::pipe(report) != 0) return;
    if (::pipe(control) != 0) {
      ::close(report[0]);
      ::close(report[1]);
      return;
    }
    const std::vector<std::string> marks{mark};
    child_ = ::fork();
    if (child_ == 0) {
      close_inherited(report[1], control[0]);
      static char in[4096];
      for (int i = 0; i < count; ++i) {
        const int fd = connect_and_send(addr, out);
        if (fd < 0 || !contains(in, read_until(fd, in, sizeof(in), marks), mark)) _exit(2);
      }
      if (::write(report[1], "r", 1) != 1) _exit(3);
      char c;
      while (::read(control[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    ::close(report[1]);
    ::close(control[0]);
    report_ = report[0];
    control_ = control[1];
  }
  ProcessHolding(const ProcessHolding&) = delete;
  ProcessHolding& operator=(const ProcessHolding&) = delete;
  ~ProcessHolding() {
    if (control_ >= 0) ::close(control_);
    if (report_ >= 0) ::close(report_);
    if (child_ > 0) (void)other_process_detail::reap(child_);
  }
  // Whether every connection was answered, within `within`.
  bool ready(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    if (report_ < 0 || child_ <= 0) return false;
    pollfd p{report_, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, static_cast<int>(within.count())) == 1 && ::read(report_, &c, 1) == 1 &&
           c == 'r';
  }
  pid_t pid() const { return child_; }

 private:
  pid_t child_ = -1;
  int report_ = -1, control_ = -1;
};

}  // namespace qor::testing
