// Two hosts on one machine: network namespaces of this test's own, joined by a veth pair with a
// 1,500-byte MTU and addresses from the benchmarking range, a `qor daemon run` in each listening
// on a port, and the test's own SNTP responder an hour ahead of the system clock (no datagram
// leaves the machine). B pairs to A by A's veth address, dials it, and moves 64 MiB each way on
// one stream; A dials B back over IPv6; a daemon in a third namespace holding another seed is
// refused; a capture on the veth sees no UDP payload past 1,452 bytes. Skipped, with the reason,
// only where namespaces cannot be made. QOR_TWO_HOSTS_FAULT=loopback-member starts A without the
// listen setting, so it binds loopback only, and the run must fail at the pairing step.

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/brain.hpp"
#include "qor/net/pairing/totp.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/platform/process.hpp"
#include "qor/proto/base64.hpp"
#include "qor/proto/json.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The port every daemon of the test listens on, each in its own namespace.
constexpr std::uint16_t PORT = 7000;
// The largest UDP payload the endpoint sends to a peer beyond this host.
constexpr std::size_t MAX_PAYLOAD = 1452;
constexpr std::size_t STREAM_BYTES = std::size_t{64} << 20;
constexpr std::size_t PIECE = std::size_t{1} << 20;
// How far ahead of the system clock the test's time server is.
constexpr std::int64_t NTP_AHEAD = 3600;
constexpr const char* OFFSET_LINE = "NTP_TOTP_OFFSET: ceremony clock corrected by ";
constexpr const char* FAULT_ENV = "QOR_TWO_HOSTS_FAULT";

// The virtio-net header a packet socket puts before each packet (PACKET_VNET_HDR), in this
// machine's byte order (linux/virtio_net.h, which C++ cannot include: a field is named `class`).
struct VnetHeader {
  std::uint8_t flags;
  std::uint8_t gso_type;  // 0: a packet as it goes on the wire
  std::uint16_t hdr_len;
  std::uint16_t gso_size;  // of a super-packet: each datagram's payload
  std::uint16_t csum_start;
  std::uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);

// A failed step of the scenario: its message is the test's failure.
struct StepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::optional<std::string> find_ip() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return std::string(p);
  return std::nullopt;
}

// `ip ARGS…`; the failure names the command and what it said.
ClientOutput ip_call(const std::string& ip, const std::vector<std::string>& args) {
  return run_qor(ip, args, "/", std::nullopt, 20s);
}
void ip_must(const std::string& ip, const std::vector<std::string>& args) {
  auto r = ip_call(ip, args);
  if (r.status != 0) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    throw StepError(fmt::format("{} exited {}: {}", cmd, r.status, r.err));
  }
}

// Runs `fn` on a thread of its own that entered the namespace `ns` (a socket made there stays
// in it, whichever thread uses it later).
int in_netns(const std::string& ns, const std::function<int()>& fn) {
  int result = -1;
  std::string failed;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      failed = fmt::format("enter namespace {}: {}", ns, std::strerror(errno));
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    result = fn();
  }).join();
  if (!failed.empty()) throw StepError(failed);
  return result;
}

