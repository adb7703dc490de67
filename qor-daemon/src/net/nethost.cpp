// The network host's core: start-up, the host record and its tables, the bound, status, the
// operation-id maps, the pairing join, and the orderly end when the host is dropped.

#include "qor/daemon/net/nethost.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nethost_impl.hpp"
#include "qor/net/pairing/ntp.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

std::string op_bound_text(std::chrono::nanoseconds bound) {
  return fmt::format(
      "broker QUIC op exceeded the {} bound (peer unresponsive) \u2014 failing as an ordinary "
      "per-peer error",
      net::format_duration(bound));
}

// The visitor has one overload for each error kind and no catch-all, so a kind added to the
// variant does not compile until it has a reply here.
PairJoinReply pair_join_reply(const net::PairJoinOutcome& outcome) {
  if (outcome) return PairJoinReply{true, std::nullopt, std::nullopt, *outcome};
  using E = net::PairJoinError;
  struct Reply {
    PairJoinReply operator()(const E::NoSeedHolder& e) const {
      return pair_join_no_seed_holder(e.reason);
    }
    PairJoinReply operator()(const E::WrongCode& e) const {
      return e.malformed.empty() ? pair_join_wrong_code() : pair_join_wrong_code(e.malformed);
    }
    PairJoinReply operator()(const E::Refused& e) const {
      // Only Busy has a reply of its own; any other refusal is reported as rate limiting with its
      // retry time.
      if (e.refusal.kind == net::pairing::PairingRefusal::Kind::Busy) {
        return pair_join_responder_busy();
      }
      return pair_join_rate_limited(e.refusal.retry_after_secs);
    }
    PairJoinReply operator()(const E::UnknownSubnet& e) const {
      return pair_join_unknown_subnet(e.subnet);
    }
    PairJoinReply operator()(const E::ClockSkew&) const { return pair_join_clock_skew(); }
    PairJoinReply operator()(const E::Other& e) const { return pair_join_other(e.text); }
  };
  return std::visit(Reply{}, outcome.error().value);
}

namespace nethost_detail {

// The id follows directly after the text, so the text must bring its own separator: "stream " and
// 7 give "stream 7".
IoError not_found(std::string_view what, std::uint64_t id) {
  return IoError::make(IoKind::NotFound, fmt::format("{}{}", what, id));
}

IoError other(std::string text) {
  return IoError::make(IoKind::Other, std::move(text));
}

}  // namespace nethost_detail

