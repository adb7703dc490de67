// Console output throughput: a child writes 256 MiB into its console, and we count the bytes that
// reach the session's output callback. The baseline is a bare openpty read loop over the same
// child in the same run: both sides run alternately, and the figures shown are those of the
// round whose session-to-bare ratio is the median.

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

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
  constexpr int ROUNDS = 3;
  std::vector<double> sessions, bares, ratios;
  // Both sides in every round, one right after the other, and the ratio taken within the round,
  // so that a busy moment of the machine weighs on both sides of the ratio it shows up in.
  for (int round = 0; round < ROUNDS; ++round) {
    double b = 0, s = 0;
    if (round % 2 == 0) {
      b = run_bare();
      s = run_session();
    } else {
      s = run_session();
      b = run_bare();
    }
    std::printf("round %d: session %.1f MiB/s, bare loop %.1f MiB/s, ratio %.2f\n", round + 1, s, b,
                b > 0 ? s / b : 0.0);
    sessions.push_back(s);
    bares.push_back(b);
    ratios.push_back(b > 0 ? s / b : 0.0);
  }
  // The round whose ratio is the median, with its own two figures.
  std::vector<int> order(ROUNDS);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return ratios[x] < ratios[y]; });
  const int mid = order[ROUNDS / 2];
  std::printf("pty: %.1f MiB/s; baseline %.1f MiB/s; ratio %.2f\n", sessions[mid], bares[mid],
              ratios[mid]);
  return 0;
}
