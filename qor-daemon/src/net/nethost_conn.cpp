// Connections of the network host: the accept loop and the routing of incoming connections by
// protocol, dialling, the member proof, registration with its close watcher and stream-accept
// task, the loopback pseudo-connection, and the presence log with its one subscriber's feed.

#include <sodium.h>

#include <fmt/format.h>

#include "nethost_impl.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoResult;

namespace nethost_detail {
namespace {

constexpr std::string_view SEED_PROOF_FAILED = "seed-proof failed: peer is not a subnet member";
// Incoming connections taken from the endpoint in one turn of its strand (its whole queue).
constexpr std::size_t ACCEPT_BATCH = 64;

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

// A proof our side could not run: what the peer may be told, and the whole story for our line.
struct Unavailable {
  std::string cause;
  std::string detail;
};

// The proved subnets; none to refuse the peer as no member, unless `unavailable` says the proof
// never ran.
struct Proved {
  std::optional<std::set<std::string>> subnets;
  std::optional<Unavailable> unavailable;
};

// The source may read the home's files: off the workers, within SEED_LOOKUP_BOUND whatever else
// keeps the blocking pool busy.
asio::awaitable<std::expected<std::vector<net::SubnetSeed>, Unavailable>> lookup_seeds(
    std::shared_ptr<net::SeedSource> source) {
  using Outcome = std::expected<std::vector<net::SubnetSeed>, Unavailable>;
  auto work = [source]() -> Outcome {
    try {
      return source->subnet_seeds();
    } catch (const net::SeedLookupError& e) {
      return std::unexpected(Unavailable{e.cause(), e.what()});
    } catch (const std::exception& e) {
      return std::unexpected(Unavailable{"seed lookup failed", e.what()});
    }
  };
  std::optional<Outcome> done;
  std::optional<std::string> no_thread;
  try {
    done = co_await net::with_timeout(net::run_blocking(std::move(work)), SEED_LOOKUP_BOUND);
  } catch (const std::system_error& e) {
    // Only a pool that could start no thread; a cancelled wait unwinds on.
    if (e.code() != std::errc::resource_unavailable_try_again) throw;
    no_thread = e.what();
  }
  Outcome out;
  if (no_thread) {
    out = std::unexpected(
        Unavailable{"no thread for the seed lookup", fmt::format("seed lookup: {}", *no_thread)});
  } else if (!done) {
    out = std::unexpected(
        Unavailable{"seed lookup timed out",
                    fmt::format("the seed lookup did not end within {} (the blocking pool busy)",
                                net::format_duration(SEED_LOOKUP_BOUND))});
  } else {
    out = std::move(*done);
  }
  co_return out;
}

// The member proof when the host asks for one. Each outcome is built in a named value: GCC 12
// destroys parts of a braced temporary twice around a coroutine's suspension.
asio::awaitable<Proved> prove(net::ConnectionPtr conn,
                              const std::shared_ptr<net::SeedSource>& seeds,
                              const std::shared_ptr<net::PairingServices>& pairing,
                              net::EndpointId own_key, net::mesh::ProofRole role,
                              net::MeshHooksRef hooks, json::Value own_addr) {
  Proved out;
  if (!seeds) {
    out.subnets.emplace();
    co_return out;
  }
  // A seed source without the proof's implementation admits nobody.
  if (!pairing) co_return out;
  auto list = co_await lookup_seeds(seeds);
  if (!list) {
    out.unavailable = std::move(list.error());
    co_return out;
  }
  out.subnets = co_await pairing->seed_proof(conn, own_key, role, std::move(*list),
                                             std::move(hooks), std::move(own_addr));
  co_return out;
}

std::string unavailable_reason(const Unavailable& u) {
  return fmt::format("{}: {}", PROOF_UNAVAILABLE_REASON, u.cause);
}

// One line a second at most, as NET_CONN_LIMIT; it names the latest cause in full.
void note_proof_unavailable(NetTables& t, const Unavailable& u) {
  std::lock_guard lk(t.limit_diag_mu);
  ++t.proof_unrun;
  const auto now = std::chrono::steady_clock::now();
  if (t.proof_diag_at && now - *t.proof_diag_at < std::chrono::seconds(1)) return;
  t.proof_diag_at = now;
  platform::diag("NET_PROOF_UNAVAILABLE",
                 fmt::format("{} member proof(s) not run, the connection closed: {}", t.proof_unrun,
                             u.detail));
  t.proof_unrun = 0;
}

// Holds one of the host's counts of incoming connections for as long as it lives.
class ConnSlot {
 public:
  ConnSlot(std::shared_ptr<NetTables> t, std::atomic<std::size_t>& count)
      : t_(std::move(t)), count_(&count) {}
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;
  ~ConnSlot() { count_->fetch_sub(1); }

