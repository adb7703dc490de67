// Key-to-echo latency: keys typed one byte at a time, 0.2 ms and 2 ms apart, into a console whose
// program (cat, raw mode) echoes each one; the latency of a key is the time from its send to the
// arrival of its echo. Through the broker a key is an "input" request and its echo an "output"
// event, decoded as the shells' client does. The baseline is a bare openpty loop over the same
// program: write the byte into the master, read it back. Both sides run in alternating rounds;
// the figures are the median (and p99) of all keys of all rounds. The broker runs in a process of
// its own, so that its CPU time (getrusage of that process, which it answers on request) from the
// first key sent to the last echo seen, over the keys sent, gives the daemon's CPU a key, and its
// voluntary context switches over the same keys its waits a key (each wait is a wake-up); the
// sessions' start and end are not counted, and the bare side costs it nothing. A third side, the
// bare relay, puts the smallest process that can stand between a client and a console on the
// same road (see run_relay), so each run also shows what one more process costs here.
//
// `bench_echo sessions N [gap_ms] [keys]` types into N sessions at once instead: each session gets
// a key every gap_ms (10 unless given), the sessions' keys spread evenly over the gap, `keys` keys
// each (200 unless given); its baseline is N bare ptys typed into the same way.

#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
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

// What the daemon used: CPU time (user and system, its ended threads included) in us, and its
// threads' waits that ended in a wake-up (voluntary context switches).
struct Usage {
  double cpu_us = 0;
  double waits = 0;
  Usage operator-(const Usage& o) const { return {cpu_us - o.cpu_us, waits - o.waits}; }
  Usage& operator+=(const Usage& o) {
    cpu_us += o.cpu_us;
    waits += o.waits;
    return *this;
  }
};

Usage own_usage() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return {us(u.ru_utime) + us(u.ru_stime), static_cast<double>(u.ru_nvcsw)};
}

// Asks the daemon for its usage so far (getrusage of the whole process); the daemon answers on a
// thread of its own that only waits for these questions (each question is one of its waits).
struct UsageProbe {
  int ask = -1;
  int answer = -1;
  Usage operator()() const {
    const char q = '?';
    Usage u;
    if (::write(ask, &q, 1) != 1) return {};
    if (::read(answer, &u, sizeof u) != static_cast<ssize_t>(sizeof u)) return {};
    return u;
  }
};

// Starts the bench's program on a bare pty and reads up to its "R" line (it is ready then): its
// pid, or -1.
pid_t spawn_ready(int& master) {
  pid_t pid = bench::spawn_on_bare_pty(PROGRAM, master);
  if (pid < 0) return -1;
  std::string head;
  char buf[8192];
  while (head.find("R\n") == std::string::npos) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(master);
      master = -1;
      return -1;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  return pid;
}

// Reads echoes from `fd` until `keys` came or the read fails, stamping each byte's arrival.
void stamp_echoes(int fd, int keys, std::vector<Clock::time_point>& echoed,
                  std::atomic<int>& echoes) {
  char buf[8192];
  while (echoes.load() < keys) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    auto now = Clock::now();
    for (ssize_t i = 0; i < n && echoes.load() < keys; ++i) echoed[echoes.load()] = now, ++echoes;
  }
}

