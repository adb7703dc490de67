// Session subscribers: who controls a session, replay from a seq, the forwarder threads that
// move each subscriber's queue onto its client, eviction of viewers and the controller rule.

#include <algorithm>
#include <thread>
#include <utility>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/no_destroy.hpp"

namespace qor::daemon {

namespace {

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
  auto cur = value.load();
  while (cur < at_least && !value.compare_exchange_weak(cur, at_least)) {
  }
}

// A forwarder that finds several frames queued writes them in one turn of its writer, up to
// this much. Batches come only from what piled up while the previous write was going out: a
// forwarder whose queue is empty waits on it and writes the next frame the moment it comes.
constexpr std::size_t FORWARD_BATCH_BYTES = 256u << 10;

// The longest "output" frame the reader writes to an idle controller itself (see on_output).
constexpr std::size_t DIRECT_FRAME_MAX = 2048;

// The next queued item. A forwarder whose queue ran dry gives its processor away once before it
// blocks: under streaming output the reader, if it was waiting for a processor, queues the next
// chunks meanwhile and they are taken without a wake-up (one per chunk per subscriber is what
// the reader would otherwise pay). No time passes when nothing else wants to run, so a key's
// echo after a quiet spell is written at once.
template <class T>
std::optional<T> next_item(platform::Receiver<T>& queue) {
  if (auto item = queue.try_recv()) return item;
  std::this_thread::yield();
  if (auto item = queue.try_recv()) return item;
  return queue.recv();
}

// Writes `frames` in batches of about FORWARD_BATCH_BYTES; false at the first frame that did not
// go out whole.
bool write_in_batches(ClientWriter& writer, const std::vector<FrameRef>& frames) {
  std::vector<std::string_view> views;
  std::size_t i = 0;
  while (i < frames.size()) {
    views.clear();
    std::size_t bytes = 0;
    while (i < frames.size() && (views.empty() || bytes < FORWARD_BATCH_BYTES)) {
      views.push_back(*frames[i]);
      bytes += frames[i]->size();
      ++i;
    }
    if (writer.write_encoded_frames(views) != views.size()) return false;
  }
  return true;
}

void controller_forwarder(platform::Receiver<ControllerFrame>& queue,
                          const std::vector<ReplayChunk>& replay, const ClientWriterRef& writer,
                          std::atomic<std::uint64_t>& resume_seq,
                          const std::atomic<std::uint64_t>& generation, std::uint64_t mine,
                          const ForwarderEnd& end, UnfinishedItems& unfinished) {
  // Superseded once a later controller is installed; until this one is installed the counter
  // still holds the previous generation.
  const auto current = [&] { return generation.load() <= mine; };
  for (const auto& chunk : replay) {
    if (!writer->write_encoded_when(*chunk.frame, current)) return;
    raise_to(resume_seq, chunk.seq + 1);
  }
  // The replay's own count: from here the reader may write to an idle client itself.
  unfinished.finished(1);
  std::vector<ControllerFrame> batch;
  std::vector<std::string_view> views;
  while (auto item = next_item(queue)) {
    batch.clear();
    views.clear();
    std::size_t bytes = item->frame->size();
    batch.push_back(std::move(*item));
    while (bytes < FORWARD_BATCH_BYTES) {
      auto more = queue.try_recv();
      if (!more) break;
      bytes += more->frame->size();
      batch.push_back(std::move(*more));
    }
    for (const auto& f : batch) views.push_back(*f.frame);
    const auto written = writer->write_encoded_frames(views);
    // Resume seq counts only what went out whole, chunk by chunk in order.
    for (std::size_t i = 0; i < written; ++i) {
      if (!batch[i].seq) continue;
      auto expected = *batch[i].seq;
      resume_seq.compare_exchange_strong(expected, expected + 1);
    }
    unfinished.finished(written);
    if (written != batch.size()) return;
  }
  if (end.exit) (void)writer->write_encoded(*end.exit);
}

void viewer_forwarder(platform::Receiver<FrameRef>& queue, const std::vector<FrameRef>& initial,
                      const ClientWriterRef& writer, const ForwarderEnd& end,
                      std::uint64_t session_id) {
  if (!write_in_batches(*writer, initial)) return;
  std::vector<FrameRef> batch;
  while (auto f = next_item(queue)) {
    if (end.superseded.load()) return;
    batch.clear();
    std::size_t bytes = (*f)->size();
    batch.push_back(std::move(*f));
    while (bytes < FORWARD_BATCH_BYTES) {
      auto more = queue.try_recv();
      if (!more) break;
      bytes += (*more)->size();
      batch.push_back(std::move(*more));
    }
    if (!write_in_batches(*writer, batch)) return;
  }
  if (end.exit)
    (void)writer->write_encoded(*end.exit);
  else if (end.evicted.load())
    write_reply(writer, viewer_evicted_envelope(session_id));
}

// An item that writes nothing of its own. Never destroyed: a client's detached thread may still
// take it while the process's statics are torn down.
FrameRef empty_frame() {
  static const platform::NoDestroy<FrameRef> empty(std::make_shared<const std::string>());
  return *empty;
}

FrameRef encode_shared(const Envelope& e) {
  auto frame = encode_frame(e);
  // Events built here are small records; a failure would only mean an empty frame is skipped.
  return std::make_shared<const std::string>(frame ? std::move(*frame) : std::string());
}

}  // namespace

