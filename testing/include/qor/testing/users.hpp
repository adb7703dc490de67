#pragma once
// Users the tests name: the unprivileged account a test drops to, or names as a stranger.

#include <sys/types.h>

namespace qor::testing {

// The "nobody" account's uid on Debian and most Linux systems.
inline constexpr uid_t NOBODY = 65534;

}  // namespace qor::testing
