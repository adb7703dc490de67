// The blocking stream helpers shared by every reader: the exact read and the buffered reader.

#include "qor/platform/stream.hpp"

#include <algorithm>
#include <cstring>

namespace qor::platform {

// Fills a span completely from a source that may give less, retrying interrupted reads, and spares
// small reads a call to the source by serving them from a buffer.
IoResult<void> Reader::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_some(out.subspan(done));
    if (!n) {
      if (n.error().kind == IoKind::Interrupted) continue;
      return io_fail(n.error());
    }
    if (*n == 0) return io_fail(IoError::unexpected_eof());
    done += *n;
  }
  return {};
}

IoResult<std::size_t> BufferedReader::read_some(std::span<std::uint8_t> out) {
  if (out.empty()) return std::size_t{0};
  if (at_ == end_) {
    // The buffer is empty here, so going round it keeps the byte order and saves a copy.
    if (out.size() >= capacity_) return source_->read_some(out);
    buf_.resize(capacity_);
    auto n = source_->read_some(buf_);
    // at_ and end_ stay equal on this path, so the next call asks the source again.
    if (!n || *n == 0) return n;
    at_ = 0;
    end_ = *n;
  }
  const std::size_t n = std::min(out.size(), end_ - at_);
  std::memcpy(out.data(), buf_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace qor::platform
