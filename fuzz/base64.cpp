// The base64 decoder accepts canonical text only: whatever it accepts encodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/proto/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = qor::proto::decode_b64(text);
  if (!bytes) return 0;
  if (qor::proto::encode_b64(*bytes) != text) std::abort();
  return 0;
}
