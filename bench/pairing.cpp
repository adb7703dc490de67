// Joins by direct address per second, end to end: two network hosts with pairing hosts and
// temporary homes over loopback QUIC, each join a whole "pair-join" (connection, ceremony, the
// joiner's and the member's file writes). Beside it, in the same run, the bare key exchange of
// one ceremony (start, respond, finish with both confirmation tags). The ratio shows what the
// connection, the frames and the files add to the cryptography. Before it, a member's time to
// admission (handshake and seed proof) while 128 outsiders dial alongside each of its dials,
// handshake and never prove, beside the same dials without them (medians); and its time to
// admission while one process sends abandoned dials (each given up after answering the Retry) at
// over a thousand a second, beside the quiet dial of the same run.

#include <arpa/inet.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <variant>

#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/pairing/pairhost.hpp"
#include "qor/net/endpoint.hpp"
#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/ntp.hpp"
#include "qor/net/pairing/spake.hpp"
#include "qor/net/pairing/totp.hpp"
#include "qor/net/runtime.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/temp.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto RUN_FOR = std::chrono::seconds(4);

template <class F>
double rate_per_second(F&& once, int warm) {
  for (int i = 0; i < warm; ++i) once();
  std::size_t n = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    once();
    ++n;
    elapsed = Clock::now() - start;
  } while (elapsed < RUN_FOR);
  return static_cast<double>(n) / std::chrono::duration<double>(elapsed).count();
}

struct Host {
  fs::path identity;
  std::shared_ptr<qor::daemon::PairHost> pair;
  qor::daemon::NetHostRef net;
};

Host start_host(const fs::path& home, const std::string& name, bool seeds = false) {
  Host h;
  h.identity = home / "identity";
  fs::create_directories(h.identity);
  qor::daemon::PairHostConfig pc;
  pc.machine_name = std::optional<std::string>(name);
  pc.machine_id = std::optional<std::string>("id-" + name);
  h.pair = qor::daemon::PairHost::create(pc);
  qor::daemon::NetHostConfig c;
  c.relay.choice = qor::net::RelayChoice::Disabled;
  randombytes_buf(c.signing_key.data(), c.signing_key.size());
  c.port_mode = 1;
  c.disable_discovery = true;
  c.paths = {home, h.identity};
  c.pairing = h.pair;
  if (seeds) c.seed_source = std::make_shared<qor::daemon::HomeSeedSource>(h.identity);
  auto started = qor::daemon::NetHost::start(std::move(c));
  if (!started) {
    std::fprintf(stderr, "pairing bench: host start: %s\n", started.error().message().c_str());
    std::exit(EXIT_FAILURE);
  }
  h.net = *started;
  return h;
}

bool busy(const qor::net::PairJoinError& e) {
  const auto* refused = std::get_if<qor::net::PairJoinError::Refused>(&e.value);
  return refused != nullptr &&
         refused->refusal.kind == qor::net::pairing::PairingRefusal::Kind::Busy;
}

qor::store::SubnetSeed hold_fresh_seed(const std::vector<const Host*>& hosts) {
  qor::store::SubnetSeed seed{};
  randombytes_buf(seed.data(), seed.size());
  for (const auto* h : hosts) {
    auto subnets = qor::store::SubnetStore::load_from(h->identity / "subnet.json");
    subnets.add_subnet("bench", seed, 1);
    if (!subnets.save_to(h->identity / "subnet.json")) std::exit(EXIT_FAILURE);
  }
  return seed;
}

struct ChurnFigure {
  double median_ms = 0;
  std::uint64_t least_arrivals = 0;  // the fewest outsiders that came from a churn's start to
                                     // the end of its dial
  int refused = 0;
};

