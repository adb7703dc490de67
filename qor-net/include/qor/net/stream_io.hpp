#pragma once
// The two halves of a byte stream as the network code and the pairing ceremonies see them: QUIC
// streams implement them in the network host, an in-memory duplex in tests. Every operation is a
// coroutine on the network runtime and never blocks a worker.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "qor/platform/io_error.hpp"

namespace qor::net {

using Bytes = std::vector<std::uint8_t>;

// The sending half of a stream.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes every byte of `data`, or fails.
  virtual asio::awaitable<platform::IoResult<void>> write_all(
      std::span<const std::uint8_t> data) = 0;
  // Finishes the sending direction; the peer reads end of stream after the data.
  virtual asio::awaitable<platform::IoResult<void>> finish() = 0;
};

// The receiving half of a stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely; a stream that ends first fails with IoKind::UnexpectedEof.
  virtual asio::awaitable<platform::IoResult<void>> read_exact(std::span<std::uint8_t> out) = 0;
  // Reads until the peer finishes; more than `limit` bytes fails with IoKind::InvalidData.
  virtual asio::awaitable<platform::IoResult<Bytes>> read_to_end(std::size_t limit) = 0;
};

}  // namespace qor::net
