// The QUIC endpoint on ngtcp2 + GnuTLS over UDP sockets driven by Asio.
//
// Every piece of state of one endpoint (its sockets, connection-id table, connections, streams,
// timers) lives on one strand, so ngtcp2 (single-threaded by design) is only ever entered from
// that strand. Callers' coroutines run anywhere on the runtime; each operation hops onto the
// strand for its duration and waits there on timers that a state change cancels. Datagrams go
// out in batches (sendmmsg) and come in in batches (recvmmsg): one system call per datagram is
// far too slow for bulk transfers.

#include "qor/net/endpoint.hpp"

// GCC 12 with the sanitizers at -O2 reports the optional Incoming of the accept path as maybe
// uninitialized inside shared_ptr's code; it is always constructed before use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <set>

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "qor/net/lookup.hpp"

namespace qor::net {

using platform::io_fail;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace detail {

namespace {
constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t CID_LEN = 16;
constexpr std::size_t BATCH = 64;
constexpr std::size_t RX_SLOT = 65536;  // one coalesced (GRO) datagram or a plain one
constexpr std::size_t RX_BATCH = 16;
constexpr std::size_t MAX_PENDING_INCOMING = 64;
constexpr auto DIAL_STAGGER = std::chrono::milliseconds(250);

using Strand = asio::strand<asio::any_io_executor>;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

IoError err(IoKind k, std::string text) {
  return IoError::make(k, std::move(text));
}

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
}

// "1.2.3.4:5" or "[::1]:5" into a socket address.
std::optional<std::pair<sockaddr_storage, socklen_t>> parse_socket_addr(const std::string& text) {
  sockaddr_storage ss{};
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (end == text.c_str() + colon + 1 || *end != '\0' || port < 0 || port > 65535)
    return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) != 1)
      return std::nullopt;
    return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in6)));
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return std::nullopt;
  return std::make_pair(ss, static_cast<socklen_t>(sizeof(sockaddr_in)));
}

// Waiters on the strand: timers that never expire by themselves; wake_all cancels them.
struct WaitList {
  struct Waiter {
    explicit Waiter(const Strand& s) : timer(s, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool queued = true;
    std::list<Waiter*>::iterator it;
  };
  std::list<Waiter*> waiters;
  void wake_all() {
    auto all = std::move(waiters);
    waiters.clear();
    for (auto* w : all) {
      w->queued = false;
      w->timer.cancel();
    }
  }
};

// Suspends until the next wake-up; false when the caller's operation was cancelled instead.
asio::awaitable<bool> wait_on(WaitList& wl, const Strand& s) {
  WaitList::Waiter w(s);
  w.it = wl.waiters.insert(wl.waiters.end(), &w);
  co_await w.timer.async_wait(tuple_awaitable);
  if (w.queued) {
    wl.waiters.erase(w.it);
    co_return false;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

enum class WaitEnd { Woken, Deadline, Cancelled };

// Like wait_on, but also ends at `deadline`.
asio::awaitable<WaitEnd> wait_until(WaitList& wl, const Strand& s,
                                    std::chrono::steady_clock::time_point deadline) {
  WaitList::Waiter w(s);
  w.timer.expires_at(deadline);
  w.it = wl.waiters.insert(wl.waiters.end(), &w);
  auto [ec] = co_await w.timer.async_wait(tuple_awaitable);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (w.queued) {
    wl.waiters.erase(w.it);
    if (!ec && cs.cancelled() == asio::cancellation_type::none) co_return WaitEnd::Deadline;
    co_return WaitEnd::Cancelled;
  }
  co_return cs.cancelled() == asio::cancellation_type::none ? WaitEnd::Woken : WaitEnd::Cancelled;
}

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
  auto [e, v] = co_await asio::co_spawn(s, std::move(op), tuple_awaitable);
  // A caller whose wait was cut short (a time-out, an abort) unwinds here: nothing after it runs.
  co_await unwind_if_cancelled();
  if (e) co_return abandoned<T>();
  co_return std::move(v);
}

struct GnutlsGlobal {
  GnutlsGlobal() { gnutls_global_init(); }
};

constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

struct StreamCore {
  std::shared_ptr<ConnCore> conn;
  std::int64_t id = -1;
  // Receiving side: data in arrival order, not yet handed to the reader.
  std::deque<Bytes> rx;
  std::size_t rx_front_off = 0;
  std::size_t rx_bytes = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_dropped = false;
  // Sending side: bytes kept until acknowledged (ngtcp2 does not copy them).
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;  // stream offset of tx.front()[0]
  std::uint64_t tx_sent = 0;  // offset handed to ngtcp2
  std::uint64_t tx_end = 0;   // offset after the last byte written
  bool fin_requested = false;
  bool fin_sent = false;
  bool tx_reset = false;
  std::optional<std::uint64_t> tx_stopped;
  bool tx_dropped = false;
  bool queued = false;  // in the connection's send queue
  bool closed = false;  // ngtcp2 is done with it
};

struct EndpointCore;

struct ConnCore : std::enable_shared_from_this<ConnCore> {
  enum class State { Handshaking, Established, Closing, Draining, Done };

  ConnCore(std::shared_ptr<EndpointCore> e, const Strand& s) : ep(std::move(e)), timer(s) {}
  ~ConnCore();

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
  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  State state = State::Handshaking;
  std::optional<EndpointId> expected_peer;  // dialer: the id it dialled
  std::optional<EndpointId> peer_id;
  std::string offered_alpn;
  std::string alpn;
  std::string fail_text;  // why our side refused the handshake
  std::optional<CloseInfo> close_info;
  std::map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_streams;
  std::deque<std::shared_ptr<StreamCore>> send_queue;
  WaitList waiters;
  WaitList* dial_waiters = nullptr;  // a dial racing this attempt against others
  Bytes close_pkt;
  std::vector<std::string> cids;
  std::size_t extend_streams = 0;
  std::size_t pending_conn_credit = 0;
  std::atomic<bool> path_open{true};
  std::vector<Bytes> blocked_tx;  // datagrams the socket refused for now
  bool app_held = false;          // a Connection handle or Incoming exists

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = local_len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = remote_len;
    return p;
  }
  bool open() const { return state == State::Handshaking || state == State::Established; }
  void wake() {
    waiters.wake_all();
    if (dial_waiters != nullptr) dial_waiters->wake_all();
  }

  void on_datagram(const uint8_t* data, std::size_t len);
  void on_timer();
  void flush();
  void rearm();
  void fail(int liberr);
  void close_local(std::uint64_t code, std::string_view reason, CloseInfo::Cause cause);
  void enter_drain();
  void enter_closing(const ngtcp2_connection_close_error& ce, CloseInfo info);
  void forget_later();
  void finish_close(CloseInfo info);
  void destroy();
  void after_ngtcp2();
  void enqueue(const std::shared_ptr<StreamCore>& s) {
    if (!s->queued) {
      s->queued = true;
      send_queue.push_back(s);
    }
  }
  std::shared_ptr<StreamCore> new_stream(std::int64_t id) {
    auto s = std::make_shared<StreamCore>();
    s->conn = shared_from_this();
    s->id = id;
    streams[id] = s;
    return s;
  }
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

  explicit EndpointCore(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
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
  std::map<std::string, std::shared_ptr<ConnCore>> cids;
  std::set<std::shared_ptr<ConnCore>> conns;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  WaitList accept_waiters;
  bool closing = false;
  bool sockets_closed = false;
  std::atomic<std::uint64_t> lookup_token{0};
  void withdraw() {
    if (auto t = lookup_token.exchange(0); t != 0) AddressLookup::withdraw(t);
  }
  // Scratch buffers of this endpoint, used on its strand only.
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(RX_BATCH * RX_SLOT);
  std::vector<uint8_t> txbuf;
  std::set<std::shared_ptr<ConnCore>> dirty;

  asio::awaitable<void> recv_loop(std::size_t idx);
  void handle_datagram(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                       const uint8_t* data, std::size_t len);
  std::shared_ptr<ConnCore> accept_new(std::size_t idx, const sockaddr_storage& from,
                                       socklen_t fromlen, const ngtcp2_pkt_hd& hd);
  // Sends datagrams of `size` bytes each (the last may be shorter); returns how many went out.
  std::size_t send_batch(ConnCore& c, const uint8_t* buf, const std::vector<std::size_t>& sizes);
  void wait_writable(std::size_t idx);
  void close_all();
  void maybe_close_sockets();
  IoResult<void> setup_tls();
  IoResult<void> setup_session(ConnCore& c);
};

// ---- ngtcp2 callbacks ---------------------------------------------------------------------

namespace {

ConnCore* core_of(void* user_data) {
  return static_cast<ConnCore*>(user_data);
}

void rand_cb(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, destlen);
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  auto* c = core_of(ud);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<char*>(cid->data), cidlen);
  c->ep->cids[key] = c->shared_from_this();
  c->cids.push_back(key);
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = core_of(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c->ep->cids.erase(key);
  std::erase(c->cids, key);
  return 0;
}

std::shared_ptr<StreamCore> find_stream(ConnCore* c, int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second;
}

int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* ud) {
  auto* c = core_of(ud);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = c->new_stream(stream_id);
  c->incoming_streams.push_back(s);
  c->wake();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t stream_id, uint64_t,
                        const uint8_t* data, size_t datalen, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = find_stream(c, stream_id);
  if (!s) return 0;
  if (datalen > 0) {
    if (s->rx_dropped) {
      // Nobody will read it: give the connection credit straight back.
      c->pending_conn_credit += datalen;
    } else {
      // Packets land in 64 KiB pieces rather than one allocation each.
      if (s->rx.empty() || s->rx.back().capacity() - s->rx.back().size() < datalen) {
        s->rx.emplace_back();
        s->rx.back().reserve(std::max<std::size_t>(datalen, 65536));
      }
      s->rx.back().insert(s->rx.back().end(), data, data + datalen);
      s->rx_bytes += datalen;
    }
  }
  if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s->rx_fin = true;
  c->wake();
  return 0;
}

int acked_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = find_stream(c, stream_id);
  if (!s) return 0;
  uint64_t acked = offset + datalen;
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked &&
         s->tx_base + s->tx.front().size() <= s->tx_sent) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  c->wake();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* ud, void*) {
  auto* c = core_of(ud);
  auto s = find_stream(c, stream_id);
  if (s) {
    s->closed = true;
    c->streams.erase(stream_id);
  }
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
    ++c->extend_streams;
  c->wake();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  if (auto s = find_stream(c, stream_id)) s->rx_reset = code;
  c->wake();
  return 0;
}

