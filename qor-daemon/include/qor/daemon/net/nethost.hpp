// The daemon's peer-to-peer network host: the one network runtime and QUIC endpoint, the tables
// of connections, streams and presence events, and the synchronous operations through which the
// broker's handlers and the tunnel hub use them. Callers are ordinary threads (never a runtime
// worker); every remote operation runs on the runtime while the caller waits, and dialling,
// opening a QUIC stream and sending give up after the host's operation bound. Subscribed clients
// are fed by one thread per client connection, so a client that stops reading never holds up the
// runtime.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/daemon/ipc/client_writer.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/net/stream_budget.hpp"
#include "qor/net/endpoint.hpp"
#include "qor/net/host_seam.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::daemon {

class SendBudget;
namespace nethost_detail {
struct StreamEntry;
}

inline constexpr std::chrono::milliseconds DEFAULT_OP_BOUND{10000};
// The addresses one dial tries at most (`QOR_NET_DIAL_MAX_ADDRS`), in the order given: one
// starts every quarter second, so more would not be tried within the bound anyway.
inline constexpr std::size_t DEFAULT_DIAL_MAX_ADDRS = 16;
// Chunks a stream without a flow cap keeps, and presence events the log keeps.
inline constexpr std::uint64_t DEFAULT_REPLAY_CAP = 4096;
inline constexpr std::uint64_t PRESENCE_CAP = 4096;
// Bytes one stream without a flow cap keeps (the host's total, and how a chunk counts, are the
// stream budget's).
inline constexpr std::size_t STREAM_BYTE_CAP = 16u << 20;
// Each direction of a loopback pipe pair buffers this much.
inline constexpr std::size_t PIPE_BUFFER = 65536;
// What a stream that is still read keeps beside its chunks: its row, its reader's frames and its
// QUIC stream's state in both libraries. Measured: 4,000 streams of one unread byte on 40
// connections add about 9 KiB each to the resident size beside what the connections keep (about
// 200 KiB each) and the pool's free slabs. A row whose reading has ended keeps its row alone.
inline constexpr std::size_t STREAM_STATE = 9 * 1024;
// Rows of ended streams the table keeps (the oldest go first), and loopback pairs with a live end.
inline constexpr std::size_t MAX_ENDED_ROWS = 4096;
inline constexpr std::size_t MAX_LOOPBACK_PAIRS = 4096;
// The flow cap the tunnel hub puts on both ends of a tunnel.
inline constexpr std::uint64_t TUNNEL_FLOW_CAP = 256;
// Incoming net connections admitted at once; apart from them, incoming connections still in
// their handshake or member proof; how long the handshake may take, and the handshake and member
// proof together.
inline constexpr std::size_t MAX_NET_CONNS = 256;
inline constexpr std::size_t MAX_PENDING_CONNS = 64;
inline constexpr std::chrono::milliseconds HANDSHAKE_BOUND{2000};
inline constexpr std::chrono::milliseconds ADMISSION_BOUND{10000};
// Why a connection refused for capacity is closed; and the dial failure that reports it.
inline constexpr std::string_view CONN_LIMIT_REASON = "too many connections";
inline constexpr std::string_view CONN_LIMIT_REFUSED =
    "connection refused by peer: too many connections";
// Why a connection is closed whose member proof could not run on this host for a cause of its
// own (its seed lookup failed: a file it cannot open, no descriptor left, no thread for it),
// before ": " and the cause; the dial failures that report it, on the side that could not run
// it and on the other ("seed-proof not run: {cause}; retry later", "seed-proof not run by peer:
// {cause}; retry later", kind WouldBlock: the dial may be tried again once the cause is gone);
// and how long a seed lookup may wait for the blocking pool and run.
inline constexpr std::string_view PROOF_UNAVAILABLE_REASON = "member proof unavailable";
inline constexpr std::string_view PROOF_NOT_RUN = "seed-proof not run";
inline constexpr std::chrono::milliseconds SEED_LOOKUP_BOUND{2000};
// A presence subscriber with events due that takes none for this long is cleared.
inline constexpr std::chrono::milliseconds PRESENCE_STALL_LIMIT{5000};

// The monotonic clock of the presence stall rule; tests install one they move by hand.
using NetClockFn = std::function<std::chrono::steady_clock::time_point()>;

