// The public handles of the QUIC endpoint (on ngtcp2 + GnuTLS over UDP sockets driven by Asio):
// connections, incoming connections, endpoints, the dial that races the addresses of a set, and
// the accept of incoming connections. Each operation hops onto the endpoint's strand.

#include "qor/net/endpoint.hpp"

// GCC 12 with the sanitizers at -O2 reports the optional Incoming of the accept path as maybe
// uninitialized inside shared_ptr's code; it is always constructed before use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "endpoint_core.hpp"

namespace qor::net {

using platform::io_fail;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace detail {
namespace {

// Runs on the endpoint's strand until the connection is established or has closed. A wake on
// `waiters` says just that something changed, so the state is read afresh on each turn. Success
// wraps the core in a Connection, whose constructor marks it as held by the application.
asio::awaitable<IoResult<ConnectionPtr>> handshake_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (c->state == ConnCore::State::Established) {
      IoResult<ConnectionPtr> up(std::make_shared<Connection>(c));
      co_return up;
    }
    // Closed before it was established. The connection may have no close_info, hence the fallback
    // text.
    if (!c->open()) {
      co_return io_fail(err(IoKind::ConnectionRefused,
                            c->close_info ? c->close_info->message() : "handshake failed"));
    }
    bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
    if (!ok_) {
      // Abandoned (a time-out, say): give the half-open connection up at once.
      c->finish_close(CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "handshake abandoned"});
      c->destroy();
      co_return io_fail(err(IoKind::Interrupted, "handshake abandoned"));
    }
  }
}

// For failures found on this side, which carry neither a peer's code nor its reason; attempt_error
// builds the ones that may.
std::unexpected<EndpointError> connect_failure(IoKind k, std::string text) {
  return std::unexpected(EndpointError(EndpointError::Kind::Connect, err(k, std::move(text))));
}

// One address of a dial, with the endpoint's socket of its family.
struct DialTarget {
  // Room for either family, with `len` giving the part in use. `sock` is an index into the
  // endpoint's `socks`, from which open_attempt takes the local address.
  sockaddr_storage sa;
  socklen_t len;
  std::size_t sock;
};

// The addresses the endpoint can reach, in their order: IP addresses of a family one of its
// sockets has (a relay address or one that does not parse is passed over).
std::vector<DialTarget> dial_targets(const EndpointCore& ep,
                                     const std::vector<TransportAddr>& addrs) {
  std::vector<DialTarget> targets;
  for (auto& a : addrs) {
    if (a.kind != TransportAddr::Kind::Ip) continue;
    auto sa = parse_socket_addr(a.text);
    if (!sa) continue;
    for (std::size_t i = 0; i < ep.socks.size(); ++i) {
      // The first socket of the family is taken and the search stops, so an address yields at most
      // one target even when several sockets share its family.
      if (ep.socks[i]->local.ss_family == sa->first.ss_family) {
        targets.push_back({sa->first, sa->second, i});
        break;
      }
    }
  }
  return targets;
}

// Ends an attempt the dial no longer wants: an established one is closed, a half-open one
// given up at once.
void give_up_attempt(const std::shared_ptr<ConnCore>& a, std::string_view why) {
  // An attempt that is neither established nor open matches no branch and is left as it is, so
  // callers can run this over a whole list without sorting out the closed ones.
  if (a->state == ConnCore::State::Established) {
    a->close_local(0, why, CloseInfo::Cause::LocallyClosed);
  } else if (a->open()) {
    a->finish_close(CloseInfo{CloseInfo::Cause::LocallyClosed, 0, std::string(why)});
    a->destroy();
  }
}

// The error an attempt that closed before its handshake completed stands for: the peer's
// application code and reason when it closed us, its reason when it refused the connection.
EndpointError attempt_error(const ConnCore& a) {
  // The code stays unset unless the peer's application closed the connection, so a caller can tell
  // an application's code 0 from no code at all.
  std::optional<std::uint64_t> code;
  std::string reason;
  if (a.close_info && a.close_info->cause == CloseInfo::Cause::PeerApplication)
    code = a.close_info->code;
  // Of the transport closes, just a refused connection passes its reason on. Other causes leave
  // `reason` empty, and their description still reaches the caller through the message below.
  if (a.close_info && (a.close_info->cause == CloseInfo::Cause::PeerApplication ||
                       (a.close_info->cause == CloseInfo::Cause::PeerTransport &&
                        a.close_info->code == NGTCP2_CONNECTION_REFUSED))) {
    reason = a.close_info->reason;
  }
  return EndpointError(
      EndpointError::Kind::Connect,
      err(IoKind::ConnectionRefused, a.close_info ? a.close_info->message() : "handshake failed"),
      code, std::move(reason));
}