// `dials` member dials of `hub`; with `outsiders`, that many outsider dials start alongside each
// one, complete the handshake and never prove (each holds its connection until it is closed).
ChurnFigure dial_to_admission(const Host& hub, const Host& member, int dials, int outsiders,
                              qor::net::Runtime& rt,
                              const std::vector<qor::net::EndpointHandle>& eps) {
  std::vector<double> ms;
  ChurnFigure f{0, UINT64_MAX};
  // The member dials the hub on IPv6, the outsiders on IPv4: two sources, as on a network.
  const auto at = hub.net->loopback_addr();
  auto near = at;
  for (const auto& a : hub.net->endpoint()->bound_addrs())
    if (a.starts_with("[::1]:")) near = qor::net::EndpointAddr::ip(at.id, {a});
  for (int i = 0; i < dials; ++i) {
    const auto before = hub.net->pending_arrivals();
    for (int k = 0; k < outsiders; ++k) {
      rt.spawn([](qor::net::EndpointHandle ep, qor::net::EndpointAddr to) -> asio::awaitable<void> {
        auto c =
            co_await qor::net::with_timeout(qor::net::connect_net(ep, to), std::chrono::seconds(3));
        if (c && *c)
          (void)co_await qor::net::with_timeout((**c)->closed(), std::chrono::seconds(3));
      }(eps[static_cast<std::size_t>(k) % eps.size()], at));
    }
    // The member dials once the churn has begun to reach the hub (a bounded wait).
    const auto begun = Clock::now() + std::chrono::seconds(5);
    while (outsiders > 0 && hub.net->pending_arrivals() - before < 64 && Clock::now() < begun)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = Clock::now();
    auto d = member.net->dial(near);
    const auto took = Clock::now() - start;
    if (!d) {
      std::fprintf(stderr, "pairing bench: member dial: %s\n", d.error().message().c_str());
      ++f.refused;
      continue;
    }
    f.least_arrivals = std::min(f.least_arrivals, hub.net->pending_arrivals() - before);
    ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(outsiders > 0 ? 400 : 20));
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) f.median_ms = ms[ms.size() / 2];
  return f;
}

void churn_figure(const fs::path& tmp) {
  Host hub = start_host(tmp / "hub", "hub", true);
  Host member = start_host(tmp / "dialer", "dialer", true);
  (void)hold_fresh_seed({&hub, &member});
  qor::net::Runtime rt(2);
  std::vector<qor::net::EndpointHandle> eps;
  for (int i = 0; i < 8; ++i) {
    qor::net::BindOptions o;
    randombytes_buf(o.secret.data(), o.secret.size());
    o.protocols = {std::string(qor::net::ALPN_NET)};
    o.port_mode = 1;
    o.disable_discovery = true;
    auto ep = rt.block_on(qor::net::bind_endpoint(o));
    if (!ep) std::exit(EXIT_FAILURE);
    eps.push_back(*ep);
  }
  constexpr int DIALS = 15;
  const auto quiet = dial_to_admission(hub, member, DIALS, 0, rt, eps);
  const auto churn = dial_to_admission(hub, member, DIALS, 128, rt, eps);
  std::printf(
      "dial under churn: %.1f ms to admission with %d outsider dials a dial (at least "
      "%llu arrived by each one's end, %d of %d refused); baseline %.1f ms without; ratio %.2f\n",
      churn.median_ms, 128, static_cast<unsigned long long>(churn.least_arrivals), churn.refused,
      DIALS, quiet.median_ms, churn.median_ms / quiet.median_ms);
  rt.block_on(qor::net::sleep_for(std::chrono::milliseconds(3100)));
  for (auto& e : eps) e->close();
  eps.clear();
  rt.block_on(qor::net::sleep_for(std::chrono::milliseconds(20)));
}

