// The reading engine on both paths, through small example records declared the way every
// manifest table is: a key list plus a reader binding.

#include "qor/runtime/table_reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::runtime {
namespace {

// Shaped like a manifest hint: a list, a required text, a flag.
struct Tip {
  // The order matters as well as the names: a record written as an array is filled by position, so
  // [["k"], "t", true] gives keywords, text, regex. FIELDS in the reader binding lists the members
  // in this same order, and the two must change together.
  static constexpr std::array<std::string_view, 3> KEYS{"keywords", "text", "regex"};
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  // Lets a test compare a whole record at once, and Outer's own defaulted comparison depends on it
  // for its list of tips.
  friend bool operator==(const Tip&, const Tip&) = default;
};

// The enumerators count from 0, and the tests use that number as an index into a list of names, so
// the order here must match NAMES in EnumNames.
enum class Level { Low, Mid, High };

// Returns a value other than the Low that Gate::level starts with, so a test can tell whether the
// reader called this function or merely left the member alone.
Level default_level() {
  return Level::Mid;
}

// A defaulted key before a required one, numbers of both widths, an enumeration, an optional.
struct Gate {
  static constexpr std::array<std::string_view, 5> KEYS{"level", "name", "limit", "small", "note"};
  Level level = Level::Low;
  std::string name;
  // The width of the member decides the accepted range and the wording of a failure: this one
  // reports "expected u64", the next one "expected u32".
  std::optional<std::uint64_t> limit;
  std::optional<std::uint32_t> small;
  std::optional<std::string> note;
  friend bool operator==(const Gate&, const Gate&) = default;
};

// Nested records and a map of names, as the shell table holds them.
struct Outer {
  static constexpr std::array<std::string_view, 3> KEYS{"gate", "tips", "gates"};
  std::optional<Gate> gate;
  std::vector<Tip> tips;
  std::map<std::string, Gate> gates;
  friend bool operator==(const Outer&, const Outer&) = default;
};

// A record whose keys all have defaults.
struct Loose {
  static constexpr std::array<std::string_view, 1> KEYS{"types"};
  std::vector<std::string> types;
};

}  // namespace

// The unnamed namespace is closed before this point because a template can only be specialized in
// a namespace that encloses it. The specializations also have to appear before the first read that
// uses them.
template <>
struct EnumNames<Level> {
  static constexpr std::array<std::string_view, 3> NAMES{"low", "mid", "high"};
};

template <>
struct TableReader<Tip> {
  // This name appears in failure messages, as in "expected struct Tip", so changing it breaks the
  // expected texts below.
  static constexpr std::string_view NAME = "Tip";
  // Only text is required. An absent keywords gives an empty list and an absent regex gives false.
  static constexpr auto FIELDS =
      std::make_tuple(field<&Tip::keywords>(), field<&Tip::text>(required), field<&Tip::regex>());
};

template <>
struct TableReader<Gate> {
  static constexpr std::string_view NAME = "Gate";
  // Level takes its fallback from a function, name must be given, and the three optional members
  // stay empty when their keys are absent.
  static constexpr auto FIELDS =
      std::make_tuple(field<&Gate::level>(default_level), field<&Gate::name>(required),
                      field<&Gate::limit>(), field<&Gate::small>(), field<&Gate::note>());
};

template <>
struct TableReader<Outer> {
  static constexpr std::string_view NAME = "Outer";
  // No field is required here, so a test document can hold just the part it is about. Faults
  // inside a nested record come back with the outer key in front, as in gates.b.name.
  static constexpr auto FIELDS =
      std::make_tuple(field<&Outer::gate>(), field<&Outer::tips>(), field<&Outer::gates>());
};

template <>
struct TableReader<Loose> {
  static constexpr std::string_view NAME = "Loose";
  static constexpr auto FIELDS = std::make_tuple(field<&Loose::types>());
};

