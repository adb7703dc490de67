// Session subscribers: who controls a session, replay from a seq, the forwarder threads that
// move each subscriber's queue onto its client, eviction of viewers and the controller rule.

#include <algorithm>
#include <thread>
#include <utility>

#include "qor/daemon/broker.hpp"
#include "qor/platform/diag.hpp"

namespace qor::daemon {

namespace {

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
  auto cur = value.load();
  while (cur < at_least && !value.compare_exchange_weak(cur, at_least)) {
  }
}

// A viewer's forwarder that finds several frames queued writes them with one write, up to this
// much. (A controller's frames go one by one: its resume seq counts what was written.)
constexpr std::size_t FORWARD_BATCH_BYTES = 256u << 10;

// A forwarder whose queue has run dry pauses this long before it waits on the queue, so under
// steady output the chunks that arrive meanwhile are taken without a wake-up, and the output
// reader rarely has to wake a forwarder that sleeps on its queue (a wake-up per chunk per
// subscriber is what a burst of output would otherwise cost the reader). A chunk that comes
// after a quiet spell finds the forwarder waiting and is written at once.
constexpr std::chrono::microseconds FORWARD_LINGER{1000};

// The next queued item; once the queue is empty, after the pause.
template <class T>
std::optional<T> next_item(platform::Receiver<T>& queue) {
  if (auto item = queue.try_recv()) return item;
  std::this_thread::sleep_for(FORWARD_LINGER);
  return queue.recv();
}

// Appends the frames already queued behind the one in `batch`, while the batch is under its size.
void take_queued(platform::Receiver<FrameRef>& queue, std::string& batch) {
  while (batch.size() < FORWARD_BATCH_BYTES) {
    auto more = queue.try_recv();
    if (!more) return;
    batch.append(**more);
  }
}

void controller_forwarder(platform::Receiver<ControllerFrame>& queue,
                          const std::vector<ReplayChunk>& replay, const ClientWriterRef& writer,
                          std::atomic<std::uint64_t>& resume_seq,
                          const std::atomic<std::uint64_t>& generation, std::uint64_t mine) {
  const auto current = [&] { return generation.load() == mine; };
  for (const auto& chunk : replay) {
    if (!writer->write_encoded_when(*chunk.frame, current)) return;
    raise_to(resume_seq, chunk.seq + 1);
  }
  while (auto item = next_item(queue)) {
    if (!writer->write_encoded(*item->frame)) return;
    if (item->seq) {
      auto expected = *item->seq;
      resume_seq.compare_exchange_strong(expected, expected + 1);
    }
  }
}

void viewer_forwarder(platform::Receiver<FrameRef>& queue, const std::vector<FrameRef>& initial,
                      const ClientWriterRef& writer, const std::atomic<bool>& evicted,
                      std::uint64_t session_id) {
  std::string batch;
  for (const auto& f : initial) {
    batch.append(*f);
    if (batch.size() >= FORWARD_BATCH_BYTES) {
      if (!writer->write_encoded(batch)) return;
      batch.clear();
    }
  }
  if (!batch.empty() && !writer->write_encoded(batch)) return;
  while (auto f = next_item(queue)) {
    batch.assign(**f);
    take_queued(queue, batch);
    if (!writer->write_encoded(batch)) return;
  }
  if (evicted.load()) write_reply(writer, viewer_evicted_envelope(session_id));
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

bool SessionState::attach_controller(const ClientWriterRef& writer, std::optional<std::string> by,
                                     std::uint64_t from_seq) {
  controller_.reset();
  const auto generation = controller_generation_->fetch_add(1) + 1;
  auto [tx, rx] = platform::make_channel<ControllerFrame>(CONTROLLER_QUEUE_DEPTH);
  auto queue = std::make_shared<platform::Receiver<ControllerFrame>>(std::move(rx));
  auto forwarder =
      settings_.start_thread([queue, replay = replay_from(from_seq), writer, resume = resume_seq_,
                              gen = controller_generation_, generation] {
        controller_forwarder(*queue, replay, writer, *resume, *gen, generation);
      });
  if (!forwarder.started()) {
    sync_driven_by();
    return false;
  }
  controller_ = ControllerSlot{std::move(tx), std::move(by), settings_.clock(),
                               writer,        forwarder,     generation};
  sync_driven_by();
  return true;
}

bool SessionState::attach_viewer(const ClientWriterRef& writer, std::uint64_t from_seq) {
  const auto id = next_viewer_id_++;
  std::vector<FrameRef> initial;
  initial.push_back(encode_shared(size_event_envelope(session_id_, rows_, cols_)));
  for (auto& c : replay_from(from_seq)) initial.push_back(std::move(c.frame));
  auto [tx, rx] = platform::make_channel<FrameRef>(VIEWER_QUEUE_DEPTH);
  auto queue = std::make_shared<platform::Receiver<FrameRef>>(std::move(rx));
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto forwarder = settings_.start_thread(
      [queue, initial = std::move(initial), writer, evicted, sid = session_id_] {
        viewer_forwarder(*queue, initial, writer, *evicted, sid);
      });
  if (!forwarder.started()) return false;
  viewers_.emplace(id, ViewerSlot{std::move(tx), writer, std::move(evicted), forwarder});
  return true;
}

std::expected<SubscribeOutcome, std::string> SessionState::subscribe(
    const ClientWriterRef& writer, std::uint64_t from_seq, net::AttachIntent intent,
    const std::optional<std::string>& by) {
  const auto as_viewer = [&]() -> std::expected<SubscribeOutcome, std::string> {
    if (!attach_viewer(writer, from_seq)) return std::unexpected("subscribe failed: no thread");
    sync_viewer_count();
    return SubscribeOutcome::viewer();
  };
  const auto as_controller =
      [&](SubscribeOutcome outcome) -> std::expected<SubscribeOutcome, std::string> {
    if (!attach_controller(writer, by, from_seq))
      return std::unexpected("subscribe failed: no thread");
    return outcome;
  };

  if (intent == net::AttachIntent::Viewer) {
    if (viewers_.size() >= MAX_VIEWERS)
      return SubscribeOutcome::busy_controlled(std::string(VIEWER_CAP_REACHED));
    return as_viewer();
  }
  if (!controller_ || controller_->by == by) return as_controller(SubscribeOutcome::controller());
  if (!by) return as_viewer();
  if (!controller_->by) return as_controller(SubscribeOutcome::controller());
  if (intent == net::AttachIntent::Take) {
    (void)controller_->queue.try_send(
        ControllerFrame{encode_shared(displaced_event_envelope(session_id_, *by)), std::nullopt});
    return as_controller(SubscribeOutcome::took_control());
  }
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

void SessionState::offer_viewers(const FrameRef& frame) {
  std::vector<std::uint64_t> refused;
  for (auto& [id, v] : viewers_)
    if (v.queue.try_send(frame) != platform::SendResult::Ok) refused.push_back(id);
  for (auto id : refused) {
    auto it = viewers_.find(id);
    it->second.evicted->store(true);
    viewers_.erase(it);
  }
  if (!refused.empty()) sync_viewer_count();
}

std::optional<std::uint64_t> SessionState::on_output(std::string_view bytes) {
  const auto seq = next_seq_++;
  auto encoded = output_event_frame(session_id_, seq, platform::as_bytes(bytes));
  // A chunk is far below the frame limit; a failure would only mean an empty frame is skipped.
  auto frame = std::make_shared<const std::string>(encoded ? std::move(*encoded) : std::string());
  replay_.push_back(ReplayChunk{seq, frame});
  while (replay_.size() > replay_capacity_) replay_.pop_front();
  if (!viewers_.empty()) offer_viewers(frame);
  if (!controller_) return std::nullopt;
  const auto generation = controller_generation_->load();
  const auto now = settings_.clock();
  switch (controller_->queue.try_send(ControllerFrame{std::move(frame), seq})) {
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
