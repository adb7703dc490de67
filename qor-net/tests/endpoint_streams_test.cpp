// Bulk stream data on loopback: a long transfer each way at once arrives intact, and what the
// process keeps resident does not grow with the bytes moved, whether the bytes are copied in and
// out or go by reference (held by the stream until acknowledged, handed out from its buffers).
// Also bytes offered from a thread outside the runtime (in order with writes, within the send
// buffer, refused where a write would fail), what a peer may open before it is admitted, and
// when a stream it opened gives its place back; and that a piece on one stream wakes no reader of
// the idle streams beside it.

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"
#include "support/bounded.hpp"
#include "support/first_stream.hpp"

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

// How the bytes go: copied from and into the caller's buffers, or by reference both ways.
enum class Mode { Copy, Shared };

// A piece a shared read handed out, kept to be checked again later.
struct Kept {
  std::uint64_t off = 0;
  SharedBytes bytes;
};

struct Side {
  std::uint64_t received = 0;
  bool intact = true;
  long rss_at_sample = 0;
  std::string error;
  std::vector<Kept> kept;  // shared reads: some pieces, held on while the stream goes on
};

// Whether `got` matches the pattern at stream offset `off` on.
bool matches(std::span<const std::uint8_t> got, std::uint64_t off, std::uint64_t salt,
             Bytes& want) {
  // Reads end anywhere; compare against the pattern from the 8-byte word they start in.
  std::uint64_t start = off & ~7ull;
  std::size_t lead = static_cast<std::size_t>(off - start);
  std::size_t span = (lead + got.size() + 7) & ~std::size_t{7};
  if (want.size() < span) want.resize(span);
  fill(want.data(), span, start, salt);
  return std::memcmp(got.data(), want.data() + lead, got.size()) == 0;
}

asio::awaitable<bool> send_all(SendStream* send, std::uint64_t salt, std::string* error,
                               Mode mode = Mode::Copy) {
  Bytes piece(PIECE);
  // Shared writes: buffers taken in turn, each refilled only once the stream has let go of every
  // reference to it (a new one otherwise), so nothing the stream still holds is overwritten.
  struct Slot {
    Bytes buf = Bytes(PIECE);
    std::atomic<bool> held{false};
  };
  std::vector<std::shared_ptr<Slot>> ring(8);
  for (std::uint64_t off = 0; off < TOTAL; off += PIECE) {
    platform::IoResult<void> w;
    if (mode == Mode::Shared) {
      auto& slot = ring[(off / PIECE) % ring.size()];
      if (!slot || slot->held.load(std::memory_order_acquire)) slot = std::make_shared<Slot>();
      fill(slot->buf.data(), PIECE, off, salt);
      slot->held.store(true, std::memory_order_relaxed);
      std::shared_ptr<const void> owner(slot->buf.data(), [slot](const void*) {
        slot->held.store(false, std::memory_order_release);
      });
      SharedBytes all(std::move(owner), slot->buf);
      // Sizes vary so that small pieces (copied) and large ones (referenced) mix.
      std::size_t cut = static_cast<std::size_t>((off / PIECE) % 7) * 1000;
      w = co_await send->write_all_shared(all.sub(0, cut));
      if (w) w = co_await send->write_all_shared(all.sub(cut, PIECE - cut));
    } else {
      fill(piece.data(), PIECE, off, salt);
      w = co_await send->write_all(piece);
    }
    if (!w) {
      *error = w.error().message();
      co_return false;
    }
  }
  auto f = co_await send->finish();
  if (!f) *error = f.error().message();
  co_return f.has_value();
}