int stop_sending_cb(ngtcp2_conn*, int64_t stream_id, uint64_t code, void* ud, void*) {
  auto* c = core_of(ud);
  if (auto s = find_stream(c, stream_id)) s->tx_stopped = code;
  c->wake();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* ud, void*) {
  auto* c = core_of(ud);
  if (auto s = find_stream(c, stream_id)) c->enqueue(s);
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) {
  core_of(ud)->wake();
  return 0;
}

bool read_alpn(ConnCore* c) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &d) != 0 || d.size == 0) {
    c->fail_text = "no application protocol agreed";
    return false;
  }
  c->alpn.assign(reinterpret_cast<char*>(d.data), d.size);
  if (!c->server && c->alpn != c->offered_alpn) {
    c->fail_text = "peer chose an application protocol that was not offered";
    return false;
  }
  return true;
}

int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  if (!read_alpn(c)) return NGTCP2_ERR_CALLBACK_FAILURE;
  if (!c->peer_id) {
    c->fail_text = "peer presented no key";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // The server's view is final here: the client's key and Finished are verified. A client waits
  // for confirmation, since the server may still refuse the client's key.
  if (c->server) c->state = ConnCore::State::Established;
  c->wake();
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  auto* c = core_of(ud);
  if (!c->server && c->state == ConnCore::State::Handshaking)
    c->state = ConnCore::State::Established;
  c->wake();
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

// Accepts exactly one Ed25519 raw public key: for the dialer it must be the dialled id; for the
// listener it becomes the authenticated peer id.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnCore*>(ref->user_data);
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    c->fail_text = "peer did not present a raw public key";
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) {
    c->fail_text = "peer presented no key";
    return -1;
  }
  gnutls_pubkey_t pk = nullptr;
  gnutls_pubkey_init(&pk);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  int rv = gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER);
  if (rv == 0) rv = gnutls_pubkey_export_ecc_raw(pk, &curve, &x, &y);
  gnutls_pubkey_deinit(pk);
  EndpointId got{};
  bool ok = rv == 0 && curve == GNUTLS_ECC_CURVE_ED25519 && x.size == got.size();
  if (ok) std::memcpy(got.data(), x.data, got.size());
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok) {
    c->fail_text = "peer key is not an Ed25519 public key";
    return -1;
  }
  // GnuTLS accepts small-order and non-canonical keys, and under some of them a signature that
  // needs no secret verifies for every message: only a key libsodium takes is an identity.
  if (crypto_core_ed25519_is_valid_point(got.data()) != 1) {
    c->fail_text = fmt::format("peer key {} is not a valid Ed25519 public key", id_to_hex(got));
    return -1;
  }
  if (c->expected_peer && *c->expected_peer != got) {
    c->fail_text =
        fmt::format("peer is {}, not the dialled {}", id_to_hex(got), id_to_hex(*c->expected_peer));
    return -1;
  }
  c->peer_id = got;
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  return cb;
}

