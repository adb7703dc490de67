#pragma once
// SIGTERM, SIGINT and SIGHUP as a request to end that the process waits for, instead of an end on
// the spot: a daemon told to stop that way (a closed terminal among them) still ends its
// sessions' programs and removes its files. Programs it starts afterwards get the default
// handling back at exec.

#include <chrono>
#include <optional>

#include "qor/platform/io_error.hpp"

namespace qor::platform {

class StopSignals {
 public:
  // Installs the handlers for the rest of the process's life; a second call finds them there.
  static IoResult<void> install();
  // The first stop signal that arrived since the install (SIGTERM, SIGINT or SIGHUP), waiting at
  // most `timeout` for one; nullopt when none came. Each signal is handed out once.
  static std::optional<int> wait_for(std::chrono::milliseconds timeout);
};

}  // namespace qor::platform
