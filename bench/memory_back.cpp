// Memory given back after a flood: two `qor daemon run` processes of one subnet (A and its member
// B) and clients of their pipes, each flood followed by 30 s of quiet, after which A's resident
// size is read beside its idle size (before the first flood) plus what A's counts still hold plus
// 64 MiB. The floods: (a) 50 streams from A toward B while B is stopped (SIGSTOP), each sent in
// 4,000-byte `net-stream-send` pieces, then B resumes and every stream ends; (b) 64 connections
// of the tunnel pipe, each sending 12 MiB of a frame announced as 16 MiB, then closed, and 32 of
// the broker pipe the same; (c) a member flood: B's client sends 256 MiB on 64 streams to A,
// whose client follows and reads every byte, then the streams end. What the counts hold after
// each: the rows still listed (STREAM_STATE each), the free slabs the pool may keep
// (net::SLAB_POOL_BYTES, which `NetHost::kept()` counts) and, after (c), the chunks A's rows
// still keep for replay (read back through subscriptions from the start once the size is taken).
// The fuzzing clients' flood is left to its own test. `bench_memory_back [FLOODS]` runs only the
// floods named by letter (default "abc"). QOR_BENCH_DAEMON as for the other daemons' benches.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemons.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/net/stream_io.hpp"
#include "qor/platform/process.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/temp.hpp"
#include "throughput.hpp"

using namespace qor;
using namespace qor::daemon;
using namespace qor::bench;
using namespace std::chrono_literals;

[[noreturn]] void qor::bench::die(const std::string& what) {
  std::fprintf(stderr, "bench_memory_back: %s\n", what.c_str());
  end_started_daemons();
  std::exit(1);
}

namespace {

constexpr auto QUIET = 30s;
constexpr std::size_t SLACK = 64u << 20;

std::size_t rss_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  die("cannot read the daemon's resident size");
}

double mib(std::size_t n) {
  return static_cast<double>(n) / (1u << 20);
}

// Reads and drops whatever the broker sends a client (errors of sends that ran out of time
// included) until its connection ends.
std::thread discard(BrokerClient& c) {
  return std::thread([&c] {
    std::string body;
    while (read_frame_body(*c.in, body)) {
    }
  });
}

// (a) 50 streams toward a stopped member, 4 MiB each in 4,000-byte pieces.
void stopped_member(Daemon& a, Daemon& b, std::uint64_t conn) {
  constexpr int CLIENTS = 10, PER_CLIENT = 5;
  constexpr std::size_t PIECE = 4000, EACH = 4u << 20;
  ::kill(b.pid(), SIGSTOP);
  std::vector<std::thread> senders;
  for (int c = 0; c < CLIENTS; ++c) {
    senders.emplace_back([&a, conn] {
      try {
        BrokerClient cl(a.broker);
        std::vector<std::uint64_t> sids;
        for (int i = 0; i < PER_CLIENT; ++i) sids.push_back(cl.open(conn));
        auto reader = discard(cl);
        const std::vector<std::uint8_t> piece(PIECE, 0x61);
        for (std::size_t at = 0; at < EACH; at += PIECE)
          for (auto sid : sids) cl.send_piece(sid, piece, false);
        for (auto sid : sids) cl.send_piece(sid, {}, true);
        cl.out->shutdown_write();
        reader.join();
      } catch (const std::exception& e) {
        die(std::string("stopped member: ") + e.what());
      }
    });
  }
  std::this_thread::sleep_for(12s);
  ::kill(b.pid(), SIGCONT);
  for (auto& t : senders) t.join();
}

