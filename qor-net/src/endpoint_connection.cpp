// One connection's life on the endpoint's strand: packets in, timers, the flush of everything the
// transport will send now, and the closing, draining and forgetting of a connection.

#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "endpoint_core.hpp"
#include "qor/platform/memory_trim.hpp"

namespace qor::net::detail {

asio::awaitable<bool> wait_on(WaitList& wl, const Strand& s) {
  WaitList::Waiter w(s);
  w.it = wl.waiters.insert(wl.waiters.end(), &w);
  co_await w.signal->async_receive(tuple_awaitable);
  if (w.queued) {
    wl.waiters.erase(w.it);
    co_return false;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<WaitEnd> wait_until(WaitList& wl, const Strand& s,
                                    std::chrono::steady_clock::time_point deadline) {
  WaitList::Waiter w(s, deadline);
  w.it = wl.waiters.insert(wl.waiters.end(), &w);
  auto [ec] = co_await w.timer->async_wait(tuple_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (w.queued) {
    wl.waiters.erase(w.it);
    if (!ec && cs.cancelled() == asio::cancellation_type::none) co_return WaitEnd::Deadline;
    co_return WaitEnd::Cancelled;
  }
  co_return cs.cancelled() == asio::cancellation_type::none ? WaitEnd::Woken : WaitEnd::Cancelled;
}

std::atomic<std::size_t> woken_waits{0};

namespace {
std::atomic<std::size_t> live_states{0};
}  // namespace

ConnCore::~ConnCore() {
  release_state();
  platform::note_memory_freed(sizeof(ConnCore) + close_pkt.capacity());
}

// One row alone is small, but a connection's end frees thousands of them at once: the trimmer
// sums them.
StreamCore::~StreamCore() {
  if (conn) conn->ep->stream_states.fetch_sub(1, std::memory_order_relaxed);
  platform::note_memory_freed(sizeof(StreamCore) + offered.capacity() * sizeof(SharedBytes));
}

std::shared_ptr<StreamCore> ConnCore::new_stream(std::int64_t id) {
  auto s = std::make_shared<StreamCore>();
  s->conn = shared_from_this();
  s->id = id;
  ep->stream_states.fetch_add(1, std::memory_order_relaxed);
  streams[id] = s;
  return s;
}

void ConnCore::adopt_state() {
  live_states.fetch_add(1, std::memory_order_relaxed);
}

void ConnCore::uncount_handshake() {
  if (!counted_handshake) return;
  counted_handshake = false;
  ep->incoming_handshakes.fetch_sub(1, std::memory_order_relaxed);
}

void ConnCore::release_state() {
  uncount_handshake();
  std::size_t freed = 0;
  if (conn != nullptr) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
    live_states.fetch_sub(1, std::memory_order_relaxed);
    freed += QUIC_STATE_FREED;
  }
  if (tls != nullptr) {
    gnutls_deinit(tls);
    tls = nullptr;
    freed += TLS_STATE_FREED;
  }
  platform::note_memory_freed(freed);
}

// Reactions that callbacks queued, since ngtcp2 must not be re-entered from its callbacks.
void ConnCore::after_ngtcp2() {
  if (conn == nullptr || !open()) return;
  if (pending_conn_credit > 0) {
    ngtcp2_conn_extend_max_offset(conn, pending_conn_credit);
    pending_conn_credit = 0;
  }
}

void ConnCore::begin_peer_wait() {
  if (!server || admitted || peer_waiters++ > 0) return;
  std::lock_guard lk(progress_mu);
  wait_since_ns = std::chrono::steady_clock::now().time_since_epoch().count();
}

void ConnCore::end_peer_wait() {
  if (!server || peer_waiters == 0) return;
  if (--peer_waiters > 0) return;
  std::lock_guard lk(progress_mu);
  if (wait_since_ns == 0) return;
  waited_ns += std::chrono::steady_clock::now().time_since_epoch().count() - wait_since_ns;
  wait_since_ns = 0;
}

void ConnCore::note_progress() {
  if (conn == nullptr) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  // Before the first sample the transport's figure is only the configured guess.
  if (cs.latest_rtt != 0)
    rtt_ns.store(static_cast<std::int64_t>(cs.smoothed_rtt), std::memory_order_relaxed);
  if (ngtcp2_conn_get_handshake_completed(conn) != 0) {
    reach(ConnCloser::Stage::Handshaked);
  } else if (cs.latest_rtt != 0) {
    reach(ConnCloser::Stage::FlightAcked);  // the peer acknowledged what we sent it
  }
}

void ConnCore::on_datagram(const uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  if (state == State::Closing) {
    // Answer anything the peer still sends with our close again.
    if (!close_pkt.empty()) {
      std::vector<std::size_t> sizes{close_pkt.size()};
      ep->send_batch(*this, close_pkt.data(), sizes);
    }
    return;
  }
  if (!open()) return;
  auto p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, ts);
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_drain();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      finish_close(CloseInfo{CloseInfo::Cause::Error, 0, "connection dropped"});
      destroy();
    } else {
      fail(rv);
    }
    return;
  }
  after_ngtcp2();
  if (server &&
      stage.load(std::memory_order_relaxed) < static_cast<std::uint8_t>(ConnCloser::Stage::Proving))
    note_progress();
  for (auto& s : flow_blocked) enqueue(s);
  flow_blocked.clear();
  if (!dirty) {
    dirty = true;
    ep->dirty.push_back(shared_from_this());
  }
}

