// The in-memory pipes of the loopback pseudo-connection: the ring a stream reader takes from,
// writes into it, and the direct hand-over of a sender's bytes to the reading stream's chunks.

#include <cstring>

#include "nethost_stream_parts.hpp"

namespace qor::daemon::nethost_detail {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace {

// Copies `n` bytes from the ring's front into `out` and takes them off the ring (pipe locked).
void ring_take(PipeBuf& p, std::uint8_t* out, std::size_t n) {
  std::size_t first = std::min(n, PIPE_BUFFER - p.head);
  std::memcpy(out, p.ring.data() + p.head, first);
  std::memcpy(out + first, p.ring.data(), n - first);
  p.head = (p.head + n) % PIPE_BUFFER;
  p.size -= n;
}

}  // namespace

// Moves what is in the ring (at most a read's size) into the chunks of the stream reading it, the
// pipe's lock and the stream's held together, so no byte handed over directly can come between:
// first into the free rest of the last chunk, then into a new chunk while the stream has room for
// one. Nothing moves when the reader has no room left (a writer may have filled it by handing
// bytes over directly since the reader looked): the ring's bytes wait for room. Waits for the
// ring when it is empty and not at its end.
asio::awaitable<IoResult<RingTake>> pipe_take(std::shared_ptr<PipeBuf> p, NetTables& t,
                                              StreamState& st, ChunkPool& pool) {
  {
    std::lock_guard lk(p->mu);
    if (p->size > 0) {
      std::lock_guard sl(st.mu);
      if (st.released) co_return RingTake::Released;
      const std::size_t room = last_room(st);
      const auto fresh = new_chunk_room(t, st);
      if (room == 0 && fresh == StreamBudget::Room::None) co_return RingTake::NoRoom;
      std::size_t into_last = std::min(room, p->size);
      if (into_last > 0) {
        ring_take(*p, st.chunks.back().room, into_last);
        extend_last(st, into_last);
      }
      if (fresh != StreamBudget::Room::None && p->size > 0) {
        const std::size_t most = chunk_bytes(fresh);
        std::size_t n = std::min(p->size, most);
        std::size_t first = std::min(n, PIPE_BUFFER - p->head);
        auto block = pool.copy({p->ring.data() + p->head, first}, {p->ring.data(), n - first},
                               tops_up(st) ? most : n);
        p->head = (p->head + n) % PIPE_BUFFER;
        p->size -= n;
        push_chunk(t, st, std::move(block), fresh);
      }
      p->writable.notify_one();
      co_return RingTake::Moved;
    }
    if (p->write_closed) co_return RingTake::End;
  }
  if (!co_await p->readable.wait()) {
    co_return platform::io_fail(IoError::make(IoKind::Interrupted, "pipe read cancelled"));
  }
  co_return RingTake::Woken;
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
      std::size_t cap = PIPE_BUFFER;
      if (p->size < cap) {
        std::size_t n = std::min(data.size(), cap - p->size);
        if (n == 0) co_return 0;
        if (p->ring.empty()) p->ring.resize(PIPE_BUFFER);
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

// Hands the start of `data` straight to the chunks of the stream reading from the pipe while the
// ring is empty (so no byte can overtake one already in the ring), the reader has room and both
// ends are open: first into the free rest of the last chunk, then in new chunks of a read's
// size. That is what the reader would have made of the same bytes, without their copy through
// the ring and two wake-ups for every ring's worth. Returns how much went; the ring takes the
// rest, with its own errors and waits (a pipe at its end, a stream at its cap or at the host's
// total or its share).
std::size_t pipe_deliver(PipeBuf& p, std::span<const std::uint8_t> data) {
  std::size_t off = 0;
  while (off < data.size()) {
    std::shared_ptr<StreamState> st;
    std::size_t n = 0;
    bool room_after = false;
    auto fresh = StreamBudget::Room::None;
    {
      std::lock_guard lk(p.mu);
      if (p.read_closed || p.write_closed || p.size > 0) break;
      st = p.reader_state.lock();
      if (!st) break;
      std::lock_guard sl(st->mu);
      if (st->released) break;
      if (std::size_t room = last_room(*st); room > 0) {
        // A top-up is a short copy into memory already counted: done here, under the locks.
        const std::size_t k = std::min(room, data.size() - off);
        std::memcpy(st->chunks.back().room, data.data() + off, k);
        extend_last(*st, k);
        off += k;
        continue;
      }
      fresh = new_chunk_room(*st->tables, *st);
      if (fresh == StreamBudget::Room::None) break;
      n = std::min(chunk_bytes(fresh), data.size() - off);
      room_after = tops_up(*st);
    }
    NetTables& t = *st->tables;
    // Copied with no lock held; only this sender adds to the pipe, so the checks above still
    // hold but for an end that closed meanwhile, which is looked at again.
    auto piece = t.chunk_pool->copy(data.subspan(off, n), {}, room_after ? chunk_bytes(fresh) : n);
    {
      std::lock_guard lk(p.mu);
      if (p.read_closed || p.write_closed) break;
      std::lock_guard sl(st->mu);
      if (st->released) break;
      push_chunk(t, *st, std::move(piece), fresh);
    }
    off += n;
    if (over_total(t)) trim_total(t);
  }
  return off;
}

// Waits, for a sender that holds the send lock of a pipe end, until the stream reading from it
// has room again, while what keeps it full is its own flow cap (so only its drains, its release
// or its reader's end change that). Room from the host's total or a capped end's share comes
// from other streams: the runtime's task waits for that, as for a ring that is not empty or an
// end that closed.
OwnRoom wait_for_own_room(PipeBuf& p, std::chrono::steady_clock::time_point until) {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(p.mu);
    if (p.read_closed || p.write_closed || p.size > 0) return OwnRoom::NotOwnCap;
    st = p.reader_state.lock();
  }
  if (!st) return OwnRoom::NotOwnCap;
  // A client that hangs up meanwhile ends the wait: no one is left to take its answer.
  platform::WakeOnHangup hangup([st] {
    std::lock_guard g(st->mu);
    st->changed.notify_all();
  });
  std::unique_lock lk(st->mu);
  const auto full_to_cap = [&] {
    return !st->released && !st->reader_stopped && st->flow_cap != 0 &&
           st->chunks.size() >= st->flow_cap && last_room(*st) == 0;
  };
  if (!full_to_cap()) {
    // Drained since the sender looked: it tries again; else the room is the host's to give.
    return !st->released && has_room(*st->tables, *st) ? OwnRoom::Made : OwnRoom::NotOwnCap;
  }
  ++st->senders_waiting;
  const bool freed =
      st->changed.wait_until(lk, until, [&] { return !full_to_cap() || hangup.gone(); });
  --st->senders_waiting;
  if (hangup.gone()) return OwnRoom::Abandoned;
  if (!freed) return OwnRoom::TimedOut;
  return st->released || st->reader_stopped ? OwnRoom::NotOwnCap : OwnRoom::Made;
}

// Puts what fits of `data` into the ring without waiting (the send lock held): what a send the
// bound cut off leaves there for the reader, as the runtime's task would have.
std::size_t ring_offer(PipeBuf& p, std::span<const std::uint8_t> data) {
  std::lock_guard lk(p.mu);
  if (p.read_closed || p.write_closed || p.size >= PIPE_BUFFER) return 0;
  const std::size_t n = std::min(data.size(), PIPE_BUFFER - p.size);
  if (n == 0) return 0;
  if (p.ring.empty()) p.ring.resize(PIPE_BUFFER);
  const std::size_t tail = (p.head + p.size) % PIPE_BUFFER;
  const std::size_t first = std::min(n, PIPE_BUFFER - tail);
  std::memcpy(p.ring.data() + tail, data.data(), first);
  std::memcpy(p.ring.data(), data.data() + first, n - first);
  p.size += n;
  p.readable.notify_one();
  return n;
}

}  // namespace qor::daemon::nethost_detail
