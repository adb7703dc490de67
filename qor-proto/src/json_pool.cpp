// A block's life across threads (the header says why the pool exists; this is how it works).
//
// Allocation. A thread takes a block from its own free list of the size, else cuts the next one
// from the slab it is carving for that size (both inline in the header, no lock). When both are
// dry, allocate_slow takes the shared mutex once: it closes the used-up slab, then takes a full
// list another thread handed on (whole, as it came), else the free blocks of one slab that has
// some, and only then opens a slab to carve: an empty one, else a released one, else a fresh
// one from the newest arena (a new 4 MiB arena is mapped when that runs out).
//
// Free. A block may be freed on any thread, not only the one that cut it: it joins the freeing
// thread's list of its size. When that list holds limit_of(cls) blocks (CACHED_BYTES of them)
// the whole list goes to the shared pool as one chain, in one step under the mutex, and the
// block starts a new list. Chains are not sorted into their slabs then: a thread that runs dry
// takes one back as it is. So a block can travel from the thread that cut it, through the
// thread that dropped it, into a chain, to a third thread that allocates it again.
//
// Slabs. Each slab's record (in the first slab of its arena, found by masking the address)
// counts the blocks cut from it and those that have come back to it. Blocks come back to their
// slab only when the pool sorts them in: a thread's lists and every waiting chain at that
// thread's end, each free of a thread already retired, and the rest of a chain whose head a
// retired thread allocates. A slab that is no longer carved and has all its blocks back is
// empty, and is cut again for any size.
//
// A thread's end. The first slow call of a thread constructs its Retire; its destructor hands
// the thread's lists to the pool, sorting them into their slabs, closes the slabs it was
// carving (their uncut rest is never touched), sorts every chain still waiting, and gives the
// pages of empty slabs beyond RELEASE_ABOVE back to the system outside the lock. From then on
// the thread is retired: what later thread-local destructors allocate or free goes straight to
// the shared pool, under the mutex (allocate_orphan, the pool's own carvers). Shared itself is
// never destroyed, so a free after every thread-local is gone still has somewhere to go.
//
// Large blocks (LARGE_MIN..LARGE_MAX) skip all of this: they are powers of two from operator
// new, and the pool keeps one freed block of each size, up to LARGE_CACHE bytes in all.

#include "qor/proto/json_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>

#include "qor/platform/huge_pages.hpp"
#include "qor/platform/no_destroy.hpp"

#if defined(QOR_JSON_POOL_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace qor::json::pool {

constinit thread_local ThreadCache cache{};

namespace {

constexpr std::size_t SLAB = SLAB_BYTES;
// Slabs are cut from arenas of this size, aligned to it, so a block finds its slab's record by
// masking its address. The first slab of an arena holds the records of all of them (only its
// first page is ever touched).
constexpr std::size_t ARENA = 4u << 20;
constexpr std::size_t SLABS_PER_ARENA = ARENA / SLAB;
// A thread keeps at most this many bytes of free blocks of one size before it hands them on.
constexpr std::size_t CACHED_BYTES = 64 * 1024;
// Empty slabs given back to the system in one go, outside the lock.
constexpr std::size_t RELEASE_BATCH = 32;

constexpr std::uint32_t limit_of(std::size_t cls) {
  return static_cast<std::uint32_t>(CACHED_BYTES / block_size(cls));
}

// Blocks of one size that a slab holds; its carving ends at slab + capacity * size.
constexpr std::uint32_t capacity_of(std::size_t cls) {
  return static_cast<std::uint32_t>(SLAB / block_size(cls));
}

enum class Where : std::uint8_t { Nowhere, WithFree, Empty, Released };

// The record of one slab, kept in its arena's first slab. All fields are the shared pool's,
// under its mutex.
struct Slab {
  Slab* prev = nullptr;
  Slab* next = nullptr;       // on the list `where` names
  FreeBlock* free = nullptr;  // blocks handed back to the shared pool
  std::uint32_t free_count = 0;
  std::uint32_t carved = 0;  // blocks cut from the slab so far (valid once carving ended)
  std::uint16_t cls = 0;
  Where where = Where::Nowhere;
  bool carving = false;  // a thread (or the pool itself) still cuts blocks from it
};

struct ArenaRecords {
  Slab slabs[SLABS_PER_ARENA];
};
static_assert(sizeof(ArenaRecords) <= SLAB);

std::uintptr_t address(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p);
}

