// QUIC bulk transfer on loopback against TLS 1.3 over TCP (GnuTLS), measured in the same run with
// the same number of threads per side: each QUIC endpoint runs on a runtime of its own with two
// workers; each TLS side has a writer and a reader thread. One connection, one stream, 256 MiB in
// 1 MiB writes, at the datagram size the endpoint picks for a loopback path. Printed: MB/s one
// way, MB/s per direction with both directions at once, MB per CPU-second of the whole process for
// both, and the handshake as the median of 200 handshakes in a row with handshakes per second.
// Every transfer figure is the median of three rounds that alternate the two sides.
//
// `bench_quic --mtu1500` measures the same in a private network namespace whose loopback has a
// 1500-byte MTU, where the endpoint sends 1,452-byte datagrams and TCP segments are as small as
// on a real path (it needs the right to create namespaces, and says so when it lacks it).

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"
#include "throughput.hpp"
#include "tls_path.hpp"

using namespace qor::net;
using namespace qor::bench;
using namespace std::chrono_literals;

namespace {

constexpr int HANDSHAKES = 200;
constexpr int ROUNDS = 3;

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// One measured transfer: MB/s of each direction that ran, and MB of payload per CPU-second.
struct Figures {
  double up = 0, down = 0;  // MB/s; down is 0 for a one-way run
  double mb_per_cpu_s = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_quic: %s\n", what.c_str());
  std::exit(1);
}

// ---- QUIC ----------------------------------------------------------------------------------

// The stream keeps references to the chunk until it is acknowledged, and hands out its receive
// buffers by reference: the way the network host moves its streams' bytes.
asio::awaitable<bool> quic_send(SendStream* s) {
  const SharedBytes chunk(Bytes(CHUNK, 0x5a));
  for (std::size_t sent = 0; sent < TOTAL; sent += chunk.size()) {
    auto w = co_await s->write_all_shared(chunk);
    if (!w) {
      std::fprintf(stderr, "write: %s\n", w.error().message().c_str());
      co_return false;
    }
  }
  auto f = co_await s->finish();
  co_return f.has_value();
}

// Reads to the end; returns when the last byte arrived, or nothing on a failure.
asio::awaitable<std::optional<Clock::time_point>> quic_recv(RecvStream* r) {
  std::size_t got = 0;
  for (;;) {
    auto n = co_await r->read_shared();
    if (!n) {
      std::fprintf(stderr, "read: %s\n", n.error().message().c_str());
      co_return std::nullopt;
    }
    if (n->empty()) break;
    got += n->size();
  }
  if (got != TOTAL) co_return std::nullopt;
  co_return Clock::now();
}

// One side's part of a transfer on an open stream: sends when `send`, reads (to the end) when
// `recv`; returns when its reading finished (or when its sending did, for a sender only).
asio::awaitable<std::optional<Clock::time_point>> quic_side(BiStream st, bool send, bool recv) {
  auto ex = co_await asio::this_coro::executor;
  TaskSet<bool> writer(ex);
  if (send) writer.spawn(quic_send(st.send.get()));
  std::optional<Clock::time_point> done = Clock::now();
  if (recv) done = co_await quic_recv(st.recv.get());
  if (send) {
    auto w = co_await writer.join_next();
    if (!w || !*w) co_return std::nullopt;
  } else {
    (void)co_await st.send->finish();
  }
  co_return done;
}

struct QuicBench {
  Runtime rt_a{2}, rt_b{2};
  EndpointHandle a, b;
  EndpointAddr b_addr;

  QuicBench() {
    BindOptions oa, ob;
    oa.secret.fill(1);
    ob.secret.fill(2);
    oa.protocols = ob.protocols = {std::string(ALPN_NET)};
    auto ea = rt_a.block_on(bind_endpoint(oa));
    auto eb = rt_b.block_on(bind_endpoint(ob));
    if (!ea || !eb) die("bind failed");
    a = *ea;
    b = *eb;
    b_addr = EndpointAddr::ip(b->id(), {b->bound_addrs()[0]});
  }
  ~QuicBench() {
    a->close();
    b->close();
    rt_a.block_on(sleep_for(20ms));
  }

