#pragma once
// Liveness of a process named by its id, and the reaping step before a probe of a process that
// was just killed.

#include <cstdint>

namespace qor::platform {

// False for 0 and for ids outside the positive pid range. Otherwise true when the process exists
// and has not exited: a process we may not signal counts as alive, a zombie as gone.
bool pid_alive(std::uint32_t pid);

// Collects the exit status of `pid` when it is an exited child of this process, so that a
// liveness probe after a kill sees it gone. A pid in the owned-children registry is left alone:
// its owner waits for it and must get its status.
void reap_process(std::uint32_t pid);

}  // namespace qor::platform