// A named network namespace, deleted when this goes (the links inside it go with it).
class Netns {
 public:
  Netns(std::string ip, std::string name) : ip_(std::move(ip)), name_(std::move(name)) {
    // A name with our pid in it can only be left from a run that ended without its clean-up
    // (a process of that pid before us): it is nobody's now.
    if (fs::exists("/run/netns/" + name_)) (void)ip_call(ip_, {"netns", "del", name_});
    auto r = ip_call(ip_, {"netns", "add", name_});
    if (r.status != 0) throw StepError(fmt::format("ip netns add {}: {}", name_, r.err));
    made_ = true;
  }
  ~Netns() {
    if (!made_) return;
    try {
      (void)ip_call(ip_, {"netns", "del", name_});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "namespace " << name_ << " left behind: " << e.what();
    }
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string ip_, name_;
  bool made_ = false;
};

// The test's SNTP responder: one UDP socket on 127.0.0.1:123 in each namespace, answering every
// client request with the system time plus `ahead` seconds.
class TimeServer {
 public:
  TimeServer(const std::vector<std::string>& namespaces, std::int64_t ahead) : ahead_(ahead) {
    for (const auto& ns : namespaces) {
      const int fd = in_netns(ns, [] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(123);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          if (s >= 0) ::close(s);
          return -1;
        }
        return s;
      });
      if (fd < 0) throw StepError("time server: no UDP socket on 127.0.0.1:123 in " + ns);
      fds_.push_back(fd);
    }
    answered_ = std::make_unique<std::atomic<int>[]>(fds_.size());
    thread_ = std::thread([this] { serve(); });
  }
  ~TimeServer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  TimeServer(const TimeServer&) = delete;
  TimeServer& operator=(const TimeServer&) = delete;
  int answered(std::size_t i) const { return answered_[i].load(); }

 private:
  void serve() {
    std::vector<pollfd> p;
    for (int fd : fds_) p.push_back({fd, POLLIN, 0});
    while (!stop_) {
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        std::uint8_t req[128];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds_[i], req, sizeof req, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        // Client mode (3) only.
        if (n < 48 || (req[0] & 0x07) != 3) continue;
        std::uint8_t reply[48] = {};
        reply[0] = 0x24;  // no leap warning, version 4, server mode
        reply[1] = 1;     // stratum 1
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::uint64_t secs = static_cast<std::uint64_t>(now.tv_sec + ahead_) + 2208988800ULL;
        const std::uint64_t frac = (static_cast<std::uint64_t>(now.tv_nsec) << 32) / 1000000000ULL;
        for (int at : {16, 32, 40}) {
          for (int b = 0; b < 4; ++b) {
            reply[at + b] = static_cast<std::uint8_t>(secs >> (24 - 8 * b));
            reply[at + 4 + b] = static_cast<std::uint8_t>(frac >> (24 - 8 * b));
          }
        }
        std::memcpy(reply + 24, req + 40, 8);  // the originate time: the client's transmit time
        if (::sendto(fds_[i], reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len) ==
            static_cast<ssize_t>(sizeof reply))
          ++answered_[i];
      }
    }
  }
  std::int64_t ahead_;
  std::vector<int> fds_;
  std::unique_ptr<std::atomic<int>[]> answered_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// UDP datagrams seen on one interface, both ways, from a packet socket in its namespace. The
