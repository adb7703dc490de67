// Pseudo-terminals on Linux: posix_openpt, the size set with TIOCSWINSZ, and reads and writes on
// the master descriptor.

#include "qor/platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace qor::platform {

// Opens a master and slave pair, starts a child on the slave, and moves bytes through the master
// with functions that differ in how long they wait. The master is non-blocking, so EAGAIN means
// nothing to read or no room just now, and each function settles for itself whether to wait or
// return. The readers turn EIO into 0, because Linux gives EIO on a master once the slave's last
// descriptor is closed.
IoResult<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
  if (!master) return io_fail(IoError::from_errno(errno, "posix_openpt"));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return io_fail(IoError::from_errno(errno, "unlock pty"));
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0)
    return io_fail(IoError::from_errno(rc, "ptsname"));
  // This second open has its own status flags, so the child's side blocks as usual although the
  // master does not.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return io_fail(IoError::from_errno(errno, "open pty slave"));
  // Set before the pair is handed out, so a program started on the slave finds this size at its
  // first query.
  if (auto r = resize_pty(master.get(), rows, cols); !r) return io_fail(r.error());
  return PtyPair{std::move(master), std::move(slave)};
}

IoResult<ChildProcess> spawn_on_pty(int slave_fd, ProcessSpec spec) {
  spec.controlling_tty = slave_fd;
  return spawn_process(spec);
}

IoResult<void> resize_pty(int master_fd, std::uint16_t rows, std::uint16_t cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_fd, TIOCSWINSZ, &ws) != 0)
    return io_fail(IoError::from_errno(errno, "resize pty"));
  return {};
}

IoResult<UniqueFd> dup_fd(int fd) {
  // The copy is closed on exec but shares the original's status flags, so a copy of a non-blocking
  // master is non-blocking too.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return io_fail(IoError::from_errno(errno, "duplicate descriptor"));
  return UniqueFd(d);
}

IoResult<std::size_t> read_pty(int master_fd, void* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::read(master_fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EIO) return std::size_t{0};
    if (errno != EAGAIN) return io_fail_errno(errno);
    pollfd pfd{master_fd, POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) return io_fail_errno(errno);
  }
}

IoResult<std::size_t> read_pty_until_end(int master_fd, int end_fd, void* buf, std::size_t len) {
  // It waits before it reads: its caller comes once what the console held was taken, so a read
  // first would find nothing and cost a system call a chunk.
  bool ended = false;
  while (true) {
    if (ended) {
      pollfd pfd{master_fd, POLLIN, 0};
      int r = ::poll(&pfd, 1, END_GRACE_MS);
      if (r < 0) return io_fail_errno(errno);
      if (r == 0) return std::size_t{0};
    } else {
      pollfd pfds[2] = {{master_fd, POLLIN, 0}, {end_fd, POLLIN, 0}};
      if (::poll(pfds, 2, -1) < 0) return io_fail_errno(errno);
      // Any event counts, a hang-up included, and end_fd is not read. The master is still read
      // next; only EAGAIN there leads to the bounded wait, which returns 0 after END_GRACE_MS of
      // silence.
      if (pfds[1].revents != 0) ended = true;
    }
    ssize_t n = ::read(master_fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EIO) return std::size_t{0};
    if (errno != EAGAIN) return io_fail_errno(errno);
  }
}

IoResult<std::size_t> read_pty_ready(int master_fd, void* buf, std::size_t len) {
  while (true) {
    ssize_t n = ::read(master_fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // 0 covers both an empty console and a hung-up one; the caller cannot tell them apart.
    if (errno == EAGAIN || errno == EIO) return std::size_t{0};
    return io_fail_errno(errno);
  }
}

IoResult<std::size_t> write_pty_now(int master_fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(master_fd, p + done, len - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A short count is a success: with 10 bytes given and room for 6, this returns 6 and the
    // caller keeps the other 4.
    if (n < 0 && errno == EAGAIN) break;
    return io_fail_errno(n == 0 ? EIO : errno);
  }
  return done;
}

IoResult<void> write_pty(int master_fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  auto pause = std::chrono::milliseconds(1);
  while (len > 0) {
    ssize_t n = ::write(master_fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<std::size_t>(n);
      pause = std::chrono::milliseconds(1);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return io_fail_errno(n == 0 ? EIO : errno);
    // A master reports itself writable while its console's input is full, so poll only tells
    // of the hang-up; the wait for room is a short sleep.
    pollfd pfd{master_fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR)) != 0)
      return io_fail_errno(EIO);
    std::this_thread::sleep_for(pause);
    // The waits grow 1, 2, 4, 8, 16, then 20 ms, and any progress resets them to 1.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace qor::platform
