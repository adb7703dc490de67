// Manifest text and value trees into the manifest record: the root table and everything under
// it go through the table readers, then the cross-key checks run on the finished record.

#include "qor/runtime/manifest_readers.hpp"

namespace qor::runtime {

std::expected<Manifest, ReadError> read_manifest_tree(const TomlValue& tree) {
  return read_value<Manifest>(tree, ReadPath::Tree);
}

std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(ManifestError::parse(std::move(doc.error())));
  auto manifest = read_document<Manifest>(*doc);
  if (!manifest) return std::unexpected(ManifestError::parse(std::move(manifest.error())));
  auto valid = manifest->validate();
  if (!valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  return Manifest::parse(text);
}

std::expected<Manifest, ManifestError> validate_manifest(Manifest manifest) {
  auto valid = manifest.validate();
  if (!valid) return std::unexpected(std::move(valid.error()));
  return manifest;
}

}  // namespace qor::runtime