void fill_settings(ngtcp2_settings& s, const TransportConfig& cfg) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.initial_rtt = static_cast<ngtcp2_duration>(cfg.initial_rtt.count()) * NGTCP2_MILLISECONDS;
  s.max_tx_udp_payload_size = cfg.max_udp_payload;
  s.no_tx_udp_payload_size_shaping = 1;
  // No limit of the handshake's own: callers bound their dials, and the idle time-out ends a
  // handshake whose peer never answers.
  s.handshake_timeout = UINT64_MAX;
  s.max_window = cfg.connection_window * 4;
  s.max_stream_window = cfg.stream_window * 4;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // Fewer acknowledgements per packet received: bulk transfers spend less on them.
  s.ack_thresh = 8;
}

// ngtcp2 starts every transport parameter at zero: each one is set here.
void fill_params(ngtcp2_transport_params& p, const TransportConfig& cfg) {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = cfg.connection_window;
  p.initial_max_streams_bidi = cfg.max_streams_bidi;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.max_udp_payload_size = 65527;
  p.active_connection_id_limit = 8;
  p.ack_delay_exponent = 3;
  p.max_ack_delay = 25 * NGTCP2_MILLISECONDS;
  p.max_datagram_frame_size = 0;
}

}  // namespace

// ---- connection ---------------------------------------------------------------------------

ConnCore::~ConnCore() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (tls != nullptr) gnutls_deinit(tls);
}

// Reactions that callbacks queued, since ngtcp2 must not be re-entered from its callbacks.
void ConnCore::after_ngtcp2() {
  if (conn == nullptr || !open()) return;
  if (extend_streams > 0) {
    // Streams the peer opened have ended: let it open as many again.
    ngtcp2_conn_extend_max_streams_bidi(conn, extend_streams);
    extend_streams = 0;
  }
  if (pending_conn_credit > 0) {
    ngtcp2_conn_extend_max_offset(conn, pending_conn_credit);
    pending_conn_credit = 0;
  }
}

void ConnCore::on_datagram(const uint8_t* data, std::size_t len) {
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
  int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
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
  ep->dirty.insert(shared_from_this());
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
  forget_later();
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
  close_pkt.resize(ep->cfg->max_udp_payload);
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
  std::vector<std::size_t> sizes{close_pkt.size()};
  ep->send_batch(*this, close_pkt.data(), sizes);
  state = State::Closing;
  forget_later();
}

void ConnCore::forget_later() {
  timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  timer.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->destroy();
  });
}

void ConnCore::close_local(std::uint64_t code, std::string_view reason, CloseInfo::Cause cause) {
  if (!open()) return;
  ngtcp2_connection_close_error ce{};
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  enter_closing(ce, CloseInfo{cause, code, std::string(reason)});
}

void ConnCore::finish_close(CloseInfo info) {
  path_open.store(false, std::memory_order_release);
  if (!close_info) close_info = std::move(info);
  wake();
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
  streams.clear();
  incoming_streams.clear();
  send_queue.clear();
  blocked_tx.clear();
  wake();
  auto self = shared_from_this();
  ep->conns.erase(self);
  ep->dirty.erase(self);
  std::erase(ep->accept_queue, self);
  ep->maybe_close_sockets();
}

void ConnCore::on_timer() {
  if (!open()) return;
  armed = UINT64_MAX;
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

void ConnCore::rearm() {
  if (!open()) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn);
  if (exp == armed) return;
  armed = exp;
  if (exp == UINT64_MAX) {
    timer.cancel();
    return;
  }
  auto now = now_ts();
  auto delay = exp > now ? std::chrono::nanoseconds(exp - now) : std::chrono::nanoseconds(0);
  timer.expires_after(delay);
  timer.async_wait([self = shared_from_this(), exp](std::error_code ec) {
    if (ec || self->armed != exp) return;
    self->on_timer();
  });
}

// Writes every packet ngtcp2 will produce now, stream data first, in batches of datagrams.
void ConnCore::flush() {
  if (!open()) return;
  auto keep = shared_from_this();
  if (!blocked_tx.empty()) {
    std::size_t sent = 0;
    for (auto& d : blocked_tx) {
      std::vector<std::size_t> sizes{d.size()};
      if (ep->send_batch(*this, d.data(), sizes) == 0) break;
      ++sent;
    }
    blocked_tx.erase(blocked_tx.begin(), blocked_tx.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!blocked_tx.empty()) return;
  }
  const std::size_t mtu = ep->cfg->max_udp_payload;
  auto& buf = ep->txbuf;
  buf.resize(BATCH * mtu);
  std::vector<std::size_t> sizes;
  sizes.reserve(BATCH);
  std::size_t used = 0;
  auto ts = now_ts();
  auto send_out = [&]() -> bool {
    if (sizes.empty()) return true;
    std::size_t n = ep->send_batch(*this, buf.data(), sizes);
    if (n < sizes.size()) {
      std::size_t off = 0;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i >= n) blocked_tx.emplace_back(buf.data() + off, buf.data() + off + sizes[i]);
        off += sizes[i];
      }
    }
    sizes.clear();
    used = 0;
    return n == sizes.size() && blocked_tx.empty();
  };
  for (;;) {
    std::shared_ptr<StreamCore> s;
    while (!send_queue.empty()) {
      auto& f = send_queue.front();
      bool has = !f->closed && !f->tx_reset && !f->tx_stopped &&
                 (f->tx_sent < f->tx_end || (f->fin_requested && !f->fin_sent));
      if (has) {
        s = f;
        break;
      }
      f->queued = false;
      send_queue.pop_front();
    }
    ngtcp2_vec vec[16];
    std::size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      uint64_t off = s->tx_base;
      for (auto& chunk : s->tx) {
        if (nvec == 16) break;
        uint64_t end = off + chunk.size();
        if (end > s->tx_sent) {
          std::size_t skip = static_cast<std::size_t>(s->tx_sent > off ? s->tx_sent - off : 0);
          vec[nvec].base = chunk.data() + skip;
          vec[nvec].len = chunk.size() - skip;
          ++nvec;
        }
        off = end;
      }
      bool all = nvec == 0 || off == s->tx_end;
      if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + used, mtu, &datalen, flags,
                                       sid, nvec > 0 ? vec : nullptr, nvec, ts);
    if (s && datalen >= 0) {
      s->tx_sent += static_cast<uint64_t>(datalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && s->tx_sent == s->tx_end)
        s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The packet has room left: rotate so other streams share it, then go on filling.
        if (s && s->tx_sent == s->tx_end && (!s->fin_requested || s->fin_sent)) {
          s->queued = false;
          send_queue.pop_front();
        }
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) {
          s->queued = false;
          send_queue.pop_front();
        }
        continue;
      }
      send_out();
      fail(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    sizes.push_back(static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    if (sizes.size() == BATCH) {
      if (!send_out()) break;
    }
  }
  send_out();
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  rearm();
}

// ---- endpoint -----------------------------------------------------------------------------

