// Streams of the network host: opening streams and loopback pipe pairs, the stream table's
// listing, drains, handles and caps.

#include <fmt/format.h>

#include "nethost_stream_parts.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoResult;

namespace nethost_detail {

std::shared_ptr<StreamEntry> find_stream(NetTables& t, std::uint64_t id) {
  std::lock_guard lk(t.streams_mu);
  auto it = t.streams.find(id);
  return it == t.streams.end() ? nullptr : it->second;
}

void insert_row(NetTables& t, std::uint64_t id, std::shared_ptr<StreamEntry> e) {
  t.rows_by_owner[e->owner].insert(id);
  t.streams[id] = std::move(e);
}

std::shared_ptr<StreamEntry> erase_row(NetTables& t, std::uint64_t id) {
  auto it = t.streams.find(id);
  if (it == t.streams.end()) return nullptr;
  auto e = std::move(it->second);
  t.streams.erase(it);
  if (auto o = t.rows_by_owner.find(e->owner); o != t.rows_by_owner.end()) {
    o->second.erase(id);
    if (o->second.empty()) t.rows_by_owner.erase(o);
  }
  return e;
}

}  // namespace nethost_detail

// ---- Operations.

namespace {

// The owner of the loopback pairs `opener` opens: its client connection, or the loopback
// pseudo-connection for pairs opened without one.
RowOwner opener_owner(NetTables& t, std::uint64_t conn_id, const ClientWriterRef& opener) {
  if (!opener) return RowOwner{RowOwner::Kind::Peer, conn_id};
  std::lock_guard lk(t.streams_mu);
  auto& slot = t.client_owners[opener.get()];
  // A slot left by a writer that is gone (and whose address came back) is not this one's.
  if (slot.writer.lock() != opener) slot = {opener, t.next_client_owner++};
  return RowOwner{RowOwner::Kind::Client, slot.id};
}

}  // namespace

IoResult<LoopbackPair> NetHost::Impl::open_pipe_pair(std::uint64_t conn_id,
                                                     const std::string& id_hex, bool pinned,
                                                     RowOwner owner, std::optional<pid_t> client) {
  // A client's own pairs count in its process's part too.
  if (!tables->pairs.take(client)) {
    return platform::io_fail(
        other(fmt::format("too many open loopback streams (limit {})", MAX_LOOPBACK_PAIRS)));
  }
  auto token = std::make_shared<PairToken>(tables, client);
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
  out.peer = register_stream(tables, conn_id, id_hex, std::move(b_send), std::move(b_recv), false,
                             pinned, token, owner);
  out.local = register_stream(tables, conn_id, id_hex, std::move(a_send), std::move(a_recv), true,
                              pinned, std::move(token), owner);
  return out;
}