// The first attempt whose handshake completed, every other one given up; null while none has.
std::shared_ptr<ConnCore> take_winner(const std::vector<std::shared_ptr<ConnCore>>& attempts) {
  // When several handshakes completed since the last look, the one earliest in the list wins, and
  // the others, though established, are closed by give_up_attempt.
  for (auto& a : attempts) {
    if (a->state != ConnCore::State::Established) continue;
    for (auto& o : attempts) {
      if (o != a) give_up_attempt(o, "another address answered first");
    }
    return a;
  }
  return nullptr;
}

// Unhooks each attempt that closed since the last look from the dial, keeping the last one's
// error in `last_error`.
void note_closed_attempts(const std::vector<std::shared_ptr<ConnCore>>& attempts,
                          std::optional<EndpointError>& last_error) {
  for (auto& a : attempts) {
    // A null dial_waiters doubles as the mark that an attempt has been noted, so its error is
    // recorded once and does not overwrite a newer one on a later turn.
    if (a->open() || a->dial_waiters == nullptr) continue;
    a->dial_waiters = nullptr;
    last_error.emplace(attempt_error(*a));
  }
}

// A client connection to `t` offering `alpn`, registered with the endpoint and woken through
// `dial`, its first flight not yet sent; or the error of its set-up.
std::expected<std::shared_ptr<ConnCore>, EndpointError> open_attempt(
    const std::shared_ptr<EndpointCore>& ep, const DialTarget& t, const EndpointId& peer,
    const std::string& alpn, WaitList& dial) {
  // Builds the connection step by step and enters it in the endpoint's tables at the end, so the
  // early error returns add no entry there. The caller sends the first flight with flush.
  auto c = std::make_shared<ConnCore>(ep, ep->strand);
  c->sock = t.sock;
  c->local = ep->socks[t.sock]->local;
  c->local_len = ep->socks[t.sock]->local_len;
  c->remote = t.sa;
  c->remote_len = t.len;
  c->set_payloads(*ep->cfg);
  c->expected_peer = peer;
  c->offered_alpn = alpn;
  // On an endpoint that admits explicitly the connection starts unadmitted, and fill_params is
  // told so; Connection::admit later raises the limits by the remainder.
  c->admitted = !ep->admit_explicitly;
  ngtcp2_cid dcid, scid;
  // QUIC asks for 8 to 20 bytes in a client's first destination id, which this length meets.
  dcid.datalen = 18;
  scid.datalen = CID_LEN;
  // Both ids from one call: each call is a system call.
  std::uint8_t random[18 + CID_LEN];
  randombytes_buf(random, sizeof random);
  // The two ids take separate parts of the buffer, the first 18 bytes and the CID_LEN after them,
  // so neither reveals the other. The buffer's size must stay the sum of both lengths.
  std::memcpy(dcid.data, random, dcid.datalen);
  std::memcpy(scid.data, random + dcid.datalen, scid.datalen);
  ngtcp2_settings st;
  fill_settings(st, *ep->cfg, c->udp_ceiling());
  ngtcp2_transport_params params;
  fill_params(params, *ep->cfg, c->udp_ceiling(), c->udp_large != 0, c->admitted);
  // The peer's return token, when it handed us one: its host knows us back at once.
  c->initial_token = ep->return_tokens.get(peer);
  // The settings point into the connection's own string and not into a local, so the bytes stay in
  // place after this function returns. With no token the settings stay as fill_settings left them.
  if (!c->initial_token.empty()) st.token = {c->initial_token.data(), c->initial_token.size()};
  auto cb = make_callbacks(false);
  auto p = c->path();
  // The raw pointer comes back to the callbacks as their user data. ngtcp2 takes no reference
  // through it, so the ConnCore must outlive its `conn`.
  int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &st,
                                  &params, nullptr, c.get());
  if (rv != 0) {
    return std::unexpected(
        EndpointError(EndpointError::Kind::Connect,
                      err(IoKind::Other, fmt::format("QUIC setup: {}", ngtcp2_strerror(rv)))));
  }
  c->adopt_state();
  // The setting is taken as milliseconds while ngtcp2 counts nanoseconds: 5000 becomes
  // 5,000,000,000.
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, static_cast<ngtcp2_duration>(ep->cfg->keep_alive.count()) * NGTCP2_MILLISECONDS);
  if (auto r = ep->setup_session(*c); !r)
    return std::unexpected(EndpointError(EndpointError::Kind::Connect, r.error()));
  // The peer addresses its packets to our source id, so the raw bytes of that id are the key for
  // this connection. The connection records the same key in its own list.
  std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
  ep->cids[key] = c;
  c->cids.push_back(key);
  ep->conns.insert(c);
  // `dial` lives in the frame of connect_impl, so this pointer must be cleared before that frame
  // goes; Unhook there sees to it.
  c->dial_waiters = &dial;
  return c;
}