// Sends the packets laid out back to back in `buf`. Runs of equal-sized packets go out as one
// segmented datagram (UDP GSO) where the kernel offers it, and all messages in one sendmmsg.
std::size_t EndpointCore::send_batch(ConnCore& c, const uint8_t* buf,
                                     const std::vector<std::size_t>& sizes) {
  if (sockets_closed || c.sock >= socks.size()) return sizes.size();
  auto& sk = *socks[c.sock];
  int fd = sk.s.native_handle();
  constexpr std::size_t MAX_SEGS = 44;  // keeps one segmented datagram under 64 KiB
  mmsghdr msgs[BATCH];
  iovec iov[BATCH];
  alignas(cmsghdr) char ctrl[BATCH][CMSG_SPACE(sizeof(uint16_t))];
  std::size_t first_pkt[BATCH + 1];
  std::size_t count = std::min(sizes.size(), BATCH);
  std::size_t nmsg = 0;
  std::size_t off = 0;
  for (std::size_t i = 0; i < count;) {
    std::size_t run = 1;
    if (sk.gso) {
      // A run: packets of one size, the last of it possibly shorter.
      while (i + run < count && run < MAX_SEGS && sizes[i + run] <= sizes[i] &&
             sizes[i + run - 1] == sizes[i]) {
        ++run;
      }
    }
    std::size_t bytes = 0;
    for (std::size_t k = 0; k < run; ++k) bytes += sizes[i + k];
    std::memset(&msgs[nmsg], 0, sizeof msgs[nmsg]);
    iov[nmsg].iov_base = const_cast<uint8_t*>(buf + off);
    iov[nmsg].iov_len = bytes;
    auto& h = msgs[nmsg].msg_hdr;
    h.msg_name = &c.remote;
    h.msg_namelen = c.remote_len;
    h.msg_iov = &iov[nmsg];
    h.msg_iovlen = 1;
    if (run > 1) {
      h.msg_control = ctrl[nmsg];
      h.msg_controllen = sizeof ctrl[nmsg];
      cmsghdr* cm = CMSG_FIRSTHDR(&h);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(sizes[i]);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    first_pkt[nmsg] = i;
    ++nmsg;
    off += bytes;
    i += run;
  }
  first_pkt[nmsg] = count;
  std::size_t done = 0;
  while (done < nmsg) {
    int n = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(nmsg - done), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        wait_writable(c.sock);
        return first_pkt[done];
      }
      if (sk.gso && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
        // No segmentation offload here: fall back to one datagram per packet.
        sk.gso = false;
        std::vector<std::size_t> rest(sizes.begin() + static_cast<std::ptrdiff_t>(first_pkt[done]),
                                      sizes.begin() + static_cast<std::ptrdiff_t>(count));
        std::size_t skip = 0;
        for (std::size_t k = 0; k < first_pkt[done]; ++k) skip += sizes[k];
        return first_pkt[done] + send_batch(c, buf + skip, rest);
      }
      // Any other error (an unreachable peer, say) loses these datagrams; QUIC recovers.
      return count;
    }
    done += static_cast<std::size_t>(n);
  }
  return count;
}

void EndpointCore::wait_writable(std::size_t idx) {
  auto& sk = *socks[idx];
  if (sk.write_waiting) return;
  sk.write_waiting = true;
  sk.s.async_wait(asio::socket_base::wait_write, [self = shared_from_this(), idx](std::error_code) {
    self->socks[idx]->write_waiting = false;
    auto conns = self->conns;
    for (auto& c : conns) {
      if (c->sock == idx && !c->blocked_tx.empty()) c->flush();
    }
  });
}

asio::awaitable<void> EndpointCore::recv_loop(std::size_t idx) {
  auto self = shared_from_this();
  mmsghdr msgs[RX_BATCH];
  iovec iov[RX_BATCH];
  sockaddr_storage from[RX_BATCH];
  alignas(cmsghdr) char ctrl[RX_BATCH][CMSG_SPACE(sizeof(int))];
  for (;;) {
    if (sockets_closed) co_return;
    auto [ec] = co_await socks[idx]->s.async_wait(asio::socket_base::wait_read, tuple_awaitable);
    if (sockets_closed) co_return;
    if (ec) {
      // A socket error never ends the loop; only closing the endpoint does.
      asio::steady_timer pause(strand, std::chrono::milliseconds(10));
      co_await pause.async_wait(tuple_awaitable);
      continue;
    }
    int fd = socks[idx]->s.native_handle();
    for (int round = 0; round < 8; ++round) {
      for (std::size_t i = 0; i < RX_BATCH; ++i) {
        iov[i].iov_base = rxbuf.data() + i * RX_SLOT;
        iov[i].iov_len = RX_SLOT;
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
      int n = ::recvmmsg(fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        auto& h = msgs[i].msg_hdr;
        if ((h.msg_flags & MSG_TRUNC) != 0) continue;
        // A coalesced datagram carries its segment size; split it back into packets.
        std::size_t seg = msgs[i].msg_len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int g = 0;
            std::memcpy(&g, CMSG_DATA(cm), sizeof g);
            if (g > 0) seg = static_cast<std::size_t>(g);
          }
        }
        const uint8_t* base = rxbuf.data() + i * RX_SLOT;
        for (std::size_t o = 0; o < msgs[i].msg_len; o += seg) {
          handle_datagram(idx, from[i], h.msg_namelen, base + o,
                          std::min(seg, msgs[i].msg_len - o));
        }
      }
      if (static_cast<std::size_t>(n) < RX_BATCH) break;
    }
    auto dirty_now = std::move(dirty);
    dirty.clear();
    for (auto& c : dirty_now) c->flush();
  }
}

void EndpointCore::handle_datagram(std::size_t idx, const sockaddr_storage& from, socklen_t fromlen,
                                   const uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, CID_LEN) != 0) return;
  std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  auto it = cids.find(key);
  if (it != cids.end()) {
    auto c = it->second;
    c->on_datagram(data, len);
    return;
  }
  if (closing || protocols.empty() || accept_queue.size() >= MAX_PENDING_INCOMING) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  auto c = accept_new(idx, from, fromlen, hd);
  if (c) c->on_datagram(data, len);
}

std::shared_ptr<ConnCore> EndpointCore::accept_new(std::size_t idx, const sockaddr_storage& from,
                                                   socklen_t fromlen, const ngtcp2_pkt_hd& hd) {
  auto c = std::make_shared<ConnCore>(shared_from_this(), strand);
  c->server = true;
  c->sock = idx;
  c->local = socks[idx]->local;
  c->local_len = socks[idx]->local_len;
  c->remote = from;
  c->remote_len = fromlen;
  ngtcp2_cid scid;
  scid.datalen = CID_LEN;
  randombytes_buf(scid.data, CID_LEN);
  ngtcp2_settings st;
  fill_settings(st, *cfg);
  ngtcp2_transport_params params;
  fill_params(params, *cfg);
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  randombytes_buf(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto cb = make_callbacks(true);
  auto p = c->path();
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cb, &st, &params, nullptr,
                             c.get()) != 0) {
    return nullptr;
  }
  ngtcp2_conn_set_keep_alive_timeout(
      c->conn, static_cast<ngtcp2_duration>(cfg->keep_alive.count()) * NGTCP2_MILLISECONDS);
  if (!setup_session(*c)) return nullptr;
  std::string k1(reinterpret_cast<const char*>(scid.data), scid.datalen);
  std::string k2(reinterpret_cast<const char*>(hd.dcid.data), hd.dcid.datalen);
  cids[k1] = c;
  cids[k2] = c;
  c->cids = {k1, k2};
  conns.insert(c);
  accept_queue.push_back(c);
  accept_waiters.wake_all();
  return c;
}

