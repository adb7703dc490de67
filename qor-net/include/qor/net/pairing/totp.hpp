#pragma once
// The six-digit pairing code: RFC 6238 time-based one-time passwords with HMAC-SHA-1 over the
// subnet seed, in 30-second steps counted from the Unix epoch.

#include <array>
#include <cstdint>
#include <string>

namespace qor::net::pairing {

inline constexpr std::size_t TOTP_SEED_LEN = 20;
using SubnetSeedBytes = std::array<std::uint8_t, TOTP_SEED_LEN>;

// Whole 30-second periods since 1970-01-01 00:00 UTC.
std::uint64_t totp_step(std::uint64_t unix_secs);
// The RFC 4226 truncated value modulo 10^digits (digits at most 9).
std::uint32_t totp_value(const SubnetSeedBytes& seed, std::uint64_t step, std::uint32_t digits);
// The six-digit code of a step, zero-padded on the left.
std::string code_text(const SubnetSeedBytes& seed, std::uint64_t step);

}  // namespace qor::net::pairing
