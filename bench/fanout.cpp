// Output fan-out through the broker: a child writes 256 MiB into its console; a controller and
// 8 reading viewers on their own sockets, beside one more viewer that never reads, decode every
// frame and its base64 as the shells' client does. The figure is MB/s of output at the
// controller, which must see every seq; a run without the stalled viewer is printed too, and so
// are the reading viewers that were evicted (none should be). The baseline is a bare openpty
// read loop over the same child; both run alternately, and the figures shown are those of the
// round whose ratio is the median.

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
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

constexpr std::size_t TOTAL = 256u << 20;
const std::string BODY = "stty raw -echo; head -c " + std::to_string(TOTAL) + " /dev/zero";

double mb_per_s(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

double run_bare() {
  Clock::duration took{};
  auto got = bench::bare_pty_read(BODY, took);
  return mb_per_s(got, took);
}

struct Reader {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> evicted{false};
  std::atomic<bool> exited{false};
  std::atomic<bool> gap{false};
  Clock::time_point exit_at;
};

// Reads until "exit" (or eviction, or the end), decoding as the client for shells does
// (BrainClient::next_event): frames through a read buffer, each body into a kept buffer, then
// the broker-event reader, which takes an "output" frame's base64 straight into the chunk's bytes.
void consume(platform::Reader& r, Reader& out) {
  daemon::SequenceChecker seqs;
  platform::BufferedReader in;
  in.set_source(r);
  std::string body;
  for (;;) {
    daemon::trim_frame_buffer(body);
    if (!daemon::read_frame_body(in, body)) break;
    auto ev = daemon::read_broker_body(body, seqs);
    if (!ev) {
      out.gap = true;
      continue;
    }
    if (!*ev) continue;
    if (auto* c = std::get_if<daemon::OutputChunk>(&**ev)) {
      out.bytes += c->data.size();
    } else if (std::holds_alternative<daemon::ViewerEvictedEvent>(**ev)) {
      out.evicted = true;
      return;
    } else if (std::holds_alternative<daemon::ExitEvent>(**ev)) {
      out.exit_at = Clock::now();
      out.exited = true;
      return;
    }
  }
}

struct Result {
  double mb_s = 0;
  int evicted = 0;  // reading viewers evicted
  bool every_seq = false;
};

constexpr int READING_VIEWERS = 8;

Result run_broker(const std::string& endpoint, bool with_stalled) {
  Result res;
  auto connect = [&] {
    auto s = daemon::connect_pipe(endpoint);
    if (!s) std::abort();
    auto [r, w] = s->split();
    (void)daemon::send_hello(*w, daemon::Role::Brain);
    return std::make_pair(std::move(r), w);
  };
  auto [cr, cw] = connect();
  json::Value spawn = {
      {"program", "/bin/sh"}, {"args", {"-c", "read x; " + BODY}}, {"rows", 24}, {"cols", 80}};
  (void)daemon::write_frame(*cw, daemon::Envelope::make("spawn", spawn));
  std::uint64_t id = 0;
  while (auto e = daemon::read_frame(*cr)) {
    if (e->kind == "spawned") {
      id = e->payload["session_id"].get<std::uint64_t>();
      break;
    }
  }
  const int readers = READING_VIEWERS;
  std::vector<std::unique_ptr<Reader>> views;
  std::vector<std::jthread> threads;
  std::vector<std::shared_ptr<platform::LocalWriteHalf>> keep;
  std::vector<std::unique_ptr<platform::LocalReadHalf>> stalled;
  for (int i = 0; i < readers + (with_stalled ? 1 : 0); ++i) {
    auto [r, w] = connect();
    (void)daemon::write_frame(
        *w, daemon::Envelope::make("subscribe",
                                   {{"session_id", id}, {"from_seq", 0}, {"intent", "viewer"}}));
    keep.push_back(w);
    if (i >= readers) {
      stalled.push_back(std::move(r));
      continue;
    }
    views.push_back(std::make_unique<Reader>());
    threads.emplace_back([r = std::move(r), v = views.back().get()]() mutable { consume(*r, *v); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Reader ctl;
  auto start = Clock::now();
  (void)daemon::write_frame(
      *cw,
      daemon::Envelope::make("input", {{"session_id", id}, {"data_b64", proto::encode_b64("\n")}}));
  consume(*cr, ctl);
  auto took = (ctl.exited ? ctl.exit_at : Clock::now()) - start;
  for (auto& w : keep) w->shutdown_both();
  threads.clear();
  for (auto& v : views) res.evicted += v->evicted ? 1 : 0;
  res.every_seq = !ctl.gap && ctl.bytes >= TOTAL;
  res.mb_s = mb_per_s(ctl.bytes, took);
  if (!res.every_seq)
    std::fprintf(stderr, "controller: %zu bytes, gap %d\n", ctl.bytes.load(), ctl.gap.load());
  cw->shutdown_both();
  return res;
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

  // Both sides in every round, one right after the other (their order alternating), and the
  // ratio taken within the round, so that a busy moment of the machine weighs on both sides of
  // the ratio it shows up in.
  constexpr int ROUNDS = 3;
  std::vector<Result> rounds;
  std::vector<double> bares, ratios;
  for (int round = 0; round < ROUNDS; ++round) {
    double bare = 0;
    Result r;
    if (round % 2 == 0) {
      bare = run_bare();
      r = run_broker(*name, true);
    } else {
      r = run_broker(*name, true);
      bare = run_bare();
    }
    const double ratio = bare > 0 ? r.mb_s / bare : 0.0;
    std::printf(
        "round %d: with a stalled viewer %.1f MB/s, %d of %d reading viewers evicted, every seq "
        "%s; bare loop %.1f MB/s; ratio %.2f\n",
        round + 1, r.mb_s, r.evicted, READING_VIEWERS, r.every_seq ? "yes" : "NO", bare, ratio);
    rounds.push_back(r);
    bares.push_back(bare);
    ratios.push_back(ratio);
  }
  auto clean = run_broker(*name, false);
  std::printf(
      "without the stalled viewer: %.1f MB/s, %d of %d reading viewers evicted, every seq %s\n",
      clean.mb_s, clean.evicted, READING_VIEWERS, clean.every_seq ? "yes" : "NO");
  int evicted = 0;
  for (const auto& r : rounds) evicted += r.evicted;
  std::printf("reading viewers evicted in %d rounds with the stalled viewer: %d\n", ROUNDS,
              evicted);
  // The round whose ratio is the median, with its own two figures.
  std::vector<int> order(ROUNDS);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int x, int y) { return ratios[x] < ratios[y]; });
  const int mid = order[ROUNDS / 2];
  std::printf("fanout: %.1f MB/s; baseline %.1f MB/s; ratio %.2f\n", rounds[mid].mb_s, bares[mid],
              ratios[mid]);
  (*broker)->remove_socket_file();
  std::fflush(stdout);
  std::_Exit(0);
}