std::vector<ReplayChunk> SessionState::replay_from(std::uint64_t from_seq) const {
  std::vector<ReplayChunk> out;
  auto first = std::find_if(replay_.begin(), replay_.end(),
                            [&](const ReplayChunk& c) { return c.seq >= from_seq; });
  out.assign(first, replay_.end());
  return out;
}

std::optional<ControllerSlot> SessionState::start_controller(const ClientWriterRef& writer,
                                                             std::optional<std::string> by,
                                                             std::uint64_t from_seq) {
  // The counter moves only at install, so a forwarder that cannot start leaves the controller
  // in place untouched (its forwarder still counts as current).
  const auto generation = controller_generation_->load() + 1;
  auto [tx, rx] = platform::make_channel<ControllerFrame>(CONTROLLER_QUEUE_DEPTH);
  auto queue = std::make_shared<platform::Receiver<ControllerFrame>>(std::move(rx));
  auto end = std::make_shared<ForwarderEnd>();
  // Counts the replay, which goes out before anything else.
  auto unfinished = std::make_shared<UnfinishedItems>();
  auto forwarder =
      settings_.start_thread([queue, replay = replay_from(from_seq), writer, resume = resume_seq_,
                              gen = controller_generation_, generation, end, unfinished] {
        controller_forwarder(*queue, replay, writer, *resume, *gen, generation, *end, *unfinished);
      });
  if (!forwarder.started()) return std::nullopt;
  return ControllerSlot{std::move(tx), std::move(by), settings_.clock(), writer,
                        forwarder,     generation,    std::move(end),    std::move(unfinished)};
}

void SessionState::install_controller(ControllerSlot slot) {
  // The old slot's release closes its queue behind what is in it.
  controller_generation_->store(slot.generation);
  controller_ = std::move(slot);
  sync_driven_by();
}

bool SessionState::attach_controller(const ClientWriterRef& writer, std::optional<std::string> by,
                                     std::uint64_t from_seq) {
  auto slot = start_controller(writer, std::move(by), from_seq);
  if (!slot) return false;
  install_controller(std::move(*slot));
  return true;
}

bool SessionState::attach_viewer(const ClientWriterRef& writer, std::uint64_t from_seq) {
  const auto id = next_viewer_id_;
  std::vector<FrameRef> initial;
  initial.push_back(encode_shared(size_event_envelope(session_id_, rows_, cols_)));
  for (auto& c : replay_from(from_seq)) initial.push_back(std::move(c.frame));
  auto [tx, rx] = platform::make_channel<FrameRef>(VIEWER_QUEUE_DEPTH);
  auto queue = std::make_shared<platform::Receiver<FrameRef>>(std::move(rx));
  auto end = std::make_shared<ForwarderEnd>();
  auto forwarder =
      settings_.start_thread([queue, initial = std::move(initial), writer, end, sid = session_id_] {
        viewer_forwarder(*queue, initial, writer, *end, sid);
      });
  if (!forwarder.started()) return false;
  ++next_viewer_id_;
  viewers_.emplace(id, ViewerSlot{std::move(tx), writer, std::move(end), forwarder});
  return true;
}

