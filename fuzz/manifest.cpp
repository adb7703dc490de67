// Adapter manifests from an author: any text either fails with a message or reads into a valid
// manifest that is written back (as a value tree and as TOML text) and reads as the same
// manifest. The same document also goes through the value-tree reader the profile overlay uses,
// and every profile the manifest ships is applied.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "qor/runtime/manifest.hpp"
#include "qor/runtime/manifest_readers.hpp"
#include "qor/runtime/profile.hpp"
#include "qor/runtime/toml_value.hpp"

namespace {

using namespace qor::runtime;

// A valid manifest survives both writers unchanged.
void round_trip(const Manifest& m) {
  auto tree = m.to_value();
  if (!tree) {
    if (tree.error().empty()) std::abort();
    return;
  }
  auto from_tree = read_manifest_tree(*tree);
  if (!from_tree || !(*from_tree == m)) std::abort();
  auto from_text = Manifest::parse(to_toml_text(*tree));
  if (!from_text || !(*from_text == m)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = Manifest::parse(text);
  if (parsed) {
    round_trip(*parsed);
    for (const auto& [name, overlay] : parsed->profiles) {
      auto child = apply_shipped_profile(*parsed, name);
      if (child)
        round_trip(*child);
      else if (child.error().display().empty())
        std::abort();
    }
  } else if (parsed.error().display().empty()) {
    std::abort();
  }

  // The tree path has rules of its own (byte order of keys, over-long array forms refused).
  auto doc = parse_toml(text);
  if (!doc) return 0;
  auto tree = read_manifest_tree(doc->root);
  if (!tree) {
    if (tree.error().message.empty()) std::abort();
    return 0;
  }
  if (tree->validate()) round_trip(*tree);
  return 0;
}
