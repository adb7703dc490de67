#pragma once
// Where the home is and how every directory and file of it is named. Everything here is a pure
// computation from the environment and the arguments: nothing is created or checked on disk
// (except the epoch file, which is read). The home is resolved anew on every call.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qor::store {

// Why a path could not be formed: no home, or a name that is not one path component.
struct HomeError {
  enum class Kind { Unresolved, InvalidName };
  Kind kind = Kind::Unresolved;
  std::string detail;

  // Unresolved: "LOCALAPPDATA or USERPROFILE must be set on Windows: {detail}";
  // InvalidName: the detail as given by validate_component.
  std::string message() const;
};

template <class T>
using HomeResult = std::expected<T, HomeError>;

// A name that stands for one directory below the home must be exactly one path component: not
// empty, not "." or "..", and without "/", "\" or NUL. Anything else could reach outside.
std::expected<void, HomeError> validate_component(std::string_view what, std::string_view name);

// QOR_HOME when set and not empty, else default_home_dir().
HomeResult<std::filesystem::path> home_dir();
// LOCALAPPDATA/qor-core when set and not empty; else USERPROFILE/AppData/Local/qor-core when set
// (even empty); else the per-user data directory: XDG_DATA_HOME/qor-core when set and not empty,
// else HOME/.local/share/qor-core.
HomeResult<std::filesystem::path> default_home_dir();

HomeResult<std::filesystem::path> identity_dir();
HomeResult<std::filesystem::path> owlery_dir();
HomeResult<std::filesystem::path> adapters_dir();
HomeResult<std::filesystem::path> epoch_path();
HomeResult<std::filesystem::path> node_key_path();
HomeResult<std::filesystem::path> roster_path();
HomeResult<std::filesystem::path> subnet_path();
HomeResult<std::filesystem::path> peer_addrs_path();
HomeResult<std::filesystem::path> attachment_path();

enum class ChildKind : std::uint8_t { None = 0, Psyche = 1, Numbered = 2 };

ChildKind child_kind(std::string_view name);
std::optional<std::string> child_parent_name(std::string_view name, ChildKind kind);

// The agent's perch directory: base/<name>, or base/<parent>/nested/<name> for a child agent.
HomeResult<std::filesystem::path> perch_dir_in(
    const std::filesystem::path& base, std::string_view name,
    std::optional<std::string_view> parent = std::nullopt);
HomeResult<std::filesystem::path> perch_dir(std::string_view name,
                                            std::optional<std::string_view> parent = std::nullopt);

// base/<owner>/shells and base/<owner>/shells/<shell>; no child rules apply here.
HomeResult<std::filesystem::path> shells_dir(const std::filesystem::path& base,
                                             std::string_view owner);
HomeResult<std::filesystem::path> shell_dir(const std::filesystem::path& base,
                                            std::string_view owner, std::string_view shell);

std::filesystem::path info_json_path(const std::filesystem::path& dir);

// The machine's name: COMPUTERNAME trimmed, else the host name; absent when empty.
std::optional<std::string> machine_name();

// The node's lease epoch as read from disk; a missing or unreadable file, or one that holds no
// plain decimal number, reads as 0.
struct EpochFile {
  std::filesystem::path path;
  std::uint64_t value = 0;

  static EpochFile load();
  static EpochFile load_from(const std::filesystem::path& path);
};

}  // namespace qor::store
