// A member's trickle beside half-open streams: one QUIC connection on loopback from a member to a
// host, the member echoing 64-byte pieces one at a time through the host (as keys of an
// interactive session go), once with 99 other streams half open beside it and once with none.
// A half-open stream is one the member opened, sent its first bytes on and finished, while the
// host keeps its own half open: the member's reader of it waits, as a network host's reader of
// every stream row does. The host runs in a child process, so each side's CPU (getrusage over the
// trickle alone) is its own. The two cases take turns, three rounds each; the figures are medians.

#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/net/nethost.hpp"
#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"

using namespace qor;

namespace {

constexpr std::size_t HALF_OPEN = 99;
constexpr std::size_t PIECES = 2000;
constexpr std::size_t PIECE = 64;
constexpr auto PAUSE = std::chrono::microseconds(500);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

net::SecretKey fresh_key() {
  net::SecretKey k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

net::BindOptions bind_options(const net::SecretKey& key) {
  net::BindOptions o;
  o.secret = key;
  o.protocols = {std::string(net::ALPN_NET)};
  // The settings the network host binds with.
  o.transport = daemon::NetHostConfig{}.transport;
  return o;
}

// Reads until the stream ends or fails.
asio::awaitable<void> drain(std::unique_ptr<net::RecvStream> r) {
  for (;;) {
    auto b = co_await r->read_some();
    if (!b || b->empty()) co_return;
  }
}

// Writes whatever comes back until the end.
asio::awaitable<void> echo(net::BiStream s) {
  for (;;) {
    auto b = co_await s.recv->read_some();
    if (!b || b->empty()) break;
    if (!co_await s.send->write_all(*b)) co_return;
  }
  (void)co_await s.send->finish();
}

bool write_fully(int fd, const void* p, std::size_t n) {
  const auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_fully(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The host's side, in the child: accepts the connection and its streams, keeps the half-open
// ones' own halves open, echoes the trickle, and reports the CPU it spent on the trickle.
[[noreturn]] void host_side(const net::SecretKey& key, std::size_t half_open, int out, int in) {
  int status = 1;
  {
    net::Runtime rt;
    auto ep = rt.block_on(net::bind_endpoint(bind_options(key)));
    if (ep) {
      std::string addr = (*ep)->bound_addrs().at(0);
      std::uint32_t len = static_cast<std::uint32_t>(addr.size());
      (void)(write_fully(out, &len, sizeof len) && write_fully(out, addr.data(), len));
      auto held = rt.block_on([&]() -> asio::awaitable<std::optional<net::ConnectionPtr>> {
        auto inc = co_await net::endpoint_accept(*ep);
        if (!inc) co_return std::nullopt;
        auto c = co_await inc->accept();
        if (!c) co_return std::nullopt;
        co_return *c;
      }());
      std::vector<std::unique_ptr<net::SendStream>> kept;
      if (held) {
        for (std::size_t i = 0; i < half_open; ++i) {
          auto s = rt.block_on((*held)->accept_bi());
          if (!s) break;
          kept.push_back(std::move(s->send));
          rt.spawn(drain(std::move(s->recv)));
        }
        auto t = rt.block_on((*held)->accept_bi());
        if (t) {
          double before = cpu_seconds();
          rt.block_on(echo(std::move(*t)));
          double spent = cpu_seconds() - before;
          if (write_fully(out, &spent, sizeof spent)) status = 0;
        }
      }
      char done = 0;
      (void)read_fully(in, &done, 1);  // the member is finished with the connection
      kept.clear();
      (*ep)->close();
      rt.block_on(net::sleep_for(std::chrono::milliseconds(20)));
    }
  }
  _exit(status);
}

struct Figures {
  double member = 0;  // CPU seconds of the member over the trickle
  double host = 0;
};

Figures one_round(std::size_t half_open) {
  const auto host_key = fresh_key(), member_key = fresh_key();
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    alarm(120);  // a member that never came or never finished ends the host all the same
    host_side(host_key, half_open, up[1], down[0]);
  }
  close(up[1]);
  close(down[0]);
  Figures f;
  bool ok = false;
  {
    std::uint32_t len = 0;
    std::string addr;
    if (read_fully(up[0], &len, sizeof len) && len < 256) {
      addr.resize(len);
      if (!read_fully(up[0], addr.data(), len)) addr.clear();
    }
    net::Runtime rt;
    auto ep = rt.block_on(net::bind_endpoint(bind_options(member_key)));
    if (ep && !addr.empty()) {
      auto conn = rt.block_on(
          net::connect_net(*ep, net::EndpointAddr::ip(net::endpoint_id_of(host_key), {addr})));
      if (conn) {
        std::vector<std::unique_ptr<net::SendStream>> kept;
        bool opened = true;
        for (std::size_t i = 0; i < half_open && opened; ++i) {
          auto s = rt.block_on((*conn)->open_bi());
          if (!s) {
            opened = false;
            break;
          }
          std::array<std::uint8_t, 1> first{1};
          opened = rt.block_on(s->send->write_all(first)).has_value() &&
                   rt.block_on(s->send->finish()).has_value();
          kept.push_back(std::move(s->send));
          rt.spawn(drain(std::move(s->recv)));
        }
        std::optional<net::BiStream> t;
        if (opened) {
          if (auto o = rt.block_on((*conn)->open_bi())) t = std::move(*o);
        }
        if (t) {
          // Let the streams' openings and acknowledgements settle before the count begins.
          rt.block_on(net::sleep_for(std::chrono::milliseconds(200)));
          std::vector<std::uint8_t> piece(PIECE, 7), back(PIECE);
          double before = cpu_seconds();
          ok = true;
          for (std::size_t i = 0; i < PIECES && ok; ++i) {
            ok = rt.block_on(t->send->write_all(piece)).has_value() &&
                 rt.block_on(t->recv->read_exact(back)).has_value();
            std::this_thread::sleep_for(PAUSE);
          }
          f.member = cpu_seconds() - before;
          ok = ok && rt.block_on(t->send->finish()).has_value();
          ok = ok && read_fully(up[0], &f.host, sizeof f.host);
        }
        char done = 1;
        (void)write_fully(down[1], &done, 1);
        kept.clear();
      }
      (*ep)->close();
      rt.block_on(net::sleep_for(std::chrono::milliseconds(20)));
    }
  }
  close(up[0]);
  close(down[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("a round with {} half-open streams failed", half_open));
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  try {
    constexpr int ROUNDS = 3;
    std::vector<double> none_m, none_h, many_m, many_h;
    for (int i = 0; i < ROUNDS; ++i) {
      auto a = one_round(0);
      none_m.push_back(a.member);
      none_h.push_back(a.host);
      auto b = one_round(HALF_OPEN);
      many_m.push_back(b.member);
      many_h.push_back(b.host);
    }
    const double nm = median(none_m), mm = median(many_m);
    const double nh = median(none_h), mh = median(many_h);
    std::printf(
        "trickle: member CPU %.1f ms with %zu half-open streams; baseline %.1f ms with none; "
        "ratio %.2f (host %.1f ms against %.1f ms, ratio %.2f; %zu pieces of %zu bytes)\n",
        mm * 1e3, HALF_OPEN, nm * 1e3, mm / nm, mh * 1e3, nh * 1e3, mh / nh, PIECES, PIECE);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_trickle: %s\n", e.what());
    return 1;
  }
  return 0;
}
