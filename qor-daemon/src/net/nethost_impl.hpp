// The network host's inner record, shared by its sources: the core (start, tables, the bound),
// connections with presence, and streams with the loopback pipe pairs (nethost_stream.cpp and the
// sources beside it, which share nethost_stream_parts.hpp).
//
// Lock order: the loopback slot, the connection table; the stream table
// before a stream's state; a pipe's lock before the state of the stream that reads from it. The
// presence lock is never held with the connection table. No lock of the host is held while a
// client's pipe is written: every subscription of one client connection is fed by that connection's
// one forwarder thread, which takes what is due under the owner's lock and writes it after letting
// go. The forwarders' registry lock comes before a forwarder's lock; a stream's state lock or the
// presence lock comes before a forwarder's lock, which is never held while one of them is taken.
// A served client's hang-up wakes a waiting sender under the hang-up's own lock, which then takes
// that stream's state lock: a wait lists and unlists its wake-up holding no lock of the host.

#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "nethost_places.hpp"
#include "nethost_tokens.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/net/send_budget.hpp"
#include "qor/daemon/net/stream_budget.hpp"
#include "qor/net/runtime.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/hangup.hpp"
#include "qor/platform/memory_trim.hpp"

namespace qor::daemon::nethost_detail {

using Bytes = std::vector<std::uint8_t>;

// Tasks the host spawned; dropping the host cancels every one still running.
using net::TaskGroup;

struct StreamState;

// One in-memory direction of a loopback pipe pair: a ring of PIPE_BUFFER bytes.
// Each row below tells the trimmer what it frees as it goes: one is small, but a connection's or
// a client's end frees thousands at once, and a ring is a read's size.
struct PipeBuf {
  explicit PipeBuf(asio::any_io_executor ex) : readable(ex), writable(ex) {}
  ~PipeBuf() { platform::note_memory_freed(sizeof(PipeBuf) + ring.capacity()); }
  std::mutex mu;
  // Allocated at the first write: an idle pair costs no ring.
  std::vector<std::uint8_t> ring;
  std::size_t head = 0;
  std::size_t size = 0;
  bool write_closed = false;  // the writer shut down: the reader sees the end after the bytes
  bool read_closed = false;   // the reader is gone: writes fail
  // The state of the stream that reads from this pipe, set when that stream is registered: a
  // writer hands its bytes straight to it while the ring is empty.
  std::weak_ptr<StreamState> reader_state;
  net::Notify readable;
  net::Notify writable;
};

// The sending side of a stream: a QUIC send stream or the write half of a pipe end.
struct SendHalf {
  ~SendHalf() { platform::note_memory_freed(sizeof(SendHalf)); }
  std::unique_ptr<net::SendStream> quic;
  std::shared_ptr<PipeBuf> pipe;
  bool released = false;
};

struct StreamState;
struct NetTables;

// One chunk in the host-wide queue of trimmable chunks: its stream and seq.
struct TrimRef {
  std::shared_ptr<StreamState> state;
  std::uint64_t seq = 0;
};
using TrimQueue = std::list<TrimRef>;

struct RecvHalf {
  std::unique_ptr<net::RecvStream> quic;
  std::shared_ptr<PipeBuf> pipe;
};

// Blocks for the chunks of pipe ends, given back when their last chunk goes and kept for the
// next: a fresh block costs a page fault per page, and blocks freed on another thread than the
// one that took them go back to the system again and again. A chunk that later bytes will top up
// gets a whole read's size; one that they will not gets a block of the smallest size class that
// holds it (a quarter of a power of two apart, so it holds at most a quarter more than its bytes),
// or below the smallest class a block of exactly its size. The pool keeps at most KEPT blocks of a
// read's size, and of the smaller classes at most KEPT_PER_CLASS each and KEPT_SMALL_BYTES in all.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  static constexpr std::size_t KEPT = 32;
  static constexpr std::size_t KEPT_PER_CLASS = 8;
  static constexpr std::size_t KEPT_SMALL_BYTES = 1u << 20;
  static constexpr std::size_t SMALLEST_CLASS = SMALL_BLOCK;
  struct Block {
    net::SharedBytes bytes;
    std::uint8_t* room = nullptr;  // the block's free rest, after the bytes
    std::size_t room_left = 0;
    // The next `n` bytes of its room, written by now, are its bytes too.
    void fill(std::size_t n) {
      bytes = net::SharedBytes(bytes.owner(), {bytes.data(), bytes.size() + n}, bytes.held());
      room += n;
      room_left -= n;
    }
  };
  // An empty block of at least `capacity` bytes (the size of its class when it is at most a
  // read's size), its whole room free: from those kept when there is one.
  Block take(std::size_t capacity);
  // A block of at least `capacity` bytes (at least the copy's, at most a read's size: the size of
  // its class) holding a copy of `first` then `second`.
  Block copy(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
             std::size_t capacity);
  // The size of the block a piece of `n` bytes (at most a read's size) takes.
  static std::size_t block_size(std::size_t n);

