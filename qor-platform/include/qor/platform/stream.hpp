#pragma once
// Blocking byte streams as the frame codec sees them: anything that can read some bytes, write
// all of a buffer and flush.

#include <cstddef>
#include <cstdint>
#include <span>

#include "qor/platform/io_error.hpp"

namespace qor::platform {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte, or returns 0 at end of input.
  virtual IoResult<std::size_t> read_some(std::span<std::uint8_t> out) = 0;
  // Fills `out` completely; end of input first is IoKind::UnexpectedEof.
  IoResult<void> read_exact(std::span<std::uint8_t> out);
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes every byte; a write that accepts nothing fails with "failed to write whole buffer".
  virtual IoResult<void> write_all(std::span<const std::uint8_t> data) = 0;
  virtual IoResult<void> flush() { return {}; }
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qor::platform
