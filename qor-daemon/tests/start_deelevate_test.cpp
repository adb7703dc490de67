/*
 * Checks how starting the daemon drops from an elevated caller to the ordinary user behind it. The
 * environment tests treat a block as UTF-16 entries, each ended by a zero unit, with an empty
 * entry closing the block. The spawn tests give spawn_deelevated_with a table of operations backed
 * by FakeSystem, then read the attempts and environments back from what it recorded. The remaining
 * tests call the real operations with SUDO_UID and related variables set through ScopedEnv, and
 * they branch or skip depending on whether the test process itself is elevated.
 */
#include "qor/daemon/start/deelevate.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/runtime_dir.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using qor::testing::DiagLines;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;
using namespace std::literals;

// The view carries its own length, so embedded and trailing zero units survive the copy. A bare
// literal passed as a pointer would end at its first zero, which is why callers write sv literals.
std::u16string block(std::u16string_view text) {
  return std::u16string(text);
}

TEST(EnvironmentBlock, slice_ends_after_the_first_two_zero_units) {
  struct Case {
    std::u16string in;
    // Counted in UTF-16 units and including both closing zeros. In the first case A=1 with its
    // zero makes 4, B=2 with its zero makes 8, and the closing zero makes 9. In the second the
    // block ends before any entry, so the length is 2.
    std::size_t len;
  } cases[] = {
      {block(u"A=1\0B=2\0\0junk\0\0"sv), 9},
      {block(u"\0\0A=1\0\0"sv), 2},
      {block(u"A=1\0"sv), 4},  // no end: all of it
      {block(u""sv), 0},
  };
  for (const auto& k : cases) EXPECT_EQ(environment_block_slice(k.in).size(), k.len);
}

// The expected blocks are what results from taking the overrides one at a time: drop the entries
// whose key matches, then append the override at the end. In the third case a=x replaces A=2, C=y
// is appended, and A=z then drops a=x again, leaving B=1, C=y, A=z. Entries that match nothing
// keep their order.
TEST(EnvironmentBlock, merge_replaces_named_entries_and_appends_the_overrides) {
  struct Case {
    const char* what;
    std::u16string in;
    EnvOverrides overrides;
    std::u16string out;
  } cases[] = {
      {"the user's differently spelled entry goes",
       block(u"Path=C:\\w\0qor_home=D:\\x\0TEMP=t\0\0"sv),
       {{"QOR_HOME", "C:\\h"}},
       block(u"Path=C:\\w\0TEMP=t\0QOR_HOME=C:\\h\0\0"sv)},
      {"hidden drive entries survive",
       block(u"=C:=C:\\\0QOR_HOME=old\0\0"sv),
       {{"QOR_HOME", "new"}},
       block(u"=C:=C:\\\0QOR_HOME=new\0\0"sv)},
      {"overrides in order, each removing earlier spellings",
       block(u"B=1\0A=2\0\0"sv),
       {{"a", "x"}, {"C", "y"}, {"A", "z"}},
       block(u"B=1\0C=y\0A=z\0\0"sv)},
      {"an entry without an equals sign is matched whole",
       block(u"FLAG\0X=1\0\0"sv),
       {{"flag", "on"}},
       block(u"X=1\0flag=on\0\0"sv)},
      {"the walk stops at the empty entry",
       block(u"A=1\0\0B=2\0\0"sv),
       {{"Z", "9"}},
       block(u"A=1\0Z=9\0\0"sv)},
      {"an unterminated last entry still counts",
       block(u"A=1\0B=2"sv),
       {{"Z", "9"}},
       block(u"A=1\0B=2\0Z=9\0\0"sv)},
      {"non-ASCII names only match exactly",
       block(u"\u00e9=1\0\0"sv),
       {{"\xC3\x89", "2"}},
       block(u"\u00e9=1\0\u00c9=2\0\0"sv)},
  };
  for (const auto& k : cases) {
    // Whole strings are compared, so the order of entries, the spelling of an appended name and
    // the two closing zeros all count.
    EXPECT_EQ(merge_environment_block(k.in, k.overrides), k.out) << k.what;
  }
}