asio::awaitable<bool> receive_all(RecvStream* recv, std::uint64_t salt, Side* side,
                                  Mode mode = Mode::Copy) {
  Bytes got(PIECE), want(PIECE);
  for (std::uint64_t reads = 0;; ++reads) {
    std::span<const std::uint8_t> piece;
    SharedBytes shared;
    if (mode == Mode::Shared) {
      auto r = co_await recv->read_shared();
      if (!r) {
        side->error = r.error().message();
        co_return false;
      }
      shared = std::move(*r);
      piece = shared.span();
    } else {
      auto r = co_await recv->read_into(got);
      if (!r) {
        side->error = r.error().message();
        co_return false;
      }
      piece = std::span<const std::uint8_t>(got).first(*r);
    }
    if (piece.empty()) co_return true;
    if (side->intact && !matches(piece, side->received, salt, want)) side->intact = false;
    // Every 64th piece stays held, up to 64 of them: its buffer must not be refilled under it.
    if (mode == Mode::Shared && reads % 64 == 0 && side->kept.size() < 64)
      side->kept.push_back(Kept{side->received, shared});
    bool crossing = side->received < SAMPLE_AT && side->received + piece.size() >= SAMPLE_AT;
    side->received += piece.size();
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

// A transfer of TOTAL bytes each way at once; checks content and that resident size stays put.
void long_transfer_each_way(Mode mode, std::uint8_t ka, std::uint8_t kb) {
  Runtime rt;
  Endpoints e(rt, ka, kb);
  ASSERT_TRUE(e.a && e.b);
  Side at_client, at_server;
  std::string client_send_error, server_send_error;
  auto ok = run_bounded(
      rt,
      with_timeout(
          [](EndpointHandle a, EndpointHandle b, const EndpointAddr& addr, Side* at_client,
             Side* at_server, std::string* cerr, std::string* serr,
             Mode mode) -> asio::awaitable<bool> {
            auto ex = co_await asio::this_coro::executor;
            TaskSet<bool> tasks(ex);
            // The server keeps its connection until both directions are done: a close would
            // discard what is still unacknowledged.
            ConnectionPtr server_conn;
            tasks.spawn([](EndpointHandle b, ConnectionPtr* keep, Side* side, std::string* serr,
                           Mode mode) -> asio::awaitable<bool> {
              auto inc = co_await endpoint_accept(b);
              if (!inc) co_return false;
              auto c = co_await inc->accept();
              if (!c) co_return false;
              *keep = *c;
              auto st = co_await (*c)->accept_bi();
              if (!st) co_return false;
              auto ex = co_await asio::this_coro::executor;
              TaskSet<bool> writer(ex);
              writer.spawn(send_all(st->send.get(), 2, serr, mode));
              bool got = co_await receive_all(st->recv.get(), 1, side, mode);
              auto w = co_await writer.join_next();
              co_return got&& w&&* w;
            }(b, &server_conn, at_server, serr, mode));
            auto c = co_await connect_alpn(a, addr, ALPN_NET);
            if (!c) co_return false;
            auto st = co_await (*c)->open_bi();
            if (!st) co_return false;
            TaskSet<bool> writer(ex);
            writer.spawn(send_all(st->send.get(), 1, cerr, mode));
            bool got = co_await receive_all(st->recv.get(), 2, at_client, mode);
            auto w = co_await writer.join_next();
            auto s = co_await tasks.join_next();
            co_return got&& w&&* w&& s&&* s;
          }(e.a, e.b, e.addr, &at_client, &at_server, &client_send_error, &server_send_error, mode),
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
  // Pieces handed out by reference still hold what they held, after the rest of the stream went
  // through the same buffers and the connections are gone.
  Bytes want;
  for (const auto* side : {&at_client, &at_server}) {
    std::uint64_t salt = side == &at_client ? 2 : 1;
    for (const auto& k : side->kept)
      EXPECT_TRUE(matches(k.bytes.span(), k.off, salt, want)) << "kept piece at " << k.off;
  }
  if (mode == Mode::Shared) {
    EXPECT_FALSE(at_client.kept.empty());
    EXPECT_FALSE(at_server.kept.empty());
  }
}

TEST(EndpointStreams, LongTransferEachWayArrivesIntactInBoundedMemory) {
  long_transfer_each_way(Mode::Copy, 1, 2);
}

TEST(EndpointStreams, LongTransferByReferenceEachWayArrivesIntactInBoundedMemory) {
  long_transfer_each_way(Mode::Shared, 5, 6);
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

// ---- Offers: bytes handed to a stream from a thread outside the runtime, without waiting.

// One stream between two connected endpoints, its first byte already across (the server's end
// exists only once something arrived on it).
struct OfferLink {
  ConnectionPtr client, server;
  BiStream here, there;
};

OfferLink open_offer_link(Runtime& rt, Endpoints& e) {
  auto r = run_bounded(
      rt,
      with_timeout(
          [](EndpointHandle a, EndpointHandle b,
             EndpointAddr addr) -> asio::awaitable<std::optional<OfferLink>> {
            auto ex = co_await asio::this_coro::executor;
            TaskSet<std::optional<BiStream>> server(ex);
            ConnectionPtr server_conn;
            server.spawn([](EndpointHandle b,
                            ConnectionPtr* keep) -> asio::awaitable<std::optional<BiStream>> {
              auto st = co_await testing_support::accept_first_stream(b, keep);
              if (!st) co_return std::nullopt;
              Bytes one(1);
              if (!co_await st->recv->read_exact(one)) co_return std::nullopt;
              co_return st;
            }(b, &server_conn));
            auto c = co_await connect_alpn(a, addr, ALPN_NET);
            if (!c) co_return std::nullopt;
            auto st = co_await (*c)->open_bi();
            if (!st) co_return std::nullopt;
            const std::uint8_t first[] = {'!'};
            if (!co_await st->send->write_all(first)) co_return std::nullopt;
            auto got = co_await server.join_next();
            if (!got || !*got) co_return std::nullopt;
            co_return OfferLink{*c, server_conn, std::move(*st), std::move(**got)};
          }(e.a, e.b, e.addr),
          20s),
      30s);
  if (!r || !*r) throw std::runtime_error("no stream between the endpoints");
  return std::move(**r);
}

// Offers `data` whole from this thread, waiting a little whenever the send buffer is full (the
// receiver drains it); false when it did not all go within the bound.
bool offer_all(SendStream& s, const SharedBytes& data) {
  std::size_t off = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (off < data.size()) {
    const std::size_t n = s.offer_shared(data.sub(off, data.size() - off));
    off += n;
    if (n == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

TEST(EndpointStreams, OffersFromAnotherThreadGoInOrderWithWritesAndWithinTheSendBuffer) {
  Runtime rt;
  Endpoints e(rt, 9, 10);
  ASSERT_TRUE(e.a && e.b);
  auto link = open_offer_link(rt, e);
  const std::size_t cap = TransportConfig{}.send_buffer;
  constexpr std::size_t N = 24u << 20;
  Bytes raw(N);
  fill(raw.data(), N, 0, 3);
  const SharedBytes all(std::move(raw));
  auto reader = rt.submit(link.there.recv->read_to_end(N + 1));

  // More than the buffer holds in one offer: it takes what fits, and nothing past the buffer.
  const std::size_t first = link.here.send->offer_shared(all.sub(0, cap + (2u << 20)));
  EXPECT_GT(first, 0u);
  EXPECT_LE(first, cap);
  // The rest mixes offers and writes: offers, a write from the runtime, offers, the finish.
  const std::size_t third = N / 3;
  ASSERT_TRUE(offer_all(*link.here.send, all.sub(first, third - first)));
  auto w = run_bounded(rt, link.here.send->write_all_shared(all.sub(third, third)), 60s);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_TRUE(offer_all(*link.here.send, all.sub(2 * third, N - 2 * third)));
  auto f = run_bounded(rt, link.here.send->finish());
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // After the finish the stream takes nothing more.
  EXPECT_EQ(link.here.send->offer_shared(all.sub(0, 1)), 0u);

  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  auto got = reader.get();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), N);
  Bytes want;
  EXPECT_TRUE(matches(*got, 0, 3, want)) << "bytes out of order or changed";
}

TEST(EndpointStreams, OffersAreRefusedWhereAWriteWouldFail) {
  enum class End { Reset, ConnectionClosed, PeerStopped };
  const struct {
    const char* what;
    End end;
  } cases[] = {
      {"reset", End::Reset},
      {"connection closed", End::ConnectionClosed},
      {"peer stopped reading", End::PeerStopped},
  };
  Runtime rt;
  std::uint8_t key = 20;
  for (const auto& c : cases) {
    Endpoints e(rt, key, static_cast<std::uint8_t>(key + 1));
    key = static_cast<std::uint8_t>(key + 2);
    ASSERT_TRUE(e.a && e.b) << c.what;
    auto link = open_offer_link(rt, e);
    const SharedBytes piece(Bytes(4096, 7));
    ASSERT_GT(link.here.send->offer_shared(piece), 0u) << c.what;
    switch (c.end) {
      case End::Reset:
        link.here.send->reset(5);
        break;
      case End::ConnectionClosed:
        link.client->close(0, "done");
        break;
      case End::PeerStopped:
        link.there.recv.reset();
        break;
    }
    // The stream learns of the end on its connection's strand (for a stop, once the peer's
    // frame arrives): from then on nothing is taken.
    EXPECT_TRUE(
        testing_support::eventually([&] { return link.here.send->offer_shared(piece) == 0; }, 20s))
        << c.what;
    EXPECT_EQ(link.here.send->offer_shared(piece), 0u) << c.what;
    // A write says why.
    auto w = run_bounded(rt, link.here.send->write_all_shared(piece));
    EXPECT_FALSE(w.has_value()) << c.what;
  }
}

// ---- What a peer may open before and after it is admitted, and when a stream it opened gives
// its place back: once the application has taken the stream's end, not when the finish arrives.

BindOptions admission_opts(std::uint8_t seed, bool explicit_admission,
                           std::shared_ptr<const TransportConfig> cfg = nullptr) {
  BindOptions o;
  o.secret.fill(seed);
  o.protocols = {std::string(ALPN_NET)};
  o.port_mode = 1;
  o.transport = std::move(cfg);
  o.admit_explicitly = explicit_admission;
  return o;
}

struct LinkConns {
  ConnectionPtr client, server;
};

// Binds a dialer and a listener (the listener's connections start unadmitted when asked) and
// connects them once.
struct AdmissionLink {
  Runtime rt;
  EndpointHandle a, b;
  LinkConns c;
  AdmissionLink(bool listener_admits_explicitly,
                std::shared_ptr<const TransportConfig> cfg = nullptr) {
    auto ea = run_bounded(rt, bind_endpoint(admission_opts(41, false, cfg)));
    auto eb = run_bounded(rt, bind_endpoint(admission_opts(42, listener_admits_explicitly, cfg)));
    if (!ea || !eb) throw std::runtime_error("bind failed");
    a = *ea;
    b = *eb;
    c = run_bounded(rt, [](EndpointHandle a, EndpointHandle b) -> asio::awaitable<LinkConns> {
      LinkConns out;
      auto addr = EndpointAddr::ip(b->id(), {b->bound_addrs()[0]});
      auto client = co_await with_timeout(connect_net(a, addr), 5s);
      auto inc = co_await with_timeout(endpoint_accept(b), 5s);
      if (!client || !*client || !inc || !*inc) co_return out;
      auto server = co_await (*inc)->accept();
      if (!server) co_return out;
      out.client = **client;
      out.server = *server;
      co_return out;
    }(a, b));
    if (!c.client || !c.server) throw std::runtime_error("connect failed");
  }
  ~AdmissionLink() {
    c = {};
    a->close();
    b->close();
    a.reset();
    b.reset();
    run_bounded(rt, sleep_for(20ms));
  }
  // Opens a stream on the client within `bound` and sends one byte and the finish on it; false
  // when no stream could be opened in time.
  bool open_finished(std::chrono::milliseconds bound = 300ms) {
    return run_bounded(
        rt, [](ConnectionPtr c, std::chrono::milliseconds bound) -> asio::awaitable<bool> {
          auto s = co_await with_timeout(c->open_bi(), bound);
          if (!s || !*s) co_return false;
          const std::uint8_t one[1] = {1};
          co_return (co_await (*s)->send->write_all(one)).has_value() &&
              (co_await (*s)->send->finish()).has_value();
        }(c.client, bound));
  }
};

TEST(EndpointAdmission, a_finished_stream_counts_until_its_end_is_read) {
  auto cfg = std::make_shared<TransportConfig>();
  cfg->max_streams_bidi = 4;
  AdmissionLink l(false, cfg);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(l.open_finished(5s)) << i;
  // All four finished on the wire, none taken here: the peer has no place left.
  EXPECT_FALSE(l.open_finished());
  // Reading a stream to its end gives its place back, and so does letting a stream's receiving
  // half go unread: one place each, for the two streams taken here.
  auto accepted = run_bounded(l.rt, [](ConnectionPtr s) -> asio::awaitable<int> {
    auto first = co_await s->accept_bi();
    auto second = co_await s->accept_bi();
    if (!first || !second) co_return -1;
    auto all = co_await first->recv->read_to_end(16);
    co_return all && all->size() == 1 ? 1 : -2;
  }(l.c.server));
  ASSERT_EQ(accepted, 1);
  EXPECT_TRUE(l.open_finished(5s));
  EXPECT_TRUE(l.open_finished(5s));
  EXPECT_FALSE(l.open_finished());
}

// Streams left half open beside a busy one: the dialer opened them, sent a byte and its finish,
// and waits on each for an answer the listener never gives. A piece echoed on the busy stream
// wakes the waits it concerns (its readers, its writers), never the idle streams' readers.
TEST(EndpointStreams, PiecesOnOneStreamWakeNoReaderOfTheIdleOnes) {
  static constexpr int IDLE = 20;
  static constexpr int PIECES = 50;
  AdmissionLink l(false);
  std::vector<BiStream> idle_here, idle_there;
  std::atomic<int> idle_ended{0};
  for (int i = 0; i < IDLE; ++i) {
    auto s = run_bounded(l.rt, l.c.client->open_bi());
    ASSERT_TRUE(s.has_value());
    const std::uint8_t one[1] = {1};
    ASSERT_TRUE(run_bounded(l.rt, s->send->write_all(one)).has_value());
    ASSERT_TRUE(run_bounded(l.rt, s->send->finish()).has_value());
    auto t = run_bounded(l.rt, l.c.server->accept_bi());
    ASSERT_TRUE(t.has_value());
    auto first = run_bounded(l.rt, t->recv->read_to_end(16));
    ASSERT_TRUE(first && first->size() == 1);
    idle_here.push_back(std::move(*s));
    idle_there.push_back(std::move(*t));
  }
  // Each idle stream's reader waits until the connection ends.
  for (auto& s : idle_here)
    l.rt.spawn([](RecvStream* r, std::atomic<int>* ended) -> asio::awaitable<void> {
      auto got = co_await r->read_some();
      (void)got;
      ++*ended;
    }(s.recv.get(), &idle_ended));
  auto busy = run_bounded(l.rt, l.c.client->open_bi());
  ASSERT_TRUE(busy.has_value());
  const std::uint8_t hello[1] = {2};
  ASSERT_TRUE(run_bounded(l.rt, busy->send->write_all(hello)).has_value());
  auto echo = run_bounded(l.rt, l.c.server->accept_bi());
  ASSERT_TRUE(echo.has_value());
  std::uint8_t first[1];
  ASSERT_TRUE(run_bounded(l.rt, echo->recv->read_exact(first)).has_value());
  run_bounded(l.rt, sleep_for(50ms));  // the openings' acknowledgements
  const std::size_t before = waits_woken();
  auto echoed = run_bounded(l.rt, [](BiStream* mine, BiStream* theirs) -> asio::awaitable<int> {
    Bytes piece(64, 3), back(64);
    for (int i = 0; i < PIECES; ++i) {
      if (!co_await mine->send->write_all(piece)) co_return i;
      auto got = co_await theirs->recv->read_some(piece.size());
      if (!got || got->empty() || !co_await theirs->send->write_all(*got)) co_return i;
      if (!co_await mine->recv->read_exact(std::span<std::uint8_t>(back).first(got->size())))
        co_return i;
      if (got->size() < piece.size() &&
          !co_await mine->recv->read_exact(std::span<std::uint8_t>(back).subspan(got->size())))
        co_return i;
    }
    co_return PIECES;
  }(&*busy, &*echo));
  const std::size_t woken = waits_woken() - before;
  EXPECT_EQ(echoed, PIECES);
  // Each piece wakes at most its reader at each end and a few more of its own waits; one wake
  // of every idle reader would make it IDLE or more a piece.
  EXPECT_LT(woken, std::size_t{PIECES} * 4);
  EXPECT_EQ(idle_ended.load(), 0);
  // The connection's end reaches every reader.
  l.c.client->close(0, "done");
  EXPECT_TRUE(run_bounded(l.rt, [](std::atomic<int>* ended) -> asio::awaitable<bool> {
    for (int i = 0; i < 500 && ended->load() < IDLE; ++i) co_await sleep_for(10ms);
    co_return ended->load() == IDLE;
  }(&idle_ended)));
}

TEST(EndpointAdmission, an_unadmitted_peer_gets_one_stream_until_admitted) {
  AdmissionLink l(true);
  ASSERT_TRUE(l.open_finished(5s));
  EXPECT_FALSE(l.open_finished());
  EXPECT_EQ(l.b->stream_states(), 1u);
  l.c.server->admit();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(l.open_finished(5s)) << i;
  // Once closed (and its draining over), nothing of the streams the peer opened stays.
  l.c.client->close(0, "done");
  (void)run_bounded(l.rt, with_timeout(l.c.server->closed(), 5s));
  l.c = {};
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (l.b->stream_states() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(l.b->stream_states(), 0u);
}

TEST(EndpointAdmission, an_unadmitted_peer_has_one_frame_of_window) {
  AdmissionLink l(true);
  // The peer's one stream takes one frame and its length, however much it writes; the reader
  // taking bytes lets more come.
  auto got =
      run_bounded(l.rt, [](ConnectionPtr c, ConnectionPtr s) -> asio::awaitable<std::size_t> {
        auto out = co_await c->open_bi();
        if (!out) co_return 0;
        Bytes lots(4 * UNADMITTED_WINDOW, 3);
        (void)co_await out->send->write_all(lots);
        (void)co_await out->send->finish();
        auto in = co_await s->accept_bi();
        if (!in) co_return 0;
        co_await sleep_for(300ms);
        // What arrived before anything was read is at most the window.
        Bytes first(8 * UNADMITTED_WINDOW);
        auto n = co_await in->recv->read_into(first);
        if (!n || *n > UNADMITTED_WINDOW) co_return 0;
        auto rest = co_await with_timeout(in->recv->read_to_end(8 * UNADMITTED_WINDOW), 10s);
        if (!rest || !*rest) co_return 0;
        co_return *n + (*rest)->size();
      }(l.c.client, l.c.server));
  EXPECT_EQ(got, 4 * UNADMITTED_WINDOW);
}

}  // namespace
}  // namespace qor::net
