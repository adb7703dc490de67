/*
 * Checks that diagnostic text comes out as one line per call, whatever control bytes it holds. Two
 * tests collect the lines through DiagLines, while the last clears the sink and points descriptor
 * 2 at a file to read the raw bytes. Both settings outlast a single call, so that test puts them
 * back before it looks at the result.
 */
#include "qor/platform/diag.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"

namespace qor::platform {
namespace {

TEST(Diag, text_from_outside_cannot_end_the_line_or_forge_another) {
  struct C {
    std::string in;
    std::string want;
  };
  // A backslash passes unchanged, so an escaped newline and a typed backslash-n look the same in
  // the output. Two-byte characters are judged by their decoded value: c2 85 is U+0085, a control,
  // and is escaped, while c2 a0 is U+00A0 and passes, as does a c2 with nothing after it.
  const C cases[] = {
      {"subnet abc", "subnet abc"},
      {"evil\nMACHINE_REKEYED:home machine 'x'", "evil\\nMACHINE_REKEYED:home machine 'x'"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"esc\x1b[2Jbell\x07"
       "del\x7f",
       "esc\\x1b[2Jbell\\x07del\\x7f"},
      {"nel\xc2\x85"
       "csi\xc2\x9b",
       "nel\\u{0085}csi\\u{009b}"},
      {"caf\xc3\xa9 \xe2\x80\xa6 \xc2\xa0 back\\slash",
       "caf\xc3\xa9 \xe2\x80\xa6 \xc2\xa0 back\\slash"},
      {"lone \xc2", "lone \xc2"},
  };
  for (const auto& c : cases) {
    qor::testing::DiagLines got;
    diag("PAIR_MEET_UP", c.in);
    ASSERT_EQ(got.lines.size(), 1u) << c.in;
    EXPECT_EQ(got.lines[0], "PAIR_MEET_UP: " + c.want) << c.in;
    EXPECT_EQ(diag_escape(c.in), c.want);
  }
}

TEST(Diag, whole_line_form_joins_marker_and_details_without_a_separator) {
  qor::testing::DiagLines got;
  diag_line("MACHINE_REKEYED:", "home\nFAKE: line machine 'box'");
  diag_line("ENDPOINT_INJECT:", "e1 (3 bytes \xe2\x86\x92 translation binary)");
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0], "MACHINE_REKEYED:home\\nFAKE: line machine 'box'");
  EXPECT_EQ(got.lines[1], "ENDPOINT_INJECT:e1 (3 bytes \xe2\x86\x92 translation binary)");
}

TEST(Diag, without_a_sink_each_line_reaches_stderr_as_one_line) {
  qor::testing::TempDir dir;
  const auto out = dir / "stderr.txt";
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  // With an empty sink the lines go to stderr; the old sink is kept to be put back.
  auto prev = set_diag_sink({});
  ::dup2(fd, STDERR_FILENO);
  diag("ELEVATED_DAEMON", "one\ntwo");
  diag_line("MACHINE_REKEYED:", "s\r\nx");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  set_diag_sink(std::move(prev));
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "ELEVATED_DAEMON: one\\ntwo\nMACHINE_REKEYED:s\\r\\nx\n");
}

}  // namespace
}  // namespace qor::platform
