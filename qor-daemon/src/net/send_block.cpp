// The pool behind SendBlock: a short list of free blocks under one lock. Blocks come back from
// whichever thread lets go of their last byte (a runtime worker, once the peer acknowledged
// them), so the lock is held only to move a pointer in or out of the list.

#include "qor/daemon/net/send_block.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "qor/platform/memory_trim.hpp"
#include "qor/platform/no_destroy.hpp"

namespace qor::daemon {

namespace {

struct Kept {
  std::unique_ptr<std::uint8_t[]> mem;
  std::size_t capacity = 0;
};

struct Pool {
  std::mutex mu;
  std::vector<Kept> free;
  std::size_t bytes = 0;
};

// Never destroyed: a worker may hand a block back while the process's statics are torn down.
Pool& pool() {
  static platform::NoDestroy<Pool> p;
  return *p;
}

void give_back(std::unique_ptr<std::uint8_t[]> mem, std::size_t capacity) {
  if (!mem) return;
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    if (capacity >= SEND_BLOCK_KEPT_MIN && p.free.size() < SEND_BLOCKS_KEPT &&
        p.bytes + capacity <= SEND_BLOCKS_KEPT_BYTES) {
      p.free.push_back(Kept{std::move(mem), capacity});
      p.bytes += capacity;
      return;
    }
  }
  // Freed outside the lock: a large block goes back to the system, a call worth not holding it.
  mem.reset();
  platform::note_memory_freed(capacity);
}

}  // namespace

SendBlock SendBlock::take(std::size_t need) {
  need = std::max<std::size_t>(need, 1);
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    // The smallest kept block that holds the need without being more than twice it.
    auto best = p.free.end();
    for (auto it = p.free.begin(); it != p.free.end(); ++it) {
      if (it->capacity >= need && it->capacity / 2 <= need &&
          (best == p.free.end() || it->capacity < best->capacity))
        best = it;
    }
    if (best != p.free.end()) {
      Kept k = std::move(*best);
      *best = std::move(p.free.back());
      p.free.pop_back();
      p.bytes -= k.capacity;
      return SendBlock(std::move(k.mem), k.capacity);
    }
  }
  // Not value-initialised: every byte handed on is written first.
  return SendBlock(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[need]), need);
}

SendBlock::~SendBlock() {
  give_back(std::move(mem_), capacity_);
}

net::SharedBytes SendBlock::share(std::size_t n) && {
  n = std::min(n, capacity_);
  const std::size_t capacity = capacity_;
  std::uint8_t* raw = mem_.release();
  capacity_ = 0;
  std::shared_ptr<const void> owner(raw, [capacity](const void* q) {
    give_back(std::unique_ptr<std::uint8_t[]>(static_cast<std::uint8_t*>(const_cast<void*>(q))),
              capacity);
  });
  return net::SharedBytes(std::move(owner), {raw, n}, capacity);
}

std::size_t send_blocks_kept() {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  return p.free.size();
}

void release_kept_send_blocks() {
  std::vector<Kept> all;
  std::size_t freed = 0;
  {
    auto& p = pool();
    std::lock_guard lk(p.mu);
    all.swap(p.free);
    freed = p.bytes;
    p.bytes = 0;
  }
  all.clear();
  platform::note_memory_freed(freed);
}

std::size_t send_blocks_kept_bytes() {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  return p.bytes;
}

}  // namespace qor::daemon
