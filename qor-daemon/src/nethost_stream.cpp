// Streams of the network host: registration, the reader that turns what arrives into numbered
// chunks, the caps that keep memory bounded, subscriptions fed by threads of their own, drains,
// sends under the bound, and the in-memory pipe pairs of the loopback pseudo-connection.

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "nethost_impl.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace nethost_detail {
namespace {

constexpr std::chrono::milliseconds ROOM_RECHECK{100};
// A feed writes at most this much per turn before it looks at the stream again.
constexpr std::size_t FEED_BATCH_BYTES = 1u << 20;

// ---- Pipes.

asio::awaitable<IoResult<Bytes>> pipe_read(std::shared_ptr<PipeBuf> p, std::size_t max) {
  for (;;) {
    {
      std::lock_guard lk(p->mu);
      if (p->size > 0) {
        std::size_t n = std::min(p->size, max);
        Bytes out(n);
        std::size_t first = std::min(n, p->ring.size() - p->head);
        std::memcpy(out.data(), p->ring.data() + p->head, first);
        std::memcpy(out.data() + first, p->ring.data(), n - first);
        p->head = (p->head + n) % p->ring.size();
        p->size -= n;
        p->writable.notify_one();
        co_return out;
      }
      if (p->write_closed) co_return Bytes{};
    }
    if (!co_await p->readable.wait()) {
      co_return platform::io_fail(IoError::make(IoKind::Interrupted, "pipe read cancelled"));
    }
  }
}

// Copies what fits; waits only while nothing fits.
asio::awaitable<IoResult<std::size_t>> pipe_write_some(std::shared_ptr<PipeBuf> p,
                                                       std::span<const std::uint8_t> data) {
  for (;;) {
    {
      std::lock_guard lk(p->mu);
      if (p->read_closed) {
        co_return platform::io_fail(IoError::make(IoKind::BrokenPipe, "pipe peer end is closed"));
      }
      if (p->write_closed) {
        co_return platform::io_fail(IoError::make(IoKind::BrokenPipe, "pipe end is shut down"));
      }
      std::size_t cap = p->ring.size();
      if (p->size < cap) {
        std::size_t n = std::min(data.size(), cap - p->size);
        std::size_t tail = (p->head + p->size) % cap;
        std::size_t first = std::min(n, cap - tail);
        std::memcpy(p->ring.data() + tail, data.data(), first);
        std::memcpy(p->ring.data(), data.data() + first, n - first);
        p->size += n;
        p->readable.notify_one();
        co_return n;
      }
    }
    if (!co_await p->writable.wait()) {
      co_return platform::io_fail(IoError::make(IoKind::Interrupted, "pipe write cancelled"));
    }
  }
}

void pipe_shutdown_write(const std::shared_ptr<PipeBuf>& p) {
  std::lock_guard lk(p->mu);
  p->write_closed = true;
  p->readable.notify_one();
}

// Marks the reading end gone when the reader ends, however it ends (a cancelled reader too), so
// the writer fails instead of waiting on a pipe nobody empties.
struct PipeReadEnd {
  std::shared_ptr<PipeBuf> pipe;
  ~PipeReadEnd() {
    if (!pipe) return;
    std::lock_guard lk(pipe->mu);
    pipe->read_closed = true;
    pipe->writable.notify_one();
  }
};

// ---- Buffer accounting (state locked).

std::size_t first_due_index(const StreamState& st, std::uint64_t cursor) {
  if (st.chunks.empty()) return 0;
  std::uint64_t front = st.chunks.front().seq;
  if (cursor <= front) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(cursor - front, st.chunks.size()));
}

void pop_front_chunk(NetTables& t, StreamState& st) {
  const Chunk& c = st.chunks.front();
  std::size_t n = c.bytes->size();
  st.bytes -= n;
  t.kept_bytes.fetch_sub(n);
  if (st.subscriber && c.seq >= st.subscriber->cursor) st.subscriber->pending_bytes -= n;
  st.chunks.pop_front();
}

void clear_chunks(NetTables& t, StreamState& st) {
  while (!st.chunks.empty()) pop_front_chunk(t, st);
}