// socket takes the virtio-net header, so a segmentation-offload super-packet is counted as the
// datagrams it stands for (its gso_size is their payload).
class Capture {
 public:
  struct Seen {
    std::uint64_t datagrams = 0;
    std::uint64_t at_max = 0;  // of exactly MAX_PAYLOAD
    std::size_t largest = 0;
    std::uint64_t offloaded = 0;  // super-packets among them
    std::uint64_t unreadable = 0;
  };
  Capture(const std::string& ns, const std::string& ifname) {
    fd_ = in_netns(ns, [&] {
      const int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
      if (s < 0) return -1;
      const int on = 1;
      const int buf = 32 << 20;
      sockaddr_ll a{};
      a.sll_family = AF_PACKET;
      a.sll_protocol = htons(ETH_P_ALL);
      a.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
      (void)::setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
      if (a.sll_ifindex == 0 || ::setsockopt(s, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
          ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
      }
      return s;
    });
    if (fd_ < 0) throw StepError(fmt::format("capture: no packet socket on {} in {}", ifname, ns));
    thread_ = std::thread([this] { run(); });
  }
  ~Capture() { stop(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  // Stops the capture (what is queued is read first) and says what it saw.
  Seen stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
      ::close(fd_);
    }
    return seen_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buf(256 * 1024);
    bool draining = false;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, draining ? 0 : 100);
      if (ready <= 0) {
        if (draining) return;
        draining = stop_.load();
        continue;
      }
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) ++seen_.unreadable;
        continue;
      }
      count(buf.data(), static_cast<std::size_t>(n));
    }
  }
  void count(const std::uint8_t* d, std::size_t n) {
    VnetHeader vh{};
    const std::size_t eth = sizeof vh + ETH_HLEN;
    if (n < eth) return;
    std::memcpy(&vh, d, sizeof vh);
    const unsigned type = (d[sizeof vh + 12] << 8) | d[sizeof vh + 13];
    const std::uint8_t* ip = d + eth;
    const std::size_t left = n - eth;
    std::size_t l4 = 0;
    if (type == ETH_P_IP && left >= 20 && ip[9] == IPPROTO_UDP) {
      l4 = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    } else if (type == ETH_P_IPV6 && left >= 40 && ip[6] == IPPROTO_UDP) {
      l4 = 40;
    } else {
      return;
    }
    if (left < l4 + 8) return;
    const std::size_t udp_len = (static_cast<std::size_t>(ip[l4 + 4]) << 8) | ip[l4 + 5];
    if (vh.gso_type != 0) {
      // The header's length field is of the whole; each datagram carries gso_size but the last.
      const std::size_t seg = vh.gso_size;
      const std::size_t total = left - l4 - 8;
      if (seg == 0) return;
      ++seen_.offloaded;
      seen_.datagrams += (total + seg - 1) / seg;
      seen_.at_max += seg == MAX_PAYLOAD ? total / seg : 0;
      seen_.largest = std::max(seen_.largest, std::min(seg, total));
      return;
    }
    if (udp_len < 8) return;
    const std::size_t payload = udp_len - 8;
    ++seen_.datagrams;
    seen_.at_max += payload == MAX_PAYLOAD;
    seen_.largest = std::max(seen_.largest, payload);
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Seen seen_;
};

// One connection to a daemon's broker pipe.
class Broker {
 public:
  explicit Broker(daemon::BrainClient c) : c_(std::move(c)) { c_.set_read_timeout(60s); }
  void send(std::string_view kind, json::Value payload) {
    auto r = c_.send(kind, std::move(payload));
    if (!r) throw StepError(fmt::format("send {}: {}", kind, r.error().message()));
  }
  daemon::Envelope read() {
    auto env = c_.read_envelope();
    if (!env) throw StepError("read from the broker: " + env.error().message());
    return std::move(*env);
  }
  // Reads up to the reply `kind`; an "error" fails with its message.
  json::Value until(std::string_view kind) {
    for (;;) {
      auto env = read();
      if (env.kind == kind) return std::move(env.payload);
      if (env.kind == "error") throw StepError(env.payload.value("message", std::string()));
    }
  }
  json::Value call(std::string_view kind, json::Value payload, std::string_view reply) {
    send(kind, std::move(payload));
    return until(reply);
  }

 private:
  daemon::BrainClient c_;
};

store::SubnetSeed random_seed() {
  store::SubnetSeed s{};
  randombytes_buf(s.data(), s.size());
  return s;
}

