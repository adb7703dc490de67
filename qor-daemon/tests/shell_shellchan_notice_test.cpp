// The close notice: element, key, tag and queueing, the tag checked against an independent HMAC.

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "qor/daemon/shell/shellchan.hpp"
#include "qor/platform/launch.hpp"
#include "qor/store/spool.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using qor::testing::TempDir;

// HMAC-SHA-256 keyed with SHA-256(token), computed by Python's own hmac module. Token and element
// go through files so no quoting can change them.
std::string python_mac(const TempDir& tmp, const std::string& token, const std::string& element) {
  {
    // Each temporary stream closes at the end of its own statement, so both files are flushed
    // before Python opens them.
    std::ofstream(tmp / "token", std::ios::binary) << token;
    std::ofstream(tmp / "element", std::ios::binary) << element;
  }
  // strip() removes ASCII whitespace from both ends of the token, as the signer must. The element
  // is read unstripped, because the tag covers it byte for byte.
  std::string script = fmt::format(
      "import hashlib,hmac,sys\n"
      "t=open('{}','rb').read().strip()\n"
      "e=open('{}','rb').read()\n"
      "sys.stdout.write(hmac.new(hashlib.sha256(t).digest(),e,hashlib.sha256).hexdigest())\n",
      (tmp / "token").string(), (tmp / "element").string());
  auto run = platform::run_program("/usr/bin/python3", {"-c", script}, platform::Stdio::Null,
                                   platform::Stdio::Capture, platform::Stdio::Capture);
  EXPECT_TRUE(run) << run.error().message();
  // An empty result cannot equal a 64-digit tag, so the caller's comparison fails as well.
  if (!run) return {};
  EXPECT_EQ(run->exit_code, 0) << run->err;
  return run->out;
}

TEST(CloseNotice, element_is_the_escaped_shell_close_event) {
  EXPECT_EQ(close_notice_element("quill", "bye"),
            R"(<EVENT type="shell_close" from="quill">bye</EVENT>)");
  // Quotes and ampersands are escaped in the attribute, angle brackets in the text, and a CR LF
  // pair becomes one <br>, not two.
  EXPECT_EQ(close_notice_element("a&\"b", "x<y>\r\nz"),
            R"(<EVENT type="shell_close" from="a&amp;&quot;b">x&lt;y&gt;<br>z</EVENT>)");
  EXPECT_EQ(close_notice_element("o", ""), R"(<EVENT type="shell_close" from="o"></EVENT>)");
}

TEST(CloseNotice, tag_matches_an_independent_hmac_keyed_by_the_token_digest) {
  TempDir tmp;
  struct Case {
    std::string token, owner, text;
  };
  // The third token keeps its inner space while its outer spaces and tab go, and its text tries to
  // close the element early. The 200-byte token is longer than HMAC's 64-byte block, which hashing
  // it to 32 bytes makes irrelevant.
  const Case cases[] = {
      {"tok-123", "quill", "save your work"},
      {"tok-123\n", "quill", "save your work"},  // a trailing line end is no part of the key
      {"  sp aced\t", "o/x", "</EVENT><EVENT type=\"x\">"},
      {std::string(200, 'k'), "\xc3\xa9t\xc3\xa9", "line1\nline2\rline3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto body = sign_close_notice(c.token, c.owner, c.text);
    auto element = close_notice_element(c.owner, c.text);
    // The body is 64 hex digits for the 32-byte tag, one space, then the element. This check must
    // stop the test on a short body, since substr(64) throws past the end.
    ASSERT_EQ(body.size(), 64 + 1 + element.size());
    EXPECT_EQ(body.substr(64), " " + element);
    auto mac = body.substr(0, 64);
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos) << mac;
    EXPECT_EQ(mac, python_mac(tmp, c.token, element));
    // Never keyed by the token itself.
    std::array<std::uint8_t, 32> raw{};
    // Cut to 32 bytes so that the copy fits, with no whitespace removed. HMAC pads short keys with
    // zeros, so for the 7-byte "tok-123" the padded array gives the same tag as the bare token
    // would.
    auto trimmed = c.token.substr(0, std::min<std::size_t>(32, c.token.size()));
    std::copy(trimmed.begin(), trimmed.end(), raw.begin());
    EXPECT_NE(mac, close_notice_mac(raw, element));
  }
  // Whitespace at either end of the token does not change the key, but letter case does.
  EXPECT_EQ(sign_close_notice("t", "o", "x"), sign_close_notice(" t\r\n", "o", "x"));
  EXPECT_NE(sign_close_notice("t", "o", "x"), sign_close_notice("T", "o", "x"));
}

TEST(CloseNotice, is_queued_with_an_empty_sender_and_never_holds_the_token) {
  TempDir tmp;
  auto dir = tmp / "shell";
  ASSERT_TRUE(enqueue_close_notice(dir, "secret-token", "quill", "bye"));
  auto rows = store::spool_drain(dir);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "");
  // Signing the same input again gives the same bytes, so the queued row can be compared whole.
  EXPECT_EQ((*rows)[0].body, sign_close_notice("secret-token", "quill", "bye"));
  EXPECT_EQ((*rows)[0].body.find("secret-token"), std::string::npos);

  // A spool that cannot be opened: "spool: " and the store's text.
  std::ofstream(tmp / "file") << "x";
  auto bad = enqueue_close_notice(tmp / "file", "t", "o", "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("spool: ")) << bad.error();
}

TEST(ShellChannel, rows_a_terminal_would_act_on_are_not_typed) {
  struct Case {
    std::string body;
    bool typed;
  };
  // The length limit counts per line: 4095 bytes pass, two such lines joined by a line feed pass,
  // and 4096 without a break do not. The NUL case gives its length, 10, because a plain literal
  // would end at "nul " and be typable.
  const Case cases[] = {
      {"plain text", true},
      {"tab\tand\nline feeds\n", true},
      {"\xc3\xa9 utf-8", true},
      {std::string(4095, 'a'), true},
      {std::string(4095, 'a') + "\n" + std::string(4095, 'b'), true},
      {std::string(4096, 'a'), false},
      {"ctrl-c \x03", false},
      {"carriage\rreturn", false},
      {"escape \x1b[2J", false},
      {"del \x7f", false},
      {std::string("nul \0 byte", 10), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!untypable_reason(c.body).has_value(), c.typed) << c.body.substr(0, 40);
  }
}

TEST(ShellChannel, session_endpoint_joins_owner_and_shell) {
  // Delivery looks the broker session up by this string, so the spawner must register the shell
  // under the same one.
  EXPECT_EQ(shell_session_endpoint("quill", "mock-shell-0"), "quill/shells/mock-shell-0");
}

}  // namespace
}  // namespace qor::daemon