// The front chunk may go: the stream has no flow cap and no subscriber still waits for it.
bool front_trimmable(const StreamState& st) {
  if (st.flow_cap != 0 || st.chunks.empty()) return false;
  return !(st.subscriber && !st.subscriber->stopped &&
           st.chunks.front().seq >= st.subscriber->cursor);
}

// The stream's own caps: the oldest chunks that the subscriber has been fed (or all, without
// one) go first; a flow-capped stream is never trimmed.
void trim(NetTables& t, StreamState& st) {
  while ((st.chunks.size() > st.replay_cap || st.bytes > t.stream_byte_cap) &&
         front_trimmable(st)) {
    pop_front_chunk(t, st);
  }
}

// Whether the total, with `headroom` more bytes, is over its cap.
bool over_total(const NetTables& t, std::size_t headroom = 0) {
  return t.kept_bytes.load() + headroom > t.host_byte_cap;
}

// Brings the total of all streams (plus `headroom`) back within its cap by dropping the oldest
// trimmable chunks of all streams, by arrival. Called with no state lock held; streams are looked
// at one at a time. What cannot be trimmed (flow-capped or awaited chunks) stays, and readers
// pause instead.
void trim_total(NetTables& t, std::size_t headroom = 0) {
  std::lock_guard g(t.trim_mu);
  while (over_total(t, headroom)) {
    std::vector<std::shared_ptr<StreamState>> states;
    {
      std::lock_guard lk(t.streams_mu);
      states.reserve(t.streams.size());
      for (auto& [id, e] : t.streams) states.push_back(e->state);
    }
    constexpr auto NONE = std::numeric_limits<std::uint64_t>::max();
    std::shared_ptr<StreamState> oldest;
    std::uint64_t first = NONE;
    std::uint64_t second = NONE;  // the next stream's oldest: the first may go down to it
    for (auto& st : states) {
      std::lock_guard lk(st->mu);
      if (!front_trimmable(*st)) continue;
      std::uint64_t a = st->chunks.front().arrival;
      if (a < first) {
        second = first;
        first = a;
        oldest = st;
      } else if (a < second) {
        second = a;
      }
    }
    if (!oldest) return;
    std::lock_guard lk(oldest->mu);
    while (over_total(t, headroom) && front_trimmable(*oldest) &&
           oldest->chunks.front().arrival <= second) {
      pop_front_chunk(t, *oldest);
    }
  }
}

// Whether the reader may read another chunk (state locked). At the total a stream without a
// flow cap first has the total trimmed (by the caller, unlocked) and pauses only when nothing
// could go.
bool has_room(NetTables& t, StreamState& st) {
  if (st.flow_cap != 0) {
    return st.chunks.size() < st.flow_cap && t.kept_bytes.load() < t.host_byte_cap;
  }
  if (st.subscriber && !st.subscriber->stopped) {
    // A subscriber that falls behind pauses the reader: nothing it waits for is dropped.
    std::size_t due = st.chunks.size() - first_due_index(st, st.subscriber->cursor);
    if (due >= st.replay_cap || st.subscriber->pending_bytes >= t.stream_byte_cap) return false;
  }
  return t.kept_bytes.load() < t.host_byte_cap;
}

void push_chunk(NetTables& t, StreamState& st, Bytes bytes) {
  std::size_t n = bytes.size();
  std::uint64_t seq = st.next_seq++;
  std::uint64_t arrival = t.next_arrival.fetch_add(1);
  st.chunks.push_back(Chunk{seq, arrival, std::make_shared<const Bytes>(std::move(bytes))});
  st.bytes += n;
  t.kept_bytes.fetch_add(n);
  if (st.subscriber && seq >= st.subscriber->cursor) st.subscriber->pending_bytes += n;
  trim(t, st);
  st.changed.notify_all();
}

void finish_state(StreamState& st, std::optional<std::string> error) {
  if (st.finished) return;
  st.finished = true;
  st.error = std::move(error);
  st.changed.notify_all();
}

// ---- The reader.

