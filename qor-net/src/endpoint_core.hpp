#pragma once
// What the endpoint's sources share: the state of endpoints, connections and streams, and the
// strand helpers. Every piece of state of one endpoint (its sockets, connection-id table,
// connections, streams, timers) lives on one strand, so ngtcp2 (single-threaded by design) is
// only ever entered from that strand. Callers' coroutines run anywhere on the runtime; each
// operation hops onto the strand for its duration and waits there on timers that a state change
// cancels.

#include <netinet/in.h>
#include <sys/socket.h>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel.hpp>

#include "byte_queue.hpp"
#include "endpoint_tokens.hpp"
#include "qor/net/endpoint.hpp"
#include "qor/net/lookup.hpp"
#include "strand_hop.hpp"

namespace qor::net::detail {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;

inline constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
inline constexpr std::size_t CID_LEN = 16;
// Datagrams per send: three segmented sends of the most segments one carries (44 of a 1500-byte
// path), so each of them goes out full.
inline constexpr std::size_t BATCH = 132;
inline constexpr std::size_t RX_SLOT = 65536;  // one coalesced (GRO) datagram or a plain one
// Bytes of datagrams one flush lays out before sending them (at most BATCH datagrams).
inline constexpr std::size_t TX_BATCH_BYTES = 512u << 10;
inline constexpr std::size_t MAX_GSO_BYTES = 65000;
// The datagram payload of the handshake, whatever the path.
inline constexpr std::size_t HANDSHAKE_UDP_PAYLOAD = 1452;
inline constexpr std::size_t RX_BATCH = 16;
// How long one turn of the strand goes on setting up new connections (each a handshake's
// cryptography) once it has set up one: whatever waits on the strand (an accept, a proof's
// stream, a timer, the next datagrams) waits behind one turn, and a flood of Initials must not
// make that turn tens of ms long. Initials waiting for their turn: at most SETUPS_PER_SOURCE from
// one source (its /24 or /56), SETUPS_MAX and SETUPS_MAX_BYTES in all, each a copy of its
// datagram.
inline constexpr auto RX_TURN_BUDGET = std::chrono::microseconds(150);
inline constexpr std::size_t SETUPS_PER_SOURCE = 4;
inline constexpr std::size_t SETUPS_MAX = 64;
inline constexpr std::size_t SETUPS_MAX_BYTES = 128u << 10;
inline constexpr std::size_t MAX_PENDING_INCOMING = 64;
// Room beyond both caps on new connections (those not yet taken, those in their handshake) that
// only senders of a valid return token use: an outsiders' flood that fills the caps, which every
// Initial beyond them is dropped against unanswered, never drops a member coming back.
inline constexpr std::size_t RETURNING_HANDSHAKES = 16;
// How long a Retry token brings its sender back: a sender that reads our datagrams answers a
// Retry within a round trip.
inline constexpr auto RETRY_TOKEN_LIFETIME = std::chrono::seconds(10);
// What a Retry token carries after the transport's own: when we sent it and a 16-byte tag.
inline constexpr std::size_t RETRY_STAMP_LEN = 8 + 16;
inline constexpr auto DIAL_STAGGER = std::chrono::milliseconds(250);

using Strand = asio::strand<asio::any_io_executor>;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline IoError err(IoKind k, std::string text) {
  return IoError::make(k, std::move(text));
}

std::string sockaddr_text(const sockaddr* sa);
// "1.2.3.4:5" or "[::1]:5" into a socket address.
std::optional<std::pair<sockaddr_storage, socklen_t>> parse_socket_addr(const std::string& text);

// Waits woken so far in this process (see waits_woken()).
extern std::atomic<std::size_t> woken_waits;

// Waiters on the strand; wake_all ends every wait. A plain wait is woken by a message on a channel
// of its own, which queues the waiter on the strand behind the handler that woke it, so the thread
// that processed the packets runs it next. A timer's cancel would hand the completion to an idle
// worker instead: a system call and a cross-CPU wake-up for every batch of packets. Only a wait
// with a deadline waits on a timer, which the wake-up cancels.
struct WaitList {
  struct Waiter {
    explicit Waiter(const Strand& s) : signal(std::in_place, s, 1) {}
    Waiter(const Strand& s, std::chrono::steady_clock::time_point deadline)
        : timer(std::in_place, s, deadline) {}
    std::optional<asio::experimental::channel<void(std::error_code, bool)>> signal;
    std::optional<asio::steady_timer> timer;
    bool queued = true;
    std::list<Waiter*>::iterator it;
    void wake() {
      queued = false;
      woken_waits.fetch_add(1, std::memory_order_relaxed);
      if (signal) {
        (void)signal->try_send(std::error_code{}, true);
      } else {
        timer->cancel();
      }
    }
  };
  std::list<Waiter*> waiters;
  void wake_all() {
    auto all = std::move(waiters);
    waiters.clear();
    for (auto* w : all) w->wake();
  }
};

// Suspends until the next wake-up; false when the caller's operation was cancelled instead.
asio::awaitable<bool> wait_on(WaitList& wl, const Strand& s);

enum class WaitEnd { Woken, Deadline, Cancelled };

// Like wait_on, but also ends at `deadline`.
asio::awaitable<WaitEnd> wait_until(WaitList& wl, const Strand& s,
                                    std::chrono::steady_clock::time_point deadline);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// What an operation yields when the runtime drops it before it finishes.
template <class T>
T abandoned() {
  if constexpr (std::is_same_v<T, CloseInfo>) {
    return CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "wait abandoned"};
  } else if constexpr (is_optional<T>::value) {
    return std::nullopt;
  } else if constexpr (!requires { typename T::error_type; }) {
    return T{};  // a list: nothing in it
  } else if constexpr (std::is_same_v<typename T::error_type, EndpointError>) {
    return T(std::unexpected(EndpointError(EndpointError::Kind::Connect,
                                           err(IoKind::Interrupted, "operation abandoned"))));
  } else {
    return T(std::unexpected(err(IoKind::Interrupted, "operation abandoned")));
  }
}

