/*
 * Answers SNTP requests over UDP on the loopback address, with replies that a test can shift,
 * truncate, withhold or precede with bogus ones. Construction binds two sockets, learns the port
 * and starts a thread. That thread records each request, then sends whatever datagrams the
 * behaviour asks for. The last request is shared with the test's thread under a mutex, and
 * destruction sets a stop flag and joins the thread.
 */
#include "support/fake_sntp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "qor/net/pairing/ntp.hpp"

namespace qor::net::testing {

namespace {

// The port stays zero in the cleared address, so the kernel picks a free one and parallel servers
// don't collide.
platform::UniqueFd bound_loopback_socket(bool ipv6) {
  platform::UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error("fake sntp: bind failed");
  return fd;
}

// The first byte packs version 4 above the three mode bits, so mode 4 gives 0x24. The transmit
// seconds go big-endian into bytes 40 to 43, and all else stays zero. A shorter `len` drops what
// doesn't fit: 42 keeps only the upper two bytes.
std::vector<std::uint8_t> reply(std::size_t len, std::uint8_t mode, std::uint32_t transmit) {
  std::vector<std::uint8_t> r(len, 0);
  if (len > 0) r[0] = static_cast<std::uint8_t>((4 << 3) | mode);
  for (int i = 0; i < 4; ++i)
    if (40 + i < static_cast<int>(len))
      r[40 + i] = static_cast<std::uint8_t>(transmit >> (24 - 8 * i));
  return r;
}

// The sum is made in 64 bits, so a negative offset works, then is cut to the 32 bits of the wire
// field, wrapping modulo 2^32.
std::uint32_t ntp_seconds(std::int64_t offset) {
  const auto unix_now = static_cast<std::int64_t>(pairing::system_unix_secs());
  return static_cast<std::uint32_t>(unix_now + offset +
                                    static_cast<std::int64_t>(pairing::NTP_UNIX_EPOCH_DELTA));
}

}  // namespace

FakeSntpServer::FakeSntpServer() : FakeSntpServer(Behaviour{}) {}

FakeSntpServer::FakeSntpServer(Behaviour b)
    : b_(b), sock_(bound_loopback_socket(b.ipv6)), spoof_sock_(bound_loopback_socket(b.ipv6)) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(b.ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  // Started last, because `serve` uses the sockets and the behaviour at once.
  thread_ = std::thread([this] { serve(); });
}

FakeSntpServer::~FakeSntpServer() {
  stop_ = true;
  thread_.join();
}

std::optional<FakeSntpServer::Request> FakeSntpServer::last_request() const {
  std::lock_guard lock(mu_);
  return last_;
}

std::string FakeSntpServer::address() const {
  return (b_.ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void FakeSntpServer::serve() {
  while (!stop_) {
    pollfd p{sock_.get(), POLLIN, 0};
    // The 20ms limit lets the loop notice `stop_` when no request comes, so the destructor's join
    // ends soon.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::uint8_t buf[64];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(sock_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    {
      Request r;
      r.family = from.ss_family;
      char text[INET6_ADDRSTRLEN] = {};
      if (from.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&from);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        r.port = ntohs(a->sin_port);
      } else if (from.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&from);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        r.port = ntohs(a->sin6_port);
      }
      r.host = text;
      r.bytes.assign(buf, buf + n);
      std::lock_guard lock(mu_);
      last_ = std::move(r);
    }
    ++requests_;
    auto* to = reinterpret_cast<sockaddr*>(&from);
    if (b_.spoof_first) {
      // Sent from the second socket, so it reaches the client from a port it didn't ask.
      auto spoof = reply(48, 4, ntp_seconds(b_.spoof_offset_secs));
      ::sendto(spoof_sock_.get(), spoof.data(), spoof.size(), 0, to, from_len);
    }
    if (b_.client_mode_first) {
      // Comes from the right port but carries the client mode, 3, so only the mode gives it away.
      auto echo = reply(48, 3, ntp_seconds(b_.spoof_offset_secs));
      ::sendto(sock_.get(), echo.data(), echo.size(), 0, to, from_len);
    }
    // A silent server has still recorded and counted the request, and sent any bogus replies.
    if (b_.silent) continue;
    // A fixed transmit value, even zero, wins over the clock offset.
    const std::uint32_t transmit =
        b_.transmit_secs ? *b_.transmit_secs : ntp_seconds(b_.offset_secs);
    auto r = reply(b_.reply_len, b_.mode, transmit);
    ::sendto(sock_.get(), r.data(), r.size(), 0, to, from_len);
  }
}

}  // namespace qor::net::testing
