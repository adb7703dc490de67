// Spawn latency through the broker as sessions accumulate: the time from a "spawn" request to
// its "spawned" reply for a short program, with 1 live session (the baseline) and with 300
// (each with its reader, exit waiter, input injector and controller forwarder threads), in
// alternating rounds; figures are medians over all rounds. A start that copies the daemon
// grows with its threads and memory; one that does not stays flat.
//
// Also: the daemon's answer to a spawn whose environment holds 200,000 variables (more than
// exec takes), in CPU time of the daemon's side (and of the client's, apart), and of the
// platform's start alone. `bench_spawn N` uses N variables instead.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/platform/process.hpp"
#include "qor/testing/temp.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 3;
constexpr int PROBES = 12;  // per phase and round
constexpr int CROWD = 300;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double cpu_ms(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return (s(u.ru_utime) + s(u.ru_stime)) * 1e3;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_spawn: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// One client connection: spawns, kills, and keeps track of the "exit" events it has seen.
struct Client {
  std::unique_ptr<platform::LocalReadHalf> r;
  std::shared_ptr<platform::LocalWriteHalf> w;
  std::set<std::uint64_t> exited;

  explicit Client(const std::string& endpoint) {
    auto s = daemon::connect_pipe(endpoint);
    if (!s) fail("connect: " + s.error().message());
    auto [rd, wr] = s->split();
    r = std::move(rd);
    w = wr;
    if (!daemon::send_hello(*w, daemon::Role::Brain)) fail("hello");
  }

  daemon::Envelope next() {
    auto e = daemon::read_frame(*r);
    if (!e) fail("read: " + e.error().message());
    if (e->kind == "exit") exited.insert(e->payload["session_id"].get<std::uint64_t>());
    return std::move(*e);
  }

  // Sends "spawn" and reads up to its answer; gives the session id (0 on "error").
  std::uint64_t spawn(json::Value req, std::string* error = nullptr) {
    if (!daemon::write_frame(*w, daemon::Envelope::make("spawn", std::move(req))))
      fail("write spawn");
    for (;;) {
      auto e = next();
      if (e.kind == "spawned") return e.payload["session_id"].get<std::uint64_t>();
      if (e.kind == "error") {
        if (error == nullptr) fail("spawn: " + e.payload.dump());
        *error = e.payload["message"].get<std::string>();
        return 0;
      }
    }
  }

  void wait_exit(std::uint64_t id) {
    while (!exited.contains(id)) next();
  }

  void kill(std::uint64_t id) {
    if (!daemon::write_frame(*w, daemon::Envelope::make("kill", {{"session_id", id}})))
      fail("write kill");
  }
};

json::Value spawn_req(const std::string& program) {
  return {{"program", program}, {"rows", 24}, {"cols", 80}};
}

// Latency of one short program's spawn; waits for its end so the count of live sessions holds.
double probe(Client& c) {
  auto t0 = Clock::now();
  std::uint64_t id = c.spawn(spawn_req("/bin/true"));
  double took = ms(Clock::now() - t0);
  c.wait_exit(id);
  return took;
}

json::Value big_env(std::size_t n) {
  json::Value env = json::Value::object();
  for (std::size_t i = 0; i < n; ++i) env["QOR_BENCH_VAR_" + std::to_string(i)] = "value";
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t vars = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  platform::ignore_sigpipe();
  // Every wait below is on the broker's answers; none may hang the run.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(150));
    fail("no end after 150 s");
  }).detach();
  qor::testing::TempHome home;
  auto name = daemon::broker_endpoint_name();
  if (!name) return 1;
  auto broker = daemon::Broker::bind(*name, home.path() / "effects.log", nullptr);
  if (!broker) fail("bind: " + broker.error().message());
  std::thread([b = *broker] { (void)daemon::Broker::run(b); }).detach();

  Client c(*name);
  std::vector<std::uint64_t> crowd{c.spawn(spawn_req("/bin/cat"))};
  std::vector<double> one, many;
  double grow_ms = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    for (int i = 0; i < PROBES; ++i) one.push_back(probe(c));
    auto t0 = Clock::now();
    while (crowd.size() < CROWD) crowd.push_back(c.spawn(spawn_req("/bin/cat")));
    grow_ms += ms(Clock::now() - t0);
    for (int i = 0; i < PROBES; ++i) many.push_back(probe(c));
    while (crowd.size() > 1) {
      c.kill(crowd.back());
      c.wait_exit(crowd.back());
      crowd.pop_back();
    }
  }

  // The environment: through the broker, then the platform's start alone.
  json::Value req = spawn_req("/bin/true");
  req["env"] = big_env(vars);
  std::string answer;
  const double cpu0 = cpu_ms(RUSAGE_SELF), client0 = cpu_ms(RUSAGE_THREAD);
  std::uint64_t id = c.spawn(std::move(req), &answer);
  const double client_cpu = cpu_ms(RUSAGE_THREAD) - client0;
  // The broker runs in this process: its share is the process's less this (client) thread's.
  const double broker_cpu = cpu_ms(RUSAGE_SELF) - cpu0 - client_cpu;
  if (id != 0) c.wait_exit(id);
  platform::ProcessSpec spec;
  spec.program = "/bin/true";
  for (std::size_t i = 0; i < vars; ++i)
    spec.env.push_back({"QOR_BENCH_VAR_" + std::to_string(i), "value"});
  const double t0 = cpu_ms(RUSAGE_THREAD);
  auto child = platform::spawn_process(spec);
  const double spawn_cpu = cpu_ms(RUSAGE_THREAD) - t0;
  if (child) (void)child->wait();

  const double base = median(one), fig = median(many);
  std::printf("%d rounds of %d probes per phase; growing to %d sessions: %.1f ms per spawn\n",
              ROUNDS, PROBES, CROWD, grow_ms / (ROUNDS * (CROWD - 1)));
  std::printf("with 1 live session: median %.2f ms; with %d: median %.2f ms\n", base, CROWD, fig);
  std::printf(
      "environment of %zu variables: answered in %.0f ms of the daemon's CPU (the client's "
      "encoding and reading: %.0f ms); the start alone: %.0f ms; answer: %s\n",
      vars, broker_cpu, client_cpu, spawn_cpu,
      id != 0 ? "spawned" : (answer.empty() ? std::string("no answer") : answer).c_str());
  std::printf("spawn: %.2f ms; baseline %.2f ms; ratio %.2f\n", fig, base,
              fig > 0 ? base / fig : 0.0);
  for (std::uint64_t s : crowd) c.kill(s);
  (*broker)->remove_socket_file();
  std::fflush(stdout);
  std::_Exit(0);
}