namespace {

// Reads `text` as a document whose root is an Outer.
std::expected<Outer, ReadError> read_outer_text(const std::string& text) {
  auto doc = parse_toml(text);
  // A syntax error leaves through the same error type as a reading fault, so callers handle one
  // kind of failure.
  if (!doc) return std::unexpected(doc.error());
  // The whole document is passed, not just its root, and faults found this way carry a line and
  // column.
  return read_document<Outer>(*doc);
}

// The same content on the tree path: parsed, then read as an in-memory value.
std::expected<Outer, ReadError> read_outer_tree(const std::string& text) {
  auto doc = parse_toml(text);
  if (!doc) return std::unexpected(doc.error());
  // Only the root value is passed, so a fault on this path has a key path but no known position.
  return read_value<Outer>(doc->root, ReadPath::Tree);
}

struct FailCase {
  const char* toml;
  const char* message;
  const char* path;
  // Line and column both count from 1 and point at the offending value. In the line regex = "yes",
  // the value starts after eight characters, hence column 9. For a missing key in a table opened
  // by a header, the place is the header itself.
  Position pos;  // text path
};

void expect_failure(const FailCase& c, bool tree) {
  SCOPED_TRACE(std::string(c.toml) + (tree ? " [tree]" : " [text]"));
  auto r = tree ? read_outer_tree(c.toml) : read_outer_text(c.toml);
  // Stops before error() is called on a result that holds a value. ASSERT returns only from this
  // helper, so the caller's loop still runs the remaining cases, and the trace above tells which
  // one failed.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, c.message);
  EXPECT_EQ(r.error().dotted_path(), c.path);
  if (tree) {
    EXPECT_FALSE(r.error().position.known());
  } else {
    EXPECT_EQ(r.error().position, c.pos);
  }
}

// Failures that read the same on both paths (position only on the text path).
TEST(TableReader, failures_carry_exact_text_key_path_and_place) {
  // The number in "invalid length 1" is the index of the first required element that is missing,
  // not always the count written. [["k"]] has one element and lacks index 1; [] has none, but
  // index 0 has a default, so index 1 is again the first one missed. A map such as gates has no
  // array form at all, so [1] is refused as a sequence. 4294967296 is one more than a u32 can
  // hold, and "Mid" fails because variant names are matched by exact case.
  const FailCase cases[] = {
      {"[[tips]]\nkeywords = [\"a\"]\n", "missing field `text`", "tips", {1, 1}},
      {"[[tips]]\ntext = \"t\"\nregex = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean",
       "tips.regex",
       {3, 9}},
      {"[[tips]]\ntext = \"t\"\nkeywords = [\"a\", 5]\n",
       "invalid type: integer `5`, expected a string",
       "tips.keywords",
       {3, 18}},
      {"tips = [\"plain\"]\n",
       "invalid type: string \"plain\", expected struct Tip",
       "tips",
       {1, 9}},
      {"tips = 3\n", "invalid type: integer `3`, expected a sequence", "tips", {1, 8}},
      {"tips = [[[\"k\"]]]\n",
       "invalid length 1, expected struct Tip with 3 elements",
       "tips",
       {1, 9}},
      {"tips = [[]]\n", "invalid length 1, expected struct Tip with 3 elements", "tips", {1, 9}},
      // A defaulted key before the required one: the required key's position is reported.
      {"gate = []\n", "invalid length 1, expected struct Gate with 5 elements", "gate", {1, 8}},
      {"gate = {name = \"n\", limit = -1}\n",
       "invalid value: integer `-1`, expected u64",
       "gate.limit",
       {1, 29}},
      {"gate = {name = \"n\", small = 4294967296}\n",
       "invalid value: integer `4294967296`, expected u32",
       "gate.small",
       {1, 29}},
      {"gate = {name = \"n\", small = 1.5}\n",
       "invalid type: floating point `1.5`, expected u32",
       "gate.small",
       {1, 29}},
      {"gate = {name = \"n\", limit = true}\n",
       "invalid type: boolean `true`, expected u64",
       "gate.limit",
       {1, 29}},
      {"gate = \"x\"\n", "invalid type: string \"x\", expected struct Gate", "gate", {1, 8}},
      {"gates = [1]\n", "invalid type: sequence, expected a map", "gates", {1, 9}},
      {"[gates.b]\nname = 1\n",
       "invalid type: integer `1`, expected a string",
       "gates.b.name",
       {2, 8}},
      {"[gates.b]\n", "missing field `name`", "gates.b", {1, 1}},
      {"[gate]\nname = \"n\"\nlevel = \"Mid\"\n",
       "unknown variant `Mid`, expected one of `low`, `mid`, `high`",
       "gate.level",
       {3, 9}},
      {"[gate]\nname = {a = 1}\n", "invalid type: map, expected a string", "gate.name", {2, 8}},
  };
  // Both paths must give the same message and key path; expect_failure checks the position only
  // for text.
  for (const FailCase& c : cases) {
    expect_failure(c, false);
    expect_failure(c, true);
  }
}

TEST(TableReader, defaults_fill_absent_keys_and_unknown_keys_are_dropped) {
  // Name differs from name only by case and therefore counts as unknown. The unknown content is
  // nested on purpose, with arrays, an inline table and an array of tables below gate: all of it
  // must be skipped without disturbing the tips entry that follows.
  const char* text =
      "[gate]\n"
      "name = \"\"\n"
      "Name = \"other\"\n"
      "extra = { deep = [[1], {x = 2}] }\n"
      "[[gate.more]]\n"
      "y = 1\n"
      "[[tips]]\n"
      "text = \"only\"\n";
  for (bool tree : {false, true}) {
    auto r = tree ? read_outer_tree(text) : read_outer_text(text);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_TRUE(r->gate.has_value());
    EXPECT_EQ(r->gate->name, "");
    EXPECT_EQ(r->gate->level, Level::Mid);  // the default function, not the member's initial value
    EXPECT_FALSE(r->gate->limit.has_value());
    ASSERT_EQ(r->tips.size(), 1u);
    // Only text was written, so the other two members show their fallbacks.
    EXPECT_EQ(r->tips[0], (Tip{{}, "only", false}));
    EXPECT_TRUE(r->gates.empty());
  }
}

TEST(TableReader, every_written_form_of_a_table_reads_alike) {
  const Tip expected{{"k"}, "t", true};
  // The same record as a header table, an inline table, an array filled by position, and a header
  // table with a quoted key.
  const char* forms[] = {
      "[[tips]]\nkeywords = [\"k\"]\ntext = \"t\"\nregex = true\n",
      "tips = [{keywords = [\"k\"], text = \"t\", regex = true}]\n",
      "tips = [[[\"k\"], \"t\", true]]\n",
      "[[tips]]\nkeywords = [\"k\"]\n\"text\" = \"t\"\nregex = true\n",
  };
  for (const char* form : forms) {
    for (bool tree : {false, true}) {
      SCOPED_TRACE(form);
      auto r = tree ? read_outer_tree(form) : read_outer_text(form);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(r->tips.size(), 1u);
      EXPECT_EQ(r->tips[0], expected);
    }
  }
  // An array may stop early once the required elements are present: here index 2, regex, is left
  // out and falls back to false.
  auto two = read_outer_text("tips = [[[\"k\"], \"t\"]]\n");
  ASSERT_TRUE(two.has_value());
  EXPECT_FALSE(two->tips[0].regex);
}

TEST(TableReader, over_long_array_form_is_ignored_in_text_and_refused_in_a_tree) {
  const char* text = "tips = [[[\"k\"], \"t\", true, \"extra\"]]\n";
  auto from_text = read_outer_text(text);
  // Tip has three keys, so the text path fills them from the first three elements and drops the
  // fourth.
  ASSERT_TRUE(from_text.has_value());
  EXPECT_EQ(from_text->tips[0], (Tip{{"k"}, "t", true}));
  auto from_tree = read_outer_tree(text);
  ASSERT_FALSE(from_tree.has_value());
  // Here the length is the full count of elements, 4, unlike the too-short case, where it is the
  // index of the missing one.
  EXPECT_EQ(from_tree.error().message, "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(from_tree.error().dotted_path(), "tips");
}

TEST(TableReader, a_table_of_defaults_never_fails_for_a_short_array) {
  // The same empty array fails for Gate and Tip because each has a required key; Loose has none,
  // so its list just stays empty.
  auto r = read_value<Loose>(TomlValue(TomlArray{}), ReadPath::Tree);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->types.empty());
}

// Which fault is reported depends on the reading order: document order in text, byte order of
// keys in a tree.
TEST(TableReader, first_fault_in_reading_order_wins) {
  // small is written first, so the text path stops at -1 and reports u32. In byte order limit
  // comes before small, so the tree path meets -2 first and reports u64. Both values are invalid,
  // which is what makes the order visible.
  const char* text = "[gate]\nsmall = -1\nlimit = -2\n";
  auto t = read_outer_text(text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "invalid value: integer `-1`, expected u32");
  auto v = read_outer_tree(text);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "invalid value: integer `-2`, expected u64");

