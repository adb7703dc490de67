// Profile overlays over a manifest, with the tighten-only floor on the shell's consent settings.

#include "qor/runtime/profile.hpp"

#include <fmt/format.h>

#include "qor/runtime/manifest_readers.hpp"

namespace qor::runtime {

// Derives a child manifest from a parent by working on TOML trees. `apply_overlay` writes the
// parent as a tree, lays the overlay over it, reads the result back, validates it and last
// compares it with the parent's consent settings; the parent itself is not changed.
// `apply_shipped_profile` looks up the overlay among the parent's own profiles and then goes the
// same way.
TomlValue merge_overlay(const TomlValue& base, const TomlValue& overlay) {
  // Only two tables merge; a scalar or an array from the overlay replaces the old value whole, so
  // a list is not appended to.
  if (!base.is_table() || !overlay.is_table()) return overlay;
  TomlValue out = base;
  TomlTable& table = out.as_table();
  for (const auto& [key, value] : overlay.as_table()) {
    auto it = table.find(key);
    if (it == table.end()) {
      table.emplace(key, value);
    } else {
      // `{b = {d = 3}}` over `{a = 1, b = {c = 2}}` gives `{a = 1, b = {c = 2, d = 3}}`. Keys the
      // overlay does not name stay, so an overlay cannot delete one.
      it->second = merge_overlay(it->second, value);
    }
  }
  return out;
}

namespace {

// Higher is tighter.
int rank(ShellApproval v) {
  // Relies on the enumerators being declared from loosest to tightest; a new one must keep that
  // order.
  return static_cast<int>(v);  // none, remembered, always
}
int rank(OverCap v) {
  return v == OverCap::Approve ? 0 : 1;
}

}  // namespace

std::expected<void, ManifestError> check_consent_floor(const Manifest& parent,
                                                       const Manifest& child) {
  if (!parent.shell || !child.shell) return {};
  const Shell& p = *parent.shell;
  const Shell& c = *child.shell;
  // Equal ranks pass. From Remembered (1), None (0) is refused and Always (2) is accepted.
  if (rank(c.require_approval) < rank(p.require_approval)) {
    return std::unexpected(ManifestError::validation(
        fmt::format("profile loosens a consent floor: require_approval {} is laxer than parent {} "
                    "(tighten-only)",
                    display_name(c.require_approval), display_name(p.require_approval))));
  }
  if (rank(c.over_cap) < rank(p.over_cap)) {
    return std::unexpected(ManifestError::validation(
        fmt::format("profile loosens a consent floor: over_cap {} is laxer than parent {} "
                    "(tighten-only)",
                    display_name(c.over_cap), display_name(p.over_cap))));
  }
  return {};
}

std::expected<Manifest, ManifestError> apply_overlay(const Manifest& parent,
                                                     const TomlValue& overlay) {
  auto base = parent.to_value();
  if (!base) {
    return std::unexpected(
        ManifestError::validation(fmt::format("profile base serialize failed: {}", base.error())));
  }
  // Merging comes before reading because a finished record no longer tells a key the overlay set
  // from one filled in by default.
  TomlValue merged = merge_overlay(*base, overlay);
  auto child = read_manifest_tree(merged);
  if (!child) return std::unexpected(ManifestError::parse(std::move(child.error())));
  auto valid = child->validate();
  if (!valid) return std::unexpected(std::move(valid.error()));
  auto floor = check_consent_floor(parent, *child);
  if (!floor) return std::unexpected(std::move(floor.error()));
  return std::move(*child);
}

std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest,
                                                             std::string_view profile) {
  auto it = manifest.profiles.find(profile);
  if (it == manifest.profiles.end()) {
    return std::unexpected(ManifestError::unknown_profile(std::string(profile)));
  }
  return apply_overlay(manifest, it->second);
}

}  // namespace qor::runtime