void ConnCore::enter_drain() {
  ngtcp2_connection_close_error ce{};
  ngtcp2_conn_get_connection_close_error(conn, &ce);
  CloseInfo info;
  info.code = ce.error_code;
  if (ce.reason != nullptr && ce.reasonlen > 0)
    info.reason.assign(reinterpret_cast<char*>(ce.reason), ce.reasonlen);
  info.cause = ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                   ? CloseInfo::Cause::PeerApplication
                   : CloseInfo::Cause::PeerTransport;
  if (info.cause == CloseInfo::Cause::PeerTransport && info.reason.empty() && info.code >= 0x100 &&
      info.code < 0x200) {
    info.reason = fmt::format("TLS alert {}", info.code - 0x100);
  }
  state = State::Draining;
  finish_close(std::move(info));
  // Draining lasts three probe timeouts, then the connection is forgotten.
  forget_later(ngtcp2_conn_get_pto(conn));
  shed_unhandshaked_state();
}

void ConnCore::fail(int liberr) {
  ngtcp2_connection_close_error ce{};
  if (liberr == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ce, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
  }
  std::string why = fail_text.empty() ? ngtcp2_strerror(liberr) : fail_text;
  CloseInfo info{CloseInfo::Cause::Error, 0, why};
  if (liberr == NGTCP2_ERR_IDLE_CLOSE) info = CloseInfo{CloseInfo::Cause::IdleTimeout, 0, {}};
  if (liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    info = CloseInfo{CloseInfo::Cause::HandshakeTimeout, 0, {}};
  if (liberr == NGTCP2_ERR_IDLE_CLOSE || liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    // Silent: the peer is gone or never answered.
    finish_close(std::move(info));
    destroy();
    return;
  }
  enter_closing(ce, std::move(info));
}

// Sends our CONNECTION_CLOSE and stays in the closing state (answering stray packets with it)
// for three probe timeouts.
void ConnCore::enter_closing(const ngtcp2_connection_close_error& ce, CloseInfo info) {
  // A close needs no large datagram (nor a large buffer zeroed for it).
  close_pkt.resize(std::min(udp_payload, HANDSHAKE_UDP_PAYLOAD));
  auto p = path();
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &p, &pi, close_pkt.data(), close_pkt.size(),
                                              &ce, now_ts());
  finish_close(std::move(info));
  if (n <= 0) {
    destroy();
    return;
  }
  close_pkt.resize(static_cast<std::size_t>(n));
  close_pkt.shrink_to_fit();
  std::vector<std::size_t> sizes{close_pkt.size()};
  ep->send_batch(*this, close_pkt.data(), sizes);
  state = State::Closing;
  forget_later(ngtcp2_conn_get_pto(conn));
  shed_unhandshaked_state();
}

void ConnCore::forget_later(ngtcp2_duration pto) {
  timer.expires_after(std::chrono::nanoseconds(3 * pto));
  timer.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->destroy();
  });
}

