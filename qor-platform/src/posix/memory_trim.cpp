// The heap trimmer: a counter of freed bytes, the time of the last large free, and one thread,
// started at the first note and never stopped, that trims once the process has gone quiet.

#include "qor/platform/memory_trim.hpp"

#include "qor/platform/detached.hpp"
#include "qor/platform/no_destroy.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace qor::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// Never destroyed: the thread may still read it while the process's statics are torn down.
struct Trimmer {
  std::atomic<std::size_t> pending{0};
  std::atomic<std::int64_t> last_free_ms{0};
  std::atomic<std::size_t> trims{0};
  std::atomic<std::size_t> noted{0};
  std::once_flag started;
};

Trimmer& trimmer() {
  static NoDestroy<Trimmer> t;
  return *t;
}

void trim_loop(Trimmer& t) {
  const auto quiet = TRIM_QUIET.count();
  std::int64_t last_trim = 0;
  for (;;) {
    std::this_thread::sleep_for(TRIM_QUIET / 4);
    if (t.pending.load(std::memory_order_relaxed) < TRIM_WORTH_BYTES) continue;
    const auto now = now_ms();
    if (now - t.last_free_ms.load(std::memory_order_relaxed) < quiet) continue;
    if (now - last_trim < quiet) continue;
    t.pending.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
    last_trim = now_ms();
    t.trims.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

void note_memory_freed(std::size_t bytes) {
  if (bytes == 0) return;
  auto& t = trimmer();
  t.pending.fetch_add(bytes, std::memory_order_relaxed);
  t.noted.fetch_add(bytes, std::memory_order_relaxed);
  t.last_free_ms.store(now_ms(), std::memory_order_relaxed);
  // A process that cannot start the thread only keeps its free pages, as it did before.
  std::call_once(t.started, [&t] { (void)start_detached([&t] { trim_loop(t); }); });
}

void bound_heap() {
  // Either threshold set by hand also ends glibc's moving of both.
  (void)::mallopt(M_ARENA_MAX, HEAP_ARENAS);
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_TOP_KEPT));
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_OWN_MAPPING));
}

std::size_t heap_arenas() {
  // malloc_info writes one <heap nr="N"> element for each arena.
  char* text = nullptr;
  std::size_t len = 0;
  FILE* f = ::open_memstream(&text, &len);
  if (f == nullptr) return 0;
  (void)::malloc_info(0, f);
  std::fclose(f);
  std::size_t n = 0;
  for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++n;
  std::free(text);
  return n;
}

void trim_memory_now() {
  trimmer().pending.store(0, std::memory_order_relaxed);
  ::malloc_trim(0);
}

std::size_t memory_freed_noted() {
  return trimmer().noted.load(std::memory_order_relaxed);
}

std::size_t memory_trims() {
  return trimmer().trims.load(std::memory_order_relaxed);
}

}  // namespace qor::platform
