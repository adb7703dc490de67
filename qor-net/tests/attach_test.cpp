/*
 * Checks how an attach intent is written to JSON and read back. Writing gives a plain string,
 * while reading also takes an object whose single key is the variant. Refusals are compared by
 * their full message.
 */
#include "qor/net/attach.hpp"

#include <gtest/gtest.h>

namespace qor::net {
namespace {

json::Value v(const char* text) {
  return json::parse(text).value().value;
}

TEST(AttachIntent, written_as_its_spelling_and_read_back) {
  // A new intent must be added to this list by hand to be covered.
  for (auto intent : {AttachIntent::Viewer, AttachIntent::Control, AttachIntent::Take}) {
    auto text = json::to_text(intent);
    EXPECT_EQ(text, "\"" + std::string(attach_intent_name(intent)) + "\"");
    EXPECT_EQ(json::from_value<AttachIntent>(v(text.c_str())).value(), intent);
  }
}

TEST(AttachIntent, one_key_object_form_reads_as_the_variant) {
  // The key alone picks the variant; the value is null in both cases.
  EXPECT_EQ(json::from_value<AttachIntent>(v(R"({"take":null})")).value(), AttachIntent::Take);
  EXPECT_EQ(json::from_value<AttachIntent>(v(R"({"viewer":null})")).value(), AttachIntent::Viewer);
}

TEST(AttachIntent, refusals_name_what_was_found) {
  // Spelling is case-sensitive, so "Viewer" is refused although "viewer" reads. An object with no
  // key and one with two get the same message, as exactly one is required.
  const std::pair<const char*, const char*> cases[] = {
      {R"("Viewer")", "unknown variant `Viewer`, expected one of `viewer`, `control`, `take`"},
      {R"("")", "unknown variant ``, expected one of `viewer`, `control`, `take`"},
      {R"({"owner":null})", "unknown variant `owner`, expected one of `viewer`, `control`, `take`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"viewer":null,"take":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"[\"viewer\"]", "invalid type: sequence, expected string or map"},
  };
  for (auto [text, err] : cases) {
    auto r = json::from_value<AttachIntent>(v(text));
    // Stops before `error()` is read from a result that holds a value.
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), err) << text;
  }
}

}  // namespace
}  // namespace qor::net