std::expected<SubscribeOutcome, std::string> SessionState::subscribe(
    const ClientWriterRef& writer, std::uint64_t from_seq, net::AttachIntent intent,
    const std::optional<std::string>& by) {
  // A connection holds one place of a session: subscribing again as a viewer takes the place it
  // holds (its viewer slot, or control) and starts it afresh from `from_seq`.
  const auto held = std::find_if(viewers_.begin(), viewers_.end(),
                                 [&](const auto& v) { return v.second.writer == writer; });
  const bool controls = controller_ && controller_->writer == writer;
  const auto as_viewer = [&]() -> std::expected<SubscribeOutcome, std::string> {
    if (!attach_viewer(writer, from_seq)) return std::unexpected("subscribe failed: no thread");
    if (held != viewers_.end()) {
      held->second.end->superseded.store(true);
      viewers_.erase(held);
    }
    if (controls) detach_controller();
    sync_viewer_count();
    return SubscribeOutcome::viewer();
  };
  // The old controller is displaced only once its successor's forwarder runs.
  const auto as_controller = [&](SubscribeOutcome outcome,
                                 bool displace =
                                     false) -> std::expected<SubscribeOutcome, std::string> {
    auto slot = start_controller(writer, by, from_seq);
    if (!slot) return std::unexpected("subscribe failed: no thread");
    if (displace && controller_) {
      (void)controller_->unfinished->queue(
          controller_->queue,
          ControllerFrame{encode_shared(displaced_event_envelope(session_id_, *by)), std::nullopt},
          true);
    }
    install_controller(std::move(*slot));
    return outcome;
  };

  if (intent == net::AttachIntent::Viewer) {
    if (held == viewers_.end() && viewers_.size() >= MAX_VIEWERS)
      return SubscribeOutcome::busy_controlled(std::string(VIEWER_CAP_REACHED));
    return as_viewer();
  }
  if (!controller_ || controller_->by == by) return as_controller(SubscribeOutcome::controller());
  if (!by) return as_viewer();
  if (!controller_->by) return as_controller(SubscribeOutcome::controller());
  if (intent == net::AttachIntent::Take)
    return as_controller(SubscribeOutcome::took_control(), true);
  return SubscribeOutcome::busy_controlled(*controller_->by);
}

void SessionState::detach_client(const ClientWriterRef& writer) {
  if (controller_ && controller_->writer == writer) {
    controller_.reset();
    sync_driven_by();
  }
  auto removed = std::erase_if(viewers_, [&](const auto& v) { return v.second.writer == writer; });
  if (removed > 0) sync_viewer_count();
}

void SessionState::detach_controller() {
  if (!controller_) return;
  controller_.reset();
  sync_driven_by();
}

void SessionState::drop_controller_if_current(std::uint64_t generation) {
  std::lock_guard lock(mutex);
  if (controller_ && controller_generation_->load() == generation) detach_controller();
}

std::vector<ClientWriterRef> SessionState::subscriber_writers() const {
  std::vector<ClientWriterRef> out;
  if (controller_) out.push_back(controller_->writer);
  for (const auto& [id, v] : viewers_) out.push_back(v.writer);
  return out;
}

bool SessionState::is_controller(const ClientWriterRef& writer) const {
  return controller_ && controller_->writer == writer;
}

void SessionState::offer_viewers(const FrameRef& frame, bool wake) {
  std::vector<std::uint64_t> refused;
  for (auto& [id, v] : viewers_) {
    const auto sent = wake ? v.queue.try_send(frame) : v.queue.try_send_unwoken(frame);
    if (sent != platform::SendResult::Ok) refused.push_back(id);
  }
  for (auto id : refused) {
    auto it = viewers_.find(id);
    it->second.end->evicted.store(true);
    viewers_.erase(it);
  }
  if (!refused.empty()) sync_viewer_count();
}

