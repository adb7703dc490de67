// Seed-proof messages from a peer: a body that decodes is encoded back to exactly the same bytes
// (the layout has no slack); every other body decodes to nothing.
#include <cstdint>
#include <cstdlib>

#include "qor/net/mesh/seedproof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qor::net::mesh;
  const ByteView body(data, size);
  auto message = decode_message(body);
  if (!message) return 0;
  const ByteString again = encode_message(*message);
  if (again.size() != size || !std::equal(again.begin(), again.end(), body.begin())) std::abort();
  return 0;
}
