#include "qor/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

namespace qor::platform {
namespace {

IoResult<UniqueFd> open_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return io_fail(IoError::from_errno(errno, fmt::format("lock file {}", path.string())));
  return fd;
}

}  // namespace

IoResult<FileLock> FileLock::lock_exclusive(const std::filesystem::path& path) {
  auto fd = open_lock_file(path);
  if (!fd) return io_fail(fd.error());
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_fail_errno(errno);
  }
  return FileLock(std::move(*fd));
}

IoResult<FileLock> FileLock::lock_exclusive_within(const std::filesystem::path& path,
                                                   std::chrono::milliseconds timeout) {
  auto fd = open_lock_file(path);
  if (!fd) return io_fail(fd.error());
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  // flock has no timed form: poll the non-blocking one with a short, growing pause.
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return io_fail_errno(errno);
    const auto now = clock::now();
    if (now >= deadline) {
      return io_fail(IoError::make(
          IoKind::TimedOut, fmt::format("lock {} is held by another holder", path.string())));
    }
    std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return FileLock(std::move(*fd));
}

}  // namespace qor::platform