// Tells a release waiting for the reader that it has ended, however it ends.
struct ReaderStopped {
  std::shared_ptr<StreamState> st;
  ~ReaderStopped() {
    std::lock_guard lk(st->mu);
    st->reader_stopped = true;
    st->changed.notify_all();
  }
};

asio::awaitable<void> stream_reader(std::shared_ptr<NetTables> t, std::shared_ptr<StreamState> st,
                                    std::shared_ptr<net::Notify> wake, RecvHalf recv) {
  ReaderStopped stopped{st};
  PipeReadEnd end{recv.pipe};
  for (;;) {
    for (;;) {
      bool at_total = false;
      {
        std::lock_guard lk(st->mu);
        if (st->released) co_return;
        if (has_room(*t, *st)) break;
        at_total = st->flow_cap == 0 && t->kept_bytes.load() >= t->host_byte_cap;
      }
      if (at_total) {
        trim_total(*t, 1);  // room for one more byte, so for one more chunk
        std::lock_guard lk(st->mu);
        if (st->released) co_return;
        if (has_room(*t, *st)) break;
      }
      // Drains and feeds signal the wake-up; the re-check also catches room freed host-wide.
      (void)co_await net::with_timeout(wake->wait(), ROOM_RECHECK);
    }
    // Two statements, not a conditional: GCC 12 destroys a co_await's result in a conditional
    // expression twice.
    IoResult<Bytes> r = Bytes{};
    if (recv.quic) {
      r = co_await recv.quic->read_some(net::MAX_READ_CHUNK);
    } else {
      r = co_await pipe_read(recv.pipe, net::MAX_READ_CHUNK);
    }
    std::unique_lock lk(st->mu);
    if (st->released) co_return;
    if (r && !r->empty()) {
      push_chunk(*t, *st, std::move(*r));
      lk.unlock();
      if (over_total(*t)) trim_total(*t);
      continue;
    }
    // A reset or a failed read is not a clean end: the reason goes with the end of stream.
    finish_state(*st, r ? std::nullopt : std::optional<std::string>(r.error().message()));
    co_return;
  }
}

// ---- A subscription's feed thread.

void stream_feed(std::shared_ptr<StreamState> st, std::shared_ptr<net::Notify> wake,
                 std::shared_ptr<Feed> f) {
  std::unique_lock lk(st->mu);
  for (;;) {
    st->changed.wait(lk, [&] {
      if (f->stopped) return true;
      bool due = !st->chunks.empty() && st->chunks.back().seq >= f->cursor;
      return due || (st->finished && !f->eof_sent);
    });
    if (f->stopped) return;
    std::vector<Chunk> batch;
    std::size_t batch_bytes = 0;
    for (std::size_t i = first_due_index(*st, f->cursor);
         i < st->chunks.size() && batch_bytes < FEED_BATCH_BYTES; ++i) {
      if (st->chunks[i].seq < f->cursor) continue;
      batch.push_back(st->chunks[i]);
      batch_bytes += st->chunks[i].bytes->size();
    }
    bool eof = batch.empty() && st->finished && !f->eof_sent;
    std::optional<std::string> error = st->error;
    std::uint64_t next_seq = st->next_seq;
    std::uint64_t id = st->stream_id;
    auto writer = f->writer;
    lk.unlock();
    bool ok = true;
    std::size_t written = 0;
    for (auto& c : batch) {
      auto frame = net_stream_data_frame(id, c.seq, *c.bytes);
      if (frame && !writer->write_encoded(*frame)) {
        ok = false;
        break;
      }
      ++written;
    }
    if (ok && eof) {
      auto frame = encode_frame(net_stream_eof_envelope(id, next_seq, error));
      ok = !frame || writer->write_encoded(*frame);
    }
    lk.lock();
    for (std::size_t i = 0; i < written; ++i) {
      const Chunk& c = batch[i];
      // A chunk drained meanwhile was taken off the pending count by the drain.
      bool still_kept = !st->chunks.empty() && st->chunks.front().seq <= c.seq;
      if (still_kept && c.seq >= f->cursor && st->subscriber == f) {
        f->pending_bytes -= c.bytes->size();
      }
      f->cursor = std::max(f->cursor, c.seq + 1);
    }
    if (eof && ok) f->eof_sent = true;
    wake->notify_one();
    if (!ok) {
      // The client took nothing within its deadline and is cut off; the chunks stay for a new
      // subscription.
      if (st->subscriber == f) st->subscriber.reset();
      f->stopped = true;
      return;
    }
  }
}

