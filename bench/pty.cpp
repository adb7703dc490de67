// Console output throughput: a child writes 256 MiB into its console, and we count the bytes that
// reach the session's output callback. The baseline is a bare openpty read loop over the same
// child in the same run.

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "bare_pty.hpp"
#include "qor/term/pty.hpp"
#include "qor/term/reader.hpp"

namespace {

constexpr std::size_t TOTAL = 256u << 20;
const std::string SCRIPT = "stty raw -echo; head -c " + std::to_string(TOTAL) + " /dev/zero";

using Clock = std::chrono::steady_clock;

double mib_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

double run_session() {
  auto start = Clock::now();
  auto s = qor::term::PtySession::spawn({"/bin/sh", {"-c", SCRIPT}, std::nullopt, {}}, {24, 80});
  if (!s) {
    std::fprintf(stderr, "spawn: %s\n", s.error().message().c_str());
    return 0;
  }
  auto got = std::make_shared<std::atomic<std::size_t>>(0);
  auto h = qor::term::start_output_reader(
      **s, [got](std::string_view c) { got->fetch_add(c.size(), std::memory_order_relaxed); });
  (void)(*s)->wait();
  h->wait_finished(std::chrono::minutes(1));
  auto took = Clock::now() - start;
  if (*got < TOTAL) std::fprintf(stderr, "session: only %zu bytes\n", got->load());
  return mib_per_s(*got, took);
}

double run_bare() {
  Clock::duration took{};
  auto got = bench::bare_pty_read(SCRIPT, took);
  if (got < TOTAL) std::fprintf(stderr, "bare: only %zu bytes\n", got);
  return mib_per_s(got, took);
}

}  // namespace

int main() {
  double best_session = 0, best_bare = 0;
  // Alternate the two so that a busy moment of the machine does not favour either side.
  for (int round = 0; round < 3; ++round) {
    double b = run_bare();
    double s = run_session();
    std::printf("round %d: session %.1f MiB/s, bare loop %.1f MiB/s\n", round + 1, s, b);
    best_session = std::max(best_session, s);
    best_bare = std::max(best_bare, b);
  }
  std::printf("pty: %.1f MiB/s; baseline %.1f MiB/s; ratio %.2f\n", best_session, best_bare,
              best_bare > 0 ? best_session / best_bare : 0.0);
  return 0;
}