// The test aid's signer: R = the neutral element (y = 1), S = 0, whatever the message.
int forged_sign_cb(gnutls_privkey_t, gnutls_sign_algorithm_t, void*, unsigned,
                   const gnutls_datum_t*, gnutls_datum_t* sig) {
  sig->size = 64;
  sig->data = static_cast<unsigned char*>(gnutls_malloc(64));
  if (sig->data == nullptr) return GNUTLS_E_MEMORY_ERROR;
  std::memset(sig->data, 0, 64);
  sig->data[0] = 1;
  return 0;
}

int forged_info_cb(gnutls_privkey_t, unsigned flags, void*) {
  if ((flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) != 0) return GNUTLS_PK_EDDSA_ED25519;
  if ((flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) != 0) return GNUTLS_SIGN_EDDSA_ED25519;
  if ((flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) != 0)
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
  return -1;
}

IoResult<void> EndpointCore::setup_tls() {
  static GnutlsGlobal global;
  EndpointId pub = endpoint_id_of(secret);
  EndpointId shown = foreign_key.value_or(pub);
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pk = nullptr;
  // The credentials take over the certificate's contents (copying the struct) and the key.
  gnutls_pcert_st pcert_store{};
  gnutls_pcert_st* pcert = &pcert_store;
  gnutls_datum_t x{pub.data(), static_cast<unsigned>(pub.size())};
  gnutls_datum_t k{secret.data(), static_cast<unsigned>(secret.size())};
  int rv = gnutls_privkey_init(&priv);
  // The public part must be given too: without it this import crashes.
  if (rv == 0 && forge_signature) {
    rv = gnutls_privkey_import_ext4(priv, nullptr, forged_sign_cb, nullptr, nullptr, nullptr,
                                    forged_info_cb, 0);
  } else if (rv == 0) {
    rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  }
  if (rv == 0) rv = gnutls_pubkey_init(&pk);
  gnutls_datum_t sx{shown.data(), static_cast<unsigned>(shown.size())};
  if (rv == 0) rv = gnutls_pubkey_import_ecc_raw(pk, GNUTLS_ECC_CURVE_ED25519, &sx, nullptr);
  if (rv == 0) rv = gnutls_pcert_import_rawpk(pcert, pk, 0);
  if (rv == 0) rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv == 0) rv = gnutls_certificate_set_key(cred, nullptr, 0, pcert, 1, priv);
  if (rv < 0) {
    if (priv) gnutls_privkey_deinit(priv);
    return io_fail(err(IoKind::Other, fmt::format("TLS key setup: {}", gnutls_strerror(rv))));
  }
  const char* errpos = nullptr;
  rv = gnutls_priority_init(&prio, PRIORITY, &errpos);
  if (rv < 0)
    return io_fail(err(IoKind::Other, fmt::format("TLS priority: {}", gnutls_strerror(rv))));
  return {};
}

IoResult<void> EndpointCore::setup_session(ConnCore& c) {
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                   GNUTLS_NO_END_OF_EARLY_DATA;
  if (gnutls_init(&c.tls, flags) != 0)
    return io_fail(err(IoKind::Other, "TLS session setup failed"));
  gnutls_priority_set(c.tls, prio);
  gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred);
  if (c.server) {
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) {
      return io_fail(err(IoKind::Other, "QUIC TLS setup failed"));
    }
    std::vector<gnutls_datum_t> ds;
    for (auto& p : protocols) {
      ds.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                    static_cast<unsigned>(p.size())});
    }
    gnutls_alpn_set_protocols(c.tls, ds.data(), static_cast<unsigned>(ds.size()),
                              GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
  } else {
    if (ngtcp2_crypto_gnutls_configure_client_session(c.tls) != 0) {
      return io_fail(err(IoKind::Other, "QUIC TLS setup failed"));
    }
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(c.offered_alpn.data()),
                     static_cast<unsigned>(c.offered_alpn.size())};
    gnutls_alpn_set_protocols(c.tls, &d, 1, GNUTLS_ALPN_MANDATORY);
  }
  gnutls_session_set_verify_function(c.tls, verify_peer_cb);
  c.ref.get_conn = get_conn_cb;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return {};
}

void EndpointCore::close_all() {
  if (closing) return;
  closing = true;
  withdraw();
  // The endpoint is going away with its sockets: each peer gets our close once, and nothing
  // lingers in a closing state that no socket would serve any more.
  auto all = conns;
  for (auto& c : all) {
    if (c->state == ConnCore::State::Established) {
      c->close_local(0, "endpoint closed", CloseInfo::Cause::LocallyClosed);
    }
    c->finish_close(CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "endpoint closed"});
    c->destroy();
  }
  accept_queue.clear();
  accept_waiters.wake_all();
  maybe_close_sockets();
}

void EndpointCore::maybe_close_sockets() {
  if (!closing || !conns.empty() || sockets_closed) return;
  sockets_closed = true;
  for (auto& s : socks) {
    std::error_code ec;
    s->s.close(ec);
  }
}

// ---- operations on the strand ---------------------------------------------------------------

namespace {

asio::awaitable<IoResult<BiStream>> open_bi_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (!c->open() || c->state != ConnCore::State::Established)
      co_return io_fail(c->closed_error());
    int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &sid, nullptr);
    if (rv == 0) {
      auto s = c->new_stream(sid);
      co_return BiStream{std::make_unique<SendStream>(s), std::make_unique<RecvStream>(s)};
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      co_return io_fail(err(IoKind::Other, fmt::format("open stream: {}", ngtcp2_strerror(rv))));
    }
    // Wait for the peer to raise the stream limit.
    bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "open stream cancelled"));
  }
}

asio::awaitable<IoResult<BiStream>> accept_bi_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (!c->incoming_streams.empty()) {
      auto s = c->incoming_streams.front();
      c->incoming_streams.pop_front();
      co_return BiStream{std::make_unique<SendStream>(s), std::make_unique<RecvStream>(s)};
    }
    if (!c->open()) co_return io_fail(c->closed_error());
    bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "accept stream cancelled"));
  }
}

