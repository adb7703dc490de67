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
// - Blocks of other sizes, and every block in a build with AddressSanitizer (so it still sees
//   use after free and overflows inside values), go to operator new.

#include <cstddef>
#include <cstdint>
#include <new>

namespace qor::json::pool {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ENABLED = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool ENABLED = false;
#else
inline constexpr bool ENABLED = true;
#endif
#else
inline constexpr bool ENABLED = true;
#endif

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

// One thread's lists, all zero until its first slow call (limit 0 sends every free there).
struct ThreadCache {
  FreeBlock* head[CLASSES];
  std::uint32_t count[CLASSES];
  std::uint32_t limit[CLASSES];
  char* cursor[CLASSES];  // the unused rest of this thread's slab of each size
  char* end[CLASSES];
  bool retired;  // the thread is ending: its lists went to the shared pool
};

extern constinit thread_local ThreadCache cache;

void* allocate_slow(std::size_t cls);
void deallocate_slow(void* p, std::size_t cls) noexcept;
void* allocate_large(std::size_t bytes);
void deallocate_large(void* p, std::size_t bytes) noexcept;

inline std::size_t size_class(std::size_t bytes) noexcept {
  return (bytes - 1) / GRAIN;
}

// A block of `bytes` bytes aligned to GRAIN; throws std::bad_alloc as operator new does.
inline void* allocate(std::size_t bytes) {
  if (!ENABLED || bytes == 0) return ::operator new(bytes);
  if (bytes > MAX_BLOCK) {
    return bytes >= LARGE_MIN && bytes <= LARGE_MAX ? allocate_large(bytes) : ::operator new(bytes);
  }
  const std::size_t c = size_class(bytes);
  ThreadCache& t = cache;
  if (FreeBlock* b = t.head[c]) {
    t.head[c] = b->next;
    --t.count[c];
    return b;
  }
  // Cut from this thread's slab of the size (none before the first slow call and after the
  // thread's end: both pointers are null then).
  const std::size_t size = c == 0 ? 2 * sizeof(void*) : (c + 1) * GRAIN;
  if (static_cast<std::size_t>(t.end[c] - t.cursor[c]) >= size) {
    char* b = t.cursor[c];
    t.cursor[c] = b + size;
    return b;
  }
  return allocate_slow(c);
}

// Frees a block from allocate(bytes), on any thread.
inline void deallocate(void* p, std::size_t bytes) noexcept {
  if (!ENABLED || bytes == 0 || bytes > MAX_BLOCK) {
    if (ENABLED && bytes >= LARGE_MIN && bytes <= LARGE_MAX) {
      deallocate_large(p, bytes);
    } else {
      ::operator delete(p);
    }
    return;
  }
  const std::size_t c = size_class(bytes);
  ThreadCache& t = cache;
  if (t.count[c] < t.limit[c]) {
    auto* b = static_cast<FreeBlock*>(p);
    b->next = t.head[c];
    t.head[c] = b;
    ++t.count[c];
    return;
  }
  deallocate_slow(p, c);
}

// Bytes of slabs held now, over all threads: in use, in caches or empty, not those whose
// memory went back to the system (0 when not ENABLED).
std::size_t slab_bytes();
// Bytes of empty slabs kept for reuse now.
std::size_t empty_slab_bytes();
// Bytes of large blocks kept for reuse now (at most LARGE_CACHE).
std::size_t cached_large_bytes();

}  // namespace qor::json::pool
