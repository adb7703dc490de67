// A session's input injector: the queue bounded in entries and in bytes, its forwarder thread
// writing each chunk whole into the console, and the settings that size both bounds.

#include "qor/daemon/broker/injector.hpp"

#include <atomic>
#include <limits>

#include "qor/platform/env.hpp"

namespace qor::daemon {

std::size_t input_queue_depth() {
  return platform::positive_size_setting("QOR_INPUT_QUEUE_DEPTH", DEFAULT_INPUT_QUEUE_DEPTH);
}

std::size_t input_queue_bytes() {
  return platform::positive_size_setting("QOR_INPUT_QUEUE_BYTES", DEFAULT_INPUT_QUEUE_BYTES);
}

void forward_input_to_pty(std::shared_ptr<term::PtySession> pty,
                          platform::Receiver<std::string>& queue,
                          std::atomic<std::size_t>* queued) {
  while (auto chunk = queue.recv()) {
    (void)pty->write(*chunk);
    // Counted until written: a chunk the program has not read yet still takes memory.
    if (queued) queued->fetch_sub(chunk->size());
  }
}

std::shared_ptr<InputInjector> InputInjector::create(std::shared_ptr<term::PtySession> pty,
                                                     std::string endpoint, BackpressureSink sink) {
  std::shared_ptr<InputInjector> inj(new InputInjector());
  auto [tx, rx] = platform::make_channel<std::string>(input_queue_depth());
  inj->queue_ = std::move(tx);
  inj->endpoint_ = std::move(endpoint);
  inj->sink_ = std::move(sink);
  inj->byte_cap_ = input_queue_bytes();
  inj->writer_ = pty->writer();
  auto receiver = std::make_shared<platform::Receiver<std::string>>(std::move(rx));
  inj->receiver_ = receiver;
  inj->forwarder_ = platform::start_detached(
      [pty = std::move(pty), receiver, queued = inj->queued_bytes_]() mutable {
        forward_input_to_pty(std::move(pty), *receiver, queued.get());
      });
  return inj;
}

std::string_view push_refusal_text(PushRefusal why) {
  return why == PushRefusal::Full ? "input queue full" : "input queue closed";
}

PushResult InputInjector::try_push(std::string bytes) {
  // The backpressure transition is recorded after the push, outside the lock.
  std::optional<bool> mark;
  auto result = push_in_order(std::move(bytes), mark);
  if (mark) mark_backpressure(*mark);
  return result;
}

PushResult InputInjector::push_in_order(std::string bytes, std::optional<bool>& mark) {
  // Pushes take turns, so a chunk begun directly is finished by the forwarder before any later
  // chunk, and the nothing-pending test below stays true until the direct write is done.
  std::lock_guard order(order_mu_);
  const auto turn = [&](bool on) {
    if (backpressure_.exchange(on) != on) mark = on;
  };
  // With nothing pending, a key goes into the console from here, sparing the hand-over to the
  // forwarder (a wake-up, which under load is most of a key's echo time). Only what the console
  // takes at once is written this way; the rest is queued behind it, to be written as any chunk.
  // A chunk begun here holds the console's cursor replies back until its rest is written: a
  // rest that cannot be queued must say so.
  bool begun = false;
  if (!bytes.empty() && bytes.size() <= DIRECT_WRITE_MAX && bytes.size() <= byte_cap_ &&
      !closed_.load() && queued_bytes_->load() == 0 && writer_) {
    if (auto n = writer_->try_write_now(bytes)) {
      if (*n == bytes.size()) {
        turn(false);
        return {};
      }
      begun = *n > 0;
      bytes.erase(0, *n);
    }
  }
  struct Abandon {
    term::PtyWriter* writer;
    ~Abandon() {
      if (writer) writer->abandon_rest();
    }
  } abandon{begun ? writer_.get() : nullptr};
  const std::size_t n = bytes.size();
  // The bytes are reserved before the push, so pushes racing each other never pass the cap.
  std::size_t held = queued_bytes_->load();
  do {
    if (n > byte_cap_ || held > byte_cap_ - n) {
      turn(true);
      return std::unexpected(PushRefusal::Full);
    }
  } while (!queued_bytes_->compare_exchange_weak(held, held + n));
  const auto sent = queue_.try_send(std::move(bytes));
  if (sent != platform::SendResult::Ok) queued_bytes_->fetch_sub(n);
  if (sent == platform::SendResult::Ok) abandon.writer = nullptr;
  switch (sent) {
    case platform::SendResult::Ok:
      turn(false);
      return {};
    case platform::SendResult::Full:
      turn(true);
      return std::unexpected(PushRefusal::Full);
    case platform::SendResult::Closed:
      break;
  }
  return std::unexpected(PushRefusal::Closed);
}

void InputInjector::close() {
  // The forwarder keeps draining what got in; only new pushes are refused.
  {
    std::lock_guard order(order_mu_);
    closed_.store(true);
  }
  if (auto receiver = receiver_.lock()) receiver->close();
}

void InputInjector::mark_backpressure(bool on) {
  if (sink_ && !endpoint_.empty()) sink_(endpoint_, on);
}

}  // namespace qor::daemon
