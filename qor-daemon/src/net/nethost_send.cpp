// Sending on a stream: a send task under the bound, the direct hand-over to a pipe end with room,
// registration of a stream row, and letting go of a row's or a connection's sending halves.

#include <cstring>

#include "nethost_stream_parts.hpp"
#include "qor/daemon/ipc/frame.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace nethost_detail {

// ---- Sending.

namespace {

// `data` is the caller's: send_stream blocks until this task has ended or been cut off by the
// bound, and a task cut off is never resumed, so the bytes are not copied here. `shared`, when
// given, holds the same bytes (`data` is its view): a QUIC stream then keeps them by reference
// rather than copying them into its buffer. `locked`: the caller holds the send lock already (it
// handed the start over itself) and lets go once this returns. `charged`: what the caller
// charged already and the stream did not take all of (empty when nothing).
asio::awaitable<IoResult<void>> send_task(std::shared_ptr<StreamEntry> e,
                                          std::span<const std::uint8_t> data,
                                          const net::SharedBytes* shared, bool finish,
                                          std::atomic<std::size_t>& progress, bool locked,
                                          ChargedBytes charged) {
  net::AsyncMutex::Guard guard;
  if (!locked) {
    auto taken = co_await e->send_lock->lock();
    if (!taken) co_return platform::io_fail(IoError::make(IoKind::Interrupted, "send cancelled"));
    guard = std::move(taken);
  }
  auto& half = *e->send;
  if (half.released || (!half.quic && !half.pipe)) {
    co_return platform::io_fail(other("stream is closed for sending"));
  }
  std::size_t off = progress.load();
  // What a QUIC stream queues is charged to its peer's part of the host's budget, by the block
  // it keeps alive, until the peer acknowledged it or the connection ended.
  while (off < data.size()) {
    if (half.quic) {
      if (off >= charged.from + charged.bytes.size()) {
        auto got = co_await charge_send(e->state->tables->send_budget, e->remote_id_hex, data,
                                        shared, off);
        if (!got) co_return platform::io_fail(IoError::make(IoKind::Interrupted, "send cancelled"));
        charged = std::move(*got);
      }
      // The stream takes all it has room for in one visit to its connection; what it took counts
      // at once, so a write the bound cuts off says how far it got. The bytes go in by
      // reference, kept (with their charge) until the peer acknowledged them.
      const std::size_t at = off - charged.from;
      auto r = co_await half.quic->write_some_shared(
          charged.bytes.sub(at, charged.bytes.size() - at), progress);
      if (!r) co_return platform::io_fail(other(r.error().message()));
      off = progress.load();
    } else if (std::size_t given = pipe_deliver(*half.pipe, data.subspan(off)); given > 0) {
      off += given;
    } else {
      auto r = co_await pipe_write_some(
          half.pipe, data.subspan(off, std::min(net::MAX_READ_CHUNK, data.size() - off)));
      if (!r) co_return platform::io_fail(r.error());
      off += *r;
    }
    progress.store(off);
  }
  if (finish) {
    if (half.quic) {
      auto r = co_await half.quic->finish();
      if (!r) co_return platform::io_fail(other(r.error().message()));
    } else {
      pipe_shutdown_write(half.pipe);
    }
    e->send_done.store(true);
    bool incoming_ended = false;
    {
      std::lock_guard lk(e->state->mu);
      incoming_ended = e->state->finished;
    }
    if (incoming_ended) {
      // Both sides are done: the QUIC state or the pipe rings go now (the send lock is ours).
      half.quic.reset();
      half.pipe.reset();
      half.released = true;
      drop_pipes(*e->state->tables, *e);
    }
  }
  co_return IoResult<void>{};
}

// A send whose bytes are written straight into the blocks its stream will keep: the free rest
// of the pipe end's last chunk, then blocks of a read's size taken from the pool and held aside
// (counted nowhere, as the bytes of a send waiting to go) until the bytes are whole.
struct FilledSend {
  struct Piece {
    // A block of its own, or for the rest of the last chunk, that chunk's block (held, so a
    // drain meanwhile cannot give it to another stream) from `room` on.
    ChunkPool::Block block;
    std::size_t size = 0;
    std::size_t done = 0;   // how much of it the stream has taken
    bool rest = false;      // the rest of the last chunk...
    std::uint64_t seq = 0;  // ...of this one
  };
  std::vector<Piece> pieces;
  std::vector<std::span<std::uint8_t>> places;
  std::size_t next = 0;  // the first piece not wholly taken
};

// Runs `f` on the stream reading from the pipe, with the pipe's lock and the stream's held, while
// both ends are open, the ring is empty and the stream tops its chunks up; false otherwise, or
// what `f` returns.
template <class F>
bool with_topping_reader(PipeBuf& p, F&& f) {
  std::lock_guard lk(p.mu);
  if (p.read_closed || p.write_closed || p.size > 0) return false;
  auto st = p.reader_state.lock();
  if (!st) return false;
  std::lock_guard sl(st->mu);
  if (st->released || !tops_up(*st)) return false;
  return f(*st);
}

// Lays out the places of `n` bytes as a direct hand-over would cut them (pipe and send lock
// held by the caller's try): false when the end would not take them straight now (its ring
// holds bytes, it closed, or it does not top its chunks up).
bool plan_filled(NetTables& t, PipeBuf& p, std::size_t n, FilledSend& f) {
  std::size_t rest = 0;
  const bool open = with_topping_reader(p, [&](StreamState& st) {
    if ((rest = std::min(last_room(st), n)) > 0) {
      const Chunk& c = st.chunks.back();
      f.pieces.push_back(FilledSend::Piece{
          ChunkPool::Block{net::SharedBytes(c.bytes.owner(), {c.room, 0}, 0), c.room, c.room_left},
          rest, 0, true, c.seq});
    }
    return true;
  });
  if (!open) return false;
  f.pieces.reserve(f.pieces.size() + (n - rest + net::MAX_READ_CHUNK - 1) / net::MAX_READ_CHUNK);
  for (std::size_t at = rest; at < n; at += net::MAX_READ_CHUNK) {
    f.pieces.push_back(FilledSend::Piece{t.chunk_pool->take(net::MAX_READ_CHUNK),
                                         std::min(net::MAX_READ_CHUNK, n - at)});
  }
  f.places.reserve(f.pieces.size());
  for (auto& pc : f.pieces) f.places.emplace_back(pc.block.room, pc.size);
  return true;
}

// Hands a piece over as it was written: the rest into the last chunk it was written in, a block
// as a new chunk while the end takes one of a read's size and its last chunk is full. False when
// the stream is not as it was laid out for (the piece is then copied in as any send's bytes are).
bool place_whole(PipeBuf& p, FilledSend::Piece& pc) {
  NetTables* t = nullptr;
  const bool placed = with_topping_reader(p, [&](StreamState& st) {
    if (pc.rest) {
      if (st.chunks.empty() || st.chunks.back().seq != pc.seq ||
          st.chunks.back().room != pc.block.room || last_room(st) < pc.size)
        return false;
      // Memory already counted: no count changes.
      extend_last(st, pc.size);
      return true;
    }
    if (last_room(st) > 0) return false;
    const auto fresh = new_chunk_room(*st.tables, st);
    if (fresh != StreamBudget::Room::Full) return false;
    t = st.tables;
    pc.block.fill(pc.size);
    push_chunk(*t, st, std::move(pc.block), fresh);
    return true;
  });
  if (t != nullptr && over_total(*t)) trim_total(*t);
  return placed;
}

// Hands the pieces over in order, as far as the end takes them now.
void deliver_filled(PipeBuf& p, FilledSend& f) {
  for (; f.next < f.pieces.size(); ++f.next) {
    auto& pc = f.pieces[f.next];
    if (pc.done == 0 && place_whole(p, pc)) {
      pc.done = pc.size;
      continue;
    }
    pc.done += pipe_deliver(p, std::span(pc.block.room + pc.done, pc.size - pc.done));
    if (pc.done < pc.size) return;
  }
}

// What a send the bound cut off leaves in the ring, as ring_offer does for one piece of bytes.
void offer_filled(PipeBuf& p, FilledSend& f) {
  for (; f.next < f.pieces.size(); ++f.next) {
    auto& pc = f.pieces[f.next];
    pc.done += ring_offer(p, std::span(pc.block.room + pc.done, pc.size - pc.done));
    if (pc.done < pc.size) return;
  }
}

// This thread's buffer for the bytes of a send that is not written into its blocks.
std::string& spare_bytes(std::size_t n) {
  thread_local std::string spare;
  // Every byte handed on is written first. (GCC 12 hands the operation the new capacity, not
  // `n`.)
  spare.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
  return spare;
}

std::span<std::uint8_t> as_writable(std::string& s) {
  return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

asio::awaitable<void> release_send(std::shared_ptr<StreamEntry> e, bool finish) {
  auto guard = co_await e->send_lock->lock();
  if (!guard) co_return;
  auto& half = *e->send;
  if (finish) {
    if (half.quic) (void)co_await half.quic->finish();
    if (half.pipe) pipe_shutdown_write(half.pipe);
  }
  half.quic.reset();
  half.pipe.reset();
  half.released = true;
  e->send_done.store(true);
}

asio::awaitable<IoResult<net::BiStream>> open_bi_task(net::ConnectionPtr conn) {
  auto s = co_await conn->open_bi();
  if (!s) co_return platform::io_fail(other(s.error().message()));
  co_return std::move(*s);
}

std::uint64_t register_stream(const std::shared_ptr<NetTables>& t, std::uint64_t conn_id,
                              const std::string& remote_id_hex, std::shared_ptr<SendHalf> send,
                              RecvHalf recv, bool initiated_locally, bool pinned,
                              std::shared_ptr<PairToken> pair_token,
                              std::optional<RowOwner> owner) {
  std::uint64_t id = t->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto st = std::make_shared<StreamState>();
  st->stream_id = id;
  st->replay_cap = t->default_replay_cap;
  st->tables = t.get();
  auto e = std::make_shared<StreamEntry>();
  e->remote_id_hex = remote_id_hex;
  e->state = st;
  e->wake = std::make_shared<net::Notify>(t->executor);
  e->conn_id = conn_id;
  e->send_lock = std::make_shared<net::AsyncMutex>(t->executor);
  e->send = std::move(send);
  e->initiated_locally = initiated_locally;
  e->recv_pipe = recv.pipe;
  st->pipe_end = recv.pipe != nullptr;
  if (recv.pipe) {
    std::lock_guard lk(recv.pipe->mu);
    recv.pipe->reader_state = st;
  }
  e->pinned = pinned;
  e->pair_token = std::move(pair_token);
  e->owner = owner ? *owner : RowOwner{RowOwner::Kind::Peer, conn_id};
  {
    std::lock_guard lk(t->streams_mu);
    insert_row(*t, id, e);
  }
  auto h = t->tasks->spawn(stream_reader(t, e, std::move(recv)));
  if (!h) {
    // The host is closing: no reader ever runs for this stream.
    std::lock_guard lk(st->mu);
    st->reader_stopped = true;
  }
  std::lock_guard lk(t->streams_mu);
  e->reader = std::move(h);
  return id;
}

asio::awaitable<void> release_conn_streams(std::shared_ptr<NetTables> t, std::uint64_t conn_id) {
  auto mine = walk_rows(*t, [&](const StreamEntry& e) { return e.conn_id == conn_id; });
  // The connection is gone: its streams' QUIC state goes with it.
  for (auto& e : mine) co_await release_send(e, false);
}

void stop_pipe_readers(NetTables& t) {
  std::vector<std::pair<std::shared_ptr<StreamEntry>, std::shared_ptr<PipeBuf>>> pipes;
  for (auto& e : walk_rows(t, [](const StreamEntry& e) { return e.recv_pipe != nullptr; })) {
    std::lock_guard lk(t.streams_mu);
    if (e->recv_pipe) pipes.emplace_back(e, e->recv_pipe);
  }
  for (auto& [e, pipe] : pipes) {
    {
      std::lock_guard lk(e->state->mu);
      e->state->released = true;
    }
    pipe_shutdown_write(pipe);
    e->wake->notify_one();
  }
}

}  // namespace nethost_detail

IoResult<void> NetHost::send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                    bool finish, std::optional<std::uint64_t> op_id) {
  return send_stream_from(stream_id, bytes, nullptr, finish, op_id);
}

