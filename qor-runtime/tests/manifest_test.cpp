// The manifest model: enumerations and their spellings, defaults, the error's structural form,
// and the validation rules with their order of precedence.

#include "qor/runtime/manifest.hpp"

// Records are built with their leading fields only; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <functional>

#include "support/manifest_corpus.hpp"

namespace qor::runtime {
namespace {

using testing::full_manifest;
using testing::mock_shell_manifest;
using testing::smallest_manifest;

// One row of the validation table. `make` is a function, so the manifest is built when the row
// runs and no row can see another row's changes; `what` labels failures and `message` must match
// in full.
struct RuleCase {
  const char* what;
  std::function<Manifest()> make;
  const char* message;  // "" when the manifest is valid
};

// Starts from the mock shell manifest, which has a shell section, an enabled tunnel and a protocol
// label. A change may therefore write through `m.shell->` without creating the section first.
Manifest shell_with(std::function<void(Manifest&)> change) {
  Manifest m = mock_shell_manifest();
  change(m);
  return m;
}

// Starts from the smallest harness manifest, whose adapter is named `tiny`; that is the name the
// expected messages quote. It has no shell section, so a change that needs one has to call
// `emplace()`.
Manifest harness_with(std::function<void(Manifest&)> change) {
  Manifest m = smallest_manifest();
  change(m);
  return m;
}

TEST(ManifestValidate, each_rule_reports_its_exact_message_and_the_first_failure_wins) {
  const RuleCase cases[] = {
      {"the corpus is valid", [] { return full_manifest(); }, ""},
      {"smallest", [] { return smallest_manifest(); }, ""},
      {"blank name", [] { return harness_with([](Manifest& m) { m.adapter.name = " \t"; }); },
       "adapter.name must not be empty"},
      {"unicode blank name",
       [] { return harness_with([](Manifest& m) { m.adapter.name = "\u3000\u00a0\u2028"; }); },
       "adapter.name must not be empty"},
      {"padded name passes, version message shows it",
       [] {
         // A name counts as blank when it holds nothing but white space, so " pad " gets past the
         // name rule. The empty version then fails, and its message quotes the name with both
         // spaces kept, which shows that the name is not trimmed for display.
         return harness_with([](Manifest& m) {
           m.adapter.name = " pad ";
           m.adapter.version = "";
         });
       },
       "adapter ' pad ': version must not be empty"},
      {"version before shell section",
       [] {
         // Breaks two rules at once, a blank version and a shell section on a harness. The version
         // message is expected, which pins the version rule ahead of the section rule.
         return harness_with([](Manifest& m) {
           m.adapter.version = "  ";
           m.shell.emplace().spawn = "x";
         });
       },
       "adapter 'tiny': version must not be empty"},
      {"harness with shell",
       [] { return harness_with([](Manifest& m) { m.shell.emplace().spawn = "x"; }); },
       "harness adapter 'tiny' must not declare a [shell] section (set kind = \"shell\")"},
      {"shell without shell", [] { return shell_with([](Manifest& m) { m.shell.reset(); }); },
       "shell adapter 'mock-shell' is missing its [shell] section"},
      {"tunnel label without enable",
       [] { return shell_with([](Manifest& m) { m.shell->tunnel.enable = false; }); },
       "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an "
       "enabled tunnel's opaque wire"},
      {"class key with approval none, first by name",
       [] {
         // Both capabilities keep the default approval of none, so both break the rule. "b" is
         // inserted first but "a" is reported, so the order is that of the names. The key of "a"
         // is empty text, which shows that a key counts as declared when it is present, whatever
         // it holds.
         return shell_with([](Manifest& m) {
           m.shell->capabilities["b"].class_key = "k";
           m.shell->capabilities["a"].class_key = "";
         });
       },
       "[shell.capabilities.a]: `class_key` needs a gated `require_approval` (remembered|always) "
       "\u2014 a class key only scopes a grant"},
      {"tunnel before capabilities",
       [] {
         // The mock shell already carries a protocol label, so switching `enable` off is enough to
         // break the tunnel rule. The capability is wrong as well, and the tunnel message must
         // win.
         return shell_with([](Manifest& m) {
           m.shell->capabilities["a"].class_key = "k";
           m.shell->tunnel.enable = false;
         });
       },
       "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an "
       "enabled tunnel's opaque wire"},
      {"class key with remembered passes",
       [] {
         // The same kind of class key passes once the approval is Remembered. The braces fill the
         // arguments, the approval and the class key in that order.
         return shell_with([](Manifest& m) {
           m.shell->capabilities["a"] = {{}, ShellApproval::Remembered, "k"};
         });
       },
       ""},
      {"fetcher without fetcher",
       [] { return harness_with([](Manifest& m) { m.history = History{}; }); },
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {"fetcher given as empty text passes",
       [] {
         // The fetcher rule tests presence, not content: an engaged optional holding "" satisfies
         // it. The digest's extractor differs, since blank text is refused there.
         return harness_with([](Manifest& m) {
           m.history = History{HistoryStrategy::Fetcher, "", std::nullopt, std::nullopt};
         });
       },
       ""},
      {"locate_normalize missing one",
       [] {
         // The template is given and the normalize command is missing. The message names both
         // keys, so it does not tell which of them is absent.
         return harness_with([](Manifest& m) {
           m.history = History{HistoryStrategy::LocateNormalize, std::nullopt, "t", std::nullopt};
         });
       },
       "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
       "`normalize_command`"},
      {"blank extractor",
       [] { return harness_with([](Manifest& m) {
              // A source is supplied, so the single space in the extractor is the one thing wrong
              // with this digest.
              m.digest = Digest{" ", "s"};
            }); },
       "[digest] requires a non-empty `extractor` command"},
      {"history before digest",
       [] {
         // A default History has the fetcher strategy and no fetcher, so it is invalid by itself.
         // The digest has an empty extractor too, and the history message must come out first.
         return harness_with([](Manifest& m) {
           m.history = History{};
           m.digest = Digest{""};
         });
       },
       "[history] strategy = \"fetcher\" requires `fetcher`"},
      {"digest without a source",
       [] { return harness_with([](Manifest& m) { m.digest = Digest{"x"}; }); },
       "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a "
       "log-less adapter pushes via `api digest-entry` and declares no [digest])"},
      {"digest reads the history's template, whatever its strategy",
       [] {
         // The digest has no source of its own and relies on the template "t". The native strategy
         // makes no demand for a template, so the row passes on the template's presence alone.
         return harness_with([](Manifest& m) {
           m.history = History{HistoryStrategy::Native, std::nullopt, "t", std::nullopt};
           m.digest = Digest{"x"};
         });
       },
       ""},
      {"window_turns zero",
       [] { return harness_with([](Manifest& m) {
              // Extractor and source are both filled in, so the earlier digest checks pass and the
              // zero in third place is what fails.
              m.digest = Digest{"x", "s", 0};
            }); },
       "[digest] `window_turns` must be greater than 0"},
      {"window_turns one passes",
       [] { return harness_with([](Manifest& m) {
              // One is the smallest accepted window. The fourth field is 0 and still passes, so
              // the greater-than-zero rule does not extend to it.
              m.digest = Digest{"x", "s", 1, 0};
            }); }, ""},
      {"blank idle binary path",
       [] { return harness_with([](Manifest& m) { m.idle_translation_binary = {{" "}}; }); },
       "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for "
       "no translation binary)"},
      {"inject env without value, first by name",
       [] {
         // Names are visited in byte order: "A", "B", "b". "A" has no value but is a Read entry,
         // which needs none; "B" is the first Inject entry without one, so it is reported although
         // "b" was inserted before it.
         return harness_with([](Manifest& m) {
           m.env["b"] = EnvVar{EnvDirection::Inject, std::nullopt, std::nullopt};
           m.env["B"] = EnvVar{EnvDirection::Inject, std::nullopt, std::nullopt};
           m.env["A"] = EnvVar{EnvDirection::Read, std::nullopt, std::nullopt};
         });
       },
       "[env.B] direction = \"inject\" requires a `value`"},
      {"env before update",
       [] {
         // The update is invalid too, being delegated without a command. Expecting the env message
         // fixes the order of the two sections.
         return harness_with([](Manifest& m) {
           m.env["v"] = EnvVar{EnvDirection::Inject, std::nullopt, std::nullopt};
           m.update = Update{UpdateAvenue::Delegated};
         });
       },
       "[env.v] direction = \"inject\" requires a `value`"},
      {"delegated without command",
       [] { return harness_with([](Manifest& m) { m.update = Update{UpdateAvenue::Delegated}; }); },
       "[update] avenue = \"delegated\" requires `command`"},
      {"file_pull without repo nor key reports repo",
       [] { return harness_with([](Manifest& m) { m.update = Update{UpdateAvenue::FilePull}; }); },
       "[update] avenue = \"file_pull\" requires `repo`"},
      {"file_pull without key",
       [] {
         // The second field is the command, left empty here, and "r" is the repo, so the signing
         // key is what is missing. The row above lacks both and reports the repo, so the repo is
         // checked first.
         return harness_with([](Manifest& m) {
           m.update = Update{UpdateAvenue::FilePull, std::nullopt, "r"};
         });
       },
       "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)"},
      {"gh_release without repo",
       [] { return harness_with([](Manifest& m) { m.update = Update{UpdateAvenue::GhRelease}; }); },
       "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
       "ship updates)"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = c.make();
    // `validate()` is called on a manifest that is not const, so a copy is taken beforehand to
    // prove that checking changes nothing, whether the result is success or failure.
    const Manifest before = m;
    auto r = m.validate();
    if (*c.message == '\0') {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      // This has to be an ASSERT: calling `error()` on a result that holds a value is undefined. A
      // failure here leaves the whole test, so the rows after it do not run.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ManifestError::Kind::Validation);
      EXPECT_EQ(r.error().text(), c.message);
    }
    EXPECT_EQ(m, before);
  }
}

// Tries a few spellings that must match and then near misses: wrong case, underscore for hyphen,
// empty text and a leading space. The expected messages also pin how the choices are listed.
TEST(ManifestModel, enumerations_accept_only_their_exact_spellings) {
  EXPECT_EQ(enum_from_name<Broadcast>("same-node").value(), Broadcast::SameNode);
  EXPECT_EQ(enum_from_name<UpdateAvenue>("gh_release").value(), UpdateAvenue::GhRelease);
  EXPECT_EQ(enum_from_name<HistoryStrategy>("locate_normalize").value(),
            HistoryStrategy::LocateNormalize);
  struct Miss {
    // A common result type, because `enum_from_name` yields a different type for each enumeration
    // and the rows must share one array.
    std::expected<int, std::string> got;
    const char* message;
  };
  // Turns the enumerator into its number and passes the error text through unchanged. The number
  // serves just to fill the value side, as the rows are all meant to fail.
  auto as_int = [](auto r) -> std::expected<int, std::string> {
    if (!r) return std::unexpected(r.error());
    return static_cast<int>(*r);
  };
  // The wording depends on how many variants there are. With two, the message says "expected `a`
  // or `b`"; with three or more it says "expected one of" followed by a comma-separated list in a
  // fixed order.
  const Miss misses[] = {
      {as_int(enum_from_name<OverCap>("Reject")),
       "unknown variant `Reject`, expected `reject` or `approve`"},
      {as_int(enum_from_name<Broadcast>("same_node")),
       "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`"},
      {as_int(enum_from_name<AdapterKind>("")),
       "unknown variant ``, expected `harness` or `shell`"},
      {as_int(enum_from_name<AdapterKind>(" shell")),
       "unknown variant ` shell`, expected `harness` or `shell`"},
      {as_int(enum_from_name<EnvDirection>("x")),
       "unknown variant `x`, expected `inject` or `read`"},
      {as_int(enum_from_name<InjectMethod>("x")),
       "unknown variant `x`, expected one of `pty`, `hook`, `relay`, `http`"},
      {as_int(enum_from_name<UpdateAvenue>("x")),
       "unknown variant `x`, expected one of `delegated`, `file_pull`, `gh_release`"},
      {as_int(enum_from_name<ShellApproval>("x")),
       "unknown variant `x`, expected one of `none`, `remembered`, `always`"},
      {as_int(enum_from_name<CommandReceipt>("x")),
       "unknown variant `x`, expected one of `http`, `stdin`, `relay`"},
      {as_int(enum_from_name<HistoryStrategy>("x")),
       "unknown variant `x`, expected one of `fetcher`, `locate_normalize`, `native`"},
      {as_int(enum_from_name<SessionIdSource>("x")),
       "unknown variant `x`, expected `post_spawn` or `uuid_inject`"},
  };
  for (const Miss& m : misses) {
    ASSERT_FALSE(m.got.has_value());
    EXPECT_EQ(m.got.error(), m.message);
  }
  // `display_name` gives the enumerator's own capitalised name, not the manifest spelling:
  // "Approve" here, against "approve" in a file. The consent floor messages show the capitalised
  // form.
  EXPECT_EQ(display_name(OverCap::Approve), "Approve");
  EXPECT_EQ(display_name(ShellApproval::Remembered), "Remembered");
}

TEST(ManifestModel, key_lists_recognise_exact_text_only) {
  EXPECT_EQ(Manifest::field_index("message-idle-translation-binary"), 7u);
  // A miss is reported as the size of the key list, one past the last index. Callers must compare
  // with `KEYS.size()` before using the result as an index.
  EXPECT_EQ(Manifest::field_index("message_idle_translation_binary"), Manifest::KEYS.size());
  EXPECT_EQ(Shell::field_index("Spawn"), Shell::KEYS.size());
  EXPECT_EQ(Shell::field_index("spawn "), Shell::KEYS.size());
  EXPECT_EQ(Shell::field_index(""), Shell::KEYS.size());
  // "command" is unknown to Shell but sits at index 1 of Update, so a key is recognised per table
  // and not across the whole manifest.
  EXPECT_EQ(Shell::field_index("command"), Shell::KEYS.size());
  EXPECT_EQ(Update::field_index("command"), 1u);
  EXPECT_EQ(ShellCapability::field_index("require_approval"), 1u);
  EXPECT_EQ(Adapter::field_index("min_qor_core_version"), 3u);
  EXPECT_EQ(Sensory::field_index("types"), 0u);
  EXPECT_EQ(Drive::field_index("types"), 0u);
  const std::size_t sizes[] = {Manifest::KEYS.size(),
                               Adapter::KEYS.size(),
                               Hook::KEYS.size(),
                               Session::KEYS.size(),
                               SessionRole::KEYS.size(),
                               EnvVar::KEYS.size(),
                               History::KEYS.size(),
                               Digest::KEYS.size(),
                               Inject::KEYS.size(),
                               IdleTranslationBinary::KEYS.size(),
                               Identity::KEYS.size(),
                               Update::KEYS.size(),
                               Shell::KEYS.size(),
                               Hint::KEYS.size(),
                               ShellCapability::KEYS.size(),
                               Sensory::KEYS.size(),
                               Drive::KEYS.size(),
                               Tunnel::KEYS.size()};
  // The counts stand in the same order as `sizes`, so the two arrays must be edited together.
  // Adding a key to a table means raising its count here.
  const std::size_t expected[] = {14, 7, 3, 9, 6, 3, 4, 5, 2, 1, 2, 9, 16, 3, 3, 1, 1, 2};
  // The index is printed on a mismatch because the numbers alone would not tell which table
  // differs.
  for (std::size_t i = 0; i < std::size(sizes); ++i) EXPECT_EQ(sizes[i], expected[i]) << i;
}

TEST(ManifestModel, defaults_and_copies) {
  EXPECT_EQ(default_adapter_kind(), AdapterKind::Harness);
  EXPECT_EQ(default_require_approval(), ShellApproval::None);
  EXPECT_EQ(default_over_cap(), OverCap::Reject);
  EXPECT_TRUE(default_session().empty());
  EXPECT_EQ(default_tunnel(), (Tunnel{false, std::nullopt}));
  EXPECT_TRUE(default_sensory().types.empty());
  EXPECT_TRUE(default_drive().types.empty());
  Manifest a = full_manifest();
  Manifest b = a;
  // `operator[]` creates "z" when it is absent, so this line changes the copy either way. The
  // change lies deep inside a map within an optional, where shared storage would show up in `a`.
  b.shell->capabilities["z"].args.push_back("more");
  EXPECT_NE(a, b);
  // Compares with a freshly built manifest, since `a != b` would also hold if the change had
  // reached `a` in some other form.
  EXPECT_EQ(a, full_manifest());
}

TEST(ManifestModel, errors_show_in_structural_form) {
  // The quoted form escapes inner quotes: the text a"b is shown as a\"b between the outer quotes.
  EXPECT_EQ(ManifestError::validation("adapter 'a\"b': x").display(),
            "Validation(\"adapter 'a\\\"b': x\")");
  EXPECT_EQ(ManifestError::unknown_profile("fast").display(), "UnknownProfile(\"fast\")");
  ReadError e("missing field `adapter`");
  // The position is set by hand because no parser ran here. `display()` puts it in front of the
  // message, while `text()` returns the bare message.
  e.position = {1, 1};
  auto p = ManifestError::parse(e);
  EXPECT_EQ(p.kind(), ManifestError::Kind::Parse);
  EXPECT_EQ(p.text(), "missing field `adapter`");
  EXPECT_EQ(p.display(), "Parse(at line 1, column 1: missing field `adapter`)");
}

}  // namespace
}  // namespace qor::runtime