struct NetHostConfig {
  net::RelaySetting relay;
  net::SecretKey signing_key{};
  // When present, every connection on the net protocol must pass the mesh seed proof.
  std::shared_ptr<net::SeedSource> seed_source;
  // 0: the endpoint's defaults; 1: loopback only; 2 and above: `port` on all interfaces.
  std::uint16_t port_mode = 1;
  std::uint16_t port = 0;
  bool disable_discovery = true;
  // The host's home and identity directory, handed to pairing.
  net::HostPaths paths;
  // The pairing side; without it pairing connections are closed and joins fail as "other".
  std::shared_ptr<net::PairingServices> pairing;
  // The per-operation bound of dials, QUIC stream opens and sends.
  std::chrono::milliseconds op_bound = DEFAULT_OP_BOUND;
  // Null: the endpoint's standard transport configuration.
  std::shared_ptr<const net::TransportConfig> transport;
  // Empty: steady_clock::now.
  NetClockFn clock;
  // What one stream without a flow cap, and all streams together, keep (tests shrink them).
  std::size_t stream_byte_cap = STREAM_BYTE_CAP;
  std::size_t host_byte_cap = HOST_BYTE_CAP;
  std::size_t host_chunk_cap = HOST_CHUNK_CAP;
  // What QUIC sends keep until their peers acknowledge them, all streams together (0: the
  // QOR_NET_SEND_BUDGET_BYTES setting, 64 MiB when unset).
  std::size_t send_budget = 0;
  // Past the admitted limit a new incoming connection is refused at its first Initial. With every
  // pending place taken, a newcomer takes the place of one that overstayed its stage's allowance
  // (a few of its own round trips, the host's own time not counted) or of one no further along
  // from a source holding more places, or is refused (see PendingPlaces). Once more
  // than half the pending places are taken, a new sender gets a place only after it answered a
  // Retry. A handshake not done within its bound, or a connection not admitted within the admission
  // bound, is closed (so stuck connections cannot keep members out).
  std::size_t max_net_conns = MAX_NET_CONNS;
  std::size_t max_pending_conns = MAX_PENDING_CONNS;
  std::chrono::milliseconds handshake_bound = HANDSHAKE_BOUND;
  std::chrono::milliseconds admission_bound = ADMISSION_BOUND;
};

struct DialedConn {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
};

// What one drain takes from a stream's buffer.
struct StreamDrain {
  std::vector<std::uint8_t> bytes;
  // The incoming direction has ended and nothing of it is left buffered.
  bool finished = false;
  // Set when the stream ended by a reset or a failed read rather than a clean end.
  std::optional<std::string> error;
};

