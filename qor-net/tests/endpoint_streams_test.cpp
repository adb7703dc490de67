// Bulk stream data on loopback: a long transfer each way at once arrives intact, and what the
// process keeps resident does not grow with the bytes moved.

#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"
#include "support/bounded.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;
using testing_support::run_bounded;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers slow every byte down many times over: a shorter run still shows growth.
constexpr std::uint64_t TOTAL = 96ull << 20;
constexpr std::uint64_t SAMPLE_AT = 32ull << 20;
#else
constexpr std::uint64_t TOTAL = 1ull << 30;
constexpr std::uint64_t SAMPLE_AT = 128ull << 20;
#endif
constexpr std::size_t PIECE = 1u << 20;
// Buffers in flight (windows, send buffers, the slab pool) are all in use well before the
// sample; what is allowed beyond is noise of the allocator and the runtime.
constexpr long SLACK = 64l << 20;

long resident_bytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The bytes at stream offset `off` (a multiple of 8) on, distinct per direction by `salt`: a
// piece that arrives twice, out of place or from the other direction does not match.
void fill(std::uint8_t* out, std::size_t n, std::uint64_t off, std::uint64_t salt) {
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t w = ((off + i) / 8) * 0x9E3779B97F4A7C15ull ^ salt;
    std::memcpy(out + i, &w, 8);
  }
}

struct Side {
  std::uint64_t received = 0;
  bool intact = true;
  long rss_at_sample = 0;
  std::string error;
};

asio::awaitable<bool> send_all(SendStream* send, std::uint64_t salt, std::string* error) {
  Bytes piece(PIECE);
  for (std::uint64_t off = 0; off < TOTAL; off += PIECE) {
    fill(piece.data(), PIECE, off, salt);
    auto w = co_await send->write_all(piece);
    if (!w) {
      *error = w.error().message();
      co_return false;
    }
  }
  auto f = co_await send->finish();
  if (!f) *error = f.error().message();
  co_return f.has_value();
}

asio::awaitable<bool> receive_all(RecvStream* recv, std::uint64_t salt, Side* side) {
  Bytes got(PIECE), want(PIECE);
  for (;;) {
    auto r = co_await recv->read_into(got);
    if (!r) {
      side->error = r.error().message();
      co_return false;
    }
    if (*r == 0) co_return true;
    // Reads end anywhere; compare against the pattern from the 8-byte word they start in.
    std::uint64_t start = side->received & ~7ull;
    std::size_t lead = static_cast<std::size_t>(side->received - start);
    std::size_t span = (lead + *r + 7) & ~std::size_t{7};
    if (want.size() < span) want.resize(span);
    fill(want.data(), span, start, salt);
    if (side->intact && std::memcmp(got.data(), want.data() + lead, *r) != 0) side->intact = false;
    bool crossing = side->received < SAMPLE_AT && side->received + *r >= SAMPLE_AT;
    side->received += *r;
    if (crossing) side->rss_at_sample = resident_bytes();
  }
}

// A client and a server endpoint on loopback, closed again at the end of the test.
struct Endpoints {
  Runtime& rt;
  EndpointHandle a, b;
  EndpointAddr addr;
  Endpoints(Runtime& rt, std::uint8_t ka, std::uint8_t kb) : rt(rt) {
    BindOptions oa, ob;
    oa.secret.fill(ka);
    ob.secret.fill(kb);
    oa.protocols = ob.protocols = {std::string(ALPN_NET)};
    auto ea = run_bounded(rt, bind_endpoint(oa));
    auto eb = run_bounded(rt, bind_endpoint(ob));
    if (!ea || !eb) return;
    a = *ea;
    b = *eb;
    addr = EndpointAddr::ip(b->id(), {b->bound_addrs()[0]});
  }
  ~Endpoints() {
    if (a) a->close();
    if (b) b->close();
    run_bounded(rt, sleep_for(20ms));
  }
};

