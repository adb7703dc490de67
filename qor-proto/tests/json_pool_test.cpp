#include "qor/proto/json_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qor/proto/json.hpp"

#if defined(QOR_JSON_POOL_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace qor::json;

// A frame body of many small containers: arrays of one number and small objects.
std::string many_small(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += i % 3 == 0 ? "{\"k\":" + std::to_string(i) + ",\"s\":\"text\"}"
                    : "[" + std::to_string(i) + "]";
  }
  s += "]";
  return s;
}

Value parsed(const std::string& text) {
  auto r = parse(text);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(r->value) : Value();
}

TEST(JsonPool, blocks_of_every_size_are_aligned_distinct_and_whole) {
  struct Block {
    unsigned char* p;
    std::size_t size;
  };
  std::vector<Block> blocks;
  for (std::size_t size = 1; size <= pool::MAX_BLOCK + 64; size += 7) {
    for (int i = 0; i < 40; ++i) {
      auto* p = static_cast<unsigned char*>(pool::allocate(size));
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % pool::GRAIN, 0u) << size;
      std::memset(p, static_cast<int>(blocks.size() & 0xFF), size);
      blocks.push_back({p, size});
    }
  }
  // Every block still holds its own pattern: none overlaps another.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    for (std::size_t j = 0; j < blocks[i].size; ++j) {
      ASSERT_EQ(blocks[i].p[j], static_cast<unsigned char>(i & 0xFF)) << blocks[i].size;
    }
  }
  for (const auto& b : blocks) pool::deallocate(b.p, b.size);
}

TEST(JsonPool, a_block_freed_on_another_thread_is_reused_there) {
  std::vector<void*> blocks;
  for (int i = 0; i < 100; ++i) blocks.push_back(pool::allocate(24));
  std::thread([&] {
    for (void* p : blocks) pool::deallocate(p, 24);
    std::set<void*> freed(blocks.begin(), blocks.end()), again;
    for (int i = 0; i < 100; ++i) again.insert(pool::allocate(24));
    EXPECT_EQ(again, freed);
    for (void* p : again) pool::deallocate(p, 24);
  }).join();
}

TEST(JsonPool, repeated_decode_and_drop_takes_no_new_memory) {
  const std::string text = many_small(30000);
  std::size_t after_first = 0;
  for (int round = 0; round < 20; ++round) {
    {
      Value v = parsed(text);
      ASSERT_EQ(v.size(), 30000u);
    }
    if (round == 0) after_first = pool::slab_bytes();
  }
  EXPECT_EQ(pool::slab_bytes(), after_first);
  EXPECT_LE(pool::cached_large_bytes(), pool::LARGE_CACHE);
}

// Values decoded on one thread and dropped on another, as frames are: the dropping thread's
// blocks flow back to the decoding one, so memory stops growing, and no value is harmed.
TEST(JsonPool, decoding_on_one_thread_and_dropping_on_another_stays_bounded) {
  const std::string text = many_small(20000);
  const std::string expected = dump(parsed(text));
  std::mutex m;
  std::condition_variable cv;
  std::optional<Value> slot;
  bool done = false;
  int checked = 0;
  constexpr int ROUNDS = 60;
  std::size_t warm = 0;

  std::thread consumer([&] {
    for (;;) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return slot.has_value() || done; });
      if (!slot) return;
      Value v = std::move(*slot);
      slot.reset();
      lock.unlock();
      cv.notify_all();
      if (dump(v) == expected) ++checked;
    }  // v dropped here, on this thread
  });
  for (int round = 0; round < ROUNDS; ++round) {
    Value v = parsed(text);
    if (round == 10) warm = pool::slab_bytes();
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !slot.has_value(); }));
    slot = std::move(v);
    cv.notify_all();
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !slot.has_value(); }));
    done = true;
  }
  cv.notify_all();
  consumer.join();
  EXPECT_EQ(checked, ROUNDS);
  // One value's blocks are about 1.5 MB: fifty rounds after warming up take at most a
  // little more (blocks in flight between the threads' caches), not fifty values' worth.
  EXPECT_LE(pool::slab_bytes() - warm, std::size_t{4} << 20);
}