IoResult<void> NetHost::send_stream_shared(std::uint64_t stream_id, const net::SharedBytes& bytes,
                                           bool finish, std::optional<std::uint64_t> op_id) {
  return send_stream_from(stream_id, bytes.span(), &bytes, finish, op_id);
}

IoResult<void> NetHost::send_stream_from(std::uint64_t stream_id,
                                         std::span<const std::uint8_t> bytes,
                                         const net::SharedBytes* shared, bool finish,
                                         std::optional<std::uint64_t> op_id) {
  auto e = find_stream(*impl_->tables, stream_id);
  if (!e) return platform::io_fail(not_found("no such stream ", stream_id));
  return send_on_entry(e, bytes, shared, finish, op_id);
}

IoResult<void> NetHost::send_stream(const StreamHandle& stream, std::span<const std::uint8_t> bytes,
                                    bool finish) {
  auto e = stream.entry_.lock();
  if (!e) return platform::io_fail(other("no such stream"));
  return send_on_entry(e, bytes, nullptr, finish, std::nullopt);
}

namespace {

// Hands `data` from `off` on to the entry's QUIC stream while its send buffer and the peer's part
// of the budget have room, without waiting for either (the send lock is the caller's); returns
// how far the stream took it. `charged` is left holding the last charge taken.
std::size_t offer_to_quic(StreamEntry& e, std::span<const std::uint8_t> data,
                          const net::SharedBytes* shared, std::size_t off, ChargedBytes& charged) {
  auto& budget = *e.state->tables->send_budget;
  while (off < data.size()) {
    if (off >= charged.from + charged.bytes.size()) {
      auto got = try_charge_send(budget, e.remote_id_hex, data, shared, off);
      if (!got) break;
      charged = std::move(*got);
    }
    const std::size_t at = off - charged.from;
    const std::size_t n = e.send->quic->offer_shared(
        at == 0 ? charged.bytes : charged.bytes.sub(at, charged.bytes.size() - at));
    if (n == 0) break;
    off += n;
  }
  return off;
}

}  // namespace

