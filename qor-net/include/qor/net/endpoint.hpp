#pragma once
// The QUIC endpoint: addressed by an Ed25519 public key (its endpoint id), authenticated both ways
// with raw public keys, protocols chosen by ALPN, bidirectional streams with flow control. QUIC
// and TLS live in the endpoint's source; callers see handles and coroutines on the network
// runtime.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qor/net/runtime.hpp"
#include "qor/net/stream_io.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::net {

inline constexpr std::string_view ALPN_NET = "qor-core/net/0";
inline constexpr std::string_view ALPN_PAIR = "qor-core/pair/0";
inline constexpr std::string_view ALPN_PAIR_MEET = "qor-core/pair-meet/0";

// The largest piece one read hands out.
inline constexpr std::size_t MAX_READ_CHUNK = 65536;

using EndpointId = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 32>;

// The endpoint id of a secret: its Ed25519 public key.
EndpointId endpoint_id_of(const SecretKey& secret);
std::string id_to_hex(const EndpointId& id);
std::optional<EndpointId> id_from_hex(std::string_view hex);

// One transport address of an endpoint.
struct TransportAddr {
  enum class Kind { Ip, Relay, Custom };
  Kind kind = Kind::Ip;
  std::string text;             // Ip: "127.0.0.1:4433" / "[::1]:4433"; Relay: the server's URL
  std::uint64_t custom_id = 0;  // Custom only
  Bytes custom_data;            // Custom only
  friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
};

// What a dial needs: the id and an ordered set of addresses (possibly empty: dial by id alone).
struct EndpointAddr {
  EndpointId id{};
  std::vector<TransportAddr> addrs;
  // Appends unless already present, keeping the set free of duplicates.
  void add(TransportAddr a);
  static EndpointAddr ip(const EndpointId& id, std::vector<std::string> socket_addrs);
};

nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr);
// Refuses anything but the object form with the reader's message ("missing field `id`", ...).
platform::IoResult<EndpointAddr> endpoint_addr_from_json(const nlohmann::json& v);

enum class RelayChoice : std::uint8_t { Default = 0, Custom = 1, Disabled = 2 };
struct RelayMap {
  std::vector<std::string> urls;
};
struct RelaySetting {
  RelayChoice choice = RelayChoice::Disabled;
  std::shared_ptr<const RelayMap> map;  // Custom only
};

// What the peer of a connection not yet admitted (see BindOptions::admit_explicitly) may use: one
// stream of its own, the one the member proof or the pairing ceremony runs on, and one frame of
// either (64 KiB and its length) unread on all streams together.
inline constexpr std::uint64_t UNADMITTED_STREAMS_BIDI = 1;
inline constexpr std::uint64_t UNADMITTED_WINDOW = 65536 + 4;

// Incoming connections that hold QUIC and TLS state before their handshake completes, at most:
// those nobody has taken yet and those an application holds while their handshakes run. Past
// this a new sender's Initial is dropped before anything is built for it; from half of it on
// every new sender must answer a Retry first, which a spoofed source cannot.
inline constexpr std::size_t MAX_INCOMING_HANDSHAKES = 256;

// How long a return token (see Connection::hand_return_token) brings its peer back.
inline constexpr std::chrono::hours RETURN_TOKEN_LIFETIME{24};
// What a valid return token in an incoming connection's first Initial showed: the token's serial
// (each token handed out has its own) and the peer key it was handed to, which the host checks
// once the handshake shows the peer's.
struct ReturnPass {
  std::uint64_t serial = 0;
  EndpointId key{};
};

