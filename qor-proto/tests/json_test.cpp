/*
 * Feeds literal JSON texts and hand-built values to the strict reader, the writers and the value
 * type, and compares the outcome with exact texts, number kinds and error messages. Many cases run
 * in both directions: written text goes back through `parse`, and text the checked writers refuse
 * is shown not to read back either. A parse result carries the tree in `value` and the repeated
 * keys in `duplicates`, so success is asserted before either is used. One test reads a running
 * probe counter before and after a parse, which bounds the work done without depending on time.
 */
#include "qor/proto/json.hpp"
#include "qor/proto/record.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace qor::json {
namespace {

struct SyntaxCase {
  const char* text;
  const char* error;  // nullptr: reads
};

TEST(JsonReader, refuses_what_is_not_one_strict_json_value) {
  const SyntaxCase cases[] = {
      {"{\"a\":1}", nullptr},
      {"  [1, 2.5, -3, \"x\", true, null]  ", nullptr},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1} {}", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul1", "expected ident at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"{\"\\uDFAA\":0}", "lone trailing surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\n  \"a\": x\n}", "expected value at line 2 column 8"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    if (c.error == nullptr) {
      // GoogleTest evaluates the streamed message only when the check fails, so `r.error()` is not
      // called on a result that holds a value.
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error) << c.text;
    }
  }
}

TEST(JsonReader, bounds_nesting_depth) {
  // The limit is inclusive: MAX_DEPTH open brackets still read, one more does not. Both texts are
  // properly closed, so depth is the sole reason for the second to fail.
  std::string ok(MAX_DEPTH, '['), deep(MAX_DEPTH + 1, '[');
  ok += std::string(MAX_DEPTH, ']');
  deep += std::string(MAX_DEPTH + 1, ']');
  EXPECT_TRUE(parse(ok));
  auto r = parse(deep);
  ASSERT_FALSE(r);
  // Compares `message`, which carries no position, so the case holds for whatever value MAX_DEPTH
  // has.
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
}

TEST(JsonReader, keeps_unsigned_negative_and_float_apart) {
  // The fourth number is 2^64 - 1, the largest that fits 64 unsigned bits, and the fifth is one
  // more. The sixth is one below -2^63. Integers outside both ranges become floats instead of
  // failing, unlike `1e400`, which no double can hold.
  auto r = parse("[1, -1, 1.0, 18446744073709551615, 18446744073709551616, -9223372036854775809]");
  ASSERT_TRUE(r);
  const Value& v = r->value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  // `is_number_integer` is also true for unsigned numbers, so the second half is what proves that
  // -1 is stored as signed.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_float());
  EXPECT_EQ(v[3].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());

  // A minus sign never reads as an unsigned number: "-0" is the float -0.0.
  auto z = parse("[-0, 0, -0e0]");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->value[0].is_number_float());
  // -0.0 compares equal to 0.0, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(z->value[0].get<double>()));
  EXPECT_TRUE(z->value[1].is_number_unsigned());
  EXPECT_TRUE(z->value[2].is_number_float());
  // Being a float, `-0` is refused by unsigned targets of either width, although its numeric value
  // is zero.
  EXPECT_FALSE(from_value<std::uint64_t>(z->value[0]));
  EXPECT_FALSE(from_value<std::uint32_t>(z->value[0]));
  EXPECT_EQ(from_value<std::uint32_t>(z->value[0]).error(),
            "invalid type: floating point `-0.0`, expected u32");
}

