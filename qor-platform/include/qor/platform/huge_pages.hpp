#pragma once
// Anonymous memory in whole 2 MiB pages, mapped at a 2 MiB-aligned address and advised for
// transparent huge pages: where the kernel has them (its "madvise" or "always" mode), each 2 MiB
// comes in with one page fault instead of one for every 4 KiB page, and a first touch costs far
// more per fault than per byte. Where it has none, this is ordinary memory, faulted page by page.
// A mapping part of whose pages were given back is advised against huge pages until it is whole
// again: the kernel's background collapse would otherwise fill the holes and fold them back.
// The one place the code maps anonymous memory of its own: a caller that wants another alignment,
// no advice or no swap reservation says so in a HugeMapping.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace qor::platform {

inline constexpr std::size_t HUGE_PAGE = 2u << 20;

// Advises `len` bytes at `p` (from map_huge) for huge pages, or against them.
// Advice only: refused, the memory stays as it is.
inline void advise_huge(void* p, std::size_t len, bool huge) {
  (void)::madvise(p, len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

// How map_huge lays a mapping out. The defaults give whole huge pages: HUGE_PAGE-aligned,
// advised for huge pages, its swap reserved as for any memory.
struct HugeMapping {
  // The start's alignment: 0 or a power of two. Up to the page size, the start is wherever the
  // system puts it (any `len`); above it, the mapping is made that much larger and trimmed to an
  // aligned start, and `len` is a multiple of it.
  std::size_t align = HUGE_PAGE;
  // Advised for huge pages (when it spans at least one); off for address space carved into
  // pieces that are given back one by one.
  bool advise = true;
  // Swap reserved for the whole length; off (MAP_NORESERVE) for address space that is mostly
  // never touched.
  bool reserve = true;
};

// `len` bytes of anonymous memory laid out as `how` says, zeroed by the system and not cleared
// beyond that; null when the memory cannot be mapped. Given back with unmap_huge(p, len).
inline void* map_huge(std::size_t len, HugeMapping how = {}) {
  constexpr std::size_t SMALLEST_PAGE = 4096;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (how.reserve ? 0 : MAP_NORESERVE);
  const bool trim = how.align > SMALLEST_PAGE;
  // With an alignment to keep, one alignment more than wanted, so an aligned start lies inside;
  // the margins are given back.
  const std::size_t span = trim ? len + how.align : len;
  if (span < len) return nullptr;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(m);
  std::uintptr_t base = at;
  if (trim) {
    base = (at + how.align - 1) & ~std::uintptr_t{how.align - 1};
    if (base > at) ::munmap(m, base - at);
    if (at + span > base + len)
      ::munmap(reinterpret_cast<void*>(base + len), at + span - (base + len));
  }
  if (how.advise && len >= HUGE_PAGE) advise_huge(reinterpret_cast<void*>(base), len, true);
  return reinterpret_cast<void*>(base);
}

inline void unmap_huge(void* p, std::size_t len) {
  if (p != nullptr) ::munmap(p, len);
}

}  // namespace qor::platform