// A `qor daemon run` in a namespace, with a home and a runtime directory of its own; ended (by
// the pid it was started as) when this goes.
class NsDaemon {
 public:
  NsDaemon(const std::string& ns, std::optional<std::uint16_t> listen,
           const std::optional<std::pair<std::string, store::SubnetSeed>>& held) {
    ::chmod(runtime_.path().c_str(), 0700);
    if (held) {
      const fs::path file = home_.path() / "identity" / "subnet.json";
      auto s = store::SubnetStore::load_from(file);
      if (!s.add_subnet(held->first, held->second, 1) || !s.save_to(file))
        throw StepError("cannot write " + file.string());
    }
    platform::ProcessSpec spec;
    spec.program = QOR_CLIENT_PATH;
    spec.args = {"daemon", "run"};
    spec.env = {{"QOR_HOME", home_.path().string()},
                {"XDG_RUNTIME_DIR", runtime_.path().string()},
                {"QOR_NTP_SERVER", "127.0.0.1:123"}};
    if (listen) spec.env.emplace_back("QOR_NET_LISTEN", std::to_string(*listen));
    const int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw StepError("cannot open " + log_path().string());
    spec.stderr_fd = fd;
    // Started from a thread in the namespace, the child is in it from its first instruction.
    std::string failed;
    in_netns(ns, [&] {
      auto c = platform::spawn_process(spec);
      if (c)
        child_ = std::move(*c);
      else
        failed = c.error().message();
      return 0;
    });
    ::close(fd);
    if (!failed.empty()) throw StepError("start qor daemon run: " + failed);
  }
  ~NsDaemon() {
    if (!child_) return;
    // Our own child, not yet reaped: its pid is still its own.
    if (auto ended = child_.try_wait(); ended && !*ended) {
      ::kill(child_.pid(), SIGTERM);
      const auto until = Clock::now() + 10s;
      while (Clock::now() < until) {
        auto r = child_.try_wait();
        if (!r || *r) return;
        std::this_thread::sleep_for(20ms);
      }
      child_.killer().kill();
      (void)child_.wait();
    }
  }
  NsDaemon(const NsDaemon&) = delete;
  NsDaemon& operator=(const NsDaemon&) = delete;

  fs::path log_path() const { return home_.path() / "daemon.err"; }
  std::string log() const {
    std::ifstream in(log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<Broker> try_broker() const {
    const fs::path pipe = runtime_.path() / "qor" /
                          fmt::format("qor-daemon-broker-{:016x}.sock",
                                      daemon::home_path_hash(home_.path().string()));
    auto conn = platform::connect_local_path(pipe, platform::PeerPolicy::current());
    if (!conn) return std::nullopt;
    if (!daemon::send_hello(*conn, daemon::Role::Brain)) return std::nullopt;
    return Broker(daemon::BrainClient(std::move(*conn)));
  }
  Broker broker() const {
    auto b = try_broker();
    if (!b) throw StepError("no broker pipe; the daemon's log: " + log());
    return std::move(*b);
  }
  // Waits (at most 60 s) until the broker answers; remembers the daemon's node id.
  void wait_ready() {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (auto ended = child_.try_wait(); !ended || *ended)
        throw StepError("the daemon ended at its start; its log: " + log());
      if (auto b = try_broker()) {
        auto st = b->call("net-status", nullptr, "net-status-reply");
        id_ = st.value("node_id_hex", std::string());
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    throw StepError("the daemon's broker did not answer within 60 s; its log: " + log());
  }
  const std::string& id() const { return id_; }
  // This daemon's id with one address of ours.
  json::Value addr_at(const std::string& ip_port) const {
    json::Value one = json::Value::object();
    one["Ip"] = ip_port;
    json::Value out = json::Value::object();
    out["id"] = id_;
    out["addrs"] = json::Value::array({one});
    return out;
  }

 private:
  qor::testing::TempDir home_, runtime_;
  platform::ChildProcess child_;
  std::string id_;
};

// What one side read of a stream.
struct Received {
  std::size_t bytes = 0;
  bool eof = false;
  std::string fault;
};

// Reads the stream's data events to its end, each piece checked against `want` in order.
Received read_stream(Broker& b, const std::vector<std::uint8_t>& want) {
  Received r;
  std::uint64_t seq = 0;
  try {
    for (;;) {
      auto env = b.read();
      if (env.kind == "net-stream-data") {
        if (env.payload.value("seq", std::uint64_t{0}) != seq)
          throw StepError(fmt::format("chunk {} came as seq {}", seq, env.payload.value("seq", 0)));
        ++seq;
        auto bytes = proto::decode_b64(env.payload.value("data_b64", std::string()));
        if (!bytes) throw StepError("bad base64: " + bytes.error());
        if (r.bytes + bytes->size() > want.size() ||
            std::memcmp(bytes->data(), want.data() + r.bytes, bytes->size()) != 0)
          throw StepError(
              fmt::format("bytes differ in the {} bytes from offset {}", bytes->size(), r.bytes));
        r.bytes += bytes->size();
      } else if (env.kind == "net-stream-eof") {
        if (env.payload.contains("error"))
          throw StepError("the stream ended with " + env.payload["error"].dump());
        r.eof = true;
        return r;
      } else if (env.kind == "error") {
        throw StepError(env.payload.value("message", std::string()));
      }
    }
  } catch (const StepError& e) {
    r.fault = e.what();
  }
  return r;
}

// Sends bytes[from, to) in pieces of PIECE, each under the next op_id from `op` and answered
// before the next goes; the last finishes the stream when `finish` says so.
void send_stream(Broker& b, std::uint64_t stream_id, const std::vector<std::uint8_t>& bytes,
                 std::size_t from, std::size_t to, std::uint64_t& op, bool finish) {
  for (std::size_t at = from; at < to; at += PIECE) {
    const std::size_t n = std::min(PIECE, to - at);
    const bool last = finish && at + n == to;
    b.call("net-stream-send",
           {{"stream_id", stream_id},
            {"data_b64", proto::encode_b64(std::span<const std::uint8_t>(bytes.data() + at, n))},
            {"op_id", op++},
            {"finish", last}},
           "net-sent");
  }
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return out;
}

std::vector<std::string> lines_starting(const std::string& text, std::string_view lead) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(lead)) out.push_back(line);
    at = end + 1;
  }
  return out;
}