// Queues `data` (all of it, or with `some` as much as fits once anything fits); returns how many
// bytes it queued.
asio::awaitable<IoResult<std::size_t>> write_impl(std::shared_ptr<StreamCore> s,
                                                  std::span<const std::uint8_t> data, bool some) {
  auto c = s->conn;
  const std::size_t cap = c->ep->cfg->send_buffer;
  std::size_t queued = 0;
  while (!data.empty()) {
    if (s->tx_stopped) {
      co_return io_fail(
          err(IoKind::BrokenPipe, fmt::format("stream stopped by peer (code {})", *s->tx_stopped)));
    }
    if (s->tx_reset) co_return io_fail(err(IoKind::BrokenPipe, "stream was reset"));
    if (s->fin_requested) co_return io_fail(err(IoKind::BrokenPipe, "stream already finished"));
    if (!c->open() || s->closed) co_return io_fail(c->closed_error());
    std::size_t buffered = static_cast<std::size_t>(s->tx_end - s->tx_base);
    if (buffered >= cap) {
      if (some && queued > 0) break;
      // Back pressure: wait until the peer acknowledges (and so has credited) what is queued.
      bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
      if (!ok_) co_return io_fail(err(IoKind::Interrupted, "write cancelled"));
      continue;
    }
    std::size_t take = std::min(data.size(), cap - buffered);
    while (take > 0) {
      std::size_t piece = std::min<std::size_t>(take, 65536);
      s->tx.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(piece));
      s->tx_end += piece;
      data = data.subspan(piece);
      take -= piece;
      queued += piece;
    }
    c->enqueue(s);
    c->flush();
  }
  co_return queued;
}

asio::awaitable<IoResult<void>> finish_impl(std::shared_ptr<StreamCore> s) {
  auto c = s->conn;
  if (s->tx_reset) co_return io_fail(err(IoKind::BrokenPipe, "stream was reset"));
  if (s->tx_stopped) {
    co_return io_fail(
        err(IoKind::BrokenPipe, fmt::format("stream stopped by peer (code {})", *s->tx_stopped)));
  }
  if (s->fin_requested) co_return IoResult<void>{};
  if (!c->open() || s->closed) co_return io_fail(c->closed_error());
  s->fin_requested = true;
  c->enqueue(s);
  c->flush();
  co_return IoResult<void>{};
}

void give_credit(StreamCore& s, std::size_t n) {
  auto& c = *s.conn;
  if (n == 0 || !c.open()) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, n);
  ngtcp2_conn_extend_max_offset(c.conn, n);
}

asio::awaitable<IoResult<Bytes>> read_impl(std::shared_ptr<StreamCore> s, std::size_t max) {
  auto c = s->conn;
  max = std::clamp<std::size_t>(max, 1, MAX_READ_CHUNK);
  for (;;) {
    if (s->rx_bytes > 0) {
      Bytes out;
      out.reserve(std::min(max, s->rx_bytes));
      while (out.size() < max && !s->rx.empty()) {
        auto& f = s->rx.front();
        std::size_t avail = f.size() - s->rx_front_off;
        std::size_t take = std::min(avail, max - out.size());
        out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(s->rx_front_off),
                   f.begin() + static_cast<std::ptrdiff_t>(s->rx_front_off + take));
        s->rx_front_off += take;
        if (s->rx_front_off == f.size()) {
          s->rx.pop_front();
          s->rx_front_off = 0;
        }
      }
      s->rx_bytes -= out.size();
      // Credit goes back only as the reader consumes: a slow reader holds the sender back.
      give_credit(*s, out.size());
      c->flush();
      co_return out;
    }
    if (s->rx_reset) {
      co_return io_fail(err(IoKind::ConnectionReset,
                            fmt::format("stream reset by peer (code {})", *s->rx_reset)));
    }
    if (s->rx_fin) co_return Bytes{};
    if (!c->open() || s->closed) co_return io_fail(c->closed_error());
    bool ok_ = co_await wait_on(c->waiters, c->ep->strand);
    if (!ok_) co_return io_fail(err(IoKind::Interrupted, "read cancelled"));
  }
}

asio::awaitable<IoResult<ConnectionPtr>> handshake_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (c->state == ConnCore::State::Established) {
      IoResult<ConnectionPtr> up(std::make_shared<Connection>(c));
      co_return up;
    }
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

asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_impl(
    std::shared_ptr<EndpointCore> ep, EndpointAddr addr, std::string alpn) {
  auto fail = [](IoKind k, std::string text) {
    return std::unexpected(EndpointError(EndpointError::Kind::Connect, err(k, std::move(text))));
  };
  if (ep->closing) co_return fail(IoKind::NotConnected, "endpoint is closed");
  if (alpn.empty() || alpn.size() > 255)
    co_return fail(IoKind::InvalidInput, "invalid application protocol");
  auto addrs = addr.addrs;
  if (addrs.empty()) addrs = AddressLookup::find(addr.id);
  if (addrs.empty()) {
    co_return fail(IoKind::NotFound,
                   fmt::format("no known address for endpoint {}", id_to_hex(addr.id)));
  }
  struct Target {
    sockaddr_storage sa;
    socklen_t len;
    std::size_t sock;
  };
  std::vector<Target> targets;
  for (auto& a : addrs) {
    if (a.kind != TransportAddr::Kind::Ip) continue;
    auto sa = parse_socket_addr(a.text);
    if (!sa) continue;
    for (std::size_t i = 0; i < ep->socks.size(); ++i) {
      if (ep->socks[i]->local.ss_family == sa->first.ss_family) {
        targets.push_back({sa->first, sa->second, i});
        break;
      }
    }
  }
  if (targets.empty()) {
    co_return fail(IoKind::AddrNotAvailable,
                   fmt::format("no usable address for endpoint {} (relays are not available)",
                               id_to_hex(addr.id)));
  }
  // Every address gets its attempt: the next one starts when the previous failed or has not
  // answered within DIAL_STAGGER, and the first handshake to complete wins.
  WaitList dial;
  std::vector<std::shared_ptr<ConnCore>> attempts;
  struct Unhook {
    std::vector<std::shared_ptr<ConnCore>>& attempts;
    ~Unhook() {
      for (auto& a : attempts) a->dial_waiters = nullptr;
    }
  } unhook{attempts};
  auto give_up = [](const std::shared_ptr<ConnCore>& a, std::string_view why) {
    if (a->state == ConnCore::State::Established) {
      a->close_local(0, why, CloseInfo::Cause::LocallyClosed);
    } else if (a->open()) {
      a->finish_close(CloseInfo{CloseInfo::Cause::LocallyClosed, 0, std::string(why)});
      a->destroy();
    }
  };
  std::optional<EndpointError> last_error;
  std::size_t next = 0;
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    for (auto& a : attempts) {
      if (a->state != ConnCore::State::Established) continue;
      auto winner = a;
      for (auto& o : attempts) {
        if (o != winner) give_up(o, "another address answered first");
      }
      IoResult<ConnectionPtr> up(std::make_shared<Connection>(winner));
      co_return std::move(*up);
    }
    for (auto& a : attempts) {
      if (a->open() || a->dial_waiters == nullptr) continue;
      a->dial_waiters = nullptr;
      std::optional<std::uint64_t> code;
      if (a->close_info && a->close_info->cause == CloseInfo::Cause::PeerApplication)
        code = a->close_info->code;
      last_error.emplace(EndpointError::Kind::Connect,
                         err(IoKind::ConnectionRefused,
                             a->close_info ? a->close_info->message() : "handshake failed"),
                         code);
    }
    bool live =
        std::any_of(attempts.begin(), attempts.end(), [](const auto& a) { return a->open(); });
    auto now = std::chrono::steady_clock::now();
    if (next < targets.size() && (!live || now >= deadline)) {
      const Target& t = targets[next++];
      auto c = std::make_shared<ConnCore>(ep, ep->strand);
      c->sock = t.sock;
      c->local = ep->socks[t.sock]->local;
      c->local_len = ep->socks[t.sock]->local_len;
      c->remote = t.sa;
      c->remote_len = t.len;
      c->expected_peer = addr.id;
      c->offered_alpn = alpn;
      ngtcp2_cid dcid, scid;
      dcid.datalen = 18;
      randombytes_buf(dcid.data, dcid.datalen);
      scid.datalen = CID_LEN;
      randombytes_buf(scid.data, scid.datalen);
      ngtcp2_settings st;
      fill_settings(st, *ep->cfg);
      ngtcp2_transport_params params;
      fill_params(params, *ep->cfg);
      auto cb = make_callbacks(false);
      auto p = c->path();
      int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &st,
                                      &params, nullptr, c.get());
      if (rv != 0) {
        last_error.emplace(EndpointError::Kind::Connect,
                           err(IoKind::Other, fmt::format("QUIC setup: {}", ngtcp2_strerror(rv))));
        continue;
      }
      ngtcp2_conn_set_keep_alive_timeout(
          c->conn, static_cast<ngtcp2_duration>(ep->cfg->keep_alive.count()) * NGTCP2_MILLISECONDS);
      if (auto r = ep->setup_session(*c); !r) {
        last_error.emplace(EndpointError::Kind::Connect, r.error());
        continue;
      }
      std::string key(reinterpret_cast<const char*>(scid.data), scid.datalen);
      ep->cids[key] = c;
      c->cids.push_back(key);
      ep->conns.insert(c);
      c->dial_waiters = &dial;
      attempts.push_back(c);
      deadline = now + DIAL_STAGGER;
      c->flush();
      continue;
    }
    if (!live) {
      if (last_error) co_return std::unexpected(std::move(*last_error));
      co_return fail(IoKind::ConnectionRefused, "handshake failed");
    }
    auto until = next < targets.size() ? deadline : std::chrono::steady_clock::time_point::max();
    if (co_await wait_until(dial, ep->strand, until) == WaitEnd::Cancelled) {
      // Abandoned (a time-out, say): give every half-open attempt up at once.
      for (auto& a : attempts) give_up(a, "handshake abandoned");
      co_return fail(IoKind::Interrupted, "handshake abandoned");
    }
  }
}

}  // namespace

}  // namespace detail

