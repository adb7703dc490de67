// Ended rows of the stream table: what an ended row lets go of, the release of a row, the
// eviction of ended rows past their bound, and forgetting a client's rows.

#include "nethost_stream_parts.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoResult;

namespace nethost_detail {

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

namespace {

void let_go(NetTables& t, const std::shared_ptr<StreamEntry>& e, bool finish) {
  drop_pipes(t, *e);
  // A task of its own: this may run on a worker, and the send lock may be held by a sender.
  t.tasks->spawn(release_send(e, finish));
}

}  // namespace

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
      if (auto e = erase_row(t, *t.ended.pop_from_largest())) gone.push_back(std::move(e));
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

}  // namespace nethost_detail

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
    // are ended rows, evicted like any other (which finishes them towards the other end). Only
    // its own rows are visited, through their index.
    auto mine = t.rows_by_owner.find(owner);
    if (mine != t.rows_by_owner.end()) {
      for (const std::uint64_t id : mine->second) {
        auto it = t.streams.find(id);
        if (it == t.streams.end() || !it->second->initiated_locally) continue;
        auto& e = it->second;
        if (e->pair_token) e->pair_token->end();
        if (!e->ended_listed) {
          e->ended_listed = true;
          t.ended.push(owner, id);
        }
      }
    }
  }
  evict_ended(t);
}

void NetHost::release_stream(std::uint64_t stream_id) {
  auto& h = *impl_;
  // A release is the host's own clean-up, not an answer: it runs to its end (within the bound)
  // whoever asked and whether they are still there.
  platform::ServingClient nobody(nullptr);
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