// The namespaces, links, time server, capture and daemons of one run, in the order they are
// made; they go in the reverse order, also when the run fails.
struct World {
  std::string ip;
  std::string tag = std::to_string(::getpid());
  std::vector<std::unique_ptr<Netns>> ns;
  std::unique_ptr<TimeServer> time;
  std::unique_ptr<Capture> capture;
  std::unique_ptr<NsDaemon> a, b, c;
  ~World() {
    c.reset();
    b.reset();
    a.reset();
    capture.reset();
    time.reset();
    ns.clear();
  }
  std::string ns_name(char which) const { return fmt::format("qor2h-{}-{}", tag, which); }
  std::string link(const char* ends) const { return fmt::format("q{}{}", tag, ends); }
};

class TwoHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "network namespaces cannot be made here: the test is not run as root";
    auto ip = find_ip();
    if (!ip) GTEST_SKIP() << "network namespaces cannot be made here: no `ip` (iproute2)";
    world_ = std::make_unique<World>();
    world_->ip = *ip;
    try {
      world_->ns.push_back(std::make_unique<Netns>(*ip, world_->ns_name('a')));
    } catch (const std::exception& e) {
      world_.reset();
      GTEST_SKIP() << "network namespaces cannot be made here: " << e.what();
    }
  }
  void TearDown() override { world_.reset(); }

  std::unique_ptr<World> world_;
};

