// The stop signals' handler writes the signal's number into a pipe (the one thing a handler may
// safely do here); the waiting thread reads it.

#include "qor/platform/stop_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace qor::platform {
namespace {

std::atomic<int> signal_write_fd{-1};
int signal_read_fd = -1;
std::mutex install_mutex;

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe already holds a request, so one more byte is not needed.
  (void)!::write(signal_write_fd.load(std::memory_order_relaxed), &b, 1);
  errno = saved;
}

}  // namespace

IoResult<void> StopSignals::install() {
  std::lock_guard lock(install_mutex);
  if (signal_read_fd >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return io_fail_errno(errno);
  signal_read_fd = fds[0];
  signal_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0) return io_fail_errno(errno);
  return {};
}

std::optional<int> StopSignals::wait_for(std::chrono::milliseconds timeout) {
  int fd;
  {
    std::lock_guard lock(install_mutex);
    fd = signal_read_fd;
  }
  if (fd < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    unsigned char b = 0;
    if (::read(fd, &b, 1) == 1) return static_cast<int>(b);
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // In slices: a poll of a century overflows its int.
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 3600000)));
  }
}

}  // namespace qor::platform