std::shared_ptr<StreamEntry> find_stream(NetTables& t, std::uint64_t id) {
  std::lock_guard lk(t.streams_mu);
  auto it = t.streams.find(id);
  return it == t.streams.end() ? nullptr : it->second;
}

// ---- Sending.

asio::awaitable<IoResult<void>> send_task(std::shared_ptr<StreamEntry> e, const Bytes& data,
                                          bool finish, std::atomic<std::size_t>& progress) {
  auto guard = co_await e->send_lock->lock();
  if (!guard) co_return platform::io_fail(IoError::make(IoKind::Interrupted, "send cancelled"));
  auto& half = *e->send;
  if (half.released || (!half.quic && !half.pipe)) {
    co_return platform::io_fail(other("stream is closed for sending"));
  }
  std::size_t off = progress.load();
  while (off < data.size()) {
    std::size_t piece = std::min(net::MAX_READ_CHUNK, data.size() - off);
    std::span<const std::uint8_t> part(data.data() + off, piece);
    if (half.quic) {
      // What the stream took counts at once, so a write the bound cuts off says how far it got.
      auto r = co_await half.quic->write_some(part, progress);
      if (!r) co_return platform::io_fail(other(r.error().message()));
      off = progress.load();
    } else {
      auto r = co_await pipe_write_some(half.pipe, part);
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
  }
  co_return IoResult<void>{};
}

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
}

asio::awaitable<IoResult<net::BiStream>> open_bi_task(net::ConnectionPtr conn) {
  auto s = co_await conn->open_bi();
  if (!s) co_return platform::io_fail(other(s.error().message()));
  co_return std::move(*s);
}

}  // namespace

std::uint64_t register_stream(const std::shared_ptr<NetTables>& t, std::uint64_t conn_id,
                              const std::string& remote_id_hex, std::shared_ptr<SendHalf> send,
                              RecvHalf recv, bool initiated_locally) {
  std::uint64_t id = t->next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto st = std::make_shared<StreamState>();
  st->stream_id = id;
  st->replay_cap = t->default_replay_cap;
  auto e = std::make_shared<StreamEntry>();
  e->remote_id_hex = remote_id_hex;
  e->state = st;
  e->wake = std::make_shared<net::Notify>(t->executor);
  e->conn_id = conn_id;
  e->send_lock = std::make_shared<net::AsyncMutex>(t->executor);
  e->send = std::move(send);
  e->initiated_locally = initiated_locally;
  e->recv_pipe = recv.pipe;
  auto wake = e->wake;
  {
    std::lock_guard lk(t->streams_mu);
    t->streams[id] = e;
  }
  auto h = t->tasks->spawn(stream_reader(t, st, wake, std::move(recv)));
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
  std::vector<std::shared_ptr<StreamEntry>> pipes;
  {
    std::lock_guard lk(t.streams_mu);
    for (auto& [id, e] : t.streams)
      if (e->recv_pipe) pipes.push_back(e);
  }
  for (auto& e : pipes) {
    {
      std::lock_guard lk(e->state->mu);
      e->state->released = true;
    }
    pipe_shutdown_write(e->recv_pipe);
    e->wake->notify_one();
  }
}

void stop_all_feeds(NetTables& t) {
  {
    std::lock_guard lk(t.presence_mu);
    if (t.presence.subscriber) t.presence.subscriber->stopped = true;
    t.presence_changed.notify_all();
  }
  std::vector<std::shared_ptr<StreamEntry>> all;
  {
    std::lock_guard lk(t.streams_mu);
    for (auto& [id, e] : t.streams) all.push_back(e);
  }
  for (auto& e : all) {
    std::lock_guard lk(e->state->mu);
    if (e->state->subscriber) e->state->subscriber->stopped = true;
    e->state->changed.notify_all();
  }
}

}  // namespace nethost_detail

