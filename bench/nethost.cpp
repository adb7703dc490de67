// Network host throughput: 256 MiB from one broker client's "net-stream-send" requests (1 MiB
// each) through its broker and network host over QUIC on loopback to another host, whose broker
// client is subscribed to the stream ("net-stream-data" frames), checked byte for byte; beside
// it the same bytes on one bare endpoint stream in the same run. The two roads take turns, three
// rounds each, and the figures are each road's median: a single pair of runs on a shared machine
// swings by a third either way.

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/net/endpoint.hpp"
#include "qor/net/runtime.hpp"
#include "qor/proto/base64.hpp"
#include "qor/testing/temp.hpp"
#include "throughput.hpp"

using namespace qor;
using namespace qor::daemon;
using namespace qor::bench;

namespace {

std::uint8_t byte_at(std::size_t i) {
  return static_cast<std::uint8_t>((i * 131u) ^ (i >> 11));
}

// Both sides fill one reused piece, as a sender streaming a file through one buffer would.
void fill_chunk(std::size_t off, std::vector<std::uint8_t>& v) {
  v.resize(CHUNK);
  for (std::size_t i = 0; i < CHUNK; ++i) v[i] = byte_at(off + i);
}

net::SecretKey fresh_key() {
  net::SecretKey k{};
  randombytes_buf(k.data(), k.size());
  return k;
}

NetHostRef host() {
  NetHostConfig c;
  c.relay.choice = net::RelayChoice::Disabled;
  c.signing_key = fresh_key();
  auto h = NetHost::start(std::move(c));
  if (!h) throw std::runtime_error(h.error().message());
  return *h;
}

struct BrokerClient {
  platform::LocalStream stream;
  explicit BrokerClient(const std::string& name) : stream(connect(name)) {
    if (!send_hello(stream, Role::Brain)) throw std::runtime_error("hello");
  }
  static platform::LocalStream connect(const std::string& name) {
    auto s = connect_pipe(name);
    if (!s) throw std::runtime_error("connect: " + s.error().message());
    return std::move(*s);
  }
  void send(const std::string& kind, json::Value payload) {
    send(Envelope::make(kind, std::move(payload)));
  }
  void send(const Envelope& e) {
    if (!write_frame(stream, e)) throw std::runtime_error("send " + e.kind);
  }
  Envelope next() {
    auto e = read_frame(stream);
    if (!e) throw std::runtime_error("read: " + e.error().message());
    if (e->kind == "error") throw std::runtime_error("error: " + e->payload.dump());
    return std::move(*e);
  }
};

double through_brokers(const std::filesystem::path& dir, int round) {
  auto ha = host(), hb = host();
  std::string base = fmt::format("qor-bench-nethost-{}-{}", ::getpid(), round);
  auto ba = Broker::bind(base + "-a", dir / fmt::format("a{}.log", round), ha, {});
  auto bb = Broker::bind(base + "-b", dir / fmt::format("b{}.log", round), hb, {});
  if (!ba || !bb) throw std::runtime_error("broker bind");
  std::thread([b = *ba] { (void)Broker::run(b); }).detach();
  std::thread([b = *bb] { (void)Broker::run(b); }).detach();

  BrokerClient sender(base + "-a"), receiver(base + "-b");
  sender.send("net-dial", {{"addr", net::endpoint_addr_to_json(hb->loopback_addr())}});
  auto conn = sender.next().payload["conn_id"].get<std::uint64_t>();
  sender.send("net-stream-open", {{"conn_id", conn}});
  auto sid = sender.next().payload["stream_id"].get<std::uint64_t>();
  // One byte first, so the peer's stream exists to subscribe to before the bulk starts.
  sender.send("net-stream-send", {{"stream_id", sid}, {"data_b64", proto::encode_b64("!")}});
  std::uint64_t peer_sid = 0;
  for (int i = 0; i < 5000 && peer_sid == 0; ++i) {
    for (auto& s : hb->list_streams())
      if (s.next_seq > 0) peer_sid = s.stream_id;
    if (peer_sid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (peer_sid == 0) throw std::runtime_error("peer stream never appeared");
  receiver.send("net-stream-subscribe", {{"stream_id", peer_sid}, {"from_seq", 0}});

  auto start = Clock::now();
  std::thread feeder([&] {
    // Each piece's base64 goes straight into its frame, as a client of ours writes it.
    std::vector<std::uint8_t> piece;
    for (std::size_t off = 0; off < TOTAL; off += CHUNK) {
      fill_chunk(off, piece);
      if (!write_b64_frame(sender.stream, "net-stream-send",
                           NetStreamSendReq{sid, {}, std::nullopt, false}, piece))
        throw std::runtime_error("send net-stream-send");
    }
  });
  // The receiver reads as the broker client does: chunks decoded from the frame text.
  std::size_t got = 0;
  bool marker = false, intact = true;
  std::string body;
  SequenceChecker seqs;
  while (got < TOTAL) {
    if (!read_frame_body(receiver.stream, body)) throw std::runtime_error("read");
    auto ev = read_broker_body(body, seqs);
    if (!ev) throw std::runtime_error("read: " + ev.error().message());
    if (!*ev) continue;
    if (auto* err = std::get_if<ErrorEvent>(&**ev))
      throw std::runtime_error("error: " + err->message);
    auto* chunk = std::get_if<StreamChunk>(&**ev);
    if (!chunk) continue;
    const auto& bytes = chunk->data;
    std::size_t i = 0;
    if (!marker && !bytes.empty()) {
      marker = true;
      i = 1;
    }
    for (; i < bytes.size(); ++i, ++got)
      if (bytes[i] != byte_at(got)) intact = false;
  }
  auto took = Clock::now() - start;
  feeder.join();
  if (!intact) throw std::runtime_error("bytes differ");
  (*ba)->remove_socket_file();
  (*bb)->remove_socket_file();
  return mb_per_s(TOTAL, took);
}

asio::awaitable<void> bare_writer(net::SendStream& s) {
  std::vector<std::uint8_t> c;
  for (std::size_t off = 0; off < TOTAL; off += CHUNK) {
    fill_chunk(off, c);
    if (!co_await s.write_all(c)) co_return;
  }
  (void)co_await s.finish();
}

asio::awaitable<bool> bare_reader(net::RecvStream& r) {
  std::size_t got = 0;
  bool intact = true;
  while (got < TOTAL) {
    auto b = co_await r.read_some();
    if (!b || b->empty()) co_return false;
    for (auto x : *b)
      if (x != byte_at(got++)) intact = false;
  }
  co_return intact;
}

struct Accepted {
  net::ConnectionPtr conn;
  net::BiStream stream;
};

asio::awaitable<std::optional<Accepted>> accept_one(net::EndpointHandle ep) {
  auto inc = co_await net::endpoint_accept(ep);
  if (!inc) co_return std::nullopt;
  auto c = co_await inc->accept();
  if (!c) co_return std::nullopt;
  auto s = co_await (*c)->accept_bi();
  if (!s) co_return std::nullopt;
  co_return Accepted{*c, std::move(*s)};
}

double bare_endpoint() {
  net::Runtime rt;
  net::BindOptions oa, ob;
  oa.secret = fresh_key();
  ob.secret = fresh_key();
  oa.protocols = ob.protocols = {std::string(net::ALPN_NET)};
  // The transport settings the network host binds with, so the two roads differ only in what
  // the host and its brokers add.
  oa.transport = ob.transport = NetHostConfig{}.transport;
  auto a = rt.block_on(net::bind_endpoint(oa));
  auto b = rt.block_on(net::bind_endpoint(ob));
  if (!a || !b) throw std::runtime_error("bind");
  auto addr = net::EndpointAddr::ip((*b)->id(), {(*b)->bound_addrs()[0]});
  // The listener accepts while the dialler connects: the handshake needs both.
  // The accepted connection is dropped here, before the runtime, never at exit.
  std::optional<Accepted> in;
  std::thread acceptor([&] { in = rt.block_on(accept_one(*b)); });
  auto conn = rt.block_on(net::connect_net(*a, addr));
  if (!conn) {
    acceptor.join();
    throw std::runtime_error(conn.error().message());
  }
  auto out = rt.block_on((*conn)->open_bi());
  if (!out) throw std::runtime_error("open");
  auto start = Clock::now();
  rt.spawn(bare_writer(*out->send));
  acceptor.join();
  if (!in) throw std::runtime_error("accept");
  bool ok = rt.block_on(bare_reader(*in->stream.recv));
  auto took = Clock::now() - start;
  if (!ok) throw std::runtime_error("bare bytes differ");
  rt.block_on(net::sleep_for(std::chrono::milliseconds(50)));  // the writer's finish
  in.reset();
  out->send.reset();
  out->recv.reset();
  (*a)->close();
  (*b)->close();
  rt.block_on(net::sleep_for(std::chrono::milliseconds(20)));
  return mb_per_s(TOTAL, took);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  qor::testing::TempDir dir;
  try {
    constexpr int ROUNDS = 3;
    std::vector<double> bases, figures;
    for (int i = 0; i < ROUNDS; ++i) {
      bases.push_back(bare_endpoint());
      figures.push_back(through_brokers(dir.path(), i));
    }
    std::sort(bases.begin(), bases.end());
    std::sort(figures.begin(), figures.end());
    const double base = bases[ROUNDS / 2], figure = figures[ROUNDS / 2];
    std::printf("nethost: %.1f MB/s; baseline %.1f MB/s; ratio %.2f\n", figure, base,
                figure / base);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_nethost: %s\n", e.what());
    return 1;
  }
  return 0;
}