// What one drain takes from a stream's buffer, as the chunks it kept: their blocks are shared,
// not copied, so a reader can write them straight into its reply.
struct StreamTake {
  std::vector<net::SharedBytes> pieces;
  bool finished = false;
  std::optional<std::string> error;
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n;
  }
  // The pieces' bytes copied into one buffer, in order.
  std::vector<std::uint8_t> joined() const {
    std::vector<std::uint8_t> out;
    out.reserve(size());
    for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

// What the streams of a host keep now, counted as the caps count it.
struct NetKept {
  std::size_t bytes = 0;  // blocks held plus CHUNK_OVERHEAD a chunk
  std::size_t chunks = 0;
  std::size_t capped_bytes = 0;  // the part of `bytes` kept by flow-capped streams
  std::size_t payload = 0;       // the chunks' own bytes (read row by row: for tests)
  // Kept beside the chunks and not held against the caps: each row's own state (STREAM_STATE for
  // a stream still read), and the free stream slabs the process keeps resident for reuse (at most
  // the pool's cap, net::SLAB_POOL_BYTES).
  std::size_t state_bytes = 0;
  std::size_t pooled_bytes = 0;
  // Taken out of the streams and kept by a caller on their behalf (a tunnel end's reply that
  // could not be written, kept for the next receive).
  std::size_t held_outside = 0;
  // What QUIC sends keep until their peers acknowledge them (the send budget's charges): within
  // its limit plus one SEND_PIECE_MAX for each peer that holds anything.
  std::size_t sent_bytes = 0;
  // Return tokens, apart from the streams: those this host's dials keep (one per peer) and the
  // tokens its pending connections use now, as entries and bytes.
  std::size_t token_entries = 0;
  std::size_t token_bytes = 0;
  // What the places of incoming connections not yet admitted keep (PendingPlaces::PLACE_BYTES
  // each, at most MAX_PENDING_CONNS of them): not a stream's, so not in all().
  std::size_t pending_bytes = 0;
  // All the host keeps for its streams.
  std::size_t all() const { return bytes + state_bytes + pooled_bytes + held_outside + sent_bytes; }
};

// One stream's row, for a caller that moves bytes on it again and again: it spares the stream
// table's lookup, and tells without a lock whether a drain could find anything. It keeps nothing
// of the row alive but that one flag: a row that is gone is an unknown stream.
class StreamHandle {
 public:
  StreamHandle() = default;
  explicit operator bool() const { return ready_ != nullptr; }
  // Whether bytes wait at the stream or its end has been reached. What it says may be out of date
  // by the time it is acted on, as though it had been asked a moment earlier.
  bool may_have_news() const { return ready_ && ready_->load(std::memory_order_acquire); }

 private:
  friend class NetHost;
  std::weak_ptr<nethost_detail::StreamEntry> entry_;
  std::shared_ptr<const std::atomic<bool>> ready_;
};

struct LoopbackPair {
  std::uint64_t local = 0;  // initiated locally
  std::uint64_t peer = 0;
};

class NetHost {
 public:
  // Binds the endpoint and starts the accept loop and the pairing services. Errors: the bind's
  // "endpoint bind failed: ..." (kind Other).
  static platform::IoResult<std::shared_ptr<NetHost>> start(NetHostConfig config);
  // Closes the endpoint, ends every task and subscription feed, joins the workers.
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  std::chrono::milliseconds op_bound() const;
  std::uint64_t conn_count() const;
  // Incoming connections that took a pending place so far, and places lost to a newcomer.
  std::uint64_t pending_arrivals() const;
  std::uint64_t pending_evictions() const;
  std::string node_id_hex() const;
  // This node's current address as JSON, null when it cannot be written.
  json::Value addr_json() const;

  // Runs the joiner without the bound.
  net::PairJoinOutcome pair_join(std::string subnet, std::string code,
                                 std::optional<net::EndpointAddr> responder);

  // ---- Connections and presence.
  platform::IoResult<DialedConn> dial(const net::EndpointAddr& addr);
  DialedConn dial_loopback();
  std::optional<std::uint64_t> dial_op_lookup(std::uint64_t op_id) const;
  void dial_op_record(std::uint64_t op_id, std::uint64_t conn_id);
  std::optional<std::string> conn_remote_id_hex(std::uint64_t conn_id) const;
  json::Value conn_remote_addr_json(std::uint64_t conn_id) const;
  // Makes `writer` the one presence subscriber, replaying kept events from `from_seq` (nothing
  // when it lies beyond the newest; every later event follows). Fails when the writer's
  // connection holds too many subscriptions.
  platform::IoResult<void> subscribe_presence(const ClientWriterRef& writer,
                                              std::uint64_t from_seq);
  void unsubscribe_presence(const ClientWriterRef& writer);

  // ---- Streams.
  // On the loopback pseudo-connection, `opener` is the client connection the pair is kept for:
  // ended rows are evicted from whoever keeps the most, and its ends count as ended once that
  // client is gone (forget_client).
  platform::IoResult<std::uint64_t> open_stream(std::uint64_t conn_id,
                                                const ClientWriterRef& opener = nullptr);
  std::optional<std::uint64_t> stream_op_lookup(std::uint64_t op_id) const;
  void stream_op_record(std::uint64_t op_id, std::uint64_t stream_id);
  // Under an `op_id`, a send that the bound cuts short remembers how much went out, and the
  // next send under the same `op_id` sends only the rest.
  platform::IoResult<void> send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                       bool finish,
                                       std::optional<std::uint64_t> op_id = std::nullopt);
  // The same for bytes the caller shares: a QUIC stream keeps them by reference until the peer
  // has acknowledged them, instead of a copy (a pipe end copies them into its chunks as ever).
  platform::IoResult<void> send_stream_shared(std::uint64_t stream_id,
                                              const net::SharedBytes& bytes, bool finish,
                                              std::optional<std::uint64_t> op_id = std::nullopt);
  std::vector<NetStreamInfo> list_streams() const;
  platform::IoResult<void> subscribe_stream(std::uint64_t stream_id, const ClientWriterRef& writer,
                                            std::uint64_t from_seq);
  void unsubscribe_stream(std::uint64_t stream_id, const ClientWriterRef& writer);
  // The client connection `writer` is gone: the loopback ends it opened no longer hold their
  // pairs against the limit, and join the ended rows (their other ends are finished when they
  // are evicted).
  void forget_client(const ClientWriterRef& writer);
  // Whole buffered chunks in seq order, up to `max_bytes` (at least one chunk); absent for an
  // unknown stream. Never waits.
  std::optional<StreamDrain> drain_stream(
      std::uint64_t stream_id, std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  // The stream's row, to drain and send on without looking it up each time; empty for an
  // unknown id. A handle does not keep the row in the table.
  StreamHandle stream_handle(std::uint64_t stream_id) const;
  StreamDrain drain_stream(const StreamHandle& stream,
                           std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  // The same drain, handing over the chunks' blocks themselves. The host no longer counts them:
  // the taker holds them only while it writes them out.
  StreamTake take_stream(const StreamHandle& stream,
                         std::size_t max_bytes = std::numeric_limits<std::size_t>::max());
  platform::IoResult<void> send_stream(const StreamHandle& stream,
                                       std::span<const std::uint8_t> bytes, bool finish);
  // Sends `n` bytes that `fill` writes, handed the places to write them in, in order: on a pipe
  // end whose reader has room, the blocks its chunks will keep (the free rest of its last chunk,
  // then blocks held aside), so the bytes are written once; elsewhere a buffer of this thread.
  // When `fill` returns false nothing is sent and nothing is counted: the result is false.
  // Otherwise the bytes go as send_stream's would, with the same errors.
  using FillBytes = std::function<bool(std::span<const std::span<std::uint8_t>>)>;
  platform::IoResult<bool> send_stream_filled(const StreamHandle& stream, std::size_t n,
                                              bool finish, const FillBytes& fill);
  void set_stream_cap(std::uint64_t stream_id, std::uint64_t cap);
  // Two ends of one in-memory pipe pair on the loopback pseudo-connection; `process` (the
  // asking client's pid) counts it in that process's part of the pairs.
  platform::IoResult<LoopbackPair> open_loopback_pair(std::optional<pid_t> process = std::nullopt);
  // For the tunnel hub: finishes the sending side, ends the reader and frees the buffers; the
  // row stays, finished, among the ended rows (until newer ones push it out).
  void release_stream(std::uint64_t stream_id);

  // ---- For tests, the bench and the pairing side.
  net::Runtime& runtime();
  net::EndpointHandle endpoint() const;
  // The address to dial this host on: its id and its IPv4 loopback socket.
  net::EndpointAddr loopback_addr() const;
  // The paths and guard a pairing responder would be handed.
  const net::HostPaths& paths() const;
  // Records a presence event as registration and the close watcher do, without a connection
  // (tests of the log's cap and replay).
  void record_presence_event(std::string_view kind, std::uint64_t conn_id,
                             const std::string& remote_id_hex);
  // With a presence subscriber in place, the seq after the last event it took.
  std::optional<std::uint64_t> presence_taken() const;
  // Threads feeding subscribed clients now: one per client connection with subscriptions.
  std::size_t feed_threads() const;
  // What the streams keep now.
  NetKept kept() const;
  // Counts `bytes` a caller keeps for a stream outside it (NetKept::held_outside) until the last
  // copy of what this returns is gone.
  std::shared_ptr<void> hold_outside(std::size_t bytes);
  // What sends keep until their peers acknowledge them, by peer.
  const SendBudget& send_budget() const;
  // Times a stream's reader that waited for room was woken, since the start.
  std::uint64_t reader_room_wakeups() const;

  struct Impl;

 private:
  explicit NetHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  platform::IoResult<void> send_stream_from(std::uint64_t stream_id,
                                            std::span<const std::uint8_t> bytes,
                                            const net::SharedBytes* shared, bool finish,
                                            std::optional<std::uint64_t> op_id);
  platform::IoResult<void> send_on_entry(const std::shared_ptr<nethost_detail::StreamEntry>& e,
                                         std::span<const std::uint8_t> bytes,
                                         const net::SharedBytes* shared, bool finish,
                                         std::optional<std::uint64_t> op_id);
  std::shared_ptr<Impl> impl_;
};

using NetHostRef = std::shared_ptr<NetHost>;

// The "pair-joined" reply of a finished join; the error's variant alone chooses its class.
PairJoinReply pair_join_reply(const net::PairJoinOutcome& outcome);

// The bound error: "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an
// ordinary per-peer error".
std::string op_bound_text(std::chrono::nanoseconds bound);
// What a wait made on behalf of a client fails with once that client has hung up (no one reads
// it: the wait ends so that its thread and the client's place go back at once).
inline constexpr std::string_view CLIENT_GONE_TEXT = "the client hung up before its answer";

}  // namespace qor::daemon