 private:
  // 4 KiB, 5 KiB, 6 KiB, 7 KiB, 8 KiB, 10 KiB, ... 56 KiB, 64 KiB.
  static constexpr std::size_t CLASSES = 17;
  static std::size_t class_of(std::size_t n);
  static std::size_t class_size(std::size_t c);
  void give_back(std::uint8_t* block, std::size_t c);
  std::mutex mu_;
  std::array<std::vector<std::unique_ptr<std::uint8_t[]>>, CLASSES> free_;
  std::size_t small_bytes_ = 0;  // kept in the classes below a read's size
};

struct Chunk {
  std::uint64_t seq = 0;
  // Shared with the feeds that send it on; for a network stream often the stream's own receive
  // buffer, taken without a copy.
  net::SharedBytes bytes;
  // What it counts against the caps: the block it keeps plus CHUNK_OVERHEAD.
  std::size_t cost = 0;
  // The free rest of a pipe end's block that later bytes may fill (only this chunk writes it,
  // and only while no subscriber may have taken the chunk).
  std::uint8_t* room = nullptr;
  std::size_t room_left = 0;
  // Its place in the host's trim queue while it may be trimmed (no flow cap, not awaited).
  bool queued = false;
  // The small block a flow-capped end may hold beyond every share (counted in the budget's part
  // set aside for those).
  bool small = false;
  TrimQueue::iterator trim_pos;
};

struct StreamState;
class ClientFeeds;

// One subscription's feed: the writer, how far it has been fed, and the forwarder that feeds it.
struct Feed {
  ClientWriterRef writer;
  std::uint64_t cursor = 0;  // next seq to write
  // Set under the owner's lock; read by the forwarder without it (to forget ended feeds).
  std::atomic<bool> stopped{false};
  bool eof_sent = false;
  std::size_t pending_bytes = 0;  // bytes of kept chunks at or past the cursor (streams only)
  // Presence only: since when, by the host's clock, the subscriber has had events due and
  // taken none (set when it falls behind and after every frame it takes).
  std::atomic<std::chrono::steady_clock::rep> taken_at{0};
  // Presence only: the seq after the last event the subscriber took (ahead of `cursor`, which
  // moves once a batch is written).
  std::atomic<std::uint64_t> taken_seq{0};
  // The forwarder of the writer's connection, woken when something is due or the feed stops.
  std::weak_ptr<ClientFeeds> forwarder;
  // Streams only: the stream followed (a row evicted from the table ends the feed) and the
  // wake-up of its reader, signalled after every batch written.
  std::weak_ptr<StreamState> stream;
  // Held weakly: the notifier belongs to the row and its runtime, which a forwarder thread may
  // outlive.
  std::weak_ptr<net::Notify> wake;
  bool is_stream = false;
  bool queued = false;  // in the forwarder's ready queue (under the forwarder's lock)
};

// Wakes the feed's forwarder: something is due, or the feed stopped. Any lock but the forwarder's
// may be held.
void wake_feed(const std::shared_ptr<Feed>& f);
// Stops a feed (the owner's lock held) and lets its forwarder forget it.
void stop_feed(const std::shared_ptr<Feed>& f);

