// A daemon's start with a journal that has lived long: from the exec of `qor daemon run` to its
// broker's first answered "sessions", for a home whose effect journal holds a million effects
// (a PENDING and a DONE line each), against the same start with no journal at all. The journal
// is read whole before the broker listens, so its reading is what the figure adds. Medians of
// three rounds, the two starts alternating within each.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/start/seedmap.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/testing/temp.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t EFFECTS = 1'000'000;

void write_journal(const fs::path& path) {
  std::string text;
  text.reserve(EFFECTS * 44);
  for (std::uint64_t i = 1; i <= EFFECTS; ++i) {
    text += fmt::format("PENDING 0 {} net-send\n", i);
    text += fmt::format("DONE 0 {}\n", i);
  }
  std::ofstream(path, std::ios::binary) << text;
}

bool answers_sessions() {
  auto name = daemon::broker_endpoint_name();
  if (!name) return false;
  auto c = platform::connect_local_within(*name, 5ms);
  if (!c) return false;
  c->set_read_timeout(20s);
  if (!daemon::send_hello(*c, daemon::Role::Brain)) return false;
  if (!daemon::write_frame(*c, daemon::Envelope::make("sessions"))) return false;
  for (int i = 0; i < 100; ++i) {
    auto e = daemon::read_frame(*c);
    if (!e) return false;
    if (e->kind == "sessions-reply") return true;
  }
  return false;
}

void stop_daemon() {
  auto name = daemon::seed_endpoint_name();
  if (!name) return;
  auto c = platform::connect_local_within(*name, 2000ms);
  if (!c) return;
  c->set_read_timeout(5s);
  if (daemon::send_hello(*c, daemon::Role::Brain))
    if (daemon::write_frame(*c, daemon::Envelope::make("stop"))) (void)daemon::read_frame(*c);
}

// Milliseconds from the exec to the first answer, for the home QOR_HOME names; nothing when
// the daemon did not answer within a minute.
std::optional<double> time_start() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(QOR_CLIENT_PATH, "qor", "daemon", "run", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto t0 = Clock::now();
  std::optional<double> ms;
  while (Clock::now() - t0 < 60s) {
    if (answers_sessions()) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  stop_daemon();
  for (int i = 0; i < 2000; ++i) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) return ms;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  qor::testing::TempDir runtime;
  qor::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  qor::testing::TempDir empty_home, long_home;
  write_journal(long_home.path() / "effects.log");
  std::vector<double> empty, full;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool long_first = (round % 2) == 0;
      const bool with_journal = (k == 0) == long_first;
      qor::testing::ScopedEnv home("QOR_HOME",
                                   (with_journal ? long_home.path() : empty_home.path()).string());
      auto ms = time_start();
      if (!ms) {
        std::fprintf(stderr, "the daemon did not answer within a minute\n");
        return 1;
      }
      (with_journal ? full : empty).push_back(*ms);
      std::printf("round %d: %s journal %.1f ms\n", round + 1, with_journal ? "1M-effect" : "empty",
                  *ms);
    }
  }
  const double f = median(full), e = median(empty);
  std::printf("journal_start: %.1f ms; baseline %.1f ms; ratio %.2f\n", f, e, f / e);
  return 0;
}
