// The accounting of a stream's buffered chunks: the host's total and a stream's own caps, the
// queue of chunks that may be trimmed, the readers waiting for room, and the end of a stream's
// incoming side.

#include "nethost_stream_parts.hpp"

namespace qor::daemon::nethost_detail {

// ---- Buffer accounting (state locked).

std::size_t first_due_index(const StreamState& st, std::uint64_t cursor) {
  if (st.chunks.empty()) return 0;
  std::uint64_t front = st.chunks.front().seq;
  if (cursor <= front) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(cursor - front, st.chunks.size()));
}

namespace {

// A chunk may go when the total needs room: its stream has no flow cap and no subscriber still
// waits for it. Within one stream these chunks are always a prefix of its buffer.
bool chunk_trimmable(const StreamState& st, const Chunk& c) {
  if (st.flow_cap != 0) return false;
  return !(st.subscriber && !st.subscriber->stopped && c.seq >= st.subscriber->cursor);
}

// Wakes every reader of a list. Any lock but the room lock may be held.
void wake_list(NetTables& t, RoomList l) {
  if ((t.*l.waiting).load() == 0) return;
  std::vector<std::shared_ptr<net::Notify>> all;
  {
    std::lock_guard g(t.room_mu);
    all.swap(t.*l.waiters);
    (t.*l.waiting).store(0);
  }
  for (auto& w : all) w->notify_one();
}

// Wakes every reader waiting at the total: room was made, or something may be trimmed to make it.
void wake_room_waiters(NetTables& t) {
  wake_list(t, AT_TOTAL);
}

}  // namespace

// Whether the total is reached with nothing that could be trimmed to make room.
bool full_and_untrimmable(NetTables& t) {
  bool trimmable = false;
  {
    std::lock_guard g(t.trim_mu);
    trimmable = !t.trimmable.empty();
  }
  return !below_total(t) && !trimmable;
}

void unlist_room_waiter(NetTables& t, RoomList l, const std::shared_ptr<net::Notify>& w) {
  if ((t.*l.waiting).load() == 0) return;
  std::lock_guard g(t.room_mu);
  std::erase(t.*l.waiters, w);
  (t.*l.waiting).store((t.*l.waiters).size());
}

namespace {

void trim_enqueue(NetTables& t, StreamState& st, Chunk& c) {
  if (c.queued) return;
  {
    std::lock_guard g(t.trim_mu);
    c.trim_pos = t.trimmable.insert(t.trimmable.end(), TrimRef{st.shared_from_this(), c.seq});
    c.queued = true;
  }
  // A reader at the total may trim it to make room.
  wake_room_waiters(t);
}

void trim_dequeue(NetTables& t, Chunk& c) {
  if (!c.queued) return;
  std::lock_guard g(t.trim_mu);
  t.trimmable.erase(c.trim_pos);
  c.queued = false;
}

}  // namespace

// Chunks from `from` up to the subscriber's cursor were fed: they may go now.
void requeue_fed(StreamState& st, std::uint64_t from) {
  for (std::size_t i = first_due_index(st, from); i < st.chunks.size(); ++i) {
    auto& c = st.chunks[i];
    if (!chunk_trimmable(st, c)) break;
    trim_enqueue(*st.tables, st, c);
  }
}

// Brings every chunk of the stream into or out of the trim queue after its cap or its
// subscriber changed.
void requeue(NetTables& t, StreamState& st) {
  for (auto& c : st.chunks) {
    if (chunk_trimmable(st, c)) {
      trim_enqueue(t, st, c);
    } else {
      trim_dequeue(t, c);
    }
  }
}

// Moves the stream's count into or out of the flow-capped streams' part as its cap is set or
// cleared (state locked).
void count_capped(NetTables& t, StreamState& st) {
  t.budget->set_capped(st.held, st.flow_cap != 0);
}

void pop_front_chunk(NetTables& t, StreamState& st) {
  Chunk& c = st.chunks.front();
  const std::size_t n = c.cost;
  // A capped end's room may have grown: the readers waiting for theirs look again.
  if (t.budget->take_off(st.held, n, c.small)) wake_list(t, FOR_SHARE);
  if (st.subscriber && c.seq >= st.subscriber->cursor) st.subscriber->pending_bytes -= n;
  trim_dequeue(t, c);
  st.chunks.pop_front();
  st.ready->store(!st.chunks.empty() || st.finished, std::memory_order_release);
  if (below_total(t)) wake_room_waiters(t);
}

void clear_chunks(NetTables& t, StreamState& st) {
  while (!st.chunks.empty()) pop_front_chunk(t, st);
}

namespace {

bool front_trimmable(const StreamState& st) {
  return !st.chunks.empty() && chunk_trimmable(st, st.chunks.front());
}

// The stream's own caps: the oldest chunks that the subscriber has been fed (or all, without
// one) go first; a flow-capped stream is never trimmed.
void trim(NetTables& t, StreamState& st) {
  while ((st.chunks.size() > st.replay_cap || st.held.bytes > t.stream_byte_cap) &&
         front_trimmable(st)) {
    pop_front_chunk(t, st);
  }
}

}  // namespace

// Whether the total, with `headroom` more bytes (and then one more chunk), is over its cap.
bool over_total(const NetTables& t, std::size_t headroom) {
  return t.budget->over_total(headroom);
}

// Whether the total leaves room for one more chunk.
bool below_total(const NetTables& t) {
  return t.budget->below_total();
}

