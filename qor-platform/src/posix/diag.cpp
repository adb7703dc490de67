// Diagnostic lines to stderr, or to the sink a test sets. Each line is written whole under one
// mutex, and control characters in the details are escaped.

#include "qor/platform/diag.hpp"

#include <unistd.h>

#include <mutex>

namespace qor::platform {
namespace {
// Turns a marker and its details into one escaped line and hands it to whichever output is set at
// that moment. The public writers build the line first and take the lock only in emit;
// set_diag_sink swaps the sink under the same lock, so a swap falls between two lines and not
// inside one.
std::mutex& diag_mutex() {
  static std::mutex m;
  return m;
}
DiagSink& diag_sink() {
  static DiagSink s;
  return s;
}

constexpr char HEX[] = "0123456789abcdef";

void emit(std::string line) {
  std::lock_guard lock(diag_mutex());
  if (diag_sink()) {
    // The mutex is held during this call and is not recursive, so a sink must neither log nor swap
    // the sink itself. It gets the line without a newline.
    diag_sink()(line);
    return;
  }
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line; the loop goes on from the first byte not yet written.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

std::string diag_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // The remaining C0 controls and DEL become two hex digits: ESC (0x1b) comes out as \x1b.
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xf]);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control in UTF-8 (NEL, CSI, ...): some terminals act on these as well.
      const auto low = static_cast<unsigned char>(text[++i]);
      out += "\\u{00";
      out.push_back(HEX[low >> 4]);
      out.push_back(HEX[low & 0xf]);
      out.push_back('}');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void diag(std::string_view marker, std::string_view details) {
  std::string line = diag_escape(marker);
  line.append(": ").append(diag_escape(details));
  emit(std::move(line));
}

void diag_line(std::string_view marker, std::string_view rest) {
  std::string line = diag_escape(marker);
  line.append(diag_escape(rest));
  emit(std::move(line));
}

void diag_line(std::string_view line) {
  emit(diag_escape(line));
}

DiagSink set_diag_sink(DiagSink sink) {
  std::lock_guard lock(diag_mutex());
  // The old sink goes back to the caller, who can set it again later.
  DiagSink prev = std::move(diag_sink());
  diag_sink() = std::move(sink);
  return prev;
}

}  // namespace qor::platform
