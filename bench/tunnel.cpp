// 256 MiB owner -> shell through the tunnel hub (1 MiB sends, receives polled without a pause and
// one always ahead, both ends moving bytes straight between frames and buffers), every byte
// checked, against the same bytes through a plain relay thread between two Unix socket pairs. The
// two roads take turns, three rounds each, and each road's median is compared, as one pair of runs
// on a shared machine swings too far to judge.
//
// --both: 256 MiB each way on one tunnel at once (a sender and a receiver connection for each
// direction), each direction's rate against the one-way road of the same run; beside it 256 MiB
// owner -> shell on each of two tunnels at once (the same work with no tunnel shared), the daemon's
// CPU per GB of each road and the cores the process kept busy.
//
// --tunnels N: 256 MiB split over N tunnels at once, each with a sender connection of its own and
// a receiver connection that asks again as soon as a reply has come back; against N plain relay
// flows whose receivers poll the same way (non-blocking reads, asking again at once). Besides the
// aggregate it prints the CPU the daemon's side spent per GB (the hub road: the process's CPU
// less that of the bench's own client threads; the relay: its relay threads') and the share of
// receives that came back empty. Beside them a poll floor: N relay flows whose receivers poll
// through a bare server thread each (a 4-byte request, what a non-blocking read finds as the
// answer), the least a hub can spend answering receives at this many tunnels.

#include <sodium.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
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

// byte_at repeats every 2^19 bytes (i * 131 every 256, i >> 11 every 2^19): the bytes are made
// once, and every piece is sent from this table and every byte checked against it with memcmp,
// so that making and checking the bytes costs the clients next to nothing beside the road.
constexpr std::size_t PERIOD = 1u << 19;
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(PERIOD + PIECE);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = byte_at(i);
    return t;
  }();
  return table;
}

// The PIECE bytes from `offset` on.
std::span<const std::uint8_t> piece(std::size_t offset) {
  return std::span(pattern()).subspan(offset % PERIOD, PIECE);
}

void check(const std::uint8_t* data, std::size_t n, std::size_t offset) {
  while (n > 0) {
    const std::size_t k = std::min(n, PIECE);
    if (std::memcmp(data, piece(offset).data(), k) != 0) die("a byte arrived wrong");
    data += k;
    offset += k;
    n -= k;
  }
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

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double thread_cpu() {
  return cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
}
double process_cpu() {
  return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
}

// How long a thread has waited, runnable, for a CPU (Linux's scheduler statistics; 0 where they
// are not kept).
double run_delay(const std::string& schedstat) {
  std::ifstream in(schedstat);
  unsigned long long ran = 0, waited = 0;
  if (!(in >> ran >> waited)) return 0;
  return static_cast<double>(waited) / 1e9;
}
double thread_run_delay() {
  return run_delay("/proc/thread-self/schedstat");
}
// Every thread of the process, by id: its wait for a CPU so far.
std::vector<std::pair<std::string, double>> threads_run_delay() {
  std::vector<std::pair<std::string, double>> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec))
    out.emplace_back(t.path().filename().string(), run_delay((t.path() / "schedstat").string()));
  std::sort(out.begin(), out.end());
  return out;
}

