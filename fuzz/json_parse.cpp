// The strict JSON reader: any bytes either fail with a message or read into a value whose compact
// and pretty texts read back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/proto/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qor::json::parse(text);
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  const std::string compact = qor::json::dump(parsed->value);
  auto again = qor::json::parse(compact);
  if (!again || qor::json::dump(again->value) != compact) std::abort();
  auto pretty = qor::json::parse(qor::json::dump_pretty(parsed->value));
  if (!pretty || qor::json::dump(pretty->value) != compact) std::abort();
  return 0;
}