IoResult<std::uint64_t> NetHost::open_stream(std::uint64_t conn_id, const ClientWriterRef& opener) {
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
    std::optional<pid_t> process;
    if (opener) process = opener->peer_pid().value_or(0);
    auto pair =
        h.open_pipe_pair(conn_id, hex, false, opener_owner(*h.tables, conn_id, opener), process);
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

std::vector<NetStreamInfo> NetHost::list_streams() const {
  // The rows are copied first, a batch at a time: readers on the workers and every request take
  // the table lock, and it is never held across the whole table nor any row's state.
  auto rows = walk_rows(*impl_->tables, [](const StreamEntry&) { return true; });
  std::vector<NetStreamInfo> out;
  out.reserve(rows.size());
  for (auto& e : rows) {
    std::lock_guard sl(e->state->mu);
    out.push_back(NetStreamInfo{e->state->stream_id, e->conn_id, e->remote_id_hex,
                                e->state->next_seq, e->state->finished, e->initiated_locally});
  }
  return out;
}

namespace {

// Takes whole chunks up to `max_bytes` (at least one) and wakes a reader that waits for room.
StreamTake take_entry(NetTables& t, StreamEntry& entry, std::size_t max_bytes) {
  StreamTake out;
  auto* e = &entry;
  bool wake = false;
  {
    std::lock_guard lk(e->state->mu);
    auto& st = *e->state;
    std::size_t total = 0;
    while (!st.chunks.empty()) {
      const auto& c = st.chunks.front();
      if (!out.pieces.empty() && total + c.bytes.size() > max_bytes) break;
      total += c.bytes.size();
      // The block goes along as it is: a chunk's bytes are never written again once stored,
      // and a pipe end's top-ups go into the free rest past them, which the view leaves out.
      out.pieces.push_back(c.bytes);
      pop_front_chunk(t, st);
    }
    // The end is reported only once nothing of the stream is left buffered.
    out.finished = st.finished && st.chunks.empty();
    if (out.finished) out.error = st.error;
    // A reader with room is not waiting for this drain: no wake-up crosses to the runtime for
    // every poll of the stream.
    const bool took = !out.pieces.empty();
    wake = took && st.reader_wants_room;
    if (took && st.senders_waiting > 0) st.changed.notify_all();
  }
  if (wake) e->wake->notify_one();
  return out;
}

// The same drain copied into one buffer, after the stream's lock is let go.
StreamDrain drain_entry(NetTables& t, StreamEntry& entry, std::size_t max_bytes) {
  auto taken = take_entry(t, entry, max_bytes);
  return StreamDrain{taken.joined(), taken.finished, std::move(taken.error)};
}

}  // namespace

std::optional<StreamDrain> NetHost::drain_stream(std::uint64_t stream_id, std::size_t max_bytes) {
  auto e = find_stream(*impl_->tables, stream_id);
  if (!e) return std::nullopt;
  return drain_entry(*impl_->tables, *e, max_bytes);
}

StreamHandle NetHost::stream_handle(std::uint64_t stream_id) const {
  StreamHandle h;
  if (auto e = find_stream(*impl_->tables, stream_id)) {
    h.entry_ = e;
    h.ready_ = e->state->ready;
  }
  return h;
}

StreamDrain NetHost::drain_stream(const StreamHandle& stream, std::size_t max_bytes) {
  auto e = stream.entry_.lock();
  if (!e) return {};
  return drain_entry(*impl_->tables, *e, max_bytes);
}

StreamTake NetHost::take_stream(const StreamHandle& stream, std::size_t max_bytes) {
  auto e = stream.entry_.lock();
  if (!e) return {};
  return take_entry(*impl_->tables, *e, max_bytes);
}

void NetHost::set_stream_cap(std::uint64_t stream_id, std::uint64_t cap) {
  std::lock_guard lk(impl_->tables->streams_mu);
  auto it = impl_->tables->streams.find(stream_id);
  if (it == impl_->tables->streams.end()) return;
  std::lock_guard sl(it->second->state->mu);
  it->second->state->flow_cap = cap;
  count_capped(*impl_->tables, *it->second->state);
  requeue(*impl_->tables, *it->second->state);
  // Its reader may have room under the new cap.
  if (it->second->state->reader_wants_room) it->second->wake->notify_one();
}

std::uint64_t NetHost::reader_room_wakeups() const {
  return impl_->tables->room_wakeups.load();
}

IoResult<LoopbackPair> NetHost::open_loopback_pair(std::optional<pid_t> process) {
  auto& h = *impl_;
  auto lb = h.dial_loopback();
  // Both ends come from the open itself, so a concurrent open on the loopback connection can
  // never hand over another pair's end: opens need no lock of their own, and one waiting for a
  // place holds up no other.
  // Its ends belong to a tunnel entry until released: they are never evicted before that.
  return h.open_pipe_pair(lb.conn_id, lb.remote_id_hex, true,
                          RowOwner{RowOwner::Kind::Peer, lb.conn_id}, process);
}

}  // namespace qor::daemon