// A network host and a tunnel hub in this process, with `tunnels` shells' tunnels ensured.
class HubRig {
 public:
  explicit HubRig(std::size_t tunnels) : home_("QOR_HOME", tmp_.path().string()) {
    const auto base = tmp_ / "owlery";
    NetHostConfig config;
    randombytes_buf(config.signing_key.data(), config.signing_key.size());
    config.port_mode = 1;
    config.paths = {tmp_.path(), tmp_.path() / "identity"};
    auto host = NetHost::start(std::move(config));
    if (!host) die("network host");
    slot_ = std::make_shared<std::atomic<NetHostRef>>(*host);
    auto hub = TunnelHub::create(base);
    endpoint_ = *tunnel_endpoint_name();
    platform::start_detached([endpoint = endpoint_, hub, slot = slot_] {
      (void)serve_tunnel_hub(endpoint, hub, [slot] { return slot->load(); });
    });
    std::optional<platform::LocalStream> first;
    for (int i = 0; i < 400 && !first; ++i) {
      if (auto c = connect_tunnel(endpoint_)) {
        first.emplace(std::move(*c));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!first) die("hub did not come up");
    for (std::size_t i = 0; i < tunnels; ++i) {
      const std::string shell = "mock-shell-" + std::to_string(i);
      auto dir = *store::shell_dir(base, "quill", shell);
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "link.token") << "bench-token";
      auto ensured = ask(*first, TUNNEL_ENSURE,
                         json::to_value(TunnelEnsureReq{"quill", shell, "bench-token"}));
      auto streams = json::from_value<TunnelEnsured>(ensured.payload);
      if (!streams || !streams->streams) die("ensure");
      pairs_.push_back(*streams->streams);
    }
  }
  ~HubRig() { slot_->store(nullptr); }
  platform::LocalStream connect() {
    auto c = connect_tunnel(endpoint_);
    if (!c) die("connect");
    return std::move(*c);
  }
  const std::array<std::uint64_t, 2>& pair(std::size_t i) const { return pairs_[i]; }

 private:
  qor::testing::TempDir tmp_;
  qor::testing::ScopedEnv home_;
  std::shared_ptr<std::atomic<NetHostRef>> slot_;
  std::string endpoint_;
  std::vector<std::array<std::uint64_t, 2>> pairs_;
};

// What one direction of one tunnel (or one relay flow) did.
struct FlowResult {
  double secs = 0;         // from the common start until its receiver held every byte
  std::size_t polls = 0;   // receives (reads, on the relay)
  std::size_t empty = 0;   // of them, those that found nothing
  double client_cpu = 0;   // CPU of its sender and receiver threads
  double client_wait = 0;  // how long they waited for a CPU
};

// Sends `total` bytes on stream `to` through `out`, in pieces of PIECE.
void send_flow(platform::LocalStream& out, std::uint64_t to, std::size_t total, double& cpu,
               double& wait) {
  for (std::size_t at = 0; at < total; at += PIECE) {
    const auto p = piece(at).first(std::min(PIECE, total - at));
    if (!write_b64_frame(out, TUNNEL_SEND, TunnelSendReq{to, {}, false}, p)) die("send");
  }
  cpu += thread_cpu();
  wait += thread_run_delay();
}

// Receives `total` bytes of stream `from` through `in`, checking each. `ahead`: one receive
// always waits ahead of the reply being checked (as the one-tunnel road); else it asks again
// as soon as a reply has come back.
void recv_flow(platform::LocalStream& in, std::uint64_t from, std::size_t total, bool ahead,
               Clock::time_point t0, FlowResult& r) {
  std::string body;
  std::vector<std::uint8_t> bytes;
  const auto req = Envelope::make(std::string(TUNNEL_RECV), json::to_value(TunnelRecvReq{from}));
  std::size_t got = 0;
  if (ahead && !write_frame(in, req)) die("write");
  while (got < total) {
    if (!ahead && !write_frame(in, req)) die("write");
    if (!read_frame_body(in, body)) die("read");
    if (ahead && !write_frame(in, req)) die("write");
    bytes.clear();
    auto res = decode_b64_body<TunnelRecvResult>(body, bytes);
    if (!res || res->kind != TUNNEL_RECV_RESULT) die("recv reply");
    ++r.polls;
    if (bytes.empty()) ++r.empty;
    if (got + bytes.size() > total) die("more bytes than sent");
    check(bytes.data(), bytes.size(), got);
    got += bytes.size();
    if (res->record.finished && got < total) die("ended early");
  }
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (ahead) {
    if (!read_frame_body(in, body)) die("read");
    bytes.clear();
    if (!decode_b64_body<TunnelRecvResult>(body, bytes) || !bytes.empty())
      die("more bytes than sent");
  }
  r.client_cpu += thread_cpu();
  r.client_wait += thread_run_delay();
}

// One flow on the hub: from stream `to`'s sender to stream `from`'s receiver.
struct HubFlow {
  platform::LocalStream out, in;
  std::uint64_t to = 0, from = 0;
  std::size_t total = 0;
};