void SessionState::wake_subscribers() {
  unwoken_chunks_ = 0;
  for (auto& [id, v] : viewers_) v.queue.wake();
  if (controller_) controller_->queue.wake();
}

std::optional<std::uint64_t> SessionState::on_output(std::string_view bytes) {
  const auto seq = next_seq_++;
  FrameRef frame = encode_output(seq, bytes);
  keep_output(seq, frame);
  // One wake-up per batch of streaming chunks for each forwarder, not one per chunk: on the one
  // thread that reads the console for every subscriber, waking them cost more than all else.
  // The chunk that ends a batch wakes them once it is offered, whatever its offer came to.
  const bool wake = ++unwoken_chunks_ >= OUTPUT_WAKE_BATCH;
  auto drop = offer_output(seq, std::move(frame));
  if (wake) wake_subscribers();
  return drop;
}

FrameRef SessionState::encode_output(std::uint64_t seq, std::string_view bytes) {
  // About what the frame takes: its header, and four bytes for every three of the chunk.
  std::string encoded = frame_buffers_->take(128 + (bytes.size() + 2) / 3 * 4);
  // A chunk is far below the frame limit; a failure would only mean an empty frame is skipped.
  if (!append_b64_frame(encoded, "output", OutputEvent{session_id_, seq, {}},
                        platform::as_bytes(bytes)))
    encoded.clear();
  // The frame's buffer goes back to the session's kept buffers when its last holder lets go.
  return FrameRef(new std::string(std::move(encoded)),
                  [buffers = frame_buffers_](const std::string* f) {
                    std::unique_ptr<std::string> owned(const_cast<std::string*>(f));
                    buffers->give(std::move(*owned));
                  });
}

void SessionState::keep_output(std::uint64_t seq, const FrameRef& frame) {
  const std::size_t cost = frame->capacity() + REPLAY_CHUNK_OVERHEAD;
  replay_.push_back(ReplayChunk{seq, frame});
  replay_bytes_.fetch_add(cost, std::memory_order_relaxed);
  std::size_t removed = 0;
  while (replay_.size() > replay_capacity_) {
    removed += replay_.front().frame->capacity() + REPLAY_CHUNK_OVERHEAD;
    replay_.pop_front();
  }
  if (removed > 0) replay_bytes_.fetch_sub(removed, std::memory_order_relaxed);
  if (const auto& budget = settings_.replay_budget) {
    if (!enrolled_) {
      enrolled_ = true;
      budget->enrol(weak_from_this(), this);
    }
    budget->account(cost, removed);
  }
}

// Viewers get the chunk in their queues, left unwoken (on_output wakes them per batch); the
// controller gets it written at once when that costs nothing, else queued, and loses control
// when its queue stays full past the stall limit or is closed.
std::optional<std::uint64_t> SessionState::offer_output(std::uint64_t seq, FrameRef frame) {
  if (!viewers_.empty()) offer_viewers(frame, false);
  if (!controller_) return std::nullopt;
  const auto generation = controller_generation_->load();
  const auto now = settings_.clock();
  if (write_output_directly(seq, frame, now)) return std::nullopt;
  switch (controller_->unfinished->queue(controller_->queue, ControllerFrame{std::move(frame), seq},
                                         false)) {
    case platform::SendResult::Ok:
      controller_->last_accepted = now;
      return std::nullopt;
    case platform::SendResult::Full: {
      auto waited = now > controller_->last_accepted ? now - controller_->last_accepted
                                                     : SteadyClock::duration::zero();
      if (waited >= CONTROLLER_STALL_LIMIT) return generation;
      return std::nullopt;
    }
    case platform::SendResult::Closed:
      break;
  }
  return generation;
}

