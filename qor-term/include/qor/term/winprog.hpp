#pragma once
// Turns the program text of a spawn request into the program actually started: search of the
// program's own directory or PATH (with the PATHEXT extensions on Windows), and command and
// PowerShell scripts run through their interpreters. The search is a pure function over the
// path rules and a file test, so both platforms' rules are testable anywhere.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::term {

// How a platform writes program paths and its search lists.
struct PathRules {
  char list_separator;               // between PATH entries
  bool list_quotes;                  // double quotes group and are removed (Windows)
  std::string_view name_separators;  // what separates directories in a program text
  char join_separator;               // what joins a directory and a file name
  bool use_pathext;                  // PATHEXT candidates are tried (Windows)
  // Whether any extension stops the search (Windows), or only the script extensions (POSIX,
  // where dots are ordinary in program names such as python3.11).
  bool any_extension_skips_search;
};

inline constexpr PathRules WINDOWS_PATH_RULES{';', true, "\\/", '\\', true, true};
inline constexpr PathRules POSIX_PATH_RULES{':', false, "/", '/', false, false};
// The rules of the platform we run on.
const PathRules& native_path_rules();

struct ProgramKind {
  enum class Tag { Native, CmdScript, PowerShellScript, NotFound };
  Tag tag = Tag::NotFound;
  std::string path;  // empty for NotFound
  bool operator==(const ProgramKind&) const = default;
};

// The program to start and the arguments that go before the request's own.
struct ResolvedProgram {
  std::string program;
  std::vector<std::string> prefix_args;
  bool operator==(const ResolvedProgram&) const = default;
};

// Whether a path names an existing regular file (links followed).
using FileTest = std::function<bool(const std::string&)>;

std::vector<std::string> path_dirs(const std::optional<std::string>& path, const PathRules& rules);
std::vector<std::string> pathext_list(const std::optional<std::string>& pathext);

std::string program_file_name(std::string_view program, const PathRules& rules);
std::optional<std::string> program_dir(std::string_view program, const PathRules& rules);
std::optional<std::string> program_extension(std::string_view program, const PathRules& rules);
ProgramKind program_kind_for_extension(std::string_view lower_ext, std::string path);

ProgramKind locate_program(std::string_view program, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& exts, const PathRules& rules,
                           const FileTest& is_file);

// Resolution with explicit inputs: the values of PATH and PATHEXT (nullopt when unset).
ResolvedProgram resolve_program_with(std::string_view program,
                                     const std::optional<std::string>& path,
                                     const std::optional<std::string>& pathext,
                                     const PathRules& rules, const FileTest& is_file);

// Resolution with this process's environment, the native rules and the real file system
// (on POSIX only executable files count).
ResolvedProgram resolve_program(std::string_view program);

}  // namespace qor::term