  // Client sends up (and reads down when `both`); the server the reverse.
  Figures transfer(bool both) {
    // The server keeps its connection until the client has everything: a close discards
    // whatever is still unacknowledged.
    std::promise<std::optional<Clock::time_point>> server_done;
    auto server_fut = server_done.get_future().share();
    std::promise<void> client_done;
    auto client_fut = client_done.get_future().share();
    std::thread server([&] {
      rt_b.block_on([](EndpointHandle b, bool both,
                       std::promise<std::optional<Clock::time_point>>* out,
                       std::shared_future<void> client) -> asio::awaitable<void> {
        auto inc = co_await with_timeout(endpoint_accept(b), 10s);
        if (!inc || !*inc) co_return out->set_value(std::nullopt);
        auto c = co_await (*inc)->accept();
        if (!c) co_return out->set_value(std::nullopt);
        auto st = co_await (*c)->accept_bi();
        if (!st) co_return out->set_value(std::nullopt);
        out->set_value(co_await quic_side(std::move(*st), both, true));
        // Bounded: the client closes once it has read what it expects.
        for (int i = 0; i < 3000 && client.wait_for(0s) != std::future_status::ready; ++i)
          co_await sleep_for(10ms);
      }(b, both, &server_done, client_fut));
    });
    double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    auto client_end = rt_a.block_on([](EndpointHandle a, const EndpointAddr& addr, bool both,
                                       std::shared_future<std::optional<Clock::time_point>> server)
                                        -> asio::awaitable<std::optional<Clock::time_point>> {
      auto c = co_await connect_alpn(a, addr, ALPN_NET);
      if (!c) co_return std::nullopt;
      auto st = co_await (*c)->open_bi();
      if (!st) co_return std::nullopt;
      auto done = co_await quic_side(std::move(*st), true, both);
      // The connection stays until the server has read everything (bounded).
      for (int i = 0; i < 30000 && server.wait_for(0s) != std::future_status::ready; ++i)
        co_await sleep_for(1ms);
      co_return done;
    }(a, b_addr, both, server_fut));
    auto server_end = server_fut.get();
    double cpu = cpu_seconds() - cpu0;
    client_done.set_value();
    server.join();
    if (!client_end || !server_end) die("quic transfer failed");
    Figures f;
    f.up = mb_per_s(TOTAL, *server_end - t0);
    if (both) f.down = mb_per_s(TOTAL, *client_end - t0);
    f.mb_per_cpu_s = static_cast<double>(TOTAL) * (both ? 2 : 1) / 1e6 / cpu;
    return f;
  }

  struct Handshakes {
    double median_ms = 0, per_s = 0, cpu_ms = 0;  // cpu_ms: CPU of the whole process per handshake
  };
  // Median handshake time, handshakes per second and CPU time each, over HANDSHAKES in a row.
  Handshakes handshakes() {
    std::promise<void> client_done;
    auto client_fut = client_done.get_future().share();
    std::thread server([&] {
      rt_b.block_on([](EndpointHandle b, std::shared_future<void> client) -> asio::awaitable<void> {
        std::vector<ConnectionPtr> keep;
        for (int i = 0; i < HANDSHAKES; ++i) {
          auto inc = co_await with_timeout(endpoint_accept(b), 10s);
          if (!inc || !*inc) co_return;
          auto c = co_await with_timeout((*inc)->accept(), 10s);
          if (c && *c) keep.push_back(**c);
        }
        // The last dial is up only once the client confirmed it (bounded).
        for (int i = 0; i < 3000 && client.wait_for(0s) != std::future_status::ready; ++i)
          co_await sleep_for(1ms);
      }(b, client_fut));
    });
    std::vector<double> ms;
    const double cpu0 = cpu_seconds();
    auto t0 = Clock::now();
    rt_a.block_on([](EndpointHandle a, const EndpointAddr& addr,
                     std::vector<double>& ms) -> asio::awaitable<void> {
      for (int i = 0; i < HANDSHAKES; ++i) {
        auto s = Clock::now();
        auto c = co_await with_timeout(connect_alpn(a, addr, ALPN_NET), 10s);
        if (!c || !*c) {
          std::fprintf(stderr, "handshake %d: %s\n", i,
                       c ? c->error().message().c_str() : "timed out");
          co_return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        (**c)->close(0, "");
      }
    }(a, b_addr, ms));
    double total = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    client_done.set_value();
    server.join();
    if (ms.size() != HANDSHAKES) die("handshakes failed");
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], HANDSHAKES / total, cpu * 1e3 / HANDSHAKES};
  }
};

// ---- TLS 1.3 over TCP baseline (pre-shared key, the same AEAD preference) --------------------

void tls_send(gnutls_session_t s) {
  std::vector<unsigned char> buf(CHUNK, 0x5a);
  std::size_t sent = 0;
  while (sent < TOTAL) {
    auto n = gnutls_record_send(s, buf.data(), std::min(buf.size(), TOTAL - sent));
    if (n < 0) {
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      die(std::string("tls send: ") + gnutls_strerror(static_cast<int>(n)));
    }
    sent += static_cast<std::size_t>(n);
  }
}

