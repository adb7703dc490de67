#pragma once
// A shell's record, "info.json" in its shell directory (owlery/<owner>/shells/<shell>), written
// pretty. Readers never fail: anything but a readable record of type "Shell" is no shell.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/platform/io_error.hpp"
#include "qor/platform/liveness.hpp"
#include "qor/proto/record.hpp"

namespace qor::store {

struct ShellInfo {
  std::string type;
  std::string owner;
  std::string adapter_name;
  std::string status;
  std::optional<std::string> alias;

  friend bool operator==(const ShellInfo&, const ShellInfo&) = default;
};

struct ShellInfoError {
  enum class Kind { AliasTaken, NotFound, Io };
  Kind kind = Kind::Io;
  std::string name;
  platform::IoError io;

  // The variant and its value: AliasTaken("x"), NotFound("x"), Io(Os { code: 13, kind:
  // PermissionDenied, message: "..." }).
  std::string message() const;
};

// (directory name, record)
using ShellEntry = std::pair<std::string, ShellInfo>;

std::optional<ShellInfo> read_shell_info(const std::filesystem::path& dir);
// Creates dir when needed, then replaces dir/info.json.
platform::IoResult<void> write_shell_info(const std::filesystem::path& dir, const ShellInfo& info);
// Every shell record of the owner, sorted by directory name; symbolic links are skipped.
std::vector<ShellEntry> list_shells(const std::filesystem::path& base, std::string_view owner);
// The shell whose directory is `name`, else the first (in name order) whose alias is `name`.
std::optional<ShellEntry> resolve_shell(const std::filesystem::path& base, std::string_view owner,
                                        std::string_view name);
// Resolves `name`, deletes that shell's whole directory and returns its directory name. Owner
// and name must each be one path component, so the deletion never leaves the owner's shells.
// Io when nothing was deleted (the directory went away between the lookup and the deletion).
// A shell whose record is missing is matched by alias: when the caller means one directory, it
// uses remove_shell_dir.
std::expected<std::string, ShellInfoError> remove_shell(const std::filesystem::path& base,
                                                        std::string_view owner,
                                                        std::string_view name);
// Deletes the directory base/<owner>/shells/<shell_id> whole, whatever its record holds, and
// never looks at aliases: the link break tearing down its own shell removes exactly that shell.
// NotFound(shell_id) when there is no such directory (a symbolic link is none); Io when a
// component is not one path component or the deletion fails or deletes nothing.
std::expected<void, ShellInfoError> remove_shell_dir(const std::filesystem::path& base,
                                                     std::string_view owner,
                                                     std::string_view shell_id);

using platform::pid_alive;
using platform::reap_process;

}  // namespace qor::store

template <>
struct qor::json::Record<qor::store::ShellInfo> {
  using R = qor::store::ShellInfo;
  static constexpr auto desc =
      record<R>("ShellInfo", field("type", &R::type), field("owner", &R::owner),
                field("adapter_name", &R::adapter_name), field("status", &R::status),
                field("alias", &R::alias).omit_if_none());
};
