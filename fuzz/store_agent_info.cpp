// An agent's info.json as found on disk: any bytes are a record or absent, and a record that
// reads is written as the store writes it and reads as the same record.
#include "qor/store/info.hpp"

#include "input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qor::fuzzing::InfoDir dir;
  auto info = qor::store::read_info_json(dir.write(qor::fuzzing::text_of(data, size)));
  if (!info) return 0;
  auto back = qor::store::read_info_json(dir.write(qor::json::to_text(*info)));
  if (!back || !(*back == *info)) std::abort();
  return 0;
}
