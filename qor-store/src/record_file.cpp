#include "record_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "qor/platform/fd.hpp"

namespace qor::store::detail {
namespace fs = std::filesystem;

FileText read_file_text(const fs::path& path) {
  FileText out;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    out.state = err == ENOENT ? FileState::Missing : FileState::Unreadable;
    out.error = platform::IoError::from_errno(err);
    return out;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.state = FileState::Unreadable;
      out.error = platform::IoError::from_errno(errno);
      out.text.clear();
      return out;
    }
    if (n == 0) break;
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