struct StreamState : std::enable_shared_from_this<StreamState> {
  ~StreamState() { platform::note_memory_freed(sizeof(StreamState)); }
  std::mutex mu;
  std::condition_variable changed;  // feeds wait on it
  std::deque<Chunk> chunks;
  std::uint64_t stream_id = 0;
  std::uint64_t next_seq = 0;
  std::uint64_t replay_cap = DEFAULT_REPLAY_CAP;
  std::shared_ptr<Feed> subscriber;
  std::uint64_t flow_cap = 0;
  bool finished = false;
  std::optional<std::string> error;
  // What `chunks` cost (Chunk::cost), as the host's stream budget counts it.
  StreamBudget::Holding held;
  // Reads from a pipe: with a flow cap its last chunk is topped up before a new one starts.
  bool pipe_end = false;
  bool released = false;
  bool reader_stopped = false;  // the reader task has ended (signalled on `changed`)
  // The reader found no room and waits on its row's wake-up: a drain wakes it only then.
  bool reader_wants_room = false;
  // Senders waiting, on `changed`, for a drain to make room under the flow cap.
  int senders_waiting = 0;
  // Chunks are buffered or the end is reached (changed under `mu`, read without it).
  const std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  NetTables* tables = nullptr;  // the host's tables, which outlive every stream's feed
};

// Whom an ended row is kept for, so that eviction takes from whoever keeps the most: the peer
// connection a row belongs to (the loopback pseudo-connection's id for the host's own pairs) or,
// for a loopback pair a local client opened, that client's connection.
struct RowOwner {
  enum class Kind : std::uint8_t { Peer, Client };
  Kind kind = Kind::Peer;
  std::uint64_t id = 0;
  auto operator<=>(const RowOwner&) const = default;
};

// The ended rows by owner, oldest first within each (streams lock).
class EndedRows {
 public:
  void push(RowOwner owner, std::uint64_t stream_id);
  // The oldest row of the owner that keeps the most; none when empty.
  std::optional<std::uint64_t> pop_from_largest();
  std::size_t size() const { return total_; }

 private:
  std::map<RowOwner, std::deque<std::uint64_t>> by_owner_;
  std::set<std::pair<std::size_t, RowOwner>> by_count_;
  std::size_t total_ = 0;
};

// Holds one loopback pair's place (among the live pairs, and the part of the client that
// opened it, if any) until the first of its ends has ended.
struct PairToken {
  PairToken(std::shared_ptr<NetTables> tables, std::optional<pid_t> client)
      : t(std::move(tables)), client(client) {}
  PairToken(const PairToken&) = delete;
  PairToken& operator=(const PairToken&) = delete;
  ~PairToken() { end(); }
  void end();
  std::shared_ptr<NetTables> t;
  const std::optional<pid_t> client;  // the process whose part it counts in
  std::atomic<bool> ended{false};
};

struct StreamEntry {
  ~StreamEntry() { platform::note_memory_freed(sizeof(StreamEntry) + remote_id_hex.capacity()); }
  std::string remote_id_hex;
  std::shared_ptr<StreamState> state;
  std::shared_ptr<net::Notify> wake;  // drains and feeds signal it; the reader waits on it
  std::uint64_t conn_id = 0;
  std::shared_ptr<net::AsyncMutex> send_lock;
  std::shared_ptr<SendHalf> send;  // touched with `send_lock` held
  bool initiated_locally = false;
  // The direction a pipe end reads from (null on QUIC): shutting it ends the reader without a
  // cancellation.
  std::shared_ptr<PipeBuf> recv_pipe;
  std::shared_ptr<net::CancelHandle> reader;
  // Our sending side is finished or gone; with the incoming side ended too, the row lets go of
  // its QUIC state and pipe rings.
  std::atomic<bool> send_done{false};
  // An end of a current tunnel pair: never evicted among the ended rows (streams lock).
  bool pinned = false;
  bool ended_listed = false;  // in the table's list of ended rows (streams lock)
  // Held by both ends of a loopback pair while that end is live (streams lock).
  std::shared_ptr<PairToken> pair_token;
  RowOwner owner;
};

struct ConnEntry {
  std::string remote_id_hex;
  net::ConnectionPtr connection;  // null for the loopback pseudo-connection
  std::set<std::string> subnets;
};

struct PresenceLog {
  std::deque<NetPresenceEvent> events;
  std::uint64_t next_seq = 0;
  std::uint64_t cap = PRESENCE_CAP;
  std::shared_ptr<Feed> subscriber;
};

// Subscriptions one client connection may hold at once (streams and presence together).
inline constexpr std::size_t MAX_CLIENT_SUBSCRIPTIONS = 1024;

// The forwarder of one client connection: one thread writes the frames of all its feeds, a batch
// per feed per turn, so a client costs one thread however many streams it follows. The thread
// ends once no feed is left (or the client is cut off).
class ClientFeeds {
 public:
  explicit ClientFeeds(ClientWriterRef w) : writer(std::move(w)) {}
  const ClientWriterRef writer;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Feed>> feeds;  // joined and not yet forgotten
  std::deque<std::shared_ptr<Feed>> ready;   // feeds with something due, in turn
  bool closing = false;                      // the host is being dropped
};

