// The heap trimmer gives free memory back once a large free has been followed by quiet.

#include "qor/platform/memory_trim.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace qor::platform {
namespace {

TEST(MemoryTrim, a_large_free_followed_by_quiet_is_trimmed_once) {
  const auto before = memory_trims();
  const auto noted = memory_freed_noted();
  note_memory_freed(TRIM_WORTH_BYTES);
  EXPECT_GE(memory_freed_noted(), noted + TRIM_WORTH_BYTES);
  bool trimmed = false;
  for (int i = 0; i < 300 && !trimmed; ++i) {
    trimmed = memory_trims() > before;
    if (!trimmed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(trimmed);
  // Nothing more was freed: no trim follows for nothing.
  std::this_thread::sleep_for(3 * TRIM_QUIET);
  EXPECT_EQ(memory_trims(), before + 1);
}

}  // namespace
}  // namespace qor::platform