 private:
  std::shared_ptr<NetTables> t_;  // keeps the count alive
  std::atomic<std::size_t>* count_;
};

// Takes one of `count`'s places when fewer than `limit` are taken.
std::shared_ptr<ConnSlot> take_slot(const std::shared_ptr<NetTables>& t,
                                    std::atomic<std::size_t>& count, std::size_t limit) {
  std::size_t now = count.load();
  do {
    if (now >= limit) return nullptr;
  } while (!count.compare_exchange_weak(now, now + 1));
  return std::make_shared<ConnSlot>(t, count);
}

// One line a second at most, however many connections a flood brings; the line counts the
// refusals since the last one.
void note_conn_limit(NetTables& t, std::string_view what, std::size_t limit) {
  std::lock_guard lk(t.limit_diag_mu);
  ++t.limit_refused;
  const auto now = std::chrono::steady_clock::now();
  if (t.limit_diag_at && now - *t.limit_diag_at < std::chrono::seconds(1)) return;
  t.limit_diag_at = now;
  platform::diag("NET_CONN_LIMIT", fmt::format("refused {} incoming connection(s): {} (limit {})",
                                               t.limit_refused, what, limit));
  t.limit_refused = 0;
}

asio::awaitable<void> close_watcher(std::shared_ptr<NetTables> t, net::Connection::Watcher w,
                                    std::uint64_t conn_id, std::string remote_id_hex,
                                    std::shared_ptr<ConnSlot> slot) {
  (void)co_await w.closed();
  {
    std::lock_guard lk(t->conns_mu);
    if (auto it = t->conns.find(conn_id); it != t->conns.end()) {
      platform::note_memory_freed(sizeof(ConnEntry) + it->second.remote_id_hex.capacity());
      t->conns.erase(it);
    }
  }
  slot.reset();  // the place is free once the row is gone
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

// `pending` holds the connection's place among those not yet admitted until it is admitted,
// handed to pairing or dropped, or until a newcomer takes it (which closes the connection). The
// handshake gets a bound of its own; handshake and member proof together the admission bound.
// `claim` is its use of a valid return token, when it came with one no other connection used.
asio::awaitable<void> handle_incoming(std::shared_ptr<AcceptContext> ctx, net::Incoming inc,
                                      std::shared_ptr<PendingPlaces::Place> pending,
                                      std::shared_ptr<ReturnClaims::Claim> claim) {
  const auto& t = ctx->tables;
  const auto deadline = std::chrono::steady_clock::now() + t->admission_bound;
  auto accepted =
      co_await net::with_timeout(inc.accept(), std::min(t->handshake_bound, t->admission_bound));
  if (!accepted || !*accepted) co_return;  // an abandoned handshake is closed by the endpoint
  net::ConnectionPtr conn = std::move(**accepted);
  // A kept place was for the member the token was handed to, no one else.
  if (claim && !claim->matches(conn->remote_id())) {
    conn->close(0, RETURN_TOKEN_REFUSED);
    co_return;
  }
  if (conn->alpn() == net::ALPN_PAIR) {
    // Pairing keeps its own guard; it does not hold a place meant for members.
    pending.reset();
    if (ctx->pairing) {
      co_await ctx->pairing->respond(conn, ctx->pairing_ctx);
    } else {
      conn->close(0, "pairing unavailable");
    }
    co_return;
  }
  auto hooks = copy_hooks(ctx->hooks_mu, ctx->hooks);
  auto own_addr = own_addr_json(ctx->endpoint);
  const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                             deadline - std::chrono::steady_clock::now());
  auto proved = co_await net::with_timeout(
      prove(conn, ctx->seed_source, ctx->pairing, ctx->pairing_ctx.own_key,
            net::mesh::ProofRole::Acceptor, std::move(hooks), std::move(own_addr)),
      left);
  if (proved && proved->unavailable) {
    // No verdict about the peer: it is told our cause, and may come again.
    note_proof_unavailable(*t, *proved->unavailable);
    conn->close(0, unavailable_reason(*proved->unavailable));
    co_return;
  }
  if (!proved || !proved->subnets) {
    // Also when a newcomer took this connection's place: then it is closed already, as refused.
    conn->close(0, "not a subnet member");
    co_return;
  }
  // Taken again here: connections admitted while this one was proving may have filled it.
  auto slot = take_slot(t, t->admitted_conns, t->max_net_conns);
  if (!slot) {
    note_conn_limit(*t, "admitted connections", t->max_net_conns);
    conn->close(0, CONN_LIMIT_REASON);
    co_return;
  }
  // A newcomer may have taken the place as the proof ended: the connection is being closed.
  if (!pending->leave_for_admission()) co_return;
  pending.reset();
  // A refused peer key leaves no row and no event; nothing more to do here.
  if (register_connection(t, conn, std::move(*proved->subnets), std::move(slot))) {
    // Its next dial finds a place kept for it, whoever churns meanwhile.
    conn->hand_return_token();
  }
}

// What became of a newcomer's ask for a place.
enum class Settled { Placed, NoPlace, Closing };

// Says why a connection lost its place to a newcomer and refuses it, and starts the newcomer's
// own task once it has a place (Closing: the host is ending and starts nothing).
Settled settle_place(const std::shared_ptr<AcceptContext>& ctx, net::Incoming& inc,
                     PendingPlaces::Taken& taken, std::shared_ptr<ReturnClaims::Claim>& claim) {
  const auto& t = ctx->tables;
  // Said before the close it announces, so that whoever sees the close finds the line.
  if (taken.evicted) {
    note_conn_limit(*t, "connections in handshake or member proof", t->pending->limit());
    taken.evicted->refuse(CONN_LIMIT_REASON);
  }
  if (!taken.place) return Settled::NoPlace;
  if (t->tasks->spawn(handle_incoming(ctx, std::move(inc), std::move(taken.place),
                                      std::move(claim))) == nullptr)
    return Settled::Closing;
  return Settled::Placed;
}

// A newcomer that found every place held by connections it may not take from asks again for a
// while; refused once that ends without one, or at once when its connection ended meanwhile.
asio::awaitable<void> wait_for_place(std::shared_ptr<AcceptContext> ctx, net::Incoming inc,
                                     std::shared_ptr<ReturnClaims::Claim> claim,
                                     std::uint64_t waiter) {
  const auto& t = ctx->tables;
  const auto began = std::chrono::steady_clock::now();
  // The waiter leaves the room however the task ends (a cancelled one too).
  const std::shared_ptr<void> waited(nullptr,
                                     [p = t->pending, waiter](void*) { p->end_wait(waiter); });
  Settled got = Settled::NoPlace;
  std::chrono::nanoseconds lag{0};
  while (got == Settled::NoPlace &&
         std::chrono::steady_clock::now() - began < PendingPlaces::place_wait(lag)) {
    co_await net::sleep_for(PendingPlaces::PLACE_RETRY);
    const auto progress = inc.closer().progress();
    if (progress.stage == net::ConnCloser::Stage::Gone) break;
    lag = std::max(lag, progress.host_lag);
    auto taken = t->pending->take(inc.closer(), claim != nullptr, waiter);
    if (taken.leave) break;
    got = settle_place(ctx, inc, taken, claim);
  }
  if (got != Settled::NoPlace) co_return;
  note_conn_limit(*t, "connections in handshake or member proof", t->pending->limit());
  inc.refuse(CONN_LIMIT_REASON);
}

}  // namespace

asio::awaitable<void> accept_loop(std::shared_ptr<AcceptContext> ctx) {
  const auto& t = ctx->tables;
  std::deque<net::Incoming> ready;
  for (;;) {
    if (ready.empty()) {
      auto taken = co_await net::endpoint_accept_some(ctx->endpoint, ACCEPT_BATCH);
      if (taken.empty()) co_return;
      for (auto& i : taken) ready.push_back(std::move(i));
    }
    std::optional<net::Incoming> inc(std::move(ready.front()));
    ready.pop_front();
    // The endpoint has built the connection and answered its first Initial by now (or, while
    // places run short, checked that the sender read our Retry). A refusal closes it with the
    // reason, so that a dialer learns why.
    if (t->admitted_conns.load() >= t->max_net_conns) {
      note_conn_limit(*t, "admitted connections", t->max_net_conns);
      inc->refuse(CONN_LIMIT_REASON);
      continue;
    }
    auto claim = t->return_claims->claim(inc->closer().returning());
    auto taken = t->pending->take(inc->closer(), claim != nullptr);
    const auto got = settle_place(ctx, *inc, taken, claim);
    if (got == Settled::Closing) co_return;
    if (got == Settled::Placed) continue;
    // No place may go to it now (the limit is not 0): it may wait for one, a bounded number at
    // a time.
    if (const auto waiter = t->pending->begin_wait(inc->closer())) {
      if (t->tasks->spawn(wait_for_place(ctx, std::move(*inc), std::move(claim), *waiter)) ==
          nullptr) {
        t->pending->end_wait(*waiter);
        co_return;
      }
      continue;
    }
    note_conn_limit(*t, "connections in handshake or member proof", t->pending->limit());
    inc->refuse(CONN_LIMIT_REASON);
  }
}

IoResult<DialedConn> register_connection(const std::shared_ptr<NetTables>& t,
                                         const net::ConnectionPtr& conn,
                                         std::set<std::string> subnets,
                                         std::shared_ptr<void> slot) {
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
  auto held = std::static_pointer_cast<ConnSlot>(std::move(slot));
  t->tasks->spawn(close_watcher(t, std::move(watcher), conn_id, hex, std::move(held)));
  // Streams beyond the proof's, and the window for them, from here on.
  conn->admit();
  t->tasks->spawn(stream_accept_task(t, conn, conn_id, hex));
  return DialedConn{conn_id, hex};
}

// ---- Presence.

namespace {

void mark_taken(NetTables& t, Feed& f, std::uint64_t next_seq) {
  f.taken_at.store(t.clock().time_since_epoch().count());
  f.taken_seq.store(next_seq);
}

}  // namespace

FeedTurn presence_turn(NetTables& t, const std::shared_ptr<Feed>& f) {
  std::unique_lock lk(t.presence_mu);
  auto& log = t.presence;
  if (f->stopped || f->cursor >= log.next_seq) return FeedTurn::Idle;
  if (log.events.empty()) {
    f->cursor = log.next_seq;
    return FeedTurn::Idle;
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
    mark_taken(t, *f, seq + 1);
  }
  lk.lock();
  if (!ok) {
    // A subscriber that took nothing within its writer's deadline is cleared.
    if (log.subscriber == f) log.subscriber.reset();
    stop_feed(f);
    return FeedTurn::Failed;
  }
  f->cursor += taken;
  return f->cursor < log.next_seq ? FeedTurn::More : FeedTurn::Idle;
}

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
        // a stalled controller is. Its forwarder lets it go after the write it is blocked in.
        stop_feed(sub);
        sub.reset();
      }
    }
  }
  log.events.push_back(NetPresenceEvent{log.next_seq, std::string(kind), conn_id, remote_id_hex});
  ++log.next_seq;
  while (log.events.size() > log.cap) log.events.pop_front();
  wake_feed(log.subscriber);
}

}  // namespace nethost_detail

