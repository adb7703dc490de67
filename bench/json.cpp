// The strict reader on a frame body of many small elements: a 16 MiB envelope whose payload is an
// array of tiny arrays, decoded and dropped as a frame reader does, beside an envelope of the
// same size holding one long string (the reader's floor: a scan of the bytes). Both are
// measured alternately in the same run; figures are MB/s of body text, median of the rounds.
// CPU time and minor page faults per envelope are printed too, since the value tree's memory is
// what a small-element frame costs.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qor/daemon/ipc/frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qor;

constexpr std::size_t BODY = daemon::MAX_FRAME_LEN - 64;
constexpr int ROUNDS = 5;

std::string envelope_around(const std::string& payload) {
  return "{\"protocol_version\":1,\"kind\":\"bulk\",\"payload\":" + payload + "}";
}

// [[0],[1],...,[9],[0],...]: about four bytes per element, two allocations per element.
std::string tiny_arrays() {
  std::string p = "[";
  std::size_t i = 0;
  while (p.size() + 64 < BODY) {
    p += '[';
    p += static_cast<char>('0' + i++ % 10);
    p += "],";
  }
  p += "[0]]";
  return envelope_around(p);
}

std::string long_string(std::size_t size) {
  std::string p = "\"";
  p.append(size - envelope_around("\"\"").size(), 'a');
  p += '"';
  return envelope_around(p);
}

struct Sample {
  double mb_per_s = 0;
  double cpu_ms = 0;
  long faults = 0;
  double drop_ms = 0;  // of the wall time, what dropping the decoded value took
};

double cpu_seconds(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

std::size_t sink = 0;

// Resident size of this process in MB (0 where /proc is absent).
double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

Sample decode_once(const std::string& body) {
  rusage u0{}, u1{};
  getrusage(RUSAGE_SELF, &u0);
  auto t0 = Clock::now();
  Clock::time_point t1;
  {
    auto env = daemon::decode_envelope(body);
    if (!env) {
      std::fprintf(stderr, "bench_json: %s\n", env.error().c_str());
      std::exit(1);
    }
    sink += env->payload.size();
    t1 = Clock::now();
  }  // dropped here, as a reader drops a frame it has handled
  auto t2 = Clock::now();
  double secs = std::chrono::duration<double>(t2 - t0).count();
  getrusage(RUSAGE_SELF, &u1);
  return {static_cast<double>(body.size()) / 1e6 / secs, (cpu_seconds(u1) - cpu_seconds(u0)) * 1e3,
          u1.ru_minflt - u0.ru_minflt, std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

Sample median(std::vector<Sample> v) {
  auto mid = [&](auto key) {
    std::vector<double> xs;
    for (const auto& s : v) xs.push_back(key(s));
    std::nth_element(xs.begin(), xs.begin() + xs.size() / 2, xs.end());
    return xs[xs.size() / 2];
  };
  return {mid([](const Sample& s) { return s.mb_per_s; }),
          mid([](const Sample& s) { return s.cpu_ms; }),
          static_cast<long>(mid([](const Sample& s) { return static_cast<double>(s.faults); })),
          mid([](const Sample& s) { return s.drop_ms; })};
}

}  // namespace

int main() {
  const std::string small = tiny_arrays();
  const std::string flat = long_string(small.size());
  // The first decode in a process meets a heap that has never grown this far.
  Sample cold = decode_once(small);
  decode_once(flat);
  const double resident_first = resident_mb();
  std::vector<Sample> smalls, flats;
  for (int r = 0; r < ROUNDS; ++r) {
    flats.push_back(decode_once(flat));
    smalls.push_back(decode_once(small));
  }
  const double resident_last = resident_mb();
  Sample s = median(smalls), f = median(flats);
  std::printf("(%zu-byte bodies; checksum %zu)\n", small.size(), sink);
  std::printf("tiny arrays, first: %.0f ms CPU, %ld minor faults, %.0f ms of it dropping\n",
              cold.cpu_ms, cold.faults, cold.drop_ms);
  std::printf("tiny arrays: %.0f ms CPU, %ld minor faults, %.0f ms of it dropping (median)\n",
              s.cpu_ms, s.faults, s.drop_ms);
  std::printf("long string: %.0f ms CPU, %ld minor faults, %.0f ms of it dropping (median)\n",
              f.cpu_ms, f.faults, f.drop_ms);
  // Memory kept between envelopes must not grow with the number decoded.
  std::printf("resident: %.0f MB after the first envelopes, %.0f MB after %d more\n",
              resident_first, resident_last, 2 * ROUNDS);
  std::printf("json: %.1f MB/s; baseline %.1f MB/s; ratio %.3f\n", s.mb_per_s, f.mb_per_s,
              s.mb_per_s / f.mb_per_s);
  return 0;
}
