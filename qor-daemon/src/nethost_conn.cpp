// Connections of the network host: the accept loop and the routing of incoming connections by
// protocol, dialling, the member proof, registration with its close watcher and stream-accept
// task, the loopback pseudo-connection, and the presence log with its one subscriber's feed.

#include <sodium.h>

#include <fmt/format.h>

#include "nethost_impl.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoResult;

namespace nethost_detail {
namespace {

constexpr std::string_view SEED_PROOF_FAILED = "seed-proof failed: peer is not a subnet member";

json::Value own_addr_json(const net::EndpointHandle& ep) {
  try {
    return net::endpoint_addr_to_json(net::local_endpoint_addr(*ep));
  } catch (...) {
    return nullptr;
  }
}

net::MeshHooksRef copy_hooks(const std::shared_ptr<std::mutex>& mu,
                             const std::shared_ptr<net::MeshHooksRef>& slot) {
  std::lock_guard lk(*mu);
  return *slot;
}

// The member proof when the host asks for one; the proved subnets, or none to refuse the peer.
asio::awaitable<std::optional<std::set<std::string>>> prove(
    net::ConnectionPtr conn, const std::shared_ptr<net::SeedSource>& seeds,
    const std::shared_ptr<net::PairingServices>& pairing, net::EndpointId own_key,
    net::mesh::ProofRole role, net::MeshHooksRef hooks, json::Value own_addr) {
  if (!seeds) co_return std::set<std::string>{};
  // A seed source without the proof's implementation admits nobody.
  if (!pairing) co_return std::nullopt;
  // The source may read the home's files: off the workers.
  auto source = seeds;
  auto asked = net::run_blocking([source] { return source->subnet_seeds(); });
  auto list = co_await std::move(asked);
  co_return co_await pairing->seed_proof(conn, own_key, role, std::move(list), std::move(hooks),
                                         std::move(own_addr));
}

asio::awaitable<void> close_watcher(std::shared_ptr<NetTables> t, net::Connection::Watcher w,
                                    std::uint64_t conn_id, std::string remote_id_hex) {
  (void)co_await w.closed();
  {
    std::lock_guard lk(t->conns_mu);
    t->conns.erase(conn_id);
  }
  push_presence(*t, PRESENCE_DISCONNECTED, conn_id, remote_id_hex);
  co_await release_conn_streams(t, conn_id);
}

asio::awaitable<void> stream_accept_task(std::shared_ptr<NetTables> t, net::ConnectionPtr conn,
                                         std::uint64_t conn_id, std::string remote_id_hex) {
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    auto send = std::make_shared<SendHalf>();
    send->quic = std::move(s->send);
    RecvHalf recv;
    recv.quic = std::move(s->recv);
    register_stream(t, conn_id, remote_id_hex, std::move(send), std::move(recv), false);
  }
}

asio::awaitable<void> handle_incoming(std::shared_ptr<AcceptContext> ctx, net::Incoming inc) {
  auto accepted = co_await inc.accept();
  if (!accepted) co_return;
  net::ConnectionPtr conn = std::move(*accepted);
  if (conn->alpn() == net::ALPN_PAIR) {
    if (ctx->pairing) {
      co_await ctx->pairing->respond(conn, ctx->pairing_ctx);
    } else {
      conn->close(0, "pairing unavailable");
    }
    co_return;
  }
  auto hooks = copy_hooks(ctx->hooks_mu, ctx->hooks);
  auto own_addr = own_addr_json(ctx->endpoint);
  auto proved =
      co_await prove(conn, ctx->seed_source, ctx->pairing, ctx->pairing_ctx.own_key,
                     net::mesh::ProofRole::Acceptor, std::move(hooks), std::move(own_addr));
  if (!proved) {
    conn->close(0, "not a subnet member");
    co_return;
  }
  // A refused peer key leaves no row and no event; nothing more to do here.
  (void)register_connection(ctx->tables, conn, std::move(*proved));
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptContext> ctx) {
  for (;;) {
    auto inc = co_await net::endpoint_accept(ctx->endpoint);
    if (!inc) co_return;
    if (ctx->tables->tasks->spawn(handle_incoming(ctx, std::move(*inc))) == nullptr) co_return;
  }
}

IoResult<DialedConn> register_connection(const std::shared_ptr<NetTables>& t,
                                         const net::ConnectionPtr& conn,
                                         std::set<std::string> subnets) {
  const net::EndpointId id = conn->remote_id();
  // The handshake proved the peer holds this key; refuse one that is no usable Ed25519 key
  // (small order, non-canonical) before it gets a row.
  if (crypto_core_ed25519_is_valid_point(id.data()) != 1) {
    conn->close(0, "peer key refused");
    return platform::io_fail(other("peer key is not a valid Ed25519 public key"));
  }
  std::string hex = net::id_to_hex(id);
  std::uint64_t conn_id = t->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(t->conns_mu);
    t->conns[conn_id] = ConnEntry{hex, conn, std::move(subnets)};
  }
  push_presence(*t, PRESENCE_CONNECTED, conn_id, hex);
  // Named first: GCC 12 destroys a temporary passed by value to a coroutine twice.
  net::Connection::Watcher watcher = conn->watcher();
  t->tasks->spawn(close_watcher(t, std::move(watcher), conn_id, hex));
  t->tasks->spawn(stream_accept_task(t, conn, conn_id, hex));
  return DialedConn{conn_id, hex};
}

