#include "qor/platform/diag.hpp"

#include <unistd.h>

#include <mutex>

namespace qor::platform {
namespace {
std::mutex& diag_mutex() {
  static std::mutex m;
  return m;
}
DiagSink& diag_sink() {
  static DiagSink s;
  return s;
}
}  // namespace

void diag(std::string_view marker, std::string_view details) {
  std::string line;
  line.reserve(marker.size() + details.size() + 3);
  line.append(marker).append(": ").append(details);
  diag_line(line);
}

void diag_line(std::string_view text) {
  std::string line(text);
  std::lock_guard lock(diag_mutex());
  if (diag_sink()) {
    diag_sink()(line);
    return;
  }
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

DiagSink set_diag_sink(DiagSink sink) {
  std::lock_guard lock(diag_mutex());
  DiagSink prev = std::move(diag_sink());
  diag_sink() = std::move(sink);
  return prev;
}

}  // namespace qor::platform
