#include "qor/platform/detached.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace qor::platform {
namespace {

using namespace std::chrono_literals;

// A static with a destructor that a detached thread keeps using: if it is destroyed while the
// thread runs, the thread sees it and the process aborts.
struct Watched {
  std::atomic<bool> alive{true};
  // The pause gives the thread time to see it, as a slower exit would.
  ~Watched() {
    alive = false;
    std::this_thread::sleep_for(100ms);
  }
};
Watched& watched() {
  static Watched w;
  return w;
}

// Runs `end` in a child whose detached thread checks the static without pause; the child's
// exit status (128 + signal for a signal).
int child_status(void (*end)(int)) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)watched();
    auto t = start_detached([] {
      for (;;)
        if (!watched().alive) std::abort();
    });
    std::this_thread::sleep_for(20ms);
    end(7);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(EndProcess, ends_with_its_code_and_destroys_no_static_under_a_running_thread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the thread sanitizer the process exits normally, for its reports";
#endif
  for (int i = 0; i < 5; ++i) EXPECT_EQ(child_status(end_process), 7) << "round " << i;
}

// The hazard itself: a normal exit destroys the static while the thread still reads it.
TEST(EndProcess, a_normal_exit_under_a_running_thread_destroys_what_it_uses) {
  int aborted = 0;
  for (int i = 0; i < 5; ++i)
    aborted += child_status([](int code) { std::exit(code); }) == 128 + SIGABRT;
  EXPECT_GT(aborted, 0);
}

}  // namespace
}  // namespace qor::platform
