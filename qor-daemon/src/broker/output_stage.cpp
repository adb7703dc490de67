// How a session's output gets from its reader to its subscribers without the reader waiting on
// them (the header gives the stage's promises). The reader queues a copy of each chunk, in a
// buffer the stage kept from chunks already delivered; once WAKE_AT chunks wait, or the output
// pauses, the stage's thread (started on demand, ended after a quiet spell) takes the whole queue
// and delivers it in order outside the lock. At a pause with the thread idle, the reader delivers
// the queue itself, so a key's echo needs no thread at all; when no thread can start, the reader
// delivers everything from then on. Exactly one party delivers at a time (`delivering`), which
// keeps the chunks in order whichever thread that is.

#include "qor/daemon/broker/output_stage.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "qor/daemon/broker/kept_buffers.hpp"

namespace qor::daemon {

namespace {
// How long a reader waiting for room sleeps before it looks again (the thread tells it sooner).
constexpr std::chrono::milliseconds ROOM_RECHECK{100};
}  // namespace

struct OutputStage::Core {
  ChunkFn deliver;
  PauseFn pause;
  ThreadStarter start;
  std::chrono::milliseconds quiet;
  PauseFn on_quiet;

  std::mutex mutex;
  std::condition_variable work;     // the thread waits for a batch
  std::condition_variable emptied;  // room for the reader, an empty queue for a watcher
  std::deque<std::string> queue;
  KeptBuffers spare{WAKE_AT};  // buffers of delivered chunks, for the next ones
  bool pause_owed = false;     // a pause came after the queued chunks
  bool delivering = false;     // the thread or the reader delivers a batch now
  bool batch_pause = false;    // the batch being delivered ends with the pause
  bool running = false;        // the thread runs
  bool thread_waits = false;
  bool inline_only = false;  // the thread could not start: the reader delivers everything
  bool closed = false;

  bool batch_ready() const {
    return !delivering && (pause_owed || closed || queue.size() >= WAKE_AT);
  }
  bool idle() const { return queue.empty() && !delivering && !pause_owed; }

  // Delivers what is queued (and the pause, when `with_pause`) outside the lock, then keeps the
  // buffers for the next chunks. Whoever calls it is the only one delivering.
  void deliver_queue(std::unique_lock<std::mutex>& lock, bool with_pause) {
    std::deque<std::string> batch;
    batch.swap(queue);
    pause_owed = false;
    delivering = true;
    batch_pause = with_pause;
    emptied.notify_all();
    lock.unlock();
    for (const auto& c : batch) deliver(c);
    if (with_pause) pause();
    lock.lock();
    delivering = false;
    for (auto& c : batch) spare.give(std::move(c));
    emptied.notify_all();
  }

  // With WAKE_AT chunks queued: wakes the thread, or starts one; when none can start, the queue
  // is delivered here and every later chunk goes straight through.
  void hand_on(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Core>& self) {
    if (running) {
      if (thread_waits) work.notify_one();
      return;
    }
    running = true;
    auto thread = start([self] { self->run(); });
    if (thread.started()) return;
    running = false;
    inline_only = true;
    deliver_queue(lock, false);
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      thread_waits = true;
      const bool ready = work.wait_for(lock, quiet, [&] { return batch_ready(); });
      thread_waits = false;
      if (!ready) {
        // A quiet spell ends the thread; chunks that wait for the reader's pause keep it.
        if (!idle()) continue;
        running = false;
        spare.clear();
        emptied.notify_all();
        // Told outside the lock: the consumer may take its own locks.
        if (on_quiet) {
          lock.unlock();
          on_quiet();
        }
        return;
      }
      // Closed with everything told: nothing more to say.
      if (!(closed && idle())) deliver_queue(lock, pause_owed || closed);
      if (closed && idle()) {
        running = false;
        spare.clear();
        emptied.notify_all();
        return;
      }
    }
  }
};

OutputStage::OutputStage(ChunkFn deliver, PauseFn pause, ThreadStarter start,
                         std::chrono::milliseconds quiet_after, PauseFn quiet)
    : core_(std::make_shared<Core>()) {
  core_->deliver = std::move(deliver);
  core_->pause = std::move(pause);
  core_->start = start ? std::move(start) : ThreadStarter(platform::start_detached);
  core_->quiet = quiet_after;
  core_->on_quiet = std::move(quiet);
}

OutputStage::~OutputStage() {
  close();
}

void OutputStage::chunk(std::string_view bytes) {
  auto& c = *core_;
  std::unique_lock lock(c.mutex);
  if (c.inline_only) {
    lock.unlock();
    c.deliver(bytes);
    return;
  }
  while (c.queue.size() >= DEPTH) {
    c.hand_on(lock, core_);
    if (c.inline_only) break;
    c.emptied.wait_for(lock, ROOM_RECHECK);
  }
  std::string buf = c.spare.take(bytes.size());
  buf.assign(bytes);
  c.queue.push_back(std::move(buf));
  if (c.queue.size() >= WAKE_AT) c.hand_on(lock, core_);
}

void OutputStage::pause() {
  auto& c = *core_;
  std::unique_lock lock(c.mutex);
  // Nobody is delivering and the thread has nothing of its own: the end of a burst, or a key's
  // echo, goes out from here without a hand-over. With the thread at work, it is told instead.
  const bool here = !c.delivering && (!c.running || (c.queue.size() <= 1 && !c.pause_owed));
  if (here) {
    c.deliver_queue(lock, true);
    return;
  }
  c.pause_owed = true;
  if (c.thread_waits) c.work.notify_one();
}

void OutputStage::close() {
  auto& c = *core_;
  std::unique_lock lock(c.mutex);
  if (c.closed) return;
  c.closed = true;
  if (c.running) {
    // A batch on its way without the pause still owes it: the close comes after those chunks.
    if (c.delivering && !c.batch_pause) c.pause_owed = true;
    if (c.thread_waits) c.work.notify_one();
    return;
  }
  if (!c.queue.empty() || c.pause_owed) c.deliver_queue(lock, true);
}

bool OutputStage::Watch::wait_delivered(std::chrono::steady_clock::time_point deadline) const {
  if (!core_) return true;
  std::unique_lock lock(core_->mutex);
  return core_->emptied.wait_until(lock, deadline, [&] { return core_->idle(); });
}

bool OutputStage::Watch::threaded() const {
  if (!core_) return false;
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

}  // namespace qor::daemon
