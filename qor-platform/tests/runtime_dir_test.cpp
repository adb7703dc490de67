/*
 * Checks which runtime and data directory a process picks from its effective uid, SUDO_UID, HOME
 * and the XDG variables. Each test sets the variables through scoped objects, asks for the
 * directory and compares it with a path worked out separately, so the results hold whether or not
 * /run/user exists on the machine. Directories handed to another uid play the foreign owner, which
 * takes root, so those tests or cases are skipped for other users. Diagnostic lines are caught for
 * one scope at a time.
 */
#include "qor/platform/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/launch.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/users.hpp"

namespace qor::platform {
namespace {

using qor::testing::ScopedEnv;
using qor::testing::TempDir;

using qor::testing::NOBODY;

// What the rule gives for `uid` when XDG_RUNTIME_DIR does not count.
std::filesystem::path without_xdg(uid_t uid) {
  struct stat st {};
  const std::string run = fmt::format("/run/user/{}", uid);
  // A directory owned by someone else does not count. With none at /run/user/65534, the answer for
  // uid 65534 is /tmp/qor-65534.
  if (::stat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
    return std::filesystem::path(run) / "qor";
  return fmt::format("/tmp/qor-{}", uid);
}

TEST(RuntimeDir, every_process_of_one_user_resolves_the_same_directory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for sudo";
  TempDir roots, users;
  // A group of -1 leaves the group as it is; only the owner changes. The other directory stays
  // root's, so the two differ just in owner.
  ASSERT_EQ(::chown(users.path().c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
  struct Case {
    const char* what;
    std::optional<std::string> sudo;
    std::optional<std::string> xdg;
    std::filesystem::path expected;
  } cases[] = {
      {"own, XDG of ours", std::nullopt, roots.path().string(), roots.path() / "qor"},
      {"own, XDG of another user", std::nullopt, users.path().string(), without_xdg(0)},
      {"own, no XDG", std::nullopt, std::nullopt, without_xdg(0)},
      {"sudo, root's XDG", "65534", roots.path().string(), without_xdg(NOBODY)},
      {"sudo, no XDG", "65534", std::nullopt, without_xdg(NOBODY)},
      {"sudo, the user's XDG", "65534", users.path().string(), users.path() / "qor"},
  };
  // Ownership is judged against the user behind sudo, not the effective uid: with SUDO_UID 65534,
  // root's directory is passed over although the process is root, while the one owned by 65534
  // gives its qor subdirectory.
  for (const auto& c : cases) {
    ScopedEnv sudo("SUDO_UID", c.sudo);
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
    EXPECT_EQ(runtime_dir_path(), c.expected) << c.what;
  }
}

// The lines a block of code writes through diag, instead of stderr.
struct CapturedDiag {
  std::vector<std::string> lines;
  // The sink holds this object's address and appends to the member declared above, which therefore
  // exists first. The destructor puts the old sink back before that member goes.
  DiagSink before = set_diag_sink([this](const std::string& l) { lines.push_back(l); });
  ~CapturedDiag() { set_diag_sink(before); }
};

TEST(RuntimeDir, an_xdg_runtime_dir_that_does_not_count_is_named_once_with_the_fall_back) {
  TempDir ours, others;
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(others.path().c_str(), NOBODY, static_cast<gid_t>(-1)), 0);
  }
  const std::string missing = (ours.path() / "typo").string();
  const std::string file = (ours.path() / "file").string();
  { std::ofstream(file) << "x"; }
  // Without this, a test run started through sudo would judge ownership for the calling user and
  // change the expected lines.
  ScopedEnv sudo("SUDO_UID", std::nullopt);
  struct Case {
    const char* what;
    std::optional<std::string> xdg;
    std::string why;  // empty: no line
  } cases[] = {
      {"missing", missing, "cannot be used (No such file or directory (os error 2))"},
      {"a file", file, "is not a directory"},
      {"another user's", others.path().string(),
       root ? fmt::format("belongs to uid {}, not 0", NOBODY) : std::string()},
      {"ours", ours.path().string(), ""},
      {"unset", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Without root the chown was not done, so this directory is ours too and cannot show the case.
    if (c.xdg == others.path().string() && !root) continue;
    ScopedEnv xdg("XDG_RUNTIME_DIR", c.xdg);
    CapturedDiag diag;
    // Asked twice on purpose: the count of one below shows both that the line came and that the
    // second call did not repeat it.
    const auto used = runtime_dir_path();
    (void)runtime_dir_path();
    if (c.why.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not reached with
      // an empty vector.
      EXPECT_TRUE(diag.lines.empty()) << c.what << ": " << diag.lines.front();
      continue;
    }
    EXPECT_EQ(used, without_xdg(::geteuid())) << c.what;
    ASSERT_EQ(diag.lines.size(), 1u) << c.what;
    EXPECT_EQ(diag.lines[0],
              fmt::format("RUNTIME_DIR: XDG_RUNTIME_DIR={} {} — using {} instead; a daemon "
                          "started with another runtime directory is not seen from here",
                          *c.xdg, c.why, used.string()))
        << c.what;
  }
}

TEST(RuntimeDir, under_sudo_roots_own_xdg_runtime_dir_is_passed_over_without_a_word) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in for sudo";
  TempDir roots;
  ScopedEnv sudo("SUDO_UID", std::to_string(NOBODY));
  ScopedEnv xdg("XDG_RUNTIME_DIR", roots.path().string());
  CapturedDiag diag;
  // The directory belongs to uid 0 and not to the sudo user, so it loses, but here silently.
  EXPECT_EQ(runtime_dir_path(), without_xdg(NOBODY));
  EXPECT_TRUE(diag.lines.empty());
}

TEST(PerUserDataDir, under_sudo_is_the_users_own_from_the_password_database) {
  // Looked up first because the account may not exist, and its home is read at the end.
  auto nobody = lookup_user(NOBODY);
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the account 65534";
  ScopedEnv home("HOME", "/root");
  ScopedEnv data("XDG_DATA_HOME", "/root/.data");
  {
    ScopedEnv sudo("SUDO_UID", std::nullopt);
    EXPECT_EQ(per_user_data_dir(), std::filesystem::path("/root/.data"));
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(per_user_data_dir(), std::filesystem::path("/root/.local/share"));
  }
  // HOME still says /root, so a result built from it would differ from the account's home.
  ScopedEnv sudo("SUDO_UID", "65534");
  EXPECT_EQ(per_user_data_dir(), std::filesystem::path(nobody->home) / ".local" / "share");
}

}  // namespace
}  // namespace qor::platform
