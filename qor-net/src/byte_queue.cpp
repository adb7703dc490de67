// The slab pool and the queue of stream bytes built on it.

#include "byte_queue.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace qor::net::detail {

namespace {
struct Pool {
  std::mutex mu;
  std::vector<std::uint8_t*> free;
};
// Never destroyed: runtime workers of a host that outlives main (one held by a detached
// service thread) still hand slabs back while the process's statics are torn down.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}
}  // namespace

std::uint8_t* take_slab() {
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      auto* s = p.free.back();
      p.free.pop_back();
      return s;
    }
  }
  return new std::uint8_t[SLAB_SIZE];
}

void give_slab(std::uint8_t* slab) {
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    if (p.free.size() < SLAB_POOL_CAP) {
      p.free.push_back(slab);
      return;
    }
  }
  delete[] slab;
}

std::size_t pooled_slabs() {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  return p.free.size();
}

void ByteQueue::append(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    // The back slab is filled up to (head_ + size_) counted from the front slab's start.
    std::size_t used_back =
        (head_ + size_) - (slabs_.empty() ? 0 : (slabs_.size() - 1) * SLAB_SIZE);
    if (slabs_.empty() || used_back == SLAB_SIZE) {
      slabs_.push_back(take_slab());
      used_back = slabs_.size() == 1 ? head_ : 0;
    }
    std::size_t take = std::min(n, SLAB_SIZE - used_back);
    std::memcpy(slabs_.back() + used_back, data, take);
    data += take;
    n -= take;
    size_ += take;
  }
}

std::size_t ByteQueue::consume_into(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  n = std::min(n, size_);
  while (done < n) {
    std::size_t take = std::min(n - done, SLAB_SIZE - head_);
    std::memcpy(out + done, slabs_.front() + head_, take);
    done += take;
    drop(take);
  }
  return done;
}

void ByteQueue::drop(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  head_ += n;
  while (head_ >= SLAB_SIZE) {
    give_slab(slabs_.front());
    slabs_.pop_front();
    head_ -= SLAB_SIZE;
  }
  if (size_ == 0 && !slabs_.empty()) {
    // Empty: start the next bytes at the front of the one slab kept for them.
    while (slabs_.size() > 1) {
      give_slab(slabs_.back());
      slabs_.pop_back();
    }
    head_ = 0;
  }
}

std::size_t ByteQueue::gather(std::size_t from, Piece* out, std::size_t max) const {
  if (from >= size_) return 0;
  std::size_t pos = head_ + from;  // from the front slab's start
  std::size_t end = head_ + size_;
  std::size_t count = 0;
  while (pos < end && count < max) {
    std::size_t idx = pos / SLAB_SIZE;
    std::size_t off = pos % SLAB_SIZE;
    std::size_t len = std::min(SLAB_SIZE - off, end - pos);
    out[count++] = Piece{slabs_[idx] + off, len};
    pos += len;
  }
  return count;
}

void ByteQueue::clear() {
  for (auto* s : slabs_) give_slab(s);
  slabs_.clear();
  head_ = 0;
  size_ = 0;
}

}  // namespace qor::net::detail