// Integers of up to 18 digits are read while scanning, longer ones by the general path: values on
// both sides of that line, and of the 64-bit limits, read exactly.
TEST(JsonReader, integers_read_exactly_across_digit_counts) {
  // `is_signed` picks which of the two values is compared; the other stays 0 and is not looked at.
  struct Case {
    const char* text;
    std::uint64_t unsigned_value;
    std::int64_t signed_value;
    bool is_signed;
  };
  // 999999999999999999 has 18 digits and 1000000000000000000 has 19, so each sign has a case on
  // both sides of the switch. 9223372036854775808 is 2^63, one too many for a signed number but
  // fine as unsigned. The lowest signed value is spelled INT64_MIN because C++ reads a minus and a
  // literal separately, and the literal alone would not fit.
  const Case cases[] = {
      {"7", 7, 0, false},
      {"999999999999999999", 999999999999999999ULL, 0, false},
      {"1000000000000000000", 1000000000000000000ULL, 0, false},
      {"9223372036854775808", 9223372036854775808ULL, 0, false},
      {"-7", 0, -7, true},
      {"-999999999999999999", 0, -999999999999999999LL, true},
      {"-1000000000000000000", 0, -1000000000000000000LL, true},
      {"-9223372036854775808", 0, INT64_MIN, true},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text;
    if (c.is_signed) {
      ASSERT_TRUE(r->value.is_number_integer() && !r->value.is_number_unsigned()) << c.text;
      EXPECT_EQ(r->value.get<std::int64_t>(), c.signed_value) << c.text;
    } else {
      ASSERT_TRUE(r->value.is_number_unsigned()) << c.text;
      EXPECT_EQ(r->value.get<std::uint64_t>(), c.unsigned_value) << c.text;
    }
  }
  // Refusals are repeated here because a shortcut for short integers must still reject a leading
  // zero, with or without a sign, and a minus without digits.
  EXPECT_FALSE(parse("01"));
  EXPECT_FALSE(parse("-"));
  EXPECT_FALSE(parse("-01"));
}

TEST(JsonReader, repeated_key_keeps_first_position_and_last_value_and_is_reported) {
  // The second `a` overwrites 1 with 3 but stays ahead of `b`. Its opening quote is the 14th byte,
  // which is the column reported. Depth counts the open containers around the key: 1 for the outer
  // object, 2 for the `x` inside `c`.
  auto r = parse("{\"a\":1,\"b\":2,\"a\":3,\"c\":{\"x\":1,\"x\":2}}");
  ASSERT_TRUE(r);
  EXPECT_EQ(dump(r->value), "{\"a\":3,\"b\":2,\"c\":{\"x\":2}}");
  ASSERT_EQ(r->duplicates.size(), 2u);
  EXPECT_EQ(r->duplicates[0].key, "a");
  EXPECT_EQ(r->duplicates[0].depth, 1u);
  EXPECT_EQ(r->duplicates[0].column, 14u);
  EXPECT_EQ(r->duplicates[1].key, "x");
  EXPECT_EQ(r->duplicates[1].depth, 2u);
}

TEST(JsonReader, large_objects_with_repeats_stay_correct) {
  std::string text = "{";
  // Each member ends in a comma, so the two repeats can follow directly. With 200 distinct keys
  // and two repeats the size must stay 200, and replacing a number by a string or a boolean must
  // not move or add a member.
  for (int i = 0; i < 200; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += "\"k5\":\"again\",\"k150\":true}";
  auto r = parse(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.size(), 200u);
  EXPECT_EQ(r->value["k5"], "again");
  EXPECT_EQ(r->value["k150"], true);
  EXPECT_EQ(r->value.begin().key(), "k0");
  EXPECT_EQ(r->duplicates.size(), 2u);
}

// Keys chosen so that the standard library's unkeyed string hash puts them all in one slot of a
// table of up to 4,096 slots: an index on that hash scans a run as long as the object for every
// member, about n * n / 2 slots in all.
std::vector<std::string> keys_colliding_under_the_unkeyed_hash(std::size_t n) {
  std::vector<std::string> keys;
  // About one candidate in 4,096 passes, so 2,000 keys take roughly eight million tries. The
  // counter makes every candidate different, so the result holds no repeats.
  for (std::uint64_t i = 0; keys.size() < n; ++i) {
    std::string k = fmt::format("k{}", i);
    // The mask keeps the low 12 bits. When they are all zero, a smaller power-of-two table that
    // masks the same hash also puts the key in slot 0, so the keys keep colliding while a table
    // grows.
    if ((std::hash<std::string_view>{}(k)&4095) == 0) keys.push_back(std::move(k));
  }
  return keys;
}

// With n = 2000 the bound is 32,000 probes, while scanning one collided run would take about
// 2,000,000. The plain keys go through the same check, so the bound has to suit ordinary input
// too.
TEST(JsonReader, member_index_stays_linear_for_keys_chosen_to_collide) {
  constexpr std::size_t n = 2000;
  std::vector<std::string> plain;
  for (std::size_t i = 0; i < n; ++i) plain.push_back(fmt::format("p{}", i));
  const struct {
    const char* name;
    std::vector<std::string> keys;
  } cases[] = {{"plain", plain}, {"colliding", keys_colliding_under_the_unkeyed_hash(n)}};
  for (const auto& c : cases) {
    std::string text = "{";
    for (const auto& k : c.keys) text += fmt::format("\"{}\":1,", k);
    text += fmt::format("\"{}\":2}}", c.keys[7]);  // one repeat, found through the index
    // The counter is not reset, so only the difference across this one parse is meaningful.
    const auto before = qor::json::member_index_probes();
    auto r = parse(text);
    const auto probes = qor::json::member_index_probes() - before;
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->value.size(), n) << c.name;
    EXPECT_EQ(r->value[c.keys[7]], 2) << c.name;
    ASSERT_EQ(r->duplicates.size(), 1u) << c.name;
    // Inserting, the one lookup before each insert, and the moves when the table grows: a few
    // slots per member on average, where a collided run costs about n / 2 each.
    EXPECT_LT(probes, 16 * n) << c.name;
  }
}

