#pragma once
// Who wrote a temporary file, and when a later writer may remove it. A writer killed mid-save
// leaves a whole copy of the file behind (for the node key and the subnet a secret), so saves
// sweep; a home may be shared by processes in other pid namespaces or on other machines, so a
// pid alone proves nothing. A temporary's name carries its writer's pid, start time, pid
// namespace and boot; it is removed when that writer is provably gone, or when it is older than
// any save takes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::store {

// Any temporary this old is abandoned, whoever wrote it: no save takes this long.
inline constexpr std::chrono::minutes ABANDONED_TEMPORARY_AGE{15};

// The writer a temporary's name records.
struct TemporaryWriter {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;    // clock ticks since boot when it started
  std::uint64_t pid_namespace = 0;  // the inode of its /proc/self/ns/pid
  std::string boot;                 // the kernel's boot id, without its dashes
  bool operator==(const TemporaryWriter&) const = default;
};

// This process as a writer; nullopt when /proc does not tell it.
std::optional<TemporaryWriter> this_writer();

// The part of a temporary's name that names its writer: "<pid>.<start ticks>.<pid namespace>.
// <boot id>", or the bare pid when this process cannot be told (a name a sweep then leaves to
// the age rule).
std::string writer_tag();
// The full-form tag of `w`.
std::string format_writer_tag(const TemporaryWriter& w);

// The writer of a tag of the full form; nullopt for anything else (the bare pid of older names,
// an empty tag, text that does not read).
std::optional<TemporaryWriter> parse_writer_tag(std::string_view tag);

// The one rule for every sweep: whether a temporary whose name carried `tag` and that was last
// written at `written` may be removed. Yes when it is older than ABANDONED_TEMPORARY_AGE, or when
// its writer ran in this boot and this pid namespace (as seen through this process's /proc) and
// that pid is gone or names a process started at another time. A writer elsewhere, or one that
// cannot be checked, keeps its temporary until the age rule takes it.
bool temporary_abandoned(std::string_view tag, std::filesystem::file_time_type written);

// Removes the abandoned temporaries in `dir` named "<prefix><tag>.<unique><ending>", where
// `unique` passes `is_unique` (the part each writer makes unique). Names without a tag
// ("<prefix><unique><ending>", the oldest form) count as an empty tag.
void sweep_abandoned_temporaries(const std::filesystem::path& dir, std::string_view prefix,
                                 std::string_view ending,
                                 const std::function<bool(std::string_view)>& is_unique);

}  // namespace qor::store