Clock::time_point tls_recv(gnutls_session_t s) {
  std::vector<unsigned char> buf(256u << 10);
  std::size_t got = 0;
  while (got < TOTAL) {
    auto n = gnutls_record_recv(s, buf.data(), buf.size());
    if (n <= 0) {
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      die(std::string("tls recv: ") + gnutls_strerror(static_cast<int>(n)));
    }
    got += static_cast<std::size_t>(n);
  }
  return Clock::now();
}

// One side: a writer thread when it sends, the reading on this thread when it receives.
Clock::time_point tls_side(gnutls_session_t s, bool send, bool recv) {
  std::thread writer;
  if (send) writer = std::thread([s] { tls_send(s); });
  Clock::time_point done = Clock::now();
  if (recv) done = tls_recv(s);
  if (send) writer.join();
  return done;
}

Figures run_tls(bool both) {
  TlsPair tls;
  gnutls_session_t cs = tls.client, ss = tls.server;

  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  Clock::time_point server_end, client_end;
  std::thread server([&] { server_end = tls_side(ss, both, true); });
  client_end = tls_side(cs, true, both);
  server.join();
  double cpu = cpu_seconds() - cpu0;
  Figures f;
  f.up = mb_per_s(TOTAL, server_end - t0);
  if (both) f.down = mb_per_s(TOTAL, client_end - t0);
  f.mb_per_cpu_s = static_cast<double>(TOTAL) * (both ? 2 : 1) / 1e6 / cpu;

  return f;
}

// The median of one figure over the rounds.
double median_of(const std::vector<Figures>& rounds, double Figures::*field) {
  std::vector<double> v;
  for (const auto& f : rounds) v.push_back(f.*field);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool mtu1500 = argc > 1 && std::string_view(argv[1]) == "--mtu1500";
  if (argc > 1 && !mtu1500) {
    std::fprintf(stderr, "usage: bench_quic [--mtu1500]\n");
    return 2;
  }
  if (mtu1500) {
    if (auto why = enter_mtu1500_namespace()) {
      std::printf("quic-1500: skipped, %s\n", why->c_str());
      return 0;
    }
  }
  const char* topic = mtu1500 ? "quic-1500" : "quic";
  // Loopback figures swing with whatever else the machine does: both sides are measured
  // alternately, and each figure is the median of the rounds.
  std::vector<Figures> tls_one, tls_both, quic_one, quic_both;
  QuicBench q;
  for (int round = 0; round < ROUNDS; ++round) {
    tls_one.push_back(run_tls(false));
    quic_one.push_back(q.transfer(false));
    tls_both.push_back(run_tls(true));
    quic_both.push_back(q.transfer(true));
  }
  const auto hs = q.handshakes();
  const double q1 = median_of(quic_one, &Figures::up), t1 = median_of(tls_one, &Figures::up);
  const double qu = median_of(quic_both, &Figures::up), tu = median_of(tls_both, &Figures::up);
  const double qd = median_of(quic_both, &Figures::down), td = median_of(tls_both, &Figures::down);
  const double qc1 = median_of(quic_one, &Figures::mb_per_cpu_s);
  const double tc1 = median_of(tls_one, &Figures::mb_per_cpu_s);
  const double qc2 = median_of(quic_both, &Figures::mb_per_cpu_s);
  const double tc2 = median_of(tls_both, &Figures::mb_per_cpu_s);

  std::printf("path: %s, quic datagrams of %zu bytes\n",
              mtu1500 ? "loopback with a 1500-byte MTU (private namespace)" : "loopback",
              udp_payload_for_peer(*quic_transport_config(), q.b->bound_addrs()[0]));
  std::printf("threads per side: 2 (quic: one runtime of 2 workers; tls: writer + reader)\n");
  std::printf("medians of %d alternating rounds\n", ROUNDS);
  std::printf(
      "handshake (quic, %d in a row): median %.2f ms, %.0f handshakes/s, %.2f CPU-ms each\n",
      HANDSHAKES, hs.median_ms, hs.per_s, hs.cpu_ms);
  std::printf("one way:   quic %.1f MB/s, tls-over-tcp %.1f MB/s, ratio %.3f\n", q1, t1, q1 / t1);
  std::printf(
      "both ways: quic %.1f / %.1f MB/s, tls-over-tcp %.1f / %.1f MB/s, ratios %.3f / %.3f\n", qu,
      qd, tu, td, qu / tu, qd / td);
  std::printf("MB per CPU-second, one way:   quic %.1f, tls-over-tcp %.1f, ratio %.3f\n", qc1, tc1,
              qc1 / tc1);
  std::printf("MB per CPU-second, both ways: quic %.1f, tls-over-tcp %.1f, ratio %.3f\n", qc2, tc2,
              qc2 / tc2);
  std::printf("%s: %.1f MB/s; baseline %.1f MB/s; ratio %.3f\n", topic, q1, t1, q1 / t1);
  return 0;
}
