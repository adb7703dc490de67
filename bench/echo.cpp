// Key-to-echo latency: keys typed one byte at a time, 0.2 ms and 2 ms apart, into a console whose
// program (cat, raw mode) echoes each one; the latency of a key is the time from its send to the
// arrival of its echo. Through the broker a key is an "input" request and its echo an "output"
// event, decoded as the shells' client does. The baseline is a bare openpty loop over the same
// program: write the byte into the master, read it back. Both sides run in alternating rounds;
// the figures are the median (and p99) of all keys of all rounds.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_pty.hpp"
#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/proto/base64.hpp"
#include "qor/testing/temp.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

const char* const PROGRAM = "stty raw -echo; echo R; exec cat";

// Waits until `at`: a sleep for the most of it, then a spin, so that 0.2 ms spacing holds.
void wait_until(Clock::time_point at) {
  for (;;) {
    auto left = at - Clock::now();
    if (left <= Clock::duration::zero()) return;
    if (left > std::chrono::microseconds(300))
      std::this_thread::sleep_for(left - std::chrono::microseconds(200));
  }
}

// Sends `keys` keys `spacing` apart through `send`, while the caller's reader stamps each echoed
// byte into `echoed`; the latencies of the keys that came back.
template <class Send>
std::vector<double> type_keys(int keys, std::chrono::microseconds spacing, Send&& send,
                              std::vector<Clock::time_point>& sent,
                              const std::vector<Clock::time_point>& echoed,
                              std::atomic<int>& echoes) {
  sent.assign(keys, {});
  auto at = Clock::now() + std::chrono::milliseconds(5);
  for (int k = 0; k < keys; ++k) {
    wait_until(at);
    sent[k] = Clock::now();
    if (!send()) break;
    at += spacing;
  }
  auto until = Clock::now() + std::chrono::seconds(5);
  while (echoes.load() < keys && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> out;
  const int got = std::min(echoes.load(), keys);
  for (int k = 0; k < got; ++k) out.push_back(Micros(echoed[k] - sent[k]).count());
  if (got < keys) std::fprintf(stderr, "only %d of %d echoes\n", got, keys);
  return out;
}

std::vector<double> run_bare(int keys, std::chrono::microseconds spacing) {
  int master = -1;
  pid_t pid = bench::spawn_on_bare_pty(PROGRAM, master);
  if (pid < 0) return {};
  // The program is ready once its "R" line is out.
  std::string head;
  char buf[8192];
  while (head.find("R\n") == std::string::npos) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return {};
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<Clock::time_point> sent, echoed(keys);
  std::atomic<int> echoes{0};
  std::jthread reader([&] {
    while (echoes.load() < keys) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return;
      auto now = Clock::now();
      for (ssize_t i = 0; i < n && echoes.load() < keys; ++i) echoed[echoes.load()] = now, ++echoes;
    }
  });
  const char key = 'k';
  auto lat = type_keys(
      keys, spacing, [&] { return ::write(master, &key, 1) == 1; }, sent, echoed, echoes);
  // The program's end makes the reader's read fail, so it is joined before the master closes.
  ::kill(pid, SIGKILL);
  reader.join();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return lat;
}

