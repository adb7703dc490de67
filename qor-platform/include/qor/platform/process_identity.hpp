#pragma once
// Process identity from /proc and the tree kill that stands in for `taskkill /PID N [/T] /F`.
// A pid alone does not name a process for long (pids are reused), so a pid is only signalled
// together with what makes it the process we mean: its start time (clock ticks since boot) and
// the checks its caller gives.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qor/platform/io_error.hpp"

namespace qor::platform {

// What /proc tells of one process.
struct ProcessIdentity {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';  // the state letter: 'Z' for a zombie
  // Field 22 of /proc/PID/stat: clock ticks since boot when the process started.
  std::uint64_t start_ticks = 0;
  uid_t uid = 0;  // the real uid
};

// The identity of `pid`; IoKind::NotFound when no such process exists.
IoResult<ProcessIdentity> read_process_identity(pid_t pid);

// The parsing step of read_process_identity for the text of /proc/PID/stat (the command name in
// parentheses may itself hold spaces and parentheses).
IoResult<ProcessIdentity> parse_proc_stat(std::string_view text);

// A small file read whole with plain reads (a /proc entry whose process may exit meanwhile);
// nullopt when it cannot be opened or read, or passes 1 MiB.
std::optional<std::string> read_small_file(const std::string& path);

// Every process /proc lists now (those that vanish while being read are left out).
std::vector<ProcessIdentity> list_processes();
// The processes whose parent is `pid`.
std::vector<pid_t> child_pids(pid_t pid);
// Children, their children and so on, parents before their children.
std::vector<pid_t> descendant_pids(pid_t pid);

// The processes of the session `sid` (zombies left out); the members' identities carry no uid.
std::vector<pid_t> session_pids(pid_t sid);
std::vector<ProcessIdentity> session_members(pid_t sid);

// Whether `pid` is this process or one of its ancestors.
bool is_self_or_ancestor(pid_t pid);

// The record of a process's start time beside its pid file: "<pid file>.start", holding the
// decimal clock ticks and nothing else.
std::filesystem::path start_record_path(const std::filesystem::path& pid_file);
// Writes the record whole (a temporary file renamed over it).
IoResult<void> write_start_record(const std::filesystem::path& pid_file, std::uint64_t ticks);
// The recorded ticks; nullopt when there is no record, IoKind::InvalidData when it holds
// anything but decimal digits.
IoResult<std::optional<std::uint64_t>> read_start_record(const std::filesystem::path& pid_file);

// Decides whether a process found for a kill may be signalled.
using KillCheck = std::function<bool(const ProcessIdentity&)>;

// The checks every kill needs: not pid 0 or 1, not this process or an ancestor, real uid equal
// to `uid`, not a zombie, and, when given, the start time the caller recorded.
bool safe_kill_target(const ProcessIdentity& p, uid_t uid,
                      std::optional<std::uint64_t> start_ticks = std::nullopt);

// What a kill did.
struct KillReport {
  std::vector<pid_t> killed;   // sent SIGKILL
  std::vector<pid_t> refused;  // found but failed the check, never signalled
};

// SIGKILL of `root` and, with `tree`, of its descendants. The root and every descendant are
// signalled only when `allow` accepts them (read afresh just before the signal, with the start
// time re-checked, so a pid reused meanwhile is never hit). For a tree the root and then each
// accepted descendant are stopped first (SIGSTOP) and the descendants collected again until no
// new one appears, so nothing forks out of reach; then all are killed and sent SIGCONT.
// A root that does not exist fails with IoKind::NotFound; one that `allow` refuses with
// IoKind::PermissionDenied, and nothing is signalled.
IoResult<KillReport> kill_process_tree(pid_t root, bool tree, const KillCheck& allow);

// The arguments of the Windows tree kill: "/PID", pid, then "/T" for a tree, then "/F".
std::vector<std::string> taskkill_args(std::uint32_t pid, bool tree);

}  // namespace qor::platform
