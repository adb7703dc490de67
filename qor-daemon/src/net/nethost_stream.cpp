// Streams of the network host: registration, the reader that turns what arrives into numbered
// chunks, the caps that keep memory bounded, subscriptions fed by threads of their own, drains,
// sends under the bound, and the in-memory pipe pairs of the loopback pseudo-connection.

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "nethost_impl.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace nethost_detail {

// Classes from SMALLEST_CLASS to a read's size, four to each doubling.
std::size_t ChunkPool::class_size(std::size_t c) {
  const std::size_t base = SMALLEST_CLASS << (c / 4);
  return base + base / 4 * (c % 4);
}

// The first class that holds `n` (SMALLEST_CLASS <= n <= a read's size).
std::size_t ChunkPool::class_of(std::size_t n) {
  std::size_t c = 0;
  while (class_size(c) < n) ++c;
  return c;
}

std::size_t ChunkPool::block_size(std::size_t n) {
  return n < SMALLEST_CLASS ? n : class_size(class_of(n));
}

static_assert(net::MAX_READ_CHUNK == ChunkPool::SMALLEST_CLASS << 4);

ChunkPool::Block ChunkPool::copy(std::span<const std::uint8_t> first,
                                 std::span<const std::uint8_t> second, std::size_t capacity) {
  const std::size_t n = first.size() + second.size();
  capacity = std::clamp(capacity, n, std::max(n, net::MAX_READ_CHUNK));
  // A piece larger than a read (never cut so by the host) has a block of its own size.
  const bool pooled = capacity >= SMALLEST_CLASS && capacity <= net::MAX_READ_CHUNK;
  const std::size_t c = pooled ? class_of(capacity) : 0;
  if (pooled) capacity = class_size(c);
  std::unique_ptr<std::uint8_t[]> block;
  if (pooled) {
    std::lock_guard lk(mu_);
    if (auto& kept = free_[c]; !kept.empty()) {
      block = std::move(kept.back());
      kept.pop_back();
      if (capacity < net::MAX_READ_CHUNK) small_bytes_ -= capacity;
    }
  }
  if (!block) block = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::memcpy(block.get(), first.data(), first.size());
  if (!second.empty()) std::memcpy(block.get() + first.size(), second.data(), second.size());
  std::uint8_t* at = block.get();
  std::shared_ptr<const void> owner;
  if (pooled) {
    owner = std::shared_ptr<std::uint8_t>(block.release(),
                                          [pool = weak_from_this(), c](std::uint8_t* b) {
                                            if (auto p = pool.lock()) {
                                              p->give_back(b, c);
                                            } else {
                                              delete[] b;
                                            }
                                          });
  } else {
    owner = std::shared_ptr<std::uint8_t[]>(std::move(block));
  }
  return Block{net::SharedBytes(std::move(owner), {at, n}, capacity), at + n, capacity - n};
}

void ChunkPool::give_back(std::uint8_t* block, std::size_t c) {
  std::unique_ptr<std::uint8_t[]> b(block);
  const std::size_t size = class_size(c);
  std::lock_guard lk(mu_);
  auto& kept = free_[c];
  if (size == net::MAX_READ_CHUNK) {
    if (kept.size() < KEPT) kept.push_back(std::move(b));
  } else if (kept.size() < KEPT_PER_CLASS && small_bytes_ + size <= KEPT_SMALL_BYTES) {
    kept.push_back(std::move(b));
    small_bytes_ += size;
  }
}

void EndedRows::push(RowOwner owner, std::uint64_t stream_id) {
  auto& rows = by_owner_[owner];
  if (!rows.empty()) by_count_.erase({rows.size(), owner});
  rows.push_back(stream_id);
  by_count_.insert({rows.size(), owner});
  ++total_;
}

std::optional<std::uint64_t> EndedRows::pop_from_largest() {
  if (by_count_.empty()) return std::nullopt;
  const RowOwner owner = std::prev(by_count_.end())->second;
  by_count_.erase(std::prev(by_count_.end()));
  auto it = by_owner_.find(owner);
  const std::uint64_t id = it->second.front();
  it->second.pop_front();
  --total_;
  if (it->second.empty()) {
    by_owner_.erase(it);
  } else {
    by_count_.insert({it->second.size(), owner});
  }
  return id;
}

void PairToken::end() {
  if (!ended.exchange(true)) t->pairs.give_back(client);
}

