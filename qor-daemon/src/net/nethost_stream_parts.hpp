// What the sources of the network host's streams share with one another: the accounting of
// buffered chunks, the in-memory pipes of loopback pairs, ended rows, the stream reader and the
// sending halves.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "nethost_impl.hpp"

namespace qor::daemon::nethost_detail {

// ---- Buffer accounting (state locked).

std::size_t first_due_index(const StreamState& st, std::uint64_t cursor);

// The readers waiting for room made by other streams: at the total, or (capped) for a share.
struct RoomList {
  std::vector<std::shared_ptr<net::Notify>> NetTables::*waiters;
  std::atomic<std::size_t> NetTables::*waiting;
};
constexpr RoomList AT_TOTAL{&NetTables::room_waiters, &NetTables::room_waiting};
constexpr RoomList FOR_SHARE{&NetTables::share_waiters, &NetTables::share_waiting};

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

bool full_and_untrimmable(NetTables& t);
void unlist_room_waiter(NetTables& t, RoomList l, const std::shared_ptr<net::Notify>& w);
void requeue_fed(StreamState& st, std::uint64_t from);
void requeue(NetTables& t, StreamState& st);
void count_capped(NetTables& t, StreamState& st);
void pop_front_chunk(NetTables& t, StreamState& st);
void clear_chunks(NetTables& t, StreamState& st);
bool over_total(const NetTables& t, std::size_t headroom = 0);
bool below_total(const NetTables& t);
void trim_total(NetTables& t, std::size_t headroom = 0);
StreamBudget::Room new_chunk_room(NetTables& t, StreamState& st);
std::size_t chunk_bytes(StreamBudget::Room room);
bool tops_up(const StreamState& st);
std::size_t last_room(const StreamState& st);
void extend_last(StreamState& st, std::size_t n);
bool has_room(NetTables& t, StreamState& st);
void push_chunk(NetTables& t, StreamState& st, ChunkPool::Block block, StreamBudget::Room room);
void push_chunk(NetTables& t, StreamState& st, net::SharedBytes bytes, StreamBudget::Room room);
void finish_state(StreamState& st, std::optional<std::string> error);

// ---- Pipes.

// What one visit of the ring reader did.
enum class RingTake { Moved, NoRoom, Woken, End, Released };

asio::awaitable<platform::IoResult<RingTake>> pipe_take(std::shared_ptr<PipeBuf> p, NetTables& t,
                                                        StreamState& st, ChunkPool& pool);
asio::awaitable<platform::IoResult<std::size_t>> pipe_write_some(
    std::shared_ptr<PipeBuf> p, std::span<const std::uint8_t> data);
void pipe_shutdown_write(const std::shared_ptr<PipeBuf>& p);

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

std::size_t pipe_deliver(PipeBuf& p, std::span<const std::uint8_t> data);
// How a sender's wait for room made by its own stream's drains ended (Abandoned: the client it
// sends for hung up meanwhile).
enum class OwnRoom { Made, NotOwnCap, TimedOut, Abandoned };
OwnRoom wait_for_own_room(PipeBuf& p, std::chrono::steady_clock::time_point until);
std::size_t ring_offer(PipeBuf& p, std::span<const std::uint8_t> data);

// ---- Ended rows.

void drop_pipes(NetTables& t, StreamEntry& e);
void mark_released(NetTables& t, StreamState& st);
void evict_ended(NetTables& t);
void on_incoming_end(NetTables& t, const std::shared_ptr<StreamEntry>& e);

// ---- The reader.

asio::awaitable<void> stream_reader(std::shared_ptr<NetTables> t, std::shared_ptr<StreamEntry> e,
                                    RecvHalf recv);

// ---- The table and sending.

std::shared_ptr<StreamEntry> find_stream(NetTables& t, std::uint64_t id);
asio::awaitable<void> release_send(std::shared_ptr<StreamEntry> e, bool finish);
asio::awaitable<platform::IoResult<net::BiStream>> open_bi_task(net::ConnectionPtr conn);

}  // namespace qor::daemon::nethost_detail
