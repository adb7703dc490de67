// identity/attachment.json as found on disk: any bytes load (a bad file means everything is
// attached), and what loaded is written back and loads as the same detached subnets.
#include "qor/store/attachment.hpp"

#include "input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qor::store::AttachmentStore;
  static const qor::fuzzing::MemFile file;
  const AttachmentStore store =
      AttachmentStore::load_from(file.write(qor::fuzzing::text_of(data, size)));
  const AttachmentStore back =
      AttachmentStore::load_from(file.write(qor::json::to_pretty_text(store)));
  if (back.detached != store.detached) std::abort();
  for (const auto& name : store.detached)
    if (!store.is_detached(name)) std::abort();
  return 0;
}
