/*
 * Exercises shell records stored as info.json under base/owner/shells/name: writing, reading,
 * listing, lookup by directory name or alias, and removal. Most tests use a fixture that supplies
 * a temporary base and builds these paths; they write records with write_shell_info and then reach
 * them through the functions that take base, owner and name. The removal tests also check what
 * must still be there afterwards, since a wrong match would delete another shell's directory.
 */
#include "qor/store/shellinfo.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qor/store/perch.hpp"
#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;

ShellInfo shell(std::string owner, std::optional<std::string> alias = std::nullopt) {
  return ShellInfo{"Shell", std::move(owner), "mock", "online", std::move(alias)};
}

// GoogleTest constructs a new fixture object for each test, so every test starts with its own base
// and sees no records from another.
class Shells : public ::testing::Test {
 protected:
  qor::testing::TempDir base;
  // Only builds the path and creates nothing. The layout has to match the one that list_shells,
  // resolve_shell and remove_shell derive from base and owner, or they would not find what the
  // tests write.
  fs::path dir(const std::string& owner, const std::string& name) {
    return base.path() / owner / "shells" / name;
  }
};

TEST_F(Shells, golden_file_and_round_trip) {
  ShellInfo s{"Shell", "ann", "mock \"x\"", "online", "café"};
  ASSERT_TRUE(write_shell_info(dir("ann", "s1"), s));  // creates owner, shells and shell dirs
  // The comparison is byte for byte: it fixes the key order, the two-space indent, the escaped
  // quotes, the accented letter left as raw UTF-8 and the missing final newline.
  EXPECT_EQ(slurp(dir("ann", "s1") / "info.json"), R"({
  "type": "Shell",
  "owner": "ann",
  "adapter_name": "mock \"x\"",
  "status": "online",
  "alias": "café"
})");
  EXPECT_EQ(read_shell_info(dir("ann", "s1")), s);
  // Without an alias the key is dropped instead of being written as null, and the second write
  // replaces the first file completely.
  s.alias.reset();
  ASSERT_TRUE(write_shell_info(dir("ann", "s1"), s));
  EXPECT_EQ(slurp(dir("ann", "s1") / "info.json"),
            "{\n  \"type\": \"Shell\",\n  \"owner\": \"ann\",\n  \"adapter_name\": \"mock "
            "\\\"x\\\"\",\n  \"status\": \"online\"\n}");
}

