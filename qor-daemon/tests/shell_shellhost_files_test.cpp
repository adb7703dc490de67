// The per-shell files of a live link, read as the link break reads them.

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "qor/daemon/shell/shellhost.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/testing/temp.hpp"
#include "shell_test_support.hpp"

namespace qor::daemon {
namespace {

using qor::testing::TempDir;

using shelltest::put;

TEST(LinkToken, is_the_trimmed_file_or_nothing) {
  TempDir dir;
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> token;
  };
  // Whitespace is trimmed at the ends and kept inside. A file with nothing left after trimming
  // counts as no token, and so does one over 4096 bytes: 4096 are accepted, 4097 are not.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"tok", "tok"},
      {"  tok\r\n", "tok"},
      {"a b", "a b"},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {std::string(4096, 'k'), std::string(4096, 'k')},
      {std::string(4097, 'k'), std::nullopt},
      {std::string(1 << 20, 'k'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this the case with no file would read the token left by the case before it.
    std::filesystem::remove(dir / "link.token");
    if (c.file) put(dir / "link.token", *c.file);
    EXPECT_EQ(read_link_token(dir.path()), c.token) << (c.file ? c.file->substr(0, 20) : "none");
  }
  // A directory in place of the file holds no token.
  std::filesystem::remove(dir / "link.token");
  std::filesystem::create_directory(dir / "link.token");
  EXPECT_EQ(read_link_token(dir.path()), std::nullopt);
}

TEST(PidFile, holds_decimal_digits_only) {
  TempDir dir;
  auto path = dir / "shell.pid";
  struct Case {
    std::string file;
    std::optional<std::uint32_t> pid;
  };
  // Leading zeros stay decimal, so "00042" is 42 and not octal 34. 4294967295 is the largest
  // 32-bit value; one more must be refused, since it would wrap to 0. The last case is refused
  // although trimming would leave a valid "7".
  const Case cases[] = {
      {"1234", 1234u},
      {" 1234\n", 1234u},
      {"0", std::nullopt},
      {"00042", 42u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"0x10", std::nullopt},
      {"12 34", std::nullopt},
      {"12abc", std::nullopt},
      {"", std::nullopt},
      {std::string(100, ' ') + "7", std::nullopt},
  };
  for (const auto& c : cases) {
    put(path, c.file);
    auto got = read_pid_file(path);
    // Bad content is a successful read with no pid, which callers must tell apart from a failed
    // read.
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(*got, c.pid) << c.file;
  }
  std::filesystem::remove(path);
  auto missing = read_pid_file(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);
  // A pid file that exists but cannot be read is an error the caller sees.
  std::filesystem::create_directory(path);
  // A missing file means no pid, while a directory at the path fails the read.
  EXPECT_FALSE(read_pid_file(path));
}

TEST(LinkBreak, taskkill_arguments_are_pid_tree_force_in_order) {
  EXPECT_EQ(platform::taskkill_args(4321, true),
            (std::vector<std::string>{"/PID", "4321", "/T", "/F"}));
}

TEST(LinkBreak, close_wait_deadline_saturates) {
  using clock = std::chrono::steady_clock;
  auto now = clock::now();
  // A zero wait ends at once.
  EXPECT_EQ(saturated_deadline(now, 0), now);
  EXPECT_EQ(saturated_deadline(now, 500), now + std::chrono::milliseconds(500));
  // This many milliseconds overflows the clock's own unit during conversion, before any addition.
  EXPECT_EQ(saturated_deadline(now, std::numeric_limits<std::uint64_t>::max()),
            clock::time_point::max());
  // Here the conversion fits but the sum does not: 5 ms remain before the clock's maximum and 10
  // are asked for.
  EXPECT_EQ(saturated_deadline(clock::time_point::max() - std::chrono::milliseconds(5), 10),
            clock::time_point::max());
}

}  // namespace
}  // namespace qor::daemon
