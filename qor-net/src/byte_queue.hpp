#pragma once
// Stream bytes kept in pooled 64 KiB slabs, or in buffers shared with the writer that gave them:
// appended at the back, consumed at the front. Bytes never move while they are queued, so
// pointers into the queue stay valid until those bytes are consumed (the transport keeps pointers
// to unacknowledged data). Slabs come from and go back to a process-wide pool, so a steady
// transfer allocates nothing and the heap never shrinks and regrows under it. A slab is shared:
// a reader may hold bytes of it (taken by reference) while the queue goes on filling the rest;
// it goes back to the pool when the last holder lets go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qor/net/stream_io.hpp"

namespace qor::net::detail {

inline constexpr std::size_t SLAB_SIZE = 65536;
// Shared buffers smaller than this are copied into the queue's slabs instead.
inline constexpr std::size_t SHARE_BELOW = COPIED_BELOW;

// Free slabs kept for reuse with their memory in place: at most `SLAB_POOL_CAP`; the memory of
// any other free slab goes back to the system.
inline constexpr std::size_t SLAB_POOL_CAP = 512;
std::uint8_t* take_slab();
void give_slab(std::uint8_t* slab);
// Free slabs the pool holds now with their memory in place.
std::size_t pooled_slabs();
// Every free slab the pool holds now, those whose memory went back included: what it hands out
// before it maps another region.
std::size_t free_slabs();
// The resident bytes of those free slabs: what the pool keeps beside the slabs in use.
std::size_t pooled_resident_bytes();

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
  // Copies `n` bytes in.
  void append(const std::uint8_t* data, std::size_t n);
  // Queues `bytes` by reference (small ones are copied); the owner stays held until they are
  // consumed, and so does their charge (copied or not): it goes once their last byte is.
  void append_shared(const SharedBytes& bytes);
  // Copies up to `n` bytes from the front into `out` and consumes them; returns how many.
  std::size_t consume_into(std::uint8_t* out, std::size_t n);
  // Consumes the front's contiguous bytes, up to `max`, and hands them out by reference (their
  // `held` is the whole block they keep); takes nothing (an empty result) when fewer than `min`
  // contiguous bytes are at the front.
  SharedBytes take_shared(std::size_t max, std::size_t min);
  // Consumes up to `n` bytes from the front without copying them. A used-up slab goes back to
  // the pool at once, the last one too: an empty queue holds nothing.
  void drop(std::size_t n);
  // Up to `max` contiguous pieces of the bytes from `from` (counted from the front) on; returns
  // how many pieces it filled.
  std::size_t gather(std::size_t from, Piece* out, std::size_t max) const;
  void clear();

 private:
  struct Seg {
    std::shared_ptr<const void> owner;
    std::uint8_t* slab = nullptr;  // set for our own slab, which may be filled further
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::uint64_t start = 0;  // the queue position of its first byte
    std::size_t held = 0;     // the size of the block `owner` keeps alive
  };
  Seg new_slab_seg();
  std::size_t room(const Seg& s) const {
    return s.slab == nullptr ? 0 : SLAB_SIZE - static_cast<std::size_t>(s.data + s.len - s.slab);
  }
  bool no_segs() const { return first_ == segs_.size(); }
  Seg& front() { return segs_[first_]; }
  void pop_front();
  // Keeps `charge` until the byte before queue position `end` has been consumed.
  void hold_charge(const std::shared_ptr<const void>& charge, std::uint64_t end);
  void let_go_of_charges();

  // The segments from `first_` on are queued; those before it are used up, and go when the
  // array is compacted or emptied. A queue allocates nothing until bytes come, and an emptied one
  // keeps an array of at most KEEP_SEGS segments: a peer's many quiet streams cost no array each.
  static constexpr std::size_t KEEP_SEGS = 4;
  std::vector<Seg> segs_;
  std::size_t first_ = 0;
  std::size_t head_ = 0;     // bytes already consumed of the front segment
  std::size_t size_ = 0;     // bytes queued
  std::uint64_t front_ = 0;  // the queue position of the first byte not yet consumed
  // The charges of queued bytes, in queue order, each with the position just past its bytes;
  // those from `first_charge_` on are still held. Kept apart from the segments: a copied piece
  // shares its slab with others, and its charge must go with its own bytes, not the slab's.
  struct Charge {
    std::uint64_t end = 0;
    std::shared_ptr<const void> charge;
  };
  std::vector<Charge> charges_;
  std::size_t first_charge_ = 0;
};

}  // namespace qor::net::detail
