#pragma once
// The per-user runtime directory that holds the local sockets (in place of the named-pipe
// namespace) and other small per-user runtime records.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "qor/platform/io_error.hpp"

namespace qor::platform {

// The uid whose runtime directory and servers this process uses: our own, or, when running as
// root under sudo, the invoking user's (SUDO_UID), so an elevated client finds the user's daemon.
uid_t effective_user_uid();
// SUDO_UID/SUDO_GID when running as root under sudo.
std::optional<uid_t> sudo_uid();
std::optional<gid_t> sudo_gid();

// Where the runtime directory of the effective user (UID) lies, so that every process of one
// user finds the same one however it was started: `$XDG_RUNTIME_DIR/qor` when that variable
// names a directory of UID's, else `/run/user/UID/qor` when that directory exists and is UID's,
// else `/tmp/qor-UID`. Under sudo UID is SUDO_UID, so root's own XDG_RUNTIME_DIR never counts.
// Outside sudo, an XDG_RUNTIME_DIR that is set and does not count is named once per process (and
// value) in a "RUNTIME_DIR:" line with the directory used instead.
std::filesystem::path runtime_dir_path();

// runtime_dir_path(), created mode 0700 when missing; refused when it is not a directory, is a
// symbolic link, belongs to another user or is open to group or others.
IoResult<std::filesystem::path> runtime_dir();

// The per-user data directory (in place of LOCALAPPDATA): `$XDG_DATA_HOME`, else
// `$HOME/.local/share`. Under sudo it is that of SUDO_UID from the password database
// (`HOME/.local/share` of that account), root's own variables ignored, as the user's own
// processes (and the de-elevated daemon, started with the account's HOME) resolve it.
std::optional<std::filesystem::path> per_user_data_dir();

}  // namespace qor::platform
