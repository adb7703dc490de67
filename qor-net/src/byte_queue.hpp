#pragma once
// Stream bytes kept in pooled 64 KiB slabs: appended at the back, consumed at the front. A slab
// never moves while it holds bytes, so pointers into the queue stay valid until those bytes are
// consumed (the transport keeps pointers to unacknowledged data). Slabs come from and go back to
// a process-wide pool, so a steady transfer allocates nothing and the heap never shrinks and
// regrows under it.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace qor::net::detail {

inline constexpr std::size_t SLAB_SIZE = 65536;

// Free slabs for reuse; at most `SLAB_POOL_CAP` are kept, the rest go back to the heap.
inline constexpr std::size_t SLAB_POOL_CAP = 512;
std::uint8_t* take_slab();
void give_slab(std::uint8_t* slab);
// Free slabs the pool holds now.
std::size_t pooled_slabs();

class ByteQueue {
 public:
  struct Piece {
    const std::uint8_t* data;
    std::size_t size;
  };

  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void append(const std::uint8_t* data, std::size_t n);
  // Copies up to `n` bytes from the front into `out` and consumes them; returns how many.
  std::size_t consume_into(std::uint8_t* out, std::size_t n);
  // Consumes up to `n` bytes from the front without copying them.
  void drop(std::size_t n);
  // Up to `max` contiguous pieces of the bytes from `from` (counted from the front) on; returns
  // how many pieces it filled.
  std::size_t gather(std::size_t from, Piece* out, std::size_t max) const;
  void clear();

 private:
  std::deque<std::uint8_t*> slabs_;
  std::size_t head_ = 0;  // bytes already consumed in the front slab
  std::size_t size_ = 0;
};

}  // namespace qor::net::detail
