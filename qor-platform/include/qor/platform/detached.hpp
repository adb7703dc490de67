#pragma once
// Detached threads that are never joined (they end by themselves when their input ends), with a
// handle that can still tell whether the thread has finished.

#include <chrono>
#include <functional>
#include <memory>

namespace qor::platform {

class DetachedThread {
 public:
  struct State;
  DetachedThread() = default;
  explicit DetachedThread(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // False when the thread could not be started (its body never ran).
  bool started() const;
  bool finished() const;
  // Waits at most `timeout` for the body to return; true when it did.
  bool wait_finished(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<State> state_;
};

// Runs `body` on a new detached thread. The body and everything it captured are destroyed on
// that thread before it counts as finished.
DetachedThread start_detached(std::function<void()> body);

// Ends the process with `code` while detached threads may still run: output is flushed (and,
// under the address sanitizer, the leak check made), but no static destructor runs, since a
// thread that touched a destroyed static (an error category, a pool) would crash the exit.
// Under the thread sanitizer the process exits normally, so that its reports still set the
// exit status.
[[noreturn]] void end_process(int code);

}  // namespace qor::platform
