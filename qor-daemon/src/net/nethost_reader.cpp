// The reader that turns what arrives on a stream (a QUIC stream or a pipe's ring) into numbered
// chunks, pausing while the stream has no room.

#include "nethost_stream_parts.hpp"

namespace qor::daemon::nethost_detail {

using platform::IoResult;

// ---- The reader.

namespace {

// Tells a release waiting for the reader that it has ended, however it ends.
struct ReaderStopped {
  std::shared_ptr<StreamState> st;
  ~ReaderStopped() {
    std::lock_guard lk(st->mu);
    st->reader_stopped = true;
    st->changed.notify_all();
  }
};

}  // namespace

asio::awaitable<void> stream_reader(std::shared_ptr<NetTables> t, std::shared_ptr<StreamEntry> e,
                                    RecvHalf recv) {
  auto st = e->state;
  auto wake = e->wake;
  ReaderStopped stopped{st};
  PipeReadEnd end{recv.pipe};
  using Room = StreamBudget::Room;
  // Whether the reader has room (state locked): what chunk it may start, or its last chunk's.
  const auto look = [&](Room& room) {
    room = new_chunk_room(*t, *st);
    st->reader_wants_room = room == Room::None && last_room(*st) == 0;
    return !st->reader_wants_room;
  };
  // The last look at the ring found bytes there was no room for.
  bool ring_waits = false;
  for (;;) {
    auto room = Room::None;
    bool to_ring = false;
    for (;;) {
      bool at_total = false;
      {
        std::lock_guard lk(st->mu);
        if (st->released) co_return;
        if (look(room)) break;
        // Capped or not, a reader that needs room at the total has trimmable chunks of other
        // streams go first, so no peer's fill can take a tunnel's own cap away.
        at_total = !below_total(*t);
        // Full to its own cap while its ring may be empty: room would serve only bytes in the
        // ring, so the reader waits for those rather than for every drain (a sender that finds
        // room hands its bytes over itself).
        if (recv.pipe && !ring_waits && !at_total && st->flow_cap != 0 &&
            st->chunks.size() >= st->flow_cap) {
          st->reader_wants_room = false;
          to_ring = true;
        }
      }
      if (to_ring) break;
      if (at_total) {
        trim_total(*t, 1);  // room for one more byte, so for one more chunk
        std::lock_guard lk(st->mu);
        if (st->released) co_return;
        if (look(room)) break;
        at_total = !below_total(*t);
      }
      // A flow-capped end may also wait for its share of the capped streams' part, which other
      // ends make room in as they are drained.
      bool capped = false;
      {
        std::lock_guard lk(st->mu);
        capped = st->flow_cap != 0;
      }
      const bool listed = at_total || capped;
      // Drains, feeds and cap changes of this stream signal the wake-up; at the total (or its
      // share), so do chunks of any stream that go or may go. Nothing else wakes a waiting reader.
      if (at_total &&
          !list_room_waiter(*t, AT_TOTAL, wake, [&] { return full_and_untrimmable(*t); }))
        continue;
      if (!at_total && capped && !list_room_waiter(*t, FOR_SHARE, wake, [&] {
            std::lock_guard lk(st->mu);
            return !st->released && !has_room(*t, *st);
          }))
        continue;
      const bool woken = co_await wake->wait();
      t->room_wakeups.fetch_add(1);
      if (listed) unlist_room_waiter(*t, at_total ? AT_TOTAL : FOR_SHARE, wake);
      if (!woken) co_return;
    }
    // Two statements, not a conditional: GCC 12 destroys a co_await's result in a conditional
    // expression twice.
    IoResult<net::SharedBytes> r = net::SharedBytes{};
    if (recv.quic) {
      // Large pieces come as the stream's own receive buffer, not a copy of it; a small block
      // is a copy, so it keeps no more than its own size.
      r = co_await recv.quic->read_shared(chunk_bytes(room));
      if (r && room == Room::Small && !r->empty())
        r = t->chunk_pool->copy(r->span(), {}, SMALL_BLOCK).bytes;
    } else {
      auto p = co_await pipe_take(recv.pipe, *t, *st, *t->chunk_pool);
      if (p && *p == RingTake::Released) co_return;
      ring_waits = p && *p == RingTake::NoRoom;
      if (p && *p == RingTake::Moved) {
        if (over_total(*t)) trim_total(*t);
        continue;
      }
      // Woken, or no room: room first, then the ring.
      if (p && *p != RingTake::End) continue;
      if (!p) r = platform::io_fail(p.error());
    }
    std::unique_lock lk(st->mu);
    if (st->released) co_return;
    if (r && !r->empty()) {
      push_chunk(*t, *st, std::move(*r), room);
      lk.unlock();
      if (over_total(*t)) trim_total(*t);
      continue;
    }
    // A reset or a failed read is not a clean end: the reason goes with the end of stream.
    finish_state(*st, r ? std::nullopt : std::optional<std::string>(r.error().message()));
    lk.unlock();
    // The pipe is at its end: its ring goes with the row's other buffers.
    end.reset();
    recv = RecvHalf{};
    on_incoming_end(*t, e);
    co_return;
  }
}

}  // namespace qor::daemon::nethost_detail
