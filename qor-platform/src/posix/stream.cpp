#include "qor/platform/stream.hpp"

namespace qor::platform {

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

}  // namespace qor::platform
