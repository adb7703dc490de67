// A session's input injector: a bounded queue of byte chunks and a thread that writes them, in
// order and each whole, into the session's console. Every input reaches the program this way, and
// a push never waits, so a program that stops reading cannot hold up a request thread.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor/platform/channel.hpp"
#include "qor/platform/detached.hpp"
#include "qor/term/pty.hpp"

namespace qor::daemon {

inline constexpr std::size_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;
// What one session's queue may hold in bytes, from push until the program took them.
inline constexpr std::size_t DEFAULT_INPUT_QUEUE_BYTES = 16u << 20;
// A chunk up to this size, pushed while nothing is pending, is written into the console by the
// pushing thread as far as the console takes it at once; keys and short pastes are.
inline constexpr std::size_t DIRECT_WRITE_MAX = 4096;

// QOR_INPUT_QUEUE_DEPTH, or 4096 when it is unset, not a number, or 0.
std::size_t input_queue_depth();
// QOR_INPUT_QUEUE_BYTES, or 16 MiB when it is unset, not a number, or 0.
std::size_t input_queue_bytes();

// Told when a session's input backpressure turns on (a push was refused) or off again; the broker
// keeps the endpoint's information file current through it. Called outside any injector lock.
using BackpressureSink = std::function<void(const std::string& endpoint, bool on)>;

// Why a push was refused: the queue is full (the program does not keep up), or closed (the
// session's injector has ended).
enum class PushRefusal { Full, Closed };

// The operator text of a refusal: "input queue full" or "input queue closed".
std::string_view push_refusal_text(PushRefusal why);

// Success, or why the bytes were not queued (and are lost).
using PushResult = std::expected<void, PushRefusal>;

class InputInjector {
 public:
  // Creates the queue (depth and bytes from the environment) and starts the forwarder thread.
  static std::shared_ptr<InputInjector> create(std::shared_ptr<term::PtySession> pty,
                                               std::string endpoint, BackpressureSink sink = {});

  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // Queues the bytes without waiting (a short chunk pushed while nothing is pending goes into the
  // console at once, as far as it takes it without waiting). Refused when the queue is full, by
  // count or by bytes (the bytes are lost and the backpressure recorded), or closed (lost, nothing
  // recorded).
  PushResult try_push(std::string bytes);
  // Closes the queue to every later push, as when the session has ended; chunks already queued
  // are still written.
  void close();
  // Records a backpressure transition for the endpoint.
  void mark_backpressure(bool on);

  const std::string& endpoint() const { return endpoint_; }
  bool backpressured() const { return backpressure_.load(); }
  // Bytes pushed and not yet written to the console.
  std::size_t queued_bytes() const { return queued_bytes_->load(); }
  const platform::DetachedThread& forwarder() const { return forwarder_; }

 private:
  InputInjector() = default;
  // A push under the order lock; the backpressure transition to record, if any, in `mark`.
  PushResult push_in_order(std::string bytes, std::optional<bool>& mark);

  // Held for one push, never while waiting: only a write that takes what the console accepts at
  // once happens under it.
  std::mutex order_mu_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<term::PtyWriter> writer_;
  platform::Sender<std::string> queue_;
  // Shared with the forwarder, which gives a chunk's bytes back once it is written.
  std::shared_ptr<std::atomic<std::size_t>> queued_bytes_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t byte_cap_ = DEFAULT_INPUT_QUEUE_BYTES;
  std::weak_ptr<platform::Receiver<std::string>> receiver_;  // held by the forwarder
  std::string endpoint_;
  platform::DetachedThread forwarder_;
  std::atomic<bool> backpressure_{false};
  BackpressureSink sink_;
};

// The forwarder thread's body: writes each chunk with the console's writer until every sender is
// gone, then lets go of the console. Failed writes are dropped. Each chunk's size is taken off
// `queued` once it is written (or dropped).
void forward_input_to_pty(std::shared_ptr<term::PtySession> pty,
                          platform::Receiver<std::string>& queue,
                          std::atomic<std::size_t>* queued = nullptr);

}  // namespace qor::daemon
