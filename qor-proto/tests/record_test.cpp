/*
 * Describes two records and an enum to the record layer, then decodes, encodes and compares exact
 * failure texts. The descriptors drive everything: their field order is the order of the array
 * form and of the written keys, and their flags decide what may be absent and what is left out.
 * Most decoding tests go from text to tree to record through `v` and `from_value`. `from_text`
 * takes the text directly, so it can also refuse repeated fields and add positions to errors.
 */
#include "qor/proto/record.hpp"

#include <gtest/gtest.h>

namespace qor::json {
namespace {

enum class Color { Red, Green, Blue };
struct One {
  std::uint64_t session_id = 0;
};
// Member initialisers double as the defaults for absent keys, so `ack` reads as true when it is
// not given.
struct Sample {
  std::string program;
  std::vector<std::string> args;
  std::uint16_t rows = 0;
  std::optional<std::int32_t> code;
  std::map<std::string, std::string> env;
  std::optional<std::string> note;
  bool ack = true;
  Color color = Color::Red;
  Value payload;
};

}  // namespace

// The unnamed namespace is closed before this point because a template can only be specialised in
// a namespace that encloses it. These specialisations also have to come before the first use that
// needs them.
template <>
struct Enum<Color> {
  static constexpr std::array<std::pair<std::string_view, Color>, 3> values{
      {{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}}};
};
template <>
struct Record<One> {
  static constexpr auto desc = record<One>("One", field("session_id", &One::session_id));
};
template <>
struct Record<Sample> {
  // `program` and `rows` are required. A field with `with_default` may be absent, and so may an
  // optional one without it. On writing, an empty `code` becomes null while an empty `note`
  // disappears; likewise an empty `args` is written as `[]` but an empty `env` is dropped.
  static constexpr auto desc = record<Sample>(
      "Sample", field("program", &Sample::program), field("args", &Sample::args).with_default(),
      field("rows", &Sample::rows), field("code", &Sample::code),
      field("env", &Sample::env).with_default().omit_if_empty(),
      field("note", &Sample::note).omit_if_none(), field("ack", &Sample::ack).with_default(),
      field("color", &Sample::color).with_default(),
      field("payload", &Sample::payload).with_default());
};

namespace {

// Only the tree is kept and the list of repeated keys is dropped, so a repeated field passes here
// with its last value, although `from_text` refuses it.
Value v(const char* text) {
  return parse(text).value().value;
}

TEST(RecordDecode, object_and_array_forms_with_defaults) {
  // The unknown key `x` is skipped together with everything nested in it.
  auto a = from_value<Sample>(v(R"({"program":"sh","rows":24,"x":[1,{"deep":true}]})"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->program, "sh");
  EXPECT_TRUE(a->args.empty());
  EXPECT_EQ(a->rows, 24);
  EXPECT_FALSE(a->code);
  EXPECT_TRUE(a->ack);
  EXPECT_TRUE(a->payload.is_null());

  // Elements are matched by position alone, so null fills the place of `note`, the sixth field.
  auto b = from_value<Sample>(v(R"(["sh",["-c"],24,-3,{"A":"1"},null,false,"blue",{"k":1}])"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->args, std::vector<std::string>{"-c"});
  EXPECT_EQ(b->code, -3);
  EXPECT_EQ(b->env.at("A"), "1");
  EXPECT_FALSE(b->ack);
  EXPECT_EQ(b->color, Color::Blue);
  EXPECT_EQ(b->payload, v(R"({"k":1})"));

  // The array may stop after `rows`, the last required field; the six after it are defaulted or
  // optional. Two elements would be too few.
  auto c = from_value<Sample>(v(R"(["sh",[],7])"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->rows, 7);
}

TEST(RecordDecode, failure_texts) {
  // Wrong kind and wrong range are told apart: 70000 is an integer but exceeds 65535, so it is an
  // invalid value, while 1.0 is an invalid type even though it is whole. A default covers an
  // absent key only, so `"args":null` still fails. When several fields are wrong, one error is
  // reported, as in the last case.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected struct Sample"},
      {"7", "invalid type: integer `7`, expected struct Sample"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
      {"{}", "missing field `program`"},
      {R"({"program":"a"})", "missing field `rows`"},
      {R"({"rows":1})", "missing field `program`"},
      {"[]", "invalid length 0, expected struct Sample with 9 elements"},
      {R"(["a",[]])", "invalid length 2, expected struct Sample with 9 elements"},
      {R"(["a",[],1,null,{},null,true,"red",null,5])",
       "invalid length 10, expected fewer elements in array"},
      {R"({"program":1,"rows":1})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"a","rows":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"program":"a","rows":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"program":"a","rows":1.0})", "invalid type: floating point `1.0`, expected u16"},
      {R"({"program":"a","rows":1,"code":3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
      {R"({"program":"a","rows":1,"args":null})", "invalid type: null, expected a sequence"},
      {R"({"program":"a","rows":1,"args":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"a","rows":1,"env":[]})", "invalid type: sequence, expected a map"},
      {R"({"program":"a","rows":1,"ack":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"program":"a","rows":1,"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"program":"a","rows":1,"color":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"program":"a","rows":1,"color":5})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"program":2,"rows":"x"})", "invalid type: integer `2`, expected a string"},
  };
  for (auto [text, err] : cases) {
    auto r = from_value<Sample>(v(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), err) << text;
  }
}

TEST(RecordDecode, one_field_record_names_its_single_element) {
  // The count in the message takes the singular for one element, where `Sample` says `9 elements`.
  EXPECT_EQ(from_value<One>(v("[]")).error(),
            "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(from_value<One>(v("[3]")).value().session_id, 3u);
  EXPECT_EQ(from_value<One>(v("[3,4]")).error(),
            "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(from_value<One>(v(R"({"session_id":1,"session_id":2})")).value().session_id, 2u);
}

TEST(RecordDecode, enum_reads_one_key_object_form) {
  // A variant may also be given as the single key of an object. With two keys the count is refused
  // before either name is looked up, so the error does not mention `a`.
  EXPECT_EQ(from_value<Color>(v(R"({"green":null})")).value(), Color::Green);
  EXPECT_EQ(from_value<Color>(v(R"({"a":null,"b":null})")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(to_text(Color::Blue), "\"blue\"");
}

TEST(RecordEncode, keys_in_field_order_with_omitted_and_null_fields) {
  Sample s;
  s.program = "sh";
  s.rows = 2;
  EXPECT_EQ(
      to_text(s),
      R"({"program":"sh","args":[],"rows":2,"code":null,"ack":true,"color":"red","payload":null})");
  // `B` is inserted before `A`, yet the output has `A` first because `std::map` keeps its keys
  // sorted.
  s.env["B"] = "2";
  s.env["A"] = "1";
  s.note = "n";
  EXPECT_EQ(
      to_text(s),
      R"({"program":"sh","args":[],"rows":2,"code":null,"env":{"A":"1","B":"2"},"note":"n","ack":true,"color":"red","payload":null})");
  auto back = from_value<Sample>(to_value(s));
  ASSERT_TRUE(back);
  // `Sample` defines no equality, so the round trip is compared through the written text.
  EXPECT_EQ(to_text(*back), to_text(s));
}

TEST(RecordFromText, refuses_repeated_known_fields_and_positions_errors) {
  // The position is that of the repeated key's opening quote, the first byte after the line break.
  // Repeats of a key the record does not know, such as `x`, are let through.
  auto dup = from_text<One>("{\"session_id\":1,\n\"session_id\":2}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `session_id` at line 2 column 1");
  EXPECT_EQ(from_text<One>(R"({"x":1,"x":2,"session_id":4})").value().session_id, 4u);
  EXPECT_EQ(from_text<One>("{}").error(), "missing field `session_id` at line 1 column 2");
  EXPECT_EQ(from_text<One>("{").error(), "EOF while parsing an object at line 1 column 1");
}

}  // namespace
}  // namespace qor::json

namespace qor::json {
namespace {

TEST(RecordFromText, a_repeated_field_is_found_behind_many_other_repeats) {
  std::string text = "{";
  // Forty `x` members give 39 unknown repeats ahead of the one that matters, so the search must
  // look past them all.
  for (int i = 0; i < 40; ++i) text += "\"x\":1,";
  text += "\"session_id\":1,\"session_id\":2}";
  auto r = from_text<One>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("duplicate field `session_id` at line 1 column {}", text.size() - 14));
}

}  // namespace
}  // namespace qor::json
