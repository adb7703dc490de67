// Node to node, both ways at once: two `qor daemon run` processes with homes of one subnet, over
// QUIC on loopback (the large datagrams two endpoints of this host use), each fed by a broker
// client of its own that sends 1 MiB pieces with "net-stream-send" on one stream to the other
// node while it follows the far side's bytes on that stream ("net-stream-data"), every byte
// checked: a user's tunnel between two machines. Beside it, in the same run, TLS 1.3 over TCP
// (GnuTLS) between two relays in this process carries the same bytes the same way: a client
// feeds relay A over a local socket, A -> TLS/TCP -> relay B -> the other client, and the
// reverse at the same time, so the baseline pays the local hops the road pays. Printed: MB/s per
// direction both ways and MB/s one way, CPU per GB carried for each side (a daemon's CPU is its
// whole process's, from /proc; a relay's is its threads'), each the median of three rounds that
// alternate the two roads. The last line's figure is the slower direction's median both ways, so
// neither direction hides behind the other.
//
// QOR_BENCH_DAEMON=<path of a qor client> starts that build's daemons instead of this one's.
//
// `bench_noderoad --mtu1500` runs the same in a private network namespace whose loopback has a
// 1500-byte MTU, where the endpoints send 1,452-byte datagrams (it needs the right to create
// namespaces, and says so when it lacks it).

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemons.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/platform/process.hpp"
#include "qor/proto/base64.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/temp.hpp"
#include "throughput.hpp"
#include "tls_path.hpp"

using namespace qor;
using namespace qor::daemon;
using namespace qor::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

[[noreturn]] void qor::bench::die(const std::string& what) {
  std::fprintf(stderr, "bench_noderoad: %s\n", what.c_str());
  end_started_daemons();
  std::exit(1);
}

namespace {

constexpr int ROUNDS = 3;

// The bytes of each direction (`dir` keeps the two apart) repeat with a period that no piece or
// read size divides, so a byte out of place shows; filling and checking are copies and compares
// of the period's table, so the clients cost little beside the roads they measure.
constexpr std::size_t PERIOD = CHUNK + 4093;

const std::vector<std::uint8_t>& pattern(unsigned dir) {
  static const auto tables = [] {
    std::array<std::vector<std::uint8_t>, 2> t;
    for (unsigned d = 0; d < 2; ++d) {
      t[d].resize(PERIOD);
      for (std::size_t i = 0; i < PERIOD; ++i)
        t[d][i] = static_cast<std::uint8_t>(((i * 131u) ^ (i >> 11)) + d * 77u);
    }
    return t;
  }();
  return tables[dir];
}

void fill_piece(std::size_t off, unsigned dir, std::vector<std::uint8_t>& v) {
  const auto& t = pattern(dir);
  v.resize(CHUNK);
  for (std::size_t i = 0; i < CHUNK;) {
    const std::size_t at = (off + i) % PERIOD, n = std::min(CHUNK - i, PERIOD - at);
    std::memcpy(v.data() + i, t.data() + at, n);
    i += n;
  }
}

// Whether `bytes` are the direction's bytes from offset `off` on.
bool matches(std::span<const std::uint8_t> bytes, std::size_t off, unsigned dir) {
  const auto& t = pattern(dir);
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t at = (off + i) % PERIOD, n = std::min(bytes.size() - i, PERIOD - at);
    if (std::memcmp(bytes.data() + i, t.data() + at, n) != 0) return false;
    i += n;
  }
  return true;
}

// One transfer's figures: MB/s of each direction that ran (b_to_a is 0 one way), and each side's
// CPU seconds per GB carried (both directions' bytes together).
struct Figures {
  double a_to_b = 0, b_to_a = 0;
  double cpu_a = 0, cpu_b = 0;
};