IoResult<void> NetHost::send_on_entry(const std::shared_ptr<StreamEntry>& e,
                                      std::span<const std::uint8_t> bytes,
                                      const net::SharedBytes* shared, bool finish,
                                      std::optional<std::uint64_t> op_id) {
  auto& h = *impl_;
  std::size_t skip = 0;
  if (op_id) {
    std::lock_guard lk(h.send_progress_mu);
    auto it = h.send_progress.find(*op_id);
    if (it != h.send_progress.end()) skip = std::min(it->second, bytes.size());
  }
  // A pipe end whose reader has room takes the bytes from this thread, without a visit to the
  // runtime; the runtime's task does whatever is left (waits, the ring, the finish). The send
  // lock taken here is held until that task is done, so no other sender's bytes land inside
  // this send.
  // While the reader's own cap is what holds the bytes back, this thread waits for a drain of
  // that stream and hands them over itself: the runtime is not woken for them, and the two
  // directions of a pair never meet on its workers.
  std::optional<net::AsyncMutex::Guard> held = e->send_lock->try_lock();
  // Another sender holds the stream: this one would wait its turn on the runtime, for a client
  // that has hung up already. It leaves now instead (a flood of such sends would queue their
  // waits, and then their cancellations, on the runtime's workers).
  if (!held && platform::serving_client_gone())
    return platform::io_fail(IoError::make(IoKind::Other, std::string(CLIENT_GONE_TEXT)));
  bool timed_out = false;
  bool abandoned = false;
  if (held) {
    const auto& half = *e->send;
    if (!half.released && half.pipe && !half.quic) {
      const auto bound = std::chrono::milliseconds(h.op_bound_ms.load(std::memory_order_relaxed));
      const auto until = std::chrono::steady_clock::now() + bound;
      for (;;) {
        skip += pipe_deliver(*half.pipe, bytes.subspan(skip));
        if (skip == bytes.size()) break;
        const auto room = wait_for_own_room(*half.pipe, until);
        if (room == OwnRoom::TimedOut || room == OwnRoom::Abandoned) {
          timed_out = true;
          abandoned = room == OwnRoom::Abandoned;
          skip += ring_offer(*half.pipe, bytes.subspan(skip));
        }
        if (room != OwnRoom::Made) break;
      }
    }
  }
  // A QUIC stream with room in its send buffer takes the bytes from this thread too: charged
  // here and handed over without a wait for its connection, which sends them in order. What it
  // has no room for goes to the runtime's task below, under the charge taken here.
  ChargedBytes charged;
  if (held && !e->send->released && e->send->quic) {
    skip = offer_to_quic(*e, bytes, shared, skip, charged);
  }
  if (timed_out) {
    held.reset();
    if (op_id) {
      std::lock_guard lk(h.send_progress_mu);
      h.send_progress[*op_id] = skip;
    }
    return platform::io_fail(IoError::make(
        IoKind::Other, abandoned ? std::string(CLIENT_GONE_TEXT)
                                 : op_bound_text(std::chrono::milliseconds(
                                       h.op_bound_ms.load(std::memory_order_relaxed)))));
  }
  if (skip == bytes.size() && !finish) {
    if (op_id) {
      std::lock_guard lk(h.send_progress_mu);
      h.send_progress.erase(*op_id);
    }
    return {};
  }
  std::atomic<std::size_t> progress{skip};
  auto r = h.run_bounded(
      send_task(e, bytes, shared, finish, progress, held.has_value(), std::move(charged)));
  held.reset();
  // A send the bound cut off after its stream had taken the last byte did its job (the bytes are
  // queued, and charged): only a finish still owed makes it a failure.
  if (!r && !finish && progress.load() == bytes.size()) r = IoResult<void>{};
  if (op_id) {
    std::lock_guard lk(h.send_progress_mu);
    if (r) {
      h.send_progress.erase(*op_id);
    } else {
      h.send_progress[*op_id] = progress.load();
    }
  }
  return r;
}