// Runs the flows at once; returns each one's result and the daemon's CPU (the process's less the
// flows' own threads'). `waited`, if given: how long every thread of the process waited for a CPU
// meanwhile.
std::vector<FlowResult> run_flows(std::vector<HubFlow>& flows, bool ahead, double& daemon_cpu,
                                  double* waited = nullptr) {
  std::vector<FlowResult> results(flows.size());
  std::vector<double> sender_cpu(flows.size(), 0), sender_wait(flows.size(), 0);
  std::vector<std::thread> threads;
  const auto delays0 = waited ? threads_run_delay() : decltype(threads_run_delay()){};
  const double cpu0 = process_cpu();
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < flows.size(); ++i) {
    threads.emplace_back([&, i] {
      send_flow(flows[i].out, flows[i].to, flows[i].total, sender_cpu[i], sender_wait[i]);
    });
    threads.emplace_back(
        [&, i] { recv_flow(flows[i].in, flows[i].from, flows[i].total, ahead, t0, results[i]); });
  }
  for (auto& t : threads) t.join();
  double clients = 0;
  for (const auto& r : results) clients += r.client_cpu;
  for (double c : sender_cpu) clients += c;
  daemon_cpu = std::max(0.0, process_cpu() - cpu0 - clients);
  if (waited) {
    // The flows' threads came and went; the daemon's were there before and after.
    *waited = 0;
    for (const auto& r : results) *waited += r.client_wait;
    for (double w : sender_wait) *waited += w;
    for (const auto& [tid, after] : threads_run_delay()) {
      auto it = std::lower_bound(delays0.begin(), delays0.end(), std::pair{tid, 0.0},
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
      if (it != delays0.end() && it->first == tid) *waited += after - it->second;
    }
  }
  return results;
}

struct Aggregate {
  double secs = 0;  // until the last flow was done
  double daemon_cpu = 0;
  std::size_t polls = 0, empty = 0;
};

Aggregate sum_up(const std::vector<FlowResult>& results, double daemon_cpu) {
  Aggregate a;
  a.daemon_cpu = daemon_cpu;
  for (const auto& r : results) {
    a.secs = std::max(a.secs, r.secs);
    a.polls += r.polls;
    a.empty += r.empty;
  }
  return a;
}

Aggregate run_hub_tunnels(std::size_t n) {
  HubRig rig(n);
  std::vector<HubFlow> flows;
  for (std::size_t i = 0; i < n; ++i) {
    const auto [o, s] = rig.pair(i);
    flows.push_back(HubFlow{rig.connect(), rig.connect(), o, s, TOTAL / n});
  }
  double daemon = 0;
  auto results = run_flows(flows, false, daemon);
  return sum_up(results, daemon);
}

// Sets the descriptor non-blocking.
void non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) die("non-blocking");
}

// Writes `total` bytes in pieces of PIECE to a plain socket, then ends its direction.
void write_plain(platform::LocalStream& out, std::size_t total) {
  for (std::size_t at = 0; at < total; at += PIECE) {
    const auto p = piece(at).first(std::min(PIECE, total - at));
    if (!out.write_all(p)) die("plain write");
  }
  out.shutdown_write();
}

