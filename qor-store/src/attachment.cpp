// Reading identity/attachment.json, the list of subnets this machine is detached from.

#include "qor/store/attachment.hpp"

#include <algorithm>

#include "qor/store/perch.hpp"
#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {
// True only for a key at depth 1 that is one of the store's own fields; unknown keys and nested
// ones give false.
bool refuse_duplicate_field(std::size_t depth, std::string_view key) {
  return depth == 1 && detail::is_field_of<AttachmentStore>(key);
}
}  // namespace

AttachmentStore AttachmentStore::load_from(const fs::path& path) {
  return detail::load_record_file<AttachmentStore>(path, refuse_duplicate_field);
}

platform::IoResult<AttachmentStore> AttachmentStore::read_from(const fs::path& path) {
  return detail::read_record_file<AttachmentStore>(path, refuse_duplicate_field);
}

// When no path can be worked out, the error is dropped and the caller gets a default store.
AttachmentStore AttachmentStore::load() {
  auto p = attachment_path();
  if (!p) return AttachmentStore{};
  return load_from(*p);
}

bool AttachmentStore::is_detached(std::string_view name) const {
  return detached.contains(std::string(name));
}

// Edits the caller's vector in place and keeps the order of the rest; every record with a detached
// name goes, duplicates included.
void AttachmentStore::retain_attached(std::vector<SubnetRecord>& subnets) const {
  std::erase_if(subnets, [&](const SubnetRecord& r) { return is_detached(r.name); });
}

}  // namespace qor::store
