#pragma once
// What the bulk-transfer benchmarks share: 256 MiB moved in 1 MiB pieces, reported in MB/s.

#include <chrono>
#include <cstddef>

namespace qor::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t TOTAL = 256u << 20;
inline constexpr std::size_t CHUNK = 1u << 20;

inline double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

}  // namespace qor::bench
