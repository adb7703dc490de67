#include "qor/platform/pty.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qor::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the master until `marker` has arrived (or 20 s passed); gives what was read.
std::string read_until(int master, const std::string& marker) {
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (out.find(marker) == std::string::npos && Clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The fields of /proc/PID/stat after the command name, from the state on (index 0 = state).
std::vector<long long> stat_fields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<long long> out;
  auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 2));
  std::string state;
  rest >> state;
  out.push_back(0);
  long long v;
  while (rest >> v) out.push_back(v);
  return out;
}

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  return "";
}

std::string link_of(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// /proc/PID/stat's tty_nr: the kernel's encoding of the terminal's device number.
long long tty_nr_of(dev_t dev) {
  const auto maj = static_cast<long long>(major(dev)), min = static_cast<long long>(minor(dev));
  return (min & 0xff) | (maj << 8) | ((min & ~0xffLL) << 12);
}

TEST(SpawnOnPty, the_program_leads_a_new_session_with_the_console_as_controlling_terminal) {
  auto pair = open_pty(24, 80);
  ASSERT_TRUE(pair) << pair.error().message();
  struct stat st {};
  ASSERT_EQ(::fstat(pair->slave.get(), &st), 0);
  char name[128];
  ASSERT_EQ(::ttyname_r(pair->slave.get(), name, sizeof name), 0);

  ProcessSpec spec;
  spec.program = "/bin/sh";
  // /dev/tty opens only for a process that has a controlling terminal.
  spec.args = {"-c", "exec 3</dev/tty && echo TTY-OK; read x"};
  auto child = spawn_on_pty(pair->slave.get(), spec);
  ASSERT_TRUE(child) << child.error().message();
  pair->slave.reset();
  const pid_t pid = child->pid();
  EXPECT_NE(read_until(pair->master.get(), "TTY-OK").find("TTY-OK"), std::string::npos);

  auto f = stat_fields(pid);
  ASSERT_GE(f.size(), 6u);
  EXPECT_EQ(f[2], pid) << "process group";
  EXPECT_EQ(f[3], pid) << "session";
  EXPECT_EQ(f[4], tty_nr_of(st.st_rdev)) << "controlling terminal";
  EXPECT_EQ(f[5], pid) << "the terminal's foreground group";
  for (int fd = 0; fd < 3; ++fd)
    EXPECT_EQ(link_of("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), name) << fd;

  ASSERT_TRUE(write_pty(pair->master.get(), "\n", 1));
  EXPECT_EQ(child->wait().value_or(999), 0u);
}

// Whatever this thread blocks and the process ignores, the program starts with every signal at
// its default and none blocked, on a console or not.
TEST(SpawnOnPty, the_program_starts_with_default_signals_and_an_empty_mask) {
  struct sigaction ign {
  }, old_pipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t usr, old_mask;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr, &old_mask);
  for (bool on_tty : {false, true}) {
    SCOPED_TRACE(on_tty ? "on a console" : "plain");
    auto pair = open_pty(24, 80);
    ASSERT_TRUE(pair);
    ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    // posix_spawn returns after the exec, so /proc shows the program's own state.
    auto child = on_tty ? spawn_on_pty(pair->slave.get(), spec) : spawn_process(spec);
    ASSERT_TRUE(child) << child.error().message();
    const pid_t pid = child->pid();
    EXPECT_EQ(status_line(pid, "SigIgn"), "\t0000000000000000");
    EXPECT_EQ(status_line(pid, "SigBlk"), "\t0000000000000000");
    child->killer().kill();
    EXPECT_EQ(child->wait().value_or(0), 128u + SIGKILL);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

}  // namespace
}  // namespace qor::platform