// ---- public handles -----------------------------------------------------------------------

using detail::ConnCore;
using detail::EndpointCore;
using detail::StreamCore;

namespace {
template <class F>
void post_to(const std::shared_ptr<ConnCore>& c, F f) {
  asio::post(c->ep->strand, std::move(f));
}
}  // namespace

SendStream::~SendStream() {
  post_to(core_->conn, [s = core_] {
    auto& c = *s->conn;
    s->tx_dropped = true;
    if (!s->fin_requested && !s->tx_reset && !s->closed && c.open()) {
      s->tx_reset = true;
      ngtcp2_conn_shutdown_stream_write(c.conn, s->id, 0);
      c.flush();
    }
  });
}

asio::awaitable<IoResult<void>> SendStream::write_all(std::span<const std::uint8_t> data) {
  auto r =
      co_await detail::on_strand(core_->conn->ep->strand, detail::write_impl(core_, data, false));
  if (!r) co_return io_fail(r.error());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<std::size_t>> SendStream::write_some(std::span<const std::uint8_t> data) {
  co_return co_await detail::on_strand(core_->conn->ep->strand,
                                       detail::write_impl(core_, data, true));
}

asio::awaitable<IoResult<void>> SendStream::finish() {
  co_return co_await detail::on_strand(core_->conn->ep->strand, detail::finish_impl(core_));
}

void SendStream::reset(std::uint64_t code) {
  post_to(core_->conn, [s = core_, code] {
    auto& c = *s->conn;
    if (s->tx_reset || s->closed || !c.open()) return;
    s->tx_reset = true;
    ngtcp2_conn_shutdown_stream_write(c.conn, s->id, code);
    c.flush();
  });
}

std::int64_t SendStream::id() const {
  return core_->id;
}

RecvStream::~RecvStream() {
  post_to(core_->conn, [s = core_] {
    auto& c = *s->conn;
    s->rx_dropped = true;
    std::size_t unread = s->rx_bytes;
    s->rx.clear();
    s->rx_bytes = 0;
    if (!c.open()) return;
    // Unread bytes still count against the connection window: hand that credit back.
    if (unread > 0) ngtcp2_conn_extend_max_offset(c.conn, unread);
    if (!s->rx_fin && !s->rx_reset && !s->closed)
      ngtcp2_conn_shutdown_stream_read(c.conn, s->id, 0);
    c.flush();
  });
}

asio::awaitable<IoResult<Bytes>> RecvStream::read_some(std::size_t max) {
  co_return co_await detail::on_strand(core_->conn->ep->strand, detail::read_impl(core_, max));
}

asio::awaitable<IoResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = co_await read_some(std::min(out.size() - got, MAX_READ_CHUNK));
    if (!r) co_return io_fail(r.error());
    if (r->empty()) co_return io_fail(IoError::unexpected_eof());
    std::memcpy(out.data() + got, r->data(), r->size());
    got += r->size();
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  Bytes all;
  for (;;) {
    auto r = co_await read_some(MAX_READ_CHUNK);
    if (!r) co_return io_fail(r.error());
    if (r->empty()) co_return all;
    if (all.size() + r->size() > limit) {
      co_return io_fail(IoError::invalid_data(fmt::format("stream longer than {} bytes", limit)));
    }
    all.insert(all.end(), r->begin(), r->end());
  }
}

std::int64_t RecvStream::id() const {
  return core_->id;
}

Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {
  core_->app_held = true;
}

Connection::~Connection() {
  post_to(core_, [c = core_] {
    c->app_held = false;
    c->close_local(0, "", CloseInfo::Cause::LocallyClosed);
  });
}

EndpointId Connection::remote_id() const {
  return core_->peer_id.value_or(EndpointId{});
}
std::string Connection::alpn() const {
  return core_->alpn;
}

asio::awaitable<IoResult<BiStream>> Connection::open_bi() {
  co_return co_await detail::on_strand(core_->ep->strand, detail::open_bi_impl(core_));
}

