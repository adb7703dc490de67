#pragma once
// Profiles: a TOML table laid over an adapter's manifest when the adapter is resolved. A profile
// may change or add any key, the result must again be a valid manifest, and it may only tighten
// the shell's consent settings (`require_approval`, `over_cap`), never loosen them.

#include <expected>
#include <string_view>

#include "qor/runtime/manifest.hpp"
#include "qor/runtime/toml_value.hpp"

namespace qor::runtime {

// Tables merge key by key (the overlay's value wins, recursively); in every other case the
// overlay's value replaces the base's whole. An overlay adds and changes keys, never removes one.
TomlValue merge_overlay(const TomlValue& base, const TomlValue& overlay);

// Refuses a child whose `require_approval` or `over_cap` ranks below its parent's; nothing to
// compare when either has no shell table.
std::expected<void, ManifestError> check_consent_floor(const Manifest& parent,
                                                       const Manifest& child);

// Writes the parent as a value tree, merges the overlay over it, reads the merged tree back with
// the manifest readers, validates the result and checks the consent floor. The parent is left
// unchanged.
std::expected<Manifest, ManifestError> apply_overlay(const Manifest& parent,
                                                     const TomlValue& overlay);

// Applies the profile that the manifest ships under `profile` in its `profiles` table;
// `UnknownProfile` when the table has no such key.
std::expected<Manifest, ManifestError> apply_shipped_profile(const Manifest& manifest,
                                                             std::string_view profile);

}  // namespace qor::runtime
