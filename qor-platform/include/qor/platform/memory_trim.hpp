#pragma once
// Giving the heap's free memory back to the system once a burst is over. glibc keeps what its
// per-thread arenas freed for reuse, so a daemon that once held a gigabyte of output keeps the
// pages long after the bytes are gone. Code that frees much at once says so here (a counter, no
// system call, fine on a hot path); a background thread gives the free pages back with
// malloc_trim once nothing more was freed for a second, at most once a second.

#include <chrono>
#include <cstddef>

namespace qor::platform {

// Frees of at least this much since the last trim are worth one.
inline constexpr std::size_t TRIM_WORTH_BYTES = 1u << 20;
// How long no large free must have come before the heap is trimmed, and the least time between
// two trims.
inline constexpr std::chrono::milliseconds TRIM_QUIET{1000};

// `bytes` went back to the heap. Starts the trimming thread the first time.
void note_memory_freed(std::size_t bytes);

// Trims the heap now, whatever was noted; for the end of the process's work and for tests.
void trim_memory_now();

// All the bytes ever noted as freed, for tests.
std::size_t memory_freed_noted();

// How many trims the background thread has made, for tests.
std::size_t memory_trims();

}  // namespace qor::platform