void ConnCore::shed_unhandshaked_state() {
  // Refused or evicted before its handshake (a flood's usual end): of all it had, only the close
  // packet and its ids stay for the closing period. An established connection keeps its state
  // until it is forgotten: its streams' holders may still look at it.
  if (counted_handshake) release_state();
}

void ConnCore::close_local(std::uint64_t code, std::string_view reason, CloseInfo::Cause cause) {
  if (!open()) return;
  ngtcp2_connection_close_error ce{};
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  enter_closing(ce, CloseInfo{cause, code, std::string(reason)});
}

void ConnCore::refuse(std::string_view reason) {
  if (!open()) return;
  ngtcp2_connection_close_error ce{};
  const auto* r = reinterpret_cast<const uint8_t*>(reason.data());
  // Before the handshake completes, an application's close goes out as a bare transport error
  // without its reason; the transport's own refusal keeps it.
  if (ngtcp2_conn_get_handshake_completed(conn) == 0) {
    ngtcp2_connection_close_error_set_transport_error(&ce, NGTCP2_CONNECTION_REFUSED, r,
                                                      reason.size());
  } else {
    ngtcp2_connection_close_error_set_application_error(&ce, 0, r, reason.size());
  }
  enter_closing(ce, CloseInfo{CloseInfo::Cause::LocallyClosed, 0, std::string(reason)});
}

void ConnCore::finish_close(CloseInfo info) {
  path_open.store(false, std::memory_order_release);
  if (!close_info) close_info = std::move(info);
  wake();
}

void ConnCore::drop_streams() {
  // Nothing unsent will go out any more; what arrived stays readable for the streams' holders.
  for (auto& [id, st] : streams) {
    st->tx.clear();
    st->tx_base = st->tx_end;
  }
  streams.clear();
  incoming_streams.clear();
  send_queue.clear();
  flow_blocked.clear();
  blocked_tx.clear();
}

void ConnCore::destroy() {
  if (state == State::Done) return;
  if (!close_info) close_info = CloseInfo{CloseInfo::Cause::Error, 0, "connection ended"};
  state = State::Done;
  timer.cancel();
  for (auto& k : cids) {
    auto it = ep->cids.find(k);
    if (it != ep->cids.end() && it->second.get() == this) ep->cids.erase(it);
  }
  cids.clear();
  // The streams' waits first: once dropped, the connection no longer lists them.
  wake();
  drop_streams();
  auto self = shared_from_this();
  ep->conns.erase(self);
  std::erase(ep->dirty, self);
  std::erase(ep->accept_queue, self);
  release_state();
  ep->maybe_close_sockets();
}

void ConnCore::on_timer() {
  if (!open()) return;
  armed = UINT64_MAX;
  run_expiry();
}

void ConnCore::on_soon() {
  soon_posted = false;
  if (!open()) return;
  if (ngtcp2_conn_get_expiry(conn) > now_ts()) {
    // Still ahead: the timer takes it after all.
    soon_declined = true;
    rearm();
    soon_declined = false;
    return;
  }
  run_expiry();
}

void ConnCore::run_expiry() {
  auto now = now_ts();
  if (ngtcp2_conn_get_expiry(conn) <= now) {
    int rv = ngtcp2_conn_handle_expiry(conn, now);
    if (rv != 0) {
      fail(rv);
      return;
    }
  }
  flush();
}

// ---- Datagram sizes by what the path carried.