std::vector<double> run_bare(int keys, std::chrono::microseconds spacing) {
  int master = -1;
  pid_t pid = spawn_ready(master);
  if (pid < 0) return {};
  std::vector<Clock::time_point> sent, echoed(keys);
  std::atomic<int> echoes{0};
  std::jthread reader([&] { stamp_echoes(master, keys, echoed, echoes); });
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

// The floor of any relay between a client and a console: a process of its own with two threads,
// one reading a key from a socket and writing it to the pty, one reading the echo from the pty
// and sending it back, with no framing, no encoding and nothing kept. What it costs a key, in
// time and in its own CPU, is what the machine charges for one more process on the road (two
// more wake-ups and four system calls a key), whatever that process does. `used` gains its CPU
// and waits over its whole life (its start is a few microseconds of it).
std::vector<double> run_relay(int keys, std::chrono::microseconds spacing, Usage& used) {
  int master = -1;
  pid_t program = spawn_ready(master);
  if (program < 0) return {};
  int sv[2] = {-1, -1}, report[2] = {-1, -1};
  // A relay that cannot be set up leaves no program or descriptor of it behind.
  const auto give_up = [&]() -> std::vector<double> {
    for (int fd : {sv[0], sv[1], report[0], report[1], master})
      if (fd >= 0) ::close(fd);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    return {};
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return give_up();
  if (::pipe2(report, O_CLOEXEC) != 0) return give_up();
  const pid_t relay = ::fork();
  if (relay < 0) return give_up();
  if (relay == 0) {
    ::close(sv[0]);
    ::close(report[0]);
    std::thread([m = master, c = sv[1]] {
      char b[8192];
      for (;;) {
        ssize_t n = ::read(m, b, sizeof b);
        if (n <= 0 || ::send(c, b, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }).detach();
    char b[64];
    for (;;) {
      ssize_t n = ::read(sv[1], b, sizeof b);
      if (n <= 0 || ::write(master, b, static_cast<std::size_t>(n)) != n) break;
    }
    const Usage u = own_usage();
    (void)!::write(report[1], &u, sizeof u);
    ::_exit(0);
  }
  ::close(sv[1]);
  ::close(report[1]);
  ::close(master);
  std::vector<Clock::time_point> sent, echoed(keys);
  std::atomic<int> echoes{0};
  std::jthread reader([&] { stamp_echoes(sv[0], keys, echoed, echoes); });
  const char key = 'k';
  auto lat = type_keys(
      keys, spacing, [&] { return ::write(sv[0], &key, 1) == 1; }, sent, echoed, echoes);
  reader.join();
  ::shutdown(sv[0], SHUT_WR);
  Usage u;
  if (::read(report[0], &u, sizeof u) == static_cast<ssize_t>(sizeof u)) used += u;
  ::close(report[0]);
  ::close(sv[0]);
  ::kill(program, SIGKILL);
  ::waitpid(relay, nullptr, 0);
  ::waitpid(program, nullptr, 0);
  return lat;
}

// Spawns the bench's program on a broker connection, hello said, and reads up to the spawn's
// answer and the program's "R" line, in either order: the session's id, or 0 when the connection
// ended first.
std::uint64_t spawn_until_ready(platform::LocalReadHalf& r, platform::LocalWriteHalf& w,
                                daemon::SequenceChecker& seqs) {
  (void)daemon::send_hello(w, daemon::Role::Brain);
  json::Value spawn = {
      {"program", "/bin/sh"}, {"args", {"-c", PROGRAM}}, {"rows", 24}, {"cols", 80}};
  (void)daemon::write_frame(w, daemon::Envelope::make("spawn", spawn));
  std::uint64_t id = 0;
  std::string head;
  while (id == 0 || head.find("R\n") == std::string::npos) {
    auto e = daemon::read_frame(r);
    if (!e) return 0;
    if (e->kind == "spawned") {
      id = e->payload["session_id"].get<std::uint64_t>();
      continue;
    }
    auto ev = daemon::read_broker_event(std::move(*e), seqs);
    if (ev && *ev)
      if (auto* c = std::get_if<daemon::OutputChunk>(&**ev))
        head.append(c->data.begin(), c->data.end());
  }
  return id;
}

// `used` gains what the daemon used from the first key sent to the last echo seen.
std::vector<double> run_broker(const std::string& endpoint, int keys,
                               std::chrono::microseconds spacing, const UsageProbe& daemon_usage,
                               Usage& used) {
  auto s = daemon::connect_pipe(endpoint);
  if (!s) return {};
  auto [r, w] = s->split();
  daemon::SequenceChecker seqs;
  const std::uint64_t id = spawn_until_ready(*r, *w, seqs);
  if (id == 0) return {};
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
  const Usage before = daemon_usage();
  auto lat = type_keys(
      keys, spacing, [&] { return w->write_all(platform::as_bytes(*frame)).has_value(); }, sent,
      echoed, echoes);
  used += daemon_usage() - before;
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

// The daemon: a child process that serves the broker until the pipe from us closes.
struct Daemon {
  pid_t pid = -1;
  int keep = -1;  // our end of the pipe that keeps it serving
  UsageProbe usage;

  void stop() {
    if (pid < 0) return;
    ::close(keep);
    // Told by the pipe; the kill is for a daemon that does not hear it within the bound.
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Forks before any thread of ours exists; the child binds the broker at `endpoint`.
std::optional<Daemon> start_daemon(const std::string& endpoint, const std::filesystem::path& home) {
  int ready[2], keep[2], ask[2], answer[2];
  for (int* p : {ready, keep, ask, answer})
    if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    ::close(keep[1]);
    ::close(ask[1]);
    ::close(answer[0]);
    auto broker = daemon::Broker::bind(endpoint, home / "effects.log", nullptr);
    const char ok = broker ? 'y' : 'n';
    if (!broker) std::fprintf(stderr, "bind: %s\n", broker.error().message().c_str());
    (void)!::write(ready[1], &ok, 1);
    if (!broker) ::_exit(1);
    std::thread([b = *broker] { (void)daemon::Broker::run(b); }).detach();
    std::thread([q = ask[0], a = answer[1]] {
      char c;
      while (::read(q, &c, 1) == 1) {
        const Usage u = own_usage();
        if (::write(a, &u, sizeof u) != static_cast<ssize_t>(sizeof u)) return;
      }
    }).detach();
    char c;
    while (::read(keep[0], &c, 1) < 0 && errno == EINTR) {
    }
    (*broker)->remove_socket_file();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(keep[0]);
  ::close(ask[0]);
  ::close(answer[1]);
  char ok = 'n';
  const bool told = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  Daemon d{pid, keep[1], UsageProbe{ask[1], answer[0]}};
  if (!told || ok != 'y') {
    d.stop();
    return std::nullopt;
  }
  return d;
}

// One client typing into one session of its own (or into a bare pty, `bare`), for the mode with
// many sessions at once: its keys go out from the common sender, its echoes come back on a
// reader thread of its own.
struct Typist {
  bool bare = false;
  // Bare side.
  int master = -1;
  pid_t pid = -1;
  // Broker side.
  std::unique_ptr<platform::LocalReadHalf> r;
  std::shared_ptr<platform::LocalWriteHalf> w;
  std::uint64_t id = 0;
  std::string frame;
  daemon::SequenceChecker seqs;

  std::vector<Clock::time_point> sent, echoed;
  std::atomic<int> echoes{0};
  int keys = 0;
  std::jthread reader;

  bool open_bare() {
    bare = true;
    pid = spawn_ready(master);
    return pid >= 0;
  }

  bool open_broker(const std::string& endpoint) {
    auto s = daemon::connect_pipe(endpoint);
    if (!s) return false;
    std::tie(r, w) = s->split();
    id = spawn_until_ready(*r, *w, seqs);
    if (id == 0) return false;
    const json::Value input = {{"session_id", id}, {"data_b64", proto::encode_b64("k")}};
    auto f = daemon::encode_frame(daemon::Envelope::make("input", input));
    if (!f) return false;
    frame = std::move(*f);
    return true;
  }

  void start(int n) {
    keys = n;
    sent.assign(keys, {});
    echoed.assign(keys, {});
    reader = std::jthread([this] {
      const auto stamp = [&](std::size_t count) {
        auto now = Clock::now();
        for (std::size_t i = 0; i < count && echoes.load() < keys; ++i)
          echoed[echoes.load()] = now, ++echoes;
      };
      char buf[8192];
      while (echoes.load() < keys) {
        if (bare) {
          ssize_t n = ::read(master, buf, sizeof buf);
          if (n <= 0) return;
          stamp(static_cast<std::size_t>(n));
          continue;
        }
        auto e = daemon::read_frame(*r);
        if (!e) return;
        auto ev = daemon::read_broker_event(std::move(*e), seqs);
        if (!ev || !*ev) continue;
        if (auto* c = std::get_if<daemon::OutputChunk>(&**ev)) stamp(c->data.size());
      }
    });
  }

  bool send() {
    static const char key = 'k';
    if (bare) return ::write(master, &key, 1) == 1;
    return w->write_all(platform::as_bytes(frame)).has_value();
  }

  // Ends the session or the bare program; the reader is joined before anything it uses goes.
  void finish() {
    if (bare) {
      if (pid > 0) ::kill(pid, SIGKILL);
      if (reader.joinable()) reader.join();
      if (master >= 0) ::close(master);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
      return;
    }
    if (w) {
      (void)daemon::write_frame(*w, daemon::Envelope::make("kill", {{"session_id", id}}));
      w->shutdown_both();
    }
    if (reader.joinable()) reader.join();
  }
};

// N typists at once, each a key every `gap`, the typists' keys spread evenly over the gap.
// With an endpoint, `used` gains what the daemon used from the first key sent to the last echo.
std::vector<double> run_many(int sessions, int keys, std::chrono::microseconds gap,
                             const std::string* endpoint, const UsageProbe& daemon_usage,
                             Usage& used) {
  std::vector<std::unique_ptr<Typist>> typists;
  for (int i = 0; i < sessions; ++i) {
    auto t = std::make_unique<Typist>();
    const bool opened = endpoint ? t->open_broker(*endpoint) : t->open_bare();
    if (!opened) {
      std::fprintf(stderr, "session %d of %d did not open\n", i + 1, sessions);
      t->finish();
      break;
    }
    typists.push_back(std::move(t));
  }
  for (auto& t : typists) t->start(keys);
  const Usage before = endpoint ? daemon_usage() : Usage{};
  const auto step = gap / std::max<std::size_t>(typists.size(), 1);
  auto at = Clock::now() + std::chrono::milliseconds(5);
  for (int k = 0; k < keys; ++k) {
    for (auto& t : typists) {
      wait_until(at);
      t->sent[k] = Clock::now();
      (void)t->send();
      at += step;
    }
  }
  std::vector<double> out;
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (auto& t : typists) {
    while (t->echoes.load() < keys && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int got = std::min(t->echoes.load(), keys);
    for (int k = 0; k < got; ++k) out.push_back(Micros(t->echoed[k] - t->sent[k]).count());
    if (got < keys) std::fprintf(stderr, "only %d of %d echoes\n", got, keys);
  }
  if (endpoint) used += daemon_usage() - before;
  for (auto& t : typists) t->finish();
  return out;
}

int many_sessions(const std::string& endpoint, const Daemon& d, int argc, char** argv) {
  const int sessions = std::max(1, std::atoi(argv[2]));
  const int gap_ms = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  const int keys = argc > 4 ? std::max(1, std::atoi(argv[4])) : 200;
  const std::chrono::microseconds gap(gap_ms * 1000);
  std::vector<double> bare, broker;
  Usage used;
  constexpr int ROUNDS = 3;
  for (int round = 0; round < ROUNDS; ++round) {
    const auto add = [](std::vector<double>& to, std::vector<double> from) {
      to.insert(to.end(), from.begin(), from.end());
    };
    const auto through_broker = [&] {
      add(broker, run_many(sessions, keys, gap, &endpoint, d.usage, used));
    };
    if (round % 2 == 0) {
      add(bare, run_many(sessions, keys, gap, nullptr, d.usage, used));
      through_broker();
    } else {
      through_broker();
      add(bare, run_many(sessions, keys, gap, nullptr, d.usage, used));
    }
  }
  const double keys_sent = std::max<double>(static_cast<double>(broker.size()), 1);
  std::printf(
      "%d sessions, a key each %d ms: broker median %.0f us, p99 %.0f us; bare pty median %.0f "
      "us, p99 %.0f us (%zu and %zu keys)\n",
      sessions, gap_ms, percentile(broker, 0.5), percentile(broker, 0.99), percentile(bare, 0.5),
      percentile(bare, 0.99), broker.size(), bare.size());
  const double figure = percentile(broker, 0.5);
  const double base = percentile(bare, 0.5);
  std::printf(
      "echo x%d: %.0f us; baseline %.0f us; ratio %.2f; daemon CPU %.1f us a key (%.2f waits)\n",
      sessions, figure, base, figure > 0 ? base / figure : 0.0, used.cpu_us / keys_sent,
      used.waits / keys_sent);
  return broker.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  const bool many = argc > 2 && std::string_view(argv[1]) == "sessions";
  if (argc > 1 && !many) {
    std::fprintf(stderr, "usage: bench_echo [sessions N [gap_ms] [keys]]\n");
    return 2;
  }
  qor::testing::TempHome home;
  auto name = daemon::broker_endpoint_name();
  if (!name) return 1;
  auto daemon = start_daemon(*name, home.path());
  if (!daemon) return 1;
  int rc = 0;
  if (many) {
    rc = many_sessions(*name, *daemon, argc, argv);
  } else {
    struct Spacing {
      std::chrono::microseconds gap;
      int keys;
      std::vector<double> bare, broker, relay;
      Usage used, relay_used;
    } spacings[] = {{std::chrono::microseconds(200), 2000, {}, {}, {}, {}, {}},
                    {std::chrono::microseconds(2000), 400, {}, {}, {}, {}, {}}};
    constexpr int ROUNDS = 5;
    for (int round = 0; round < ROUNDS; ++round) {
      for (auto& s : spacings) {
        auto add = [](std::vector<double>& to, std::vector<double> from) {
          to.insert(to.end(), from.begin(), from.end());
        };
        const auto through_broker = [&] {
          add(s.broker, run_broker(*name, s.keys, s.gap, daemon->usage, s.used));
        };
        const auto through_relay = [&] { add(s.relay, run_relay(s.keys, s.gap, s.relay_used)); };
        if (round % 2 == 0) {
          add(s.bare, run_bare(s.keys, s.gap));
          through_broker();
          through_relay();
        } else {
          through_relay();
          through_broker();
          add(s.bare, run_bare(s.keys, s.gap));
        }
      }
    }
    const auto per_key = [](const Spacing& s, double Usage::*what) {
      return s.broker.empty() ? 0.0 : s.used.*what / static_cast<double>(s.broker.size());
    };
    const auto relay_per_key = [](const Spacing& s, double Usage::*what) {
      return s.relay.empty() ? 0.0 : s.relay_used.*what / static_cast<double>(s.relay.size());
    };
    for (const auto& s : spacings) {
      std::printf(
          "%.1f ms apart: broker median %.0f us, p99 %.0f us; bare pty median %.0f us, p99 %.0f "
          "us (%zu and %zu keys); daemon CPU %.1f us a key (%.2f waits)\n",
          static_cast<double>(s.gap.count()) / 1000, percentile(s.broker, 0.5),
          percentile(s.broker, 0.99), percentile(s.bare, 0.5), percentile(s.bare, 0.99),
          s.broker.size(), s.bare.size(), per_key(s, &Usage::cpu_us), per_key(s, &Usage::waits));
      std::printf(
          "%.1f ms apart: bare relay median %.0f us, p99 %.0f us (%zu keys); relay CPU %.1f us a "
          "key (%.2f waits)\n",
          static_cast<double>(s.gap.count()) / 1000, percentile(s.relay, 0.5),
          percentile(s.relay, 0.99), s.relay.size(), relay_per_key(s, &Usage::cpu_us),
          relay_per_key(s, &Usage::waits));
    }
    const double figure = percentile(spacings[0].broker, 0.5);
    const double base = percentile(spacings[0].bare, 0.5);
    const double relay = percentile(spacings[0].relay, 0.5);
    std::printf(
        "echo: %.0f us; baseline %.0f us; ratio %.2f; daemon CPU %.1f us a key (%.2f waits); bare "
        "relay %.0f us (ratio %.2f), %.1f us CPU a key\n",
        figure, base, figure > 0 ? base / figure : 0.0, per_key(spacings[0], &Usage::cpu_us),
        per_key(spacings[0], &Usage::waits), relay, relay > 0 ? base / relay : 0.0,
        relay_per_key(spacings[0], &Usage::cpu_us));
    if (spacings[0].broker.empty()) rc = 1;
  }
  std::fflush(stdout);
  daemon->stop();
  return rc;
}