// The one transport configuration of every endpoint; tests shorten the timers.
struct TransportConfig {
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds initial_rtt{10};
  std::uint64_t stream_window = 4u << 20;       // per stream, each direction
  std::uint64_t connection_window = 16u << 20;  // per connection
  std::uint64_t max_streams_bidi = 100;
  // Datagram payload on paths out of this host (a 1500-byte MTU less IPv6 and UDP headers).
  std::size_t max_udp_payload = 1452;
  // Datagram payload on paths that stay inside this host (a loopback peer or one of this host's
  // own addresses), bounded by the loopback interface's MTU. Large datagrams there cost far less
  // CPU per byte; each end advertises what it takes and a sender keeps to the smaller.
  std::size_t local_udp_payload = 49152;
  // Unacknowledged bytes a sender may queue on one stream before write_all waits.
  std::size_t send_buffer = 4u << 20;
};
std::shared_ptr<const TransportConfig> quic_transport_config();

// The datagram payload a connection with the peer at `socket_addr` ("1.2.3.4:5", "[::1]:5") may
// use and advertises: `local_udp_payload` (within the loopback MTU) when the address is inside
// this host (a loopback address or one of this host's own), `max_udp_payload` otherwise or when
// the address does not parse. An address can lie (a forwarder on this host reaches anywhere), so
// a connection starts at `max_udp_payload` and sends the larger size only once the path has shown
// it carries it: the peer is one of this host's live endpoints (this process's or a record of
// this user's) at the very address the connection sees, or a probe datagram of that size was
// acknowledged. Large datagrams that then go unanswered for a probe timeout send it back to
// `max_udp_payload`. This host's addresses are listed at most once a second.
std::size_t udp_payload_for_peer(const TransportConfig& cfg, const std::string& socket_addr);
// How often this process has listed this host's interface addresses (for tests and benchmarks).
std::uint64_t host_address_lookups();

struct BindOptions {
  SecretKey secret{};
  std::vector<std::string> protocols;
  RelaySetting relay;
  bool disable_discovery = true;
  std::uint16_t port_mode = 1;
  std::uint16_t port = 0;
  std::shared_ptr<const TransportConfig> transport;  // null: quic_transport_config()
  // Connections start unadmitted: their peer gets UNADMITTED_STREAMS_BIDI and UNADMITTED_WINDOW
  // until Connection::admit() raises both to the transport's figures, so a peer that is never
  // admitted can make us keep no more than that.
  bool admit_explicitly = false;
  // Test aid: present this public key instead of the secret's own (an impostor without the key).
  std::optional<EndpointId> present_foreign_key;
  // Test aid: sign every handshake with R = the neutral element and S = 0 instead of with the
  // secret. Under the small-order key `01 00…00` such a signature verifies for any message.
  bool forge_neutral_signature = false;
  // Asked, on the endpoint's strand, at each new sender's first Initial: true makes the endpoint
  // answer with a Retry and build the connection only when the sender comes back with its token,
  // so a sender that never reads our datagrams (a spoofed source) gets nothing. Must be cheap and
  // thread-safe. Unset: senders are validated only while the endpoint's own queue of incoming
  // connections nobody has taken yet is half full.
  std::function<bool()> validate_senders;
};

class EndpointError {
 public:
  enum class Kind { Bind, Connect };
  EndpointError(Kind kind, platform::IoError inner,
                std::optional<std::uint64_t> peer_close_code = std::nullopt,
                std::string peer_close_reason = {})
      : kind_(kind),
        inner_(std::move(inner)),
        peer_close_code_(peer_close_code),
        peer_close_reason_(std::move(peer_close_reason)) {}
  Kind kind() const { return kind_; }
  const platform::IoError& inner() const { return inner_; }
  // The application error code the peer closed a dial with, when it did.
  std::optional<std::uint64_t> peer_close_code() const { return peer_close_code_; }
  // The reason the peer gave when it closed a dial (an application close or a refusal).
  const std::string& peer_close_reason() const { return peer_close_reason_; }
  std::string message() const;

 private:
  Kind kind_;
  platform::IoError inner_;
  std::optional<std::uint64_t> peer_close_code_;
  std::string peer_close_reason_;
};

// Why a connection ended.
struct CloseInfo {
  enum class Cause {
    LocallyClosed,    // close() here, or the last handle dropped, or the endpoint closed
    PeerApplication,  // the peer closed with an application code
    PeerTransport,    // the peer closed with a transport error
    IdleTimeout,
    HandshakeTimeout,
    Error,  // a protocol or TLS failure here
  };
  Cause cause = Cause::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  std::string message() const;
};

