// Reading the home's JSON record files, and creating their directories with the mode given.

#include "record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "qor/platform/fd.hpp"

namespace qor::store::detail {
namespace fs = std::filesystem;

FileText read_file_text(const fs::path& path) {
  FileText out;
  auto unreadable = [&](platform::IoError e) {
    out.state = FileState::Unreadable;
    out.error = std::move(e);
    out.text.clear();
    return out;
  };
  // O_NONBLOCK: opening a FIFO planted in the file's place must not wait for a writer.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    int err = errno;
    if (err != ENOENT) return unreadable(platform::IoError::from_errno(err));
    out.state = FileState::Missing;
    out.error = platform::IoError::from_errno(err);
    return out;
  }
  // Only a regular file is a record: a device gives bytes for ever, a FIFO blocks the reader.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(platform::IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return unreadable(platform::IoError::invalid_data("not a regular file"));
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(platform::IoError::from_errno(errno));
    }
    if (n == 0) break;
    if (out.text.size() + static_cast<std::size_t>(n) > MAX_RECORD_FILE_BYTES) {
      return unreadable(platform::IoError::invalid_data(
          "file larger than " + std::to_string(MAX_RECORD_FILE_BYTES) + " bytes"));
    }
    out.text.append(buf, static_cast<std::size_t>(n));
  }
  out.state = FileState::Text;
  return out;
}

platform::IoResult<void> create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    fs::create_directories(parent, ec);
    if (ec) return platform::io_fail_errno(ec.value());
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return platform::io_fail_errno(errno);
  if (!fs::is_directory(dir, ec)) return platform::io_fail_errno(ENOTDIR);
  return {};
}

}  // namespace qor::store::detail