TEST(JsonReader, decodes_escapes_and_long_strings) {
  auto r = parse("\"a\\\"b\\\\c\\/d\\n\\u00e9\\ud83d\\ude00\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value.get<std::string>(), "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80");
  std::string big(1 << 20, 'Q');
  // A two-byte character deep inside a one-megabyte run checks that the reader copes with
  // non-ASCII bytes after a long plain stretch and copies them unchanged.
  big[700000] = '\xc3';
  big[700001] = '\xa9';
  auto b = parse("\"" + big + "\"");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value.get<std::string>(), big);
}

TEST(JsonWriter, compact_and_pretty_forms) {
  // `b` is inserted before `a` and must come out first: members keep insertion order and are not
  // sorted. Empty containers stay on one line in the pretty form as well.
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({1, -2, 1.5, "x\"\n\x01"});
  v["e"] = Value::object();
  v["f"] = Value::array();
  v["n"] = nullptr;
  EXPECT_EQ(dump(v), "{\"b\":1,\"a\":[1,-2,1.5,\"x\\\"\\n\\u0001\"],\"e\":{},\"f\":[],\"n\":null}");
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    -2,\n    1.5,\n    \"x\\\"\\n\\u0001\"\n  ],\n"
            "  \"e\": {},\n  \"f\": [],\n  \"n\": null\n}");
  // Escapes and non-ASCII text after, inside and at the end of whole plain words.
  const std::pair<std::string, std::string> strings[] = {
      {"abcdefgh", "\"abcdefgh\""},
      {"abcdefghi\"", "\"abcdefghi\\\"\""},
      {"abcdefgh\n12345678\\", "\"abcdefgh\\n12345678\\\\\""},
      {"QUJDREVGR0hJ+/8=\x1f", "\"QUJDREVGR0hJ+/8=\\u001f\""},
      {"caf\xc3\xa9 abcdefgh\t", "\"caf\xc3\xa9 abcdefgh\\t\""},
  };
  for (const auto& [in, text] : strings) {
    EXPECT_EQ(dump(Value(in)), text);
    EXPECT_EQ(write_compact_text(Value(in)).value(), text);
  }
}