// One client of a pipe that announces `announced` bytes, sends `sent` of them and closes.
void half_frame(const std::string& pipe, std::size_t announced, std::size_t sent) {
  auto conn = connect_pipe(pipe);
  if (!conn || !send_hello(*conn, Role::Brain)) return;
  const int fd = conn->native_handle();
  const std::uint8_t len[4] = {
      static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
      static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
  std::vector<char> body(std::min<std::size_t>(sent, 1u << 20), ' ');
  bool ok = ::send(fd, len, 4, MSG_NOSIGNAL) == 4;
  const auto until = Clock::now() + 60s;
  for (std::size_t at = 0; ok && at < sent && Clock::now() < until;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    auto n = ::send(fd, body.data(), std::min(body.size(), sent - at), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    ok = n > 0;
    if (ok) at += static_cast<std::size_t>(n);
  }
}

void frame_flood(const std::string& pipe, int clients) {
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&pipe] { half_frame(pipe, MAX_FRAME_LEN, 12u << 20); });
  for (auto& t : threads) t.join();
}

// (c) B's client sends 256 MiB on 64 streams to A, A's client follows them all.
void member_flood(Daemon& a, Daemon& b, std::uint64_t conn_ab) {
  constexpr int STREAMS = 64;
  constexpr std::size_t EACH = TOTAL / STREAMS;
  BrokerClient cb(b.broker);
  cb.send("net-dial", {{"addr", a.addr}});
  const auto conn = cb.reply("net-dialed").payload["conn_id"].get<std::uint64_t>();
  (void)conn_ab;
  std::vector<std::uint64_t> sids;
  for (int i = 0; i < STREAMS; ++i) sids.push_back(cb.open(conn));
  // One byte on each, so A's rows exist to be followed before the bulk.
  const std::uint8_t one[1] = {'!'};
  for (auto sid : sids) cb.send_piece(sid, one, false);
  BrokerClient ca(a.broker);
  std::vector<std::uint64_t> rows;
  for (int tries = 0; tries < 5000 && rows.size() < STREAMS; ++tries) {
    rows.clear();
    for (const auto& s : ca.streams())
      if (!s["initiated_locally"].get<bool>() && s["next_seq"].get<std::uint64_t>() > 0 &&
          s["conn_id"].get<std::uint64_t>() != 0 && !s["finished"].get<bool>())
        rows.push_back(s["stream_id"].get<std::uint64_t>());
    if (rows.size() < STREAMS) std::this_thread::sleep_for(2ms);
  }
  if (rows.size() < STREAMS) die("member flood: the far rows never appeared");
  for (auto r : rows) ca.send("net-stream-subscribe", {{"stream_id", r}, {"from_seq", 0}});
  std::atomic<std::size_t> got{0};
  std::thread reader([&] {
    std::string body;
    SequenceChecker seqs;
    std::size_t eofs = 0;
    while (eofs < STREAMS && read_frame_body(*ca.in, body)) {
      auto ev = read_broker_body(body, seqs);
      if (!ev || !*ev) continue;
      if (auto* c = std::get_if<StreamChunk>(&**ev)) got += c->data.size();
      if (std::holds_alternative<NetStreamEof>(**ev)) ++eofs;
    }
  });
  auto drop = discard(cb);
  try {
    std::vector<std::uint8_t> piece(CHUNK, 0x62);
    for (std::size_t at = 0; at < EACH; at += CHUNK)
      for (auto sid : sids) cb.send_piece(sid, piece, false);
    for (auto sid : sids) cb.send_piece(sid, {}, true);
  } catch (const std::exception& e) {
    die(std::string("member flood: ") + e.what());  // ends the process, threads and all
  }
  reader.join();
  cb.out->shutdown_write();
  drop.join();
  if (got < TOTAL) die(fmt::format("member flood: A's client read {} of {} bytes", got, TOTAL));
}

// What A's rows keep for replay: every listed row followed from the start to its end.
std::size_t replay_kept(Daemon& a) {
  BrokerClient ca(a.broker);
  std::size_t rows = 0;
  for (const auto& s : ca.streams()) {
    ca.send("net-stream-subscribe", {{"stream_id", s["stream_id"]}, {"from_seq", 0}});
    ++rows;
  }
  std::size_t kept = 0, eofs = 0;
  std::string body;
  SequenceChecker seqs;
  while (eofs < rows && read_frame_body(*ca.in, body)) {
    auto ev = read_broker_body(body, seqs);
    if (!ev || !*ev) continue;
    if (auto* c = std::get_if<StreamChunk>(&**ev)) kept += c->data.size() + CHUNK_OVERHEAD;
    if (std::holds_alternative<NetStreamEof>(**ev) || std::holds_alternative<ErrorEvent>(**ev))
      ++eofs;
  }
  return kept;
}

