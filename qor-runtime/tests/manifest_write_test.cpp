// The manifest writer: which keys each table writes and which it leaves out, shown as the TOML
// that the written tree equals.

#include <gtest/gtest.h>

#include <functional>

#include "qor/runtime/manifest.hpp"
#include "support/manifest_corpus.hpp"

namespace qor::runtime {
namespace {

using testing::manifest_corpus;
using testing::mock_shell_manifest;
using testing::smallest_manifest;

using testing::toml;

// The adapter table shared by the shell rows. It ends in a newline so that further tables can be
// appended directly.
constexpr const char* SHELL_ADAPTER =
    "[adapter]\nname = \"mock-shell\"\nkind = \"shell\"\nversion = \"1\"\n"
    "min_qor_core_version = \"0\"\n";

// The expected text is a `std::string` because several rows build it by joining a shared part with
// their own lines.
struct WriteCase {
  const char* what;
  std::function<Manifest()> make;
  std::string toml;
};

// Resets the mock shell's tunnel to its default before the change, so that no tunnel table appears
// unless a row asks for one. The change receives the Shell itself, which the mock manifest is
// known to have.
Manifest shell_with(std::function<void(Shell&)> change) {
  Manifest m = mock_shell_manifest();
  m.shell->tunnel = Tunnel{};
  change(*m.shell);
  return m;
}

// Expected texts are parsed and compared as trees, so quoting and layout do not matter: an inline
// `tunnel = { enable = true }` stands for the same tree as a `[shell.tunnel]` header.
TEST(ManifestWrite, tables_write_their_present_keys_and_leave_out_defaults) {
  // Ends inside the `[shell]` table, so a row may append plain keys and they land there. The three
  // flags appear although they are false, whereas approval and cap at their defaults are left out.
  const std::string plain_shell =
      std::string(SHELL_ADAPTER) +
      "[shell]\nspawn = 'cmd /c exit 0 {link_token} {id}'\nephemeral = false\n"
      "persistent = false\ncan_shutdown = false\n";
  const WriteCase cases[] = {
      {"smallest", [] { return smallest_manifest(); },
       "[adapter]\nname = \"tiny\"\nkind = \"harness\"\nversion = \"1\"\n"
       "min_qor_core_version = \"0\"\n"},
      {"shell with no flags", [] { return shell_with([](Shell&) {}); }, plain_shell},
      {"mock shell", [] { return mock_shell_manifest(); },
       plain_shell + "[shell.tunnel]\nenable = true\nprotocol = \"usbip-urb\"\n"},
      {"consent floors off their defaults",
       [] {
         // Moves both settings off their defaults, None and Reject, which is what makes the two
         // keys appear.
         return shell_with([](Shell& s) {
           s.require_approval = ShellApproval::Remembered;
           s.over_cap = OverCap::Approve;
         });
       },
       plain_shell + "require_approval = \"remembered\"\nover_cap = \"approve\"\n"},
      {"enabled tunnel without label",
       [] { return shell_with([](Shell& s) { s.tunnel.enable = true; }); },
       plain_shell + "tunnel = { enable = true }\n"},
      {"broadcast none is a value",
       [] { return shell_with([](Shell& s) { s.broadcast = Broadcast::None; }); },
       plain_shell + "broadcast = \"none\"\n"},
      {"present optionals and capabilities",
       [] {
         // Presence decides what is written: the empty `pre_close` and the zero timeout are
         // engaged optionals, so both come out. A capability with nothing but defaults still gives
         // `cap = {}`, because its name carries information.
         return shell_with([](Shell& s) {
           s.pre_close = "";
           s.close_timeout_ms = 0;
           s.max_instances_per_owner = 7;
           s.capabilities["cap"] = ShellCapability{{}, ShellApproval::None, std::nullopt};
           s.capabilities["gated"] = ShellCapability{{"a"}, ShellApproval::Always, "k"};
           s.drive.types = {"usb"};
         });
       },
       plain_shell +
           "pre_close = \"\"\nclose_timeout_ms = 0\nmax_instances_per_owner = 7\n"
           "capabilities = { cap = {}, gated = { args = [\"a\"], require_approval = \"always\", "
           "class_key = \"k\" } }\ndrive = { types = [\"usb\"] }\n"},
      {"session with one role",
       [] {
         // The role's absent optionals and empty collections leave no trace, but `detach` is
         // written even when false.
         Manifest m = smallest_manifest();
         m.session.resume = SessionRole{"go", std::nullopt, std::nullopt, false, {}, {}};
         return m;
       },
       "[adapter]\nname = \"tiny\"\nkind = \"harness\"\nversion = \"1\"\n"
       "min_qor_core_version = \"0\"\n[session.resume]\ncommand = \"go\"\ndetach = false\n"},
      {"empty inject, flags of update, empty strings and profiles left out",
       [] {
         // An engaged but empty inject gives an empty `[inject]` table, not silence. The hint
         // omits its empty profile list yet writes `regex = false`. In the expected text `hints`
         // comes first because TOML would otherwise place it inside the preceding table.
         Manifest m = smallest_manifest();
         m.inject = Inject{};
         m.update = Update{UpdateAvenue::GhRelease, std::nullopt, "u/r"};
         m.hints.push_back(Hint{{}, "t", false});
         return m;
       },
       "hints = [{ text = \"t\", regex = false }]\n"
       "[adapter]\nname = \"tiny\"\nkind = \"harness\"\nversion = \"1\"\n"
       "min_qor_core_version = \"0\"\n[inject]\n"
       "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\nself_verifies = false\n"
       "version_check = false\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = c.make().to_value();
    ASSERT_TRUE(v.has_value()) << v.error();
    // The written text is printed when the trees differ, since it is easier to read than the
    // values.
    EXPECT_EQ(*v, toml(c.toml)) << to_toml_text(*v);
  }
}

// Upper case sorts before lower case in byte order, so the names inserted as "b", "A", "a" come
// out as "A", "a", "b". An order that ignores case would not pin the places of "A" and "a".
TEST(ManifestWrite, maps_come_out_in_byte_order_of_names) {
  Manifest m = smallest_manifest();
  for (const char* name : {"b", "A", "a"}) m.env[name] = EnvVar{EnvDirection::Read};
  auto v = m.to_value();
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> names;
  for (const auto& [name, var] : v->as_table().at("env").as_table()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
}

TEST(ManifestWrite, a_number_toml_cannot_hold_fails_the_whole_write) {
  Manifest m = mock_shell_manifest();
  // This is 2^63, one more than the largest signed 64-bit integer. The value fits the field but
  // not the written form, so `to_value` returns an error and no partial tree; one less passes
  // below.
  m.shell->close_timeout_ms = 9223372036854775808ull;
  auto v = m.to_value();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), "u64 value was too large");
  m.shell->close_timeout_ms = 9223372036854775807ull;
  EXPECT_TRUE(m.to_value().has_value());
}

// The written tree survives being written as text and parsed again, for every corpus manifest.
TEST(ManifestWrite, written_trees_round_trip_through_text) {
  for (const Manifest& m : manifest_corpus()) {
    SCOPED_TRACE(m.adapter.name);
    auto v = m.to_value();
    ASSERT_TRUE(v.has_value());
    auto doc = parse_toml(to_toml_text(*v));
    ASSERT_TRUE(doc.has_value()) << doc.error().display();
    // Compares with the tree before it became text, so a loss in either the text writer or the
    // parser shows up here.
    EXPECT_EQ(doc->root, *v);
  }
}

}  // namespace
}  // namespace qor::runtime