namespace {
// Probe timeouts in a row, with nothing acknowledged, that give large datagrams up on a path
// that has carried them for a while. One alone is often only a busy host (a receiver not
// scheduled for a few milliseconds); the transport's probes after it go at the large size too,
// so a path that stopped carrying them loses those as well and the second follows soon.
constexpr std::size_t LARGE_LOSS_PTOS = 2;
// Probes at the start: one more when the first is lost.
constexpr std::size_t FIRST_PROBES = 2;
// The wait before the probe after a first fall-back; each later one waits twice the last, up to
// the longest. A path that carries a lone large datagram but not a burst of them costs a
// fall-back per wait, not one per probe timeout.
constexpr ngtcp2_duration FIRST_PROBE_WAIT = 1 * NGTCP2_SECONDS;
constexpr ngtcp2_duration LONGEST_PROBE_WAIT = 60 * NGTCP2_SECONDS;
// A trial settles once this long has passed and this many large datagrams' worth of stream data
// was acknowledged since it began; the waits start again from the first then.
constexpr ngtcp2_duration TRIAL_SPAN = 1 * NGTCP2_SECONDS;
constexpr std::size_t TRIAL_DATAGRAMS = 32;

// A probe's filler. Read only, so it stays the zero page.
const std::array<std::uint8_t, 65536> probe_filler{};

bool lists_addr(const std::vector<TransportAddr>& addrs, const std::string& seen) {
  return std::any_of(addrs.begin(), addrs.end(), [&](const TransportAddr& a) {
    return a.kind == TransportAddr::Kind::Ip && a.text == seen;
  });
}

// Reads this user's endpoint records on the blocking pool: a peer that one of them lists, with
// its key and the very address the connection sees, is an endpoint of this host reached
// directly (a forwarder on the way would show its own address).
asio::awaitable<void> check_records(std::shared_ptr<ConnCore> c, EndpointId id, std::string seen) {
  std::vector<TransportAddr> addrs;
  try {
    addrs = co_await AddressLookup::find_async(id);
  } catch (const std::system_error&) {
    co_return;  // no pool thread: the probe decides alone
  }
  if (c->conn == nullptr || !c->open() || c->fallbacks > 0) co_return;
  if (c->large == ConnCore::Large::Verified || !lists_addr(addrs, seen)) co_return;
  c->use_payload(c->udp_large);
  c->large = ConnCore::Large::Verified;
  c->probe_due = false;
}
}  // namespace

void ConnCore::set_payloads(const TransportConfig& cfg) {
  udp_small = udp_payload_small(cfg);
  udp_large = udp_payload_inside(cfg, reinterpret_cast<const sockaddr*>(&remote));
  use_payload(udp_small);
}

void ConnCore::check_path() {
  path_check_due = false;
  if (udp_large == 0 || !peer_id || !open()) return;
  std::string seen = sockaddr_text(reinterpret_cast<const sockaddr*>(&remote));
  if (AddressLookup::published_here(*peer_id, seen)) {
    use_payload(udp_large);
    large = Large::Verified;
    return;
  }
  // Not one of ours, or one of this user's other processes: a probe finds out while the records
  // are read, and whichever answers first decides.
  probe_due = true;
  probes_left = FIRST_PROBES;
  large = Large::Probing;
  auto self = shared_from_this();
  EndpointId id = *peer_id;
  asio::co_spawn(ep->strand, check_records(self, id, seen), asio::detached);
}

bool ConnCore::send_probe(ngtcp2_tstamp ts) {
  if (!probe_due || probe_in_flight) return true;
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn);
  if (rp == nullptr) return true;
  const std::size_t size =
      static_cast<std::size_t>(std::min<std::uint64_t>(udp_large, rp->max_udp_payload_size));
  // The frame fills the datagram but for the packet's header (flags, connection id, a packet
  // number of up to 4 bytes), the frame's type and length, and the tag.
  const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn)->datalen + 4 + 1 + 4 + 16;
  if (rp->max_datagram_frame_size <= 5 || size <= udp_payload || size <= overhead + 1200) {
    probe_due = false;  // the peer takes no probe, or none larger than what we send
    return true;
  }
  const std::size_t filler = static_cast<std::size_t>(
      std::min<std::uint64_t>(size - overhead, rp->max_datagram_frame_size - 5));
  auto& buf = ep->txbuf;
  if (buf.size() < size) buf.resize(size);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_vec v{const_cast<std::uint8_t*>(probe_filler.data()), filler};
  int accepted = 0;
  auto n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf.data(), size, &accepted,
                                       NGTCP2_WRITE_DATAGRAM_FLAG_NONE, probe_seq + 1, &v, 1, ts);
  if (n < 0) {
    if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
      probe_due = false;
      return true;
    }
    fail(static_cast<int>(n));
    return false;
  }
  if (n == 0) return true;  // the congestion window or pacing: a later flush tries again
  std::vector<std::size_t> sizes{static_cast<std::size_t>(n)};
  if (ep->send_batch(*this, buf.data(), sizes) == 0)
    blocked_tx.emplace_back(buf.data(), buf.data() + n);
  // A packet that had something else to carry (it came due meanwhile) may have left the probe
  // out: a later flush tries again.
  if (accepted != 0) {
    ++probe_seq;
    probe_due = false;
    probe_in_flight = true;
    probe_bytes = static_cast<std::size_t>(n);
  }
  return true;
}

