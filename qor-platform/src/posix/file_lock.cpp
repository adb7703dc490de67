#include "qor/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace qor::platform {

IoResult<FileLock> FileLock::lock_exclusive(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return io_fail_errno(errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return io_fail_errno(errno);
  }
  return FileLock(std::move(fd));
}

}  // namespace qor::platform