// Settles the addresses, then loops: take a winner, note failures, start the next attempt if one
// is due, else wait. The arguments are taken by value because the coroutine suspends and the
// caller's objects may be gone when it resumes. `closing` can change during any suspension, so it
// is tested again afterwards.
asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_impl(
    std::shared_ptr<EndpointCore> ep, EndpointAddr addr, std::string alpn) {
  if (ep->closing) co_return connect_failure(IoKind::NotConnected, "endpoint is closed");
  // TLS writes the length of a protocol name in one byte and allows no empty name, hence 1 to 255.
  if (alpn.empty() || alpn.size() > 255)
    co_return connect_failure(IoKind::InvalidInput, "invalid application protocol");
  auto addrs = addr.addrs;
  // Addresses given by the caller are used as they are; the lookup runs just when there are none.
  if (addrs.empty()) {
    // The records are read on the blocking pool; the endpoint may close meanwhile.
    addrs = co_await AddressLookup::find_async(addr.id);
    if (ep->closing) co_return connect_failure(IoKind::NotConnected, "endpoint is closed");
  }
  if (addrs.empty()) {
    co_return connect_failure(IoKind::NotFound,
                              fmt::format("no known address for endpoint {}", id_to_hex(addr.id)));
  }
  const std::vector<DialTarget> targets = dial_targets(*ep, addrs);
  if (targets.empty()) {
    co_return connect_failure(
        IoKind::AddrNotAvailable,
        fmt::format("no usable address for endpoint {} (relays are not available)",
                    id_to_hex(addr.id)));
  }
  // Every address gets its attempt: the next one starts when the previous failed or has not
  // answered within DIAL_STAGGER, and the first handshake to complete wins.
  WaitList dial;
  // The order of these locals matters. They are destroyed in reverse, so `unhook` runs while both
  // `attempts` and `dial` still exist, and no attempt is left pointing at a dead wait list. That
  // holds for each way out, also when the suspended coroutine is destroyed.
  std::vector<std::shared_ptr<ConnCore>> attempts;
  struct Unhook {
    std::vector<std::shared_ptr<ConnCore>>& attempts;
    ~Unhook() {
      for (auto& a : attempts) a->dial_waiters = nullptr;
    }
  } unhook{attempts};
  // Each later failure replaces the one before; it is reported once no attempt is live and none
  // can be started.
  std::optional<EndpointError> last_error;
  std::size_t next = 0;
  auto deadline = std::chrono::steady_clock::now();
  // With two targets, the first starts at once and the second after DIAL_STAGGER, or as soon as
  // the first fails. A failure brings the next start forward just when no other attempt is live;
  // otherwise the deadline still holds.
  for (;;) {
    // Looked for before failures and before new starts, so a completed handshake beats an error
    // that came with the same wake, and no further attempt is opened beside it.
    if (auto winner = take_winner(attempts)) {
      IoResult<ConnectionPtr> up(std::make_shared<Connection>(winner));
      co_return std::move(*up);
    }
    note_closed_attempts(attempts, last_error);
    bool live =
        std::any_of(attempts.begin(), attempts.end(), [](const auto& a) { return a->open(); });
    auto now = std::chrono::steady_clock::now();
    // A closed endpoint starts no attempt: nothing would serve it any more.
    if (next < targets.size() && !ep->closing && (!live || now >= deadline)) {
      auto started = open_attempt(ep, targets[next++], addr.id, alpn, dial);
      if (!started) {
        last_error.emplace(std::move(started.error()));
        // The deadline is not moved, so the next target is tried on the next turn without a wait.
        continue;
      }
      attempts.push_back(std::move(*started));
      deadline = now + DIAL_STAGGER;
      // The attempt is already in the list and its deadline set when the first packets go out, so
      // if flush changes its state, the next turn sees that before any wait begins.
      attempts.back()->flush();
      continue;
    }
    // Nothing is live and nothing more may start: the targets are used up, or the endpoint is
    // closing.
    if (!live) {
      if (last_error) co_return std::unexpected(std::move(*last_error));
      co_return connect_failure(IoKind::ConnectionRefused, "handshake failed");
    }
    // With no further attempt to start there is no time to wake for, so the wait lasts until an
    // attempt wakes the list or the dial is cancelled.
    auto until = next < targets.size() && !ep->closing
                     ? deadline
                     : std::chrono::steady_clock::time_point::max();
    // A wake and a passed deadline need no telling apart: both go round the loop, which works out
    // from the state and the clock what to do.
    if (co_await wait_until(dial, ep->strand, until) == WaitEnd::Cancelled) {
      // Abandoned (a time-out, say): give every half-open attempt up at once.
      for (auto& a : attempts) give_up_attempt(a, "handshake abandoned");
      co_return connect_failure(IoKind::Interrupted, "handshake abandoned");
    }
  }
}

}  // namespace
}  // namespace detail

