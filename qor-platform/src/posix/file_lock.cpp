// File locks on Linux: flock on a descriptor of the lock's own. flock has no timed form, so a
// bounded wait polls the non-blocking one with a short, growing pause.

#include "qor/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace qor::platform {
namespace {

// Takes exclusive advisory locks, waiting either without bound or up to a timeout. FileLock opens
// the lock file, creating it when missing, and keeps the descriptor that carries the lock;
// DescriptorLock borrows a descriptor from its caller and gives back only the lock. Both timed
// forms go through flock_within, where the path serves only the error text.
IoResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return io_fail(IoError::from_errno(errno, fmt::format("lock file {}", path.string())));
  return fd;
}

// flock has no timed form: polls the non-blocking one with a short, growing pause.
IoResult<void> flock_within(int fd, std::chrono::milliseconds timeout,
                            const std::filesystem::path& path) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  // The first try comes before the deadline is looked at, so a timeout of zero still takes a free
  // lock.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return io_fail_errno(errno);
    const auto now = clock::now();
    if (now >= deadline) {
      return io_fail(IoError::make(
          IoKind::TimedOut, fmt::format("lock {} is held by another holder", path.string())));
    }
    // Pauses run 1, 2, 4, 8, 16 and then 20 ms. The last one is cut to the time left, so one more
    // try follows at the deadline before TimedOut is returned.
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace

IoResult<FileLock> FileLock::lock_exclusive(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return io_fail(fd.error());
  // A signal handler can interrupt the blocking call without the lock being taken, so EINTR asks
  // again.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_fail_errno(errno);
  }
  return FileLock(std::move(*fd));
}

IoResult<FileLock> FileLock::lock_exclusive_within(const std::filesystem::path& path,
                                                   std::chrono::milliseconds timeout) {
  auto fd = open_lock_file(path);
  if (!fd) return io_fail(fd.error());
  if (auto locked = flock_within(fd->get(), timeout, path); !locked) return io_fail(locked.error());
  return FileLock(std::move(*fd));
}

IoResult<DescriptorLock> DescriptorLock::lock_exclusive_within(int fd,
                                                               std::chrono::milliseconds timeout,
                                                               const std::filesystem::path& what) {
  if (auto locked = flock_within(fd, timeout, what); !locked) return io_fail(locked.error());
  return DescriptorLock(fd);
}

DescriptorLock::~DescriptorLock() {
  // Only the lock is released: the descriptor stays open for its owner, and must still be open
  // here.
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

}  // namespace qor::platform
