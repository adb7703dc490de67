#pragma once
// An exclusive lock on a lock file, held for as long as the object lives. Each lock opens its own
// descriptor, so two holders in one process exclude each other exactly as two processes do.
// A file that is itself shared (a journal two processes append to) is locked through the
// descriptor its user keeps open instead, with DescriptorLock.

#include <chrono>
#include <filesystem>
#include <utility>

#include "qor/platform/fd.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::platform {

class FileLock {
 public:
  // Opens `path` for writing (created when missing, never truncated) and waits, without a time
  // limit, until the exclusive lock is granted. The directory must exist.
  static IoResult<FileLock> lock_exclusive(const std::filesystem::path& path);
  // The same, giving up with IoKind::TimedOut when the lock is not granted within `timeout`.
  static IoResult<FileLock> lock_exclusive_within(const std::filesystem::path& path,
                                                  std::chrono::milliseconds timeout);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the descriptor is what releases the lock.
  UniqueFd fd_;
};

// An exclusive lock on a descriptor its caller keeps open, held for as long as the object lives
// and then released; the descriptor stays open. Holders on different open descriptions of one
// file, in one process or several, exclude each other.
class DescriptorLock {
 public:
  // Waits until the lock on `fd` is granted, giving up with IoKind::TimedOut after `timeout`.
  // `what` names the file in that error.
  static IoResult<DescriptorLock> lock_exclusive_within(int fd, std::chrono::milliseconds timeout,
                                                        const std::filesystem::path& what);

  DescriptorLock(DescriptorLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DescriptorLock& operator=(DescriptorLock&&) = delete;
  DescriptorLock(const DescriptorLock&) = delete;
  ~DescriptorLock();

 private:
  explicit DescriptorLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qor::platform
