#pragma once
// Small blocks for JSON values. A decoded frame of many small elements is millions of blocks of
// a few dozen bytes (the container headers and the buffers of short arrays and objects); the
// general heap spends more time on those than the reader spends on the text. These come from
// per-thread free lists carved out of slabs instead.
//
// - A block may be freed on any thread: it joins the freeing thread's list. A list that grows
//   past a bound goes whole to a shared pool; a thread whose list runs dry takes a list (or one
//   slab's free blocks) from there before it cuts blocks from an empty or a new slab, so a
//   thread that only decodes and one that only drops stay within a fixed footprint between
//   them.
// - A thread that ends hands its lists to the shared pool, which then sorts the lists it holds
//   into their slabs, and stops cutting its slabs; it never touches the uncut rest of a slab
//   (pages it never used stay unused).
// - A slab whose blocks have all come back is empty and is cut again for any size. When a
//   thread ends, empty slabs beyond RELEASE_ABOVE bytes give their pages back to the system
//   (the address range stays and is reused last), so memory falls back after a crowd of
//   clients leaves, while one busy thread keeps reusing what it has.
// - Large blocks (a long array's buffer) are sized in powers of two, and a freed one of each
//   size is kept, up to LARGE_CACHE bytes in all: the next frame of that size reuses its pages
//   instead of faulting in fresh ones (which costs more than reading the frame).
// - Blocks of other sizes go to operator new. In a build with AddressSanitizer the pool stays on
//   and tells the tool which of its bytes are handed out: a free block, a kept large block and
//   the uncut rest of a slab are poisoned, and a block handed out is unpoisoned for the bytes
//   asked for, so a use after free or an overflow inside the pool is still reported.

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define QOR_JSON_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_JSON_POOL_ASAN 1
#endif
#endif
#if defined(QOR_JSON_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace qor::json::pool {

// Marks `bytes` at `p` as the pool's own (poison) or as handed out (unpoison); no-ops without
// AddressSanitizer.
inline void poison(const void* p, std::size_t bytes) noexcept {
#if defined(QOR_JSON_POOL_ASAN)
  ASAN_POISON_MEMORY_REGION(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

inline void unpoison(const void* p, std::size_t bytes) noexcept {
#if defined(QOR_JSON_POOL_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
  (void)p, (void)bytes;
#endif
}

inline constexpr std::size_t GRAIN = 8;  // block sizes step by this much; it is also the alignment
inline constexpr std::size_t MAX_BLOCK = 256;
inline constexpr std::size_t CLASSES = MAX_BLOCK / GRAIN;
inline constexpr std::size_t LARGE_MIN = 128 * 1024;
inline constexpr std::size_t LARGE_MAX = std::size_t{1} << 30;
inline constexpr std::size_t LARGE_CACHE = 128 * 1024 * 1024;
inline constexpr std::size_t SLAB_BYTES = 64 * 1024;  // slabs are aligned to their size
// Empty slabs kept ready when threads end; memory of the ones beyond goes back to the system.
inline constexpr std::size_t RELEASE_ABOVE = 32 * 1024 * 1024;

struct FreeBlock {
  FreeBlock* next;
};

// A free block's link, read and written through its poison.
inline FreeBlock* next_of(FreeBlock* b) noexcept {
  unpoison(b, sizeof(FreeBlock));
  FreeBlock* n = b->next;
  poison(b, sizeof(FreeBlock));
  return n;
}

inline void set_next(FreeBlock* b, FreeBlock* n) noexcept {
  unpoison(b, sizeof(FreeBlock));
  b->next = n;
  poison(b, sizeof(FreeBlock));
}

// One thread's lists, all zero until its first slow call (limit 0 sends every free there).
struct ThreadCache {
  FreeBlock* head[CLASSES];
  std::uint32_t count[CLASSES];
  std::uint32_t limit[CLASSES];
  char* cursor[CLASSES];  // the unused rest of this thread's slab of each size
  char* end[CLASSES];
  bool retired;  // the thread is ending: its lists went to the shared pool
};

// The inline paths below name the cache itself, never a reference or pointer to it. A checked
// access through a reference tests the thread-local's address for null, and for an executable's
// object GCC takes that test from the flags of the `add` that adds the variable's offset to the
// thread pointer; the linker, which knows the offset, rewrites that `add` into a `lea`, which
// sets no flags, so the test reads whatever an earlier instruction left (the undefined-behaviour
// sanitizer then reports a null cache that is not null). Named directly, the object needs no test.
extern constinit thread_local ThreadCache cache;

void* allocate_slow(std::size_t cls);
void deallocate_slow(void* p, std::size_t cls) noexcept;
void* allocate_large(std::size_t bytes);
void deallocate_large(void* p, std::size_t bytes) noexcept;

inline std::size_t size_class(std::size_t bytes) noexcept {
  return (bytes - 1) / GRAIN;
}

// The bytes a block of size class `cls` takes (the smallest hold two pointers, for the links
// of the shared pool's chains).
inline constexpr std::size_t block_size(std::size_t cls) noexcept {
  return cls == 0 ? 2 * sizeof(void*) : (cls + 1) * GRAIN;
}

inline void* handed_out(void* b, std::size_t bytes) noexcept {
  unpoison(b, bytes);
  return b;
}

// A block of `bytes` bytes aligned to GRAIN; throws std::bad_alloc as operator new does.
inline void* allocate(std::size_t bytes) {
  if (bytes == 0) return ::operator new(bytes);
  if (bytes > MAX_BLOCK) {
    return bytes >= LARGE_MIN && bytes <= LARGE_MAX ? allocate_large(bytes) : ::operator new(bytes);
  }
  const std::size_t c = size_class(bytes);
  if (FreeBlock* b = cache.head[c]) {
    cache.head[c] = next_of(b);
    --cache.count[c];
    return handed_out(b, bytes);
  }
  // Cut from this thread's slab of the size (none before the first slow call and after the
  // thread's end: both pointers are null then).
  const std::size_t size = block_size(c);
  if (static_cast<std::size_t>(cache.end[c] - cache.cursor[c]) >= size) {
    char* b = cache.cursor[c];
    cache.cursor[c] = b + size;
    return handed_out(b, bytes);
  }
  return handed_out(allocate_slow(c), bytes);
}

// Frees a block from allocate(bytes), on any thread.
inline void deallocate(void* p, std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > MAX_BLOCK) {
    if (bytes >= LARGE_MIN && bytes <= LARGE_MAX) {
      deallocate_large(p, bytes);
    } else {
      ::operator delete(p);
    }
    return;
  }
  const std::size_t c = size_class(bytes);
  poison(p, block_size(c));
  if (cache.count[c] < cache.limit[c]) {
    auto* b = static_cast<FreeBlock*>(p);
    set_next(b, cache.head[c]);
    cache.head[c] = b;
    ++cache.count[c];
    return;
  }
  deallocate_slow(p, c);
}

// Bytes of slabs held now, over all threads: in use, in caches or empty, not those whose
// memory went back to the system.
std::size_t slab_bytes();
// Bytes of empty slabs kept for reuse now.
std::size_t empty_slab_bytes();
// Bytes of large blocks kept for reuse now (at most LARGE_CACHE).
std::size_t cached_large_bytes();

}  // namespace qor::json::pool