TEST_F(TwoHosts, pair_admit_and_carry_bytes_across_a_1500_byte_path) {
  World& w = *world_;
  const std::string& ip = w.ip;
  const char* fault_env = std::getenv(FAULT_ENV);
  const std::string fault = fault_env ? fault_env : "";
  const std::string na = w.ns_name('a'), nb = w.ns_name('b'), nc = w.ns_name('c');
  const std::string ab = w.link("ab"), ba = w.link("ba"), ac = w.link("ac"), ca = w.link("ca");
  const std::string subnet = fmt::format("lab-{}", w.tag);
  const auto seed = random_seed();

  // The step under way: a failure ends the scenario with its name and what went wrong.
  std::string step;
  try {
    step = "make the namespaces and the veth pairs";
    {
      w.ns.push_back(std::make_unique<Netns>(ip, nb));
      w.ns.push_back(std::make_unique<Netns>(ip, nc));
      // Each link is made inside its namespaces, so none is left behind in ours.
      ip_must(ip, {"link", "add", ab, "netns", na, "mtu", "1500", "type", "veth", "peer", "name",
                   ba, "netns", nb, "mtu", "1500"});
      ip_must(ip, {"link", "add", ac, "netns", na, "mtu", "1500", "type", "veth", "peer", "name",
                   ca, "netns", nc, "mtu", "1500"});
      struct Addr {
        std::string ns, dev, v4, v6;
      };
      for (const Addr& a : {Addr{na, ab, "198.18.0.1/24", "fd18::1/64"},
                            Addr{nb, ba, "198.18.0.2/24", "fd18::2/64"},
                            Addr{na, ac, "198.18.1.1/24", "fd18:1::1/64"},
                            Addr{nc, ca, "198.18.1.2/24", "fd18:1::2/64"}}) {
        // IPv6 on in the namespace, before its addresses are given.
        const int on = in_netns(a.ns, [] {
          int ok = 0;
          for (const char* f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                                "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
            std::ofstream(f) << "0\n";
            std::ifstream in(f);
            int v = -1;
            in >> v;
            ok += v == 0;
          }
          return ok;
        });
        if (on != 2) throw StepError("IPv6 could not be turned on in " + a.ns);
        ip_must(ip, {"-n", a.ns, "link", "set", "lo", "up"});
        ip_must(ip, {"-n", a.ns, "addr", "add", a.v4, "dev", a.dev});
        ip_must(ip, {"-n", a.ns, "-6", "addr", "add", a.v6, "dev", a.dev, "nodad"});
        ip_must(ip, {"-n", a.ns, "link", "set", a.dev, "mtu", "1500", "up"});
        auto shown = ip_call(ip, {"-n", a.ns, "-6", "link", "show", "dev", a.dev});
        if (shown.out.find("mtu 1500 ") == std::string::npos)
          throw StepError(a.dev + " has not a 1,500-byte MTU: " + shown.out);
      }
    }

    step = "start the time server, the capture and the daemons";
    {
      w.time = std::make_unique<TimeServer>(std::vector<std::string>{na, nb, nc}, NTP_AHEAD);
      w.capture = std::make_unique<Capture>(nb, ba);
      // The planted fault: A started without the listen setting, so it binds loopback only.
      const std::optional<std::uint16_t> a_listen =
          fault == "loopback-member" ? std::nullopt : std::optional<std::uint16_t>(PORT);
      w.a = std::make_unique<NsDaemon>(na, a_listen, std::make_pair(subnet, seed));
      w.b = std::make_unique<NsDaemon>(nb, PORT, std::nullopt);
      // The outsider holds a subnet of the same name with a seed of its own.
      w.c = std::make_unique<NsDaemon>(nc, PORT, std::make_pair(subnet, random_seed()));
      w.a->wait_ready();
      w.b->wait_ready();
      w.c->wait_ready();
    }
    NsDaemon& a = *w.a;
    NsDaemon& b = *w.b;
    NsDaemon& c = *w.c;

    Broker ba_cmd = b.broker();
    double pair_secs = 0, dial_secs = 0, ab_secs = 0, ba_secs = 0;
    step = "pair B to A by responder_addr";
    {
      // The code of A's step on the ceremony clock (the time server's): not in the last seconds
      // of a step, so both ends, whose offsets may differ by a second, agree on it.
      auto ceremony_now = [] { return static_cast<std::uint64_t>(std::time(nullptr) + NTP_AHEAD); };
      while (ceremony_now() % 30 > 25 || ceremony_now() % 30 < 2)
        std::this_thread::sleep_for(200ms);
      const std::string code =
          net::pairing::code_text(seed, net::pairing::totp_step(ceremony_now()));
      const auto t0 = Clock::now();
      auto r = ba_cmd.call("pair-join",
                           {{"subnet", subnet},
                            {"code", code},
                            {"responder_addr", a.addr_at(fmt::format("198.18.0.1:{}", PORT))}},
                           "pair-joined");
      pair_secs = secs_since(t0);
      if (!r.value("ok", false))
        throw StepError(fmt::format("pair-joined after {:.1f} s: {}: {} (the whole reply: {})",
                                    pair_secs, r.value("class", std::string()),
                                    r.value("detail", std::string()), r.dump()));
    }

    step = "each daemon says its ceremony clock's offset once";
    {
      for (NsDaemon* d : {&a, &b}) {
        const auto said = lines_starting(d->log(), OFFSET_LINE);
        if (said.size() != 1)
          throw StepError(fmt::format("{} offset lines; the log: {}", said.size(), d->log()));
        const long secs = std::stol(said[0].substr(std::strlen(OFFSET_LINE)));
        if (secs < NTP_AHEAD - 1 || secs > NTP_AHEAD + 1)
          throw StepError("offset line: " + said[0]);
      }
      for (std::size_t i : {0, 1})
        if (w.time->answered(i) == 0) throw StepError("the time server was not asked");
    }

    step = "A's net-status lists each interface address with its port";
    {
      auto st = a.broker().call("net-status", nullptr, "net-status-reply");
      std::vector<std::string> listed;
      for (const auto& e : st["addr"]["addrs"]) listed.push_back(e.value("Ip", std::string()));
      for (const std::string want :
           {"127.0.0.1", "198.18.0.1", "198.18.1.1", "[::1]", "[fd18::1]"}) {
        if (std::find(listed.begin(), listed.end(), fmt::format("{}:{}", want, PORT)) ==
            listed.end())
          throw StepError(fmt::format("{}:{} is not among {}", want, PORT, st["addr"].dump()));
      }
      for (const auto& l : listed)
        if (l.starts_with("0.0.0.0:") || l.starts_with("[::]:")) throw StepError("listed " + l);
    }

    std::uint64_t conn_ba = 0;
    step = "B dials A and the seed proof admits it";
    {
      const auto t0 = Clock::now();
      auto d = ba_cmd.call("net-dial", {{"addr", a.addr_at(fmt::format("198.18.0.1:{}", PORT))}},
                           "net-dialed");
      dial_secs = secs_since(t0);
      if (d.value("remote_id_hex", std::string()) != a.id())
        throw StepError("dialed another node: " + d.dump());
      conn_ba = d.value("conn_id", std::uint64_t{0});
    }

    step = "64 MiB each way on one stream, byte for byte";
    {
      const auto from_b = pattern(STREAM_BYTES, 1), from_a = pattern(STREAM_BYTES, 2);
      std::uint64_t op_b = 1000, op_a = 1000;
      auto opened = ba_cmd.call("net-stream-open", {{"conn_id", conn_ba}}, "net-stream-opened");
      const std::uint64_t sb = opened.value("stream_id", std::uint64_t{0});
      Broker b_sub = b.broker();
      b_sub.send("net-stream-subscribe", {{"stream_id", sb}, {"from_seq", 0}});
      // A learns of the stream by its first bytes.
      send_stream(ba_cmd, sb, from_b, 0, PIECE, op_b, false);
      Broker a_cmd = a.broker();
      std::optional<std::uint64_t> sa;
      const auto until = Clock::now() + 20s;
      while (!sa && Clock::now() < until) {
        auto got = a_cmd.call("net-streams", nullptr, "net-streams-reply");
        for (const auto& s : got["streams"])
          if (s.value("remote_id_hex", std::string()) == b.id() &&
              !s.value("initiated_locally", true))
            sa = s.value("stream_id", std::uint64_t{0});
        if (!sa) std::this_thread::sleep_for(20ms);
      }
      if (!sa) throw StepError("A has no stream from B within 20 s");
      Broker a_sub = a.broker();
      a_sub.send("net-stream-subscribe", {{"stream_id", *sa}, {"from_seq", 0}});

      const auto t0 = Clock::now();
      Received at_a, at_b;
      double a_done = 0, b_done = 0;
      std::thread read_a([&] {
        at_a = read_stream(a_sub, from_b);
        a_done = secs_since(t0);
      });
      std::thread read_b([&] {
        at_b = read_stream(b_sub, from_a);
        b_done = secs_since(t0);
      });
      std::string send_fault_a, send_fault_b;
      std::thread send_a([&] {
        try {
          send_stream(a_cmd, *sa, from_a, 0, STREAM_BYTES, op_a, true);
        } catch (const StepError& e) {
          send_fault_a = e.what();
        }
      });
      try {
        send_stream(ba_cmd, sb, from_b, PIECE, STREAM_BYTES, op_b, true);
      } catch (const StepError& e) {
        send_fault_b = e.what();
      }
      send_a.join();
      read_a.join();
      read_b.join();
      ba_secs = a_done;
      ab_secs = b_done;
      if (!send_fault_b.empty()) throw StepError("B's send: " + send_fault_b);
      if (!send_fault_a.empty()) throw StepError("A's send: " + send_fault_a);
      for (const auto& [who, got] : {std::pair{"A", &at_a}, std::pair{"B", &at_b}}) {
        if (!got->fault.empty())
          throw StepError(fmt::format("{} read {} bytes, then: {}", who, got->bytes, got->fault));
        if (got->bytes != STREAM_BYTES || !got->eof)
          throw StepError(fmt::format("{} read {} bytes (eof {})", who, got->bytes, got->eof));
      }
    }

    step = "A dials B back over IPv6";
    {
      auto d = a.broker().call("net-dial", {{"addr", b.addr_at(fmt::format("[fd18::2]:{}", PORT))}},
                               "net-dialed");
      if (d.value("remote_id_hex", std::string()) != b.id())
        throw StepError("dialed another node: " + d.dump());
    }

    step = "an outsider in a third namespace is refused";
    {
      Broker a_cmd = a.broker();
      const auto before =
          a_cmd.call("net-status", nullptr, "net-status-reply").value("conn_count", 0);
      std::string refused;
      try {
        auto d = c.broker().call(
            "net-dial", {{"addr", a.addr_at(fmt::format("198.18.1.1:{}", PORT))}}, "net-dialed");
        throw StepError("the outsider was admitted: " + d.dump());
      } catch (const StepError& e) {
        refused = e.what();
      }
      if (refused.find("seed-proof failed: peer is not a subnet member") == std::string::npos)
        throw StepError("the outsider's dial failed otherwise: " + refused);
      const auto after =
          a_cmd.call("net-status", nullptr, "net-status-reply").value("conn_count", 0);
      if (after != before) throw StepError(fmt::format("A's connections {} -> {}", before, after));
    }

    step = "no datagram on the veth carried more than 1,452 bytes";
    {
      const auto seen = w.capture->stop();
      std::printf(
          "[two hosts] pair-join %.3f s, dial %.3f s, 64 MiB B->A in %.2f s, A->B in %.2f s; "
          "%llu UDP datagrams on the veth (%llu in offload super-packets), largest payload %zu, "
          "%llu of %zu bytes\n",
          pair_secs, dial_secs, ba_secs, ab_secs, static_cast<unsigned long long>(seen.datagrams),
          static_cast<unsigned long long>(seen.offloaded), seen.largest,
          static_cast<unsigned long long>(seen.at_max), MAX_PAYLOAD);
      if (seen.unreadable != 0)
        throw StepError(fmt::format("{} packets could not be read", seen.unreadable));
      if (seen.largest > MAX_PAYLOAD)
        throw StepError(fmt::format("a datagram carried {} bytes", seen.largest));
      if (seen.at_max == 0) throw StepError("no datagram of 1,452 bytes crossed the veth");
    }
  } catch (const std::exception& e) {
    FAIL() << fmt::format("step '{}' failed: {}", step, e.what());
  }
}

}  // namespace
}  // namespace qor::e2e
