/*
 * Pins the exact text of an EVENT element. Whole elements go through format_event, then
 * escape_text and escape_attr are called alone, because bodies and attribute values treat line
 * ends differently.
 */
#include "qor/proto/event.hpp"

#include <gtest/gtest.h>

namespace qor::event {
namespace {

// Attributes follow the type in the order given, and a repeated key is written twice rather than
// merged.
TEST(EventElement, formats_type_attributes_and_body) {
  struct Case {
    const char* type;
    std::vector<Attribute> attrs;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"shell_close",
       {{"from", "a&b"}},
       "bye",
       R"(<EVENT type="shell_close" from="a&amp;b">bye</EVENT>)"},
      {"t", {}, "", R"(<EVENT type="t"></EVENT>)"},
      {"t", {{"k", "1"}, {"k", "2"}}, "x", R"(<EVENT type="t" k="1" k="2">x</EVENT>)"},
      {"a\"b<c>",
       {{"v", "\"q\" <x>"}},
       "",
       R"(<EVENT type="a&quot;b&lt;c&gt;" v="&quot;q&quot; &lt;x&gt;"></EVENT>)"},
      // Keys are written as given; only values are escaped.
      {"t", {{"k<", "v"}}, "", R"(<EVENT type="t" k<="v"></EVENT>)"},
      // A body cannot close the element early.
      {"t", {}, "</EVENT>", R"(<EVENT type="t">&lt;/EVENT&gt;</EVENT>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_event(c.type, c.attrs, c.body), c.want);
  }
}

TEST(EventElement, every_body_line_end_becomes_one_break) {
  EXPECT_EQ(escape_text("a\r\nb\rc\nd"), "a<br>b<br>c<br>d");
  EXPECT_EQ(escape_text("\n\n"), "<br><br>");
  // A lone CR is one break and the CR LF after it is one more, so three characters give two
  // breaks.
  EXPECT_EQ(escape_text("\r\r\n"), "<br><br>");
  // Only the body converts line ends.
  EXPECT_EQ(escape_attr("a\r\nb"), "a\r\nb");
}

TEST(EventElement, existing_entities_are_escaped_again) {
  EXPECT_EQ(escape_text("&lt;"), "&amp;lt;");
  EXPECT_EQ(escape_attr("&lt;"), "&amp;lt;");
  // An apostrophe can stay as it is because format_event puts values between double quotes.
  EXPECT_EQ(escape_attr("it's"), "it's");
}

}  // namespace
}  // namespace qor::event