IoResult<bool> NetHost::send_stream_filled(const StreamHandle& stream, std::size_t n, bool finish,
                                           const FillBytes& fill) {
  auto& h = *impl_;
  auto e = stream.entry_.lock();
  std::optional<net::AsyncMutex::Guard> held;
  if (e && n > 0) held = e->send_lock->try_lock();
  FilledSend f;
  // The send lock keeps the sending half as it is, and only its holder adds to the pipe.
  const bool direct = held && !e->send->released && e->send->pipe && !e->send->quic &&
                      plan_filled(*h.tables, *e->send->pipe, n, f);
  if (!direct) {
    held.reset();
    auto& spare = spare_bytes(n);
    const std::span<std::uint8_t> whole[] = {as_writable(spare)};
    if (!fill(whole)) return false;
    auto r = e ? send_on_entry(e, whole[0], nullptr, finish, std::nullopt)
               : platform::io_fail(other("no such stream"));
    trim_frame_buffer(spare);
    if (!r) return platform::io_fail(std::move(r.error()));
    return true;
  }
  // Blocks held aside go back to the pool with `f` when the bytes do not come out whole.
  if (!fill(f.places)) return false;
  // As send_on_entry: from this thread while the end takes them or its own drains make room.
  PipeBuf& pipe = *e->send->pipe;
  const auto bound = std::chrono::milliseconds(h.op_bound_ms.load(std::memory_order_relaxed));
  const auto until = std::chrono::steady_clock::now() + bound;
  bool timed_out = false;
  bool abandoned = false;
  for (;;) {
    deliver_filled(pipe, f);
    if (f.next == f.pieces.size()) break;
    const auto room = wait_for_own_room(pipe, until);
    if (room == OwnRoom::TimedOut || room == OwnRoom::Abandoned) {
      timed_out = true;
      abandoned = room == OwnRoom::Abandoned;
      offer_filled(pipe, f);
    }
    if (room != OwnRoom::Made) break;
  }
  if (timed_out)
    return platform::io_fail(IoError::make(
        IoKind::Other, abandoned ? std::string(CLIENT_GONE_TEXT) : op_bound_text(bound)));
  if (f.next == f.pieces.size() && !finish) return true;
  // The rest (an end at the host's total or a share, a ring with bytes, the finish) goes through
  // the runtime's task, as any send's rest does.
  std::size_t left = 0;
  for (std::size_t i = f.next; i < f.pieces.size(); ++i)
    left += f.pieces[i].size - f.pieces[i].done;
  auto& spare = spare_bytes(left);
  std::size_t at = 0;
  for (std::size_t i = f.next; i < f.pieces.size(); ++i) {
    auto& pc = f.pieces[i];
    std::memcpy(spare.data() + at, pc.block.room + pc.done, pc.size - pc.done);
    at += pc.size - pc.done;
  }
  f = FilledSend{};
  std::atomic<std::size_t> progress{0};
  auto r = h.run_bounded(send_task(e, as_writable(spare), nullptr, finish, progress, true, {}));
  held.reset();
  trim_frame_buffer(spare);
  if (!r) return platform::io_fail(std::move(r.error()));
  return true;
}

}  // namespace qor::daemon
