// The six-digit pairing code: the step count and the RFC 6238 value over HMAC-SHA-1.

#include "qor/net/pairing/totp.hpp"

#include <fmt/format.h>

#include "qor/net/pairing/bytes.hpp"
#include "qor/net/pairing/crypto.hpp"

namespace qor::net::pairing {

// Turns Unix seconds into a 30-second step, so 59 gives 1 and 60 gives 2, and a seed with a step
// into a code padded to six digits.
std::uint64_t totp_step(std::uint64_t unix_secs) {
  return unix_secs / 30;
}

std::uint32_t totp_value(const SubnetSeedBytes& seed, std::uint64_t step, std::uint32_t digits) {
  ByteString counter;
  put_u64(counter, step);
  const Sha1Digest h = hmac_sha1(seed, counter);
  // The low four bits give 0 to 15, so the four bytes read end at index 18 at most, inside the
  // 20-byte digest.
  const std::size_t offset = h[19] & 0x0F;
  const std::uint32_t v = get_u32(h.data() + offset) & 0x7FFFFFFFu;
  std::uint32_t modulus = 1;
  for (std::uint32_t i = 0; i < digits && i < 9; ++i) modulus *= 10;
  return v % modulus;
}

std::string code_text(const SubnetSeedBytes& seed, std::uint64_t step) {
  return fmt::format("{:06}", totp_value(seed, step, 6));
}

}  // namespace qor::net::pairing
