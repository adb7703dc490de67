// The shell host's side of a shell's live link: the link token and the pid files in the shell's
// directory, the kill of the shell's process tree and of its waker, the drive hub's clear, and
// the link break that takes a shell down, after which its tunnel no longer resolves.

#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/daemon/shell/shellchan.hpp"
#include "qor/platform/io_error.hpp"
#include "qor/runtime/manifest.hpp"

namespace qor::daemon {

inline constexpr std::string_view LINK_TOKEN_FILE = "link.token";
inline constexpr std::string_view SHELL_PID_FILE = "shell.pid";
inline constexpr std::string_view WAKER_PID_FILE = "waker.pid";

// At most this much of link.token is read; a longer file holds no token.
inline constexpr std::size_t MAX_LINK_TOKEN_FILE = 4096;

// The trimmed token of dir/link.token; nothing when the file is missing, unreadable, longer
// than MAX_LINK_TOKEN_FILE or blank.
std::optional<std::string> read_link_token(const std::filesystem::path& dir);

// At most `limit` + 1 bytes of a file, so a caller can tell a file longer than `limit`.
platform::IoResult<std::string> read_bounded_file(const std::filesystem::path& path,
                                                  std::size_t limit);

// A pid file's process id: decimal digits only (surrounding blanks aside), fitting 32 bits, not
// 0. Nothing for anything else; a file that exists but cannot be read is an error.
platform::IoResult<std::optional<std::uint32_t>> read_pid_file(const std::filesystem::path& path);

// ---- Kills.

// What the break saw of a process named by a pid file when it began, and why it may be
// signalled: of our uid, not pid 1, this process or an ancestor, started no later than its pid
// file was last written, and of the start time recorded beside the pid file when there is one.
struct ShellProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  // The shell's own session (it was started with setsid), when it leads one.
  bool leads_session = false;
};

// The process of a pid file checked as above; nothing (and one diagnostic line naming why) when
// it may not be signalled, nothing and no line when it does not run.
std::optional<ShellProcess> verify_pid_target(const std::filesystem::path& pid_file,
                                              std::uint32_t pid);

// Kills the verified process's tree: itself (its start time checked again), its descendants of
// our uid, and, when it leads its own session, the members of that session that started after
// it. Runs whether or not the process itself still lives.
void kill_process_tree(const ShellProcess& target);

// Reads dir/shell.pid afresh and kills that tree, but only when it still names `seen`; a pid
// file that cannot be read is returned.
platform::IoResult<void> kill_shell_process(const std::filesystem::path& dir,
                                            const std::optional<ShellProcess>& seen);

// Kills the waker of dir/waker.pid when it runs and passes the checks, then deletes the file.
// Running as root, a root-owned waker is taken only when it is a descendant of `shell` or a
// member of the session the shell leads.
void stop_waker(const std::filesystem::path& dir,
                const std::optional<ShellProcess>& shell = std::nullopt);

// Sends "drive_clear" {owner, shell_id} on a fresh connection to the drive pipe; reads nothing.
platform::IoResult<void> send_drive_clear(std::string_view endpoint, std::string_view owner,
                                          std::string_view shell_id);

// ---- Link break.

// Steps of the break that tests replace: the clock and the sleep of its waits, the spool
// delivery, and the pipes the clears go to.
struct BreakLinkOptions {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // deliver_shell_spool with `delivery` when empty.
  std::function<std::expected<std::size_t, std::string>(const std::filesystem::path&,
                                                        std::string_view, std::string_view)>
      deliver;
  DeliveryOptions delivery;
  // The home's drive and tunnel pipes when absent.
  std::optional<std::string> drive_endpoint;
  std::optional<std::string> tunnel_endpoint;
};

inline constexpr std::chrono::milliseconds BREAK_POLL{50};
inline constexpr int BREAK_EXIT_PROBES = 40;

// The close wait's deadline: now + timeout, held at the clock's end instead of overflowing.
std::chrono::steady_clock::time_point saturated_deadline(std::chrono::steady_clock::time_point now,
                                                         std::uint64_t timeout_ms);

// Takes the shell down: close notice and close wait for a live shell, kills of its tree and its
// waker, deletion of shell.pid and link.token, drive and tunnel clears, then the record: true when
// marked "offline", false when an ephemeral shell's directory was removed, or the error text.
std::expected<bool, std::string> break_link(const std::filesystem::path& base,
                                            std::string_view owner, std::string_view shell_id,
                                            const runtime::Shell* shell,
                                            const BreakLinkOptions& options = {});

}  // namespace qor::daemon
