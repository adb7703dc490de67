#pragma once
// Network hosts for tests: loopback-only hosts with fresh keys, and broker-client stand-ins whose
// frames a thread collects (or that never read at all).

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/daemon/frame.hpp"
#include "qor/daemon/nethost.hpp"
#include "qor/platform/local_socket.hpp"

namespace qor::daemon::testing {

using namespace std::chrono_literals;

inline net::SecretKey fresh_key() {
  if (sodium_init() < 0) throw std::runtime_error("sodium");
  net::SecretKey k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

inline NetHostConfig loopback_config(std::chrono::milliseconds bound = DEFAULT_OP_BOUND) {
  NetHostConfig c;
  c.relay.choice = net::RelayChoice::Disabled;
  c.signing_key = fresh_key();
  c.port_mode = 1;
  c.disable_discovery = true;
  c.op_bound = bound;
  return c;
}

inline NetHostRef start_host(std::chrono::milliseconds bound = DEFAULT_OP_BOUND) {
  auto h = NetHost::start(loopback_config(bound));
  if (!h) throw std::runtime_error("host start: " + h.error().message());
  return *h;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// A broker client: the writer the host feeds and a thread that reads every frame it gets.
class Client {
 public:
  explicit Client(std::chrono::milliseconds deadline = CLIENT_WRITE_DEADLINE, bool reading = true) {
    auto p = platform::LocalStream::pair();
    if (!p) throw std::runtime_error("socket pair");
    auto [server, client] = std::move(*p);
    auto [reader, half] = server.split();
    server_reader_ = std::move(reader);
    writer = std::make_shared<ClientWriter>(half, deadline);
    client_ = std::make_unique<platform::LocalStream>(std::move(client));
    if (reading) start_reading();
  }
  ~Client() {
    writer->shut_down();
    client_->shutdown_write();
    if (thread_.joinable()) thread_.join();
  }
  // A client that did not read so far starts now.
  void start_reading() {
    thread_ = std::thread([this] {
      for (;;) {
        auto e = read_frame(*client_);
        if (!e) return;
        std::lock_guard lk(mu_);
        frames_.push_back(std::move(*e));
        cv_.notify_all();
      }
    });
  }
  std::vector<Envelope> frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  bool wait_for(const std::function<bool(const std::vector<Envelope>&)>& cond,
                std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return cond(frames_); });
  }
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 10s) {
    return wait_for([n](const auto& f) { return f.size() >= n; }, limit);
  }

  ClientWriterRef writer;

 private:
  std::unique_ptr<platform::LocalReadHalf> server_reader_;
  std::unique_ptr<platform::LocalStream> client_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Envelope> frames_;
  std::thread thread_;
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t salt = 0) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u ^ salt;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

inline std::optional<NetStreamInfo> stream_info(NetHost& h, std::uint64_t id) {
  for (auto& s : h.list_streams())
    if (s.stream_id == id) return s;
  return std::nullopt;
}

}  // namespace qor::daemon::testing
