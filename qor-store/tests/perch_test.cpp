/*
 * Covers how the store finds its paths: the home directory from environment variables, the files
 * below it, and the directory of an agent by name. A name's suffix decides whether it is a child,
 * and a child is placed in the nested directory of its parent. Names are checked as single path
 * components before they become part of a path. Two small readers, for the machine name and the
 * epoch file, are tested at the end.
 */
#include "qor/store/perch.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {

using qor::testing::ScopedEnv;
using qor::testing::TempDir;
namespace fs = std::filesystem;

struct HomeCase {
  // Here nullopt means that the variable is unset, which is not the same as set to an empty
  // string.
  std::optional<std::string> qor_home, localappdata, userprofile, xdg, home;
  std::optional<std::string> want;  // nullopt: unresolved
};

TEST(HomeDir, resolution_order) {
  // QOR_HOME is used as it stands, even a single blank, while the others get a qor-core path
  // appended. An empty QOR_HOME, LOCALAPPDATA or XDG_DATA_HOME is passed over, but an empty
  // USERPROFILE still counts and gives a relative path.
  const HomeCase cases[] = {
      {"/h", "/l", "/u", "/x", "/hh", "/h"},
      {" ", std::nullopt, std::nullopt, std::nullopt, std::nullopt, " "},
      {"", "/l", "/u", std::nullopt, "/hh", "/l/qor-core"},
      {std::nullopt, "", "/u", std::nullopt, "/hh", "/u/AppData/Local/qor-core"},
      {std::nullopt, std::nullopt, "", std::nullopt, "/hh", "AppData/Local/qor-core"},
      {std::nullopt, std::nullopt, std::nullopt, "/x", "/hh", "/x/qor-core"},
      {std::nullopt, std::nullopt, std::nullopt, "", "/hh", "/hh/.local/share/qor-core"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row sets or clears all five variables, so values from the surrounding environment
    // cannot decide a result.
    ScopedEnv a("QOR_HOME", c.qor_home), b("LOCALAPPDATA", c.localappdata),
        d("USERPROFILE", c.userprofile), e("XDG_DATA_HOME", c.xdg), f("HOME", c.home);
    auto h = home_dir();
    if (c.want) {
      ASSERT_TRUE(h) << *c.want;
      EXPECT_EQ(h->string(), *c.want);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(
          h.error().message(),
          "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found");
    }
  }
}

TEST(HomeDir, is_resolved_anew_on_every_call) {
  ScopedEnv a("QOR_HOME", "/first");
  EXPECT_EQ(node_key_path()->string(), "/first/identity/node.key");
  // A home cached by the first call would still give "/first" below.
  ScopedEnv b("QOR_HOME", "/second");
  EXPECT_EQ(subnet_path()->string(), "/second/identity/subnet.json");
  EXPECT_EQ(roster_path()->string(), "/second/identity/roster.json");
}

TEST(ChildNames, kinds_and_parents) {
  struct C {
    const char* name;
    ChildKind kind;
    std::optional<std::string> parent;
  };
  // The last suffix decides: "a-w1-w2" is a child of "a-w1", not of "a". Digits must run to the
  // end of the name, and leading zeros are fine. "-w3" counts as numbered although nothing is left
  // for a parent, whereas "-psyche" is no child at all.
  const C cases[] = {
      {"-psyche", ChildKind::None, std::nullopt},
      {"a-psyche", ChildKind::Psyche, "a"},
      {"a-w", ChildKind::None, std::nullopt},
      {"a-w1x", ChildKind::None, std::nullopt},
      {"a-w07", ChildKind::Numbered, "a"},
      {"a-w1-wonder", ChildKind::None, std::nullopt},
      {"a-w1-w2", ChildKind::Numbered, "a-w1"},
      {"-w3", ChildKind::Numbered, std::nullopt},
      {"scout-psyche-w12", ChildKind::Numbered, "scout-psyche"},
      {"scout", ChildKind::None, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child_kind(c.name), c.kind) << c.name;
    EXPECT_EQ(child_parent_name(c.name, c.kind), c.parent) << c.name;
  }
}

TEST(PerchDir, children_live_in_their_parents_nested_directory) {
  const fs::path base = "/o";
  // Nesting goes one level only: "scout-psyche-w12" lies below /o/scout-psyche, not below the
  // nested directory where scout-psyche itself lives. A child without a parent name falls back to
  // the base directory.
  const std::pair<const char*, const char*> cases[] = {
      {"scout-psyche", "/o/scout/nested/scout-psyche"},
      {"scout-w3", "/o/scout/nested/scout-w3"},
      {"scout-psyche-w12", "/o/scout-psyche/nested/scout-psyche-w12"},
      {"-w3", "/o/-w3"},
      {"plain", "/o/plain"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(perch_dir_in(base, name)->string(), want) << name;
  // A given parent is ignored for a name that is no child, but for a child it wins over the one in
  // the name: "x-w1" goes below "p", not "x".
  EXPECT_EQ(perch_dir_in(base, "plain", "p")->string(), "/o/plain");
  EXPECT_EQ(perch_dir_in(base, "x-w1", "p")->string(), "/o/p/nested/x-w1");
  // Shell directories use the owner's name directly, without nesting.
  EXPECT_EQ(shell_dir(base, "scout-psyche", "s1")->string(), "/o/scout-psyche/shells/s1");
}

TEST(PerchDir, names_that_would_leave_the_home_are_refused) {
  // The backslash is refused on each platform, also where it does not separate paths.
  const char* bad[] = {"", ".", "..", "a/b", "a\\b", "../x"};
  for (const char* name : bad) {
    auto p = perch_dir_in("/o", name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().kind, HomeError::Kind::InvalidName);
    EXPECT_FALSE(shell_dir("/o", name, "s")) << name;
    EXPECT_FALSE(shell_dir("/o", "owner", name)) << name;
  }
  // The explicit length keeps the zero byte in the string. Built from the bare literal it would
  // end after "a", which is a valid name.
  EXPECT_FALSE(perch_dir_in("/o", std::string("a\0b", 3)));
  // The parent also becomes a path component, so it is checked in the same way.
  EXPECT_FALSE(perch_dir_in("/o", "x-w1", ".."));
  EXPECT_EQ(perch_dir_in("/o", "..").error().message(),
            "invalid agent name \"..\": not a single path component");
}

TEST(MachineName, trims_and_treats_blank_as_absent) {
  {
    ScopedEnv c("COMPUTERNAME", "  HOST  ");
    EXPECT_EQ(machine_name(), "HOST");
  }
  {
    ScopedEnv c("COMPUTERNAME", "   ");
    EXPECT_EQ(machine_name(), std::nullopt);
  }
}

TEST(EpochFile, reads_plain_decimal_or_zero) {
  TempDir dir;
  // A leading plus is accepted, a minus is not. 18446744073709551615 is the largest 64-bit value;
  // one more gives 0 instead of wrapping or stopping at the maximum.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"42\r\n", 42},
      {" +7 ", 7},
      {"-1", 0},
      {"0x10", 0},
      {"", 0},
      {"1 2", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      {"\xff", 0},
  };
  for (auto [text, want] : cases) {
    auto p = dir / "epoch";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // it is loaded.
    std::ofstream(p, std::ios::binary) << text;
    EXPECT_EQ(EpochFile::load_from(p).value, want) << text;
  }
  EXPECT_EQ(EpochFile::load_from(dir / "missing").value, 0u);
  for (auto k : test::PLANTED) {
    test::plant(dir / "epoch", k);
    EXPECT_EQ(EpochFile::load_from(dir / "epoch").value, 0u) << test::planted_name(k);
  }
}

}  // namespace
}  // namespace qor::store