TEST(JsonPool, an_ended_thread_leaves_its_blocks_to_the_next) {
  const std::string text = many_small(20000);
  std::thread([&] { Value v = parsed(text); }).join();
  const std::size_t after_first = pool::slab_bytes();
  std::string seen;
  std::thread([&] {
    Value v = parsed(text);
    seen = dump(v);
    EXPECT_EQ(pool::slab_bytes(), after_first);
  }).join();
  EXPECT_EQ(seen, dump(parsed(text)));
}

TEST(JsonPool, large_buffers_are_reused_and_the_kept_ones_stay_bounded) {
  void* a = pool::allocate(300 * 1024);
  pool::deallocate(a, 300 * 1024);
  void* b = pool::allocate(400 * 1024);  // the same power of two
  EXPECT_EQ(a, b);
  pool::deallocate(b, 400 * 1024);

  std::vector<std::pair<void*, std::size_t>> many;
  // More than LARGE_CACHE in all (address space only: the pages are never touched).
  for (std::size_t size = pool::LARGE_MIN; size <= pool::LARGE_CACHE; size *= 2) {
    many.emplace_back(pool::allocate(size), size);
  }
  for (auto [p, size] : many) pool::deallocate(p, size);
  EXPECT_LE(pool::cached_large_bytes(), pool::LARGE_CACHE);
  EXPECT_GT(pool::cached_large_bytes(), 0u);
}

// Resident bytes of this process.
std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Pages of [p, p + len) that are resident.
std::size_t resident_pages(void* p, std::size_t len) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(len / page);
  if (::mincore(p, len, in.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

TEST(JsonPool, a_thread_that_ends_touches_no_page_of_a_slab_it_never_used) {
  constexpr std::size_t SIZE = 200;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  char* fresh = nullptr;
  std::size_t before_end = 0;
  std::thread([&] {
    // Blocks until one starts a slab: the thread has cut only that block from it.
    std::vector<void*> held;
    for (int i = 0; i < 200000 && fresh == nullptr; ++i) {
      void* p = pool::allocate(SIZE);
      std::memset(p, 1, SIZE);
      held.push_back(p);
      if (reinterpret_cast<std::uintptr_t>(p) % pool::SLAB_BYTES == 0)
        fresh = static_cast<char*>(p);
    }
    for (void* p : held) pool::deallocate(p, SIZE);
    if (fresh) before_end = resident_pages(fresh + page, pool::SLAB_BYTES - page);
  }).join();
  ASSERT_NE(fresh, nullptr);
  // The end of the thread must not have written into the uncut rest (in a process of its own
  // the slab is new, and none of it past the first page was ever resident).
  EXPECT_LE(resident_pages(fresh + page, pool::SLAB_BYTES - page), before_end);
}

TEST(JsonPool, empty_slabs_beyond_the_mark_go_back_when_threads_end_and_are_reused_whole) {
  constexpr std::size_t SIZE = 64;
  const std::size_t count = (pool::RELEASE_ABOVE + (48u << 20)) / SIZE;
  auto fill_and_drop = [&](unsigned char pattern) {
    std::vector<void*> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto* p = static_cast<unsigned char*>(pool::allocate(SIZE));
      std::memset(p, pattern, SIZE);
      blocks.push_back(p);
    }
    // Every block still holds the pattern: no two were handed out twice.
    for (void* b : blocks) {
      auto* p = static_cast<unsigned char*>(b);
      if (p[8] != pattern || p[SIZE - 1] != pattern) return false;
    }
    for (void* p : blocks) pool::deallocate(p, SIZE);
    return true;
  };
  const std::size_t before = pool::slab_bytes();
  bool whole = false;
  std::thread([&] { whole = fill_and_drop(0x5a); }).join();
  EXPECT_TRUE(whole);
  EXPECT_LE(pool::empty_slab_bytes(), pool::RELEASE_ABOVE);
  // What the thread held beyond the mark went back (a few slabs stay in other caches).
  EXPECT_LE(pool::slab_bytes(), before + pool::RELEASE_ABOVE + (2u << 20));
  // Released slabs come back into use: a second round gets whole, distinct blocks.
  std::thread([&] { whole = fill_and_drop(0xa5); }).join();
  EXPECT_TRUE(whole);
}

// A crowd of client threads that each decoded a request and left must not leave more memory
// behind than they held while connected.
TEST(JsonPool, memory_after_two_thousand_threads_end_stays_near_what_they_held) {
#if defined(__SANITIZE_THREAD__)
  constexpr int THREADS = 200;  // the sanitizer's own memory per thread would measure itself
  constexpr bool MEASURE = false;
#elif defined(QOR_JSON_POOL_ASAN)
  constexpr int THREADS = 2000;
  constexpr bool MEASURE = false;  // the sanitizer's own shadow and quarantine would measure
#else
  constexpr int THREADS = 2000;
  constexpr bool MEASURE = true;
#endif
  // A request of a few sizes of blocks: strings, small objects, short arrays.
  std::string request = "{\"kind\":\"spawn\",\"payload\":{\"program\":\"/bin/sh\",\"args\":[";
  for (int i = 0; i < 40; ++i) request += (i ? ",\"" : "\"") + std::string(8 + i * 3, 'a') + "\"";
  request += "],\"env\":{";
  for (int i = 0; i < 40; ++i)
    request += (i ? ",\"K" : "\"K") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  request += "}}}";
  ASSERT_TRUE(parse(request).has_value());

  std::mutex m;
  std::condition_variable cv;
  int ready = 0;
  bool leave = false;
  std::atomic<int> decoded{0};
  std::vector<std::thread> threads;
  threads.reserve(THREADS);
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      auto v = parse(request);
      if (v && v->value.size() == 2) ++decoded;
      std::unique_lock lock(m);
      ++ready;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(120), [&] { return leave; });
    });
  }
  std::size_t connected = 0;
  {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return ready == THREADS; }));
    connected = resident_bytes();
    leave = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  const std::size_t after = resident_bytes();
  EXPECT_EQ(decoded.load(), THREADS);
  std::fprintf(stderr, "connected %zu KiB, after %zu KiB\n", connected / 1024, after / 1024);
  if (MEASURE) {
    EXPECT_LE(after, connected + connected / 2)
        << "connected " << connected / 1024 << " KiB, after " << after / 1024 << " KiB";
  }
}

