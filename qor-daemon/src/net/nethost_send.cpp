// Sending on a stream: a send task under the bound, the direct hand-over to a pipe end with room,
// registration of a stream row, and letting go of a row's or a connection's sending halves.

#include "nethost_stream_parts.hpp"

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
// handed the start over itself) and lets go once this returns.
asio::awaitable<IoResult<void>> send_task(std::shared_ptr<StreamEntry> e,
                                          std::span<const std::uint8_t> data,
                                          const net::SharedBytes* shared, bool finish,
                                          std::atomic<std::size_t>& progress, bool locked) {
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
  ChargedBytes charged;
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
    t->streams[id] = e;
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
  std::vector<std::shared_ptr<StreamEntry>> mine;
  {
    std::lock_guard lk(t->streams_mu);
    for (auto& [id, e] : t->streams)
      if (e->conn_id == conn_id) mine.push_back(e);
  }
  // The connection is gone: its streams' QUIC state goes with it.
  for (auto& e : mine) co_await release_send(e, false);
}

void stop_pipe_readers(NetTables& t) {
  std::vector<std::pair<std::shared_ptr<StreamEntry>, std::shared_ptr<PipeBuf>>> pipes;
  {
    std::lock_guard lk(t.streams_mu);
    for (auto& [id, e] : t.streams)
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
  bool timed_out = false;
  if (held) {
    const auto& half = *e->send;
    if (!half.released && half.pipe && !half.quic) {
      const auto bound = std::chrono::milliseconds(h.op_bound_ms.load(std::memory_order_relaxed));
      const auto until = std::chrono::steady_clock::now() + bound;
      for (;;) {
        skip += pipe_deliver(*half.pipe, bytes.subspan(skip));
        if (skip == bytes.size()) break;
        const auto room = wait_for_own_room(*half.pipe, until);
        if (room == OwnRoom::TimedOut) {
          timed_out = true;
          skip += ring_offer(*half.pipe, bytes.subspan(skip));
        }
        if (room != OwnRoom::Made) break;
      }
    }
  }
  if (timed_out) {
    held.reset();
    if (op_id) {
      std::lock_guard lk(h.send_progress_mu);
      h.send_progress[*op_id] = skip;
    }
    return platform::io_fail(IoError::make(
        IoKind::Other,
        op_bound_text(std::chrono::milliseconds(h.op_bound_ms.load(std::memory_order_relaxed)))));
  }
  if (skip == bytes.size() && !finish) {
    if (op_id) {
      std::lock_guard lk(h.send_progress_mu);
      h.send_progress.erase(*op_id);
    }
    return {};
  }
  std::atomic<std::size_t> progress{skip};
  auto r = h.run_bounded(send_task(e, bytes, shared, finish, progress, held.has_value()));
  held.reset();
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

}  // namespace qor::daemon