TEST(EnvironmentBlock, entry_keys_are_upper_cased_in_ascii_only) {
  struct Case {
    std::u16string entry;
    std::string key;
  } cases[] = {
      {u"Path=C:\\x", "PATH"},
      {u"qor_home=a=b", "QOR_HOME"},
      {u"=C:=C:\\", ""},
      {u"NOEQUALS", "NOEQUALS"},
      {u"\u00e9t\u00e9=1", "\xC3\xA9T\xC3\xA9"},
      {block(u"\xD800x=1"sv), "\xEF\xBF\xBDX"},
  };
  for (const auto& k : cases) EXPECT_EQ(env_entry_key(k.entry), k.key);
}

TEST(EnvironmentBlock, entries_round_trip_through_a_block) {
  // LANG has text outside ASCII and X has an empty value, so the round trip covers the conversion
  // to UTF-16 and back as well as an entry that ends in its equals sign.
  const std::vector<std::string> entries{"HOME=/home/a", "LANG=\xC3\xA9t\xC3\xA9", "X="};
  auto b = make_environment_block(entries);
  EXPECT_EQ(b.back(), 0);
  EXPECT_EQ(environment_block_entries(b), entries);
  // Without entries there is no entry terminator to pair with the closing zero, yet the block
  // still has to end in two zeros.
  EXPECT_EQ(make_environment_block({}), block(u"\0\0"sv));
}

// An unset variable, an empty one and one that is not valid UTF-8 give no override at all, so the
// user's own QOR_HOME stays in effect. The bytes FF and FE cannot occur in UTF-8.
TEST(EnvOverrides, carry_only_a_usable_qor_home) {
  struct Case {
    std::optional<std::string> value;
    EnvOverrides out;
  } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"\xff\xfe", {}},
      {"C:\\h", {{"QOR_HOME", "C:\\h"}}},
  };
  for (const auto& k : cases) {
    ScopedEnv home("QOR_HOME", k.value);
    EXPECT_EQ(deelevated_env_overrides(), k.out);
  }
}

// Steps that answer from fields and record what the start was given.
struct FakeSystem {
  bool elevated = true;
  // An ordinary user by default. The outer result tells whether the lookup worked, the optional
  // inside it whether there is a user to drop to.
  IoResult<std::optional<UserToken>> token =
      std::optional<UserToken>(UserToken{1000, 1000, "u", "/home/u", "/bin/sh", {1000}});
  bool token_elevated = false;
  std::optional<std::u16string> env_block = block(u"HOME=/home/u\0qor_home=/old\0\0"sv);
  EnvOverrides overrides{{"QOR_HOME", "/new"}};
  std::vector<int> attempt_errors;  // os error of each attempt; 0 succeeds
  int token_calls = 0;
  // One flag for each spawn attempt, in order, so the size is also the number of attempts made.
  std::vector<bool> breakaways;
  // The block given to each attempt, in step with breakaways; nullopt records that no block was
  // handed over.
  std::vector<std::optional<std::u16string>> envs;

  // The lambdas capture this, so the FakeSystem must outlive the returned table and stay at the
  // same address while the table is in use.
  DeelevateOps ops() {
    DeelevateOps o;
    o.is_elevated = [this] { return elevated; };
    o.shell_window_token = [this] {
      ++token_calls;
      return token;
    };
    o.token_is_elevated = [this](const UserToken&) { return token_elevated; };
    o.create_environment_block = [this](const UserToken&) { return env_block; };
    o.env_overrides = [this] { return overrides; };
    o.create_process_with_token = [this](const UserToken&, const std::string&,
                                         const std::vector<std::string>&,
                                         const std::optional<std::u16string>& env,
                                         bool breakaway) -> IoResult<std::uint32_t> {
      breakaways.push_back(breakaway);
      envs.push_back(env);
      // The flag was pushed just above, so breakaways.size() is already the number of this
      // attempt, counted from 1. With {EACCES, 0} the first attempt reads index 0 and fails, and
      // the second reads index 1 and succeeds. Attempts beyond the end of the list succeed, so an
      // empty list means immediate success.
      int err =
          breakaways.size() <= attempt_errors.size() ? attempt_errors[breakaways.size() - 1] : 0;
      if (err == 0) return 4321u;
      return platform::io_fail(IoError::from_errno(err));
    };
    return o;
  }
};

