// QUIC bulk transfer on loopback: one connection, one stream, 256 MiB each way at once with
// 1452-byte datagrams, in MB/s per direction; beside it the same bytes each way over TLS 1.3 on
// TCP (GnuTLS), measured in the same run. Also prints the loopback handshake time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"
#include "throughput.hpp"

using namespace qor::net;
using namespace qor::bench;

namespace {

asio::awaitable<bool> pump(SendStream& send, RecvStream& recv, const Bytes& chunk) {
  auto ex = co_await asio::this_coro::executor;
  TaskSet<bool> writer(ex);
  writer.spawn([](SendStream& s, const Bytes& chunk) -> asio::awaitable<bool> {
    for (std::size_t sent = 0; sent < TOTAL; sent += chunk.size()) {
      auto w = co_await s.write_all(chunk);
      if (!w) {
        std::fprintf(stderr, "write: %s\n", w.error().message().c_str());
        co_return false;
      }
    }
    auto f = co_await s.finish();
    co_return f.has_value();
  }(send, chunk));
  std::size_t got = 0;
  for (;;) {
    auto r = co_await recv.read_some();
    if (!r) {
      std::fprintf(stderr, "read: %s\n", r.error().message().c_str());
      co_return false;
    }
    if (r->empty()) break;
    got += r->size();
  }
  auto w = co_await writer.join_next();
  co_return got == TOTAL&& w&&* w;
}

struct QuicFigures {
  double mbps = 0;
  double handshake_ms = 0;
};

QuicFigures run_quic() {
  Runtime rt;
  BindOptions oa, ob;
  oa.secret.fill(1);
  ob.secret.fill(2);
  oa.protocols = ob.protocols = {std::string(ALPN_NET)};
  auto a = rt.block_on(bind_endpoint(oa));
  auto b = rt.block_on(bind_endpoint(ob));
  if (!a || !b) {
    std::fprintf(stderr, "bind failed\n");
    std::exit(1);
  }
  EndpointAddr addr = EndpointAddr::ip((*b)->id(), {(*b)->bound_addrs()[0]});
  Bytes chunk(CHUNK, 0x5a);
  QuicFigures out;
  bool ok = rt.block_on([](EndpointHandle a, EndpointHandle b, const EndpointAddr& addr,
                           const Bytes& chunk, QuicFigures& out) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet<bool> server(ex);
    // The server's connection stays open until both sides have everything: a close discards
    // whatever is still unacknowledged.
    ConnectionPtr server_conn;
    server.spawn(
        [](EndpointHandle b, const Bytes& chunk, ConnectionPtr& keep) -> asio::awaitable<bool> {
          auto inc = co_await endpoint_accept(b);
          if (!inc) co_return false;
          auto c = co_await inc->accept();
          if (!c) co_return false;
          keep = *c;
          auto st = co_await (*c)->accept_bi();
          if (!st) co_return false;
          co_return co_await pump(*st->send, *st->recv, chunk);
        }(b, chunk, server_conn));
    auto t0 = Clock::now();
    auto c = co_await connect_alpn(a, addr, ALPN_NET);
    if (!c) {
      std::fprintf(stderr, "%s\n", c.error().message().c_str());
      co_return false;
    }
    out.handshake_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    auto st = co_await (*c)->open_bi();
    if (!st) co_return false;
    auto t1 = Clock::now();
    bool ok = co_await pump(*st->send, *st->recv, chunk);
    auto s = co_await server.join_next();
    out.mbps = mb_per_s(TOTAL, Clock::now() - t1);
    (*c)->close(0, "done");
    co_return ok&& s&&* s;
  }(*a, *b, addr, chunk, out));
  if (!ok) {
    std::fprintf(stderr, "quic transfer failed\n");
    std::exit(1);
  }
  (*a)->close();
  (*b)->close();
  rt.block_on(sleep_for(std::chrono::milliseconds(20)));
  return out;
}

