#pragma once
// Anonymous memory in whole 2 MiB pages, mapped at a 2 MiB-aligned address and advised for
// transparent huge pages: where the kernel has them (its "madvise" or "always" mode), each 2 MiB
// comes in with one page fault instead of one for every 4 KiB page, and a first touch costs far
// more per fault than per byte. Where it has none, this is ordinary memory, faulted page by page.
// A mapping part of whose pages were given back is advised against huge pages until it is whole
// again: the kernel's background collapse would otherwise fill the holes and fold them back.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace qor::platform {

inline constexpr std::size_t HUGE_PAGE = 2u << 20;

// Advises `len` bytes at `p` (HUGE_PAGE-aligned, from map_huge) for huge pages, or against them.
// Advice only: refused, the memory stays as it is.
inline void advise_huge(void* p, std::size_t len, bool huge) {
  (void)::madvise(p, len, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
}

// `len` bytes (a multiple of HUGE_PAGE) at a HUGE_PAGE-aligned address, not cleared beyond what
// the system gives; null when the memory cannot be mapped. Given back with unmap_huge(p, len).
inline void* map_huge(std::size_t len) {
  // One page more than wanted, so an aligned start lies inside; the margins are given back.
  const std::size_t span = len + HUGE_PAGE;
  void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t base = (at + HUGE_PAGE - 1) & ~std::uintptr_t{HUGE_PAGE - 1};
  if (base > at) ::munmap(m, base - at);
  if (at + span > base + len)
    ::munmap(reinterpret_cast<void*>(base + len), at + span - (base + len));
  advise_huge(reinterpret_cast<void*>(base), len, true);
  return reinterpret_cast<void*>(base);
}

inline void unmap_huge(void* p, std::size_t len) {
  if (p != nullptr) ::munmap(p, len);
}

}  // namespace qor::platform