using detail::ConnCore;
using detail::EndpointCore;
using detail::post_to;
using detail::StreamCore;

// The mark tells a pending Incoming destructor or Incoming::refuse that the connection now belongs
// to the application and must be left alone.
Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {
  core_->app_held = true;
}

// The close runs later on the strand, so the handler takes its own reference to the core, which
// may be the last one once this object is gone.
Connection::~Connection() {
  post_to(core_, [c = core_] {
    c->app_held = false;
    c->close_local(0, "", CloseInfo::Cause::LocallyClosed);
  });
}

// A default EndpointId stands for a peer whose identity is not known yet.
EndpointId Connection::remote_id() const {
  return core_->peer_id.value_or(EndpointId{});
}
std::string Connection::alpn() const {
  return core_->alpn;
}
// Readable from any thread. Relaxed order is enough because the figure stands alone and no other
// data is read on the strength of it.
std::size_t Connection::datagram_payload() const {
  return core_->udp_payload_seen.load(std::memory_order_relaxed);
}
std::size_t Connection::datagram_fallbacks() const {
  return core_->fallbacks.load(std::memory_order_relaxed);
}

asio::awaitable<IoResult<BiStream>> Connection::open_bi() {
  co_return co_await detail::on_strand(core_->ep->strand, detail::open_bi_impl(core_));
}

asio::awaitable<IoResult<BiStream>> Connection::accept_bi() {
  co_return co_await detail::on_strand(core_->ep->strand, detail::accept_bi_impl(core_));
}

void Connection::admit() {
  post_to(core_, [c = core_] {
    // The `admitted` test makes repeated calls harmless: a second pass would add the same
    // difference again and exceed the configured limits.
    if (c->admitted || !c->open() || c->conn == nullptr) return;
    c->admitted = true;
    const auto& cfg = *c->ep->cfg;
    // The difference is added, not the full figure, since part was granted at set-up. If the
    // configuration allowed 100 streams and 10 were granted before admission, this adds 90. The
    // byte window below follows the same rule.
    ngtcp2_conn_extend_max_streams_bidi(c->conn,
                                        cfg.max_streams_bidi - detail::unadmitted_streams(cfg));
    ngtcp2_conn_extend_max_offset(c->conn, cfg.connection_window - detail::unadmitted_window(cfg));
    // The raised limits reach the peer in packets, so they are sent now and do not wait for other
    // traffic.
    c->flush();
  });
}