Slab& record_of(const void* p) {
  const std::uintptr_t arena = address(p) & ~(ARENA - 1);
  return reinterpret_cast<ArenaRecords*>(arena)->slabs[(address(p) - arena) / SLAB];
}

char* memory_of(Slab& s) {
  const std::uintptr_t arena = address(&s) & ~(ARENA - 1);
  const auto index = static_cast<std::size_t>(&s - reinterpret_cast<ArenaRecords*>(arena)->slabs);
  return reinterpret_cast<char*>(arena + index * SLAB);
}

// The slab a carving cursor belongs to (the end lies past its last block, never before it).
char* slab_of_end(char* end) {
  return reinterpret_cast<char*>(address(end - 1) & ~(SLAB - 1));
}

struct SlabList {
  Slab* head = nullptr;
  std::size_t count = 0;
  void push(Slab& s) {
    s.prev = nullptr;
    s.next = head;
    if (head != nullptr) head->prev = &s;
    head = &s;
    ++count;
  }
  void remove(Slab& s) {
    if (s.prev != nullptr)
      s.prev->next = s.next;
    else
      head = s.next;
    if (s.next != nullptr) s.next->prev = s.prev;
    s.prev = s.next = nullptr;
    --count;
  }
  Slab* pop() {
    Slab* s = head;
    if (s != nullptr) remove(*s);
    return s;
  }
};

// A block at the head of a full list handed on: the list's own link, then the next list.
struct ChainHead {
  FreeBlock* next;
  ChainHead* next_chain;
};

// A chain's link to the next list, read and written through the block's poison.
ChainHead* chain_after(ChainHead* h) {
  unpoison(h, sizeof(ChainHead));
  ChainHead* n = h->next_chain;
  poison(h, sizeof(ChainHead));
  return n;
}

void set_chain_after(ChainHead* h, ChainHead* n) {
  unpoison(h, sizeof(ChainHead));
  h->next_chain = n;
  poison(h, sizeof(ChainHead));
}

struct Loose {
  FreeBlock* head = nullptr;
  std::uint32_t count = 0;
};

// Where a thread (or the pool, for threads past their end) cuts blocks of one size.
struct Carver {
  char* cursor = nullptr;
  char* end = nullptr;
};

// The blocks threads handed on. A thread's full list comes in whole and is taken back whole,
// as it came (one step each way, on the path every dropped frame takes); when a thread ends,
// those lists are sorted into their slabs. A slab whose blocks have all come back is empty and
// is cut again for any size; empty slabs beyond RELEASE_ABOVE give their pages back to the
// system (the address range stays ours and is reused after the empty ones).
// Nothing on the free path allocates, so a free never fails.
struct Shared {
  std::mutex mutex;
  ChainHead* chains[CLASSES] = {};  // full lists, not sorted into their slabs yet
  SlabList with_free[CLASSES];
  SlabList empty;
  SlabList released;
  char* next_fresh = nullptr;  // the newest arena's slabs not cut yet
  char* arena_end = nullptr;
  std::size_t held_bytes = 0;                   // slabs not released: in use, cached or empty
  Carver orphan[CLASSES];                       // for threads past their end
  void* large[std::bit_width(LARGE_MAX)] = {};  // one free block of each power of two
  std::size_t large_bytes = 0;

  void make_empty_locked(Slab& s) {
    if (s.where == Where::WithFree) with_free[s.cls].remove(s);
    s.free = nullptr;
    s.free_count = 0;
    s.carved = 0;
    s.where = Where::Empty;
    empty.push(s);
  }

  // A run of `n` linked blocks of one slab, `first` to `last`.
  void give_run_locked(FreeBlock* first, FreeBlock* last, std::uint32_t n) {
    Slab& s = record_of(first);
    set_next(last, s.free);
    s.free = first;
    s.free_count += n;
    if (!s.carving && s.free_count == s.carved) {
      make_empty_locked(s);
    } else if (s.where == Where::Nowhere) {
      s.where = Where::WithFree;
      with_free[s.cls].push(s);
    }
  }

  void give_locked(FreeBlock* b) { give_run_locked(b, b, 1); }