  // A wrong-typed key is reported before a missing required key.
  auto w = read_outer_text("[gate]\nlimit = \"x\"\n");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message, "invalid type: string \"x\", expected u64");
}

TEST(TableReader, map_entries_are_held_in_byte_order) {
  auto r = read_outer_text(
      "[gates.b]\nname = \"1\"\n[gates.A]\nname = \"2\"\n[gates.a]\nname = \"3\"\n");
  ASSERT_TRUE(r.has_value());
  std::vector<std::string> names;
  for (const auto& [name, gate] : r->gates) names.push_back(name);
  // Written as b, A, a and held as A, a, b: capital letters have smaller byte values than small
  // ones.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
}

TEST(TableReader, date_times_read_as_an_empty_table_in_text_and_as_text_in_a_tree) {
  // On the text path the date acts as a table without keys, so the read gets as far as looking for
  // name and fails there. On the tree path the same date is a string, which is the wrong type for
  // a record.
  auto t = read_outer_text("gate = 1979-05-27\n");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "missing field `name`");
  EXPECT_EQ(t.error().dotted_path(), "gate");
  auto v = read_outer_tree("gate = 1979-05-27\n");
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message, "invalid type: string \"1979-05-27\", expected struct Gate");

  // With no required key, the empty table a date-time stands for is enough, so the same kind of
  // value that failed for Gate succeeds here.
  auto loose = read_value<Loose>(TomlValue(TomlDateTime{"07:32:00"}), ReadPath::Text);
  ASSERT_TRUE(loose.has_value());

  // For a string member the outcome is reversed: the text path refuses a date-time, and the tree
  // path accepts it and keeps its written form.
  auto text_name = read_outer_text("[gate]\nname = 1979-05-27T07:32:00Z\n");
  ASSERT_FALSE(text_name.has_value());
  EXPECT_EQ(text_name.error().message,
            "invalid type: datetime `1979-05-27T07:32:00Z`, expected a string");
  auto tree_name = read_outer_tree("[gate]\nname = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(tree_name.has_value());
  EXPECT_EQ(tree_name->gate->name, "1979-05-27T07:32:00Z");
}