void Connection::hand_return_token() {
  post_to(core_, [c = core_] {
    // QUIC lets just a server issue such tokens, and the seal needs the peer's id, so a client
    // side or a peer without a known id is passed over.
    if (!c->server || !c->open() || c->conn == nullptr || !c->peer_id) return;
    const auto token = c->ep->return_seal.seal(
        c->remote, *c->peer_id, std::chrono::steady_clock::now() + RETURN_TOKEN_LIFETIME);
    // A token that could not be sealed or queued is dropped without an error, and the connection
    // carries on without it.
    if (token.empty() || ngtcp2_conn_submit_new_token(c->conn, token.data(), token.size()) != 0)
      return;
    c->flush();
  });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason is copied because the caller's view may be gone by the time the handler runs.
  post_to(core_, [c = core_, code, r = std::string(reason)] {
    c->close_local(code, r, CloseInfo::Cause::LocallyClosed);
  });
}

namespace {
// Answers without waiting, and is empty while no close is recorded; closed_impl is the one that
// waits. It runs on the strand because close_info is not guarded otherwise.
asio::awaitable<std::optional<CloseInfo>> ended_impl(std::shared_ptr<ConnCore> c) {
  co_return c->close_info;
}

// Reads close_info before each wait, so a connection that has already closed answers at once.
asio::awaitable<CloseInfo> closed_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (c->close_info) co_return *c->close_info;
    bool ok_ = co_await detail::wait_on(c->waiters, c->ep->strand);
    if (!ok_) {
      // Describes the end of the wait, not of the connection, which may still be open.
      co_return CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "wait cancelled"};
    }
  }
}
}  // namespace

asio::awaitable<std::optional<CloseInfo>> Connection::ended() {
  co_return co_await detail::on_strand(core_->ep->strand, ended_impl(core_));
}

asio::awaitable<CloseInfo> Connection::closed() {
  co_return co_await detail::on_strand(core_->ep->strand, closed_impl(core_));
}
// Works from the watcher's own core_, so waiting for the close needs no Connection object.
asio::awaitable<CloseInfo> Connection::Watcher::closed() {
  co_return co_await detail::on_strand(core_->ep->strand, closed_impl(core_));
}

EndpointAddr Connection::remote_addr() const {
  EndpointAddr out{remote_id(), {}};
  // `remote` is read here off the strand, so it is touched just after the acquire load has shown
  // path_open set. Until then the result holds the id and no address.
  if (core_->path_open.load(std::memory_order_acquire)) {
    out.add({TransportAddr::Kind::Ip,
             detail::sockaddr_text(reinterpret_cast<const sockaddr*>(&core_->remote)),
             0,
             {}});
  }
  return out;
}

EndpointAddr remote_endpoint_addr(const Connection& conn) {
  return conn.remote_addr();
}

// The core is null once accept or refuse has taken it, and there is nothing left to do. Otherwise
// app_held is tested when the handler runs on the strand, so a connection that was taken up in the
// meantime survives.
Incoming::~Incoming() {
  if (!core_) return;
  post_to(core_, [c = core_] {
    if (!c->app_held) c->close_local(0, "", CloseInfo::Cause::LocallyClosed);
  });
}

// The closer holds a weak reference, so it does not keep the connection alive and does nothing
// once that is gone. Unlike Incoming::refuse it has no app_held test, so the call is passed on for
// a connection the application holds too.
void ConnCloser::refuse(std::string_view reason) const {
  auto c = core_.lock();
  if (!c) return;
  post_to(c, [c, r = std::string(reason)] { c->refuse(r); });
}

ConnCloser::Progress ConnCloser::progress() const {
  auto c = core_.lock();
  if (!c || !c->path_open.load(std::memory_order_acquire)) return {};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  // Held over the reads below so that the stage and its figures belong together.
  std::lock_guard lk(c->progress_mu);
  const auto stage = static_cast<Stage>(c->stage.load(std::memory_order_acquire));
  return {stage, std::chrono::nanoseconds(c->stage_rtt_ns),
          std::chrono::steady_clock::time_point(
              std::chrono::steady_clock::duration(c->stage_at.load(std::memory_order_relaxed))),
          std::chrono::nanoseconds(c->waited_now(now) - c->stage_waited_ns),
          std::chrono::nanoseconds(c->stage_lag_ns)};
}

