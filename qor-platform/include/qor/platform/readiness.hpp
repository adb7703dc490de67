// A readiness set: descriptors watched for input by one waiting thread, so that one thread can
// serve many quiet connections. Each descriptor is reported once when input (or its end, or an
// error) waits, and then left out until it is armed again, so exactly one party handles it at a
// time.

#pragma once

#include <chrono>
#include <cstddef>
#include <span>

#include "qor/platform/fd.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::platform {

// Descriptors watched for input, each with a tag given back when it is reported.
class ReadySet {
 public:
  static IoResult<ReadySet> create();

  // Watches `fd`, armed: its first input is reported with `tag`.
  IoResult<void> add(int fd, void* tag);
  // Arms `fd` again after a report; input that came in the meantime is reported at once.
  IoResult<void> rearm(int fd, void* tag);
  // Stops watching `fd`; call it before the descriptor closes.
  void remove(int fd);
  // Waits at most `timeout` for reports and fills `tags` with them; how many came (0 when the
  // time ran out).
  IoResult<std::size_t> wait(std::span<void*> tags, std::chrono::milliseconds timeout);

 private:
  explicit ReadySet(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace qor::platform