// Between one outsider endpoint and the hub, on IPv4: towards the hub only the first datagram of
// each destination id (the first Initial, then the one that answers the Retry), back only the
// Retry. Every dial through it is given up after the Retry without a word, and what the hub
// sends for it goes unanswered.
class CutRelay {
 public:
  explicit CutRelay(std::uint16_t hub_port) {
    hub_.sin_family = AF_INET;
    hub_.sin_port = htons(hub_port);
    hub_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int* fd : {&down_, &up_}) {
      sockaddr_in me{};
      me.sin_family = AF_INET;
      me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      *fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
        std::fprintf(stderr, "pairing bench: relay bind\n");
        std::exit(EXIT_FAILURE);
      }
      int big = 4 << 20;
      ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    sockaddr_in me{};
    socklen_t l = sizeof me;
    ::getsockname(down_, reinterpret_cast<sockaddr*>(&me), &l);
    port_ = ntohs(me.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  CutRelay(const CutRelay&) = delete;
  CutRelay& operator=(const CutRelay&) = delete;
  ~CutRelay() {
    stop_ = true;
    thread_.join();
    ::close(down_);
    ::close(up_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in client{};
    socklen_t client_len = 0;
    while (!stop_) {
      pollfd p[2] = {{down_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int side = 0; side < 2; ++side) {
        if ((p[side].revents & POLLIN) == 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const auto n = ::recvfrom(side == 0 ? down_ : up_, buf.data(), buf.size(), MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 7 || (buf[0] & 0x80) == 0) continue;
        if (side == 1) {
          if (((buf[0] & 0x30) >> 4) == 3 && client_len != 0)  // a Retry
            (void)::sendto(down_, buf.data(), static_cast<std::size_t>(n), 0,
                           reinterpret_cast<const sockaddr*>(&client), client_len);
          continue;
        }
        client = from;
        client_len = fl;
        const std::size_t dcid_len = buf[5];
        if (static_cast<std::size_t>(n) < 6 + dcid_len) continue;
        // Ids are random: the ones seen long ago need not be kept for ever.
        if (seen_.size() > 65536) seen_.clear();
        if (!seen_.emplace(reinterpret_cast<const char*>(buf.data() + 6), dcid_len).second)
          continue;
        (void)::sendto(up_, buf.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&hub_), sizeof hub_);
      }
    }
  }
  sockaddr_in hub_{};
  int down_ = -1, up_ = -1;
  std::uint16_t port_ = 0;
  std::unordered_set<std::string> seen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint16_t port_of(const std::string& text) {
  return static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)));
}

constexpr auto FLOOD_PERIOD = std::chrono::milliseconds(20);

struct FloodFigure {
  double median_ms = 0;
  double quiet_ms = 0;
  double arrivals_per_s = 0;
  int refused = 0;
};

// A member's dials (on IPv6) while dialling loops in this process (each endpoint on a runtime of
// its own and behind a relay of its own, on IPv4: one source) start a dial every FLOOD_PERIOD and
// give it up after the Retry; the rate is the hub's count of arrivals over the member's dials.
FloodFigure flood_figure(const fs::path& tmp) {
  Host hub = start_host(tmp / "hub", "hub", true);
  Host member = start_host(tmp / "dialer", "dialer", true);
  (void)hold_fresh_seed({&hub, &member});
  const auto at = hub.net->loopback_addr();
  auto near = at;
  for (const auto& a : hub.net->endpoint()->bound_addrs())
    if (a.starts_with("[::1]:")) near = qor::net::EndpointAddr::ip(at.id, {a});
  std::uint16_t hub_port = 0;
  for (const auto& a : at.addrs)
    if (a.text.starts_with("127.0.0.1:")) hub_port = port_of(a.text);
  constexpr int DIALS = 15;
  auto dials = [&](std::vector<double>& ms, int& refused) {
    for (int i = 0; i < DIALS; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      const auto start = Clock::now();
      auto d = member.net->dial(near);
      const auto took = Clock::now() - start;
      if (!d) {
        std::fprintf(stderr, "pairing bench: member dial: %s\n", d.error().message().c_str());
        ++refused;
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0.0 : ms[ms.size() / 2];
  };
  FloodFigure f;
  std::vector<double> quiet, flooded;
  int quiet_refused = 0;
  f.quiet_ms = dials(quiet, quiet_refused);

  constexpr int ENDPOINTS = 8;
  constexpr int LOOPS_EACH = 4;
  std::vector<std::unique_ptr<qor::net::Runtime>> rts;
  std::vector<std::unique_ptr<CutRelay>> relays;
  std::vector<qor::net::EndpointHandle> eps;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (int e = 0; e < ENDPOINTS; ++e) {
    rts.push_back(std::make_unique<qor::net::Runtime>(1));
    relays.push_back(std::make_unique<CutRelay>(hub_port));
    qor::net::BindOptions o;
    randombytes_buf(o.secret.data(), o.secret.size());
    o.protocols = {std::string(qor::net::ALPN_NET)};
    o.port_mode = 1;
    o.disable_discovery = true;
    auto ep = rts.back()->block_on(qor::net::bind_endpoint(o));
    if (!ep) std::exit(EXIT_FAILURE);
    eps.push_back(*ep);
    const auto to = qor::net::EndpointAddr::ip(at.id, {relays.back()->addr()});
    for (int i = 0; i < LOOPS_EACH; ++i) {
      rts.back()->spawn([](qor::net::EndpointHandle ep, qor::net::EndpointAddr to,
                           std::shared_ptr<std::atomic<bool>> stop) -> asio::awaitable<void> {
        auto next = Clock::now();
        while (!stop->load()) {
          next += FLOOD_PERIOD;
          (void)co_await qor::net::with_timeout(qor::net::connect_net(ep, to),
                                                std::chrono::milliseconds(10));
          const auto now = Clock::now();
          if (next > now) {
            co_await qor::net::sleep_for(next - now);
          } else {
            next = now;  // behind: no burst to catch up
          }
        }
      }(eps.back(), to, stop));
    }
  }
  // The flood at its pace before the first dial: the places are full and turning over.
  const auto warm = Clock::now() + std::chrono::seconds(10);
  const auto first = hub.net->pending_arrivals();
  while (hub.net->pending_arrivals() - first < 1000 && Clock::now() < warm)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto from = hub.net->pending_arrivals();
  const auto began = Clock::now();
  f.median_ms = dials(flooded, f.refused);
  const double secs = std::chrono::duration<double>(Clock::now() - began).count();
  f.arrivals_per_s = static_cast<double>(hub.net->pending_arrivals() - from) / secs;
  stop->store(true);
  for (std::size_t e = 0; e < eps.size(); ++e) {
    rts[e]->block_on(qor::net::sleep_for(std::chrono::milliseconds(30)));
    eps[e]->close();
  }
  eps.clear();
  relays.clear();
  rts.clear();
  return f;
}

void print_flood(const fs::path& tmp) {
  const auto f = flood_figure(tmp);
  std::printf(
      "dial under flood: %.1f ms to admission with %.0f abandoned dials/s arriving (%d of %d "
      "refused); baseline %.1f ms quiet; ratio %.2f\n",
      f.median_ms, f.arrivals_per_s, f.refused, 15, f.quiet_ms, f.median_ms / f.quiet_ms);
}

}  // namespace

int main(int argc, char** argv) {
  namespace pairing = qor::net::pairing;
  pairing::ensure_sodium();
  // A memory file system measures what the code costs, not the disk; QOR_BENCH_DIR overrides.
  if (auto dir = qor::platform::env_var_nonempty("QOR_BENCH_DIR")) {
    qor::platform::set_env_var("TMPDIR", *dir);
  } else if (std::error_code ec; fs::is_directory("/dev/shm", ec)) {
    qor::platform::set_env_var("TMPDIR", "/dev/shm");
  }
  // Every join prints its lines; keep them out of the figure.
  qor::platform::set_diag_sink([](const std::string&) {});

  qor::testing::TempDir tmp;
  // "flood" runs that figure alone.
  if (argc > 1 && std::string_view(argv[1]) == "flood") {
    print_flood(tmp / "flood");
    return EXIT_SUCCESS;
  }
  churn_figure(tmp / "churn");
  print_flood(tmp / "flood");
  std::size_t failures = 0;
  std::map<std::string, std::size_t> failed_by;
  double joins = 0;
  {
    Host member = start_host(tmp / "member", "member");
    Host joiner = start_host(tmp / "joiner", "joiner");
    qor::store::SubnetSeed seed{};
    randombytes_buf(seed.data(), seed.size());
    auto subnets = qor::store::SubnetStore::load_from(member.identity / "subnet.json");
    subnets.add_subnet("bench", seed, 1);
    if (!subnets.save_to(member.identity / "subnet.json")) return EXIT_FAILURE;
    const auto at = member.net->loopback_addr();
    joins = rate_per_second(
        [&] {
          // The member may still be recording the previous joiner: it turns this one away as
          // busy, and the join goes again, as a user would.
          auto join = [&] {
            const auto step = pairing::totp_step(pairing::ceremony_now());
            return joiner.net->pair_join("bench", pairing::code_text(seed, step), at);
          };
          auto r = join();
          for (int i = 0; i < 100 && !r && busy(r.error()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            r = join();
          }
          if (!r) {
            ++failures;
            ++failed_by[r.error().message()];
          }
        },
        3);
  }

  pairing::PairingContext ctx{"bench", 1, 58000000, {}, {}};
  randombytes_buf(ctx.initiator_key.data(), 32);
  randombytes_buf(ctx.responder_key.data(), 32);
  const double exchanges = rate_per_second(
      [&] {
        auto start = pairing::spake_start_initiator(ctx, "123456");
        auto reply = pairing::spake_respond(ctx, "123456", start.message_a);
        if (!reply) {
          ++failures;
          return;
        }
        auto tag_a = pairing::spake_finish_initiator(std::move(start.pending), reply->message_b,
                                                     reply->tag_b);
        if (!tag_a || !pairing::spake_verify_initiator_tag(std::move(reply->pending), *tag_a))
          ++failures;
      },
      20);

  for (const auto& [text, n] : failed_by) std::fprintf(stderr, "join: %zu x %s\n", n, text.c_str());
  if (failures != 0) {
    std::fprintf(stderr, "pairing bench: %zu joins or exchanges failed\n", failures);
    return EXIT_FAILURE;
  }
  std::printf("pairing: %.1f joins/s; baseline %.0f exchanges/s; ratio %.3f\n", joins, exchanges,
              joins / exchanges);
  return EXIT_SUCCESS;
}
