#pragma once
// Whole-file replacement: the new bytes go to a temporary file of their own beside the target
// ("<name>.tmp.<writer>." and a unique suffix, the writer as temporary.hpp names it), reach the
// disk, and are renamed over the target, so a reader or a restart sees the old file or the new
// one, never a mixture or an empty file. Two writers of one target at once each rename a whole
// file; the last rename wins. Each save first removes the temporaries of its target whose
// writers are gone (killed mid-save).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "qor/platform/io_error.hpp"

namespace qor::store {

inline constexpr int RENAME_ATTEMPTS = 10;

// Writes `bytes` to `target` atomically with file mode `mode` (0600 for secrets). The target's
// directory must exist.
platform::IoResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                      mode_t mode = 0644);

// Renames `from` over `to`, retrying transient failures up to 10 attempts with sleeps of
// min(2 x attempt, 50) ms between them.
platform::IoResult<void> rename_with_retry(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// True for a failed rename worth retrying: the target is busy (EBUSY, ETXTBSY), or, for an
// error without an OS code, permission denied.
bool is_transient_rename_error(const platform::IoError& e);

// The retry loop with its rename and sleep injected, so the schedule can be tested.
using RenameFn = std::function<platform::IoResult<void>(const std::filesystem::path&,
                                                        const std::filesystem::path&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
platform::IoResult<void> rename_with_retry_using(const std::filesystem::path& from,
                                                 const std::filesystem::path& to,
                                                 const RenameFn& rename, const SleepFn& sleep);

// The stem of the temporary files write_atomic uses for `target` ("<name>.tmp"); each write
// adds its writer and a unique suffix to it.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

}  // namespace qor::store