// Runs `op` on the strand and hands its result back to the caller's executor. Coroutines here
// take no class-type arguments by value from temporaries: GCC 12 destroys such arguments twice.
template <class T>
asio::awaitable<T> on_strand(const Strand& s, asio::awaitable<T> op) {
  auto [e, v] = co_await spawn_on_strand(s, std::move(op));
  // A caller whose wait was cut short (a time-out, an abort) unwinds here: nothing after it runs.
  co_await unwind_if_cancelled();
  if (e) co_return abandoned<T>();
  co_return std::move(v);
}

// What the two libraries free with one connection's state, as the trimmer is told: the rough
// share of ngtcp2's and GnuTLS's in the about 200 KiB a connection keeps. The libraries allocate
// through the heap and say nothing of it; the figure only has to add up to a trim.
inline constexpr std::size_t QUIC_STATE_FREED = 96 * 1024;
inline constexpr std::size_t TLS_STATE_FREED = 32 * 1024;

struct StreamCore {
  ~StreamCore();
  std::shared_ptr<ConnCore> conn;
  std::int64_t id = -1;
  // Receiving side: data in arrival order, not yet handed to the reader.
  ByteQueue rx;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_dropped = false;
  // Sending side: bytes kept until acknowledged (ngtcp2 does not copy them). The strand alone
  // changes these; the atomic ones are also read by offers from other threads.
  ByteQueue tx;
  std::atomic<std::uint64_t> tx_base{0};  // stream offset of the first byte in tx
  std::uint64_t tx_sent = 0;              // offset handed to ngtcp2
  std::uint64_t tx_end = 0;               // offset after the last byte written
  std::atomic<bool> fin_requested{false};
  bool fin_sent = false;
  std::atomic<bool> tx_reset{false};
  // The peer asked us to stop sending (the transport has shut our sending side for it). The
  // transport reports no code for it; its own stop-sending callback is about our reading side.
  std::atomic<bool> tx_stopped{false};
  bool tx_dropped = false;
  bool queued = false;              // in the connection's send queue
  std::atomic<bool> closed{false};  // ngtcp2 is done with it
  // Bytes another thread handed over without waiting for the strand (SendStream::offer_shared),
  // in order; the strand appends them to `tx` before anything written after them.
  // `accepted_end` is the stream offset after the last byte taken either way: `tx_end` plus
  // what waits here.
  std::mutex offer_mu;
  std::vector<SharedBytes> offered;  // under offer_mu
  bool offer_posted = false;         // under offer_mu: a visit of the strand is on its way
  std::atomic<std::uint64_t> accepted_end{0};
  // The application has taken the end of the incoming side (a read saw the finish or the
  // reset) or let the receiving half go. Only then does a stream the peer opened give its place
  // back, so the peer's stream limit bounds its streams that we have not finished with.
  bool end_taken = false;
  // Its own readers and writers. A packet wakes only the streams it carried something for: with
  // one list for the whole connection, every waiting reader of every idle stream woke, looked
  // and waited again at each packet of a busy one.
  WaitList waiters;
};

