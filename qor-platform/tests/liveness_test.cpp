#include "qor/platform/liveness.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qor/platform/children.hpp"

namespace qor::platform {
namespace {

// A child that exits at once; the caller decides whether and when it is reaped.
pid_t exited_child() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(3);
  return pid;
}

// Waits until the child has exited without reaping it.
void wait_exited(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(PidAlive, ids_that_name_no_single_process_are_not_alive) {
  EXPECT_FALSE(pid_alive(0));
  // As pid_t these would be -1 (every process) and a process group: never probed.
  EXPECT_FALSE(pid_alive(0xFFFFFFFFu));
  EXPECT_FALSE(pid_alive(0x80000001u));
}

TEST(PidAlive, running_processes_are_alive_even_when_we_may_not_signal_them) {
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
  // Process 1 belongs to another user in most setups (EPERM), or to us in a container: alive
  // either way.
  EXPECT_TRUE(pid_alive(1));
}

TEST(PidAlive, a_zombie_is_gone_and_reaping_removes_it) {
  pid_t pid = exited_child();
  ASSERT_GT(pid, 0);
  wait_exited(pid);
  EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(pid)));
  reap_process(static_cast<std::uint32_t>(pid));
  // Reaped: the id no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(pid_alive(static_cast<std::uint32_t>(pid)));
}

TEST(ReapProcess, never_takes_the_status_of_an_owned_child) {
  pid_t pid = exited_child();
  ASSERT_GT(pid, 0);
  register_owned_child(pid);
  wait_exited(pid);
  reap_process(static_cast<std::uint32_t>(pid));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid) << "the owner must still get the exit status";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  unregister_owned_child(pid);
}

TEST(ReapProcess, leaves_a_running_child_running) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  reap_process(static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(pid)));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace qor::platform