// The questions come in a fixed order: is the caller elevated, is there a user, is that user
// elevated. A no to either of the first two, or a yes to the third, ends in NotApplicable without
// a spawn. A lookup that fails is Failed instead, which keeps "nobody to drop to" apart from
// "could not find out".
TEST(SpawnDeelevated, applies_only_to_an_elevated_caller_with_an_unelevated_user) {
  using K = DeelevatedSpawn::Kind;
  struct Case {
    const char* what;
    bool elevated;
    IoResult<std::optional<UserToken>> token;
    bool token_elevated;
    K kind;
    // 0 for a caller that is not elevated proves that the user was not even looked up.
    int token_calls;
    std::size_t attempts;
  } cases[] = {
      {"not elevated: nothing else looked at", false, std::optional<UserToken>(UserToken{}), false,
       K::NotApplicable, 0, 0},
      {"no user to drop to", true, std::optional<UserToken>(), false, K::NotApplicable, 1, 0},
      {"the user is elevated too", true, std::optional<UserToken>(UserToken{}), true,
       K::NotApplicable, 1, 0},
      {"the user cannot be looked up", true,
       platform::io_fail(IoError::make(IoKind::NotFound, "no user with uid 7")), false, K::Failed,
       1, 0},
      {"started", true, std::optional<UserToken>(UserToken{}), false, K::Started, 1, 1},
  };
  for (const auto& k : cases) {
    FakeSystem sys;
    sys.elevated = k.elevated;
    sys.token = k.token;
    sys.token_elevated = k.token_elevated;
    auto out = spawn_deelevated_with(sys.ops(), "/bin/q", {"daemon"});
    EXPECT_EQ(out.kind, k.kind) << k.what;
    EXPECT_EQ(sys.token_calls, k.token_calls) << k.what;
    EXPECT_EQ(sys.breakaways.size(), k.attempts) << k.what;
    if (k.kind == K::Started) {
      EXPECT_EQ(out.pid, 4321u);
    }
    if (k.kind == K::Failed) {
      // The lookup's own message reaches the caller unchanged.
      EXPECT_EQ(out.error->message(), "no user with uid 7");
    }
  }
}

// The first attempt asks to break away from the job. EACCES, EPERM and EINVAL lead to a second
// attempt without that flag, while ENOENT is reported at once because running in the job would not
// help a missing program. With {EPERM, EPERM} the second failure is final and there is no third
// attempt.
TEST(SpawnDeelevated, a_refused_breakaway_is_retried_once_in_our_session) {
  struct Case {
    std::vector<int> errors;
    std::vector<bool> attempts;
    bool started;
    std::size_t lines;
  } cases[] = {
      {{EACCES, 0}, {true, false}, true, 1},
      {{EPERM, EPERM}, {true, false}, false, 1},
      {{EINVAL, 0}, {true, false}, true, 1},
      {{ENOENT}, {true}, false, 0},
      {{}, {true}, true, 0},
  };
  for (const auto& k : cases) {
    // A new capture for each case, so a line from an earlier case cannot be counted here.
    DiagLines diag;
    FakeSystem sys;
    sys.attempt_errors = k.errors;
    auto out = spawn_deelevated_with(sys.ops(), "/bin/q", {});
    EXPECT_EQ(sys.breakaways, k.attempts);
    EXPECT_EQ(out.kind, k.started ? DeelevatedSpawn::Kind::Started : DeelevatedSpawn::Kind::Failed);
    ASSERT_EQ(diag.lines.size(), k.lines);
    if (k.lines == 1) {
      // The line names the error of the first attempt, hence errors[0], and it is expected even
      // when the second attempt fails as well.
      EXPECT_EQ(diag.lines[0], fmt::format("DEELEVATE_BREAKAWAY_DENIED: token spawn rejected "
                                           "CREATE_BREAKAWAY_FROM_JOB ({}); spawning IN-JOB",
                                           k.errors[0]));
    }
  }
}

