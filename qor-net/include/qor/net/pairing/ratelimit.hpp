#pragma once
// The member's guard against code guessing: one ceremony per subnet at a time, and after each
// failed ceremony a lock on the subnet that doubles up to an hour. In memory only; the caller
// supplies every time (Unix seconds on the ceremony clock) and serialises access.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qor::net::pairing {

inline constexpr std::uint64_t PAIRING_ACTIVE_WINDOW = 60;
inline constexpr std::uint64_t MAX_BACKOFF = 3600;

// Why a ceremony may not begin now.
struct PairingRefusal {
  enum class Kind { Busy, RateLimited };
  Kind kind = Kind::Busy;
  std::uint64_t retry_after_secs = 0;  // RateLimited only

  static PairingRefusal busy() { return {Kind::Busy, 0}; }
  static PairingRefusal rate_limited(std::uint64_t secs) { return {Kind::RateLimited, secs}; }
  std::string message() const;
  bool operator==(const PairingRefusal&) const = default;
};

// Seconds of lock after n consecutive failures: 0, 1, 2, 4, ... capped at MAX_BACKOFF.
std::uint64_t backoff_secs(std::uint32_t failures);

// One subnet's state.
struct RateLimitEntry {
  std::optional<std::uint64_t> active_since;
  std::uint64_t locked_until = 0;
  std::uint32_t failures = 0;

  void record_failure(std::uint64_t now);
  bool operator==(const RateLimitEntry&) const = default;
};

// The per-subnet table of one member; subnet names compare exactly.
class PairingRateLimit {
 public:
  // Admits a ceremony for the subnet, or says why not. An active mark older than
  // PAIRING_ACTIVE_WINDOW counts as an abandoned, failed ceremony.
  std::expected<void, PairingRefusal> begin(std::string_view subnet, std::uint64_t now);
  void succeed(std::string_view subnet);
  // `now` is the time the failed ceremony began, so its lock counts from then.
  void fail(std::string_view subnet, std::uint64_t now);

  // The subnet's entry, when one exists.
  const RateLimitEntry* entry(std::string_view subnet) const;

 private:
  std::map<std::string, RateLimitEntry, std::less<>> entries_;
};

}  // namespace qor::net::pairing
