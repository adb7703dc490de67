#pragma once
// Test helpers for what other processes and diagnostics leave behind: diagnostic lines captured
// for one scope, and files that a detached program writes (by a rename) some time later.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qor/platform/diag.hpp"

namespace qor::testing {

// Collects every diagnostic line while it lives. `lines` may be read directly once the code
// that writes them has finished; while a service thread may still write, read `snapshot()`.
class DiagLines {
 public:
  DiagLines() {
    prev_ = qor::platform::set_diag_sink([this](const std::string& l) {
      std::lock_guard lock(mutex_);
      lines.push_back(l);
    });
  }
  DiagLines(const DiagLines&) = delete;
  DiagLines& operator=(const DiagLines&) = delete;
  ~DiagLines() { qor::platform::set_diag_sink(std::move(prev_)); }
  std::vector<std::string> snapshot() const {
    std::lock_guard lock(mutex_);
    return lines;
  }
  std::vector<std::string> lines;

 private:
  mutable std::mutex mutex_;
  qor::platform::DiagSink prev_;
};

// The file's content once it exists, waiting up to 10 s.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& p) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(p, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace qor::testing
