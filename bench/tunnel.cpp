// 256 MiB owner -> shell through the tunnel hub (1 MiB sends, receives polled without a pause and
// one always ahead, both ends moving bytes straight between frames and buffers), every byte
// checked, against the same bytes through a plain relay thread between two Unix socket pairs. The
// two roads take turns, three rounds each, and each road's median is compared, as one pair of runs
// on a shared machine swings too far to judge.

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/proto/base64.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/temp.hpp"

namespace {

using namespace qor;
using namespace qor::daemon;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PIECE = 1u << 20;
constexpr std::size_t TOTAL = 256u << 20;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_tunnel: %s\n", what);
  std::exit(1);
}

std::uint8_t byte_at(std::size_t i) {
  return static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
}

std::vector<std::uint8_t> piece(std::size_t offset) {
  std::vector<std::uint8_t> b(PIECE);
  for (std::size_t i = 0; i < PIECE; ++i) b[i] = byte_at(offset + i);
  return b;
}

void check(const std::uint8_t* data, std::size_t n, std::size_t offset) {
  for (std::size_t i = 0; i < n; ++i)
    if (data[i] != byte_at(offset + i)) die("a byte arrived wrong");
}

Envelope ask(platform::LocalStream& c, std::string_view kind, json::Value payload) {
  if (!write_frame(c, Envelope::make(std::string(kind), std::move(payload)))) die("write");
  auto e = read_frame(c);
  if (!e) die("read");
  return std::move(*e);
}

double run_hub() {
  qor::testing::TempDir tmp;
  qor::testing::ScopedEnv home("QOR_HOME", tmp.path().string());
  auto base = tmp / "owlery";
  auto dir = *store::shell_dir(base, "quill", "mock-shell-0");
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "link.token") << "bench-token";

  NetHostConfig config;
  randombytes_buf(config.signing_key.data(), config.signing_key.size());
  config.port_mode = 1;
  config.paths = {tmp.path(), tmp.path() / "identity"};
  auto host = NetHost::start(std::move(config));
  if (!host) die("network host");
  auto slot = std::make_shared<std::atomic<NetHostRef>>(*host);
  auto hub = TunnelHub::create(base);
  auto endpoint = *tunnel_endpoint_name();
  platform::start_detached([endpoint, hub, slot] {
    (void)serve_tunnel_hub(endpoint, hub, [slot] { return slot->load(); });
  });
  std::optional<platform::LocalStream> owner, shell;
  for (int i = 0; i < 400 && !owner; ++i) {
    if (auto c = connect_tunnel(endpoint)) {
      owner.emplace(std::move(*c));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!owner) die("hub did not come up");
  auto sc = connect_tunnel(endpoint);
  if (!sc) die("connect");
  shell.emplace(std::move(*sc));

  auto ensured = ask(*owner, TUNNEL_ENSURE,
                     json::to_value(TunnelEnsureReq{"quill", "mock-shell-0", "bench-token"}));
  auto streams = json::from_value<TunnelEnsured>(ensured.payload);
  if (!streams || !streams->streams) die("ensure");
  const auto [o, s] = *streams->streams;

  auto t0 = Clock::now();
  std::thread sender([&, o = o] {
    for (std::size_t at = 0; at < TOTAL; at += PIECE) {
      auto p = piece(at);
      if (!write_b64_frame(*owner, TUNNEL_SEND, TunnelSendReq{o, {}, false}, p)) die("send");
    }
  });
  std::size_t got = 0, polls = 0;
  // The receiver as a connected client reads: each reply decoded from its frame into one reused
  // buffer. One receive always waits ahead of the reply being worked on: the next request goes
  // out as soon as a reply has arrived, so the hub drains and encodes the next while this one is
  // decoded and checked.
  std::string body;
  std::vector<std::uint8_t> bytes;
  const auto recv_req = Envelope::make(std::string(TUNNEL_RECV), json::to_value(TunnelRecvReq{s}));
  const auto take_reply = [&] {
    bytes.clear();
    auto res = decode_b64_body<TunnelRecvResult>(body, bytes);
    if (!res || res->kind != TUNNEL_RECV_RESULT) die("recv reply");
    return res->record.finished;
  };
  if (!write_frame(*shell, recv_req)) die("write");
  while (got < TOTAL) {
    ++polls;
    if (!read_frame_body(*shell, body)) die("read");
    if (!write_frame(*shell, recv_req)) die("write");
    const bool finished = take_reply();
    if (got + bytes.size() > TOTAL) die("more bytes than sent");
    check(bytes.data(), bytes.size(), got);
    got += bytes.size();
    if (finished && got < TOTAL) die("ended early");
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  // The receive still on its way after the last byte finds nothing.
  if (!read_frame_body(*shell, body)) die("read");
  (void)take_reply();
  if (!bytes.empty()) die("more bytes than sent");
  std::fprintf(stderr, "bench_tunnel: %zu receives, %.0f bytes each\n", polls,
               static_cast<double>(TOTAL) / static_cast<double>(polls));
  slot->store(nullptr);
  return secs;
}

double run_relay() {
  auto a = platform::LocalStream::pair();
  auto b = platform::LocalStream::pair();
  if (!a || !b) die("socket pairs");
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t at = 0; at < TOTAL; at += PIECE) {
      auto p = piece(at);
      if (!a->first.write_all(p)) die("relay write");
    }
    a->first.shutdown_write();
  });
  std::thread relay([&] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto n = a->second.read_some(buf);
      if (!n) die("relay read");
      if (*n == 0) break;
      if (!b->first.write_all(std::span(buf.data(), *n))) die("relay forward");
    }
    b->first.shutdown_write();
  });
  std::vector<std::uint8_t> buf(PIECE);
  std::size_t got = 0;
  for (;;) {
    auto n = b->second.read_some(buf);
    if (!n) die("reader");
    if (*n == 0) break;
    check(buf.data(), *n, got);
    got += *n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  writer.join();
  relay.join();
  if (got != TOTAL) die("relay lost bytes");
  return secs;
}

}  // namespace

int main() {
  if (sodium_init() < 0) die("libsodium");
  platform::ignore_sigpipe();
  const double mb = static_cast<double>(TOTAL) / 1e6;
  constexpr int ROUNDS = 3;
  std::vector<double> relays, hubs;
  for (int i = 0; i < ROUNDS; ++i) {
    relays.push_back(run_relay());
    hubs.push_back(run_hub());
  }
  std::sort(relays.begin(), relays.end());
  std::sort(hubs.begin(), hubs.end());
  const double relay = relays[ROUNDS / 2], hub = hubs[ROUNDS / 2];
  double hub_rate = mb / hub;
  double relay_rate = mb / relay;
  std::printf("tunnel: %.1f MB/s; baseline %.1f MB/s; ratio %.3f\n", hub_rate, relay_rate,
              hub_rate / relay_rate);
  return 0;
}
