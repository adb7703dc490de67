#pragma once
// Reading and planting whole files in the store's tests.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "qor/testing/files.hpp"

namespace qor::store::test {

using qor::testing::slurp;

// Writes `text` as the whole file, creating its directory.
inline void put(const std::filesystem::path& p, std::string_view text) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Things planted where a record or key file belongs that a reader must not take in: a link to
// an endless device, a FIFO no one writes, a regular file past the size bound.
enum class Planted { DevZeroLink, Fifo, Oversized };
inline constexpr Planted PLANTED[] = {Planted::DevZeroLink, Planted::Fifo, Planted::Oversized};

inline const char* planted_name(Planted k) {
  switch (k) {
    case Planted::DevZeroLink:
      return "link to /dev/zero";
    case Planted::Fifo:
      return "fifo";
    case Planted::Oversized:
      return "file over 16 MiB";
  }
  return "";
}

inline void plant(const std::filesystem::path& p, Planted k) {
  std::filesystem::create_directories(p.parent_path());
  std::error_code ec;
  std::filesystem::remove(p, ec);
  switch (k) {
    case Planted::DevZeroLink:
      std::filesystem::create_symlink("/dev/zero", p);
      break;
    case Planted::Fifo:
      ::mkfifo(p.c_str(), 0600);
      break;
    case Planted::Oversized:
      // Spaces: trimmed or skipped as white space, the file would otherwise read as valid.
      std::ofstream(p, std::ios::binary) << std::string((16u << 20) + 1, ' ');
      break;
  }
}

// True when what plant() left is still there, unreplaced.
inline bool still_planted(const std::filesystem::path& p, Planted k) {
  std::error_code ec;
  switch (k) {
    case Planted::DevZeroLink:
      return std::filesystem::is_symlink(p, ec) &&
             std::filesystem::read_symlink(p, ec) == "/dev/zero";
    case Planted::Fifo:
      return std::filesystem::is_fifo(std::filesystem::symlink_status(p, ec));
    case Planted::Oversized:
      return std::filesystem::file_size(p, ec) == (16u << 20) + 1;
  }
  return false;
}

}  // namespace qor::store::test
