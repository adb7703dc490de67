// A daemon's start with a journal that has lived long: from the exec of `qor daemon run` to its
// broker's first answered "sessions", for a home whose effect journal holds a million effects
// (a PENDING and a DONE line each; `bench_journal_start N` for N effects), against the same
// start with no journal at all. The journal is read whole before the broker listens, so its
// reading is what the figure adds; the daemon's resident memory at that moment shows what the
// keys take. Medians of three rounds, the two starts alternating within each.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

constexpr std::uint64_t DEFAULT_EFFECTS = 1'000'000;

void write_journal(const fs::path& path, std::uint64_t effects) {
  std::ofstream out(path, std::ios::binary);
  std::string text;
  for (std::uint64_t i = 1; i <= effects; ++i) {
    text += fmt::format("PENDING 0 {} net-send\n", i);
    text += fmt::format("DONE 0 {}\n", i);
    if (text.size() >= (1u << 20)) {
      out << text;
      text.clear();
    }
  }
  out << text;
}

// The resident memory of a process in megabytes (10^6 bytes); 0 when it cannot be read.
double rss_mb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024 / 1e6;
  return 0;
}

struct Start {
  double ms = 0;
  double rss = 0;  // MB, once it answered
};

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

// Milliseconds from the exec to the first answer, for the home QOR_HOME names, and the
// daemon's resident memory then; nothing when the daemon did not answer within a minute.
std::optional<Start> time_start() {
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
  std::optional<Start> ms;
  while (Clock::now() - t0 < 60s) {
    if (answers_sessions()) {
      ms = Start{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), rss_mb(pid)};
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

int main(int argc, char** argv) {
  std::uint64_t effects = DEFAULT_EFFECTS;
  if (argc > 1) {
    char* end = nullptr;
    effects = std::strtoull(argv[1], &end, 10);
    if (argc > 2 || end == argv[1] || *end != '\0' || effects == 0) {
      std::fprintf(stderr, "usage: bench_journal_start [EFFECTS]   (default %llu)\n",
                   static_cast<unsigned long long>(DEFAULT_EFFECTS));
      return 2;
    }
  }
  qor::testing::TempDir runtime;
  qor::testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  qor::testing::TempDir empty_home, long_home;
  write_journal(long_home.path() / "effects.log", effects);
  std::vector<double> empty, full, empty_rss, full_rss;
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool long_first = (round % 2) == 0;
      const bool with_journal = (k == 0) == long_first;
      qor::testing::ScopedEnv home("QOR_HOME",
                                   (with_journal ? long_home.path() : empty_home.path()).string());
      auto start = time_start();
      if (!start) {
        std::fprintf(stderr, "the daemon did not answer within a minute\n");
        return 1;
      }
      (with_journal ? full : empty).push_back(start->ms);
      (with_journal ? full_rss : empty_rss).push_back(start->rss);
      std::printf("round %d: %s journal %.1f ms, rss %.1f MB\n", round + 1,
                  with_journal ? fmt::format("{}-effect", effects).c_str() : "empty", start->ms,
                  start->rss);
    }
  }
  const double f = median(full), e = median(empty);
  std::printf(
      "journal_start: %.1f ms; baseline %.1f ms; ratio %.2f; rss %.1f MB; baseline rss %.1f MB\n",
      f, e, f / e, median(full_rss), median(empty_rss));
  return 0;
}
