#pragma once
// Network hosts for tests: loopback-only hosts with fresh keys, and broker-client stand-ins whose
// frames a thread collects (or that never read at all).

#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pairing_fakes.hpp"
#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/proto/base64.hpp"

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

// A clock the test moves by hand.
struct HandClock {
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  NetClockFn fn() const {
    return [o = offset_ms] {
      return std::chrono::steady_clock::now() + std::chrono::milliseconds(o->load());
    };
  }
  void advance(std::chrono::milliseconds d) const { offset_ms->fetch_add(d.count()); }
};

// A pairing side that answers every join with `outcome`, closes pairing connections, admits
// every member, and records which host (its key and paths) handed it each call.
class FakePairing final : public net::PairingServices {
 public:
  struct Call {
    std::string what;  // "respond" or "join"
    net::EndpointId own_key{};
    net::HostPaths paths;
  };
  explicit FakePairing(net::PairJoinOutcome outcome = std::string("joined"))
      : outcome_(std::move(outcome)) {}
  asio::awaitable<void> respond(net::ConnectionPtr conn, const net::PairingContext& ctx) override {
    record("respond", ctx);
    conn->close(0, "fake responder");
    co_return;
  }
  asio::awaitable<net::PairJoinOutcome> join(net::EndpointHandle, const net::PairingContext& ctx,
                                             std::string, std::string,
                                             std::optional<net::EndpointAddr>) override {
    record("join", ctx);
    std::lock_guard lk(mu_);
    co_return outcome_;
  }
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr, net::EndpointId, net::mesh::ProofRole, std::vector<net::SubnetSeed>,
      net::MeshHooksRef, nlohmann::ordered_json) override {
    co_return std::set<std::string>{};
  }
  void spawn_meet(net::Runtime&, net::EndpointHandle, const net::PairingContext&, net::RelaySetting,
                  bool, std::uint16_t, std::uint16_t) override {}
  void set_outcome(net::PairJoinOutcome o) {
    std::lock_guard lk(mu_);
    outcome_ = std::move(o);
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void record(std::string what, const net::PairingContext& ctx) {
    std::lock_guard lk(mu_);
    calls_.push_back(Call{std::move(what), ctx.own_key, ctx.paths});
  }
  mutable std::mutex mu_;
  net::PairJoinOutcome outcome_;
  std::vector<Call> calls_;
};

inline NetHostRef start_host(NetHostConfig config) {
  auto h = NetHost::start(std::move(config));
  if (!h) throw std::runtime_error("host start: " + h.error().message());
  return *h;
}

inline NetHostRef start_host(std::chrono::milliseconds bound = DEFAULT_OP_BOUND) {
  return start_host(loopback_config(bound));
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

// The first stream of `h` once it has received at least `min_chunks` chunks (a peer's stream
// appears when its first bytes arrive); none within the wait.
inline std::optional<std::uint64_t> first_stream(NetHost& h, std::uint64_t min_chunks = 0) {
  std::optional<std::uint64_t> id;
  wait_until([&] {
    auto l = h.list_streams();
    if (l.empty() || l.front().next_seq < min_chunks) return false;
    id = l.front().stream_id;
    return true;
  });
  return id;
}

// What a client received of one stream: the bytes in seq order, checked for gaps and repeats.
struct Received {
  std::vector<std::uint8_t> bytes;
  std::uint64_t next_seq = 0;
  bool eof = false;
  std::optional<std::uint64_t> eof_next_seq;
  bool gap_or_repeat = false;
  std::uint64_t first_seq = UINT64_MAX;
};

inline Received received(const std::vector<Envelope>& frames, std::uint64_t stream_id) {
  Received r;
  for (auto& f : frames) {
    if (f.kind == "net-stream-data") {
      auto d = json::from_value<NetStreamData>(f.payload);
      if (!d || d->stream_id != stream_id) continue;
      if (r.first_seq == UINT64_MAX) {
        r.first_seq = d->seq;
        r.next_seq = d->seq;
      }
      if (d->seq != r.next_seq) r.gap_or_repeat = true;
      r.next_seq = d->seq + 1;
      auto b = proto::decode_b64(d->data_b64);
      if (b) r.bytes.insert(r.bytes.end(), b->begin(), b->end());
    } else if (f.kind == "net-stream-eof") {
      auto e = json::from_value<NetStreamEof>(f.payload);
      if (!e || e->stream_id != stream_id) continue;
      r.eof = true;
      r.eof_next_seq = e->next_seq;
    }
  }
  return r;
}

// Cheap enough to run on every frame: looks at kinds only.
inline bool saw_eof(const std::vector<Envelope>& frames) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->kind == "net-stream-eof") return true;
  return false;
}

// Drains `id` until it reports its end or `limit` passes.
inline std::vector<std::uint8_t> drain_all(NetHost& h, std::uint64_t id,
                                           std::chrono::milliseconds limit = 20s) {
  std::vector<std::uint8_t> out;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto d = h.drain_stream(id);
    if (!d) break;
    out.insert(out.end(), d->bytes.begin(), d->bytes.end());
    if (d->finished) break;
    if (d->bytes.empty()) std::this_thread::sleep_for(1ms);
  }
  return out;
}

}  // namespace qor::daemon::testing