Aggregate run_relay_flows(std::size_t n) {
  struct Flow {
    std::pair<platform::LocalStream, platform::LocalStream> a, b;
  };
  std::vector<Flow> flows;
  for (std::size_t i = 0; i < n; ++i) {
    auto a = platform::LocalStream::pair();
    auto b = platform::LocalStream::pair();
    if (!a || !b) die("socket pairs");
    flows.push_back(Flow{std::move(*a), std::move(*b)});
  }
  const std::size_t each = TOTAL / n;
  std::vector<FlowResult> results(n);
  std::vector<double> relay_cpu(n, 0);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { write_plain(flows[i].a.first, each); });
    threads.emplace_back([&, i] {
      std::vector<std::uint8_t> buf(65536);
      for (;;) {
        auto got = flows[i].a.second.read_some(buf);
        if (!got) die("relay read");
        if (*got == 0) break;
        if (!flows[i].b.first.write_all(std::span(buf.data(), *got))) die("relay forward");
      }
      flows[i].b.first.shutdown_write();
      relay_cpu[i] = thread_cpu();
    });
    threads.emplace_back([&, i] {
      const int fd = flows[i].b.second.native_handle();
      non_blocking(fd);
      std::vector<std::uint8_t> buf(TUNNEL_RECV_CAP);
      std::size_t got = 0;
      auto& r = results[i];
      for (;;) {
        const ssize_t k = ::read(fd, buf.data(), buf.size());
        ++r.polls;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          ++r.empty;
          continue;
        }
        if (k < 0) die("reader");
        if (k == 0) break;
        check(buf.data(), static_cast<std::size_t>(k), got);
        got += static_cast<std::size_t>(k);
      }
      if (got != each) die("relay lost bytes");
      r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  double relays = 0;
  for (double c : relay_cpu) relays += c;
  return sum_up(results, relays);
}

// The least any hub can do for a receive: N plain relay flows whose receivers poll through a
// server thread of their own, as a tunnel's receivers poll the hub. Each poll is a 4-byte request;
// the server answers it with what a non-blocking read of its flow finds (a 4-byte length, then
// the bytes: no frame, no encoding, no table), so an empty receive costs it one wake, one read of
// the request, one failed read and one write. Its CPU per GB is what answering the polls alone
// costs at this many tunnels.
Aggregate run_poll_floor(std::size_t n) {
  struct Flow {
    std::pair<platform::LocalStream, platform::LocalStream> data, polls;
  };
  std::vector<Flow> flows;
  for (std::size_t i = 0; i < n; ++i) {
    auto d = platform::LocalStream::pair();
    auto p = platform::LocalStream::pair();
    if (!d || !p) die("socket pairs");
    flows.push_back(Flow{std::move(*d), std::move(*p)});
  }
  constexpr std::uint32_t ENDED = 0xffffffffu;
  const std::size_t each = TOTAL / n;
  std::vector<FlowResult> results(n);
  std::vector<double> server_cpu(n, 0);
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] { write_plain(flows[i].data.first, each); });
    threads.emplace_back([&, i] {
      const int fd = flows[i].data.second.native_handle();
      non_blocking(fd);
      auto& conn = flows[i].polls.second;
      std::vector<std::uint8_t> buf(4 + TUNNEL_RECV_CAP);
      for (bool ended = false; !ended;) {
        std::uint8_t req[4];
        if (!conn.read_exact(req)) die("floor request");
        const ssize_t k = ::read(fd, buf.data() + 4, TUNNEL_RECV_CAP);
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) die("floor read");
        ended = k == 0;
        const std::uint32_t len =
            ended ? ENDED : static_cast<std::uint32_t>(std::max<ssize_t>(k, 0));
        std::memcpy(buf.data(), &len, 4);
        const std::size_t out = 4 + (ended ? 0 : len);
        if (!conn.write_all(std::span(buf.data(), out))) die("floor reply");
      }
      server_cpu[i] = thread_cpu();
    });
    threads.emplace_back([&, i] {
      auto& conn = flows[i].polls.first;
      std::vector<std::uint8_t> buf(TUNNEL_RECV_CAP);
      std::size_t got = 0;
      auto& r = results[i];
      for (;;) {
        const std::uint8_t req[4] = {'r', 'e', 'c', 'v'};
        if (!conn.write_all(req)) die("floor poll");
        std::uint8_t head[4];
        if (!conn.read_exact(head)) die("floor answer");
        std::uint32_t len = 0;
        std::memcpy(&len, head, 4);
        if (len == ENDED) break;
        ++r.polls;
        if (len == 0) {
          ++r.empty;
          continue;
        }
        if (len > buf.size() || !conn.read_exact(std::span(buf.data(), len))) die("floor bytes");
        check(buf.data(), len, got);
        got += len;
      }
      if (got != each) die("floor lost bytes");
      r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  }
  for (auto& t : threads) t.join();
  double servers = 0;
  for (double c : server_cpu) servers += c;
  return sum_up(results, servers);
}