// Brings the total of all streams (plus `headroom`) back within its cap by dropping trimmable
// chunks from the front of the host's queue: each costs one queue step and one state lock, however
// many rows there are. Called with no state lock held. What cannot be trimmed (flow-capped or
// awaited chunks) is not in the queue, and readers pause instead.
void trim_total(NetTables& t, std::size_t headroom) {
  while (over_total(t, headroom)) {
    TrimRef front;
    {
      std::lock_guard g(t.trim_mu);
      if (t.trimmable.empty()) return;
      front = t.trimmable.front();
    }
    std::lock_guard lk(front.state->mu);
    auto& st = *front.state;
    std::size_t i = st.chunks.empty() || st.chunks.front().seq > front.seq
                        ? st.chunks.size()
                        : static_cast<std::size_t>(front.seq - st.chunks.front().seq);
    if (i >= st.chunks.size() || !st.chunks[i].queued) {
      // Taken meanwhile, which took it out of the queue; should it still be at the front, it
      // goes now, so the loop always moves on.
      std::lock_guard g(t.trim_mu);
      if (!t.trimmable.empty() && t.trimmable.front().state == front.state &&
          t.trimmable.front().seq == front.seq)
        t.trimmable.pop_front();
      continue;
    }
    if (i == 0 && chunk_trimmable(st, st.chunks.front())) {
      pop_front_chunk(t, st);
    } else {
      // Not the stream's oldest or no longer trimmable: out of the queue, so the loop moves on.
      trim_dequeue(t, st.chunks[i]);
    }
  }
}

// What chunk the reader may start now (state locked): none, or (a flow-capped end beyond its
// share) only its small block, or one of any size. At the total the caller first has the total
// trimmed (unlocked) and the reader pauses only when nothing could go.
StreamBudget::Room new_chunk_room(NetTables& t, StreamState& st) {
  using Room = StreamBudget::Room;
  if (st.flow_cap != 0) {
    return st.chunks.size() < st.flow_cap ? t.budget->capped_room(st.held) : Room::None;
  }
  if (st.subscriber && !st.subscriber->stopped) {
    // A subscriber that falls behind pauses the reader: nothing it waits for is dropped.
    std::size_t due = st.chunks.size() - first_due_index(st, st.subscriber->cursor);
    if (due >= st.replay_cap || st.subscriber->pending_bytes >= t.stream_byte_cap)
      return Room::None;
  }
  return below_total(t) ? Room::Full : Room::None;
}

// The most bytes a new chunk of that room takes.
std::size_t chunk_bytes(StreamBudget::Room room) {
  return room == StreamBudget::Room::Small ? SMALL_BLOCK : net::MAX_READ_CHUNK;
}

// A flow-capped pipe end (a tunnel's, whose cap counts chunks) tops its last chunk up while no
// subscriber may have taken it, so its cap holds full chunks whatever the sizes of the sends: a
// drain takes whole chunks, and a subscriber's feed would not see bytes added to a chunk it
// already holds. Other streams keep a chunk per read.
bool tops_up(const StreamState& st) {
  return st.pipe_end && st.flow_cap != 0 && (!st.subscriber || st.subscriber->stopped);
}

// The free rest of the last chunk that new bytes fill before a new chunk starts (state locked).
std::size_t last_room(const StreamState& st) {
  if (st.chunks.empty() || !tops_up(st)) return 0;
  return st.chunks.back().room_left;
}

// The bytes at the last chunk's room are its own now: no more memory, so no count changes.
void extend_last(StreamState& st, std::size_t n) {
  Chunk& c = st.chunks.back();
  c.bytes = net::SharedBytes(c.bytes.owner(), {c.bytes.data(), c.bytes.size() + n}, c.bytes.held());
  c.room += n;
  c.room_left -= n;
}

// Whether the reader may take more bytes: into the last chunk's room, or as a new chunk.
bool has_room(NetTables& t, StreamState& st) {
  return last_room(st) > 0 || new_chunk_room(t, st) != StreamBudget::Room::None;
}

// `room`: what the reader found (a small block counts in the part set aside for those).
void push_chunk(NetTables& t, StreamState& st, ChunkPool::Block block, StreamBudget::Room room) {
  const std::size_t cost = block.bytes.held() + CHUNK_OVERHEAD;
  std::uint64_t seq = st.next_seq++;
  Chunk c;
  c.seq = seq;
  c.bytes = std::move(block.bytes);
  c.cost = cost;
  c.small = room == StreamBudget::Room::Small;
  if (tops_up(st)) {
    c.room = block.room;
    c.room_left = block.room_left;
  }
  st.chunks.push_back(std::move(c));
  st.ready->store(true, std::memory_order_release);
  t.budget->add(st.held, cost, st.chunks.back().small);
  if (st.subscriber && seq >= st.subscriber->cursor) st.subscriber->pending_bytes += cost;
  if (chunk_trimmable(st, st.chunks.back())) trim_enqueue(t, st, st.chunks.back());
  trim(t, st);
  st.changed.notify_all();
  wake_feed(st.subscriber);
}

void push_chunk(NetTables& t, StreamState& st, net::SharedBytes bytes, StreamBudget::Room room) {
  push_chunk(t, st, ChunkPool::Block{std::move(bytes), nullptr, 0}, room);
}

void finish_state(StreamState& st, std::optional<std::string> error) {
  if (st.finished) return;
  st.finished = true;
  st.error = std::move(error);
  st.ready->store(true, std::memory_order_release);
  st.changed.notify_all();
  wake_feed(st.subscriber);
}

}  // namespace qor::daemon::nethost_detail
