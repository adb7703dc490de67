// The member's pairing rate limit: one ceremony per subnet at a time, and the doubling lock after
// each failure.

#include "qor/net/pairing/ratelimit.hpp"

#include <fmt/format.h>

#include <limits>

namespace qor::net::pairing {

// Keeps one ceremony slot and one lock per subnet name, both in that subnet's RateLimitEntry.
// begin claims the slot or says why it can't; the caller then reports the outcome through succeed
// or fail, which frees it. A claim never reported is counted as a failure by a later begin, once
// PAIRING_ACTIVE_WINDOW has passed.
std::string PairingRefusal::message() const {
  if (kind == Kind::Busy) return "a pairing ceremony is already active for this subnet";
  return fmt::format("pairing rate-limited \u2014 retry in {}s", retry_after_secs);
}

// Doubles per failure up to MAX_BACKOFF before the cap applies: 1 gives 1, 2 gives 2, 5 gives 16.
// The early return for large counts keeps the shift below the 64-bit width.
std::uint64_t backoff_secs(std::uint32_t failures) {
  if (failures == 0) return 0;
  if (failures >= 64) return MAX_BACKOFF;
  const std::uint64_t v = std::uint64_t{1} << (failures - 1);
  return v < MAX_BACKOFF ? v : MAX_BACKOFF;
}

void RateLimitEntry::record_failure(std::uint64_t now) {
  if (failures != std::numeric_limits<std::uint32_t>::max()) ++failures;
  const std::uint64_t wait = backoff_secs(failures);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The bound is tested by subtraction because now + wait could wrap and leave the subnet
  // unlocked.
  locked_until = now > max - wait ? max : now + wait;
}

std::expected<void, PairingRefusal> PairingRateLimit::begin(std::string_view subnet,
                                                            std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) it = entries_.emplace(std::string(subnet), RateLimitEntry{}).first;
  RateLimitEntry& e = it->second;
  if (e.active_since) {
    const std::uint64_t started = *e.active_since;
    // A clock that stepped back counts as age 0, so the ceremony still reads as active.
    const std::uint64_t age = now >= started ? now - started : 0;
    if (age < PAIRING_ACTIVE_WINDOW) return std::unexpected(PairingRefusal::busy());
    e.active_since.reset();
    e.record_failure(now);
  }
  if (now < e.locked_until)
    return std::unexpected(PairingRefusal::rate_limited(e.locked_until - now));
  e.active_since = now;
  return {};
}

void PairingRateLimit::succeed(std::string_view subnet) {
  auto it = entries_.find(subnet);
  if (it != entries_.end()) it->second = RateLimitEntry{};
}

void PairingRateLimit::fail(std::string_view subnet, std::uint64_t now) {
  auto it = entries_.find(subnet);
  if (it == entries_.end()) return;
  it->second.active_since.reset();
  it->second.record_failure(now);
}

const RateLimitEntry* PairingRateLimit::entry(std::string_view subnet) const {
  auto it = entries_.find(subnet);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace qor::net::pairing
