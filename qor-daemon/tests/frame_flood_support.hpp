#pragma once
// Clients that announce a large frame and send most of it, for the tests of a pipe's bound on
// the frame bodies it reads: each on a thread of its own, each noting whether the server ended
// its connection within a generous bound.

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/ipc/transport.hpp"

namespace qor::daemon::testing {

class FrameFlood {
 public:
  // `clients` connections to `endpoint`, each sending the hello, the length `announced` and
  // then `sent` bytes of the body, never the rest.
  FrameFlood(const std::string& endpoint, int clients, std::size_t announced, std::size_t sent)
      : body_(sent, ' ') {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, endpoint, announced] { run(endpoint, announced); });
  }
  ~FrameFlood() { join(); }
  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // Connections that had their hello through, and those the server ended.
  int connected() const { return connected_.load(); }
  int ended() const { return ended_.load(); }

 private:
  void run(const std::string& endpoint, std::size_t announced) {
    auto conn = connect_pipe(endpoint);
    if (!conn || !send_hello(*conn, Role::Brain)) return;
    ++connected_;
    const int fd = conn->native_handle();
    const std::uint8_t len[4] = {
        static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
        static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
    bool ok = ::send(fd, len, 4, MSG_NOSIGNAL) == 4;
    // A refused or ended connection fails the write; what is left unsent does not matter.
    for (std::size_t at = 0; ok && at < body_.size();) {
      auto n = ::send(fd, body_.data() + at, body_.size() - at, MSG_NOSIGNAL);
      ok = n > 0;
      if (ok) at += static_cast<std::size_t>(n);
    }
    // Bounded: a server that never ends the connection leaves this one counted as not ended.
    conn->set_read_timeout(std::chrono::seconds(60));
    std::uint8_t b[64];
    auto r = conn->read_some(b);
    if (!r ? r.error().kind != platform::IoKind::TimedOut : *r == 0) ++ended_;
  }

  const std::string body_;
  std::atomic<int> connected_{0};
  std::atomic<int> ended_{0};
  std::vector<std::thread> threads_;
};

}  // namespace qor::daemon::testing
