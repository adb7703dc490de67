// The cost of one short client call: `qor version` started, run and reaped (fork, exec, wait),
// against the same for a minimal C++ program that prints one line through std::cout. The two
// alternate within each round (which goes first alternates too), so a change in the machine's
// load falls on both; the figures are medians of each side.
//
// Usage: bench_start [ROUNDS]   (default 400)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_start: %s\n", what.c_str());
  std::exit(1);
}

// Milliseconds from fork to the reaped exit of `argv`, its output discarded.
double run_once(const std::vector<const char*>& argv, int null) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(null, 1);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("waitpid failed");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(std::string(argv[0]) + " did not exit 0");
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 400;
  if (rounds <= 0) die("ROUNDS must be positive");
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) die("cannot open /dev/null");
  const std::vector<const char*> client{QOR_CLIENT_PATH, "version", nullptr};
  const std::vector<const char*> baseline{QOR_START_BASELINE_PATH, nullptr};
  // A few unmeasured runs first, so both start from a warm page cache.
  for (int i = 0; i < 5; ++i) run_once(client, null), run_once(baseline, null);
  std::vector<double> mine, base;
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      mine.push_back(run_once(client, null));
      base.push_back(run_once(baseline, null));
    } else {
      base.push_back(run_once(baseline, null));
      mine.push_back(run_once(client, null));
    }
  }
  const double m = median(mine), b = median(base);
  std::printf("start: %.3f ms; baseline %.3f ms; ratio %.2f\n", m, b, m / b);
  return 0;
}