struct NetTables;

// The forwarders by client connection, and their threads. Detached threads: one that ended while
// the host lives on holds nothing; join_all waits for them.
class Forwarders {
 public:
  // Joins `f` to its writer's forwarder (starting one for a writer that has none) unless that
  // connection already holds MAX_CLIENT_SUBSCRIPTIONS live feeds; `replacing` names a feed of the
  // same connection that `f` takes the place of, which does not count. Fails with "too many
  // subscriptions on this connection (limit 1024)" when full.
  platform::IoResult<void> join(const std::shared_ptr<NetTables>& t, const std::shared_ptr<Feed>& f,
                                const std::shared_ptr<Feed>& replacing);
  // Threads running now (tests count them against the subscriptions).
  std::size_t running();
  void join_all();

 private:
  friend void run_forwarder(std::shared_ptr<NetTables> t, std::shared_ptr<ClientFeeds> c);
  std::mutex mu_;
  std::map<const ClientWriter*, std::shared_ptr<ClientFeeds>> by_writer_;
  std::list<platform::DetachedThread> threads_;
  bool closed_ = false;
};

// One forwarder's thread.
void run_forwarder(std::shared_ptr<NetTables> t, std::shared_ptr<ClientFeeds> c);

// What one turn of a feed did: nothing more is due now, more is due, or the client is cut off.
enum class FeedTurn { Idle, More, Failed };
// One turn: a batch of what is due written to the feed's writer, no host lock held meanwhile.
FeedTurn presence_turn(NetTables& t, const std::shared_ptr<Feed>& f);
FeedTurn stream_turn(const std::shared_ptr<Feed>& f);

struct NetTables {
  std::shared_ptr<ChunkPool> chunk_pool = std::make_shared<ChunkPool>();
  std::mutex presence_mu;
  PresenceLog presence;
  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_mu;
  std::map<std::uint64_t, ConnEntry> conns;
  std::atomic<std::uint64_t> next_stream_id{1};
  // The table lock is held for a row's insert, look-up or erase, or a batch of a walk (see
  // walk_rows), never for work that grows with the table: thousands of a flood's threads take it.
  mutable std::mutex streams_mu;
  std::map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
  // The ids of each owner's rows in the table (streams lock): forgetting a client visits its own
  // rows, not every row.
  std::map<RowOwner, std::set<std::uint64_t>> rows_by_owner;
  std::uint64_t default_replay_cap = DEFAULT_REPLAY_CAP;
  // Rows whose incoming side has ended, or whose client is gone (streams lock); past
  // MAX_ENDED_ROWS the oldest of the owner that keeps the most leave the table.
  EndedRows ended;
  // The owner of each local client connection that opened loopback pairs, until it is gone
  // (streams lock).
  struct ClientOwner {
    std::weak_ptr<ClientWriter> writer;
    std::uint64_t id = 0;
  };
  std::map<const ClientWriter*, ClientOwner> client_owners;
  std::uint64_t next_client_owner = 1;
  // Loopback pairs with both ends still live.
  PairPlaces pairs{MAX_LOOPBACK_PAIRS};
  // What every stream keeps together, with the flow-capped ends' shares and small blocks.
  std::unique_ptr<StreamBudget> budget = std::make_unique<StreamBudget>();
  // What QUIC sends keep until their peers acknowledge them, by peer.
  std::shared_ptr<SendBudget> send_budget;
  // Chunks that may go when the total needs room, in the order they became trimmable. Its lock
  // is taken after a state lock, held only for one insert or erase, or to read the front.
  std::mutex trim_mu;
  TrimQueue trimmable;
  std::size_t stream_byte_cap = STREAM_BYTE_CAP;
  // The wake-ups of readers that wait at the total, each listed once: chunks that go or become
  // trimmable wake them all. The lock is taken last, held only to change the list.
  std::mutex room_mu;
  std::vector<std::shared_ptr<net::Notify>> room_waiters;
  std::atomic<std::size_t> room_waiting{0};
  // Flow-capped readers waiting for their share of the capped streams' part: woken when that
  // part shrinks past a bound or one of its holders empties, which is when a share can grow.
  std::vector<std::shared_ptr<net::Notify>> share_waiters;
  std::atomic<std::size_t> share_waiting{0};
  // Times a reader that waited for room was woken (tests count them).
  std::atomic<std::uint64_t> room_wakeups{0};
  NetClockFn clock;
  // Incoming connections admitted and registered (until their close watcher ends), and those
  // still in their handshake or member proof.
  std::atomic<std::size_t> admitted_conns{0};
  std::shared_ptr<PendingPlaces> pending = std::make_shared<PendingPlaces>(MAX_PENDING_CONNS);
  // The return tokens pending connections use now.
  std::shared_ptr<ReturnClaims> return_claims = std::make_shared<ReturnClaims>();
  std::size_t max_net_conns = MAX_NET_CONNS;
  std::chrono::milliseconds handshake_bound = HANDSHAKE_BOUND;
  std::chrono::milliseconds admission_bound = ADMISSION_BOUND;
  // When the last "NET_CONN_LIMIT:" line went out, and the refusals since.
  std::mutex limit_diag_mu;
  std::optional<std::chrono::steady_clock::time_point> limit_diag_at;
  std::uint64_t limit_refused = 0;
  // The same for "NET_PROOF_UNAVAILABLE:" lines: member proofs our side could not run.
  std::optional<std::chrono::steady_clock::time_point> proof_diag_at;
  std::uint64_t proof_unrun = 0;
  std::chrono::milliseconds presence_stall_limit = PRESENCE_STALL_LIMIT;
  asio::any_io_executor executor;
  TaskGroup* tasks = nullptr;
  Forwarders* feeds = nullptr;
  std::atomic<bool> closing{false};
};

