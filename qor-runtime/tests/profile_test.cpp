// Profile overlays: how values merge, the tighten-only floor on the shell's consent settings,
// and the failures of an overlay that does not give a valid manifest.

#include "qor/runtime/profile.hpp"

#include <gtest/gtest.h>

#include "support/manifest_corpus.hpp"

namespace qor::runtime {
namespace {

using testing::toml;

// Two tables are merged key by key at any depth. As soon as one side is not a table, the overlay's
// value takes the whole place: [1, 2, 3] overlaid with [9] gives [9], and a table can give way to
// a string or the reverse.
TEST(MergeOverlay, tables_merge_by_key_and_everything_else_is_replaced_whole) {
  struct Case {
    const char* base;
    const char* overlay;
    const char* merged;
  } cases[] = {
      {"a = 1\nb = 2\n", "b = 3\nc = 4\n", "a = 1\nb = 3\nc = 4\n"},
      {"[t]\nx = 1\ny = 2\n", "[t]\ny = 5\n", "[t]\nx = 1\ny = 5\n"},
      {"l = [1, 2, 3]\n", "l = [9]\n", "l = [9]\n"},
      {"[t]\nx = 1\n", "t = \"flat\"\n", "t = \"flat\"\n"},
      {"t = \"flat\"\n", "[t]\nx = 1\n", "[t]\nx = 1\n"},
      {"a = 1\n", "", "a = 1\n"},
      {"[a.b.c]\nd = 1\ne = 2\n", "[a.b.c]\ne = 3\n", "[a.b.c]\nd = 1\ne = 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.overlay);
    EXPECT_EQ(merge_overlay(toml(c.base), toml(c.overlay)), toml(c.merged));
  }
  // The replacement rule holds at the root as well: an overlay that is a bare integer displaces
  // the whole base. Applying such an overlay to a manifest therefore fails later, when the result
  // is read.
  EXPECT_EQ(merge_overlay(toml("a = 1\n"), TomlValue(3)), TomlValue(3));
}

// Builds a parent whose two consent settings are the floor that an overlay is measured against.
Manifest shell_parent(ShellApproval approval, OverCap cap) {
  Manifest m = testing::mock_shell_manifest();
  m.shell->require_approval = approval;
  m.shell->over_cap = cap;
  return m;
}

// Approval tightens from None through Remembered to Always, and Reject is tighter than Approve.
// The third row loosens both settings and expects the approval message, so approval is compared
// before the cap.
TEST(ConsentFloor, only_tightening_or_equal_settings_pass) {
  using A = ShellApproval;
  using O = OverCap;
  struct Case {
    A parent_approval;
    O parent_cap;
    const char* overlay;
    const char* failure;  // "" when the overlay passes
  } cases[] = {
      {A::None, O::Reject, "[shell]\nover_cap = \"approve\"\n",
       "profile loosens a consent floor: over_cap Approve is laxer than parent Reject "
       "(tighten-only)"},
      {A::Remembered, O::Reject, "[shell]\nrequire_approval = \"none\"\n",
       "profile loosens a consent floor: require_approval None is laxer than parent Remembered "
       "(tighten-only)"},
      {A::Always, O::Reject, "[shell]\nrequire_approval = \"remembered\"\nover_cap = \"approve\"\n",
       "profile loosens a consent floor: require_approval Remembered is laxer than parent Always "
       "(tighten-only)"},
      {A::None, O::Approve, "[shell]\nrequire_approval = \"always\"\nover_cap = \"reject\"\n", ""},
      {A::Remembered, O::Approve, "[shell]\nrequire_approval = \"remembered\"\n", ""},
      {A::Always, O::Reject, "", ""},
      // A capability's own approval is not part of the floor.
      {A::None, O::Reject, "[shell.capabilities.c]\nrequire_approval = \"none\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlay);
    Manifest parent = shell_parent(c.parent_approval, c.parent_cap);
    // Kept to show that applying an overlay leaves the parent as it was; the comparison runs
    // before the branch, so it covers passing and failing rows alike.
    Manifest before = parent;
    auto r = apply_overlay(parent, toml(c.overlay));
    EXPECT_EQ(parent, before);
    if (*c.failure == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ManifestError::Kind::Validation);
      EXPECT_EQ(r.error().text(), c.failure);
    }
  }
}

// The floor compares two shell sections, so it has nothing to say when either side lacks one. Both
// directions are tried, with the missing section first in the parent and then in the child.
TEST(ConsentFloor, nothing_to_compare_without_a_parent_shell) {
  Manifest parent = testing::smallest_manifest();
  Manifest child = shell_parent(ShellApproval::None, OverCap::Approve);
  EXPECT_TRUE(check_consent_floor(parent, child).has_value());
  EXPECT_TRUE(check_consent_floor(child, parent).has_value());
  // Through the overlay the added shell on a harness adapter is refused by validation instead.
  auto r = apply_overlay(parent, toml("[shell]\nspawn = \"s\"\nover_cap = \"approve\"\n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Validation(\"harness adapter 'tiny' must not declare a [shell] section (set kind = "
            "\\\"shell\\\")\")");
}

TEST(ApplyOverlay, an_empty_overlay_gives_back_the_parent) {
  for (const Manifest& m : testing::manifest_corpus()) {
    // `apply_overlay` validates its result, so a corpus manifest that is invalid by itself would
    // fail here for a reason unrelated to the overlay.
    if (!m.validate()) continue;
    // Even an empty overlay sends the parent through writing, merging and reading back. Equality
    // at the end shows that no field is lost on that way.
    auto r = apply_overlay(m, TomlValue(TomlTable{}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, m);
  }
}

TEST(ApplyOverlay, arrays_replace_and_inner_tables_merge) {
  Manifest parent = testing::mock_shell_manifest();
  // Two hints in the parent make the outcomes distinguishable: the overlay's single hint must be
  // the whole list afterwards, neither appended nor merged into the first entry.
  parent.hints = {Hint{{"a"}, "one", false}, Hint{{}, "two", true}};
  auto r = apply_overlay(parent, toml("[[hints]]\ntext = \"only\"\n[shell.tunnel]\nprotocol = "
                                      "\"other\"\n"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->hints, (std::vector<Hint>{Hint{{}, "only", false}}));
  // The overlay names just the protocol, so `enable = true` has to come from the parent.
  EXPECT_EQ(r->shell->tunnel, (Tunnel{true, "other"}));
  EXPECT_EQ(r->shell->spawn, parent.shell->spawn);
}

TEST(ApplyOverlay, overlays_that_do_not_read_fail_with_parse) {
  Manifest parent = testing::mock_shell_manifest();
  struct Case {
    // Holds a value and not text, because a bare integer or string is not a TOML document and
    // could not be written as one.
    TomlValue overlay;
    const char* message;
    const char* path;
  } cases[] = {
      {toml("shell = \"s\"\n"), "invalid type: string \"s\", expected struct Shell", "shell"},
      {TomlValue(3), "invalid type: integer `3`, expected struct Manifest", ""},
      {TomlValue("strict"), "invalid type: string \"strict\", expected struct Manifest", ""},
      {toml("[shell]\nclose_timeout_ms = -5\n"), "invalid value: integer `-5`, expected u64",
       "shell.close_timeout_ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = apply_overlay(parent, c.overlay);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ManifestError::Kind::Parse);
    EXPECT_EQ(r.error().read_error().message, c.message);
    // The path leads to the offending key, such as `shell.close_timeout_ms`. It is empty when the
    // root itself has the wrong type.
    EXPECT_EQ(r.error().read_error().dotted_path(), c.path);
  }
}

TEST(ApplyOverlay, a_parent_that_cannot_be_written_fails_before_merging) {
  Manifest parent = testing::mock_shell_manifest();
  // 2^63 does not fit a TOML integer, so writing the parent fails. As the overlay is empty it
  // cannot be the cause; the error comes as a Validation error with its own prefix, unlike an
  // overlay that does not read.
  parent.shell->close_timeout_ms = std::uint64_t{1} << 63;
  auto r = apply_overlay(parent, TomlValue(TomlTable{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "Validation(\"profile base serialize failed: u64 value was too large\")");
}

TEST(ShippedProfile, applies_by_exact_name_and_keeps_the_profiles_table) {
  Manifest m = testing::mock_shell_manifest();
  m.profiles["strict"] = toml("[shell]\nrequire_approval = \"always\"\n");
  // A profile may hold a value that is not a table. The manifest accepts it, and the failure
  // appears as a Parse error when the profile is applied.
  m.profiles["number"] = TomlValue(7);
  auto strict = apply_shipped_profile(m, "strict");
  ASSERT_TRUE(strict.has_value()) << strict.error().display();
  EXPECT_EQ(strict->shell->require_approval, ShellApproval::Always);
  // The result still carries the full profiles table, including the profile that was just applied.
  EXPECT_EQ(strict->profiles, m.profiles);

  auto number = apply_shipped_profile(m, "number");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().kind(), ManifestError::Kind::Parse);

  // Lookup respects case, so "Strict" does not find "strict" and gives UnknownProfile.
  auto unknown = apply_shipped_profile(m, "Strict");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "UnknownProfile(\"Strict\")");
}

}  // namespace
}  // namespace qor::runtime
