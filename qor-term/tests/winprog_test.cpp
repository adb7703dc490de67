/*
 * Pins down how a typed program name becomes the program to start and the arguments put before the
 * user's own. The table tests give resolve_program_with a PATH, a PATHEXT, a rule set and a
 * predicate over an in-memory set of names, so Windows lookups run on any host without touching
 * the disk. The helpers that split lists and names are checked separately, since the search order
 * rests on their results. Only the last test goes through resolve_program, with a real directory
 * and the process's own PATH.
 */
#include "qor/term/winprog.hpp"

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"

namespace qor::term {
namespace {

using Files = std::set<std::string>;
}  // namespace

// gtest finds this by argument-dependent lookup when an expectation fails. It sits outside the
// unnamed namespace because that lookup would not see it inside.
void PrintTo(const ResolvedProgram& r, std::ostream* os) {
  *os << r.program;
  for (const auto& a : r.prefix_args) *os << " [" << a << "]";
}

namespace {

// The set is copied into the predicate, which therefore does not depend on the caller's set
// staying alive. Matching is exact and case-sensitive: "tool.exe" and "tool.EXE" are different
// files here, so an expected result also fixes the spelling that was tried.
FileTest files_in(const Files& files) {
  return [files](const std::string& p) { return files.contains(p); };
}

struct WinCase {
  const char* what;
  const char* program;
  // Unset and empty differ for both variables: an unset PATH gives no directories while "" gives
  // one, the current directory; an unset PATHEXT gives the default extensions while "" gives none.
  std::optional<std::string> path;
  std::optional<std::string> pathext;
  Files files;
  ResolvedProgram expect;
};

// Two rows together fix the search order for "tool" on C:\a;C:\b. C:\a\tool.CMD beats
// C:\b\tool.EXE, so one directory's extensions are exhausted before the next directory; yet
// C:\b\tool.EXE beats C:\a\tool, so bare names wait for a second pass.
TEST(ResolveProgram, windows_rules) {
  const std::optional<std::string> none;
  const WinCase cases[] = {
      {"script by extension, never searched",
       "build.bat",
       "C:\\a",
       none,
       {},
       {"cmd.exe", {"/d", "/c", "build.bat"}}},
      {"powershell extension in capitals",
       "Script.PS1",
       "C:\\a",
       none,
       {},
       {"powershell.exe", {"-NoProfile", "-File", "Script.PS1"}}},
      {"native extension is not searched either", "tool.exe", "C:\\a", none, {}, {"tool.exe", {}}},
      {"extension candidates in every directory before bare names",
       "tool",
       "C:\\a;C:\\b",
       none,
       {"C:\\b\\tool.exe", "C:\\b\\tool.EXE", "C:\\a\\tool"},
       {"C:\\b\\tool.EXE", {}}},
      {"bare name when no candidate exists",
       "tool",
       "C:\\a;C:\\b",
       none,
       {"C:\\a\\tool"},
       {"C:\\a\\tool", {}}},
      {"command script found first",
       "tool",
       "C:\\a;C:\\b",
       none,
       {"C:\\a\\tool.CMD", "C:\\b\\tool.EXE"},
       {"cmd.exe", {"/d", "/c", "C:\\a\\tool.CMD"}}},
      {"own directory only, then the text itself",
       "sub\\tool",
       "C:\\a",
       none,
       {"C:\\a\\tool.EXE", "sub\\tool"},
       {"sub\\tool", {}}},
      {"own directory with candidates",
       "sub/tool",
       "C:\\a",
       none,
       {"sub\\tool.BAT"},
       {"cmd.exe", {"/d", "/c", "sub\\tool.BAT"}}},
      {"separated name found nowhere",
       "sub\\tool",
       "C:\\a",
       none,
       {"C:\\a\\tool"},
       {"sub\\tool", {}}},
      {"leading dot is no extension",
       ".profile",
       "C:\\a",
       none,
       {"C:\\a\\.profile.COM"},
       {"C:\\a\\.profile.COM", {}}},
      {"pathext pieces trimmed, dotted, empties dropped",
       "tool",
       "C:\\a",
       "EXE; ;.cmd;;",
       {"C:\\a\\tool.cmd"},
       {"cmd.exe", {"/d", "/c", "C:\\a\\tool.cmd"}}},
      {"empty pathext: bare names only",
       "tool",
       "C:\\a",
       "",
       {"C:\\a\\tool.EXE", "C:\\a\\tool"},
       {"C:\\a\\tool", {}}},
      {"empty path entry is the current directory",
       "tool",
       "",
       none,
       {"tool.EXE"},
       {"tool.EXE", {}}},
      {"quoted entry keeps its semicolon",
       "tool",
       "\"C:\\x;y\";C:\\b",
       none,
       {"C:\\x;y\\tool.EXE"},
       {"C:\\x;y\\tool.EXE", {}}},
      {"no path at all", "tool", none, none, {"tool"}, {"tool", {}}},
      {"found nowhere: started as given", "nothing", "C:\\a", none, {}, {"nothing", {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        resolve_program_with(c.program, c.path, c.pathext, WINDOWS_PATH_RULES, files_in(c.files)),
        c.expect)
        << c.what;
  }
}

TEST(ResolveProgram, pathext_list_defaults_and_cleanup) {
  EXPECT_EQ(pathext_list(std::nullopt), (std::vector<std::string>{".COM", ".EXE", ".BAT", ".CMD"}));
  // The pieces are "EXE", a blank, ".cmd" and two empties: the first gains its dot, the blank and
  // empties are dropped, and letter case is kept.
  EXPECT_EQ(pathext_list("EXE; ;.cmd;;"), (std::vector<std::string>{".EXE", ".cmd"}));
  EXPECT_TRUE(pathext_list("").empty());
  EXPECT_EQ(path_dirs(std::string(""), WINDOWS_PATH_RULES), (std::vector<std::string>{""}));
  // Unlike in PATHEXT, an empty piece survives, because it stands for the current directory.
  EXPECT_EQ(path_dirs(std::string("a;;b"), WINDOWS_PATH_RULES),
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(path_dirs(std::nullopt, WINDOWS_PATH_RULES).empty());
}

TEST(ResolveProgram, name_parts) {
  EXPECT_EQ(program_file_name("C:\\a/b\\tool.x", WINDOWS_PATH_RULES), "tool.x");
  EXPECT_EQ(program_dir("C:\\a/b\\tool.x", WINDOWS_PATH_RULES), "C:\\a/b");
  // No directory is nullopt, not "": this is what separates a bare name, looked up on PATH, from
  // one tried only where it points.
  EXPECT_EQ(program_dir("tool", WINDOWS_PATH_RULES), std::nullopt);
  // The extension comes back in lower case and without its dot, so "Script.PS1" and "script.ps1"
  // select the same interpreter.
  EXPECT_EQ(program_extension("T.PS1", WINDOWS_PATH_RULES), "ps1");
  EXPECT_EQ(program_extension("name.", WINDOWS_PATH_RULES), "");
  EXPECT_EQ(program_extension(".profile", WINDOWS_PATH_RULES), std::nullopt);
  EXPECT_EQ(program_extension("dir.d\\tool", WINDOWS_PATH_RULES), std::nullopt);
  // A backslash is an ordinary character in a POSIX name.
  EXPECT_EQ(program_file_name("a\\b", POSIX_PATH_RULES), "a\\b");
}

TEST(ResolveProgram, posix_rules) {
  const struct {
    const char* what;
    const char* program;
    std::optional<std::string> path;
    Files files;
    ResolvedProgram expect;
  } cases[] = {
      {"first directory wins",
       "sh",
       "/usr/bin:/bin",
       {"/bin/sh", "/usr/bin/sh"},
       {"/usr/bin/sh", {}}},
      {"dotted names are searched",
       "python3.11",
       "/opt:/usr/bin",
       {"/usr/bin/python3.11"},
       {"/usr/bin/python3.11", {}}},
      {"scripts still map to their interpreter",
       "x.cmd",
       "/bin",
       {"/bin/x.cmd"},
       {"cmd.exe", {"/d", "/c", "x.cmd"}}},
      {"absolute path", "/bin/sh", "/usr/bin", {"/bin/sh"}, {"/bin/sh", {}}},
      {"missing: as given", "nope", "/bin", {}, {"nope", {}}},
  };
  for (const auto& c : cases) {
    // "x.cmd" is mapped to cmd.exe before any search, so its argument stays "x.cmd" although
    // /bin/x.cmd exists; "python3.11" also has a dot but is still searched.
    EXPECT_EQ(resolve_program_with(c.program, c.path, ".EXE", POSIX_PATH_RULES, files_in(c.files)),
              c.expect)
        << c.what;
  }
}

TEST(ResolveProgram, native_resolution_finds_executables_on_path) {
  qor::testing::TempDir dir;
  // A file made by ofstream gets no execute permission, whatever its first line says, so "plain"
  // exists on PATH yet cannot be run.
  std::string plain = (dir / "plain").string();
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  qor::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  std::string sh = resolve_program("sh").program;
  // Either answer is right: /usr/bin comes earlier on this PATH, and /bin/sh is reached where
  // /usr/bin holds no sh.
  EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
  // A file that cannot be run is passed over.
  EXPECT_EQ(resolve_program("plain").program, "plain");
}

}  // namespace
}  // namespace qor::term