IoResult<void> NetHost::Impl::subscribe_presence(const ClientWriterRef& writer,
                                                 std::uint64_t from_seq) {
  auto f = std::make_shared<Feed>();
  f->writer = writer;
  std::shared_ptr<Feed> old;
  {
    std::lock_guard lk(tables->presence_mu);
    old = tables->presence.subscriber;
  }
  // Subscribing again on the same connection takes the old feed's place in its count.
  if (auto joined = feeds.join(tables, f, old && old->writer == writer ? old : nullptr); !joined) {
    return platform::io_fail(joined.error());
  }
  std::lock_guard lk(tables->presence_mu);
  auto& log = tables->presence;
  // From beyond the newest event nothing is replayed, and every later event follows whatever
  // its seq.
  f->cursor = std::min(from_seq, log.next_seq);
  mark_taken(*tables, *f, f->cursor);
  if (log.subscriber) stop_feed(log.subscriber);
  log.subscriber = f;
  wake_feed(f);
  return {};
}

void NetHost::Impl::unsubscribe_presence(const ClientWriterRef& writer) {
  std::lock_guard lk(tables->presence_mu);
  auto& sub = tables->presence.subscriber;
  if (sub && sub->writer == writer) {
    stop_feed(sub);
    sub.reset();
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
// A peer that had no room for us says so in its close (in its handshake as the transport's
// refusal, later as code 0); a proof it cut short proved nothing.
bool refused_for_capacity(const net::CloseInfo& c) {
  const bool refusal =
      (c.cause == net::CloseInfo::Cause::PeerApplication && c.code == 0) ||
      (c.cause == net::CloseInfo::Cause::PeerTransport && c.code == 0x2);  // CONNECTION_REFUSED
  return refusal && c.reason == CONN_LIMIT_REASON;
}

// The cause in a peer's close reason for a member proof it could not run, if that is its reason.
std::optional<std::string> unavailable_cause(std::string_view reason) {
  const std::string prefix = fmt::format("{}: ", PROOF_UNAVAILABLE_REASON);
  if (!reason.starts_with(prefix)) return std::nullopt;
  // The peer's own words, kept short.
  return std::string(reason.substr(prefix.size(), 200));
}

// The same, for how a connection ended.
std::optional<std::string> unavailable_at_peer(const net::CloseInfo& c) {
  if (c.cause != net::CloseInfo::Cause::PeerApplication || c.code != 0) return std::nullopt;
  return unavailable_cause(c.reason);
}

platform::IoError not_run(std::string_view by, std::string_view cause) {
  return platform::IoError::make(platform::IoKind::WouldBlock,
                                 fmt::format("{}{}: {}; retry later", PROOF_NOT_RUN, by, cause));
}

asio::awaitable<IoResult<DialedConn>> dial_task(const DialInputs& in) {
  auto conn = co_await net::connect_net(in.endpoint, in.addr);
  if (!conn) {
    const auto& e = conn.error();
    if (e.peer_close_reason() == CONN_LIMIT_REASON) {
      co_return platform::io_fail(other(std::string(CONN_LIMIT_REFUSED)));
    }
    // A host that ran out of room for the proof before our side saw its handshake end.
    auto cause = e.peer_close_code() == std::optional<std::uint64_t>(0)
                     ? unavailable_cause(e.peer_close_reason())
                     : std::nullopt;
    if (cause) {
      co_return platform::io_fail(not_run(" by peer", *cause));
    }
    co_return platform::io_fail(other(e.message()));
  }
  auto proved = co_await prove(*conn, in.seed_source, in.pairing, in.own_key,
                               net::mesh::ProofRole::Dialer, in.hooks, in.own_addr);
  if (proved.unavailable) {
    note_proof_unavailable(*in.tables, *proved.unavailable);
    (*conn)->close(0, unavailable_reason(*proved.unavailable));
    co_return platform::io_fail(not_run("", proved.unavailable->cause));
  }
  if (!proved.subnets) {
    // The proof fails when the peer closes under it; its reason tells a refusal for room, or a
    // proof the peer could not run, apart.
    const auto ended = co_await (*conn)->ended();
    (*conn)->close(0, "not a subnet member");
    if (ended && refused_for_capacity(*ended)) {
      co_return platform::io_fail(other(std::string(CONN_LIMIT_REFUSED)));
    }
    if (auto cause = ended ? unavailable_at_peer(*ended) : std::nullopt) {
      co_return platform::io_fail(not_run(" by peer", *cause));
    }
    co_return platform::io_fail(other(std::string(SEED_PROOF_FAILED)));
  }
  co_return register_connection(in.tables, *conn, std::move(*proved.subnets));
}

// The address set a dial tries: the first addresses up to the cap, the rest named in one line.
net::EndpointAddr capped_dial_addr(const net::EndpointAddr& addr) {
  const std::size_t cap =
      platform::positive_size_setting("QOR_NET_DIAL_MAX_ADDRS", DEFAULT_DIAL_MAX_ADDRS);
  if (addr.addrs.size() <= cap) return addr;
  platform::diag("NET_DIAL_ADDRS", fmt::format("dial of {}: tried the first {} of {} addresses",
                                               net::id_to_hex(addr.id), cap, addr.addrs.size()));
  net::EndpointAddr out{addr.id, {}};
  out.addrs.assign(addr.addrs.begin(), addr.addrs.begin() + static_cast<std::ptrdiff_t>(cap));
  return out;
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
                capped_dial_addr(addr)};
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

IoResult<void> NetHost::subscribe_presence(const ClientWriterRef& writer, std::uint64_t from_seq) {
  return impl_->subscribe_presence(writer, from_seq);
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
