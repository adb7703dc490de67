// The slab pool and the queue of stream bytes built on it.

#include "byte_queue.hpp"

#include "qor/platform/huge_pages.hpp"
#include "qor/platform/memory_trim.hpp"
#include "qor/platform/no_destroy.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace qor::net::detail {

namespace {

// Slabs are carved from 2 MiB regions of ordinary pages, advised against huge pages. A stream's
// first megabytes (what it keeps for replay is fresh memory until its cap is reached) are first
// touches, and they happen on the endpoint's strand as packets are copied in: a huge page there
// stalls every connection of the endpoint while the kernel clears 2 MiB at once (on a virtual
// machine whose memory the host backs lazily, that is milliseconds each time, several times what
// the same memory costs page by page), where a 4 KiB page costs a short fault spread over the
// copy. Free slabs are kept resident ("warm") up to SLAB_POOL_CAP; past that a freed slab's
// memory goes back to the system at once ("cold": its pages are dropped, its place in the region
// stays); with no huge pages nothing folds the dropped pages back in, so what the pool holds
// resident is what is in use plus at most the cap. A region all of whose slabs are free and cold
// is unmapped whole; one that still holds a warm slab stays, so the warm slabs up to the cap stay
// kept.
constexpr std::size_t REGION_SIZE = platform::HUGE_PAGE;
constexpr std::size_t SLABS_PER_REGION = REGION_SIZE / SLAB_SIZE;

struct Pool {
  std::mutex mu;
  std::vector<std::uint8_t*> warm;  // free, memory in place
  std::vector<std::uint8_t*> cold;  // free, pages dropped
  // How many slabs of each region are on the cold list, by the region's base: a region all of
  // whose slabs are listed there is unmapped.
  std::unordered_map<std::uintptr_t, std::size_t> cold_of;
};
// Never destroyed: runtime workers of a host that outlives main (one held by a detached
// service thread) still hand slabs back while the process's statics are torn down.
Pool& pool() {
  static platform::NoDestroy<Pool> p;
  return *p;
}

std::uintptr_t region_of(const std::uint8_t* slab) {
  return reinterpret_cast<std::uintptr_t>(slab) & ~(std::uintptr_t{REGION_SIZE} - 1);
}

// Under the pool's lock: takes one slab off the warm or the cold list (and off its region's
// count of cold ones).
std::uint8_t* pop_slab(Pool& p, bool cold) {
  auto& list = cold ? p.cold : p.warm;
  auto* s = list.back();
  list.pop_back();
  if (cold) --p.cold_of[region_of(s)];
  return s;
}
}  // namespace

std::uint8_t* take_slab() {
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    if (!p.warm.empty()) return pop_slab(p, false);
    if (!p.cold.empty()) return pop_slab(p, true);
  }
  // Aligned to its size (a slab's region is found from its address), of ordinary pages: the
  // advice holds where the kernel gives huge pages to every mapping too.
  auto* base = static_cast<std::uint8_t*>(
      platform::map_huge(REGION_SIZE, {.align = REGION_SIZE, .advise = false}));
  if (base == nullptr) throw std::bad_alloc();
  platform::advise_huge(base, REGION_SIZE, false);
  std::lock_guard lk(p.mu);
  // The rest of the region waits in the pool, untouched (so not yet resident).
  for (std::size_t i = SLABS_PER_REGION; i-- > 1;) p.warm.push_back(base + i * SLAB_SIZE);
  p.cold_of[region_of(base)] = 0;
  return base;
}

void give_slab(std::uint8_t* slab) {
  auto& p = pool();
  const std::uintptr_t region = region_of(slab);
  {
    std::lock_guard lk(p.mu);
    if (p.warm.size() < SLAB_POOL_CAP) {
      p.warm.push_back(slab);
      return;
    }
  }
  // Dropped before the slab is listed as free, since a listed slab may be taken and written at
  // once.
  (void)::madvise(slab, SLAB_SIZE, MADV_DONTNEED);
  // The pages went back already; the note makes the burst it belongs to (a stream's queues, the
  // rows of its connection, all freed together) wait for its quiet before the heap is trimmed.
  platform::note_memory_freed(SLAB_SIZE);
  std::unique_lock lk(p.mu);
  if (++p.cold_of[region] < SLABS_PER_REGION) {
    p.cold.push_back(slab);
    return;
  }
  // Every slab of the region is free, cold and listed now: the region goes whole. Once off the
  // list nobody can take its slabs.
  std::erase_if(p.cold, [&](std::uint8_t* s) { return region_of(s) == region; });
  p.cold_of.erase(region);
  lk.unlock();
  platform::unmap_huge(reinterpret_cast<void*>(region), REGION_SIZE);
}

