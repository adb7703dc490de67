#pragma once
// The two halves of a byte stream as the network code and the pairing ceremonies see them: QUIC
// streams implement them in the network host, an in-memory duplex in tests. Every operation is a
// coroutine on the network runtime and never blocks a worker.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "qor/platform/io_error.hpp"

namespace qor::net {

using Bytes = std::vector<std::uint8_t>;

// Shared bytes smaller than this are copied into a stream's own buffer rather than kept by
// reference: a reference costs more than the copy, and many small ones would make the queue long.
inline constexpr std::size_t COPIED_BELOW = 4096;

// Bytes that are never changed again, shared by whoever holds a copy: a view kept valid by its
// owner. Streams take and give them without copying the bytes (a write keeps the owner until the
// peer acknowledges the bytes; a read hands out the stream's own receive buffer).
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), data_(view.data()), size_(view.size()), held_(view.size()) {}
  // `held`: the size of the block the owner keeps alive for these bytes (at least the view's).
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view,
              std::size_t held)
      : owner_(std::move(owner)),
        data_(view.data()),
        size_(view.size()),
        held_(held < view.size() ? view.size() : held) {}
  explicit SharedBytes(Bytes bytes) {
    auto b = std::make_shared<const Bytes>(std::move(bytes));
    data_ = b->data();
    size_ = b->size();
    held_ = b->capacity();
    owner_ = std::move(b);
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  // `n` bytes from `offset` on, sharing the same owner (clamped to what there is); they keep
  // the whole block alive.
  SharedBytes sub(std::size_t offset, std::size_t n) const {
    offset = offset < size_ ? offset : size_;
    n = n < size_ - offset ? n : size_ - offset;
    SharedBytes out(owner_, {data_ + offset, n}, held_);
    out.charge_ = charge_;
    return out;
  }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  // The memory these bytes keep: the owner's whole block, which may be more than the view.
  std::size_t held() const { return held_; }
  // The same bytes, with what must stay held for as long as any copy of them is queued (a
  // budget's charge for them): a queue that copies the bytes in lets their block go at once but
  // keeps the charge until it has consumed the copy, so the charge goes back with the bytes
  // whether they were kept by reference or copied.
  SharedBytes with_charge(std::shared_ptr<const void> charge) const {
    SharedBytes out = *this;
    out.charge_ = std::move(charge);
    return out;
  }
  const std::shared_ptr<const void>& charge() const { return charge_; }

 private:
  std::shared_ptr<const void> owner_;
  std::shared_ptr<const void> charge_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t held_ = 0;
};

// The resident bytes of the free slabs that QUIC streams' queues keep for reuse, process-wide:
// memory kept beside the bytes that streams hold, at most SLAB_POOL_BYTES.
inline constexpr std::size_t SLAB_POOL_BYTES = 32u << 20;
std::size_t pooled_slab_bytes();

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