std::string ConnCloser::source() const {
  auto c = core_.lock();
  return c ? c->source : std::string();
}

std::optional<ReturnPass> ConnCloser::returning() const {
  auto c = core_.lock();
  return c ? c->returning : std::nullopt;
}

void Incoming::refuse(std::string_view reason) {
  // Taking the core out makes this a single-use call: a second one returns at once, and the
  // destructor finds nothing to close.
  auto c = std::exchange(core_, nullptr);
  if (!c) return;
  post_to(c, [c, r = std::string(reason)] {
    if (!c->app_held) c->refuse(r);
  });
}

asio::awaitable<IoResult<ConnectionPtr>> Incoming::accept() {
  // The core leaves this object before the wait, so destroying the Incoming no longer closes the
  // connection; from here handshake_impl gives it up if the wait is abandoned.
  auto c = std::exchange(core_, nullptr);
  if (!c) co_return io_fail(detail::err(IoKind::InvalidInput, "incoming connection already taken"));
  co_return co_await detail::on_strand(c->ep->strand, detail::handshake_impl(c));
}

Endpoint::~Endpoint() {
  close();
}

const EndpointId& Endpoint::id() const {
  return core_->id;
}

// The withdrawal happens in the caller's thread, the rest later on the strand. The destructor
// calls this again after an explicit close, so both steps must bear repeating.
void Endpoint::close() {
  // Withdrawn at once, so nobody finds an endpoint that is going away.
  core_->withdraw();
  asio::post(core_->strand, detail::CloseOrder(core_));
}

void Endpoint::withdraw_address() {
  core_->withdraw();
}

void Endpoint::abandon_silently() {
  core_->withdraw();
  asio::post(core_->strand, [e = core_] {
    // Set before anything is torn down: the accept loops stop on it, and connect_impl starts no
    // further attempt once it sees it.
    e->closing = true;
    e->withdraw();
    // A copy, because `conns` may lose entries as connections are destroyed, which would break a
    // loop over the set itself. It also keeps each connection alive through its own turn.
    auto all = e->conns;
    for (auto& c : all) {
      c->finish_close(CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "endpoint abandoned"});
      c->destroy();
    }
    e->accept_queue.clear();
    // Woken acceptors find `closing` set and return without a connection. Without the wake they
    // would go on waiting on a queue that has just been emptied.
    e->accept_waiters.wake_all();
    e->maybe_close_sockets();
  });
}

std::size_t Endpoint::stream_states() const {
  return core_->stream_states.load(std::memory_order_relaxed);
}

std::size_t Endpoint::incoming_handshakes() const {
  return core_->incoming_handshakes.load(std::memory_order_relaxed);
}

std::size_t Endpoint::return_token_entries() const {
  return core_->return_tokens.entries();
}

std::size_t Endpoint::return_token_bytes() const {
  return core_->return_tokens.bytes();
}

// Gives the addresses as bound, an unspecified one included; local_addr is the one that expands
// those into interface addresses.
std::vector<std::string> Endpoint::bound_addrs() const {
  std::vector<std::string> out;
  for (auto& s : core_->socks)
    out.push_back(detail::sockaddr_text(reinterpret_cast<const sockaddr*>(&s->local)));
  return out;
}