TEST(EndpointStreams, LongTransferEachWayArrivesIntactInBoundedMemory) {
  Runtime rt;
  Endpoints e(rt, 1, 2);
  ASSERT_TRUE(e.a && e.b);
  Side at_client, at_server;
  std::string client_send_error, server_send_error;
  auto ok = run_bounded(
      rt,
      with_timeout(
          [](EndpointHandle a, EndpointHandle b, const EndpointAddr& addr, Side* at_client,
             Side* at_server, std::string* cerr, std::string* serr) -> asio::awaitable<bool> {
            auto ex = co_await asio::this_coro::executor;
            TaskSet<bool> tasks(ex);
            // The server keeps its connection until both directions are done: a close would
            // discard what is still unacknowledged.
            ConnectionPtr server_conn;
            tasks.spawn([](EndpointHandle b, ConnectionPtr* keep, Side* side,
                           std::string* serr) -> asio::awaitable<bool> {
              auto inc = co_await endpoint_accept(b);
              if (!inc) co_return false;
              auto c = co_await inc->accept();
              if (!c) co_return false;
              *keep = *c;
              auto st = co_await (*c)->accept_bi();
              if (!st) co_return false;
              auto ex = co_await asio::this_coro::executor;
              TaskSet<bool> writer(ex);
              writer.spawn(send_all(st->send.get(), 2, serr));
              bool got = co_await receive_all(st->recv.get(), 1, side);
              auto w = co_await writer.join_next();
              co_return got&& w&&* w;
            }(b, &server_conn, at_server, serr));
            auto c = co_await connect_alpn(a, addr, ALPN_NET);
            if (!c) co_return false;
            auto st = co_await (*c)->open_bi();
            if (!st) co_return false;
            TaskSet<bool> writer(ex);
            writer.spawn(send_all(st->send.get(), 1, cerr));
            bool got = co_await receive_all(st->recv.get(), 2, at_client);
            auto w = co_await writer.join_next();
            auto s = co_await tasks.join_next();
            co_return got&& w&&* w&& s&&* s;
          }(e.a, e.b, e.addr, &at_client, &at_server, &client_send_error, &server_send_error),
          600s),
      630s);
  long rss_end = resident_bytes();
  ASSERT_TRUE(ok) << "transfer did not finish in its bound";
  EXPECT_TRUE(*ok) << at_client.error << at_server.error << client_send_error << server_send_error;
  EXPECT_EQ(at_client.received, TOTAL);
  EXPECT_EQ(at_server.received, TOTAL);
  EXPECT_TRUE(at_client.intact);
  EXPECT_TRUE(at_server.intact);
  long sample = std::max(at_client.rss_at_sample, at_server.rss_at_sample);
  ASSERT_GT(sample, 0);
  EXPECT_LT(rss_end - sample, SLACK)
      << "resident size grew from " << (sample >> 20) << " MiB to " << (rss_end >> 20) << " MiB";
}

TEST(EndpointStreams, DroppingTheReceivingHalfLeavesTheSendingHalfWorking) {
  Runtime rt;
  Endpoints e(rt, 3, 4);
  ASSERT_TRUE(e.a && e.b);
  // More than the stream window, so the sender needs credit after the drop.
  constexpr std::size_t N = 12u << 20;
  auto r = run_bounded(
      rt,
      with_timeout(
          [](EndpointHandle a, EndpointHandle b,
             const EndpointAddr& addr) -> asio::awaitable<std::pair<std::string, std::size_t>> {
            auto ex = co_await asio::this_coro::executor;
            TaskSet<platform::IoResult<Bytes>> server(ex);
            ConnectionPtr keep;
            server.spawn([](EndpointHandle b,
                            ConnectionPtr* keep) -> asio::awaitable<platform::IoResult<Bytes>> {
              auto inc = co_await endpoint_accept(b);
              if (!inc) co_return platform::io_fail(platform::IoError::unexpected_eof());
              auto c = co_await inc->accept();
              if (!c) co_return platform::io_fail(c.error());
              *keep = *c;
              auto st = co_await (*c)->accept_bi();
              if (!st) co_return platform::io_fail(st.error());
              co_return co_await st->recv->read_to_end(64u << 20);
            }(b, &keep));
            auto c = co_await connect_alpn(a, addr, ALPN_NET);
            if (!c) co_return std::make_pair(c.error().message(), std::size_t{0});
            auto st = co_await (*c)->open_bi();
            if (!st) co_return std::make_pair(st.error().message(), std::size_t{0});
            st->recv.reset();
            Bytes data(N, 0x33);
            auto w = co_await st->send->write_all(data);
            if (w) w = co_await st->send->finish();
            std::string why = w ? "" : w.error().message();
            auto got = co_await server.join_next();
            std::size_t n = got && *got ? (*got)->size() : 0;
            co_return std::make_pair(why, n);
          }(e.a, e.b, e.addr),
          60s),
      90s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "");
  EXPECT_EQ(r->second, N);
}

}  // namespace
}  // namespace qor::net