struct EndpointCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { Handshaking, Established, Closing, Draining, Done };

  ConnCore(std::shared_ptr<EndpointCore> e, const Strand& s) : ep(std::move(e)), timer(s) {}
  ~ConnCore();
  // Counts a connection whose QUIC state was just created.
  void adopt_state();
  // Frees the QUIC and TLS state; a closed connection needs neither, whoever still holds it.
  void release_state();
  // An incoming connection counted among the endpoint's handshakes until its handshake
  // completes or its state is freed.
  bool counted_handshake = false;
  void uncount_handshake();

  std::shared_ptr<EndpointCore> ep;
  bool server = false;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::size_t sock = 0;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  // Datagram sizes. `udp_payload` is what this connection sends at most now (the peer's own
  // limit applies too): the small size of any path until this path has shown that it carries
  // more. `udp_large` is what a path inside this host may carry (0 for other paths, which never
  // try more): it is used once the peer proves to be one of this host's live endpoints at the
  // very address we see, or once a probe of that size is acknowledged, and given up again when
  // packets stop being acknowledged.
  std::size_t udp_payload = 1452;
  std::size_t udp_small = 1452;
  std::size_t udp_large = 0;
  // The same as udp_payload, for readers off the strand.
  std::atomic<std::size_t> udp_payload_seen{1452};
  bool path_check_due = false;   // the handshake completed: look at the path once
  bool probe_due = false;        // a probe waits for room to be sent
  bool probe_in_flight = false;  // sent, neither acknowledged nor lost yet
  std::size_t probe_bytes = 0;   // the size of the datagram that carried it
  std::uint64_t probe_seq = 0;   // the id of the latest probe
  std::size_t probes_left = 0;   // probes a lost one may be followed by
  // Where the path stands with large datagrams.
  enum class Large {
    Small,     // the small size, and no probe to come
    Probing,   // a probe is due or in flight
    Trial,     // a probe was acknowledged: large datagrams on trial, the first loss ends them
    Settled,   // large datagrams carried acknowledged data for a while
    Verified,  // the peer is this host's endpoint at the very address: loopback carries them
    Waiting,   // fell back: the next probe goes at `probe_at`
  };
  Large large = Large::Small;
  ngtcp2_duration probe_wait = 0;    // the wait after the latest fall-back (0: none since settled)
  ngtcp2_tstamp probe_at = 0;        // Waiting: when the next probe goes
  ngtcp2_tstamp trial_start = 0;     // Trial: when it began,
  ngtcp2_tstamp trial_recovery = 0;  // the transport's latest congestion recovery then,
  std::uint64_t trial_acked = 0;     // and the stream bytes acknowledged by then
  std::uint64_t acked_bytes = 0;     // stream bytes the peer acknowledged
  // Times large datagrams were given up, for readers off the strand too.
  std::atomic<std::size_t> fallbacks{0};
  // Picks the sizes for the path to `remote` (set first).
  void set_payloads(const TransportConfig& cfg);
  // The most this connection may ever send and advertises it takes.
  std::size_t udp_ceiling() const { return udp_large != 0 ? udp_large : udp_small; }
  void use_payload(std::size_t n) {
    udp_payload = n;
    udp_payload_seen.store(n, std::memory_order_relaxed);
  }
  // Looks at the path once the peer is known: this host's own endpoint, or a probe.
  void check_path();
  // Sends the probe when one is due; false when the connection failed meanwhile.
  bool send_probe(ngtcp2_tstamp ts);
  void on_probe_acked(std::uint64_t seq);
  void on_probe_lost(std::uint64_t seq);
  // After the transport's timers ran or packets came: gives large datagrams up when they went
  // unanswered (or, on trial, lost), settles a trial that carried data, and starts the probe
  // that a wait after a fall-back was for.
  void watch_large_loss();
  // Back to the small size; the next probe after twice the last wait (at most a minute).
  void fall_back(ngtcp2_tstamp now);
  // A packet that carried resent data: whether the data was declared lost (no probe timeout ran).
  bool resent_on_loss();
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  // An expiry this close is run from the strand's queue instead of the timer (see rearm).
  static constexpr ngtcp2_tstamp SOON_NS = 20 * NGTCP2_MICROSECONDS;
  bool soon_posted = false;    // a run from the strand's queue is pending
  bool soon_declined = false;  // that run found the expiry still ahead: the timer takes it
  // Changed on the strand only; an offer from another thread reads it.
  std::atomic<State> state{State::Handshaking};
  std::optional<EndpointId> expected_peer;  // dialer: the id it dialled
  std::optional<EndpointId> peer_id;
  std::string offered_alpn;
  std::string alpn;
  std::string fail_text;  // why our side refused the handshake
  std::optional<CloseInfo> close_info;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_streams;
  std::deque<std::shared_ptr<StreamCore>> send_queue;
  // Streams that had data but no credit when last tried; queued again when packets arrive.
  std::vector<std::shared_ptr<StreamCore>> flow_blocked;
  WaitList waiters;
  WaitList* dial_waiters = nullptr;  // a dial racing this attempt against others
  Bytes close_pkt;
  std::vector<std::string> cids;
  std::size_t pending_conn_credit = 0;
  // Whether the peer has the transport's full stream limit and window, or only what an
  // unadmitted peer gets.
  bool admitted = true;
  std::atomic<bool> path_open{true};
  std::vector<Bytes> blocked_tx;  // datagrams the socket refused for now
  bool app_held = false;          // a Connection handle or Incoming exists
  // What an incoming connection has shown so far and its round trip, for readers off the strand
  // (a ConnCloser::Stage and nanoseconds), and where it came from (set before it is queued).
  std::atomic<std::uint8_t> stage{0};
  std::atomic<std::int64_t> stage_at{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<std::int64_t> rtt_ns{0};
  std::string source;
  // Server: what a valid return token in its first Initial showed (set before it is queued).
  // Dialler: the token its Initial carries, kept for as long as the transport may read it.
  std::optional<ReturnPass> returning;
  Bytes initial_token;
  // The round trip as it stood when the current stage began (the Retry's for the first stage of
  // a sender that answered one), and the time this side's application spent waiting on the peer
  // (for its streams, its bytes, its acknowledgements) while it was not yet admitted: what a
  // host counts against a stage after the handshake, so that its own work (a lookup, a queue)
  // never does. Under `progress_mu`, read off the strand.
  mutable std::mutex progress_mu;
  std::int64_t stage_rtt_ns = 0;
  std::int64_t waited_ns = 0;        // completed waits
  std::int64_t wait_since_ns = 0;    // the current wait's start; 0 when none
  std::int64_t stage_waited_ns = 0;  // `waited_ns` (and the current wait) when the stage began
  int peer_waiters = 0;              // on the strand
  // How long datagrams waited for us in the socket lately (the endpoint's figure, read when a
  // stage begins), and that figure as the current stage began: the host's own queue, which a
  // host adds to the stage's allowance rather than count it against the peer.
  const std::atomic<std::int64_t>* host_lag = nullptr;
  std::int64_t stage_lag_ns = 0;
  std::int64_t waited_now(std::int64_t now) const {
    return waited_ns + (wait_since_ns != 0 ? now - wait_since_ns : 0);
  }
  // Moves `stage` forward to `s`; never back.
  void reach(ConnCloser::Stage s) {
    auto v = static_cast<std::uint8_t>(s);
    if (stage.load(std::memory_order_relaxed) >= v) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::lock_guard lk(progress_mu);
    stage_rtt_ns = rtt_ns.load(std::memory_order_relaxed);
    stage_waited_ns = waited_now(now);
    stage_lag_ns = host_lag != nullptr ? host_lag->load(std::memory_order_relaxed) : 0;
    stage_at.store(now, std::memory_order_relaxed);
    stage.store(v, std::memory_order_release);
  }
  // The application begins or ends a wait on the peer (counted while unadmitted only).
  void begin_peer_wait();
  void end_peer_wait();
  // After packets came in: the stage and round trip the transport shows now.
  void note_progress();

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }
  bool open() const { return state == State::Handshaking || state == State::Established; }
  // The connection's state changed (handshake, close, end): every wait on it and on its streams
  // looks again.
  void wake() {
    wake_connection();
    for (auto& [id, s] : streams) s->waiters.wake_all();
  }
  // Only the waits on the connection itself (a handshake, an open or accept of a stream, its
  // close), for events no stream's reader or writer waits for.
  void wake_connection() {
    waiters.wake_all();
    if (dial_waiters != nullptr) dial_waiters->wake_all();
  }
  // A stream's events (data in, data acknowledged, its end): its own waits look again. A woken
  // wait runs from the strand's queue, behind the handler at hand, so the events of a batch of
  // packets wake it once.
  static void wake_stream(StreamCore& s) { s.waiters.wake_all(); }
  bool dirty = false;  // in the endpoint's list of connections to flush

  // A datagram that arrived at `ts` (the time its batch was read).
  void on_datagram(const uint8_t* data, std::size_t len, ngtcp2_tstamp ts);
  void on_timer();
  // The run from the strand's queue of an expiry that was close (see rearm).
  void on_soon();
  // Handles whatever expired and flushes.
  void run_expiry();
  void flush();
  void flush_packets();
  // The steps of a flush: datagrams the socket refused earlier go first (true when all went);
  // the datagram size for now; the stream to write next; a stream the transport cannot write to
  // now set aside (false: the error is the connection's).
  bool resend_blocked();
  std::size_t flush_datagram_size() const;
  StreamCore* next_stream_to_send();
  bool set_aside_stream(StreamCore* s, ngtcp2_ssize err);
  void rearm();
  void fail(int liberr);
  void close_local(std::uint64_t code, std::string_view reason, CloseInfo::Cause cause);
  // A refusal for want of room that the peer can read in its handshake too.
  void refuse(std::string_view reason);
  void enter_drain();
  void enter_closing(const ngtcp2_connection_close_error& ce, CloseInfo info);
  // Forgets the connection three probe timeouts from now (`pto` read before the state went).
  void forget_later(ngtcp2_duration pto);
  // A closing or draining connection that never completed its handshake as the server needs
  // its QUIC and TLS state no more: its close packet answers whatever still comes.
  void shed_unhandshaked_state();
  void finish_close(CloseInfo info);
  void destroy();
  // Lets the streams go (they hold the connection back) with whatever they had left to send.
  void drop_streams();
  void after_ngtcp2();
  void enqueue(const std::shared_ptr<StreamCore>& s) {
    if (!s->queued) {
      s->queued = true;
      send_queue.push_back(s);
    }
  }
  std::shared_ptr<StreamCore> new_stream(std::int64_t id);
  IoError closed_error() const {
    return err(IoKind::ConnectionAborted, close_info ? close_info->message() : "connection closed");
  }
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  struct Sock {
    explicit Sock(const Strand& s) : s(s) {}
    asio::ip::udp::socket s;
    sockaddr_storage local{};
    socklen_t local_len = 0;
    bool wildcard = false;
    bool write_waiting = false;
    bool gso = true;
    bool gro = false;
  };

  // The strand reschedules itself as a continuation of the thread that ran it: what a batch of
  // packets wakes (readers, writers) runs next on that thread, not on a worker woken for it.
  explicit EndpointCore(asio::any_io_executor ex)
      : strand(asio::make_strand(asio::prefer(ex, asio::execution::relationship.continuation))) {}
  ~EndpointCore() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
    if (prio != nullptr) gnutls_priority_deinit(prio);
  }

  Strand strand;
  SecretKey secret{};
  EndpointId id{};
  std::optional<EndpointId> foreign_key;
  bool forge_signature = false;
  std::vector<std::string> protocols;
  std::shared_ptr<const TransportConfig> cfg;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t prio = nullptr;
  std::vector<std::unique_ptr<Sock>> socks;
  std::map<std::string, std::shared_ptr<ConnCore>, std::less<>> cids;  // looked up by string_view
  std::set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  bool admit_explicitly = false;
  // Stream states of this endpoint's connections still allocated, whoever holds them.
  std::atomic<std::size_t> stream_states{0};
  // Incoming connections holding QUIC and TLS state whose handshake has not completed (written
  // on the strand, read anywhere).
  std::atomic<std::size_t> incoming_handshakes{0};
  // How long received datagrams waited in the socket before we read them (the kernel's receive
  // time against ours): a recent figure that rises at once with the delay and falls back an
  // eighth of the way at each batch read. Written on the strand, read anywhere.
  std::atomic<std::int64_t> rx_lag_ns{0};
  void note_rx_lag(std::int64_t lag);
  // A wait in the socket beyond this says a clock was stepped, not how long we took.
  static constexpr std::int64_t MAX_RX_WAIT_NS = 10'000'000'000;
  WaitList accept_waiters;
  // Whether a new sender must show that it reads our datagrams first (a Retry and its token),
  // and the key its tokens are sealed with (this endpoint's alone, fresh at every bind).
  std::function<bool()> validate_senders;
  std::array<std::uint8_t, 32> retry_secret{};
  // Return tokens: the seal of those this endpoint hands out, and those it was handed.
  ReturnSeal return_seal;
  ReturnTokens return_tokens;
  bool closing = false;
  bool sockets_closed = false;
  // This endpoint's entry in the lookup by id, shared with the publishing job on the blocking
  // pool: a close while that job runs makes the job withdraw what it published.
  struct LookupEntry {
    std::mutex mu;
    std::uint64_t token = 0;
    bool withdrawn = false;
  };
  std::shared_ptr<LookupEntry> lookup = std::make_shared<LookupEntry>();
  // Publishes `addr` on the blocking pool (the record file is never written on a worker). The
  // address is copied before the first suspension.
  asio::awaitable<void> publish(const EndpointAddr& addr);
  // Withdraws the entry at once on a thread outside the runtime; on a runtime worker the record
  // file work goes to the blocking pool instead.
  void withdraw();
  // Peer keys already found to be valid Ed25519 points, the latest few: the check costs more than
  // the handshake's signature check, and the same peers dial again and again. A key's validity
  // depends on its bytes alone. Used on the strand only.
  static constexpr std::size_t VALID_KEYS = 16;
  std::array<EndpointId, VALID_KEYS> valid_keys{};
  std::size_t valid_keys_count = 0;
  std::size_t valid_keys_next = 0;
  bool key_known_valid(const EndpointId& k) const {
    return std::find(valid_keys.begin(), valid_keys.begin() + valid_keys_count, k) !=
           valid_keys.begin() + valid_keys_count;
  }
  void remember_valid_key(const EndpointId& k) {
    valid_keys[valid_keys_next] = k;
    valid_keys_next = (valid_keys_next + 1) % VALID_KEYS;
    valid_keys_count = std::min(valid_keys_count + 1, VALID_KEYS);
  }
  // Scratch buffers of this endpoint, used on its strand only.
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(RX_BATCH * RX_SLOT);
  std::vector<uint8_t> txbuf;
  // Connections that took packets in this batch (each once: its `dirty` is set), flushed after it.
  std::vector<std::shared_ptr<ConnCore>> dirty;
  std::vector<std::shared_ptr<ConnCore>> flushing;

  asio::awaitable<void> recv_loop(std::size_t idx);
  // Reads and dispatches what the socket holds now, a bounded batch; false when it held nothing.
  bool read_batch(std::size_t idx);
  // An Initial that would set up a connection, waiting for its turn; the sources take turns.
  struct PendingSetup {
    std::size_t idx = 0;
    sockaddr_storage from{};
    socklen_t fromlen = 0;
    std::vector<uint8_t> bytes;
    std::optional<ngtcp2_cid> retried;  // the id it began with, when it came back from a Retry
    std::uint64_t seq = 0;              // when it came, among all that waited
    std::chrono::nanoseconds retry_rtt{
        0};                               // its round trip through our Retry, when it answered one
    std::optional<ReturnPass> returning;  // what a valid return token in it showed
  };
  std::unordered_map<std::string, std::deque<PendingSetup>> setups;
  std::deque<std::string> setup_turns;  // sources with setups waiting, the next first
  std::size_t setups_waiting = 0;
  std::size_t setups_bytes = 0;
  std::uint64_t setup_seq = 0;
  void queue_setup(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                   const uint8_t* data, std::size_t len, const std::optional<ngtcp2_cid>& retried,
                   std::chrono::nanoseconds retry_rtt, const std::optional<ReturnPass>& returning);
  // Sets up waiting connections in turn until the turn begun at `turn_start` has spent
  // RX_TURN_BUDGET, at least one.
  void run_setups(std::chrono::steady_clock::time_point turn_start);
  void set_up(const PendingSetup& p);
  void clear_setups();
  // `ts`: when the batch was read; `arrived`: when this datagram reached the socket.
  void handle_datagram(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                       const uint8_t* data, std::size_t len, ngtcp2_tstamp ts,
                       ngtcp2_tstamp arrived);
  // The connection a datagram's destination id names, if any. A batch mostly carries one
  // connection's packets: the last one found is asked first, without a lookup or a reference
  // count taken per packet. It is held until the end of the batch at most.
  ConnCore* conn_for(std::string_view dcid);
  std::shared_ptr<ConnCore> rx_conn;
  std::string rx_cid;
  std::shared_ptr<ConnCore> accept_new(std::size_t idx, const sockaddr_storage& from,
                                       socklen_t fromlen, const ngtcp2_pkt_hd& hd,
                                       const ngtcp2_cid* retried_dcid,
                                       std::chrono::nanoseconds retry_rtt);
  // When the Retry that carried `token` was sent, if the token is one of ours whole.
  std::optional<ngtcp2_tstamp> retry_token_sent_at(const std::uint8_t* token,
                                                   std::size_t len) const;
  // True when a new sender must come back with a Retry token before it gets a connection.
  // No room for another new connection: `returning` for a return token's sender, `queued`
  // setups waiting besides those in their handshake.
  bool full_for_new(bool returning, std::size_t queued) const;
  bool must_validate() const;
  // Answers an Initial without a token with a Retry; keeps nothing.
  void send_retry(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                  const ngtcp2_pkt_hd& hd);
  // Sends datagrams of `size` bytes each (the last may be shorter); returns how many went out.
  std::size_t send_batch(ConnCore& c, const uint8_t* buf, const std::vector<std::size_t>& sizes);
  void wait_writable(std::size_t idx);
  void close_all();
  // Lets every connection go, with its QUIC state, without a word to the peers: for a runtime
  // that ends before the close it was asked for ran (its workers are gone, nothing else runs).
  void drop_all();
  void maybe_close_sockets();
  IoResult<void> setup_tls();
  IoResult<void> setup_session(ConnCore& c);
};