double median_of(const std::vector<Figures>& rounds, double Figures::*field) {
  std::vector<double> v;
  for (const auto& f : rounds) v.push_back(f.*field);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double per_gb(double cpu_s, std::size_t bytes) {
  return cpu_s / (static_cast<double>(bytes) / 1e9);
}

// ---- The road: two daemons and their brokers -----------------------------------------------

// User plus system CPU seconds of a whole process.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) die("cannot read /proc stat of the daemon");
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Road {
  Daemon a, b;
  std::uint64_t conn = 0;  // A's connection to B
  std::set<std::uint64_t> seen_at_b;

  Road(const std::string& subnet, const store::SubnetSeed& seed)
      : a(subnet, seed), b(subnet, seed) {
    BrokerClient ca(a.broker);
    ca.send("net-dial", {{"addr", b.addr}});
    conn = ca.reply("net-dialed").payload["conn_id"].get<std::uint64_t>();
  }

  // B's row of the stream A just opened and sent its first byte on (bounded).
  std::uint64_t far_stream(BrokerClient& cb) {
    for (int i = 0; i < 5000; ++i) {
      cb.send("net-streams", nullptr);
      auto r = cb.reply("net-streams-reply");
      for (const auto& s : r.payload["streams"]) {
        auto id = s["stream_id"].get<std::uint64_t>();
        if (!s["initiated_locally"].get<bool>() && s["next_seq"].get<std::uint64_t>() > 0 &&
            !seen_at_b.contains(id)) {
          seen_at_b.insert(id);
          return id;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    die("the far side's stream never appeared");
  }

  Figures transfer(bool both) {
    BrokerClient ca(a.broker), cb(b.broker);
    ca.send("net-stream-open", {{"conn_id", conn}});
    const auto sa = ca.reply("net-stream-opened").payload["stream_id"].get<std::uint64_t>();
    // One byte first, so the far side's row exists to subscribe to before the bulk starts.
    ca.send("net-stream-send", {{"stream_id", sa}, {"data_b64", proto::encode_b64("!")}});
    const auto sb = far_stream(cb);
    cb.send("net-stream-subscribe", {{"stream_id", sb}, {"from_seq", 0}});
    if (both) ca.send("net-stream-subscribe", {{"stream_id", sa}, {"from_seq", 0}});

    const double cpu_a0 = process_cpu_seconds(a.pid()), cpu_b0 = process_cpu_seconds(b.pid());
    const auto t0 = Clock::now();
    std::optional<Clock::time_point> end_ab, end_ba;
    std::thread feed_a([&] { feed(ca, sa, 0); });
    std::thread feed_b;
    std::thread read_a;
    if (both) {
      feed_b = std::thread([&] { feed(cb, sb, 1); });
      read_a = std::thread([&] { end_ba = drain(ca, 1, false); });
    }
    end_ab = drain(cb, 0, true);
    feed_a.join();
    if (both) {
      feed_b.join();
      read_a.join();
    }
    const double cpu_a = process_cpu_seconds(a.pid()) - cpu_a0;
    const double cpu_b = process_cpu_seconds(b.pid()) - cpu_b0;
    if (!end_ab || (both && !end_ba)) die("road bytes differ");
    Figures f;
    f.a_to_b = mb_per_s(TOTAL, *end_ab - t0);
    if (both) f.b_to_a = mb_per_s(TOTAL, *end_ba - t0);
    const std::size_t carried = TOTAL * (both ? 2 : 1);
    f.cpu_a = per_gb(cpu_a, carried);
    f.cpu_b = per_gb(cpu_b, carried);
    return f;
  }

  // Each piece's base64 goes straight into its frame, as a client of ours writes it.
  static void feed(BrokerClient& c, std::uint64_t sid, unsigned dir) {
    std::vector<std::uint8_t> piece;
    for (std::size_t off = 0; off < TOTAL; off += CHUNK) {
      fill_piece(off, dir, piece);
      if (!write_b64_frame(*c.out, "net-stream-send",
                           NetStreamSendReq{sid, {}, std::nullopt, false}, piece))
        die("send net-stream-send");
    }
  }

  // Reads as the broker client does, chunks decoded from the frame text, until TOTAL bytes
  // (after the one-byte marker when `marker`); when the last arrived, nothing when bytes differ.
  static std::optional<Clock::time_point> drain(BrokerClient& c, unsigned dir, bool marker) {
    std::size_t got = 0;
    bool intact = true;
    std::string body;
    SequenceChecker seqs;
    while (got < TOTAL) {
      if (!read_frame_body(*c.in, body)) die("read net-stream-data");
      auto ev = read_broker_body(body, seqs);
      if (!ev) die("read: " + ev.error().message());
      if (!*ev) continue;
      if (auto* err = std::get_if<ErrorEvent>(&**ev)) die("error: " + err->message);
      auto* chunk = std::get_if<StreamChunk>(&**ev);
      if (!chunk) continue;
      const auto& bytes = chunk->data;
      std::size_t i = 0;
      if (marker && !bytes.empty()) {
        marker = false;
        i = 1;
      }
      const std::size_t n = std::min(bytes.size() - i, TOTAL - got);
      if (!matches(std::span(bytes).subspan(i, n), got, dir)) intact = false;
      got += n;
    }
    if (!intact) return std::nullopt;
    return Clock::now();
  }
};

// ---- The baseline: TLS 1.3 over TCP between two relays (pre-shared key) ----------------------

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Adds the calling thread's CPU time to `sum` (in microseconds) when it ends its part.
void add_thread_cpu(std::atomic<std::uint64_t>& sum) {
  sum.fetch_add(static_cast<std::uint64_t>(thread_cpu_seconds() * 1e6));
}

// A relay's two directions: the local client's bytes into the session, the session's bytes out
// to the local client; `up`/`down` bytes each.
void relay_up(int local, gnutls_session_t s, std::size_t up, std::atomic<std::uint64_t>& cpu) {
  std::vector<unsigned char> buf(256u << 10);
  std::size_t moved = 0;
  while (moved < up) {
    auto n = ::read(local, buf.data(), std::min(buf.size(), up - moved));
    if (n <= 0) die("relay: local read");
    for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
      auto w = gnutls_record_send(s, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
      if (w < 0) die(std::string("tls send: ") + gnutls_strerror(static_cast<int>(w)));
      off += static_cast<std::size_t>(w);
    }
    moved += static_cast<std::size_t>(n);
  }
  add_thread_cpu(cpu);
}

void relay_down(int local, gnutls_session_t s, std::size_t down, std::atomic<std::uint64_t>& cpu) {
  std::vector<unsigned char> buf(256u << 10);
  std::size_t moved = 0;
  while (moved < down) {
    auto n = gnutls_record_recv(s, buf.data(), buf.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) die(std::string("tls recv: ") + gnutls_strerror(static_cast<int>(n)));
    for (std::size_t off = 0; off < static_cast<std::size_t>(n);) {
      auto w = ::write(local, buf.data() + off, static_cast<std::size_t>(n) - off);
      if (w <= 0) die("relay: local write");
      off += static_cast<std::size_t>(w);
    }
    moved += static_cast<std::size_t>(n);
  }
  add_thread_cpu(cpu);
}

void client_feed(int fd, unsigned dir) {
  std::vector<std::uint8_t> piece;
  for (std::size_t off = 0; off < TOTAL; off += CHUNK) {
    fill_piece(off, dir, piece);
    for (std::size_t w = 0; w < piece.size();) {
      auto n = ::write(fd, piece.data() + w, piece.size() - w);
      if (n <= 0) die("client: local write");
      w += static_cast<std::size_t>(n);
    }
  }
}

std::optional<Clock::time_point> client_drain(int fd, unsigned dir) {
  std::vector<std::uint8_t> buf(256u << 10);
  std::size_t got = 0;
  bool intact = true;
  while (got < TOTAL) {
    auto n = ::read(fd, buf.data(), std::min(buf.size(), TOTAL - got));
    if (n <= 0) die("client: local read");
    if (!matches(std::span(buf).first(static_cast<std::size_t>(n)), got, dir)) intact = false;
    got += static_cast<std::size_t>(n);
  }
  if (!intact) return std::nullopt;
  return Clock::now();
}

std::pair<int, int> local_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
  return {fds[0], fds[1]};
}

Figures run_tls(bool both) {
  TlsPair tls;
  gnutls_session_t cs = tls.client, ss = tls.server;

  // Client A <-> relay A (session cs) <-> relay B (session ss) <-> client B.
  auto [client_a, relay_a] = local_pair();
  auto [client_b, relay_b] = local_pair();
  const std::size_t up = TOTAL, down = both ? TOTAL : 0;
  std::atomic<std::uint64_t> cpu_a{0}, cpu_b{0};
  const auto t0 = Clock::now();
  std::optional<Clock::time_point> end_ab, end_ba;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { relay_up(relay_a, cs, up, cpu_a); });
  threads.emplace_back([&] { relay_down(relay_b, ss, up, cpu_b); });
  threads.emplace_back([&] { client_feed(client_a, 0); });
  if (both) {
    threads.emplace_back([&] { relay_up(relay_b, ss, down, cpu_b); });
    threads.emplace_back([&] { relay_down(relay_a, cs, down, cpu_a); });
    threads.emplace_back([&] { client_feed(client_b, 1); });
    threads.emplace_back([&] { end_ba = client_drain(client_a, 1); });
  }
  end_ab = client_drain(client_b, 0);
  for (auto& t : threads) t.join();
  if (!end_ab || (both && !end_ba)) die("baseline bytes differ");
  Figures f;
  f.a_to_b = mb_per_s(TOTAL, *end_ab - t0);
  if (both) f.b_to_a = mb_per_s(TOTAL, *end_ba - t0);
  const std::size_t carried = up + down;
  f.cpu_a = per_gb(static_cast<double>(cpu_a.load()) / 1e6, carried);
  f.cpu_b = per_gb(static_cast<double>(cpu_b.load()) / 1e6, carried);

  for (int x : {client_a, relay_a, client_b, relay_b}) ::close(x);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bool mtu1500 = argc > 1 && std::string_view(argv[1]) == "--mtu1500";
  if (argc > 1 && !mtu1500) {
    std::fprintf(stderr, "usage: bench_noderoad [--mtu1500]\n");
    return 2;
  }
  if (mtu1500) {
    if (auto why = enter_mtu1500_namespace()) {
      std::printf("noderoad-1500: skipped, %s\n", why->c_str());
      return 0;
    }
  }
  if (sodium_init() < 0) die("libsodium failed to start");
  gnutls_global_init();
  const char* topic = mtu1500 ? "noderoad-1500" : "noderoad";
  try {
    // A subnet name of this run alone, so no other daemon of this user admits ours.
    const std::string subnet = fmt::format("bench-{}-{}", ::getpid(), randombytes_random());
    store::SubnetSeed seed{};
    randombytes_buf(seed.data(), seed.size());
    Road road(subnet, seed);
    std::vector<Figures> tls_one, tls_both, road_one, road_both;
    for (int round = 0; round < ROUNDS; ++round) {
      tls_one.push_back(run_tls(false));
      road_one.push_back(road.transfer(false));
      tls_both.push_back(run_tls(true));
      road_both.push_back(road.transfer(true));
    }
    const double r1 = median_of(road_one, &Figures::a_to_b),
                 t1 = median_of(tls_one, &Figures::a_to_b);
    const double rab = median_of(road_both, &Figures::a_to_b);
    const double rba = median_of(road_both, &Figures::b_to_a);
    const double tab = median_of(tls_both, &Figures::a_to_b);
    const double tba = median_of(tls_both, &Figures::b_to_a);
    // Per direction both ways: the slower direction's median, so neither hides behind the other.
    const double rpd = std::min(rab, rba), tpd = std::min(tab, tba);
    std::printf("path: %s; road: two `qor daemon run` processes, broker clients in this process\n",
                mtu1500 ? "loopback with a 1500-byte MTU (private namespace)" : "loopback");
    std::printf("medians of %d alternating rounds, %zu MiB per direction\n", ROUNDS, TOTAL >> 20);
    std::printf("one way:   road %.1f MB/s, tls-over-tcp %.1f MB/s, ratio %.3f\n", r1, t1, r1 / t1);
    std::printf(
        "both ways: road %.1f / %.1f MB/s, tls-over-tcp %.1f / %.1f MB/s, ratio per direction "
        "%.3f\n",
        rab, rba, tab, tba, rpd / tpd);
    auto cpu_line = [](const char* what, const std::vector<Figures>& road_r,
                       const std::vector<Figures>& tls_r) {
      const double ra = median_of(road_r, &Figures::cpu_a), rb = median_of(road_r, &Figures::cpu_b);
      const double ta = median_of(tls_r, &Figures::cpu_a), tb = median_of(tls_r, &Figures::cpu_b);
      std::printf(
          "CPU s per GB carried, %s: road A %.2f B %.2f, tls-over-tcp A %.2f B %.2f, ratio %.2f\n",
          what, ra, rb, ta, tb, (ra + rb) / (ta + tb));
    };
    cpu_line("one way  ", road_one, tls_one);
    cpu_line("both ways", road_both, tls_both);
    std::printf("%s: %.1f MB/s; baseline %.1f MB/s; ratio %.2f\n", topic, rpd, tpd, rpd / tpd);
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
