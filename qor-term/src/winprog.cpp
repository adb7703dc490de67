// Resolving a spawn request's program: the search of its own directory or PATH (with PATHEXT on
// Windows) and the interpreters for command and PowerShell scripts, over either platform's rules.

#include "qor/term/winprog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "qor/platform/env.hpp"
#include "qor/platform/text.hpp"

namespace qor::term {
namespace {

using platform::ascii_lower;
using platform::trim_blanks;

// Finds the last of any name separator, or npos for a bare name. program_file_name and program_dir
// both cut at this index, so the two parts always belong together.
std::size_t last_separator(std::string_view program, const PathRules& rules) {
  return program.find_last_of(rules.name_separators);
}

std::string join(const std::string& dir, std::string_view name, const PathRules& rules) {
  // An empty PATH entry leaves the bare name, which the file test then takes relative to the
  // current directory. Returning here also keeps out.back() below from being called on an empty
  // string.
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (rules.name_separators.find(out.back()) == std::string_view::npos)
    out.push_back(rules.join_separator);
  out.append(name);
  return out;
}

// Decides whether an extension already settles the program. Under rules without
// any_extension_skips_search only cmd, bat and ps1 do; "tool.exe" is still searched for.
bool skips_search(const ProgramKind& kind, const PathRules& rules) {
  return rules.any_extension_skips_search || kind.tag != ProgramKind::Tag::Native;
}

}  // namespace

const PathRules& native_path_rules() {
#ifdef _WIN32
  return WINDOWS_PATH_RULES;
#else
  return POSIX_PATH_RULES;
#endif
}

// An unset path gives no directories, but a set and empty one gives a single empty entry. With ':'
// as separator, "a::b" gives "a", "" and "b". Quotes are dropped, and a separator between them is
// kept as part of the name.
std::vector<std::string> path_dirs(const std::optional<std::string>& path, const PathRules& rules) {
  std::vector<std::string> dirs;
  if (!path) return dirs;
  std::string current;
  bool quoted = false;
  for (char c : *path) {
    if (rules.list_quotes && c == '"') {
      quoted = !quoted;
    } else if (c == rules.list_separator && !quoted) {
      dirs.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next entry is
      // gathered.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  dirs.push_back(std::move(current));
  return dirs;
}

// The default list stands in only for an unset value; a set but empty one gives no extensions.
// "EXE; .Bat;" becomes ".EXE" and ".Bat", in that order and with case kept.
std::vector<std::string> pathext_list(const std::optional<std::string>& pathext) {
  std::string_view value = pathext ? std::string_view(*pathext) : ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  while (true) {
    auto semi = value.find(';');
    std::string_view piece = trim_blanks(value.substr(0, semi));
    if (!piece.empty()) {
      // Appends, not `"." + std::string(piece)`: GCC 12 at -O3 reports a false overlap there.
      std::string ext;
      if (piece.front() != '.') ext.push_back('.');
      ext.append(piece);
      out.push_back(std::move(ext));
    }
    if (semi == std::string_view::npos) break;
    value.remove_prefix(semi + 1);
  }
  return out;
}

std::string program_file_name(std::string_view program, const PathRules& rules) {
  auto sep = last_separator(program, rules);
  return std::string(sep == std::string_view::npos ? program : program.substr(sep + 1));
}

std::optional<std::string> program_dir(std::string_view program, const PathRules& rules) {
  auto sep = last_separator(program, rules);
  // Having no separator is told apart by nullopt, since locate_program searches the path
  // directories only in that case.
  if (sep == std::string_view::npos) return std::nullopt;
  return std::string(program.substr(0, sep));
}

std::optional<std::string> program_extension(std::string_view program, const PathRules& rules) {
  std::string name = program_file_name(program, rules);
  auto dot = name.rfind('.');
  // Only the file name is looked at, so "a.b/tool" has no extension, nor does ".profile", whose
  // one dot leads. "tool." has an empty one, which is not the same as none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return ascii_lower(std::string_view(name).substr(dot + 1));
}

// Compares exactly, so the extension must already be in lower case. Anything unknown, the empty
// string included, counts as Native.
ProgramKind program_kind_for_extension(std::string_view lower_ext, std::string path) {
  if (lower_ext == "cmd" || lower_ext == "bat")
    return {ProgramKind::Tag::CmdScript, std::move(path)};
  if (lower_ext == "ps1") return {ProgramKind::Tag::PowerShellScript, std::move(path)};
  return {ProgramKind::Tag::Native, std::move(path)};
}

ProgramKind locate_program(std::string_view program, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& exts, const PathRules& rules,
                           const FileTest& is_file) {
  if (auto ext = program_extension(program, rules)) {
    ProgramKind kind = program_kind_for_extension(*ext, std::string(program));
    // Returned as given, without asking is_file whether it exists.
    if (skips_search(kind, rules)) return kind;
  }
  const std::string name = program_file_name(program, rules);
  const std::optional<std::string> own_dir = program_dir(program, rules);
  const std::vector<std::string> search = own_dir ? std::vector<std::string>{*own_dir} : dirs;
  // Directories come before extensions: any match in an earlier directory beats every match in a
  // later one, and the order of exts decides only within one directory.
  for (const auto& dir : search) {
    for (const auto& ext : exts) {
      // The extension is added even to a name that has one: "tool.exe" is tried as "tool.exe.COM"
      // first, and under its own name only further down.
      std::string candidate = join(dir, name + ext, rules);
      if (!is_file(candidate)) continue;
      auto e = program_extension(name + ext, rules);
      return program_kind_for_extension(e ? *e : std::string(), std::move(candidate));
    }
  }
  // A program with its own directory is never looked for on the path.
  if (own_dir) {
    if (is_file(std::string(program))) return {ProgramKind::Tag::Native, std::string(program)};
    return {};
  }
  // Exact names come after the extensions of all directories, so "tool.cmd" in the last one beats
  // a plain "tool" in the first.
  for (const auto& dir : dirs) {
    std::string candidate = join(dir, name, rules);
    if (is_file(candidate)) return {ProgramKind::Tag::Native, std::move(candidate)};
  }
  return {};
}

ResolvedProgram resolve_program_with(std::string_view program,
                                     const std::optional<std::string>& path,
                                     const std::optional<std::string>& pathext,
                                     const PathRules& rules, const FileTest& is_file) {
  std::vector<std::string> dirs = path_dirs(path, rules);
  // An empty list turns off the extension pass in locate_program, leaving only exact names.
  std::vector<std::string> exts =
      rules.use_pathext ? pathext_list(pathext) : std::vector<std::string>{};
  ProgramKind kind = locate_program(program, dirs, exts, rules, is_file);
  switch (kind.tag) {
    case ProgramKind::Tag::Native:
      return {kind.path, {}};
    case ProgramKind::Tag::CmdScript:
      return {"cmd.exe", {"/d", "/c", kind.path}};
    case ProgramKind::Tag::PowerShellScript:
      return {"powershell.exe", {"-NoProfile", "-File", kind.path}};
    case ProgramKind::Tag::NotFound:
      break;
  }
  // The name goes back unchanged, so the result itself does not tell that nothing was found.
  return {std::string(program), {}};
}

ResolvedProgram resolve_program(std::string_view program) {
  const PathRules& rules = native_path_rules();
  FileTest is_file = [&rules](const std::string& p) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes while a directory does not.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Without PATHEXT rules the file must also be executable; one that is not is passed over and
    // the search goes on to the next directory.
    return rules.use_pathext || ::access(p.c_str(), X_OK) == 0;
  };
  return resolve_program_with(program, platform::env_var("PATH"), platform::env_var("PATHEXT"),
                              rules, is_file);
}

}  // namespace qor::term