// ---- Operations.

IoResult<LoopbackPair> NetHost::Impl::open_pipe_pair(std::uint64_t conn_id,
                                                     const std::string& id_hex) {
  auto ab = std::make_shared<PipeBuf>(tables->executor);  // A writes, B reads
  auto ba = std::make_shared<PipeBuf>(tables->executor);
  auto b_send = std::make_shared<SendHalf>();
  b_send->pipe = ba;
  RecvHalf b_recv;
  b_recv.pipe = ab;
  auto a_send = std::make_shared<SendHalf>();
  a_send->pipe = ab;
  RecvHalf a_recv;
  a_recv.pipe = ba;
  LoopbackPair out;
  out.peer = register_stream(tables, conn_id, id_hex, std::move(b_send), std::move(b_recv), false);
  out.local = register_stream(tables, conn_id, id_hex, std::move(a_send), std::move(a_recv), true);
  return out;
}

IoResult<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id) {
  auto& h = *impl_;
  net::ConnectionPtr conn;
  std::string hex;
  {
    std::lock_guard lk(h.tables->conns_mu);
    auto it = h.tables->conns.find(conn_id);
    if (it == h.tables->conns.end()) return platform::io_fail(not_found("no such conn ", conn_id));
    conn = it->second.connection;
    hex = it->second.remote_id_hex;
  }
  if (!conn) {
    auto pair = h.open_pipe_pair(conn_id, hex);
    if (!pair) return platform::io_fail(pair.error());
    return pair->local;
  }
  auto bi = h.run_bounded(open_bi_task(conn));
  if (!bi) return platform::io_fail(bi.error());
  auto send = std::make_shared<SendHalf>();
  send->quic = std::move(bi->send);
  RecvHalf recv;
  recv.quic = std::move(bi->recv);
  return register_stream(h.tables, conn_id, hex, std::move(send), std::move(recv), true);
}