namespace detail {
struct StreamCore;
struct ConnCore;
struct EndpointCore;
}  // namespace detail

// The sending half of a bidirectional stream. Dropping it unfinished resets the stream.
class SendStream final : public ByteSink {
 public:
  explicit SendStream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
  ~SendStream() override;
  asio::awaitable<platform::IoResult<void>> write_all(std::span<const std::uint8_t> data) override;
  asio::awaitable<platform::IoResult<void>> finish() override;
  // Queues as much of `data` as the send buffer takes, waiting only while nothing fits; returns
  // how many bytes it took (all of them were handed to the connection). A write whose wait is
  // cut short (a time-out) may still have taken bytes: its result is lost then.
  asio::awaitable<platform::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data);
  // The same, adding each byte taken to `accepted` at the moment it is taken, before the result
  // travels back: a caller whose wait is cut short still learns how far the stream got, and a
  // resumed send that starts there sends each byte once. `accepted` must outlive the call.
  asio::awaitable<platform::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> data,
                                                              std::atomic<std::size_t>& accepted);
  // Like write_all and write_some with `accepted`, but the stream keeps a reference to `data`'s
  // bytes until the peer acknowledges them instead of copying them. `data` must outlive the call.
  asio::awaitable<platform::IoResult<void>> write_all_shared(const SharedBytes& data);
  asio::awaitable<platform::IoResult<std::size_t>> write_some_shared(
      const SharedBytes& data, std::atomic<std::size_t>& accepted);
  // Takes as much of `data` as the send buffer has room for now, from any thread and without
  // waiting, and returns how many bytes it took (0 when none fit or the stream takes nothing
  // more: a write then waits or says why). The stream keeps a reference to the bytes taken and
  // sends them in order, before anything written after this call.
  std::size_t offer_shared(const SharedBytes& data);
  // Abandons the sending direction; the peer's reads fail with `code`.
  void reset(std::uint64_t code);
  std::int64_t id() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

// The receiving half. Dropping it before the end asks the peer to stop sending.
class RecvStream final : public ByteSource {
 public:
  explicit RecvStream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
  ~RecvStream() override;
  // Up to MAX_READ_CHUNK bytes (at most `max`); empty at the end of the stream.
  asio::awaitable<platform::IoResult<Bytes>> read_some(std::size_t max = MAX_READ_CHUNK);
  // Like read_some, but a large enough piece of the stream's receive buffer is handed out by
  // reference rather than copied (smaller ones are copied); empty at the end of the stream.
  asio::awaitable<platform::IoResult<SharedBytes>> read_shared(std::size_t max = MAX_READ_CHUNK);
  // Fills `out` with as many bytes as have arrived, waiting while none have; 0 at the end of the
  // stream (and for an empty `out`). Copies straight from the stream's buffers, allocating
  // nothing.
  asio::awaitable<platform::IoResult<std::size_t>> read_into(std::span<std::uint8_t> out);
  asio::awaitable<platform::IoResult<void>> read_exact(std::span<std::uint8_t> out) override;
  asio::awaitable<platform::IoResult<Bytes>> read_to_end(std::size_t limit) override;
  std::int64_t id() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// An established connection. Dropping the last handle closes it (code 0).
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnCore> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The peer's authenticated endpoint id.
  EndpointId remote_id() const;
  std::string remote_id_hex() const { return id_to_hex(remote_id()); }
  // The protocol both sides agreed on.
  std::string alpn() const;
  // The datagram payload this connection sends at most now: the small size until the path has
  // shown that it carries large datagrams (see udp_payload_for_peer), and again after they went
  // unanswered.
  std::size_t datagram_payload() const;
  // How often this connection gave large datagrams up after the path had carried them.
  std::size_t datagram_fallbacks() const;