void ConnCore::on_probe_acked(std::uint64_t seq) {
  if (seq != probe_seq) return;
  probe_in_flight = false;
  if (large != Large::Probing || probe_bytes <= udp_payload) return;
  use_payload(probe_bytes);
  // On trial: the lone probe passed, a burst may not. The first loss of it falls back at once.
  large = Large::Trial;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  trial_start = now_ts();
  trial_recovery = cs.congestion_recovery_start_ts;
  trial_acked = acked_bytes;
}

void ConnCore::on_probe_lost(std::uint64_t seq) {
  if (seq != probe_seq || !probe_in_flight) return;
  probe_in_flight = false;
  if (probes_left > 0) --probes_left;
  if (probes_left > 0) {
    probe_due = true;
    return;
  }
  if (large != Large::Probing) return;
  // Lost at the start: the path never carried one, and the connection stays small. Lost after a
  // fall-back: the path did once, and the next probe waits twice as long.
  if (fallbacks == 0) {
    large = Large::Small;
    return;
  }
  probe_wait = std::clamp(2 * probe_wait, FIRST_PROBE_WAIT, LONGEST_PROBE_WAIT);
  probe_at = now_ts() + probe_wait;
  large = Large::Waiting;
}

void ConnCore::fall_back(ngtcp2_tstamp now) {
  // What follows (the transport's own probes, the data it declares lost) goes at the small
  // size, which every path carries.
  use_payload(udp_small);
  ++probe_seq;  // an earlier probe's late answer says nothing about the path now
  probe_in_flight = false;
  probe_due = false;
  ++fallbacks;
  probe_wait = probe_wait == 0 ? FIRST_PROBE_WAIT : std::min(2 * probe_wait, LONGEST_PROBE_WAIT);
  probe_at = now + probe_wait;
  large = Large::Waiting;
}

void ConnCore::watch_large_loss() {
  if (large == Large::Small || large == Large::Probing || large == Large::Verified) return;
  const ngtcp2_tstamp now = now_ts();
  if (large == Large::Waiting) {
    if (now < probe_at) return;
    // One probe of the large size tries again: acknowledged, the large size is on trial again;
    // lost, the wait doubles.
    large = Large::Probing;
    probe_due = true;
    probes_left = 1;
    return;
  }
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  if (large == Large::Trial) {
    // Anything declared lost while large datagrams are on trial. A probe timeout alone is no
    // loss (a busy host, a relay not scheduled): the two in a row below decide then.
    if (cs.congestion_recovery_start_ts != trial_recovery) {
      fall_back(now);
      return;
    }
    if (now - trial_start >= TRIAL_SPAN &&
        acked_bytes - trial_acked >= TRIAL_DATAGRAMS * udp_payload) {
      large = Large::Settled;
      probe_wait = 0;
    }
  }
  // Nothing acknowledged for two probe timeouts: the path may have stopped carrying them. (A
  // verified path never gets here: a timeout there is only a busy host.)
  if (cs.pto_count >= LARGE_LOSS_PTOS) fall_back(now);
}

bool ConnCore::resent_on_loss() {
  // The transport resends data before new data only when it was declared lost or a probe timeout
  // ran; a timeout alone is no loss on trial (see watch_large_loss).
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn, &cs);
  return cs.pto_count == 0;
}

