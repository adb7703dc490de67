// The resident size of the test process, for tests that check that memory is given back, and
// whether it means anything in this build.

#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace qor::testing {

// The address sanitizer keeps freed memory in quarantine and the thread sanitizer's allocator
// keeps its own: under either the resident set says nothing about what was given back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif

// The resident set of this process in bytes.
inline std::size_t rss_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace qor::testing
