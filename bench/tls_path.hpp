#pragma once
// What the benchmarks that measure against TLS 1.3 over TCP share: the baseline's session set-up
// (a pre-shared key and the same AEAD preference as our QUIC endpoint), and the 1500-byte path
// their `--mtu1500` runs use.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace qor::bench {

inline constexpr const char* TLS_PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+ECDHE-"
    "PSK:+PSK";
inline unsigned char psk_bytes[32] = {7};

inline int server_psk(gnutls_session_t, const char*, gnutls_datum_t* key) {
  key->data = static_cast<unsigned char*>(gnutls_malloc(sizeof psk_bytes));
  std::memcpy(key->data, psk_bytes, sizeof psk_bytes);
  key->size = sizeof psk_bytes;
  return 0;
}

// Sets up one side's session on `fd` with the given credentials and runs its handshake; a
// failed handshake ends the bench.
inline gnutls_session_t tls_session(unsigned flags, void* cred, int fd) {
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

// One TLS 1.3 connection over TCP on 127.0.0.1, both ends in this process and handshaked: `client`
// and `server`. A failed step ends the bench.
struct TlsPair {
  gnutls_session_t client = nullptr, server = nullptr;

  TlsPair() {
    gnutls_global_init();
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd_, 1) != 0)
      fail("tcp listen");
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("tcp connect");
    sfd_ = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (sfd_ < 0) fail("tcp accept");
    gnutls_psk_allocate_server_credentials(&scred_);
    gnutls_psk_set_server_credentials_function(scred_, server_psk);
    gnutls_psk_allocate_client_credentials(&ccred_);
    gnutls_datum_t key{psk_bytes, sizeof psk_bytes};
    gnutls_psk_set_client_credentials(ccred_, "bench", &key, GNUTLS_PSK_KEY_RAW);
    std::thread hs([&] { server = tls_session(GNUTLS_SERVER, scred_, sfd_); });
    client = tls_session(GNUTLS_CLIENT, ccred_, fd_);
    hs.join();
  }
  ~TlsPair() {
    gnutls_bye(client, GNUTLS_SHUT_WR);
    gnutls_deinit(client);
    gnutls_deinit(server);
    gnutls_psk_free_client_credentials(ccred_);
    gnutls_psk_free_server_credentials(scred_);
    for (int x : {fd_, sfd_, lfd_}) ::close(x);
  }
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }
  int lfd_ = -1, fd_ = -1, sfd_ = -1;
  gnutls_psk_server_credentials_t scred_ = nullptr;
  gnutls_psk_client_credentials_t ccred_ = nullptr;
};

// Moves this process (no threads yet) into a network namespace of its own whose loopback is up
// with a 1500-byte MTU; the reason when it cannot. Processes it starts later live in it too.
inline std::optional<std::string> enter_mtu1500_namespace() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("cannot create a network namespace: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_mtu = 1500;
  if (::ioctl(fd, SIOCSIFMTU, &ifr) != 0) {
    ::close(fd);
    return std::string("cannot set the loopback MTU: ") + std::strerror(errno);
  }
  ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  int rv = ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  ::close(fd);
  if (rv != 0) return std::string("cannot bring the loopback up: ") + std::strerror(errno);
  return std::nullopt;
}

}  // namespace qor::bench