// Builds the host in order of dependency: runtime, task group, endpoint, tables, accept loop and
// then the pairing meet. The tables must be complete before the accept loop is spawned, as it
// starts using them on the runtime's threads. Failure to make the runtime or bind the endpoint is
// returned as an error. Parts of cfg are moved out along the way, so a field must not be read
// after its move.
platform::IoResult<std::shared_ptr<NetHost>> NetHost::start(NetHostConfig cfg) {
  // A loopback-only host never checks the clock.
  net::pairing::set_ntp_enabled(cfg.port_mode != 1);
  auto impl = std::make_shared<Impl>();
  try {
    impl->runtime = std::make_unique<net::Runtime>(2);
  } catch (const std::exception& e) {
    return platform::io_fail(other(fmt::format("network runtime: {}", e.what())));
  }
  impl->tasks = std::make_unique<TaskGroup>(impl->runtime->executor());

  net::BindOptions bind;
  bind.secret = cfg.signing_key;
  bind.protocols = {std::string(net::ALPN_NET), std::string(net::ALPN_PAIR)};
  bind.relay = cfg.relay;
  bind.disable_discovery = cfg.disable_discovery;
  bind.port_mode = cfg.port_mode;
  bind.port = cfg.port;
  bind.transport = cfg.transport;
  // Made before the endpoint, which asks it whether a new sender must answer a Retry first.
  auto pending = std::make_shared<PendingPlaces>(cfg.max_pending_conns, cfg.handshake_bound,
                                                 cfg.admission_bound);
  // Holds the places weakly, so the endpoint's callback does not keep them alive; once they are
  // gone it answers false.
  bind.validate_senders = [p = std::weak_ptr<PendingPlaces>(pending)] {
    auto places = p.lock();
    return places && places->running_short();
  };
  // A peer gets streams and window beyond its proof's or its pairing's only once admitted.
  bind.admit_explicitly = true;
  auto ep = impl->runtime->block_on(net::bind_endpoint(std::move(bind)));
  if (!ep) {
    impl->runtime.reset();
    return platform::io_fail(other(ep.error().message()));
  }
  impl->endpoint = *ep;

  impl->tables = std::make_shared<NetTables>();
  impl->tables->executor = impl->runtime->executor();
  // The task group and the feeds are plain pointers into Impl, while the tables are shared with
  // the accept loop. They are valid only as long as Impl is, so nothing may use them after the
  // host has gone.
  impl->tables->tasks = impl->tasks.get();
  impl->tables->feeds = &impl->feeds;
  impl->tables->clock = cfg.clock ? std::move(cfg.clock)
                                  : NetClockFn([] { return std::chrono::steady_clock::now(); });
  impl->tables->stream_byte_cap = cfg.stream_byte_cap;
  impl->tables->budget = std::make_unique<StreamBudget>(cfg.host_byte_cap, cfg.host_chunk_cap);
  // A send_budget of zero selects the default from send_budget_bytes().
  impl->tables->send_budget = std::make_shared<SendBudget>(
      cfg.send_budget != 0 ? cfg.send_budget : send_budget_bytes(), send_budget_shares());
  impl->tables->max_net_conns = cfg.max_net_conns;
  impl->tables->pending = std::move(pending);
  impl->tables->handshake_bound = cfg.handshake_bound;
  impl->tables->admission_bound = cfg.admission_bound;
  impl->own_key = impl->endpoint->id();
  impl->seed_source = std::move(cfg.seed_source);
  impl->pairing = std::move(cfg.pairing);
  impl->pairing_ctx.own_key = impl->own_key;
  impl->pairing_ctx.paths = cfg.paths;
  // Stored as a bare count that op_bound() reads back as milliseconds. Relaxed order is enough,
  // since the value publishes no other data.
  impl->op_bound_ms.store(static_cast<std::uint64_t>(cfg.op_bound.count()),
                          std::memory_order_relaxed);

  auto actx = std::make_shared<AcceptContext>();
  actx->endpoint = impl->endpoint;
  actx->tables = impl->tables;
  actx->seed_source = impl->seed_source;
  actx->hooks_mu = impl->hooks_mu;
  actx->hooks = impl->seed_proof_hooks;
  actx->pairing = impl->pairing;
  actx->pairing_ctx = impl->pairing_ctx;
  // The pairing guard lives with the accept loop and the responders it starts only.
  actx->pairing_ctx.guard = std::make_shared<net::PairingGuard>(impl->runtime->executor());
  // Copied after the guard is set, so the meet shares the accept loop's guard. The host's own
  // pairing_ctx, which pair_join passes on, is not changed by it.
  auto meet_ctx = actx->pairing_ctx;
  impl->tasks->spawn(accept_loop(actx));
  actx.reset();

  if (impl->pairing) {
    // In the fixed mode the host's own endpoint was already given cfg.port, so the meet gets mode
    // 0 and port 0 instead of asking for the same port. Other modes are passed on unchanged.
    bool fixed = cfg.port_mode == 2;
    impl->pairing->spawn_meet(*impl->runtime, impl->endpoint, meet_ctx, cfg.relay,
                              cfg.disable_discovery, fixed ? std::uint16_t{0} : cfg.port_mode,
                              fixed ? std::uint16_t{0} : cfg.port);
  }
  return std::shared_ptr<NetHost>(new NetHost(std::move(impl)));
}

