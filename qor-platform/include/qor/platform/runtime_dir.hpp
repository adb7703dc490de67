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

// `$XDG_RUNTIME_DIR/qor` when that variable is set, else `/tmp/qor-UID`. Created mode 0700 when
// missing; refused when it is not a directory, is a symbolic link, belongs to another user or is
// open to group or others.
IoResult<std::filesystem::path> runtime_dir();

}  // namespace qor::platform