namespace {

// A feed writes at most this much per turn before it looks at the stream again.
constexpr std::size_t FEED_BATCH_BYTES = 1u << 20;

// ---- Pipes.

bool has_room(NetTables& t, StreamState& st);
StreamBudget::Room new_chunk_room(NetTables& t, StreamState& st);
bool below_total(const NetTables& t);
std::size_t chunk_bytes(StreamBudget::Room room);
std::size_t last_room(const StreamState& st);
bool tops_up(const StreamState& st);
void extend_last(StreamState& st, std::size_t n);
void push_chunk(NetTables& t, StreamState& st, ChunkPool::Block block, StreamBudget::Room room);

// Copies `n` bytes from the ring's front into `out` and takes them off the ring (pipe locked).
void ring_take(PipeBuf& p, std::uint8_t* out, std::size_t n) {
  std::size_t first = std::min(n, PIPE_BUFFER - p.head);
  std::memcpy(out, p.ring.data() + p.head, first);
  std::memcpy(out + first, p.ring.data(), n - first);
  p.head = (p.head + n) % PIPE_BUFFER;
  p.size -= n;
}

// What one visit of the ring reader did.
enum class RingTake { Moved, NoRoom, Woken, End, Released };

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

// Marks the reading end gone when the reader ends, however it ends (a cancelled reader too), so
// the writer fails instead of waiting on a pipe nobody empties.
struct PipeReadEnd {
  std::shared_ptr<PipeBuf> pipe;
  ~PipeReadEnd() { reset(); }
  void reset() {
    if (!pipe) return;
    {
      std::lock_guard lk(pipe->mu);
      pipe->read_closed = true;
      pipe->writable.notify_one();
    }
    pipe.reset();
  }
};

// ---- Buffer accounting (state locked).

std::size_t first_due_index(const StreamState& st, std::uint64_t cursor) {
  if (st.chunks.empty()) return 0;
  std::uint64_t front = st.chunks.front().seq;
  if (cursor <= front) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(cursor - front, st.chunks.size()));
}

// A chunk may go when the total needs room: its stream has no flow cap and no subscriber still
// waits for it. Within one stream these chunks are always a prefix of its buffer.
bool chunk_trimmable(const StreamState& st, const Chunk& c) {
  if (st.flow_cap != 0) return false;
  return !(st.subscriber && !st.subscriber->stopped && c.seq >= st.subscriber->cursor);
}

// The readers waiting for room made by other streams: at the total, or (capped) for a share.
struct RoomList {
  std::vector<std::shared_ptr<net::Notify>> NetTables::*waiters;
  std::atomic<std::size_t> NetTables::*waiting;
};
constexpr RoomList AT_TOTAL{&NetTables::room_waiters, &NetTables::room_waiting};
constexpr RoomList FOR_SHARE{&NetTables::share_waiters, &NetTables::share_waiting};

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

// Lists a reader's wake-up; false (and not listed) when `still_waiting` says the room is there by
// now, so no wake-up is lost between the reader's look and its wait.
template <class Still>
bool list_room_waiter(NetTables& t, RoomList l, const std::shared_ptr<net::Notify>& w,
                      Still still_waiting) {
  {
    std::lock_guard g(t.room_mu);
    (t.*l.waiters).push_back(w);
    (t.*l.waiting).store((t.*l.waiters).size());
  }
  if (still_waiting()) return true;
  std::lock_guard g(t.room_mu);
  std::erase(t.*l.waiters, w);
  (t.*l.waiting).store((t.*l.waiters).size());
  return false;
}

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