bool SessionState::write_output_directly(std::uint64_t seq, FrameRef& frame,
                                         SteadyClock::time_point now) {
  // A controller whose forwarder has nothing left to write gets a short chunk from this thread
  // when the client takes it at once: a key's echo then costs no hand-over to the forwarder.
  // Streaming output, in long chunks, stays with the forwarder, so the one thread that reads the
  // console for every subscriber spends no time writing to any of them.
  //
  // A frame begun here must be finished by the next turn on the writer; the forwarder is the
  // one that takes it. With nothing unfinished its queue is empty, so the item that stands for
  // the chunk goes in unless the queue is closed; a closed queue means the forwarder ended, and
  // the controller is dropped (offer_output returns its generation), and whatever next takes a
  // turn on the writer (a reply, another subscription's forwarder) finishes the begun frame
  // before its own.
  if (frame->size() > DIRECT_FRAME_MAX || !controller_->unfinished->none()) return false;
  switch (controller_->writer->try_write_now(*frame)) {
    case ClientWriter::Direct::Written: {
      auto expected = seq;
      resume_seq_->compare_exchange_strong(expected, seq + 1);
      controller_->last_accepted = now;
      return true;
    }
    case ClientWriter::Direct::Begun:
      // The forwarder's next turn finishes the frame. An empty item stands for the chunk in its
      // queue: it goes in unwoken like any other, the output's pause or the batch's
      // OUTPUT_WAKE_BATCH-th chunk wakes the forwarder, and its write of the item (nothing of
      // its own) takes the turn that finishes the frame and counts the chunk's seq once the
      // frame is whole.
      frame = empty_frame();
      return false;
    case ClientWriter::Direct::NotWritten:
      return false;
  }
  return false;
}

std::size_t SessionState::give_up_oldest(std::size_t bytes) {
  std::size_t removed = 0;
  const auto held = replay_bytes_.load(std::memory_order_relaxed);
  while (replay_.size() > 1 && held - removed > bytes) {
    removed += replay_.front().frame->capacity() + REPLAY_CHUNK_OVERHEAD;
    replay_.pop_front();
  }
  if (removed == 0) return 0;
  replay_bytes_.fetch_sub(removed, std::memory_order_relaxed);
  if (enrolled_) settings_.replay_budget->account(0, removed);
  // What was cut is old output, not the size the next frames will want.
  frame_buffers_->clear();
  return removed;
}

void SessionState::finish(const FrameRef& exit) {
  if (controller_) {
    controller_->end->exit = exit;
    controller_.reset();
  }
  for (auto& [id, v] : viewers_) v.end->exit = exit;
  viewers_.clear();
}

void SessionState::set_size(std::uint16_t rows, std::uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (!viewers_.empty()) offer_viewers(encode_shared(size_event_envelope(session_id_, rows, cols)));
}

HandlerAttach handle_subscribe(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_payload<SubscribeReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::Subscribe, req.error()));
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard lock(b.sessions().mutex);
    auto it = b.sessions().rows.find(req->session_id);
    if (it == b.sessions().rows.end()) return std::unexpected(no_such_session(req->session_id));
    state = it->second->state;
  }
  std::expected<SubscribeOutcome, std::string> outcome;
  {
    std::lock_guard lock(state->mutex);
    if (state->ended()) return std::unexpected(no_such_session(req->session_id));
    outcome = state->subscribe(w, req->from_seq, req->intent, req->by);
  }
  if (!outcome) return std::unexpected(outcome.error());
  write_reply(w, subscribed_reply_envelope(req->session_id, *outcome));
  return AttachedSession{req->session_id, state};
}

HandlerResult handle_unsubscribe(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_payload<UnsubscribeReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::Unsubscribe, req.error()));
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard lock(b.sessions().mutex);
    auto it = b.sessions().rows.find(req->session_id);
    if (it == b.sessions().rows.end()) {
      platform::diag("DBG unsubscribe", "no session " + std::to_string(req->session_id));
      return {};
    }
    state = it->second->state;
  }
  std::lock_guard lock(state->mutex);
  state->detach_client(w);
  return {};
}

}  // namespace qor::daemon