asio::awaitable<IoResult<BiStream>> Connection::accept_bi() {
  co_return co_await detail::on_strand(core_->ep->strand, detail::accept_bi_impl(core_));
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  post_to(core_, [c = core_, code, r = std::string(reason)] {
    c->close_local(code, r, CloseInfo::Cause::LocallyClosed);
  });
}

namespace {
asio::awaitable<CloseInfo> closed_impl(std::shared_ptr<ConnCore> c) {
  for (;;) {
    if (c->close_info) co_return *c->close_info;
    bool ok_ = co_await detail::wait_on(c->waiters, c->ep->strand);
    if (!ok_) {
      co_return CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "wait cancelled"};
    }
  }
}
}  // namespace

asio::awaitable<CloseInfo> Connection::closed() {
  co_return co_await detail::on_strand(core_->ep->strand, closed_impl(core_));
}
asio::awaitable<CloseInfo> Connection::Watcher::closed() {
  co_return co_await detail::on_strand(core_->ep->strand, closed_impl(core_));
}

EndpointAddr Connection::remote_addr() const {
  EndpointAddr out{remote_id(), {}};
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

Incoming::~Incoming() {
  if (!core_) return;
  post_to(core_, [c = core_] {
    if (!c->app_held) c->close_local(0, "", CloseInfo::Cause::LocallyClosed);
  });
}

asio::awaitable<IoResult<ConnectionPtr>> Incoming::accept() {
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

void Endpoint::close() {
  // Withdrawn at once, so nobody finds an endpoint that is going away.
  core_->withdraw();
  asio::post(core_->strand, [e = core_] { e->close_all(); });
}

void Endpoint::abandon_silently() {
  core_->withdraw();
  asio::post(core_->strand, [e = core_] {
    e->closing = true;
    e->withdraw();
    auto all = e->conns;
    for (auto& c : all) {
      c->finish_close(CloseInfo{CloseInfo::Cause::LocallyClosed, 0, "endpoint abandoned"});
      c->destroy();
    }
    e->accept_queue.clear();
    e->accept_waiters.wake_all();
    e->maybe_close_sockets();
  });
}

std::vector<std::string> Endpoint::bound_addrs() const {
  std::vector<std::string> out;
  for (auto& s : core_->socks)
    out.push_back(detail::sockaddr_text(reinterpret_cast<const sockaddr*>(&s->local)));
  return out;
}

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
    if (getifaddrs(&ifs) != 0) continue;
    for (auto* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != s->local.ss_family ||
          (i->ifa_flags & IFF_UP) == 0)
        continue;
      sockaddr_storage a{};
      if (s->local.ss_family == AF_INET) {
        std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in));
        reinterpret_cast<sockaddr_in*>(&a)->sin_port = port;
      } else {
        std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in6));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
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

namespace {
IoResult<std::unique_ptr<EndpointCore::Sock>> open_socket(const detail::Strand& strand,
                                                          const std::string& text, bool v6only) {
  auto sa = detail::parse_socket_addr(text);
  if (!sa) return io_fail(detail::err(IoKind::InvalidInput, "bad local address " + text));
  int fd = ::socket(sa->first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return io_fail(IoError::from_errno(errno, "socket for " + text));
  int one = 1;
  if (v6only) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int bufsz = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsz, sizeof bufsz);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsz, sizeof bufsz);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa->first), sa->second) != 0) {
    int e = errno;
    ::close(fd);
    return io_fail(IoError::from_errno(e, "bind " + text));
  }
  auto s = std::make_unique<EndpointCore::Sock>(strand);
  // Receive coalescing where the kernel offers it; without it datagrams simply arrive one by one.
  s->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  s->local_len = sizeof(sockaddr_storage);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s->local), &s->local_len);
  std::error_code ec;
  s->s.assign(sa->first.ss_family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return io_fail(detail::err(IoKind::Other, "socket setup: " + ec.message()));
  }
  s->wildcard = text.starts_with("0.0.0.0:") || text.starts_with("[::]:");
  return s;
}
}  // namespace

namespace {
asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_impl(BindOptions opts) {
  auto bind_fail = [](IoError e) {
    return std::unexpected(EndpointError(EndpointError::Kind::Bind, std::move(e)));
  };
  auto ex = co_await asio::this_coro::executor;
  auto core = std::make_shared<EndpointCore>(ex);
  core->secret = opts.secret;
  core->id = endpoint_id_of(opts.secret);
  core->protocols = opts.protocols;
  core->foreign_key = opts.present_foreign_key;
  core->forge_signature = opts.forge_neutral_signature;
  core->cfg = opts.transport ? opts.transport : quic_transport_config();
  for (auto& p : core->protocols) {
    if (p.empty() || p.size() > 255)
      co_return bind_fail(detail::err(IoKind::InvalidInput, "invalid application protocol"));
  }
  if (auto r = core->setup_tls(); !r) co_return bind_fail(r.error());
  // Relays do not exist for this system: every relay choice binds as Disabled.
  std::vector<std::pair<std::string, bool>> locals;
  if (opts.port_mode == 0) {
    locals = {{"0.0.0.0:0", false}, {"[::]:0", true}};
  } else if (opts.port_mode == 1) {
    locals = {{"127.0.0.1:0", false}, {"[::1]:0", true}};
  } else {
    locals = {{fmt::format("0.0.0.0:{}", opts.port), false},
              {fmt::format("[::]:{}", opts.port), true}};
  }
  std::optional<IoError> first_error;
  for (auto& [text, v6] : locals) {
    auto s = open_socket(core->strand, text, v6);
    if (s) {
      core->socks.push_back(std::move(*s));
    } else if (opts.port_mode == 1) {
      // A host may lack one of the loopback families: bind what it has.
      if (!first_error) first_error = s.error();
    } else {
      co_return bind_fail(s.error());
    }
  }
  if (core->socks.empty()) co_return bind_fail(*first_error);
  auto handle = std::make_shared<Endpoint>(core);
  for (std::size_t i = 0; i < core->socks.size(); ++i) {
    asio::co_spawn(core->strand, core->recv_loop(i), asio::detached);
  }
  core->lookup_token = AddressLookup::publish(handle->local_addr());
  co_return handle;
}
}  // namespace

asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_endpoint(BindOptions opts) {
  return bind_impl(opts);
}

asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_alpn(const EndpointHandle& ep,
                                                                          const EndpointAddr& addr,
                                                                          std::string_view alpn) {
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
    if (e->closing) co_return std::nullopt;
    if (!e->accept_queue.empty()) {
      auto c = e->accept_queue.front();
      e->accept_queue.pop_front();
      co_return Incoming(c);
    }
    bool ok_ = co_await detail::wait_on(e->accept_waiters, e->strand);
    if (!ok_) co_return std::nullopt;
  }
}
}  // namespace

asio::awaitable<std::optional<Incoming>> endpoint_accept(const EndpointHandle& ep) {
  auto core = ep->core_;
  co_return co_await detail::on_strand(core->strand, accept_impl(core));
}

}  // namespace qor::net