// Under AddressSanitizer the pool tells the tool what it holds: a read of a block after its
// free, or past the bytes it was asked for, is reported inside the pool too.
TEST(JsonPool, a_block_read_after_its_free_or_past_its_size_is_reported_under_the_sanitizer) {
#if !defined(QOR_JSON_POOL_ASAN)
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto read_after_free = [] {
    auto* p = static_cast<volatile char*>(pool::allocate(40));
    p[0] = 1;
    pool::deallocate(const_cast<char*>(p), 40);
    return p[8];
  };
  EXPECT_DEATH(read_after_free(), "use-after-poison");
  auto read_past_size = [] {
    auto* p = static_cast<volatile char*>(pool::allocate(36));
    return p[36];
  };
  EXPECT_DEATH(read_past_size(), "AddressSanitizer");
  // A large block kept for reuse is the pool's too.
  auto read_kept_large = [] {
    auto* p = static_cast<volatile char*>(pool::allocate(pool::LARGE_MIN));
    p[0] = 1;
    pool::deallocate(const_cast<char*>(p), pool::LARGE_MIN);
    return p[0];
  };
  EXPECT_DEATH(read_kept_large(), "use-after-poison");
#endif
}

// A long string held in a decoded object lives on the heap, its header in one of the pool's
// blocks: the leak checker, run while the value is still held, must find it through the pool
// (a daemon thread still holding a request at the process's end read as a leak).
TEST(JsonPool, the_leak_checker_reaches_heap_memory_held_from_pool_blocks) {
#if !defined(QOR_JSON_POOL_ASAN)
  GTEST_SKIP() << "needs AddressSanitizer";
#else
  const std::string text =
      R"({"a":{"b":[")" + std::string(200, 'x') + R"(",")" + std::string(90, 'y') + R"("]}})";
  Value held = parsed(text);
  ASSERT_EQ(held["a"]["b"][0].get<std::string>().size(), 200u);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
