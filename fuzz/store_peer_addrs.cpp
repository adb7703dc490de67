// identity/peer-addrs.json as found on disk: any bytes load, and what loaded is written back and
// loads as the same addresses.
#include "qor/store/peeraddrs.hpp"

#include "input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor::store::PeerAddrStore;
  static const qor::fuzzing::MemFile file;
  const PeerAddrStore store = PeerAddrStore::load(file.write(qor::fuzzing::text_of(data, size)));
  const PeerAddrStore back = PeerAddrStore::load(file.write(qor::json::to_pretty_text(store)));
  if (!(back == store)) std::abort();
  for (const auto& [peer, addr] : store.addrs) {
    PeerAddrStore copy = store;
    if (copy.set_addr(peer, addr)) std::abort();  // an equal value is no change
  }
  return 0;
}