TEST_F(Shells, records_that_are_not_shells_read_as_absent) {
  // The type must match exactly, without trimming or case folding. The last three cases are a
  // missing status, a repeated owner key and an owner that is a number.
  const std::string cases[] = {
      "",
      "null",
      R"({"type":"shell","owner":"o","adapter_name":"a","status":"s"})",
      R"({"type":" Shell","owner":"o","adapter_name":"a","status":"s"})",
      R"({"type":"Shell ","owner":"o","adapter_name":"a","status":"s"})",
      R"({"type":"Shell","owner":"o","adapter_name":"a"})",
      R"({"type":"Shell","owner":"o","owner":"p","adapter_name":"a","status":"s"})",
      R"({"type":"Shell","owner":1,"adapter_name":"a","status":"s"})",
  };
  for (const auto& text : cases) {
    put(dir("o", "x") / "info.json", text);
    EXPECT_FALSE(read_shell_info(dir("o", "x"))) << text;
  }
  // A null alias and an unknown key are both accepted on reading. Neither survives the rewrite, so
  // reading a record and writing it back loses whatever ShellInfo has no field for.
  put(dir("o", "x") / "info.json",
      R"({"type":"Shell","owner":"o","adapter_name":"a","status":"s","alias":null,"more":[1]})");
  auto r = read_shell_info(dir("o", "x"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->alias);
  ASSERT_TRUE(write_shell_info(dir("o", "x"), *r));
  EXPECT_EQ(slurp(dir("o", "x") / "info.json").find("more"), std::string::npos);
  EXPECT_EQ(slurp(dir("o", "x") / "info.json").find("alias"), std::string::npos);
}

TEST_F(Shells, listing_skips_what_is_not_a_shell_directory_and_sorts_by_name) {
  // An owner without any directory gives an empty list, not an error.
  EXPECT_TRUE(list_shells(base.path(), "nobody").empty());
  ASSERT_TRUE(write_shell_info(dir("o", "b"), shell("o")));
  ASSERT_TRUE(write_shell_info(dir("o", "a"), shell("o")));
  ASSERT_TRUE(write_shell_info(dir("o", "ab"), shell("o")));
  // Three entries have to be skipped: a directory without a record, a plain file, and a link whose
  // target does hold a valid record. The link shows that the entry itself must be a directory.
  fs::create_directories(dir("o", "empty"));
  put(dir("o", "file"), "x");
  ASSERT_TRUE(write_shell_info(base.path() / "elsewhere", shell("o")));
  fs::create_directory_symlink(base.path() / "elsewhere", dir("o", "link"));
  auto list = list_shells(base.path(), "o");
  std::vector<std::string> names;
  for (auto& [n, _] : list) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST_F(Shells, resolve_by_directory_then_by_alias) {
  // s2 is written before s1, so creation order cannot produce the expected s1 for the shared
  // alias. The alias of s3 equals the name of a directory, which sets up the clash tested below.
  ASSERT_TRUE(write_shell_info(dir("o", "s2"), shell("o", "dup")));
  ASSERT_TRUE(write_shell_info(dir("o", "s1"), shell("o", "dup")));
  ASSERT_TRUE(write_shell_info(dir("o", "s3"), shell("o", "s1")));
  auto by_alias = resolve_shell(base.path(), "o", "dup");
  ASSERT_TRUE(by_alias);
  EXPECT_EQ(by_alias->first, "s1") << "the first in name order";
  auto by_dir = resolve_shell(base.path(), "o", "s1");
  ASSERT_TRUE(by_dir);
  EXPECT_EQ(by_dir->first, "s1") << "a directory name wins over an alias";
  EXPECT_FALSE(resolve_shell(base.path(), "o", "none"));
}

TEST_F(Shells, remove_by_alias_deletes_the_holding_directory) {
  ASSERT_TRUE(write_shell_info(dir("o", "s1"), shell("o", "nick")));
  // A second file makes sure that the whole directory goes, not just info.json.
  put(dir("o", "s1") / "link.token", "t");
  ASSERT_TRUE(write_shell_info(dir("o", "s2"), shell("o")));
  auto r = remove_shell(base.path(), "o", "nick");
  ASSERT_TRUE(r);
  // The result is the directory name that was removed, not the alias that was asked for.
  EXPECT_EQ(*r, "s1");
  EXPECT_FALSE(fs::exists(dir("o", "s1")));
  EXPECT_TRUE(fs::exists(dir("o", "s2")));

  auto none = remove_shell(base.path(), "o", "gone");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ShellInfoError::Kind::NotFound);
  EXPECT_EQ("ephemeral teardown: " + none.error().message(),
            "ephemeral teardown: NotFound(\"gone\")");
  EXPECT_TRUE(fs::exists(dir("o", "s2")));
}

// Names that are not one path component never reach a recursive delete.
TEST_F(Shells, remove_never_leaves_the_owners_shells) {
  // This is where ../../victim leads from o/shells: one step up to o, the next to base, then into
  // victim.
  ASSERT_TRUE(write_shell_info(base.path() / "victim", shell("o")));
  ASSERT_TRUE(write_shell_info(dir("o", "s1"), shell("o")));
  struct Case {
    const char* owner;
    const char* name;
  };
  // Both arguments are checked as path components. An empty name or s1/.. would lead to the shells
  // directory itself, so accepting either would delete all shells of the owner.
  const Case cases[] = {
      {"o", ".."},           {"o", "."},     {"o", "../../victim"}, {"o", ""}, {"..", "victim"},
      {"o/../..", "victim"}, {"", "victim"}, {"o", "s1/.."},
  };
  for (const auto& c : cases) {
    auto r = remove_shell(base.path(), c.owner, c.name);
    EXPECT_FALSE(r) << c.owner << " " << c.name;
    EXPECT_FALSE(remove_shell_dir(base.path(), c.owner, c.name)) << c.owner << " " << c.name;
  }
  EXPECT_TRUE(fs::exists(base.path() / "victim" / "info.json"));
  EXPECT_TRUE(fs::exists(dir("o", "s1") / "info.json"));
}

TEST_F(Shells, remove_by_alias_deletes_a_directory_whose_name_is_not_utf8) {
  // In UTF-8 the byte E9 starts a three-byte sequence, and here nothing follows it, so the name is
  // not valid text.
  const std::string raw = "caf\xe9";
  ASSERT_TRUE(write_shell_info(dir("o", raw), shell("o", "nick")));
  auto r = remove_shell(base.path(), "o", "nick");
  ASSERT_TRUE(r) << r.error().message();
  // EF BF BD is U+FFFD, put in place of the bad byte. The returned text no longer names the
  // directory on disk, so the deletion has to work from the raw path.
  EXPECT_EQ(*r, "caf\xEF\xBF\xBD");
  EXPECT_FALSE(fs::exists(dir("o", raw))) << "success means the directory is gone";
}

// The link break tears down its own shell: a missing record must not turn its name into an
// alias lookup that deletes another shell.
TEST_F(Shells, exact_directory_removal_never_matches_an_alias) {
  // The alias of this shell is the directory name of the other one, so a fallback to aliases would
  // delete mock-shell-0.
  ASSERT_TRUE(write_shell_info(dir("o", "mock-shell-0"), shell("o", "mock-shell-1")));
  fs::create_directories(dir("o", "mock-shell-1"));
  put(dir("o", "mock-shell-1") / "shell.pid", "0");  // its record was never written
  ASSERT_TRUE(remove_shell_dir(base.path(), "o", "mock-shell-1"));
  EXPECT_FALSE(fs::exists(dir("o", "mock-shell-1")));
  EXPECT_TRUE(fs::exists(dir("o", "mock-shell-0") / "info.json"));

  // Now only the alias still matches the name, and the answer must be NotFound.
  auto again = remove_shell_dir(base.path(), "o", "mock-shell-1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "NotFound(\"mock-shell-1\")");
  EXPECT_TRUE(fs::exists(dir("o", "mock-shell-0") / "info.json"));

  // A link inside the shells directory is no shell directory: neither it nor its target goes.
  ASSERT_TRUE(write_shell_info(base.path() / "elsewhere", shell("o")));
  fs::create_directory_symlink(base.path() / "elsewhere", dir("o", "link"));
  auto link = remove_shell_dir(base.path(), "o", "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, ShellInfoError::Kind::NotFound);
  EXPECT_TRUE(fs::exists(base.path() / "elsewhere" / "info.json"));

  ASSERT_TRUE(remove_shell_dir(base.path(), "o", "mock-shell-0"));
  EXPECT_FALSE(fs::exists(dir("o", "mock-shell-0")));
}

TEST(ShellInfoError, text_forms) {
  EXPECT_EQ((ShellInfoError{ShellInfoError::Kind::AliasTaken, "a\"b", {}}).message(),
            "AliasTaken(\"a\\\"b\")");
  ShellInfoError io{ShellInfoError::Kind::Io, {}, platform::IoError::from_errno(EACCES)};
  EXPECT_EQ(io.message(),
            "Io(Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" })");
}

}  // namespace
}  // namespace qor::store