void ConnCore::rearm() {
  if (!open()) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  // A timer already set to fire before `exp` stays: it wakes early, finds nothing due and sets
  // itself again then. Moving it for every packet would cost a system call each time.
  if (armed <= exp) return;
  auto now = now_ts();
  // An expiry a few microseconds ahead (the pacing of the next packet, an acknowledgement's
  // short delay) is not worth the timer's system calls: setting the kernel's timer, reading it
  // when it fires and setting it again cost more than the wait. The strand runs the connection
  // again once what is queued on it has run, which is mostly late enough; the timer takes the
  // expiry only when it still lies ahead then.
  if (!soon_declined && exp <= now + SOON_NS) {
    if (!soon_posted) {
      soon_posted = true;
      post_to(shared_from_this(), [self = shared_from_this()] { self->on_soon(); });
    }
    return;
  }
  armed = exp;
  auto delay = exp > now ? std::chrono::nanoseconds(exp - now) : std::chrono::nanoseconds(0);
  timer.expires_after(delay);
  timer.async_wait([self = shared_from_this(), exp](std::error_code ec) {
    if (ec || self->armed != exp) return;
    self->on_timer();
  });
}

// Writes every packet ngtcp2 will produce now, stream data first, in batches of datagrams.
void ConnCore::flush() {
  flush_packets();
}

namespace {

// The datagrams of one flush, written side by side into the endpoint's send buffer and sent a
// batch at a time; what the socket does not take waits in the connection's blocked queue, in order.
class TxBatch {
 public:
  // At most `batch` datagrams of at most `mtu` bytes each.
  TxBatch(ConnCore& c, std::vector<uint8_t>& buf, std::size_t mtu, std::size_t batch)
      : c_(c), buf_(buf), batch_(batch) {
    if (buf_.size() < batch_ * mtu) buf_.resize(batch_ * mtu);
    sizes_.reserve(batch_);
  }
  uint8_t* room() { return buf_.data() + used_; }
  // Notes a written datagram; true once the batch is full.
  bool add(std::size_t n) {
    sizes_.push_back(n);
    used_ += n;
    return sizes_.size() == batch_;
  }
  // Sends what was written; true when the socket took it all and nothing is left blocked.
  bool send_out() {
    if (sizes_.empty()) return true;
    const std::size_t count = sizes_.size();
    std::size_t n = c_.ep->send_batch(c_, buf_.data(), sizes_);
    if (n < count) {
      std::size_t off = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (i >= n) c_.blocked_tx.emplace_back(buf_.data() + off, buf_.data() + off + sizes_[i]);
        off += sizes_[i];
      }
    }
    sizes_.clear();
    used_ = 0;
    return n == count && c_.blocked_tx.empty();
  }

 private:
  ConnCore& c_;
  std::vector<uint8_t>& buf_;
  const std::size_t batch_;
  std::vector<std::size_t> sizes_;
  std::size_t used_ = 0;
};

// The stream's unsent bytes as the transport's vectors (at most 16), and the flags to write
// them with (the end of the stream when they reach it and it was asked for).
std::size_t gather_unsent(StreamCore& s, ngtcp2_vec (&vec)[16], uint32_t& flags) {
  ByteQueue::Piece pieces[16];
  const std::size_t nvec = s.tx.gather(static_cast<std::size_t>(s.tx_sent - s.tx_base), pieces, 16);
  uint64_t off = s.tx_sent;
  for (std::size_t i = 0; i < nvec; ++i) {
    vec[i].base = const_cast<uint8_t*>(pieces[i].data);
    vec[i].len = pieces[i].size;
    off += pieces[i].size;
  }
  if (s.fin_requested && off == s.tx_end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  return nvec;
}

// Whether a stream has nothing left to write, its end included.
bool all_written(const StreamCore& s) {
  return s.tx_sent == s.tx_end && (!s.fin_requested || s.fin_sent);
}

}  // namespace

bool ConnCore::resend_blocked() {
  std::size_t sent = 0;
  for (auto& d : blocked_tx) {
    std::vector<std::size_t> sizes{d.size()};
    if (ep->send_batch(*this, d.data(), sizes) == 0) break;
    ++sent;
  }
  blocked_tx.erase(blocked_tx.begin(), blocked_tx.begin() + static_cast<std::ptrdiff_t>(sent));
  return blocked_tx.empty();
}

std::size_t ConnCore::flush_datagram_size() const {
  // The handshake goes in small datagrams: ngtcp2 pads the datagrams that carry Initial packets
  // to the whole buffer it is given, and the padding counts as bytes in flight and paces the
  // packets after it. Handshakes at 32 KiB took 5 ms on loopback instead of 2.
  return ngtcp2_conn_get_handshake_completed(conn) != 0
             ? udp_payload
             : std::min(udp_payload, HANDSHAKE_UDP_PAYLOAD);
}

