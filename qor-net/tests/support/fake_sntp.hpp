#pragma once
// A fake SNTP server on 127.0.0.1 (or ::1) for the ceremony clock's tests: it answers each request
// with a transmit time `offset_secs` away from the system clock, and can be told to misbehave
// (short replies, bad times, non-server modes, a spoofed reply from another port, silence).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor/platform/fd.hpp"

namespace qor::net::testing {

class FakeSntpServer {
 public:
  struct Behaviour {
    std::int64_t offset_secs = 0;
    std::size_t reply_len = 48;
    std::uint8_t mode = 4;
    // Transmit seconds to send instead of the system time plus the offset.
    std::optional<std::uint32_t> transmit_secs = std::nullopt;
    // Before the real reply, send one claiming `spoof_offset_secs` from another socket.
    bool spoof_first = false;
    std::int64_t spoof_offset_secs = 5000;
    // Before the real reply, send a client-mode packet from the server's own port.
    bool client_mode_first = false;
    bool silent = false;
    // Serve on ::1 instead of 127.0.0.1.
    bool ipv6 = false;
  };

  FakeSntpServer();
  explicit FakeSntpServer(Behaviour b);
  ~FakeSntpServer();
  FakeSntpServer(const FakeSntpServer&) = delete;
  FakeSntpServer& operator=(const FakeSntpServer&) = delete;

  // "127.0.0.1:PORT", or "[::1]:PORT".
  std::string address() const;
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }

  // The last request as it arrived: the sender's address family, address text and port, and
  // its bytes.
  struct Request {
    int family = 0;
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Request> last_request() const;

 private:
  void serve();

  Behaviour b_;
  platform::UniqueFd sock_;
  platform::UniqueFd spoof_sock_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::optional<Request> last_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qor::net::testing
