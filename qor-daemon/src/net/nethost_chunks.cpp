// The chunk pool that keeps freed chunk blocks for reuse, the ended rows ordered by owner for
// eviction, and the end of a loopback pair's count.

#include <cstring>

#include "nethost_impl.hpp"
#include "qor/platform/memory_trim.hpp"

namespace qor::daemon::nethost_detail {

// Classes from SMALLEST_CLASS to a read's size, four to each doubling.
std::size_t ChunkPool::class_size(std::size_t c) {
  // Example: class 5 has base SMALLEST_CLASS << 1 and adds one quarter of it, so it is 2.5 times
  // SMALLEST_CLASS; class 16 is SMALLEST_CLASS << 4.
  const std::size_t base = SMALLEST_CLASS << (c / 4);
  return base + base / 4 * (c % 4);
}

// The first class that holds `n` (SMALLEST_CLASS <= n <= a read's size).
std::size_t ChunkPool::class_of(std::size_t n) {
  std::size_t c = 0;
  while (class_size(c) < n) ++c;
  return c;
}

std::size_t ChunkPool::block_size(std::size_t n) {
  return n < SMALLEST_CLASS ? n : class_size(class_of(n));
}

// Class 16 must equal a read exactly: the tests against MAX_READ_CHUNK in take and give_back tell
// the largest class from the smaller ones by size.
static_assert(net::MAX_READ_CHUNK == ChunkPool::SMALLEST_CLASS << 4);

ChunkPool::Block ChunkPool::take(std::size_t capacity) {
  capacity = std::max<std::size_t>(capacity, 1);
  // A piece larger than a read (never cut so by the host) has a block of its own size.
  const bool pooled = capacity >= SMALLEST_CLASS && capacity <= net::MAX_READ_CHUNK;
  const std::size_t c = pooled ? class_of(capacity) : 0;
  if (pooled) capacity = class_size(c);
  std::unique_ptr<std::uint8_t[]> block;
  if (pooled) {
    std::lock_guard lk(mu_);
    if (auto& kept = free_[c]; !kept.empty()) {
      block = std::move(kept.back());
      kept.pop_back();
      // Only kept blocks smaller than a read count in small_bytes_; this must mirror the addition
      // in give_back.
      if (capacity < net::MAX_READ_CHUNK) small_bytes_ -= capacity;
    }
  }
  // The bytes are left uninitialised, and the allocation runs outside the lock.
  if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::uint8_t* at = block.get();
  std::shared_ptr<const void> owner;
  if (pooled) {
    // The deleter holds the pool weakly, so a block may outlive it and is then freed directly
    // instead of returning to its class.
    owner = std::shared_ptr<std::uint8_t>(block.release(),
                                          [pool = weak_from_this(), c](std::uint8_t* b) {
                                            if (auto p = pool.lock()) {
                                              p->give_back(b, c);
                                            } else {
                                              delete[] b;
                                              platform::note_memory_freed(class_size(c));
                                            }
                                          });
  } else {
    owner = std::shared_ptr<std::uint8_t>(block.release(), [capacity](std::uint8_t* b) {
      delete[] b;
      platform::note_memory_freed(capacity);
    });
  }
  // The view starts with length 0 over the whole block; the writer fills the room, then calls
  // fill, as copy does.
  return Block{net::SharedBytes(std::move(owner), {at, 0}, capacity), at, capacity};
}

ChunkPool::Block ChunkPool::copy(std::span<const std::uint8_t> first,
                                 std::span<const std::uint8_t> second, std::size_t capacity) {
  const std::size_t n = first.size() + second.size();
  // Room is at least n and at most a read, unless n itself is larger; the inner max keeps the
  // clamp's bounds in order.
  Block b = take(std::clamp(capacity, n, std::max(n, net::MAX_READ_CHUNK)));
  std::memcpy(b.room, first.data(), first.size());
  if (!second.empty()) std::memcpy(b.room + first.size(), second.data(), second.size());
  b.fill(n);
  return b;
}

void ChunkPool::give_back(std::uint8_t* block, std::size_t c) {
  // Declared before the lock, so a block not kept is deleted after the mutex is released. Keeping
  // it empties b, which the last test relies on.
  std::unique_ptr<std::uint8_t[]> b(block);
  const std::size_t size = class_size(c);
  std::lock_guard lk(mu_);
  auto& kept = free_[c];
  if (size == net::MAX_READ_CHUNK) {
    if (kept.size() < KEPT) kept.push_back(std::move(b));
  } else if (kept.size() < KEPT_PER_CLASS && small_bytes_ + size <= KEPT_SMALL_BYTES) {
    kept.push_back(std::move(b));
    small_bytes_ += size;
  }
  if (b) platform::note_memory_freed(size);
}

void EndedRows::push(RowOwner owner, std::uint64_t stream_id) {
  auto& rows = by_owner_[owner];
  // The count is part of the key, so the old entry goes before the row is added: {2, owner}
  // becomes {3, owner}.
  if (!rows.empty()) by_count_.erase({rows.size(), owner});
  rows.push_back(stream_id);
  by_count_.insert({rows.size(), owner});
  ++total_;
}

std::optional<std::uint64_t> EndedRows::pop_from_largest() {
  if (by_count_.empty()) return std::nullopt;
  const RowOwner owner = std::prev(by_count_.end())->second;
  by_count_.erase(std::prev(by_count_.end()));
  auto it = by_owner_.find(owner);
  // Rows are appended in push, so the front is the owner's earliest ended one.
  const std::uint64_t id = it->second.front();
  it->second.pop_front();
  --total_;
  if (it->second.empty()) {
    by_owner_.erase(it);
  } else {
    by_count_.insert({it->second.size(), owner});
  }
  return id;
}

void PairToken::end() {
  // The exchange lets only the first call give the count back; repeated or concurrent calls do
  // nothing.
  if (!ended.exchange(true)) t->pairs.give_back(client);
}

}  // namespace qor::daemon::nethost_detail