template <class T, class F>
T median_by(std::vector<T> v, F key) {
  std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  return v[v.size() / 2];
}

int tunnels_main(std::size_t n) {
  constexpr int ROUNDS = 3;
  const double mb = static_cast<double>(TOTAL / n * n) / 1e6;
  std::vector<Aggregate> relays, hubs, floors;
  for (int i = 0; i < ROUNDS; ++i) {
    relays.push_back(run_relay_flows(n));
    hubs.push_back(run_hub_tunnels(n));
    floors.push_back(run_poll_floor(n));
  }
  const auto relay = median_by(relays, [](const Aggregate& a) { return a.secs; });
  const auto hub = median_by(hubs, [](const Aggregate& a) { return a.secs; });
  const auto cpu_hub = median_by(hubs, [](const Aggregate& a) { return a.daemon_cpu; });
  const auto cpu_relay = median_by(relays, [](const Aggregate& a) { return a.daemon_cpu; });
  const double gb = mb / 1e3;
  std::fprintf(
      stderr, "bench_tunnel: hub %zu receives, %.1f%% empty; relay %zu reads, %.1f%% empty\n",
      hub.polls, 100.0 * static_cast<double>(hub.empty) / static_cast<double>(hub.polls),
      relay.polls, 100.0 * static_cast<double>(relay.empty) / static_cast<double>(relay.polls));
  const auto floor = median_by(floors, [](const Aggregate& a) { return a.secs; });
  const auto cpu_floor = median_by(floors, [](const Aggregate& a) { return a.daemon_cpu; });
  const auto share = [](const Aggregate& a) {
    return 100.0 * static_cast<double>(a.empty) /
           static_cast<double>(std::max<std::size_t>(a.polls, 1));
  };
  // CPU a receive, whatever it carried: the hub's beside the bare server's.
  const auto per_receive = [](const Aggregate& a) {
    return 1e6 * a.daemon_cpu / static_cast<double>(std::max<std::size_t>(a.polls, 1));
  };
  std::fprintf(stderr,
               "bench_tunnel: poll floor %.1f MB/s, %zu receives, %.1f%% empty, server cpu %.2f "
               "s/GB; cpu a receive: hub %.1f us, floor %.1f us\n",
               mb / floor.secs, floor.polls, share(floor), cpu_floor.daemon_cpu / gb,
               per_receive(cpu_hub), per_receive(cpu_floor));
  const double hub_rate = mb / hub.secs, relay_rate = mb / relay.secs;
  std::printf(
      "tunnels %zu: %.1f MB/s; baseline %.1f MB/s; ratio %.3f; daemon cpu %.2f s/GB (relay %.2f "
      "s/GB; poll floor %.2f s/GB); empty receives %.1f%%\n",
      n, hub_rate, relay_rate, hub_rate / relay_rate, cpu_hub.daemon_cpu / gb,
      cpu_relay.daemon_cpu / gb, cpu_floor.daemon_cpu / gb, share(hub));
  return 0;
}

// What one road of --both did: each direction's time, and the CPU the daemon's side and the
// whole process spent on it.
struct BothRun {
  std::array<double, 2> secs{};
  double daemon_cpu = 0, process_cpu = 0, wall = 0;
  double waited = 0;  // how long the process's threads waited for a CPU
};

// Each flow with its own sender and receiver connection, one receive ahead as on the one-way
// road: owner to shell on one tunnel (One), both directions of one tunnel at once (Both), or owner
// to shell on two tunnels at once (Apart: the same work as Both, with nothing of a tunnel shared).
enum class Road { One, Both, Apart };
BothRun run_both(Road road) {
  HubRig rig(road == Road::Apart ? 2 : 1);
  const auto [o, s] = rig.pair(0);
  std::vector<HubFlow> flows;
  flows.push_back(HubFlow{rig.connect(), rig.connect(), o, s, TOTAL});
  if (road == Road::Both) flows.push_back(HubFlow{rig.connect(), rig.connect(), s, o, TOTAL});
  if (road == Road::Apart) {
    const auto [o2, s2] = rig.pair(1);
    flows.push_back(HubFlow{rig.connect(), rig.connect(), o2, s2, TOTAL});
  }
  const bool both = road != Road::One;
  BothRun r;
  const double cpu0 = process_cpu();
  const auto t0 = Clock::now();
  auto results = run_flows(flows, true, r.daemon_cpu, &r.waited);
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.process_cpu = process_cpu() - cpu0;
  r.secs[0] = results[0].secs;
  r.secs[1] = both ? results[1].secs : results[0].secs;
  return r;
}