// Rows a walk of the table takes under one hold of its lock.
inline constexpr std::size_t ROW_BATCH = 256;

// The rows `pick` (called under the table lock) chooses, in id order, copied a batch at a time:
// the lock is let go between batches, so a walk of a large table never holds up a look-up for
// longer than one batch. Rows added meanwhile past the walk's place are in it, those before not.
template <class Pick>
std::vector<std::shared_ptr<StreamEntry>> walk_rows(NetTables& t, Pick pick) {
  std::vector<std::shared_ptr<StreamEntry>> out;
  std::uint64_t from = 0;
  for (bool more = true; more;) {
    // No allocation under the lock.
    if (out.capacity() - out.size() < ROW_BATCH)
      out.reserve(std::max(out.capacity() * 2, out.size() + ROW_BATCH));
    std::lock_guard lk(t.streams_mu);
    auto it = t.streams.lower_bound(from);
    for (std::size_t n = 0; it != t.streams.end() && n < ROW_BATCH; ++it, ++n)
      if (pick(*it->second)) out.push_back(it->second);
    more = it != t.streams.end();
    if (more) from = it->first;
  }
  return out;
}

// Enters a row in the table and its owner's index (streams lock held).
void insert_row(NetTables& t, std::uint64_t id, std::shared_ptr<StreamEntry> e);
// Takes a row out of the table and its owner's index (streams lock held); null when not there.
std::shared_ptr<StreamEntry> erase_row(NetTables& t, std::uint64_t id);

struct AcceptContext {
  net::EndpointHandle endpoint;
  std::shared_ptr<NetTables> tables;
  std::shared_ptr<net::SeedSource> seed_source;
  std::shared_ptr<std::mutex> hooks_mu;
  std::shared_ptr<net::MeshHooksRef> hooks;
  std::shared_ptr<net::PairingServices> pairing;
  net::PairingContext pairing_ctx;
};

}  // namespace qor::daemon::nethost_detail

namespace qor::daemon {

struct NetHost::Impl {
  // Declared first so it is destroyed last: tasks and endpoint handles die before the workers.
  std::unique_ptr<net::Runtime> runtime;
  // What callers keep for streams outside them (NetHost::hold_outside); shared with the holds.
  std::shared_ptr<std::atomic<std::size_t>> held_outside =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<nethost_detail::TaskGroup> tasks;
  nethost_detail::Forwarders feeds;
  net::EndpointHandle endpoint;
  std::shared_ptr<nethost_detail::NetTables> tables;
  std::shared_ptr<std::mutex> hooks_mu = std::make_shared<std::mutex>();
  std::shared_ptr<net::MeshHooksRef> seed_proof_hooks = std::make_shared<net::MeshHooksRef>();
  mutable std::mutex dial_ops_mu;
  std::map<std::uint64_t, std::uint64_t> dial_ops;
  mutable std::mutex stream_open_ops_mu;
  std::map<std::uint64_t, std::uint64_t> stream_open_ops;
  // Bytes already sent by sends that the bound cut short, by op_id.
  std::mutex send_progress_mu;
  std::map<std::uint64_t, std::size_t> send_progress;
  net::EndpointId own_key{};
  std::shared_ptr<net::SeedSource> seed_source;
  std::shared_ptr<net::PairingServices> pairing;
  net::PairingContext pairing_ctx;  // own key and paths; its guard stays with the accept loop
  std::mutex loopback_mu;
  std::optional<std::uint64_t> loopback_conn;
  std::atomic<std::uint64_t> op_bound_ms{10000};

