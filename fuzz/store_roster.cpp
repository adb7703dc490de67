// identity/roster.json as found on disk: any bytes load, and what loaded is written back and
// loads as the same members and tombstones.
#include "qor/store/roster.hpp"

#include "input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor::store::RosterStore;
  static const qor::fuzzing::MemFile file;
  const RosterStore store = RosterStore::load_from(file.write(qor::fuzzing::text_of(data, size)));
  const RosterStore back = RosterStore::load_from(file.write(qor::json::to_pretty_text(store)));
  if (!(back == store)) std::abort();
  for (const auto& m : store.members) {
    (void)store.is_tombstoned(m.subnet, m.pubkey_hex);
    (void)store.for_subnet(m.subnet);
  }
  return 0;
}
