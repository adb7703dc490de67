// Huge-page mappings in each layout their users ask for: the start aligned as asked, the memory
// zeroed and writable to its last byte, and the advice and swap reservation the kernel records
// for the mapping as asked.

#include "qor/platform/huge_pages.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace qor::platform {
namespace {

// The kernel's flags ("VmFlags:") of the mapping that holds `p`, or absent.
std::optional<std::string> flags_of(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return " " + line.substr(8) + " ";
    }
  }
  return std::nullopt;
}

TEST(HugePages, each_layout_is_aligned_zeroed_and_advised_as_asked) {
  struct Case {
    const char* name;
    std::size_t len;
    HugeMapping how;
    std::size_t aligned_to;
  };
  const Case cases[] = {
      {"whole huge pages", 2 * HUGE_PAGE, {}, HUGE_PAGE},
      {"arena aligned to its size, unadvised, unreserved",
       4u << 20,
       {.align = 4u << 20, .advise = false, .reserve = false},
       4u << 20},
      {"any length wherever the system puts it", 3 * HUGE_PAGE + 4096 * 3 + 16, {.align = 0}, 4096},
      {"less than a huge page", 100'000, {.align = 0}, 4096},
  };
  const bool thp = std::filesystem::exists("/sys/kernel/mm/transparent_hugepage");
  std::string overcommit;
  std::ifstream("/proc/sys/vm/overcommit_memory") >> overcommit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = static_cast<unsigned char*>(map_huge(c.len, c.how));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.aligned_to, 0u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[c.len - 1], 0);
    p[0] = 1;
    p[c.len - 1] = 2;
    EXPECT_EQ(p[0] + p[c.len - 1], 3);
    auto flags = flags_of(p);
    ASSERT_TRUE(flags.has_value());
    if (thp) {
      EXPECT_EQ(flags->find(" hg ") != std::string::npos, c.how.advise && c.len >= HUGE_PAGE)
          << *flags;
    }
    // Swap is reserved whatever is asked when the system never overcommits.
    if (overcommit != "2") {
      EXPECT_EQ(flags->find(" nr ") != std::string::npos, !c.how.reserve) << *flags;
    }
    unmap_huge(p, c.len);
  }
}

TEST(HugePages, a_length_the_system_cannot_map_gives_null) {
  EXPECT_EQ(map_huge(std::size_t{1} << 62), nullptr);
  EXPECT_EQ(map_huge(std::size_t{1} << 62, {.align = 0}), nullptr);
  // A length whose aligned span would wrap around.
  EXPECT_EQ(map_huge(SIZE_MAX - HUGE_PAGE / 2), nullptr);
}

}  // namespace
}  // namespace qor::platform