TEST(SpawnDeelevated, the_environment_is_the_users_block_with_qor_home_forced) {
  struct Case {
    std::optional<std::u16string> user_block;
    EnvOverrides overrides;
    // nullopt means the spawn gets no block. When the user's block cannot be made, the override is
    // not turned into a block of its own, because that would leave the program with QOR_HOME as
    // its whole environment.
    std::optional<std::u16string> given;
  } cases[] = {
      {block(u"HOME=/home/u\0qor_home=/old\0\0"sv),
       {{"QOR_HOME", "/new"}},
       block(u"HOME=/home/u\0QOR_HOME=/new\0\0"sv)},
      {block(u"HOME=/home/u\0qor_home=/old\0\0"sv),
       {},
       block(u"HOME=/home/u\0qor_home=/old\0\0"sv)},
      {std::nullopt, {{"QOR_HOME", "/new"}}, std::nullopt},
  };
  for (const auto& k : cases) {
    FakeSystem sys;
    sys.env_block = k.user_block;
    sys.overrides = k.overrides;
    auto out = spawn_deelevated_with(sys.ops(), "/bin/q", {});
    ASSERT_EQ(out.kind, DeelevatedSpawn::Kind::Started);
    ASSERT_EQ(sys.envs.size(), 1u);
    EXPECT_EQ(sys.envs[0], k.given);
  }
}

// Which half runs depends on the rights of the test process. Without elevation SUDO_UID is
// ignored, even when it is set to 0. With elevation the test walks through an unset variable, a
// user who is elevated too, and a uid without an account.
TEST(ShellWindowToken, is_the_sudo_user_of_an_elevated_process) {
  if (!is_elevated()) {
    ScopedEnv uid("SUDO_UID", "0");
    auto t = shell_window_token();
    // t tells whether the lookup worked, *t whether it found a user. No user is a success with an
    // empty optional, not an error.
    ASSERT_TRUE(t);
    EXPECT_FALSE(*t);
    return;
  }
  {
    ScopedEnv uid("SUDO_UID", std::nullopt);
    auto t = shell_window_token();
    ASSERT_TRUE(t);
    EXPECT_FALSE(*t);
  }
  {
    ScopedEnv uid("SUDO_UID", "0");
    ScopedEnv gid("SUDO_GID", "0");
    auto t = shell_window_token();
    ASSERT_TRUE(t && *t);
    EXPECT_TRUE(token_is_elevated(**t));
    // The user found is root, so dropping to it would gain nothing and the real spawn declines.
    EXPECT_EQ(spawn_deelevated("/bin/true", {}).kind, DeelevatedSpawn::Kind::NotApplicable);
  }
  {
    // Relies on the machine having no account with this uid. The lookup error then shows through
    // spawn_deelevated as Failed rather than NotApplicable.
    ScopedEnv uid("SUDO_UID", "3999999");
    auto t = shell_window_token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, IoKind::NotFound);
    EXPECT_EQ(spawn_deelevated("/bin/true", {}).kind, DeelevatedSpawn::Kind::Failed);
  }
}