// Whether the total, with `headroom` more bytes (and then one more chunk), is over its cap.
bool over_total(const NetTables& t, std::size_t headroom = 0) {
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
void trim_total(NetTables& t, std::size_t headroom = 0) {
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
enum class OwnRoom { Made, NotOwnCap, TimedOut };
OwnRoom wait_for_own_room(PipeBuf& p, std::chrono::steady_clock::time_point until) {
  std::shared_ptr<StreamState> st;
  {
    std::lock_guard lk(p.mu);
    if (p.read_closed || p.write_closed || p.size > 0) return OwnRoom::NotOwnCap;
    st = p.reader_state.lock();
  }
  if (!st) return OwnRoom::NotOwnCap;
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
  const bool freed = st->changed.wait_until(lk, until, [&] { return !full_to_cap(); });
  --st->senders_waiting;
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

void finish_state(StreamState& st, std::optional<std::string> error) {
  if (st.finished) return;
  st.finished = true;
  st.error = std::move(error);
  st.ready->store(true, std::memory_order_release);
  st.changed.notify_all();
  wake_feed(st.subscriber);
}

// ---- Ended rows.

asio::awaitable<void> release_send(std::shared_ptr<StreamEntry> e, bool finish);

// Lets go of what an ended row no longer needs: its sending half (QUIC state or pipe ring), the
// ring it read from, and its share of a loopback pair, which no longer counts once one of its
// ends has ended (a current tunnel's pair counts until both ends are done or it is released).
// The chunks stay readable.
void drop_pipes(NetTables& t, StreamEntry& e) {
  std::lock_guard lk(t.streams_mu);
  e.recv_pipe.reset();
  if (e.pair_token && !e.pinned) e.pair_token->end();
  e.pair_token.reset();
}

void let_go(NetTables& t, const std::shared_ptr<StreamEntry>& e, bool finish) {
  drop_pipes(t, *e);
  // A task of its own: this may run on a worker, and the send lock may be held by a sender.
  t.tasks->spawn(release_send(e, finish));
}

// The row is let go of (its state's lock held): its feed stops and its chunks leave the host's
// total.
void mark_released(NetTables& t, StreamState& st) {
  st.released = true;
  if (st.subscriber) {
    stop_feed(st.subscriber);
    st.subscriber.reset();
  }
  clear_chunks(t, st);
}

// Drops ended rows past MAX_ENDED_ROWS from the table (streams lock not held), each the oldest of
// the owner that keeps the most: one peer's or client's churn takes its own rows first, never
// those of an owner keeping less than its share. A request naming one of them answers as for an
// id never issued.
void evict_ended(NetTables& t) {
  std::vector<std::shared_ptr<StreamEntry>> gone;
  {
    std::lock_guard lk(t.streams_mu);
    while (t.ended.size() > MAX_ENDED_ROWS) {
      auto it = t.streams.find(*t.ended.pop_from_largest());
      if (it == t.streams.end()) continue;
      gone.push_back(std::move(it->second));
      t.streams.erase(it);
    }
  }
  for (auto& e : gone) {
    {
      std::lock_guard lk(e->state->mu);
      mark_released(t, *e->state);
      e->state->changed.notify_all();
    }
    e->wake->notify_one();
    // A local client can no longer answer on it: our side is finished.
    let_go(t, e, true);
  }
}

// The row's incoming side has ended: it joins the ended rows (a tunnel end once released), and
// with our side done too it lets go of its buffers at once.
void on_incoming_end(NetTables& t, const std::shared_ptr<StreamEntry>& e) {
  {
    std::lock_guard lk(t.streams_mu);
    if (!e->pinned && !e->ended_listed && t.streams.contains(e->state->stream_id)) {
      e->ended_listed = true;
      t.ended.push(e->owner, e->state->stream_id);
    }
  }
  if (e->send_done.load()) let_go(t, e, false);
  evict_ended(t);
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

// ---- A subscription's feed thread.

// An idle forwarder looks this often for feeds that were stopped without a word to it.
constexpr std::chrono::milliseconds FORWARDER_SWEEP{1000};

}  // namespace

void wake_feed(const std::shared_ptr<Feed>& f) {
  if (!f) return;
  auto c = f->forwarder.lock();
  if (!c) return;
  std::lock_guard lk(c->mu);
  if (f->queued) return;
  f->queued = true;
  c->ready.push_back(f);
  c->cv.notify_one();
}

void stop_feed(const std::shared_ptr<Feed>& f) {
  if (!f) return;
  f->stopped = true;
  wake_feed(f);
}

FeedTurn stream_turn(const std::shared_ptr<Feed>& f) {
  auto st = f->stream.lock();
  if (!st) {
    f->stopped = true;  // the row is gone
    return FeedTurn::Idle;
  }
  std::unique_lock lk(st->mu);
  if (f->stopped) return FeedTurn::Idle;
  const auto due = [&] {
    return (!st->chunks.empty() && st->chunks.back().seq >= f->cursor) ||
           (st->finished && !f->eof_sent);
  };
  if (!due()) return FeedTurn::Idle;
  std::vector<Chunk> batch;
  std::size_t batch_bytes = 0;
  for (std::size_t i = first_due_index(*st, f->cursor);
       i < st->chunks.size() && batch_bytes < FEED_BATCH_BYTES; ++i) {
    if (st->chunks[i].seq < f->cursor) continue;
    batch.push_back(st->chunks[i]);
    batch_bytes += st->chunks[i].bytes.size();
  }
  bool eof = batch.empty() && st->finished && !f->eof_sent;
  std::optional<std::string> error = st->error;
  std::uint64_t next_seq = st->next_seq;
  std::uint64_t id = st->stream_id;
  auto writer = f->writer;
  lk.unlock();
  // The batch's frames are encoded back to back into the forwarder thread's own buffer and go
  // out in one turn, in as few system calls as the socket takes, each frame under its own write
  // bound. A chunk whose frame cannot be made is passed over, as if written.
  thread_local std::string frames;
  thread_local std::vector<std::size_t> ends;
  frames.clear();
  ends.clear();
  std::vector<std::size_t> frame_of(batch.size(), SIZE_MAX);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::size_t at = frames.size();
    if (append_b64_frame(frames, "net-stream-data", NetStreamData{id, batch[i].seq, {}},
                         batch[i].bytes.span())) {
      frame_of[i] = ends.size();
      ends.push_back(frames.size());
    } else {
      frames.resize(at);
    }
  }
  if (eof) {
    if (auto frame = encode_frame(net_stream_eof_envelope(id, next_seq, error))) {
      frames += *frame;
      ends.push_back(frames.size());
    }
  }
  std::vector<std::string_view> views;
  views.reserve(ends.size());
  for (std::size_t i = 0, from = 0; i < ends.size(); from = ends[i++]) {
    views.emplace_back(frames.data() + from, ends[i] - from);
  }
  const std::size_t whole = writer->write_encoded_frames(views);
  const bool ok = whole == views.size();
  // Chunks up to the first frame that did not go out whole count as written.
  std::size_t written = 0;
  while (written < batch.size() && (frame_of[written] == SIZE_MAX || frame_of[written] < whole)) {
    ++written;
  }
  trim_frame_buffer(frames);
  lk.lock();
  for (std::size_t i = 0; i < written; ++i) {
    const Chunk& c = batch[i];
    // A chunk drained meanwhile was taken off the pending count by the drain.
    bool still_kept = !st->chunks.empty() && st->chunks.front().seq <= c.seq;
    if (still_kept && c.seq >= f->cursor && st->subscriber == f) {
      f->pending_bytes -= c.cost;
    }
    f->cursor = std::max(f->cursor, c.seq + 1);
  }
  if (written > 0 && st->subscriber == f) requeue_fed(*st, batch[0].seq);
  if (eof && ok) f->eof_sent = true;
  if (st->reader_wants_room) {
    if (auto w = f->wake.lock()) w->notify_one();
  }
  if (!ok) {
    // The client took nothing within its deadline and is cut off; the chunks stay for a new
    // subscription.
    f->stopped = true;
    if (st->subscriber == f) {
      st->subscriber.reset();
      requeue(*st->tables, *st);
    }
    return FeedTurn::Failed;
  }
  return due() ? FeedTurn::More : FeedTurn::Idle;
}

namespace {

// Ends a feed of a client that was cut off, clearing it from what it follows.
void end_feed(NetTables& t, const std::shared_ptr<Feed>& f) {
  if (f->is_stream) {
    if (auto st = f->stream.lock()) {
      std::lock_guard lk(st->mu);
      f->stopped = true;
      if (st->subscriber == f) {
        st->subscriber.reset();
        requeue(*st->tables, *st);
      }
      if (auto w = f->wake.lock()) w->notify_one();  // a reader paused for it goes on
    }
  } else {
    std::lock_guard lk(t.presence_mu);
    if (t.presence.subscriber == f) t.presence.subscriber.reset();
    f->stopped = true;
  }
  f->stopped = true;
}

}  // namespace

void run_forwarder(std::shared_ptr<NetTables> t, std::shared_ptr<ClientFeeds> c) {
  std::unique_lock lk(c->mu);
  while (!c->closing) {
    if (c->ready.empty()) {
      // Feeds that were stopped, and stream feeds whose row is gone, are forgotten.
      std::erase_if(c->feeds, [](const std::shared_ptr<Feed>& f) {
        return f->stopped.load() || (f->is_stream && f->stream.expired());
      });
      if (c->feeds.empty()) {
        // Nothing left to feed: the thread ends, unless a feed joins meanwhile (joins hold the
        // registry's lock, which comes first).
        lk.unlock();
        {
          std::lock_guard rl(t->feeds->mu_);
          std::lock_guard cl(c->mu);
          if (c->feeds.empty()) {
            auto it = t->feeds->by_writer_.find(c->writer.get());
            if (it != t->feeds->by_writer_.end() && it->second == c) t->feeds->by_writer_.erase(it);
            return;
          }
        }
        lk.lock();
        continue;
      }
      c->cv.wait_for(lk, FORWARDER_SWEEP, [&] { return !c->ready.empty() || c->closing; });
      continue;
    }
    auto f = std::move(c->ready.front());
    c->ready.pop_front();
    f->queued = false;
    lk.unlock();
    // Stream feeds know their stream's wake-up; the presence feed has none.
    FeedTurn r = FeedTurn::Idle;
    if (!f->stopped) r = f->is_stream ? stream_turn(f) : presence_turn(*t, f);
    if (r == FeedTurn::Failed) {
      // The client is cut off: nothing more reaches it, so every feed of its connection ends.
      std::vector<std::shared_ptr<Feed>> all;
      {
        std::lock_guard cl(c->mu);
        all = c->feeds;
      }
      for (auto& x : all) end_feed(*t, x);
    }
    lk.lock();
    if (r == FeedTurn::More && !f->queued && !f->stopped) {
      // To the back of the queue: one busy stream does not hold up the client's others.
      f->queued = true;
      c->ready.push_back(std::move(f));
    }
  }
}

namespace {

std::shared_ptr<StreamEntry> find_stream(NetTables& t, std::uint64_t id) {
  std::lock_guard lk(t.streams_mu);
  auto it = t.streams.find(id);
  return it == t.streams.end() ? nullptr : it->second;
}

// ---- Sending.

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

}  // namespace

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

void stop_all_feeds(NetTables& t) {
  {
    std::lock_guard lk(t.presence_mu);
    stop_feed(t.presence.subscriber);
  }
  std::vector<std::shared_ptr<StreamEntry>> all;
  {
    std::lock_guard lk(t.streams_mu);
    for (auto& [id, e] : t.streams) all.push_back(e);
  }
  for (auto& e : all) {
    std::lock_guard lk(e->state->mu);
    stop_feed(e->state->subscriber);
    e->state->changed.notify_all();
  }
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
                                                     RowOwner owner) {
  // A client's own pairs count in its part too.
  std::optional<std::uint64_t> client;
  if (owner.kind == RowOwner::Kind::Client) client = owner.id;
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
    auto pair = h.open_pipe_pair(conn_id, hex, false, opener_owner(*h.tables, conn_id, opener));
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

std::vector<NetStreamInfo> NetHost::list_streams() const {
  // The rows are copied first: readers on the workers take the table lock, and it is never held
  // across every row's state.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<StreamEntry>>> rows;
  {
    std::lock_guard lk(impl_->tables->streams_mu);
    rows.assign(impl_->tables->streams.begin(), impl_->tables->streams.end());
  }
  std::vector<NetStreamInfo> out;
  out.reserve(rows.size());
  for (auto& [id, e] : rows) {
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
  auto st = e->state;
  auto f = std::make_shared<Feed>();
  f->writer = writer;
  f->stream = st;
  f->wake = e->wake;
  f->is_stream = true;
  std::shared_ptr<Feed> old;
  {
    std::lock_guard lk(st->mu);
    old = st->subscriber;
  }
  // Subscribing again on the same connection takes the old feed's place in its count.
  if (auto joined = h.feeds.join(h.tables, f, old && old->writer == writer ? old : nullptr);
      !joined) {
    return platform::io_fail(joined.error());
  }
  {
    std::lock_guard lk(st->mu);
    // From beyond the end: nothing to replay, then every live chunk whatever its seq.
    f->cursor = std::min(from_seq, st->next_seq);
    if (st->subscriber) stop_feed(st->subscriber);
    for (auto& c : st->chunks)
      if (c.seq >= f->cursor) f->pending_bytes += c.cost;
    // What the feed takes is never added to; bytes after it start a chunk of their own.
    if (!st->chunks.empty()) st->chunks.back().room_left = 0;
    st->subscriber = f;
    requeue(*h.tables, *st);
    st->changed.notify_all();
    wake_feed(f);
  }
  e->wake->notify_one();
  return {};
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const ClientWriterRef& writer) {
  auto e = find_stream(*impl_->tables, stream_id);
  if (!e) return;
  {
    std::lock_guard lk(e->state->mu);
    auto& sub = e->state->subscriber;
    if (!sub || sub->writer != writer) return;
    stop_feed(sub);
    sub.reset();
    requeue(*impl_->tables, *e->state);
    e->state->changed.notify_all();
  }
  e->wake->notify_one();
}

namespace {

// Takes whole chunks up to `max_bytes` (at least one) and wakes a reader that waits for room.
StreamDrain drain_entry(NetTables& t, StreamEntry& entry, std::size_t max_bytes) {
  StreamDrain out;
  auto* e = &entry;
  bool wake = false;
  {
    std::lock_guard lk(e->state->mu);
    auto& st = *e->state;
    // How many chunks fit (the first always goes), so the bytes are sized once and each chunk
    // is copied once.
    std::size_t take = 0, total = 0;
    for (const auto& c : st.chunks) {
      if (take > 0 && total + c.bytes.size() > max_bytes) break;
      total += c.bytes.size();
      ++take;
    }
    // Chunks are shared with feeds and stored const, so they are copied, not handed on.
    out.bytes.reserve(total);
    for (std::size_t i = 0; i < take; ++i) {
      const auto& c = st.chunks.front().bytes;
      out.bytes.insert(out.bytes.end(), c.begin(), c.end());
      pop_front_chunk(t, st);
    }
    // The end is reported only once nothing of the stream is left buffered.
    out.finished = st.finished && st.chunks.empty();
    if (out.finished) out.error = st.error;
    // A reader with room is not waiting for this drain: no wake-up crosses to the runtime for
    // every poll of the stream.
    wake = take > 0 && st.reader_wants_room;
    if (take > 0 && st.senders_waiting > 0) st.changed.notify_all();
  }
  if (wake) e->wake->notify_one();
  return out;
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

IoResult<LoopbackPair> NetHost::open_loopback_pair() {
  auto& h = *impl_;
  std::lock_guard lk(h.tunnel_pair_mu);
  auto lb = h.dial_loopback();
  // Both ends come from the open itself, so a concurrent open on the loopback connection can
  // never hand over another pair's end.
  // Its ends belong to a tunnel entry until released: they are never evicted before that.
  return h.open_pipe_pair(lb.conn_id, lb.remote_id_hex, true,
                          RowOwner{RowOwner::Kind::Peer, lb.conn_id});
}

void NetHost::forget_client(const ClientWriterRef& writer) {
  auto& t = *impl_->tables;
  {
    std::lock_guard lk(t.streams_mu);
    auto it = t.client_owners.find(writer.get());
    if (it == t.client_owners.end()) return;
    const bool same = it->second.writer.lock() == writer;
    const RowOwner owner{RowOwner::Kind::Client, it->second.id};
    t.client_owners.erase(it);
    if (!same) return;
    // The ends it opened have no one to answer on them: their pairs no longer count, and they
    // are ended rows, evicted like any other (which finishes them towards the other end).
    for (auto& [id, e] : t.streams) {
      if (e->owner != owner || !e->initiated_locally) continue;
      if (e->pair_token) e->pair_token->end();
      if (!e->ended_listed) {
        e->ended_listed = true;
        t.ended.push(owner, id);
      }
    }
  }
  evict_ended(t);
}

void NetHost::release_stream(std::uint64_t stream_id) {
  auto& h = *impl_;
  auto e = find_stream(*h.tables, stream_id);
  if (!e) return;
  {
    std::lock_guard lk(e->state->mu);
    mark_released(*h.tables, *e->state);
    finish_state(*e->state, std::nullopt);
  }
  std::shared_ptr<net::CancelHandle> reader;
  std::shared_ptr<PipeBuf> recv_pipe;
  {
    std::lock_guard lk(h.tables->streams_mu);
    reader = e->reader;
    recv_pipe = e->recv_pipe;
  }
  if (recv_pipe) {
    // A pipe reader wakes on its pipe's end and sees the release; a QUIC one is cancelled.
    pipe_shutdown_write(recv_pipe);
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
  // No longer a tunnel's end: an ended row like any other, its rings and pair share given back.
  {
    std::lock_guard lk(h.tables->streams_mu);
    e->pinned = false;
  }
  on_incoming_end(*h.tables, e);
}

}  // namespace qor::daemon