int both_main() {
  constexpr int ROUNDS = 3;
  const double mb = static_cast<double>(TOTAL) / 1e6;
  std::vector<BothRun> ones, boths, aparts;
  for (int i = 0; i < ROUNDS; ++i) {
    ones.push_back(run_both(Road::One));
    boths.push_back(run_both(Road::Both));
    aparts.push_back(run_both(Road::Apart));
  }
  const auto med = [](const std::vector<BothRun>& v, auto key) {
    std::vector<double> k;
    for (const auto& r : v) k.push_back(key(r));
    std::sort(k.begin(), k.end());
    return k[k.size() / 2];
  };
  const double one_rate = mb / med(ones, [](const BothRun& r) { return r.secs[0]; });
  const double a = mb / med(boths, [](const BothRun& r) { return r.secs[0]; });
  const double b = mb / med(boths, [](const BothRun& r) { return r.secs[1]; });
  // CPU per GB moved (both directions' bytes count on the two-way road), and the cores the
  // process kept busy: a road short of the machine's cores is held back by something else.
  const double gb = mb / 1e3;
  const double one_cpu = med(ones, [](const BothRun& r) { return r.daemon_cpu; }) / gb;
  const double both_cpu = med(boths, [](const BothRun& r) { return r.daemon_cpu; }) / (2 * gb);
  const double one_cores = med(ones, [](const BothRun& r) { return r.process_cpu / r.wall; });
  const double both_cores = med(boths, [](const BothRun& r) { return r.process_cpu / r.wall; });
  const double apart_a = mb / med(aparts, [](const BothRun& r) { return r.secs[0]; });
  const double apart_b = mb / med(aparts, [](const BothRun& r) { return r.secs[1]; });
  // Time its threads spent runnable but waiting for a CPU, for each second of the road: near
  // what they ran, the road wants more cores than it had.
  const double one_wait = med(ones, [](const BothRun& r) { return r.waited / r.wall; });
  const double both_wait = med(boths, [](const BothRun& r) { return r.waited / r.wall; });
  std::fprintf(stderr,
               "bench_tunnel: two tunnels one way at once %.1f and %.1f MB/s; process busy %.2f "
               "cores one way, %.2f both ways; its threads waiting for a CPU %.2f one way, %.2f "
               "both ways; process cpu %.2f s/GB one way, %.2f both ways\n",
               apart_a, apart_b, one_cores, both_cores, one_wait, both_wait,
               med(ones, [](const BothRun& r) { return r.process_cpu; }) / gb,
               med(boths, [](const BothRun& r) { return r.process_cpu; }) / (2 * gb));
  // The two-tunnel road does the same work with nothing of a tunnel shared: a two-way ratio well
  // below its ratio would point at the tunnel; the two alike, at the machine.
  std::printf(
      "tunnel both ways: owner to shell %.1f MB/s, shell to owner %.1f MB/s; baseline one way %.1f "
      "MB/s; ratio %.3f; two tunnels ratio %.3f; daemon cpu %.2f s/GB (one way %.2f s/GB)\n",
      a, b, one_rate, std::min(a, b) / one_rate, std::min(apart_a, apart_b) / one_rate, both_cpu,
      one_cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("libsodium");
  platform::ignore_sigpipe();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--both") return both_main();
  if (args.size() == 2 && args[0] == "--tunnels") {
    const long n = std::strtol(args[1].c_str(), nullptr, 10);
    if (n < 1 || n > 1000) die("--tunnels takes 1 to 1000");
    return tunnels_main(static_cast<std::size_t>(n));
  }
  if (!args.empty()) die("usage: bench_tunnel [--both | --tunnels N]");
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
