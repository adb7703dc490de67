// Trimming at the host's total: a host whose total is full of chunks nobody takes gets 16 MiB
// more on one uncapped loopback stream, so each new 64 KiB chunk makes the oldest trimmable one
// go; the time per trimmed chunk with 20,000 one-byte stream rows (200 peer connections of 100
// unfinished streams each) beside the same with none, in the same run.

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/net/nethost.hpp"

using namespace qor;
using namespace qor::daemon;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t TOTAL_CAP = 8u << 20;
constexpr std::size_t PUMPED = 16u << 20;
constexpr std::size_t ROWS = 20000;
constexpr std::size_t STREAMS_PER_CONN = 100;

NetHostRef host(std::size_t total_cap) {
  NetHostConfig c;
  c.relay.choice = net::RelayChoice::Disabled;
  randombytes_buf(c.signing_key.data(), c.signing_key.size());
  c.host_byte_cap = total_cap;
  auto h = NetHost::start(std::move(c));
  if (!h) throw std::runtime_error(h.error().message());
  return *h;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Microseconds per trimmed chunk with `rows` one-byte rows on the host.
double run(std::size_t rows) {
  auto a = host(TOTAL_CAP);
  // The total full of older chunks that nobody takes.
  auto old = a->open_loopback_pair();
  check(old.has_value(), "pair");
  std::vector<std::uint8_t> piece(TOTAL_CAP, 0x5a);
  check(a->send_stream(old->local, piece, false).has_value(), "fill");
  // One-byte rows from peers that keep their streams open.
  auto b = host(HOST_BYTE_CAP);
  std::uint8_t one[1] = {1};
  for (std::size_t made = 0; made < rows;) {
    auto d = b->dial(a->loopback_addr());
    check(d.has_value(), "dial");
    for (std::size_t i = 0; i < STREAMS_PER_CONN && made < rows; ++i, ++made) {
      auto s = b->open_stream(d->conn_id);
      check(s.has_value(), "open");
      check(b->send_stream(*s, one, false).has_value(), "send");
    }
  }
  auto until = Clock::now() + std::chrono::seconds(30);
  while (a->list_streams().size() < rows + 2 && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  check(a->list_streams().size() >= rows + 2, "rows");
  // Now every new chunk at the total trims one.
  auto p = a->open_loopback_pair();
  check(p.has_value(), "pair");
  std::vector<std::uint8_t> more(PUMPED, 0xa5);
  auto t0 = Clock::now();
  check(a->send_stream(p->local, more, false).has_value(), "pump");
  auto t1 = Clock::now();
  double chunks = static_cast<double>(PUMPED / PIPE_BUFFER);
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / chunks;
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  try {
    // Alternating rounds, medians: the machine is shared.
    std::vector<double> with, without;
    for (int round = 0; round < 3; ++round) {
      without.push_back(run(0));
      with.push_back(run(ROWS));
      std::fprintf(stderr, "round %d: %.1f us with %zu rows, %.1f us without\n", round, with.back(),
                   ROWS, without.back());
    }
    std::sort(with.begin(), with.end());
    std::sort(without.begin(), without.end());
    double w = with[1], wo = without[1];
    // The figure: with the rows; the baseline: without them.
    std::printf("%s\n", fmt::format("nethost_trim: {:.1f} us/chunk; baseline {:.1f} us/chunk; "
                                    "ratio {:.2f}",
                                    w, wo, w / wo)
                            .c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nethost_trim: %s\n", e.what());
    return 1;
  }
  return 0;
}