// ---- Presence.

namespace {

void mark_taken(NetTables& t, Feed& f, std::uint64_t next_seq) {
  f.taken_at.store(t.clock().time_since_epoch().count());
  f.taken_seq.store(next_seq);
}

void presence_feed(std::shared_ptr<NetTables> t, std::shared_ptr<Feed> f) {
  std::unique_lock lk(t->presence_mu);
  auto& log = t->presence;
  for (;;) {
    t->presence_changed.wait(lk, [&] { return f->stopped || f->cursor < log.next_seq; });
    if (f->stopped) return;
    if (log.events.empty()) {
      f->cursor = log.next_seq;
      continue;
    }
    // Events older than the kept ones are gone; the client sees the gap in the numbers.
    std::uint64_t front = log.events.front().seq;
    if (f->cursor < front) f->cursor = front;
    std::vector<std::pair<std::uint64_t, std::string>> frames;
    for (std::size_t i = f->cursor - front; i < log.events.size() && frames.size() < 64; ++i) {
      auto frame = encode_frame(net_presence_event_envelope(log.events[i]));
      if (frame) frames.emplace_back(log.events[i].seq, std::move(*frame));
    }
    std::uint64_t taken = std::min<std::uint64_t>(64, log.next_seq - f->cursor);
    auto writer = f->writer;
    lk.unlock();
    bool ok = true;
    for (auto& [seq, fr] : frames) {
      if (!writer->write_encoded(fr)) {
        ok = false;
        break;
      }
      mark_taken(*t, *f, seq + 1);
    }
    lk.lock();
    if (!ok) {
      // A subscriber that took nothing within its writer's deadline is cleared.
      if (log.subscriber == f) log.subscriber.reset();
      f->stopped = true;
      return;
    }
    f->cursor += taken;
  }
}

}  // namespace

void push_presence(NetTables& t, std::string_view kind, std::uint64_t conn_id,
                   const std::string& remote_id_hex) {
  std::lock_guard lk(t.presence_mu);
  auto& log = t.presence;
  if (auto& sub = log.subscriber; sub && !sub->stopped) {
    const auto now = t.clock();
    if (sub->taken_seq.load() >= log.next_seq) {
      // Caught up so far: the stall, if any, starts with this event.
      sub->taken_at.store(now.time_since_epoch().count());
    } else {
      const std::chrono::steady_clock::time_point since(
          std::chrono::steady_clock::duration(sub->taken_at.load()));
      if (now - since >= t.presence_stall_limit) {
        // Events were due and the subscriber took none for the whole limit: it is cleared, as
        // a stalled controller is. Its feed ends after the write it is blocked in.
        sub->stopped = true;
        sub.reset();
      }
    }
  }
  log.events.push_back(NetPresenceEvent{log.next_seq, std::string(kind), conn_id, remote_id_hex});
  ++log.next_seq;
  while (log.events.size() > log.cap) log.events.pop_front();
  t.presence_changed.notify_all();
}

}  // namespace nethost_detail

void NetHost::Impl::subscribe_presence(const ClientWriterRef& writer, std::uint64_t from_seq) {
  auto f = std::make_shared<Feed>();
  f->writer = writer;
  f->cursor = from_seq;
  mark_taken(*tables, *f, from_seq);
  {
    std::lock_guard lk(tables->presence_mu);
    if (tables->presence.subscriber) tables->presence.subscriber->stopped = true;
    tables->presence.subscriber = f;
    tables->presence_changed.notify_all();
  }
  feeds.start([t = tables, f] { presence_feed(t, f); });
}