std::size_t pooled_slabs() {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  return p.warm.size();
}

std::size_t free_slabs() {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  return p.warm.size() + p.cold.size();
}

std::size_t pooled_resident_bytes() {
  auto& p = pool();
  std::vector<std::uint8_t*> warm;
  {
    std::lock_guard lk(p.mu);
    warm = p.warm;
  }
  // Looked at without the lock: a slab taken meanwhile is still mapped, and the pages of a
  // region unmapped meanwhile count as not resident (mincore fails on them).
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages(SLAB_SIZE / page);
  std::size_t n = 0;
  for (auto* s : warm) {
    if (::mincore(s, SLAB_SIZE, pages.data()) != 0) continue;
    for (unsigned char c : pages) n += (c & 1) ? page : 0;
  }
  return n;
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
    if (no_segs() || room(segs_.back()) == 0) segs_.push_back(new_slab_seg());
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
  if (bytes.charge()) hold_charge(bytes.charge(), front_ + size_ + bytes.size());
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
    const auto& f = front();
    std::size_t take = std::min(n - done, f.len - head_);
    std::memcpy(out + done, f.data + head_, take);
    done += take;
    drop(take);
  }
  return done;
}

SharedBytes ByteQueue::take_shared(std::size_t max, std::size_t min) {
  if (size_ == 0) return {};
  const auto& f = front();
  std::size_t take = std::min(max, f.len - head_);
  if (take == 0 || take < min) return {};
  SharedBytes out(f.owner, {f.data + head_, take}, f.held);
  drop(take);
  return out;
}

void ByteQueue::hold_charge(const std::shared_ptr<const void>& charge, std::uint64_t end) {
  // The pieces of one charged block come one after another: one entry covers them all.
  if (first_charge_ < charges_.size() && charges_.back().charge == charge) {
    charges_.back().end = end;
    return;
  }
  charges_.push_back(Charge{end, charge});
}

void ByteQueue::let_go_of_charges() {
  while (first_charge_ < charges_.size() && charges_[first_charge_].end <= front_)
    charges_[first_charge_++].charge.reset();
  if (first_charge_ == charges_.size()) {
    if (charges_.capacity() > KEEP_SEGS) {
      std::vector<Charge>().swap(charges_);
    } else {
      charges_.clear();
    }
    first_charge_ = 0;
  } else if (first_charge_ >= KEEP_SEGS && 2 * first_charge_ >= charges_.size()) {
    charges_.erase(charges_.begin(), charges_.begin() + static_cast<std::ptrdiff_t>(first_charge_));
    first_charge_ = 0;
  }
}

void ByteQueue::drop(std::size_t n) {
  n = std::min(n, size_);
  size_ -= n;
  front_ += n;
  if (first_charge_ < charges_.size()) let_go_of_charges();
  while (!no_segs()) {
    auto& f = front();
    std::size_t take = std::min(n, f.len - head_);
    head_ += take;
    n -= take;
    if (head_ < f.len) break;
    // The front segment is used up, and goes: an empty queue holds no slab, so what a stream
    // keeps is only what it has queued (a peer with many quiet streams cannot make us hold a
    // slab for each). The pool hands the same slab to the next bytes.
    pop_front();
    head_ = 0;
  }
}

void ByteQueue::pop_front() {
  segs_[first_++] = Seg{};  // lets go of its bytes now
  if (first_ == segs_.size()) {
    clear();
    return;
  }
  // Used-up segments go once they are the larger part, so the array stays within twice what is
  // queued and each segment moves at most once on average.
  if (first_ >= KEEP_SEGS && 2 * first_ >= segs_.size()) {
    segs_.erase(segs_.begin(), segs_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

std::size_t ByteQueue::gather(std::size_t from, Piece* out, std::size_t max) const {
  if (from >= size_) return 0;
  const std::uint64_t pos = front_ + from;
  // The last segment that starts at or before `pos`.
  auto it = std::upper_bound(segs_.begin() + static_cast<std::ptrdiff_t>(first_), segs_.end(), pos,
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
  if (segs_.capacity() > KEEP_SEGS) {
    std::vector<Seg>().swap(segs_);
  } else {
    segs_.clear();
  }
  first_ = 0;
  front_ += size_;
  head_ = 0;
  size_ = 0;
  let_go_of_charges();
}

}  // namespace qor::net::detail

namespace qor::net {

static_assert(SLAB_POOL_BYTES == detail::SLAB_POOL_CAP * detail::SLAB_SIZE);

std::size_t pooled_slab_bytes() {
  return detail::pooled_resident_bytes();
}

}  // namespace qor::net
