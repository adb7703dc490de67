// A network peer in a process of its own, for tests that measure what a host keeps without the
// peer's memory in the same count: it dials the host named on its command line, opens streams on
// fresh connections and sends each the same bytes without finishing, says "sent" on its standard
// output, and stays until its standard input ends.
//
//   net_peer ID_HEX SOCKET_ADDR CONNECTIONS STREAMS BYTES

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qor/daemon/net/nethost.hpp"

using namespace qor;

int main(int argc, char** argv) {
  if (argc != 6 || sodium_init() < 0) return 2;
  auto id = net::id_from_hex(argv[1]);
  if (!id) return 2;
  const auto addr = net::EndpointAddr::ip(*id, {argv[2]});
  const int conns = std::stoi(argv[3]), streams = std::stoi(argv[4]);
  const std::size_t each = std::stoul(argv[5]);
  daemon::NetHostConfig c;
  c.relay.choice = net::RelayChoice::Disabled;
  randombytes_buf(c.signing_key.data(), c.signing_key.size());
  c.port_mode = 1;
  auto host = daemon::NetHost::start(std::move(c));
  if (!host) {
    std::fprintf(stderr, "start: %s\n", host.error().message().c_str());
    return 1;
  }
  std::vector<std::uint8_t> data(each);
  randombytes_buf(data.data(), data.size());
  for (int i = 0; i < conns; ++i) {
    auto d = (*host)->dial(addr);
    if (!d) {
      std::fprintf(stderr, "dial: %s\n", d.error().message().c_str());
      return 1;
    }
    for (int j = 0; j < streams; ++j) {
      auto s = (*host)->open_stream(d->conn_id);
      if (!s) {
        std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
        return 1;
      }
      if (auto r = (*host)->send_stream(*s, data, false); !r) {
        std::fprintf(stderr, "send: %s\n", r.error().message().c_str());
        return 1;
      }
    }
  }
  std::fputs("sent\n", stdout);
  std::fflush(stdout);
  char b;
  while (::read(0, &b, 1) > 0) {
  }
  return 0;
}
