#pragma once
// Giving the heap's free memory back to the system once a burst is over. glibc keeps what its
// per-thread arenas freed for reuse, so a daemon that once held a gigabyte of output keeps the
// pages long after the bytes are gone. Code that frees much at once says so here (a counter, no
// system call, fine on a hot path); a background thread gives the free pages back with
// malloc_trim once nothing more was freed for a second, at most once a second.
//
// malloc_trim gives back the free pages inside every arena but the top of the main one only: the
// free top of each per-thread arena stays, and glibc lets it grow to twice the largest block it
// has seen freed (up to 64 MiB) before a free shrinks it. A daemon whose pipes ran 64 connection
// threads, each reading a 16 MiB frame into an arena of its own, kept 27 MiB of free top in each
// of them, 1.6 GiB in all, however often it trimmed. So a daemon bounds its heap: threads share
// at most HEAP_ARENAS arenas, a free shrinks an arena whose free top passes HEAP_TOP_KEPT, and a
// block of HEAP_OWN_MAPPING or more is a mapping of its own, given back as it is freed. What the
// trim cannot reach is then at most HEAP_ARENAS * HEAP_TOP_KEPT (32 MiB).
//
// The bounds sit above the blocks the busy roads free again and again (64 KiB chunks, 1 MiB
// pieces and their frames), so a steady transfer neither shrinks the heap under itself nor maps
// a block each time.

#include <chrono>
#include <cstddef>

namespace qor::platform {

// Frees of at least this much since the last trim are worth one.
inline constexpr std::size_t TRIM_WORTH_BYTES = 1u << 20;
// How long no large free must have come before the heap is trimmed, and the least time between
// two trims.
inline constexpr std::chrono::milliseconds TRIM_QUIET{1000};

inline constexpr int HEAP_ARENAS = 8;
inline constexpr std::size_t HEAP_TOP_KEPT = 4u << 20;
inline constexpr std::size_t HEAP_OWN_MAPPING = 4u << 20;

// Sets the three bounds above. The arenas' counts only before the process's second thread first
// allocates (glibc fixes it then): the first thing a daemon's main does.
void bound_heap();

// The arenas the heap has now (for tests).
std::size_t heap_arenas();

// `bytes` went back to the heap. Starts the trimming thread the first time.
void note_memory_freed(std::size_t bytes);

// Trims the heap now, whatever was noted; for the end of the process's work and for tests.
void trim_memory_now();

// All the bytes ever noted as freed, for tests.
std::size_t memory_freed_noted();

// How many trims the background thread has made, for tests.
std::size_t memory_trims();

}  // namespace qor::platform
