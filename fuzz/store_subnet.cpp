// identity/subnet.json as found on disk: any bytes load (a bad file is the empty store), and what
// loaded is written as the store writes it and loads as the same subnets.
#include "qor/store/subnet.hpp"

#include "input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor::store::SubnetStore;
  static const qor::fuzzing::MemFile file;
  const SubnetStore store = SubnetStore::load_from(file.write(qor::fuzzing::text_of(data, size)));
  for (const auto& s : store.subnets) (void)s.seed_bytes();
  const SubnetStore back = SubnetStore::load_from(file.write(qor::json::to_pretty_text(store)));
  if (!(back == store)) std::abort();
  return 0;
}