  asio::awaitable<platform::IoResult<BiStream>> open_bi();
  // The next stream the peer opened; fails once the connection is closed.
  asio::awaitable<platform::IoResult<BiStream>> accept_bi();
  // Takes the peer in on an endpoint whose connections start unadmitted: its stream limit and
  // the connection's window grow to the transport's figures. Does nothing on other endpoints or
  // a second time.
  void admit();
  // Hands the peer of an incoming connection a return token (QUIC's NEW_TOKEN) for its next
  // dial of this endpoint: sealed, bound to the /24 or /56 the peer dials from now and to its
  // key, valid for RETURN_TOKEN_LIFETIME. A dialler keeps the latest token of each peer in
  // memory and presents it in its next Initial to that peer. Nothing on a dialler's side.
  void hand_return_token();
  void close(std::uint64_t code, std::string_view reason);
  // Waits until the connection has ended, for whatever cause.
  asio::awaitable<CloseInfo> closed();
  // Why the connection ended, when it has; none while it is open.
  asio::awaitable<std::optional<CloseInfo>> ended();
  // The peer's id and the address of the connection's path; no address once it has closed.
  EndpointAddr remote_addr() const;
  // A watcher that does not keep the connection open.
  class Watcher {
   public:
    explicit Watcher(std::shared_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
    asio::awaitable<CloseInfo> closed();

   private:
    std::shared_ptr<detail::ConnCore> core_;
  };
  Watcher watcher() const { return Watcher(core_); }

 private:
  std::shared_ptr<detail::ConnCore> core_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// Closes one connection from outside the task that holds it, without keeping it alive: a host
// that needs a connection's place back ends it in its handshake or later alike.
class ConnCloser {
 public:
  explicit ConnCloser(std::weak_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
  // Refuses the connection for want of room, telling the peer `reason`: during the handshake as
  // QUIC's CONNECTION_REFUSED (an application's close cannot carry a reason there), later as an
  // application close with code 0. Nothing when the connection is gone.
  void refuse(std::string_view reason) const;
  // How far an incoming connection has come, for a host that ranks those not yet admitted:
  // `Gone` once it is closed.
  enum class Stage : std::uint8_t { Initial, FlightAcked, Handshaked, Proving, Gone };
  struct Progress {
    Stage stage = Stage::Gone;
    // The round trip when `stage` began: the transport's smoothed one, or before any
    // acknowledgement the Retry's (its answer's delay); 0 when neither was measured.
    std::chrono::nanoseconds rtt{0};
    std::chrono::steady_clock::time_point since;  // when it reached `stage`
    // How long, since `since`, this side's application waited on the peer (its streams, its
    // bytes): the time at the stage that was the peer's, not ours.
    std::chrono::nanoseconds waited{0};
    // How long datagrams lately waited in our socket before we read them, as `stage` began: the
    // host's own queue, not the peer's time.
    std::chrono::nanoseconds host_lag{0};
  };
  Progress progress() const;
  // Where the peer dials from: its address's /24 for IPv4, /56 for IPv6 (empty once gone).
  std::string source() const;
  // What the return token of the connection's first Initial showed, when it carried a valid one
  // (ours, unaltered, unexpired, from the prefix it was handed to): a forged, stale or foreign
  // token counts as none. Its key is not checked yet.
  std::optional<ReturnPass> returning() const;

 private:
  std::weak_ptr<detail::ConnCore> core_;
};

// An incoming connection whose handshake may still be running.
class Incoming {
 public:
  explicit Incoming(std::shared_ptr<detail::ConnCore> core) : core_(std::move(core)) {}
  ~Incoming();
  Incoming(Incoming&&) = default;
  // Waits for the handshake; fails when the peer is refused or gives up.
  asio::awaitable<platform::IoResult<ConnectionPtr>> accept();
  // Closes this connection whoever holds it then (the handshake's waiter or a Connection).
  ConnCloser closer() const { return ConnCloser(core_); }
  // Refuses it now as ConnCloser::refuse does, so that the peer learns why.
  void refuse(std::string_view reason);