// Runs the real path from end to end when elevated: a shell started as uid 65534 writes down its
// uid and environment, and the test reads them back from a file.
TEST(SpawnDeelevated, really_starts_the_program_as_the_sudo_user_with_qor_home) {
  if (!is_elevated()) {
    EXPECT_EQ(spawn_deelevated("/bin/true", {}).kind, DeelevatedSpawn::Kind::NotApplicable);
    return;
  }
  auto nobody = platform::lookup_user(65534);
  if (!nobody) GTEST_SKIP() << "no account 65534 here";
  // The directory is opened to everyone on the next line, because the child runs as another user
  // and must create and rename files in it.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  ScopedEnv uid("SUDO_UID", "65534");
  ScopedEnv gid("SUDO_GID", std::to_string(nobody->gid));
  ScopedEnv home("QOR_HOME", "/some/home");
  // Present in the caller's environment only. The child prints it between brackets, so an empty
  // pair shows that it was started with the user's block and did not inherit the caller's
  // variables.
  ScopedEnv secret("QOR_TEST_ROOT_ONLY", "x");
  const auto out = dir / "who";
  // The shell writes to who.part and then renames it to who. A rename within one directory is
  // atomic, so the loop below cannot read a half-written line.
  auto started = spawn_deelevated(
      "/bin/sh",
      {"-c", fmt::format("echo \"$(id -u) $QOR_HOME $HOME [$QOR_TEST_ROOT_ONLY]\" > {0}.part; "
                         "mv {0}.part {0}",
                         out.string())});
  ASSERT_EQ(started.kind, DeelevatedSpawn::Kind::Started)
      << (started.error ? started.error->message() : "");
  std::string text;
  // Waits up to 1000 times 10 ms, about 10 s. A file that does not exist yet leaves text empty and
  // leads to another try.
  for (int i = 0; i < 1000 && text.empty(); ++i) {
    std::ifstream in(out);
    std::getline(in, text);
    if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // HOME comes from the account and QOR_HOME from the caller, which shows the user's block and the
  // override working together.
  EXPECT_EQ(text, fmt::format("65534 /some/home {} []", nobody->home));
}

TEST(EnvironmentBlock, the_user_gets_the_runtime_directory_the_elevated_client_uses) {
  if (!is_elevated()) GTEST_SKIP() << "needs root to stand in for sudo";
  auto nobody = platform::lookup_user(65534);
  if (!nobody) GTEST_SKIP() << "no account 65534 here";
  TempDir users;
  // A group of -1 leaves the group unchanged; only the owner becomes uid 65534, so the directory
  // belongs to the user it is offered to.
  ASSERT_EQ(::chown(users.path().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  ScopedEnv sudo("SUDO_UID", "65534");
  // Builds the user's block while XDG_RUNTIME_DIR has the given value and returns what the block
  // says about it, or nullopt if it has no such entry. The 16 cut off below is the length of the
  // name with its equals sign.
  auto has_xdg = [&](const std::optional<std::string>& xdg) -> std::optional<std::string> {
    ScopedEnv env("XDG_RUNTIME_DIR", xdg);
    auto block = create_environment_block(*nobody);
    EXPECT_TRUE(block);
    for (const auto& e : environment_block_entries(*block))
      if (e.starts_with("XDG_RUNTIME_DIR=")) return e.substr(16);
    return std::nullopt;
  };
  // The client's runtime directory and the daemon's agree in either case.
  const auto with = has_xdg(users.path().string());
  EXPECT_EQ(with, users.path().string());
  {
    ScopedEnv env("XDG_RUNTIME_DIR", users.path().string());
    EXPECT_EQ(platform::runtime_dir_path(), users.path() / "qor");
  }
  const auto without = has_xdg(std::nullopt);
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  const auto dir = platform::runtime_dir_path();
  // What to expect depends on the machine. A path ending in qor lies below the user's runtime
  // directory, so the block must name the parent for the daemon to arrive at the same path. Any
  // other path is the fallback, and then the block must not name a directory.
  if (dir.filename() == "qor") {
    EXPECT_EQ(without, dir.parent_path().string());  // /run/user/65534
  } else {
    EXPECT_FALSE(without);  // /tmp/qor-65534, which the daemon finds by itself
  }
}

}  // namespace
}  // namespace qor::daemon
