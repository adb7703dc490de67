// The seed record as a message payload carries it: any JSON either decodes or fails with a
// message, and a record that decodes is written back and decodes as the same record.
#include "input_file.hpp"
#include "qor/proto/json.hpp"
#include "qor/proto/record.hpp"
#include "qor/store/seed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = qor::json::parse(qor::fuzzing::text_of(data, size));
  if (!parsed) return 0;
  auto seed = qor::json::from_value<qor::store::Seed>(parsed->value);
  if (!seed) {
    if (seed.error().empty()) std::abort();
    return 0;
  }
  auto again = qor::json::parse(qor::json::to_text(*seed));
  if (!again) std::abort();
  auto back = qor::json::from_value<qor::store::Seed>(again->value);
  if (!back || !(*back == *seed)) std::abort();
  return 0;
}
