// The toml++ adapter: our value tree, the order of first appearance, places, duplicate keys in
// our own words, and text written back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor/runtime/table_reader.hpp"
#include "qor/runtime/toml_value.hpp"

namespace qor::runtime {
namespace {

// Feeds TOML text to parse_toml and checks the two outcomes: a tree under root whose values carry
// their places, or an error with message, position and path. The failing groups pin exact wording
// and columns for repeated keys, only the presence of a place for malformed text, and a depth
// limit for nested keys. The passing groups walk the tree through reading_order, read typed
// values, and write it out and parse it again. Each test builds its own input, so they share no
// state and run in any order.
struct DupCase {
  const char* toml;
  const char* message;
  // For a repeated key/value pair this is the place of the second value, for a repeated header its
  // opening bracket: `k = 2` gives column 5, a second `[t]` column 1. Columns count characters,
  // not bytes: in `"é" = 2` the value is at 7 although é takes two bytes in UTF-8.
  Position pos;
};

TEST(TomlDoc, a_key_written_twice_is_named_with_its_table) {
  const DupCase cases[] = {
      {"k = 1\nk = 2\n", "duplicate key `k` in document root", {2, 5}},
      {"[t]\nk = 1\nk = 2\n", "duplicate key `k` in table `t`", {3, 5}},
      {"[t]\na.b = 1\na.b = 2\n", "duplicate key `b` in table `t.a`", {3, 7}},
      {"[t]\n[t]\n", "duplicate key `t` in document root", {2, 1}},
      {"[a.b]\n[a.b]\n", "duplicate key `b` in table `a`", {2, 1}},
      {"t = {a = 1, a = 2}\n", "duplicate key `a` in table `t`", {1, 17}},
      {"[x]\nt = { a = 1, \"a\" = 2 }\n", "duplicate key `a` in table `x.t`", {2, 20}},
      {"[t]\nk = 1\n[t.k]\n", "duplicate key `k` in table `t`", {3, 1}},
      {"a = 1\n[a]\n", "duplicate key `a` in document root", {2, 1}},
      {"[[h]]\nt = 1\nt = 2\n", "duplicate key `t` in table `h`", {3, 5}},
      {"\"a.b\" = 1\n\"a.b\" = 2\n", "duplicate key `a.b` in document root", {2, 9}},
      {"[s]\n'q k' = 1\n\"q k\" = 2\n", "duplicate key `q k` in table `s`", {3, 9}},
      {"s = \"\"\"\n[fake]\nk = 1\n\"\"\"\nv = [\n  [1],\n]\nk = 1\nk = 2\n",
       "duplicate key `k` in document root",
       {9, 5}},
      {"[hints]\ntext = 'x' # note\ntext = \"y\"\n",
       "duplicate key `text` in table `hints`",
       {3, 8}},
      {"[\"é\"]\n\"é\" = 1\n\"é\" = 2\n", "duplicate key `é` in table `é`", {3, 7}},
  };
  for (const DupCase& c : cases) {
    SCOPED_TRACE(c.toml);
    auto doc = parse_toml(c.toml);
    // Must be an ASSERT, since error() may be read only when there is no value. It also ends the
    // loop, so later cases do not run.
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, c.message);
    EXPECT_EQ(doc.error().position, c.pos);
    // The table is named inside the message; a path here would make display() name a key as well.
    EXPECT_TRUE(doc.error().path.empty());
  }
}

TEST(TomlDoc, malformed_text_fails_with_a_place_and_never_throws) {
  const char* cases[] = {
      "k = \n",
      "[t\n",
      "x = 99999999999999999999\n",
      "a = \"unterminated\n",
      "= 1\n",
      "k = [1, 2\n",
      "\xff\xfe = 1\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto doc = parse_toml(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_FALSE(doc.error().message.empty());
    EXPECT_TRUE(doc.error().position.known());
    EXPECT_NE(doc.error().display().find("line"), std::string::npos);
  }
}

TEST(TomlDoc, reading_order_follows_first_appearance_in_text_and_bytes_in_a_tree) {
  auto doc = parse_toml("z = 1\n[b]\nq = 1\n[a]\nr = 2\n[b.c]\n[m]\n");
  ASSERT_TRUE(doc.has_value());
  std::vector<TableEntry> entries;
  std::vector<std::string> keys;
  reading_order(doc->root.as_table(), ReadPath::Text, entries);
  for (TableEntry e : entries) keys.push_back(e->first);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "b", "a", "m"}));
  keys.clear();
  // entries still holds the four from the first call; the exact match below needs reading_order to
  // replace them, not append. In the text order above, `[b.c]` neither moves `b` nor adds an
  // entry.
  reading_order(doc->root.as_table(), ReadPath::Tree, entries);
  for (TableEntry e : entries) keys.push_back(e->first);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "m", "z"}));
}

