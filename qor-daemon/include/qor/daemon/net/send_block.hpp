#pragma once
// Blocks that a client's stream send is decoded into and then handed to the network by reference:
// the transport keeps the bytes it has not had acknowledged yet, so a send queued from a block
// is not copied a second time into the stream's own buffer. A block goes back to a small
// process-wide pool once the last of its bytes is let go (acknowledged, or dropped with its
// stream), so a steady stream of sends reuses memory that is already in place instead of taking
// fresh pages for every piece.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qor/net/stream_io.hpp"

namespace qor::daemon {

// Kept for reuse: at most this many blocks, together at most SEND_BLOCKS_KEPT_BYTES, none smaller
// than SEND_BLOCK_KEPT_MIN (small sends are cheap to allocate, and would crowd out the large
// blocks that are worth keeping); any other block is freed when it comes back.
inline constexpr std::size_t SEND_BLOCKS_KEPT = 16;
inline constexpr std::size_t SEND_BLOCKS_KEPT_BYTES = 16u << 20;
inline constexpr std::size_t SEND_BLOCK_KEPT_MIN = 64u << 10;

// One block, writable until it is shared.
class SendBlock {
 public:
  // A block of at least `need` bytes: a kept one of at most twice the need, or a new one. Its
  // bytes are not cleared.
  static SendBlock take(std::size_t need);

  SendBlock(SendBlock&&) noexcept = default;
  SendBlock& operator=(SendBlock&&) noexcept = default;
  ~SendBlock();

  std::uint8_t* data() { return mem_.get(); }
  std::size_t capacity() const { return capacity_; }
  // The first `n` bytes (at most the capacity) as shared bytes that hold the whole block; the
  // block comes back to the pool when the last of them goes.
  net::SharedBytes share(std::size_t n) &&;

 private:
  SendBlock(std::unique_ptr<std::uint8_t[]> mem, std::size_t capacity)
      : mem_(std::move(mem)), capacity_(capacity) {}
  std::unique_ptr<std::uint8_t[]> mem_;
  std::size_t capacity_ = 0;
};

// Blocks the pool keeps now, and their bytes.
std::size_t send_blocks_kept();
std::size_t send_blocks_kept_bytes();
// Frees every kept block.
void release_kept_send_blocks();

}  // namespace qor::daemon