  // A list is freed in about the order its blocks were cut, so it falls into long runs of one
  // slab: each run is spliced whole, and a block costs one look at its address.
  void give_list_locked(FreeBlock* b) {
    while (b != nullptr) {
      const std::uintptr_t slab = address(b) & ~(SLAB - 1);
      FreeBlock* last = b;
      std::uint32_t n = 1;
      FreeBlock* rest = next_of(last);
      while (rest != nullptr && (address(rest) & ~(SLAB - 1)) == slab) {
        last = rest;
        rest = next_of(last);
        ++n;
      }
      give_run_locked(b, last, n);
      b = rest;
    }
  }

  // Ends the cutting of the slab that `c` cuts from, touching nothing past its cursor.
  void close_locked(Carver& c, std::size_t cls) {
    if (c.end == nullptr) return;
    char* base = slab_of_end(c.end);
    Slab& s = record_of(base);
    s.carving = false;
    s.carved =
        static_cast<std::uint32_t>(static_cast<std::size_t>(c.cursor - base) / block_size(cls));
    if (s.free_count == s.carved) make_empty_locked(s);
    c = {};
  }

  // A full list of limit_of(cls) blocks.
  void give_chain_locked(std::size_t cls, FreeBlock* head) {
    auto* h = reinterpret_cast<ChainHead*>(head);
    set_chain_after(h, chains[cls]);
    chains[cls] = h;
  }

  void sort_chains_locked() {
    for (std::size_t c = 0; c < CLASSES; ++c) {
      while (ChainHead* h = chains[c]) {
        chains[c] = chain_after(h);
        give_list_locked(reinterpret_cast<FreeBlock*>(h));
      }
    }
  }

  // A full list handed on, else one slab's free blocks, else none.
  Loose take_locked(std::size_t cls) {
    if (ChainHead* h = chains[cls]) {
      chains[cls] = chain_after(h);
      return {reinterpret_cast<FreeBlock*>(h), limit_of(cls)};
    }
    Slab* s = with_free[cls].pop();
    if (s == nullptr) return {};
    s->where = Where::Nowhere;
    Loose l{s->free, s->free_count};
    s->free = nullptr;
    s->free_count = 0;
    return l;
  }

  // A slab to cut blocks of `cls` from: an empty one, else a released one, else a new one.
  void open_locked(Carver& c, std::size_t cls) {
    Slab* s = empty.pop();
    if (s == nullptr && (s = released.pop()) != nullptr) held_bytes += SLAB;
    if (s == nullptr) s = &fresh_locked();
    s->where = Where::Nowhere;
    s->cls = static_cast<std::uint16_t>(cls);
    s->carving = true;
    s->carved = 0;
    s->free = nullptr;
    s->free_count = 0;
    c.cursor = memory_of(*s);
    c.end = c.cursor + std::size_t{capacity_of(cls)} * block_size(cls);
    poison(c.cursor, SLAB);  // uncut until handed out
  }

  Slab& fresh_locked() {
    if (next_fresh == arena_end) {
      // Aligned to its size: address space only, nothing is touched. Slabs are handed back one
      // by one, so the arena is not advised for huge pages.
      void* aligned =
          platform::map_huge(ARENA, {.align = ARENA, .advise = false, .reserve = false});
      if (aligned == nullptr) throw std::bad_alloc();
#if defined(QOR_JSON_POOL_ASAN)
      // The leak checker scans the heap, stacks and globals, not mappings of our own: a string
      // or vector whose header lies in a block here would read as leaked while still held.
      __lsan_register_root_region(aligned, ARENA);
#endif
      auto* records = new (aligned) ArenaRecords();
      (void)records;
      next_fresh = static_cast<char*>(aligned) + SLAB;
      arena_end = static_cast<char*>(aligned) + ARENA;
    }
    Slab& s = record_of(next_fresh);
    next_fresh += SLAB;
    held_bytes += SLAB;
    return s;
  }