TEST(TomlDoc, values_keep_their_kind_and_place) {
  auto doc = parse_toml(
      "s = \"x\"\ni = -3\nf = 2.5\nb = true\nd = 1979-05-27T07:32:00Z\n"
      "a = [1, \"two\"]\n[t]\nk = 'v'\n");
  ASSERT_TRUE(doc.has_value());
  const TomlTable& root = doc->root.as_table();
  EXPECT_EQ(root.at("s").as_string(), "x");
  EXPECT_EQ(root.at("i").as_integer(), -3);
  EXPECT_EQ(root.at("f").as_float(), 2.5);
  EXPECT_TRUE(root.at("b").as_boolean());
  EXPECT_EQ(root.at("d").as_datetime().text, "1979-05-27T07:32:00Z");
  EXPECT_EQ(root.at("a").as_array().size(), 2u);
  EXPECT_EQ(root.at("t").as_table().at("k").pos, (Position{8, 5}));
  // key_pos is the name inside the brackets, column 2, while a duplicate header is reported at its
  // bracket, column 1.
  EXPECT_EQ(root.at("t").key_pos, (Position{7, 2}));
  EXPECT_EQ(root.at("i").pos, (Position{2, 5}));
}

TEST(TomlDoc, written_text_parses_back_to_the_same_tree) {
  const char* text =
      "top = \"a \\\"quoted\\\" text\"\n"
      "n = 9223372036854775807\n"
      "when = 1979-05-27\n"
      "list = [1, 2.5, \"x\", [true]]\n"
      "[[rows]]\nk = 1\n[[rows]]\nk = 2\n"
      "[deep.er.table]\nv = { inline = [] }\n";
  auto doc = parse_toml(text);
  ASSERT_TRUE(doc.has_value());
  std::string written = to_toml_text(doc->root);
  auto again = parse_toml(written);
  ASSERT_TRUE(again.has_value()) << again.error().display() << "\n" << written;
  // Trees are compared, not texts, because quoting may change on the way: a string holding a
  // double quote is written in single quotes, as the next check shows.
  EXPECT_EQ(again->root, doc->root);
  EXPECT_EQ(toml_value_text(TomlValue("a\"b")), "'a\"b'");
}

TEST(TomlDoc, a_failure_display_shows_place_path_and_line) {
  ReadError e("missing field `text`");
  e.path = {"hints"};
  e.position = {2, 3};
  e.source = std::make_shared<const std::string>("[x]\n  [[hints]]\n");
  EXPECT_EQ(e.display(),
            "at line 2, column 3, key `hints`: missing field `text`\n"
            "   2 |   [[hints]]\n"
            "     |   ^");
}

}  // namespace
}  // namespace qor::runtime

namespace qor::runtime {
namespace {

std::string repeated(const std::string& part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// toml++ recurses per key segment; keys nested this deep would overflow the stack.
TEST(TomlDoc, keys_nested_absurdly_deep_are_refused_not_crashed_on) {
  // Depth adds up across inline tables: the last case has keys of 51 and 91 segments, each under
  // 128, but 142 together.
  const std::string cases[] = {
      repeated("a.", 100000) + "a = 1\n",
      "[" + repeated("a.", 100000) + "a]\n",
      "[" + repeated("'q'.", 70000) + "b]\n",
      "x = {" + repeated("a.", 100000) + "a = 1}\n",
      "[t]\n" + repeated("1.", 100000) + "1 = 1\n",
      "x = [{" + repeated("b.", 50) + "b = {" + repeated("c.", 90) + "c = 1}}]\n",
  };
  for (const std::string& text : cases) {
    // Keeps a failure's trace short; some of these texts exceed 200,000 characters.
    SCOPED_TRACE(text.substr(0, 40));
    auto doc = parse_toml(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message, "keys nested more than 128 levels deep");
    EXPECT_EQ(doc.error().position.line, text.starts_with("[t]") ? 2u : 1u);
  }
  // Values nested too deep are refused by the parser itself.
  auto arrays = parse_toml("a = " + std::string(5000, '[') + std::string(5000, ']') + "\n");
  ASSERT_FALSE(arrays.has_value());
  // Depth that real manifests use, and dots inside strings, numbers and comments, pass.
  auto fine = parse_toml("[" + repeated("a.", 60) + "a]\n" + repeated("b.", 60) +
                         "b = [1.5, 2.5, \"x.y.z\", {c.d = 1.0}] # e.f.g\ns = '''\n" +
                         repeated("h.", 500) + "\n'''\n");
  // The deepest key stays under the limit: 61 header segments, 61 for `b` and 2 for `c.d` make
  // 124.
  EXPECT_TRUE(fine.has_value()) << fine.error().display();
}

}  // namespace
}  // namespace qor::runtime