std::vector<double> run_broker(const std::string& endpoint, int keys,
                               std::chrono::microseconds spacing) {
  auto s = daemon::connect_pipe(endpoint);
  if (!s) return {};
  auto [r, w] = s->split();
  (void)daemon::send_hello(*w, daemon::Role::Brain);
  json::Value spawn = {
      {"program", "/bin/sh"}, {"args", {"-c", PROGRAM}}, {"rows", 24}, {"cols", 80}};
  (void)daemon::write_frame(*w, daemon::Envelope::make("spawn", spawn));
  std::uint64_t id = 0;
  std::string head;
  daemon::SequenceChecker seqs;
  // The spawn answer and the "R" line, in either order.
  while (id == 0 || head.find("R\n") == std::string::npos) {
    auto e = daemon::read_frame(*r);
    if (!e) return {};
    if (e->kind == "spawned") {
      id = e->payload["session_id"].get<std::uint64_t>();
      continue;
    }
    auto ev = daemon::read_broker_event(std::move(*e), seqs);
    if (ev && *ev)
      if (auto* c = std::get_if<daemon::OutputChunk>(&**ev))
        head.append(c->data.begin(), c->data.end());
  }
  std::vector<Clock::time_point> sent, echoed(keys);
  std::atomic<int> echoes{0};
  std::jthread reader([&, r = std::move(r)]() mutable {
    while (echoes.load() < keys) {
      auto e = daemon::read_frame(*r);
      if (!e) return;
      auto ev = daemon::read_broker_event(std::move(*e), seqs);
      if (!ev || !*ev) continue;
      auto* c = std::get_if<daemon::OutputChunk>(&**ev);
      if (!c) continue;
      auto now = Clock::now();
      for (std::size_t i = 0; i < c->data.size() && echoes.load() < keys; ++i)
        echoed[echoes.load()] = now, ++echoes;
    }
  });
  const json::Value input = {{"session_id", id}, {"data_b64", proto::encode_b64("k")}};
  auto frame = daemon::encode_frame(daemon::Envelope::make("input", input));
  if (!frame) return {};
  auto lat = type_keys(
      keys, spacing, [&] { return w->write_all(platform::as_bytes(*frame)).has_value(); }, sent,
      echoed, echoes);
  (void)daemon::write_frame(*w, daemon::Envelope::make("kill", {{"session_id", id}}));
  w->shutdown_both();
  reader.join();
  return lat;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

}  // namespace

int main() {
  platform::ignore_sigpipe();
  qor::testing::TempHome home;
  auto name = daemon::broker_endpoint_name();
  if (!name) return 1;
  auto broker = daemon::Broker::bind(*name, home.path() / "effects.log", nullptr);
  if (!broker) {
    std::fprintf(stderr, "bind: %s\n", broker.error().message().c_str());
    return 1;
  }
  std::thread([b = *broker] { (void)daemon::Broker::run(b); }).detach();

  struct Spacing {
    std::chrono::microseconds gap;
    int keys;
    std::vector<double> bare, broker;
  } spacings[] = {{std::chrono::microseconds(200), 2000, {}, {}},
                  {std::chrono::microseconds(2000), 400, {}, {}}};
  constexpr int ROUNDS = 5;
  for (int round = 0; round < ROUNDS; ++round) {
    for (auto& s : spacings) {
      auto add = [](std::vector<double>& to, std::vector<double> from) {
        to.insert(to.end(), from.begin(), from.end());
      };
      if (round % 2 == 0) {
        add(s.bare, run_bare(s.keys, s.gap));
        add(s.broker, run_broker(*name, s.keys, s.gap));
      } else {
        add(s.broker, run_broker(*name, s.keys, s.gap));
        add(s.bare, run_bare(s.keys, s.gap));
      }
    }
  }
  for (const auto& s : spacings) {
    std::printf(
        "%.1f ms apart: broker median %.0f us, p99 %.0f us; bare pty median %.0f us, p99 %.0f us "
        "(%zu and %zu keys)\n",
        static_cast<double>(s.gap.count()) / 1000, percentile(s.broker, 0.5),
        percentile(s.broker, 0.99), percentile(s.bare, 0.5), percentile(s.bare, 0.99),
        s.broker.size(), s.bare.size());
  }
  const double figure = percentile(spacings[0].broker, 0.5);
  const double base = percentile(spacings[0].bare, 0.5);
  std::printf("echo: %.0f us; baseline %.0f us; ratio %.2f\n", figure, base,
              figure > 0 ? base / figure : 0.0);
  (*broker)->remove_socket_file();
  std::fflush(stdout);
  std::_Exit(0);
}