IoResult<void> NetHost::send_stream(std::uint64_t stream_id, std::span<const std::uint8_t> bytes,
                                    bool finish, std::optional<std::uint64_t> op_id) {
  auto& h = *impl_;
  auto e = find_stream(*h.tables, stream_id);
  if (!e) return platform::io_fail(not_found("no such stream ", stream_id));
  std::size_t skip = 0;
  if (op_id) {
    std::lock_guard lk(h.send_progress_mu);
    auto it = h.send_progress.find(*op_id);
    if (it != h.send_progress.end()) skip = std::min(it->second, bytes.size());
  }
  if (skip == bytes.size() && !finish) {
    if (op_id) {
      std::lock_guard lk(h.send_progress_mu);
      h.send_progress.erase(*op_id);
    }
    return {};
  }
  Bytes data(bytes.begin(), bytes.end());
  std::atomic<std::size_t> progress{skip};
  auto r = h.run_bounded(send_task(e, data, finish, progress));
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

std::vector<NetStreamInfo> NetHost::list_streams() const {
  std::vector<NetStreamInfo> out;
  std::lock_guard lk(impl_->tables->streams_mu);
  for (auto& [id, e] : impl_->tables->streams) {
    std::lock_guard sl(e->state->mu);
    out.push_back(NetStreamInfo{id, e->conn_id, e->remote_id_hex, e->state->next_seq,
                                e->state->finished, e->initiated_locally});
  }
  return out;
}

IoResult<void> NetHost::subscribe_stream(std::uint64_t stream_id, const ClientWriterRef& writer,
                                         std::uint64_t from_seq) {
  auto& h = *impl_;
  auto e = find_stream(*h.tables, stream_id);
  if (!e) return platform::io_fail(not_found("no such stream ", stream_id));
  auto f = std::make_shared<Feed>();
  f->writer = writer;
  f->cursor = from_seq;
  auto st = e->state;
  {
    std::lock_guard lk(st->mu);
    if (st->subscriber) st->subscriber->stopped = true;
    for (auto& c : st->chunks)
      if (c.seq >= from_seq) f->pending_bytes += c.bytes->size();
    st->subscriber = f;
    st->changed.notify_all();
  }
  e->wake->notify_one();
  h.feeds.start([st, wake = e->wake, f] { stream_feed(st, wake, f); });
  return {};
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const ClientWriterRef& writer) {
  auto e = find_stream(*impl_->tables, stream_id);
  if (!e) return;
  {
    std::lock_guard lk(e->state->mu);
    auto& sub = e->state->subscriber;
    if (!sub || sub->writer != writer) return;
    sub->stopped = true;
    sub.reset();
    e->state->changed.notify_all();
  }
  e->wake->notify_one();
}

std::optional<StreamDrain> NetHost::drain_stream(std::uint64_t stream_id, std::size_t max_bytes) {
  auto& t = *impl_->tables;
  auto e = find_stream(t, stream_id);
  if (!e) return std::nullopt;
  StreamDrain out;
  {
    std::lock_guard lk(e->state->mu);
    auto& st = *e->state;
    // How many chunks fit (the first always goes), so the bytes are sized once and each chunk
    // is copied once.
    std::size_t take = 0, total = 0;
    for (const auto& c : st.chunks) {
      if (take > 0 && total + c.bytes->size() > max_bytes) break;
      total += c.bytes->size();
      ++take;
    }
    // Chunks are shared with feeds and stored const, so they are copied, not handed on.
    out.bytes.reserve(total);
    for (std::size_t i = 0; i < take; ++i) {
      const auto& c = *st.chunks.front().bytes;
      out.bytes.insert(out.bytes.end(), c.begin(), c.end());
      pop_front_chunk(t, st);
    }
    // The end is reported only once nothing of the stream is left buffered.
    out.finished = st.finished && st.chunks.empty();
    if (out.finished) out.error = st.error;
  }
  e->wake->notify_one();
  return out;
}

void NetHost::set_stream_cap(std::uint64_t stream_id, std::uint64_t cap) {
  std::lock_guard lk(impl_->tables->streams_mu);
  auto it = impl_->tables->streams.find(stream_id);
  if (it == impl_->tables->streams.end()) return;
  std::lock_guard sl(it->second->state->mu);
  it->second->state->flow_cap = cap;
}

IoResult<LoopbackPair> NetHost::open_loopback_pair() {
  auto& h = *impl_;
  std::lock_guard lk(h.tunnel_pair_mu);
  auto lb = h.dial_loopback();
  // Both ends come from the open itself, so a concurrent open on the loopback connection can
  // never hand over another pair's end.
  return h.open_pipe_pair(lb.conn_id, lb.remote_id_hex);
}

void NetHost::release_stream(std::uint64_t stream_id) {
  auto& h = *impl_;
  auto e = find_stream(*h.tables, stream_id);
  if (!e) return;
  {
    std::lock_guard lk(e->state->mu);
    auto& st = *e->state;
    st.released = true;
    if (st.subscriber) {
      st.subscriber->stopped = true;
      st.subscriber.reset();
    }
    clear_chunks(*h.tables, st);
    finish_state(st, std::nullopt);
  }
  std::shared_ptr<net::detail::CancelHandle> reader;
  {
    std::lock_guard lk(h.tables->streams_mu);
    reader = e->reader;
  }
  if (e->recv_pipe) {
    // A pipe reader wakes on its pipe's end and sees the release; a QUIC one is cancelled.
    pipe_shutdown_write(e->recv_pipe);
  } else if (reader) {
    reader->cancel();
  }
  e->wake->notify_one();
  {
    // The reader ends at its next turn; once this returns nothing of it touches the stream.
    std::unique_lock lk(e->state->mu);
    e->state->changed.wait_for(
        lk, std::chrono::milliseconds(h.op_bound_ms.load(std::memory_order_relaxed)),
        [&] { return e->state->reader_stopped; });
  }
  (void)h.run_bounded([](std::shared_ptr<StreamEntry> e) -> asio::awaitable<IoResult<void>> {
    co_await release_send(e, true);
    co_return IoResult<void>{};
  }(e));
}

}  // namespace qor::daemon