StreamCore* ConnCore::next_stream_to_send() {
  // The front of the send queue, which holds it; no reference is taken per packet.
  while (!send_queue.empty()) {
    auto& f = send_queue.front();
    bool has = !f->closed && !f->tx_reset && !f->tx_stopped &&
               (f->tx_sent < f->tx_end || (f->fin_requested && !f->fin_sent));
    if (has) return f.get();
    f->queued = false;
    send_queue.pop_front();
  }
  return nullptr;
}

bool ConnCore::set_aside_stream(StreamCore* s, ngtcp2_ssize err) {
  if (err != NGTCP2_ERR_STREAM_DATA_BLOCKED && err != NGTCP2_ERR_STREAM_SHUT_WR &&
      err != NGTCP2_ERR_STREAM_NOT_FOUND)
    return false;
  if (!s) return true;
  auto held = std::move(send_queue.front());
  send_queue.pop_front();
  held->queued = false;
  // Out of credit, of the stream's or the connection's: the next packets from the peer may bring
  // more. Only the stream's own credit has a callback of its own.
  if (err == NGTCP2_ERR_STREAM_SHUT_WR && !held->tx_reset && !held->tx_stopped) {
    // Not our doing: the peer stopped reading. Writers waiting for room fail now.
    held->tx_stopped = true;
    wake_stream(*held);
  }
  if (err == NGTCP2_ERR_STREAM_DATA_BLOCKED) flow_blocked.push_back(std::move(held));
  return true;
}

void ConnCore::flush_packets() {
  if (!open()) return;
  auto keep = shared_from_this();
  if (!blocked_tx.empty() && !resend_blocked()) return;
  if (path_check_due && ngtcp2_conn_get_handshake_completed(conn) != 0) check_path();
  if (large != Large::Small && large != Large::Verified) watch_large_loss();
  std::size_t mtu = flush_datagram_size();
  TxBatch tx(*this, ep->txbuf, mtu, std::clamp<std::size_t>(TX_BATCH_BYTES / mtu, 1, BATCH));
  std::size_t fresh = 0;  // new stream bytes in the packet being written
  auto ts = now_ts();
  // Written by the transport for every packet (we send on the connection's one path anyway).
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  for (;;) {
    StreamCore* s = next_stream_to_send();
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    const int64_t sid = s ? s->id : -1;
    if (s) nvec = gather_unsent(*s, vec, flags);
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, tx.room(), mtu, &datalen, flags, sid,
                                       nvec > 0 ? vec : nullptr, nvec, ts);
    if (s && datalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(datalen);
      fresh += static_cast<std::size_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->tx_sent == s->tx_end)
        s->fin_sent = true;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) {
      // The packet has room left: rotate so other streams share it, then go on filling.
      if (s && all_written(*s)) {
        s->queued = false;
        send_queue.pop_front();
      }
      continue;
    }
    if (n < 0 && set_aside_stream(s, n)) continue;
    if (n < 0) {
      tx.send_out();
      fail(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (large == Large::Trial && len > fresh + udp_small && resent_on_loss()) {
      // What this packet carries besides new data was declared lost: the trial ends now, and
      // what follows (the rest of what was lost among it) goes at the small size.
      fall_back(ts);
      mtu = flush_datagram_size();
    }
    fresh = 0;
    if (tx.add(len) && !tx.send_out()) break;
  }
  tx.send_out();
  // A probe goes once everything else has gone at the current size, so the datagram of its size
  // carries the probe alone and nothing else (no data the path might lose with it).
  if (probe_due && blocked_tx.empty() && ngtcp2_conn_get_handshake_completed(conn) != 0) {
    if (!send_probe(ts)) return;
  }
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  rearm();
}

}  // namespace qor::net::detail

namespace qor::net {
std::size_t live_connection_states() {
  return detail::live_states.load(std::memory_order_relaxed);
}

std::size_t waits_woken() {
  return detail::woken_waits.load(std::memory_order_relaxed);
}
}  // namespace qor::net