void NetHost::Impl::unsubscribe_presence(const ClientWriterRef& writer) {
  std::lock_guard lk(tables->presence_mu);
  auto& sub = tables->presence.subscriber;
  if (sub && sub->writer == writer) {
    sub->stopped = true;
    sub.reset();
    tables->presence_changed.notify_all();
  }
}

// ---- Dialling.

namespace {

struct DialInputs {
  net::EndpointHandle endpoint;
  std::shared_ptr<NetTables> tables;
  std::shared_ptr<net::SeedSource> seed_source;
  std::shared_ptr<net::PairingServices> pairing;
  net::EndpointId own_key{};
  net::MeshHooksRef hooks;
  json::Value own_addr;
  net::EndpointAddr addr;
};

// The inputs by reference: the caller blocks until the dial ends.
asio::awaitable<IoResult<DialedConn>> dial_task(const DialInputs& in) {
  auto conn = co_await net::connect_net(in.endpoint, in.addr);
  if (!conn) co_return platform::io_fail(other(conn.error().message()));
  auto proved = co_await prove(*conn, in.seed_source, in.pairing, in.own_key,
                               net::mesh::ProofRole::Dialer, in.hooks, in.own_addr);
  if (!proved) {
    (*conn)->close(0, "not a subnet member");
    co_return platform::io_fail(other(std::string(SEED_PROOF_FAILED)));
  }
  co_return register_connection(in.tables, *conn, std::move(*proved));
}

}  // namespace

IoResult<DialedConn> NetHost::Impl::dial(const net::EndpointAddr& addr) {
  DialInputs in{endpoint,
                tables,
                seed_source,
                pairing,
                own_key,
                copy_hooks(hooks_mu, seed_proof_hooks),
                own_addr_json(endpoint),
                addr};
  return run_bounded(dial_task(in));
}

DialedConn NetHost::Impl::dial_loopback() {
  std::string hex = net::id_to_hex(own_key);
  std::lock_guard lk(loopback_mu);
  if (loopback_conn) return DialedConn{*loopback_conn, hex};
  std::uint64_t conn_id = tables->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard ck(tables->conns_mu);
    tables->conns[conn_id] = ConnEntry{hex, nullptr, {}};
  }
  loopback_conn = conn_id;
  return DialedConn{conn_id, hex};
}

IoResult<DialedConn> NetHost::dial(const net::EndpointAddr& addr) {
  return impl_->dial(addr);
}

DialedConn NetHost::dial_loopback() {
  return impl_->dial_loopback();
}

std::optional<std::string> NetHost::conn_remote_id_hex(std::uint64_t conn_id) const {
  std::lock_guard lk(impl_->tables->conns_mu);
  auto it = impl_->tables->conns.find(conn_id);
  if (it == impl_->tables->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

json::Value NetHost::conn_remote_addr_json(std::uint64_t conn_id) const {
  net::ConnectionPtr conn;
  {
    std::lock_guard lk(impl_->tables->conns_mu);
    auto it = impl_->tables->conns.find(conn_id);
    if (it == impl_->tables->conns.end()) return nullptr;
    conn = it->second.connection;
  }
  if (!conn) return nullptr;
  auto addr = net::remote_endpoint_addr(*conn);
  if (addr.addrs.empty()) return nullptr;
  try {
    return net::endpoint_addr_to_json(addr);
  } catch (...) {
    return nullptr;
  }
}

void NetHost::subscribe_presence(const ClientWriterRef& writer, std::uint64_t from_seq) {
  impl_->subscribe_presence(writer, from_seq);
}

void NetHost::unsubscribe_presence(const ClientWriterRef& writer) {
  impl_->unsubscribe_presence(writer);
}

void NetHost::record_presence_event(std::string_view kind, std::uint64_t conn_id,
                                    const std::string& remote_id_hex) {
  push_presence(*impl_->tables, kind, conn_id, remote_id_hex);
}

std::optional<std::uint64_t> NetHost::presence_taken() const {
  std::lock_guard lk(impl_->tables->presence_mu);
  auto& sub = impl_->tables->presence.subscriber;
  if (!sub) return std::nullopt;
  return sub->taken_seq.load();
}

}  // namespace qor::daemon
