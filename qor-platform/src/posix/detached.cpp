// Detached threads on Linux, each with a shared state that tells whether its body has finished
// and can be waited on within a bound, and the process end that runs the sanitizer's exit checks.

#include "qor/platform/detached.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

namespace qor::platform {

struct DetachedThread::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = true;
  bool done = false;
  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    cv.notify_all();
  }
};

bool DetachedThread::started() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

bool DetachedThread::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

bool DetachedThread::wait_finished(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

DetachedThread start_detached(std::function<void()> body) {
  auto state = std::make_shared<DetachedThread::State>();
  auto holder = std::make_shared<std::function<void()>>(std::move(body));
  try {
    std::thread([state, holder]() mutable {
      (*holder)();
      *holder = nullptr;
      holder.reset();
      state->finish();
    }).detach();
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(state->mutex);
      state->started = false;
    }
    *holder = nullptr;
    state->finish();
  }
  return DetachedThread(state);
}

void end_process(int code) {
  std::fflush(nullptr);
#if defined(__SANITIZE_THREAD__)
  std::exit(code);
#else
#if defined(__SANITIZE_ADDRESS__)
  // What the sanitizer's own exit hook would have done; a leak ends the process with its status.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
#endif
}

}  // namespace qor::platform
