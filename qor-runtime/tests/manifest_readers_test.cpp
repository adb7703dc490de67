// Manifest text into the manifest record through every table reader: the exact failure texts
// with their key paths, the defaults of absent keys, the array forms, and the value-tree path
// that a profile overlay takes.

#include "qor/runtime/manifest_readers.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/manifest_corpus.hpp"

namespace qor::runtime {
namespace {

// An adapter table written inline, so that the keys after it stand at the root.
constexpr const char* ADAPTER =
    "adapter = {name = \"a\", version = \"1\", min_qor_core_version = \"0\"}\n";
// Header form of the same adapter. Keys appended straight after it still belong to [adapter],
// which is how the cases below reach adapter.kind and adapter.hostable_types; root keys can't
// follow it unless another header comes first.
constexpr const char* ADAPTER_TABLE =
    "[adapter]\nname = \"a\"\nversion = \"1\"\nmin_qor_core_version = \"0\"\n";

using testing::MOCK_SHELL;

// Reads straight from the parsed document and stops before validation. That is why cases may pair
// ADAPTER, whose kind defaults to harness, with a [shell] section, a pairing that Manifest::parse
// refuses.
std::expected<Manifest, ReadError> read_text(const std::string& text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  return read_document<Manifest>(*doc);
}

// Shares the parser with read_text but hands over only the root value, so when the two disagree on
// the same text, the difference comes from the reading path and not from the TOML syntax.
std::expected<Manifest, ReadError> read_tree(const std::string& text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  return read_manifest_tree(doc->root);
}

TEST(ManifestReaders, mock_shell_manifest_reads_with_shell_and_enabled_tunnel) {
  auto m = Manifest::parse(MOCK_SHELL);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->adapter.name, "mock-shell");
  EXPECT_EQ(m->adapter.kind, AdapterKind::Shell);
  ASSERT_TRUE(m->shell.has_value());
  EXPECT_EQ(m->shell->spawn, "cmd /c exit 0 {link_token} {id}");
  EXPECT_TRUE(m->shell->tunnel.enable);
  EXPECT_EQ(m->shell->tunnel.protocol, "usbip-urb");
  // The expected Shell sets nothing but spawn and tunnel. Comparing whole objects therefore also
  // pins every other compared field to its default, so a reader that filled one by mistake fails
  // here.
  Shell expected_shell;
  expected_shell.spawn = m->shell->spawn;
  expected_shell.tunnel = Tunnel{true, "usbip-urb"};
  EXPECT_EQ(*m->shell, expected_shell);
  EXPECT_EQ(m->session, default_session());
  EXPECT_TRUE(m->hooks.empty() && m->env.empty() && m->profiles.empty() && m->strings.empty() &&
              m->hints.empty());
  // Optional tables left out of the text stay unset, unlike session, which is filled from
  // default_session() when absent.
  EXPECT_FALSE(m->history || m->digest || m->inject || m->idle_translation_binary || m->identity ||
               m->update);
}

// One rejected input with the exact message and dotted key path it must yield. For a missing field
// the path names the table that lacks it, not the key itself, so an absent adapter has the empty
// path of the root.
struct Fail {
  std::string toml;
  const char* message;
  const char* path;
};

// Failures that read the same on the text path and the value-tree path.
TEST(ManifestReaders, every_table_fails_with_exact_text_and_key_path) {
  // Held as std::string so that A + "..." concatenates; two plain character pointers can't be
  // added.
  const std::string A = ADAPTER;
  // For a table written as an array, the length in the message is the index of the first required
  // element that is absent, not always the count given. With adapter = ["a"], index 0 is name,
  // index 1 is kind and falls back to its default, and index 2 is version, which is required:
  // hence length 2 from one element. Wrong types in an array are reported under the key of that
  // position, so session = [1] fails at session.commune_dir. Faults inside list items, as in hints
  // or shell.drive.types, stop at the list's key and carry no index.
  const Fail cases[] = {
      {"", "missing field `adapter`", ""},
      {"[Adapter]\nname = \"a\"\n", "missing field `adapter`", ""},
      {"[adapter]\nName = \"a\"\n", "missing field `name`", "adapter"},
      {"[adapter]\nname = \"a\"\n", "missing field `version`", "adapter"},
      {"[adapter]\nname = \"a\"\nversion = \"1\"\n", "missing field `min_qor_core_version`",
       "adapter"},
      {"adapter = []\n", "invalid length 0, expected struct Adapter with 7 elements", "adapter"},
      {"adapter = [\"a\"]\n", "invalid length 2, expected struct Adapter with 7 elements",
       "adapter"},
      {"adapter = [\"a\", \"shell\", \"1\"]\n",
       "invalid length 3, expected struct Adapter with 7 elements", "adapter"},
      {"adapter = \"a\"\n", "invalid type: string \"a\", expected struct Adapter", "adapter"},
      {std::string(ADAPTER_TABLE) + "kind = \"Shell\"\n",
       "unknown variant `Shell`, expected `harness` or `shell`", "adapter.kind"},
      {std::string(ADAPTER_TABLE) + "hostable_types = \"x\"\n",
       "invalid type: string \"x\", expected a sequence", "adapter.hostable_types"},
      // A bad value comes before the missing adapter.
      {"[shell]\nephemeral = true\n", "missing field `spawn`", "shell"},
      {A + "[shell]\n", "missing field `spawn`", "shell"},
      {A + "[shell]\nSpawn = \"s\"\n", "missing field `spawn`", "shell"},
      {A + "shell = []\n", "invalid length 0, expected struct Shell with 16 elements", "shell"},
      {A + "shell = \"s\"\n", "invalid type: string \"s\", expected struct Shell", "shell"},
      {A + "[shell]\nspawn = \"s\"\nephemeral = \"true\"\n",
       "invalid type: string \"true\", expected a boolean", "shell.ephemeral"},
      {A + "[shell]\nspawn = \"s\"\nclose_timeout_ms = -1\n",
       "invalid value: integer `-1`, expected u64", "shell.close_timeout_ms"},
      {A + "[shell]\nspawn = \"s\"\nclose_timeout_ms = 1.0\n",
       "invalid type: floating point `1.0`, expected u64", "shell.close_timeout_ms"},
      {A + "[shell]\nspawn = \"s\"\nmax_instances_per_owner = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32", "shell.max_instances_per_owner"},
      {A + "[shell]\nspawn = \"s\"\nbroadcast = \"all\"\n",
       "unknown variant `all`, expected one of `subnet`, `same-node`, `none`", "shell.broadcast"},
      {A + "[shell]\nspawn = \"s\"\ncapabilities = 1\n",
       "invalid type: integer `1`, expected a map", "shell.capabilities"},
      {A + "[shell]\nspawn = \"s\"\n[shell.capabilities.c]\nrequire_approval = \"maybe\"\n",
       "unknown variant `maybe`, expected one of `none`, `remembered`, `always`",
       "shell.capabilities.c.require_approval"},
      {A + "[shell]\nspawn = \"s\"\ncapabilities = { c = \"x\" }\n",
       "invalid type: string \"x\", expected struct ShellCapability", "shell.capabilities.c"},
      {A + "[shell]\nspawn = \"s\"\nsensory = \"a\"\n",
       "invalid type: string \"a\", expected struct Sensory", "shell.sensory"},
      {A + "[shell]\nspawn = \"s\"\ndrive = { types = [1] }\n",
       "invalid type: integer `1`, expected a string", "shell.drive.types"},
      {A + "[shell]\nspawn = \"s\"\n[shell.tunnel]\nenable = 1\n",
       "invalid type: integer `1`, expected a boolean", "shell.tunnel.enable"},
      {A + "[shell]\nspawn = \"s\"\ntunnel = \"on\"\n",
       "invalid type: string \"on\", expected struct Tunnel", "shell.tunnel"},
      {A + "session = \"s\"\n", "invalid type: string \"s\", expected struct Session", "session"},
      {A + "session = [1]\n", "invalid type: integer `1`, expected a string",
       "session.commune_dir"},
      {A + "session = [\"a\", \"b\", \"c\"]\n",
       "invalid type: string \"c\", expected struct SessionRole", "session.self"},
      {A + "[[session]]\ncommune_dir = \"x\"\n", "invalid type: map, expected a string",
       "session.commune_dir"},
      {A + "[session.self]\ncwd = \"/\"\n", "missing field `command`", "session.self"},
      {A + "[session]\nresume = []\n",
       "invalid length 0, expected struct SessionRole with 6 elements", "session.resume"},
      {A + "[history]\n", "missing field `strategy`", "history"},
      {A + "history = []\n", "invalid length 0, expected struct History with 4 elements",
       "history"},
      {A + "history = \"h\"\n", "invalid type: string \"h\", expected struct History", "history"},
      {A + "[history]\nstrategy = \"git\"\n",
       "unknown variant `git`, expected one of `fetcher`, `locate_normalize`, `native`",
       "history.strategy"},
      {A + "[message-idle-translation-binary]\n", "missing field `path`",
       "message-idle-translation-binary"},
      {A + "message-idle-translation-binary = []\n",
       "invalid length 0, expected struct IdleTranslationBinary with 1 element",
       "message-idle-translation-binary"},
      {A + "[identity]\n", "missing field `session_id_source`", "identity"},
      {A + "identity = []\n", "invalid length 0, expected struct Identity with 2 elements",
       "identity"},
      {A + "identity = \"post_spawn\"\n",
       "invalid type: string \"post_spawn\", expected struct Identity", "identity"},
      {A + "[digest]\nsource = \"s\"\n", "missing field `extractor`", "digest"},
      {A + "digest = []\n", "invalid length 0, expected struct Digest with 5 elements", "digest"},
      {A + "[digest]\nextractor = \"e\"\nwindow_turns = -3\n",
       "invalid value: integer `-3`, expected u64", "digest.window_turns"},
      {A + "[env.PATH]\nvalue = \"v\"\n", "missing field `direction`", "env.PATH"},
      {A + "env = { X = [] }\n", "invalid length 0, expected struct EnvVar with 3 elements",
       "env.X"},
      {A + "env = 1\n", "invalid type: integer `1`, expected a map", "env"},
      {A + "[env.X]\ndirection = \"write\"\n",
       "unknown variant `write`, expected `inject` or `read`", "env.X.direction"},
      {A + "hooks = 1\n", "invalid type: integer `1`, expected a map", "hooks"},
      {A + "[hooks.h]\nreads = []\n", "missing field `fires`", "hooks.h"},
      {A + "hooks = { h = [] }\n", "invalid length 0, expected struct Hook with 3 elements",
       "hooks.h"},
      {A + "[inject]\nactivity = [\"pty\", \"mail\"]\n",
       "unknown variant `mail`, expected one of `pty`, `hook`, `relay`, `http`", "inject.activity"},
      {A + "inject = [\"pty\"]\n", "invalid type: string \"pty\", expected a sequence",
       "inject.activity"},
      {A + "inject = \"pty\"\n", "invalid type: string \"pty\", expected struct Inject", "inject"},
      {A + "[update]\ncommand = \"c\"\n", "missing field `avenue`", "update"},
      {A + "update = []\n", "invalid length 0, expected struct Update with 9 elements", "update"},
      {A + "[update]\navenue = \"ftp\"\n",
       "unknown variant `ftp`, expected one of `delegated`, `file_pull`, `gh_release`",
       "update.avenue"},
      {A + "[hints]\ntext = \"t\"\n", "invalid type: map, expected a sequence", "hints"},
      {A + "[[hints]]\nkeywords = [\"k\"]\n", "missing field `text`", "hints"},
      {A + "hints = [[[\"k\"]]]\n", "invalid length 1, expected struct Hint with 3 elements",
       "hints"},
      {A + "profiles = 1\n", "invalid type: integer `1`, expected a map", "profiles"},
      {A + "strings = [\"a\"]\n", "invalid type: sequence, expected a map", "strings"},
  };
  for (const Fail& c : cases) {
    // Each case runs on both paths against the same expectations. A case whose message or path
    // differs between them doesn't fit this table and needs a test of its own, as the surplus
    // array elements and date-times below have.
    for (bool tree : {false, true}) {
      SCOPED_TRACE(c.toml + (tree ? " [tree]" : " [text]"));
      auto r = tree ? read_tree(c.toml) : read_text(c.toml);
      // Has to be an ASSERT: error() may not be called on a result that holds a value. It also
      // leaves the whole test, so one input that is wrongly accepted hides the cases after it, and
      // the trace above tells which input it was.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().dotted_path(), c.path);
    }
  }
}

TEST(ManifestReaders, text_failures_carry_the_place_of_the_fault) {
  auto r = read_text(std::string(ADAPTER) + "[shell]\nspawn = \"s\"\nover_cap = \"deny\"\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().position, (Position{4, 12}));
  // The same text is also a harness with a [shell] section, which validation would refuse. Getting
  // Kind::Parse shows that a read fault is reported first, and that Parse covers well-formed TOML
  // with a bad value as well as broken syntax.
  auto m = Manifest::parse(std::string(ADAPTER) + "[shell]\nspawn = \"s\"\nover_cap = \"deny\"\n");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind(), ManifestError::Kind::Parse);
  EXPECT_EQ(m.error().read_error().dotted_path(), "shell.over_cap");
}

TEST(ManifestReaders, absent_keys_take_defaults_and_given_empty_values_stay_present) {
  // Unknown keys must be skipped whatever their value. Self = 3 is one of them because keys are
  // case-sensitive; were it taken for self, the integer would be an error. The instance limit is
  // the largest u32, one below the value refused in the failure table.
  const std::string text = std::string(ADAPTER) +
                           "unknown = [1, {x = 2}]\n"
                           "inject = {}\n"
                           "[session]\n"
                           "commune_dir = \"\"\n"
                           "Self = 3\n"
                           "[shell]\n"
                           "spawn = \"s\"\n"
                           "pre_close = \"\"\n"
                           "close_timeout_ms = 0\n"
                           "broadcast = \"none\"\n"
                           "max_instances_per_owner = 4294967295\n"
                           "capabilities = {}\n";
  for (bool tree : {false, true}) {
    auto m = tree ? read_tree(text) : read_text(text);
    ASSERT_TRUE(m.has_value()) << m.error().display();
    EXPECT_EQ(m->adapter.kind, AdapterKind::Harness);
    // An empty inject table is present with empty lists, which differs from an absent one, where
    // the optional itself is unset.
    ASSERT_TRUE(m->inject.has_value());
    EXPECT_TRUE(m->inject->activity.empty() && m->inject->idle.empty());
    EXPECT_EQ(m->session.commune_dir, "");
    EXPECT_FALSE(m->session.signoff_dir.has_value());
    EXPECT_FALSE(m->session.self.has_value());
    const Shell& s = *m->shell;
    EXPECT_EQ(s.pre_close, "");
    // A written zero has to survive as zero and not be mistaken for an absent key that takes a
    // default.
    EXPECT_EQ(s.close_timeout_ms, 0u);
    EXPECT_EQ(s.broadcast, Broadcast::None);
    EXPECT_FALSE(s.command_receipt.has_value());
    EXPECT_EQ(s.max_instances_per_owner, 4294967295u);
    EXPECT_EQ(s.require_approval, ShellApproval::None);
    EXPECT_EQ(s.over_cap, OverCap::Reject);
    EXPECT_TRUE(s.capabilities.empty());
    EXPECT_EQ(s.tunnel, default_tunnel());
  }
}

TEST(ManifestReaders, maps_hold_names_in_byte_order_and_hints_in_document_order) {
  // Names are written out of order on purpose, so that a map keeping document order would fail.
  // The hint texts are likewise unsorted, so that sorting them would fail.
  const std::string text =
      std::string(ADAPTER) +
      "[env.PATH]\ndirection = \"read\"\n"
      "[env.HOME]\ndirection = \"inject\"\nvalue = \"~\"\n"
      "[hooks.b]\nfires = \"x\"\n[hooks.a]\nfires = \"y\"\n[hooks.B]\nfires = \"z\"\n"
      "[[hints]]\ntext = \"3\"\n[[hints]]\ntext = \"1\"\n[[hints]]\ntext = \"2\"\n"
      "[shell]\nspawn = \"s\"\n"
      "[shell.capabilities.zed]\nargs = [\"z\"]\n"
      "[shell.capabilities.alpha]\nclass_key = \"k\"\n"
      "require_approval = \"always\"\n";
  auto m = read_text(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  std::vector<std::string> env, hooks, caps, hints;
  for (const auto& [k, v] : m->env) env.push_back(k);
  for (const auto& [k, v] : m->hooks) hooks.push_back(k);
  for (const auto& [k, v] : m->shell->capabilities) caps.push_back(k);
  for (const Hint& h : m->hints) hints.push_back(h.text);
  EXPECT_EQ(env, (std::vector<std::string>{"HOME", "PATH"}));
  // Comparison is by byte and not by alphabet: uppercase B (0x42) comes before lowercase a (0x61),
  // so the document order b, a, B becomes B, a, b.
  EXPECT_EQ(hooks, (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(caps, (std::vector<std::string>{"alpha", "zed"}));
  EXPECT_EQ(hints, (std::vector<std::string>{"3", "1", "2"}));
  EXPECT_EQ(m->shell->capabilities.at("alpha"), (ShellCapability{{}, ShellApproval::Always, "k"}));
}

TEST(ManifestReaders, array_forms_fill_keys_by_position) {
  // The root keys have to come before the first header; after [session] they would be read as keys
  // of session. Arrays may stop early once the required elements are given, as history =
  // ["native"] and R = ["read"] do, and the rest take their defaults.
  const std::string text = std::string(ADAPTER) +
                           "identity = [\"post_spawn\", \"p\"]\n"
                           "env = { R = [\"read\"], I = [\"inject\", \"v\"] }\n"
                           "inject = [[\"pty\", \"pty\"], [\"http\"]]\n"
                           "hooks = { h = [\"f\", [\"r\"], true] }\n"
                           "hints = [[[\"k\"], \"t\", true]]\n"
                           "history = [\"native\"]\n"
                           "[session]\n"
                           "self = [\"run\", \"/w\", \"G\", true]\n"
                           "[shell]\nspawn = \"s\"\ntunnel = [true, \"wire\"]\n"
                           "sensory = [[\"a\"], \"extra\"]\n";
  auto m = read_text(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(*m->identity, (Identity{SessionIdSource::PostSpawn, "p"}));
  EXPECT_EQ(m->history->strategy, HistoryStrategy::Native);
  EXPECT_EQ(m->env.at("R"), (EnvVar{EnvDirection::Read, std::nullopt, std::nullopt}));
  EXPECT_EQ(m->env.at("I"), (EnvVar{EnvDirection::Inject, "v", std::nullopt}));
  // Repeated methods are kept as written: the list is neither deduplicated nor sorted.
  EXPECT_EQ(*m->inject, (Inject{{InjectMethod::Pty, InjectMethod::Pty}, {InjectMethod::Http}}));
  EXPECT_EQ(m->hooks.at("h"), (Hook{"f", {"r"}, true}));
  EXPECT_EQ(m->hints, (std::vector<Hint>{Hint{{"k"}, "t", true}}));
  // Four of the six elements are given; the last two stay empty.
  EXPECT_EQ(*m->session.self, (SessionRole{"run", "/w", "G", true, {}, {}}));
  EXPECT_EQ(m->shell->tunnel, (Tunnel{true, "wire"}));
  // Extra elements are dropped from text but refused in a value tree.
  EXPECT_EQ(m->shell->sensory.types, (std::vector<std::string>{"a"}));
  // Only sensory has a surplus element in this text, so it alone causes the refusal. Here the
  // length is the number of elements given, 2, against the single one that Sensory takes.
  auto t = read_tree(text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "invalid length 2, expected fewer elements in array");
}

TEST(ManifestReaders, root_array_form_on_the_value_tree_path) {
  // The root of a TOML text is always a table, so a root array can only be tested by building the
  // value by hand.
  TomlValue adapter(TomlTable{{"name", "a"}, {"version", "1"}, {"min_qor_core_version", "0"}});
  // The adapter is the first of the 14 positions and the only one without which the read fails;
  // the other 13 may be left off the end.
  auto one = read_manifest_tree(TomlValue(TomlArray{adapter}));
  ASSERT_TRUE(one.has_value()) << one.error().display();
  EXPECT_EQ(one->adapter.name, "a");
  EXPECT_EQ(one->session, default_session());

  auto empty = read_manifest_tree(TomlValue(TomlArray{}));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "invalid length 0, expected struct Manifest with 14 elements");

  // Fourteen fields and one surplus integer. The surplus is noticed only after the elements before
  // it have been read, so each of those must be acceptable in its place or its own error would
  // hide the length message. Index 10 is the shell, given just its spawn.
  TomlArray fifteen{adapter,        TomlTable{}, TomlTable{}, TomlTable{}, TomlArray{},
                    TomlArray{},    TomlTable{}, TomlArray{}, TomlArray{}, TomlArray{},
                    TomlArray{"s"}, TomlTable{}, TomlTable{}, TomlArray{}, 1};
  // history, digest, message-idle-translation-binary, identity and update as arrays with
  // their required first element missing would fail: give the fields that have none.
  fifteen[4] = TomlArray{"native"};
  fifteen[5] = TomlArray{"e", "own"};
  fifteen[7] = TomlArray{"p"};
  fifteen[8] = TomlArray{"post_spawn"};
  fifteen[9] = TomlArray{"delegated", "c"};
  auto long_root = read_manifest_tree(TomlValue(fifteen));
  ASSERT_FALSE(long_root.has_value());
  EXPECT_EQ(long_root.error().message, "invalid length 15, expected fewer elements in array");

  auto text = read_manifest_tree(TomlValue("x"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message, "invalid type: string \"x\", expected struct Manifest");
}

TEST(ManifestReaders, profiles_and_strings_are_held_as_read) {
  // Neither map is checked against a schema. A profile may be a bare integer, and the shell table
  // of strict is accepted without the spawn that a real [shell] must have, because the values are
  // stored raw.
  const std::string text =
      std::string(ADAPTER) +
      "[profiles]\nnumber = 3\n[profiles.strict.shell]\nover_cap = \"reject\"\n"
      "[strings]\ntitle = \"t\"\ncount = 2\n[strings.nested]\nfile = \"a.txt\"\n";
  auto m = read_text(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->profiles.at("number"), TomlValue(3));
  EXPECT_EQ(m->profiles.at("strict"),
            TomlValue(TomlTable{{"shell", TomlTable{{"over_cap", "reject"}}}}));
  EXPECT_EQ(m->strings.at("title"), TomlValue("t"));
  EXPECT_EQ(m->strings.at("count"), TomlValue(2));
  EXPECT_EQ(m->strings.at("nested"), TomlValue(TomlTable{{"file", "a.txt"}}));
}

TEST(ManifestReaders, date_time_stands_for_an_empty_table_only_in_text) {
  // On the text path a date-time reads like a table with no known keys, so session falls back to
  // its defaults. The tree path sees a date-time value and reports a type mismatch.
  const std::string text = std::string(ADAPTER) + "session = 1979-05-27T07:32:00Z\n";
  auto m = read_text(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->session, default_session());
  auto t = read_tree(text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().dotted_path(), "session");
  // Only the expected part is matched, which leaves the wording for the date-time itself open.
  EXPECT_NE(t.error().message.find("expected struct Session"), std::string::npos);

  // The same empty table fails where a field is required: a session role can't do without command,
  // so the date gives a missing field and not a type error.
  auto role = read_text(std::string(ADAPTER) + "[session]\nself = 1979-05-27\n");
  ASSERT_FALSE(role.has_value());
  EXPECT_EQ(role.error().message, "missing field `command`");
}

TEST(ManifestReaders, written_manifests_read_back_equal_on_the_tree_path) {
  // Each corpus manifest makes two round trips from one written tree: directly back through the
  // tree reader, and through TOML text. The second goes through Manifest::parse, so a manifest
  // added to the corpus must also pass validation.
  for (const Manifest& m : testing::manifest_corpus()) {
    auto tree = m.to_value();
    ASSERT_TRUE(tree.has_value()) << tree.error();
    auto back = read_manifest_tree(*tree);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, m);
    auto text_back = Manifest::parse(to_toml_text(*tree));
    ASSERT_TRUE(text_back.has_value()) << text_back.error().display();
    EXPECT_EQ(*text_back, m);
  }
}

TEST(ManifestReaders, mock_shell_text_equals_the_corpus_model_and_survives_the_writer) {
  auto m = Manifest::parse(MOCK_SHELL);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(*m, testing::mock_shell_manifest());
  // An empty close notice is still a close notice, on both paths.
  m->shell->pre_close = "";
  // A writer that skipped empty strings as if they were absent would lose the notice here, and
  // both reads below would show it.
  auto tree = m->to_value();
  ASSERT_TRUE(tree.has_value()) << tree.error();
  auto back = read_manifest_tree(*tree);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->shell->pre_close, "");
  auto text_back = Manifest::parse(to_toml_text(*tree));
  ASSERT_TRUE(text_back.has_value()) << text_back.error().display();
  EXPECT_EQ(text_back->shell->pre_close, "");
}

TEST(ManifestReaders, parse_reports_validation_after_a_clean_read) {
  // Each field is well formed and the read succeeds. The refusal comes from the missing kind,
  // which defaults to harness, and a harness may not have a [shell].
  auto m = Manifest::parse(
      "[adapter]\nname = \"h\"\nversion = \"1\"\nmin_qor_core_version = \"0\"\n"
      "[shell]\nspawn = \"s\"\n");
  ASSERT_FALSE(m.has_value());
  // The message is shown in quoted form inside Validation(...), so its inner quotes appear with a
  // backslash before them; the doubled escapes in the literal stand for exactly that.
  EXPECT_EQ(m.error().display(),
            "Validation(\"harness adapter 'h' must not declare a [shell] section (set kind = "
            "\\\"shell\\\")\")");
  auto same = parse_manifest(MOCK_SHELL);
  ASSERT_TRUE(same.has_value());
  // Validation hands back the manifest unchanged. If it refused, value() would throw and the test
  // would fail.
  EXPECT_EQ(validate_manifest(*same).value(), *same);
  // An unclosed header is a syntax fault and gets the same Parse kind as a bad value.
  auto bad = Manifest::parse("[adapter\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ManifestError::Kind::Parse);
}

TEST(ManifestReaders, thousands_of_tables_and_megabyte_strings_read_and_survive_the_writer) {
  // The table form will do here, since everything appended opens with its own header.
  std::string text = ADAPTER_TABLE;
  for (int i = 0; i < 5000; ++i) text += fmt::format("[hooks.h{}]\nfires = \"f{}\"\n", i, i);
  const std::string big(1 << 20, 'Q');
  for (int i = 0; i < 3000; ++i) text += fmt::format("[[hints]]\ntext = \"{}\"\n", i);
  // The long string of 1,048,576 bytes goes last, after 3000 short hints, which makes 3001. As
  // hints keep document order, back() must be this one.
  text += "[[hints]]\ntext = \"" + big + "\"\n";
  auto m = Manifest::parse(text);
  ASSERT_TRUE(m.has_value()) << m.error().display();
  EXPECT_EQ(m->hooks.size(), 5000u);
  EXPECT_EQ(m->hooks.at("h4999").fires, "f4999");
  ASSERT_EQ(m->hints.size(), 3001u);
  EXPECT_EQ(m->hints.back().text, big);
  auto tree = m->to_value();
  ASSERT_TRUE(tree.has_value()) << tree.error();
  // The full-size manifest goes through the writer and the parser again, so a limit on table count
  // or string length in either would show up as an error or a difference.
  auto back = Manifest::parse(to_toml_text(*tree));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, *m);
}

TEST(ManifestReaders, text_that_is_not_utf8_is_a_parse_error_with_a_place) {
  // Four ways to break UTF-8: a byte that never occurs in it, a lead byte without its
  // continuation, an encoded surrogate, and a three-byte sequence cut off after two bytes.
  for (std::string bad : {std::string("\xFF"), std::string("\xC3\x28"), std::string("\xED\xA0\x80"),
                          std::string("a\xE2\x82")}) {
    SCOPED_TRACE(bad);
    // The bytes are placed in a quoted value, in a comment and in a bare key. The comment matters
    // because its content never reaches the manifest, yet the text must still be refused.
    for (const std::string& text :
         {"[adapter]\nname = \"" + bad + "\"\nversion = \"1\"\nmin_qor_core_version = \"0\"\n",
          std::string(ADAPTER_TABLE) + "# " + bad + "\n",
          std::string(ADAPTER_TABLE) + "[strings]\n" + bad + " = 1\n"}) {
      auto m = Manifest::parse(text);
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().kind(), ManifestError::Kind::Parse);
      EXPECT_FALSE(m.error().text().empty());
      // The fault must come with a known line and column even though the text can't be decoded as
      // a whole.
      EXPECT_TRUE(m.error().read_error().position.known());
    }
  }
}

}  // namespace
}  // namespace qor::runtime