// The order to close an endpoint, queued on its strand. Until it runs, the endpoint and its
// connections hold each other; a runtime that ends first destroys the order unrun, and the order
// then lets the connections go itself, so nothing it was asked to close outlives the runtime.
class CloseOrder {
 public:
  explicit CloseOrder(std::shared_ptr<EndpointCore> e) : e_(std::move(e)) {}
  CloseOrder(CloseOrder&&) noexcept = default;
  CloseOrder& operator=(CloseOrder&&) = delete;
  ~CloseOrder() {
    if (e_) e_->drop_all();
  }
  void operator()() { std::exchange(e_, nullptr)->close_all(); }

 private:
  std::shared_ptr<EndpointCore> e_;
};

// The transport's callbacks, settings and parameters (endpoint_callbacks.cpp).
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg, std::size_t udp_payload);
// `probes`: the peer may send DATAGRAM frames, which we take as path probes and drop.
// `admitted`: the peer gets the configured stream limit and window at once, else only what an
// unadmitted peer gets.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg, std::size_t udp_payload,
                 bool probes, bool admitted);
// What an unadmitted peer gets under `cfg`, and what admission adds.
std::uint64_t unadmitted_streams(const TransportConfig& cfg);
std::uint64_t unadmitted_window(const TransportConfig& cfg);
// Datagram payloads (endpoint_sockets.cpp): the size of every path; the size a path to `peer`
// inside this host (a loopback address or one of this host's own) may carry, 0 for other paths or
// when it is no larger; and the larger of the two.
std::size_t udp_payload_small(const TransportConfig& cfg);
std::size_t udp_payload_inside(const TransportConfig& cfg, const sockaddr* peer);
std::size_t udp_payload_for(const TransportConfig& cfg, const sockaddr* peer);
// Checks the peer's raw public key during the TLS handshake.
int verify_peer_cb(gnutls_session_t session);
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref);

// Binds the sockets and starts the receive loops (endpoint_sockets.cpp).
asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_impl(BindOptions opts);

// The application has taken the stream's end: a stream the peer opened gives its place back.
void take_end(StreamCore& s);

// Stream operations on the strand (endpoint_streams.cpp).
asio::awaitable<IoResult<BiStream>> open_bi_impl(std::shared_ptr<ConnCore> c);
asio::awaitable<IoResult<BiStream>> accept_bi_impl(std::shared_ptr<ConnCore> c);

// Marks the application's wait on the peer for as long as it lives (on the strand).
class PeerWait {
 public:
  explicit PeerWait(ConnCore& c) : c_(c) { c_.begin_peer_wait(); }
  PeerWait(const PeerWait&) = delete;
  PeerWait& operator=(const PeerWait&) = delete;
  ~PeerWait() { c_.end_peer_wait(); }

 private:
  ConnCore& c_;
};

template <class F>
void post_to(const std::shared_ptr<ConnCore>& c, F f) {
  asio::post(c->ep->strand, std::move(f));
}

}  // namespace qor::net::detail