// Shuts down from the users of the runtime inwards, with the runtime itself last. Both waits for
// tasks end early once none are left and are bounded: 100 and 200 rounds of 5 ms, so with the
// final 10 ms pause the sleeps take about 1.5 seconds at most. The other steps add their own time.
NetHost::~NetHost() {
  auto& h = *impl_;
  // Pairing first: its meet endpoints, responders and joins end while the runtime still runs.
  if (h.pairing) h.pairing->shutdown();
  h.tables->closing.store(true);
  stop_all_feeds(*h.tables);
  // Joins only after the feeds were told to stop; joining first could wait on a feed that is still
  // running.
  h.feeds.join_all();
  // Pipe readers wait on nothing the endpoint ends: their pipes are shut instead.
  stop_pipe_readers(*h.tables);
  // Closing the endpoint ends the accept loop and every connection, so the tasks that wait on
  // the endpoint (close watchers, stream accepts, QUIC readers) end by themselves; only what
  // is left (pipe readers, stuck sends) is cancelled.
  h.endpoint->close();
  for (int i = 0; i < 100 && h.tasks->size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Comes after the first wait, so tasks that end by themselves on the close are not cut off.
  h.tasks->cancel_all();
  h.endpoint.reset();
  // Let the cancelled tasks unwind and the close packets go out before the workers stop.
  for (int i = 0; i < 200 && h.tasks->size() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  h.runtime->block_on(net::sleep_for(std::chrono::milliseconds(10)));
  {
    // Rows hold connection handles; drop them while the runtime still runs.
    std::lock_guard lk(h.tables->conns_mu);
    h.tables->conns.clear();
  }
  {
    std::lock_guard lk(h.tables->streams_mu);
    // Both maps go under one lock, so no holder of streams_mu sees rows_by_owner naming streams
    // that are gone. conns_mu was released before, so the two locks are never nested here.
    h.tables->streams.clear();
    h.tables->rows_by_owner.clear();
  }
  // Last, because the pause and the dropped connection handles above still need it.
  h.runtime.reset();
}

std::chrono::milliseconds NetHost::op_bound() const {
  return std::chrono::milliseconds(impl_->op_bound_ms.load(std::memory_order_relaxed));
}

std::uint64_t NetHost::conn_count() const {
  std::lock_guard lk(impl_->tables->conns_mu);
  return impl_->tables->conns.size();
}

std::uint64_t NetHost::pending_arrivals() const {
  return impl_->tables->pending->arrivals();
}

std::uint64_t NetHost::pending_evictions() const {
  return impl_->tables->pending->evictions();
}

std::string NetHost::node_id_hex() const {
  return net::id_to_hex(impl_->own_key);
}

// An exception while the address is gathered or converted gives a null value, so the caller needs
// no handler.
json::Value NetHost::addr_json() const {
  try {
    return net::endpoint_addr_to_json(net::local_endpoint_addr(*impl_->endpoint));
  } catch (...) {
    return nullptr;
  }
}

// Blocks the calling thread until the join has ended; no time limit is set here. Without a pairing
// service the result is an Other error, which pair_join_reply turns into its plain text reply.
net::PairJoinOutcome NetHost::pair_join(std::string subnet, std::string code,
                                        std::optional<net::EndpointAddr> responder) {
  auto& h = *impl_;
  if (!h.pairing) {
    return std::unexpected(net::PairJoinError{
        net::PairJoinError::Other{"pairing is not available on this network host"}});
  }
  return h.runtime->block_on(h.pairing->join(h.endpoint, h.pairing_ctx, std::move(subnet),
                                             std::move(code), std::move(responder)));
}

// An unknown operation gives nullopt, so no connection id has to be set aside to mean "none".
std::optional<std::uint64_t> NetHost::dial_op_lookup(std::uint64_t op_id) const {
  std::lock_guard lk(impl_->dial_ops_mu);
  auto it = impl_->dial_ops.find(op_id);
  if (it == impl_->dial_ops.end()) return std::nullopt;
  return it->second;
}

// The last record wins: after 7 is recorded with 40 and then with 41, a lookup of 7 gives 41.
void NetHost::dial_op_record(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard lk(impl_->dial_ops_mu);
  impl_->dial_ops[op_id] = conn_id;
}

// Streams have a map and a lock of their own, so the same op_id can stand for a dial and a stream
// open without a clash.
std::optional<std::uint64_t> NetHost::stream_op_lookup(std::uint64_t op_id) const {
  std::lock_guard lk(impl_->stream_open_ops_mu);
  auto it = impl_->stream_open_ops.find(op_id);
  if (it == impl_->stream_open_ops.end()) return std::nullopt;
  return it->second;
}

void NetHost::stream_op_record(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard lk(impl_->stream_open_ops_mu);
  impl_->stream_open_ops[op_id] = stream_id;
}

std::size_t NetHost::feed_threads() const {
  return impl_->feeds.running();
}

const SendBudget& NetHost::send_budget() const {
  return *impl_->tables->send_budget;
}

namespace {
// An ended row keeps its entry, its state and the first block of its chunk queue.
constexpr std::size_t ENDED_ROW_STATE =
    sizeof(nethost_detail::StreamEntry) + sizeof(nethost_detail::StreamState) + 512;
// Keeps the promise behind kept(): a row whose reader has stopped is charged less than a live one.
static_assert(ENDED_ROW_STATE < STREAM_STATE);
}  // namespace

// The figures are read one after another under different locks or none, so under traffic they need
// not add up to a single moment.
NetKept NetHost::kept() const {
  auto& t = *impl_->tables;
  NetKept k{t.budget->bytes(), t.budget->chunks(), t.budget->capped_bytes(), 0};
  for (auto& e : walk_rows(t, [](const StreamEntry&) { return true; })) {
    std::lock_guard lk(e->state->mu);
    // Counts only the bytes received. The budget charges a chunk's whole held block plus
    // CHUNK_OVERHEAD, so a chunk of 10 bytes adds 10 here but more there.
    for (auto& c : e->state->chunks) k.payload += c.bytes.size();
    k.state_bytes += e->state->reader_stopped ? ENDED_ROW_STATE : STREAM_STATE;
  }
  k.pooled_bytes = net::pooled_slab_bytes();
  k.held_outside = impl_->held_outside->load(std::memory_order_relaxed);
  k.sent_bytes = t.send_budget->held();
  k.token_entries = impl_->endpoint->return_token_entries() + t.return_claims->entries();
  k.token_bytes = impl_->endpoint->return_token_bytes() + t.return_claims->bytes();
  k.pending_bytes = t.pending->kept_bytes();
  return k;
}

// Counts the bytes now and takes them off once, when the last copy of the returned pointer goes: a
// hold of 4096 with two copies falls by 4096 only after both are dropped. The pointer is just a
// token and must not be dereferenced. Its deleter owns a share of the counter, so a hold may
// outlive the host.
std::shared_ptr<void> NetHost::hold_outside(std::size_t bytes) {
  auto counter = impl_->held_outside;
  counter->fetch_add(bytes, std::memory_order_relaxed);
  return std::shared_ptr<void>(counter.get(), [counter, bytes](void*) {
    counter->fetch_sub(bytes, std::memory_order_relaxed);
  });
}

// The reference is good only while the host lives, as the destructor resets the runtime.
net::Runtime& NetHost::runtime() {
  return *impl_->runtime;
}

// A handle kept beyond the host refers to an endpoint that the destructor has closed.
net::EndpointHandle NetHost::endpoint() const {
  return impl_->endpoint;
}

net::EndpointAddr NetHost::loopback_addr() const {
  std::vector<std::string> v4;
  for (auto& a : impl_->endpoint->bound_addrs()) {
    if (!a.empty() && a.front() != '[') v4.push_back(a);
  }
  return net::EndpointAddr::ip(impl_->own_key, std::move(v4));
}

const net::HostPaths& NetHost::paths() const {
  return impl_->pairing_ctx.paths;
}

}  // namespace qor::daemon