// Builds an address others can dial: a socket bound to a specific address gives that address, and
// an unspecified one gives those of the interfaces that are up.
EndpointAddr Endpoint::local_addr() const {
  EndpointAddr out{core_->id, {}};
  for (auto& s : core_->socks) {
    if (!s->wildcard) {
      out.add({TransportAddr::Kind::Ip,
               detail::sockaddr_text(reinterpret_cast<const sockaddr*>(&s->local)),
               0,
               {}});
      continue;
    }
    // An unspecified bind answers on every interface address of its family.
    uint16_t port = s->local.ss_family == AF_INET
                        ? reinterpret_cast<const sockaddr_in*>(&s->local)->sin_port
                        : reinterpret_cast<const sockaddr_in6*>(&s->local)->sin6_port;
    ifaddrs* ifs = nullptr;
    // A failed listing costs this socket's addresses alone; the other sockets are still looked at.
    if (getifaddrs(&ifs) != 0) continue;
    for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
      // An interface may have no address at all, so the null test has to come before the family is
      // read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != s->local.ss_family ||
          (i->ifa_flags & IFF_UP) == 0)
        continue;
      // The interface's address goes into a copy of the right size for its family, since the port
      // has to be written into it. That port is already in network byte order and goes in without
      // conversion.
      sockaddr_storage a{};
      if (s->local.ss_family == AF_INET) {
        std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in*>(&a)->sin_port = port;
      } else {
        std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in6));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        // A link-local address has meaning just together with an interface of this host, so it
        // would be of no use to a remote dialer.
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
        in6->sin6_port = port;
      }
      out.add({TransportAddr::Kind::Ip,
               detail::sockaddr_text(reinterpret_cast<const sockaddr*>(&a)),
               0,
               {}});
    }
    freeifaddrs(ifs);
  }
  return out;
}

asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_endpoint(BindOptions opts) {
  return detail::bind_impl(opts);
}

asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_alpn(const EndpointHandle& ep,
                                                                          const EndpointAddr& addr,
                                                                          std::string_view alpn) {
  // The core and the protocol name are copied into this frame, so the dial does not depend on the
  // caller's handle or view once it has started.
  auto core = ep->core_;
  std::string wanted(alpn);
  co_return co_await detail::on_strand(core->strand, detail::connect_impl(core, addr, wanted));
}

asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_net(const EndpointHandle& ep,
                                                                         const EndpointAddr& addr) {
  co_return co_await connect_alpn(ep, addr, ALPN_NET);
}

namespace {
asio::awaitable<std::optional<Incoming>> accept_impl(std::shared_ptr<EndpointCore> e) {
  for (;;) {
    // Tested before the queue, so a closing endpoint hands out nothing, even with connections
    // still queued. After a wake both are looked at again, since another acceptor may have emptied
    // the queue first.
    if (e->closing) co_return std::nullopt;
    if (!e->accept_queue.empty()) {
      auto c = e->accept_queue.front();
      e->accept_queue.pop_front();
      // From here the Incoming answers for the connection: dropped without accept or refuse, it
      // closes it.
      co_return Incoming(c);
    }
    bool ok_ = co_await detail::wait_on(e->accept_waiters, e->strand);
    // A cancelled wait and a closing endpoint give the same empty result.
    if (!ok_) co_return std::nullopt;
  }
}

// Waits for the first connection, then takes what is already queued without waiting for a fuller
// batch. An empty vector means that the endpoint is closing or the wait was cancelled.
asio::awaitable<std::vector<Incoming>> accept_some_impl(std::shared_ptr<EndpointCore> e,
                                                        std::size_t max) {
  std::vector<Incoming> out;
  for (;;) {
    if (e->closing) co_return out;
    // With 5 queued and `max` 3, three are returned and two stay for the next call. A `max` of 0
    // counts as 1: otherwise `out` would stay empty and the loop would wait despite a filled
    // queue.
    while (!e->accept_queue.empty() && out.size() < std::max<std::size_t>(max, 1)) {
      out.emplace_back(std::move(e->accept_queue.front()));
      e->accept_queue.pop_front();
    }
    if (!out.empty()) co_return out;
    bool ok_ = co_await detail::wait_on(e->accept_waiters, e->strand);
    if (!ok_) co_return out;
  }
}
}  // namespace

asio::awaitable<std::vector<Incoming>> endpoint_accept_some(const EndpointHandle& ep,
                                                            std::size_t max) {
  auto core = ep->core_;
  co_return co_await detail::on_strand(core->strand, accept_some_impl(core, max));
}

asio::awaitable<std::optional<Incoming>> endpoint_accept(const EndpointHandle& ep) {
  auto core = ep->core_;
  co_return co_await detail::on_strand(core->strand, accept_impl(core));
}

}  // namespace qor::net