// What A's counts hold beside any chunks: its rows and the free slabs the pool may keep.
std::size_t counted(Daemon& a) {
  BrokerClient ca(a.broker);
  return ca.streams().size() * STREAM_STATE + net::SLAB_POOL_BYTES;
}

struct Line {
  std::string flood;
  std::size_t peak = 0, after = 0, bound = 0, held = 0;
};

// The flood, then the peak seen while it ran and the size after QUIET.
template <class F>
Line measure(const std::string& name, Daemon& a, std::size_t idle, F&& flood) {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak.load(), rss_of(a.pid()));
      std::this_thread::sleep_for(100ms);
    }
  });
  flood();
  done = true;
  watch.join();
  for (auto waited = 0s; waited < QUIET; waited += 5s) {
    std::fprintf(stderr, "%s: %.1f MiB at +%lld s\n", name.c_str(), mib(rss_of(a.pid())),
                 static_cast<long long>(waited.count()));
    std::this_thread::sleep_for(5s);
  }
  Line l{name, peak, rss_of(a.pid())};
  l.held = counted(a);
  l.bound = idle + l.held + SLACK;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  // The floods to run, by letter (default all): a, b (both pipes), c.
  const std::string which = argc > 1 ? argv[1] : "abc";
  if (sodium_init() < 0) die("libsodium failed to start");
  const std::string subnet = fmt::format("bench-{}-{}", ::getpid(), randombytes_random());
  store::SubnetSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  Daemon a(subnet, seed), b(subnet, seed);
  std::uint64_t conn = 0;
  try {
    BrokerClient ca(a.broker);
    ca.send("net-dial", {{"addr", b.addr}});
    conn = ca.reply("net-dialed").payload["conn_id"].get<std::uint64_t>();
  } catch (const std::exception& e) {
    die(std::string("dial: ") + e.what());
  }
  std::this_thread::sleep_for(2s);
  const std::size_t idle = rss_of(a.pid());
  std::fprintf(stderr, "idle: %.1f MiB\n", mib(idle));
  std::vector<Line> lines;
  try {
    if (which.find('a') != std::string::npos)
      lines.push_back(measure("stopped member, 4000-byte pieces", a, idle,
                              [&] { stopped_member(a, b, conn); }));
    if (which.find('b') != std::string::npos) {
      lines.push_back(
          measure("64 tunnel-pipe half frames", a, idle, [&] { frame_flood(a.tunnel, 64); }));
      lines.push_back(
          measure("32 broker-pipe half frames", a, idle, [&] { frame_flood(a.broker, 32); }));
    }
    if (which.find('c') != std::string::npos) {
      lines.push_back(measure("member flood", a, idle, [&] { member_flood(a, b, conn); }));
      // The chunks A's rows keep for replay are counted too; read back after the size was taken.
      const std::size_t replay = replay_kept(a);
      lines.back().held += replay;
      lines.back().bound += replay;
    }
  } catch (const std::exception& e) {
    die(e.what());
  }
  bool all = true;
  for (const auto& l : lines) {
    all = all && l.after <= l.bound;
    std::printf("%s\n", fmt::format("memory_back {}: {:.1f} MiB 30 s after (peak {:.1f}); "
                                    "baseline {:.1f} MiB (idle {:.1f} + counted {:.1f} + 64)",
                                    l.flood, mib(l.after), mib(l.peak), mib(l.bound), mib(idle),
                                    mib(l.held))
                            .c_str());
  }
  std::printf("memory_back: %s\n",
              all ? "every flood at or under its baseline" : "a flood stayed over its baseline");
  return all ? 0 : 1;
}
