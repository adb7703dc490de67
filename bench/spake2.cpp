// One complete pairing key exchange (both sides: start, respond, finish with both confirmation
// tags) per iteration, beside libsodium's variable-base Ed25519 scalar multiplication measured
// in the same run. An exchange costs six variable-base multiplications plus two fixed-base ones
// and the hashing, so a ratio near 1/6 means the exchange adds little beyond the group work.

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/spake.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto RUN_FOR = std::chrono::seconds(3);

template <class F>
double rate_per_second(F&& once) {
  for (int i = 0; i < 20; ++i) once();  // warm up
  std::size_t n = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    for (int i = 0; i < 50; ++i) once();
    n += 50;
    elapsed = Clock::now() - start;
  } while (elapsed < RUN_FOR);
  return static_cast<double>(n) / std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main() {
  using namespace qor::net::pairing;
  ensure_sodium();
  PairingContext ctx{"bench-subnet", 3, 58000000, {}, {}};
  randombytes_buf(ctx.initiator_key.data(), 32);
  randombytes_buf(ctx.responder_key.data(), 32);

  std::size_t failures = 0;
  const double exchanges = rate_per_second([&] {
    auto start = spake_start_initiator(ctx, "123456");
    auto reply = spake_respond(ctx, "123456", start.message_a);
    if (!reply) {
      ++failures;
      return;
    }
    auto tag_a = spake_finish_initiator(std::move(start.pending), reply->message_b, reply->tag_b);
    if (!tag_a || !spake_verify_initiator_tag(std::move(reply->pending), *tag_a)) ++failures;
  });

  unsigned char scalar[crypto_scalarmult_ed25519_SCALARBYTES];
  unsigned char point[crypto_scalarmult_ed25519_BYTES];
  unsigned char out[crypto_scalarmult_ed25519_BYTES];
  randombytes_buf(scalar, sizeof scalar);
  crypto_scalarmult_ed25519_base(point, scalar);
  int sink = 0;
  const double mults = rate_per_second([&] {
    sink += crypto_scalarmult_ed25519(out, scalar, point);
    point[0] ^= 0;  // keep the input live
  });

  if (failures != 0 || sink != 0) {
    std::fprintf(stderr, "spake2 bench: %zu exchanges failed\n", failures);
    return EXIT_FAILURE;
  }
  std::printf("spake2: %.0f exchanges/s; baseline %.0f scalarmults/s; ratio %.3f\n", exchanges,
              mults, exchanges / mults);
  return EXIT_SUCCESS;
}