  // Empty slabs above the mark give their pages back; the lock is not held while the system
  // frees them.
  void trim(std::unique_lock<std::mutex>& lock) {
    while (empty.count * SLAB > RELEASE_ABOVE) {
      Slab* batch[RELEASE_BATCH];
      std::size_t n = 0;
      while (n < RELEASE_BATCH && empty.count * SLAB > RELEASE_ABOVE) {
        Slab* s = empty.pop();
        s->where = Where::Nowhere;
        batch[n++] = s;
        held_bytes -= SLAB;
      }
      lock.unlock();
      for (std::size_t i = 0; i < n; ++i) ::madvise(memory_of(*batch[i]), SLAB, MADV_DONTNEED);
      lock.lock();
      for (std::size_t i = 0; i < n; ++i) {
        batch[i]->where = Where::Released;
        released.push(*batch[i]);
      }
    }
  }
};

Shared& shared() {
  static platform::NoDestroy<Shared> s;  // outlives every thread's last free
  return *s;
}

// Hands this thread's blocks to the shared pool when the thread ends, and the slabs it was
// cutting (their uncut rest untouched). Afterwards every allocation and free on the thread
// (from destructors of later thread-locals) goes to the shared pool.
struct Retire {
  ~Retire() {
    ThreadCache& t = cache;
    t.retired = true;
    Shared& s = shared();
    std::unique_lock lock(s.mutex);
    for (std::size_t c = 0; c < CLASSES; ++c) {
      t.limit[c] = 0;
      s.give_list_locked(t.head[c]);
      t.head[c] = nullptr;
      t.count[c] = 0;
      Carver carver{t.cursor[c], t.end[c]};
      s.close_locked(carver, c);
      t.cursor[c] = t.end[c] = nullptr;
    }
    s.sort_chains_locked();
    s.trim(lock);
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

void* allocate_orphan(std::size_t cls) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (ChainHead* h = s.chains[cls]) {
    s.chains[cls] = chain_after(h);
    s.give_list_locked(next_of(reinterpret_cast<FreeBlock*>(h)));
    return h;
  }
  if (Slab* slab = s.with_free[cls].head) {
    FreeBlock* b = slab->free;
    slab->free = next_of(b);
    if (--slab->free_count == 0) {
      s.with_free[cls].remove(*slab);
      slab->where = Where::Nowhere;
    }
    return b;
  }
  Carver& c = s.orphan[cls];
  if (c.cursor == nullptr || c.cursor + block_size(cls) > c.end) {
    s.close_locked(c, cls);
    s.open_locked(c, cls);
  }
  void* b = c.cursor;
  c.cursor += block_size(cls);
  return b;
}

}  // namespace

void* allocate_slow(std::size_t cls) {
  ThreadCache& t = cache;
  const std::size_t size = block_size(cls);
  if (!thread_active()) return allocate_orphan(cls);
  if (t.cursor[cls] != nullptr && t.cursor[cls] + size <= t.end[cls]) {
    void* b = t.cursor[cls];
    t.cursor[cls] += size;
    return b;
  }
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  Carver c{t.cursor[cls], t.end[cls]};
  s.close_locked(c, cls);  // used up
  t.cursor[cls] = t.end[cls] = nullptr;
  if (Loose l = s.take_locked(cls); l.head != nullptr) {
    FreeBlock* b = l.head;
    t.head[cls] = next_of(b);
    t.count[cls] = l.count - 1;
    return b;
  }
  s.open_locked(c, cls);
  t.cursor[cls] = c.cursor + size;
  t.end[cls] = c.end;
  return c.cursor;
}

void deallocate_slow(void* p, std::size_t cls) noexcept {
  ThreadCache& t = cache;
  auto* b = static_cast<FreeBlock*>(p);
  if (!thread_active()) {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    s.give_locked(b);
    return;
  }
  if (t.count[cls] >= t.limit[cls]) {
    // The list is full: it goes to the shared pool whole, and this block starts a new one.
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    s.give_chain_locked(cls, t.head[cls]);
    t.head[cls] = nullptr;
    t.count[cls] = 0;
  }
  set_next(b, t.head[cls]);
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
      unpoison(p, size);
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
      poison(p, size);
      s.large[k] = p;
      s.large_bytes += size;
      return;
    }
  }
  ::operator delete(p);
}

std::size_t cached_large_bytes() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.large_bytes;
}

std::size_t slab_bytes() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.held_bytes;
}

std::size_t empty_slab_bytes() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.empty.count * SLAB;
}

}  // namespace qor::json::pool