// The strict reader refuses text that is not UTF-8, so the writers for files and frames refuse
// to write it: a file they write always reads back.
TEST(JsonWriter, checked_writers_refuse_strings_and_keys_that_are_not_utf8) {
  // Each entry breaks UTF-8 in its own way: a lead byte with nothing after it, an overlong form,
  // an encoded surrogate, a code point above U+10FFFF, a three-byte sequence cut after two, a
  // stray continuation byte, and a byte that is never valid. The last two sit behind plain text,
  // so a check that passes over ASCII quickly must still see the end.
  const std::string bad[] = {"caf\xe9",
                             "\xc0\xaf",
                             "\xed\xa0\x80",
                             "\xf4\x90\x80\x80",
                             "cut \xe2\x82",
                             "\x80",
                             "long ascii run then \xff",
                             "eight+1 a\xc3"};
  for (const auto& b : bad) {
    EXPECT_FALSE(is_valid_utf8(b)) << b;
    // The bad text is placed below two containers, as a key, and as the whole value, since each is
    // reached by a different path through the tree.
    const Value in_string = Value::array({"ok", Value::object({{"k", b}})});
    Value in_key = Value::object();
    in_key[b] = 1;
    for (const Value& v : {in_string, in_key, Value(b)}) {
      EXPECT_FALSE(write_compact_text(v)) << b;
      EXPECT_FALSE(write_pretty_text(v)) << b;
      // A refused write must leave the caller's buffer as it was. In the nested case valid text
      // such as `["ok"` comes before the bad string, so a writer that appends as it goes would
      // leave part of it behind.
      std::string out = "kept";
      EXPECT_FALSE(write_compact_to(v, out)) << b;
      EXPECT_EQ(out, "kept") << "nothing appended";
      EXPECT_FALSE(parse(dump(v))) << "what the unchecked writer gives does not read back";
    }
    std::string out;
    EXPECT_FALSE(write_string_to(b, out));
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(write_compact_text(Value(std::string("caf\xe9"))).error().message(),
            "invalid UTF-8 in a string; the text would not read back");

  // U+10FFFF, the highest code point, is the last that passes. The length given for the final
  // entry keeps its NUL byte, where a plain literal would end before it.
  const std::string good[] = {"",
                              "plain",
                              "caf\xc3\xa9",
                              "\xe2\x82\xac",
                              "\xf0\x9f\x98\x80",
                              "\xf4\x8f\xbf\xbf",
                              std::string("nul\0", 4)};
  for (const auto& g : good) {
    EXPECT_TRUE(is_valid_utf8(g)) << g;
    Value v = Value::object();
    v[g] = Value::array({g});
    auto compact = write_compact_text(v);
    ASSERT_TRUE(compact) << g;
    // On valid text the checked writers must match the unchecked ones byte for byte, so the check
    // only adds a refusal.
    EXPECT_EQ(*compact, dump(v));
    auto pretty = write_pretty_text(v);
    ASSERT_TRUE(pretty) << g;
    EXPECT_EQ(*pretty, dump_pretty(v));
    ASSERT_TRUE(parse(*pretty)) << g;
  }
}

TEST(JsonWriter, floats_in_shortest_form) {
  // Fixed notation runs up to 1e15 and switches to an exponent at 1e16; at the small end 0.00001
  // is still fixed while 1e-7 is not. Whole values in fixed form keep `.0`, because `1` would read
  // back as an integer and change the kind of number.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1.5, "1.5"},
      {-0.25, "-0.25"},
      {1e20, "1e20"},
      {1e16, "1e16"},
      {1234e13, "1.234e16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {0.0, "0.0"},
  };
  for (auto [d, text] : cases) EXPECT_EQ(format_float(d), text) << d;
}

TEST(JsonWriter, written_text_reads_back_equal) {
  const char* texts[] = {"{\"a\":[1,2,{\"b\":null}],\"c\":\"\\u0000\\t\",\"d\":-5,\"e\":2.5e-9}",
                         "[[],[[]],{}]", "\"\xe2\x82\xac\""};
  for (const char* t : texts) {
    auto a = parse(t);
    ASSERT_TRUE(a);
    auto b = parse(dump(a->value));
    ASSERT_TRUE(b);
    // Comparing written text also catches a changed key order or number kind, such as 2.0 turned
    // into 2.
    EXPECT_EQ(dump(a->value), dump(b->value));
    auto c = parse(dump_pretty(a->value));
    ASSERT_TRUE(c);
    EXPECT_EQ(dump(c->value), dump(a->value));
  }
}

// Dropping a value walks its tree with a stack as deep as the tree, so a value built in code far
// deeper than the reader allows, or one of many small containers, drops without recursion and
// leaves copies and moved-out parts whole.
TEST(JsonValueDrop, drops_deep_wide_and_mixed_trees_and_keeps_what_was_taken_out) {
  // Every pass goes one level down, alternating array and object, so the tree ends up 100,000
  // levels deep. Numbers and strings sit beside the nested containers so that the drop meets mixed
  // siblings.
  Value deep = Value::array();
  Value* inner = &deep;
  for (int i = 0; i < 100000; ++i) {
    if (inner->is_array()) {
      inner->push_back(i);
      inner->push_back(Value::object());
      // The pointer is taken after the last insert into its parent. Taken earlier, it could dangle
      // when the parent grows and moves its elements.
      inner = &inner->back();
    } else {
      (*inner)["s"] = "text that does not fit in a short string";
      inner = &((*inner)["k"] = Value::array());
    }
  }
  deep = nullptr;
  EXPECT_TRUE(deep.is_null());

  auto r = parse(
      "{\"a\":[[1],[2,[3,{\"x\":\"y\"}]],{},[]],\"b\":{\"c\":[true,null,\"long string "
      "long string long string\"]},\"d\":[]}");
  ASSERT_TRUE(r);
  const std::string text = dump(r->value);
  // The text and the copy are made before anything is moved out, so both describe the full tree.
  // Once the source is dropped, a copy or moved part that still shared storage with it would show
  // up below.
  Value copy = r->value;
  Value part = std::move(r->value["a"][1]);
  Value kept_string = std::move(r->value["b"]["c"][2]);
  r->value = nullptr;
  EXPECT_EQ(dump(copy), text);
  EXPECT_EQ(dump(part), "[2,[3,{\"x\":\"y\"}]]");
  EXPECT_EQ(kept_string, "long string long string long string");
  // Erasing one member drops a subtree while its parent lives on, so the siblings must come
  // through unchanged.
  copy.erase("a");
  EXPECT_EQ(dump(copy),
            "{\"b\":{\"c\":[true,null,\"long string long string long string\"]},\"d\":[]}");

  // This tree is only three levels deep but holds 200,000 small containers, and it is dropped by
  // assigning over it.
  Value wide = Value::array();
  for (int i = 0; i < 100000; ++i) wide.push_back(Value::array({Value::object({{"k", i}})}));
  wide = Value::array();
  EXPECT_TRUE(wide.empty());
}

// Other libraries hand nlohmann's own ordered_json across; the value converts both ways and keeps
// key order and the kind of each number.
TEST(JsonValueDrop, converts_to_and_from_nlohmann_ordered_json) {
  auto r = parse("{\"z\":1,\"a\":[-1,1.5,\"s\"],\"m\":{\"q\":null}}");
  ASSERT_TRUE(r);
  nlohmann::ordered_json theirs = r->value;
  EXPECT_EQ(theirs.dump(), "{\"z\":1,\"a\":[-1,1.5,\"s\"],\"m\":{\"q\":null}}");
  // The number kind has to survive the crossing: a 1 that arrived as signed would print the same,
  // so the text comparison alone would miss it.
  EXPECT_TRUE(theirs["z"].is_number_unsigned());
  Value back = theirs;
  EXPECT_EQ(dump(back), dump(r->value));
  EXPECT_TRUE(back["a"][0].is_number_integer());
  EXPECT_TRUE(back["a"][1].is_number_float());
}

TEST(JsonFoundWords, name_what_was_found) {
  EXPECT_EQ(unexpected_text(Value(nullptr)), "null");
  EXPECT_EQ(unexpected_text(Value(true)), "boolean `true`");
  // The 64-bit casts fix which kind of integer is stored, so both the unsigned and the signed
  // wording are reached.
  EXPECT_EQ(unexpected_text(Value(std::uint64_t{7})), "integer `7`");
  EXPECT_EQ(unexpected_text(Value(std::int64_t{-7})), "integer `-7`");
  EXPECT_EQ(unexpected_text(Value(2.5)), "floating point `2.5`");
  // Strings are quoted with JSON escapes, which keeps a message on one line even when the value
  // contains a line break. Containers are named by kind alone, without their contents.
  EXPECT_EQ(unexpected_text(Value("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(unexpected_text(Value::object()), "map");
  EXPECT_EQ(unexpected_text(Value::array()), "sequence");
}

}  // namespace
}  // namespace qor::json