 private:
  std::shared_ptr<detail::ConnCore> core_;
};

class Endpoint;
using EndpointHandle = std::shared_ptr<Endpoint>;

// A bound endpoint. It stays bound while a handle exists; dropping the last one (or `close`)
// closes every connection and releases the sockets.
class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  const EndpointId& id() const;
  std::string id_hex() const { return id_to_hex(id()); }
  // The id and the addresses this endpoint can be reached on now.
  EndpointAddr local_addr() const;
  // The bound socket addresses as "ip:port".
  std::vector<std::string> bound_addrs() const;
  void close();
  // Takes the endpoint's address record out of the lookup now (the record file only while it is
  // still the one this process wrote), leaving the endpoint open: for a process that ends in
  // order without closing its endpoint.
  void withdraw_address();
  // Drops every connection and the sockets without telling any peer, as a crashed process would.
  void abandon_silently();
  // Streams of this endpoint whose state is still allocated, whoever holds them (tests watch
  // that nothing outlives its connection).
  std::size_t stream_states() const;
  // Incoming connections whose handshake has not completed and that hold QUIC and TLS state:
  // what senders that answered a Retry (or needed none) make this endpoint keep, at most
  // MAX_INCOMING_HANDSHAKES. One refused or closed before its handshake keeps only its close
  // packet and its ids until it is forgotten.
  std::size_t incoming_handshakes() const;
  // Return tokens this endpoint keeps for its dials (one per peer, at most 64), and their bytes
  // with each entry's own cost.
  std::size_t return_token_entries() const;
  std::size_t return_token_bytes() const;

 private:
  friend asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_alpn(
      const EndpointHandle&, const EndpointAddr&, std::string_view);
  friend asio::awaitable<std::optional<Incoming>> endpoint_accept(const EndpointHandle&);
  friend asio::awaitable<std::vector<Incoming>> endpoint_accept_some(const EndpointHandle&,
                                                                     std::size_t);
  std::shared_ptr<detail::EndpointCore> core_;
};

// Binds an endpoint on the current runtime.
asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_endpoint(BindOptions opts);
// Dials `addr` offering exactly `alpn`; up once the handshake is confirmed and the peer proved
// it holds the key of `addr.id`. Each address of the set gets an attempt (the next one starts
// when the previous failed or stayed silent for a moment) and the first to complete wins. An
// address without transport addresses is looked up by id. No time limit of its own: callers
// bound it.
asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_alpn(const EndpointHandle& ep,
                                                                          const EndpointAddr& addr,
                                                                          std::string_view alpn);
asio::awaitable<std::expected<ConnectionPtr, EndpointError>> connect_net(const EndpointHandle& ep,
                                                                         const EndpointAddr& addr);
// The next incoming connection; empty once the endpoint is closed.
asio::awaitable<std::optional<Incoming>> endpoint_accept(const EndpointHandle& ep);
// Waits for the next incoming connection, then takes every one queued by then, at most `max`,
// in one turn of the endpoint's strand: under a flood each turn waits behind a batch of datagrams,
// and a queue taken one a turn holds every newcomer behind all before it for that many batches.
// Empty once the endpoint is closed.
asio::awaitable<std::vector<Incoming>> endpoint_accept_some(const EndpointHandle& ep,
                                                            std::size_t max);

inline std::string endpoint_id_hex(const Endpoint& ep) {
  return ep.id_hex();
}
inline EndpointAddr local_endpoint_addr(const Endpoint& ep) {
  return ep.local_addr();
}
EndpointAddr remote_endpoint_addr(const Connection& conn);

// Connections of this process whose QUIC and TLS state is allocated. A connection gives its state
// back once it has closed, even while handles to it or its streams remain; tests watch this.
std::size_t live_connection_states();
// Waits of this process's streams and connections (reads, writes, opens, handshakes) woken so
// far. A packet wakes only the waits it concerns: tests watch that idle streams cost nothing.
std::size_t waits_woken();

}  // namespace qor::net