// ---- TLS 1.3 over TCP baseline (pre-shared key, the same AEAD preference) --------------------

constexpr const char* TLS_PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+ECDHE-"
    "PSK:+PSK";
unsigned char psk_bytes[32] = {7};

int server_psk(gnutls_session_t, const char*, gnutls_datum_t* key) {
  key->data = static_cast<unsigned char*>(gnutls_malloc(sizeof psk_bytes));
  std::memcpy(key->data, psk_bytes, sizeof psk_bytes);
  key->size = sizeof psk_bytes;
  return 0;
}

// Sets up one side's session on `fd` with the given credentials and runs its handshake.
gnutls_session_t tls_session(unsigned flags, void* cred, int fd) {
  gnutls_session_t s;
  gnutls_init(&s, flags);
  gnutls_priority_set_direct(s, TLS_PRIORITY, nullptr);
  gnutls_credentials_set(s, GNUTLS_CRD_PSK, cred);
  gnutls_transport_set_int(s, fd);
  int rv;
  do rv = gnutls_handshake(s);
  while (rv < 0 && !gnutls_error_is_fatal(rv));
  if (rv < 0) {
    std::fprintf(stderr, "tls handshake: %s\n", gnutls_strerror(rv));
    std::exit(1);
  }
  return s;
}

void tls_pump(gnutls_session_t s) {
  std::thread writer([s] {
    std::vector<unsigned char> buf(16384, 0x5a);
    std::size_t sent = 0;
    while (sent < TOTAL) {
      auto n = gnutls_record_send(s, buf.data(), std::min(buf.size(), TOTAL - sent));
      if (n < 0) {
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        std::fprintf(stderr, "tls send: %s\n", gnutls_strerror(static_cast<int>(n)));
        std::exit(1);
      }
      sent += static_cast<std::size_t>(n);
    }
  });
  std::vector<unsigned char> buf(65536);
  std::size_t got = 0;
  while (got < TOTAL) {
    auto n = gnutls_record_recv(s, buf.data(), buf.size());
    if (n <= 0) {
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      std::fprintf(stderr, "tls recv: %s\n", gnutls_strerror(static_cast<int>(n)));
      std::exit(1);
    }
    got += static_cast<std::size_t>(n);
  }
  writer.join();
}

double run_tls() {
  gnutls_global_init();
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0)
    std::exit(1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  double mbps = 0;
  std::thread server([lfd] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    gnutls_psk_server_credentials_t cred;
    gnutls_psk_allocate_server_credentials(&cred);
    gnutls_psk_set_server_credentials_function(cred, server_psk);
    gnutls_session_t s = tls_session(GNUTLS_SERVER, cred, fd);
    tls_pump(s);
    gnutls_bye(s, GNUTLS_SHUT_WR);
    gnutls_deinit(s);
    gnutls_psk_free_server_credentials(cred);
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::exit(1);
  gnutls_psk_client_credentials_t cred;
  gnutls_psk_allocate_client_credentials(&cred);
  gnutls_datum_t key{psk_bytes, sizeof psk_bytes};
  gnutls_psk_set_client_credentials(cred, "bench", &key, GNUTLS_PSK_KEY_RAW);
  gnutls_session_t s = tls_session(GNUTLS_CLIENT, cred, fd);
  auto t0 = Clock::now();
  tls_pump(s);
  mbps = mb_per_s(TOTAL, Clock::now() - t0);
  server.join();
  gnutls_deinit(s);
  gnutls_psk_free_client_credentials(cred);
  ::close(fd);
  ::close(lfd);
  return mbps;
}

}  // namespace

int main() {
  double tls = run_tls();
  auto q = run_quic();
  std::printf("quic handshake on loopback: %.2f ms\n", q.handshake_ms);
  std::printf("tls-over-tcp: %.1f MB/s per direction\n", tls);
  std::printf("quic: %.1f MB/s; baseline %.1f MB/s; ratio %.3f\n", q.mbps, tls, q.mbps / tls);
  return 0;
}
