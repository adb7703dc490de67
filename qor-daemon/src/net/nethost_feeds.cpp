// Subscriptions: the feed of a stream's chunks to a client, run by that client connection's
// forwarder thread, the registry of those threads, and subscribing, unsubscribing and stopping
// every feed.

#include <algorithm>
#include <list>

#include <fmt/format.h>

#include "nethost_stream_parts.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"

namespace qor::daemon {

using namespace nethost_detail;
using platform::IoResult;

namespace nethost_detail {

// ---- A subscription's feed thread.

namespace {

// A feed writes at most this much per turn before it looks at the stream again.
constexpr std::size_t FEED_BATCH_BYTES = 1u << 20;

// An idle forwarder looks this often for feeds that were stopped without a word to it.
constexpr std::chrono::milliseconds FORWARDER_SWEEP{1000};

}  // namespace

IoResult<void> Forwarders::join(const std::shared_ptr<NetTables>& t, const std::shared_ptr<Feed>& f,
                                const std::shared_ptr<Feed>& replacing) {
  std::lock_guard lk(mu_);
  if (closed_) return platform::io_fail(other("the network host is closing"));
  auto& slot = by_writer_[f->writer.get()];
  const bool fresh = !slot;
  if (fresh) slot = std::make_shared<ClientFeeds>(f->writer);
  auto c = slot;
  {
    std::lock_guard cl(c->mu);
    std::erase_if(c->feeds, [](const std::shared_ptr<Feed>& x) {
      return x->stopped.load() || (x->is_stream && x->stream.expired());
    });
    std::size_t live = c->feeds.size();
    if (replacing && std::find(c->feeds.begin(), c->feeds.end(), replacing) != c->feeds.end()) {
      --live;
    }
    if (live >= MAX_CLIENT_SUBSCRIPTIONS) {
      if (fresh) by_writer_.erase(f->writer.get());
      return platform::io_fail(other(fmt::format(
          "too many subscriptions on this connection (limit {})", MAX_CLIENT_SUBSCRIPTIONS)));
    }
    f->forwarder = c;
    c->feeds.push_back(f);
  }
  if (fresh) {
    std::erase_if(threads_, [](const platform::DetachedThread& th) { return th.finished(); });
    auto th = platform::start_detached([t, c] { run_forwarder(t, c); });
    if (!th.started()) {
      by_writer_.erase(f->writer.get());
      return platform::io_fail(other("subscribe failed: no thread"));
    }
    threads_.push_back(std::move(th));
  }
  return {};
}

std::size_t Forwarders::running() {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(threads_.begin(), threads_.end(),
                    [](const platform::DetachedThread& th) { return !th.finished(); }));
}

void Forwarders::join_all() {
  std::list<platform::DetachedThread> all;
  std::vector<std::shared_ptr<ClientFeeds>> forwarders;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all = std::move(threads_);
    threads_.clear();
    for (auto& [w, c] : by_writer_) forwarders.push_back(c);
  }
  for (auto& c : forwarders) {
    std::lock_guard lk(c->mu);
    c->closing = true;
    c->cv.notify_all();
  }
  // Each ends after at most the one bounded write it may be in.
  for (auto& th : all) (void)th.wait_finished(std::chrono::seconds(30));
  std::lock_guard lk(mu_);
  by_writer_.clear();
}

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

void stop_all_feeds(NetTables& t) {
  {
    std::lock_guard lk(t.presence_mu);
    stop_feed(t.presence.subscriber);
  }
  for (auto& e : walk_rows(t, [](const StreamEntry&) { return true; })) {
    std::lock_guard lk(e->state->mu);
    stop_feed(e->state->subscriber);
    e->state->changed.notify_all();
  }
}

}  // namespace nethost_detail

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

}  // namespace qor::daemon