  // Runs `op` on the runtime within the bound; the bound error when it does not finish.
  template <class T>
  platform::IoResult<T> run_bounded(asio::awaitable<platform::IoResult<T>> op);

  // Connections (nethost_conn.cpp).
  platform::IoResult<DialedConn> dial(const net::EndpointAddr& addr);
  DialedConn dial_loopback();
  platform::IoResult<void> subscribe_presence(const ClientWriterRef& writer,
                                              std::uint64_t from_seq);
  void unsubscribe_presence(const ClientWriterRef& writer);
  // Streams (nethost_stream.cpp).
  // `pinned`: the ends of a tunnel pair, kept among the ended rows until released. `process`:
  // the client process whose part of the pairs it counts in (none: the host's own).
  platform::IoResult<LoopbackPair> open_pipe_pair(std::uint64_t conn_id, const std::string& id_hex,
                                                  bool pinned, nethost_detail::RowOwner owner,
                                                  std::optional<pid_t> process);
};

template <class T>
platform::IoResult<T> NetHost::Impl::run_bounded(asio::awaitable<platform::IoResult<T>> op) {
  std::chrono::milliseconds bound(op_bound_ms.load(std::memory_order_relaxed));
  if (!platform::serving_hangup()) {
    auto r = runtime->block_on(net::with_timeout(std::move(op), bound));
    if (!r)
      return platform::io_fail(
          platform::IoError::make(platform::IoKind::Other, op_bound_text(bound)));
    return std::move(*r);
  }
  // Made on behalf of a client: once it hangs up, the operation is cut short where it waits.
  auto stop = std::make_shared<net::Notify>(runtime->executor());
  platform::WakeOnHangup hangup([stop] { stop->notify_one(); });
  auto r = runtime->block_on(net::with_timeout(std::move(op), bound, stop));
  if (r) return std::move(*r);
  return platform::io_fail(
      platform::IoError::make(platform::IoKind::Other, hangup.gone() ? std::string(CLIENT_GONE_TEXT)
                                                                     : op_bound_text(bound)));
}

}  // namespace qor::daemon

namespace qor::daemon::nethost_detail {

platform::IoError not_found(std::string_view what, std::uint64_t id);
platform::IoError other(std::string text);

// Connections: the accept loop and registration (nethost_conn.cpp).
asio::awaitable<void> accept_loop(std::shared_ptr<AcceptContext> ctx);
platform::IoResult<DialedConn> register_connection(const std::shared_ptr<NetTables>& t,
                                                   const net::ConnectionPtr& conn,
                                                   std::set<std::string> subnets,
                                                   std::shared_ptr<void> slot = nullptr);
void push_presence(NetTables& t, std::string_view kind, std::uint64_t conn_id,
                   const std::string& remote_id_hex);
// Streams (nethost_send.cpp, nethost_feeds.cpp).
std::uint64_t register_stream(const std::shared_ptr<NetTables>& t, std::uint64_t conn_id,
                              const std::string& remote_id_hex, std::shared_ptr<SendHalf> send,
                              RecvHalf recv, bool initiated_locally, bool pinned = false,
                              std::shared_ptr<PairToken> pair_token = nullptr,
                              std::optional<RowOwner> owner = std::nullopt);
// Drops the QUIC send halves of a closed connection's streams.
asio::awaitable<void> release_conn_streams(std::shared_ptr<NetTables> t, std::uint64_t conn_id);
// Stops every feed (presence and streams) so their threads end.
void stop_all_feeds(NetTables& t);
// Ends the readers of every pipe end (the host is being dropped).
void stop_pipe_readers(NetTables& t);

}  // namespace qor::daemon::nethost_detail
