#pragma once
// Blocking byte streams as the frame codec sees them: anything that can read some bytes, write
// all of a buffer and flush.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

// Reads from another reader through a buffer of its own: one call on the source brings what it
// holds, up to the buffer's size, and the small reads a frame reader makes (a length, then a
// body) are served from it. A socket read frame by frame costs two system calls per frame; this
// costs one per buffer. A read at least as large as the buffer goes to the source directly once
// the buffer is empty. Whatever the source fails with comes unchanged.
class BufferedReader final : public Reader {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = 64 * 1024;
  explicit BufferedReader(std::size_t capacity = DEFAULT_CAPACITY) : capacity_(capacity) {}
  // The source of the reads that follow; set again by an owner that moved the source.
  void set_source(Reader& source) { source_ = &source; }
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  // Bytes read from the source that no read has taken yet.
  std::size_t buffered() const { return end_ - at_; }

 private:
  Reader* source_ = nullptr;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::size_t capacity_;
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