struct EnumCase {
  const char* value;  // TOML value for `level`
  // Holds the variant's name when the read should succeed, or the full failure message when it
  // should not.
  const char* text_result;
  const char* tree_result;  // null: same as text
};

TEST(TableReader, enumerated_values_accept_a_name_or_a_one_key_empty_table) {
  // In the table form the single key is the variant and its value must be an empty table or empty
  // array. The key is checked first: { top = 1 } reports an unknown variant, although 1 would also
  // be refused as a value. The last three cases differ by path, and a date is again a string in a
  // tree, so there it is looked up as a variant name.
  const EnumCase cases[] = {
      {"\"high\"", "high", nullptr},
      {"{ high = {} }", "high", nullptr},
      {"{ high = [] }", "high", nullptr},
      {"\"High\"", "unknown variant `High`, expected one of `low`, `mid`, `high`", nullptr},
      {"\"\"", "unknown variant ``, expected one of `low`, `mid`, `high`", nullptr},
      {"{}", "wanted exactly 1 element, found 0 elements", nullptr},
      {"{ low = {}, high = {} }", "wanted exactly 1 element, more than 1 element", nullptr},
      {"{ top = 1 }", "unknown variant `top`, expected one of `low`, `mid`, `high`", nullptr},
      {"{ high = true }", "expected table, found boolean", nullptr},
      {"{ high = \"x\" }", "expected table, found string", nullptr},
      {"{ high = 1979-05-27 }", "expected table, found datetime", nullptr},
      {"{ high = { a = 1 } }", "expected empty table", nullptr},
      {"{ high = [1] }", "expected empty array", nullptr},
      {"7", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"[\"high\"]", "wanted string or table", "invalid type: unit variant, expected string only"},
      {"1979-05-27", "wanted string or table",
       "unknown variant `1979-05-27`, expected one of `low`, `mid`, `high`"},
  };
  const char* names[] = {"low", "mid", "high"};
  for (const EnumCase& c : cases) {
    std::string text = std::string("[gate]\nname = \"n\"\nlevel = ") + c.value + "\n";
    for (bool tree : {false, true}) {
      SCOPED_TRACE(text + (tree ? " [tree]" : " [text]"));
      auto r = tree ? read_outer_tree(text) : read_outer_text(text);
      // The condition groups as (tree and tree_result), so a null tree_result falls back to the
      // text wording on both paths.
      std::string want = tree && c.tree_result ? c.tree_result : c.text_result;
      // Neither branch needs to know which outcome was expected. An unwanted success compares a
      // variant name with a message, and an unwanted failure compares a message with a variant
      // name, so both mismatch and fail the test.
      if (r.has_value()) {
        EXPECT_EQ(names[static_cast<int>(r->gate->level)], want);
      } else {
        EXPECT_EQ(r.error().message, want);
        EXPECT_EQ(r.error().dotted_path(), "gate.level");
      }
    }
  }
  // A header and a dotted key are tables too.
  for (const char* text : {"[gate]\nname = \"n\"\n[gate.level]\nhigh = []\n",
                           "[gate]\nname = \"n\"\nlevel.high = {}\n"}) {
    auto r = read_outer_text(text);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // Both spellings build the same one-key table, level = { high = ... }, whose value is empty.
    EXPECT_EQ(r->gate->level, Level::High);
  }
}

TEST(TableReader, enum_names_and_failure_wording) {
  EXPECT_EQ(enum_from_name<Level>("mid").value(), Level::Mid);
  EXPECT_EQ(enum_name(Level::High), "high");
  // Two names are joined with "or", whereas the three names of Level give the "one of" list seen
  // in the cases above.
  const std::string_view two[] = {"inject", "read"};
  EXPECT_EQ(unknown_variant_text("x", two), "unknown variant `x`, expected `inject` or `read`");
}

}  // namespace
}  // namespace qor::runtime
