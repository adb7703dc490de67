#pragma once
// Files for the fuzz targets: the bytes become a real file that the decoder under test reads
// as it reads a pipe or a record file from the home.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::fuzzing {

// Writes all of `bytes` at the descriptor's offset 0 onwards.
inline void write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// One file in memory, rewritten for every input; its path is what a loader opens.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("record-file", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
  }
  std::filesystem::path write(std::string_view bytes) const {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    write_all(fd_, bytes);
    return "/proc/self/fd/" + std::to_string(fd_);
  }

 private:
  int fd_;
};

// A directory holding one "info.json", for the records read from a directory.
class InfoDir {
 public:
  InfoDir() {
    std::string tmpl =
        (std::filesystem::exists("/dev/shm") ? std::string("/dev/shm")
                                             : std::filesystem::temp_directory_path().string()) +
        "/qor-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~InfoDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& write(std::string_view bytes) const {
    const std::string path = (dir_ / "info.json").string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    write_all(fd, bytes);
    ::close(fd);
    return dir_;
  }

 private:
  std::filesystem::path dir_;
};

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qor::fuzzing
