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

ByteQueue::Seg ByteQueue::new_slab_seg() {
  Seg s;
  s.slab = take_slab();
  s.owner = std::shared_ptr<std::uint8_t>(s.slab, [](std::uint8_t* p) { give_slab(p); });
  s.data = s.slab;
  s.start = front_ + size_;
  s.held = SLAB_SIZE;
  return s;
}

void ByteQueue::append(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    if (segs_.empty() || room(segs_.back()) == 0) segs_.push_back(new_slab_seg());
    auto& back = segs_.back();
    std::size_t take = std::min(n, room(back));
    std::memcpy(back.slab + (back.data - back.slab) + back.len, data, take);
    back.len += take;
    data += take;
    n -= take;
    size_ += take;
  }
}

void ByteQueue::append_shared(const SharedBytes& bytes) {
  if (bytes.size() < SHARE_BELOW) {
    append(bytes.data(), bytes.size());
    return;
  }
  Seg s;
  s.owner = bytes.owner();
  s.data = bytes.data();
  s.len = bytes.size();
  s.start = front_ + size_;
  s.held = bytes.held();
  segs_.push_back(std::move(s));
  size_ += bytes.size();
}

std::size_t ByteQueue::consume_into(std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  n = std::min(n, size_);
  while (done < n) {
    const auto& f = segs_.front();
    std::size_t take = std::min(n - done, f.len - head_);
    std::memcpy(out + done, f.data + head_, take);
    done += take;
    drop(take);
  }
  return done;
}

SharedBytes ByteQueue::take_shared(std::size_t max, std::size_t min) {
  if (size_ == 0) return {};
  const auto& f = segs_.front();
  std::size_t take = std::min(max, f.len - head_);
  if (take == 0 || take < min) return {};
  SharedBytes out(f.owner, {f.data + head_, take}, f.held);
  drop(take);
  return out;
}

void ByteQueue::drop(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  front_ += n;
  while (!segs_.empty()) {
    auto& f = segs_.front();
    std::size_t take = std::min(n, f.len - head_);
    head_ += take;
    n -= take;
    if (head_ < f.len) break;
    // The front segment is used up, and goes: an empty queue holds no slab, so what a stream
    // keeps is only what it has queued (a peer with many quiet streams cannot make us hold a
    // slab for each). The pool hands the same slab to the next bytes.
    segs_.pop_front();
    head_ = 0;
  }
}

std::size_t ByteQueue::gather(std::size_t from, Piece* out, std::size_t max) const {
  if (from >= size_) return 0;
  const std::uint64_t pos = front_ + from;
  // The last segment that starts at or before `pos`.
  auto it = std::upper_bound(segs_.begin(), segs_.end(), pos,
                             [](std::uint64_t p, const Seg& s) { return p < s.start; });
  --it;
  std::size_t off = static_cast<std::size_t>(pos - it->start);
  std::size_t count = 0;
  for (; it != segs_.end() && count < max; ++it) {
    if (it->len > off) out[count++] = Piece{it->data + off, it->len - off};
    off = 0;
  }
  return count;
}

void ByteQueue::clear() {
  segs_.clear();
  front_ += size_;
  head_ = 0;
  size_ = 0;
}

}  // namespace qor::net::detail
