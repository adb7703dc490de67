#pragma once
// An exclusive lock on a lock file, held for as long as the object lives. Each lock opens its own
// descriptor, so two holders in one process exclude each other exactly as two processes do.

#include <chrono>
#include <filesystem>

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

}  // namespace qor::platform
