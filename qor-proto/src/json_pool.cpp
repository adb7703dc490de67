#include "qor/proto/json_pool.hpp"

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

namespace qor::json::pool {

constinit thread_local ThreadCache cache{};

namespace {

constexpr std::size_t SLAB = 64 * 1024;
// A thread keeps at most this many bytes of free blocks of one size before it hands them on.
constexpr std::size_t CACHED_BYTES = 64 * 1024;

// The smallest blocks hold two pointers, for the links of the shared pool's chains.
constexpr std::size_t block_size(std::size_t cls) {
  return std::max<std::size_t>((cls + 1) * GRAIN, 2 * sizeof(void*));
}

constexpr std::uint32_t limit_of(std::size_t cls) {
  return static_cast<std::uint32_t>(CACHED_BYTES / block_size(cls));
}

// A block at the head of a chain of blocks handed on: the chain's own link, then the next chain.
struct ChainHead {
  FreeBlock* next;
  ChainHead* next_chain;
};

struct Loose {
  FreeBlock* head = nullptr;
  std::uint32_t count = 0;
};

// The blocks threads handed on: full chains (limit_of blocks each), taken back whole, and loose
// blocks that fill a chain as they come. Nothing here allocates, so a free never fails.
struct Shared {
  std::mutex mutex;
  ChainHead* chains[CLASSES] = {};
  Loose loose[CLASSES];
  std::vector<void*> slabs;  // kept so the memory stays reachable; never freed
  std::size_t slab_bytes = 0;
  void* large[std::bit_width(LARGE_MAX)] = {};  // one free block of each power of two
  std::size_t large_bytes = 0;

  void give_chain_locked(std::size_t cls, FreeBlock* head) {
    auto* h = reinterpret_cast<ChainHead*>(head);
    h->next_chain = chains[cls];
    chains[cls] = h;
  }
  // A full chain of limit_of(cls) blocks.
  void give_chain(std::size_t cls, FreeBlock* head) {
    std::lock_guard lock(mutex);
    give_chain_locked(cls, head);
  }
  void give_one_locked(std::size_t cls, FreeBlock* b) {
    Loose& l = loose[cls];
    b->next = l.head;
    l.head = b;
    if (++l.count == limit_of(cls)) {
      give_chain_locked(cls, l.head);
      l = {};
    }
  }
  void give_one(std::size_t cls, FreeBlock* b) {
    std::lock_guard lock(mutex);
    give_one_locked(cls, b);
  }
  // A list of blocks of this size and its length; empty when there are none.
  Loose take(std::size_t cls) {
    std::lock_guard lock(mutex);
    if (ChainHead* h = chains[cls]) {
      chains[cls] = h->next_chain;
      return {reinterpret_cast<FreeBlock*>(h), limit_of(cls)};
    }
    Loose l = loose[cls];
    loose[cls] = {};
    return l;
  }
  char* new_slab() {
    void* p = ::operator new(SLAB);
    std::lock_guard lock(mutex);
    try {
      slabs.push_back(p);
    } catch (...) {
      ::operator delete(p);
      throw;
    }
    slab_bytes += SLAB;
    return static_cast<char*>(p);
  }
};

Shared& shared() {
  static Shared* s = new Shared;  // outlives every thread's last free
  return *s;
}

// Hands this thread's blocks to the shared pool when the thread ends. Afterwards every free on
// the thread (from destructors of later thread-locals) goes straight there.
struct Retire {
  ~Retire() {
    ThreadCache& t = cache;
    t.retired = true;
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    for (std::size_t c = 0; c < CLASSES; ++c) {
      t.limit[c] = 0;
      for (FreeBlock* b = t.head[c]; b != nullptr;) {
        FreeBlock* next = b->next;
        s.give_one_locked(c, b);
        b = next;
      }
      t.head[c] = nullptr;
      t.count[c] = 0;
      // The rest of the slab, as blocks.
      const std::size_t size = block_size(c);
      while (t.cursor[c] != nullptr && t.cursor[c] + size <= t.end[c]) {
        s.give_one_locked(c, reinterpret_cast<FreeBlock*>(t.cursor[c]));
        t.cursor[c] += size;
      }
      t.cursor[c] = t.end[c] = nullptr;
    }
  }
};

// False once this thread's lists are handed on (from then on it uses the shared pool only).
bool thread_active() {
  ThreadCache& t = cache;
  if (t.retired) return false;
  if (t.limit[0] == 0) {
    thread_local Retire retire;  // constructed here, on the thread's first slow call
    (void)retire;
    for (std::size_t c = 0; c < CLASSES; ++c) t.limit[c] = limit_of(c);
  }
  return true;
}

}  // namespace

void* allocate_slow(std::size_t cls) {
  ThreadCache& t = cache;
  const std::size_t size = block_size(cls);
  // A thread past its end takes from the heap; the block joins the pool when it is freed
  // (blocks of one size are interchangeable).
  if (!thread_active()) return ::operator new(size);
  if (t.cursor[cls] != nullptr && t.cursor[cls] + size <= t.end[cls]) {
    void* b = t.cursor[cls];
    t.cursor[cls] += size;
    return b;
  }
  if (Loose l = shared().take(cls); l.head != nullptr) {
    FreeBlock* b = l.head;
    t.head[cls] = b->next;
    t.count[cls] = l.count - 1;
    return b;
  }
  char* slab = shared().new_slab();
  t.cursor[cls] = slab + size;
  t.end[cls] = slab + SLAB;
  return slab;
}

void deallocate_slow(void* p, std::size_t cls) noexcept {
  ThreadCache& t = cache;
  auto* b = static_cast<FreeBlock*>(p);
  if (!thread_active()) {
    shared().give_one(cls, b);
    return;
  }
  if (t.count[cls] >= t.limit[cls]) {
    // The list is full: it goes to the shared pool whole, and this block starts a new one.
    shared().give_chain(cls, t.head[cls]);
    t.head[cls] = nullptr;
    t.count[cls] = 0;
  }
  b->next = t.head[cls];
  t.head[cls] = b;
  ++t.count[cls];
}

void* allocate_large(std::size_t bytes) {
  const auto k = static_cast<std::size_t>(std::bit_width(bytes - 1));
  const std::size_t size = std::size_t{1} << k;
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    if (void* p = s.large[k]) {
      s.large[k] = nullptr;
      s.large_bytes -= size;
      return p;
    }
  }
  return ::operator new(size);
}

void deallocate_large(void* p, std::size_t bytes) noexcept {
  const auto k = static_cast<std::size_t>(std::bit_width(bytes - 1));
  const std::size_t size = std::size_t{1} << k;
  Shared& s = shared();
  {
    std::lock_guard lock(s.mutex);
    if (s.large[k] == nullptr && s.large_bytes + size <= LARGE_CACHE) {
      s.large[k] = p;
      s.large_bytes += size;
      return;
    }
  }
  ::operator delete(p);
}

std::size_t cached_large_bytes() {
  if (!ENABLED) return 0;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.large_bytes;
}

std::size_t slab_bytes() {
  if (!ENABLED) return 0;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.slab_bytes;
}

}  // namespace qor::json::pool
