#pragma once
// A many-producer, one-consumer channel, bounded or not. A full channel refuses a try-send at
// once; a timed send waits for room. The channel closes for the receiver when the last sender is
// released, and for senders when the receiver is released or closed; items already queued stay
// receivable after the receiver closes, so a consumer can shut the door and then drain what got in.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::platform {

enum class SendResult { Ok, Full, Closed };

enum class RecvStatus { Ok, TimedOut, Closed };

namespace detail {
template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // told of space and of the receiver closing, for timed sends
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t senders_waiting = 0;
  bool receiver_closed = false;
};
}  // namespace detail

// The sending end; copies share the channel, and the channel stays open while any copy lives.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.core_) {}
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the item unless the channel is full or closed; never waits.
  SendResult try_send(T item) {
    const auto r = try_send_unwoken(std::move(item));
    if (r == SendResult::Ok) core_->ready.notify_one();
    return r;
  }

  // As try_send, but a receiver waiting for an item is not woken: the caller calls wake()
  // before it stops producing. A producer that knows more items follow at once saves the
  // receiver a wake-up per item (each costs a system call on both sides); the receiver then takes
  // what piled up in one turn. A receiver that is not waiting takes the item as usual.
  SendResult try_send_unwoken(T item) {
    if (!core_) return SendResult::Closed;
    std::lock_guard lock(core_->mutex);
    if (core_->receiver_closed) return SendResult::Closed;
    if (core_->items.size() >= core_->capacity) return SendResult::Full;
    core_->items.push_back(std::move(item));
    return SendResult::Ok;
  }

  // Wakes a receiver waiting for an item (see try_send_unwoken). Only when an item waits: a
  // receiver woken to an empty queue would only wait again, at a system call on each side.
  void wake() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->items.empty()) return;
    }
    core_->ready.notify_one();
  }

  // Waits at most `timeout` for room, then queues the item. The item is moved from only when the
  // answer is Ok, so a caller can try again with it after Full.
  SendResult send_for(T& item, std::chrono::steady_clock::duration timeout) {
    if (!core_) return SendResult::Closed;
    {
      std::unique_lock lock(core_->mutex);
      ++core_->senders_waiting;
      core_->room.wait_for(lock, timeout, [&] {
        return core_->receiver_closed || core_->items.size() < core_->capacity;
      });
      --core_->senders_waiting;
      if (core_->receiver_closed) return SendResult::Closed;
      if (core_->items.size() >= core_->capacity) return SendResult::Full;
      core_->items.push_back(std::move(item));
    }
    core_->ready.notify_one();
    return SendResult::Ok;
  }

  // Releases this end; the receiver sees the channel closed once every sender is released.
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The receiving end (one consumer).
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until an item arrives; nullopt once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // Waits at most `timeout` for an item.
  RecvStatus recv_for(std::chrono::steady_clock::duration timeout, std::optional<T>& out) {
    std::unique_lock lock(core_->mutex);
    bool woke = core_->ready.wait_for(lock, timeout,
                                      [&] { return !core_->items.empty() || core_->senders == 0; });
    if (!woke) return RecvStatus::TimedOut;
    out = pop_locked();
    return out ? RecvStatus::Ok : RecvStatus::Closed;
  }

  // Takes an item only when one is already queued.
  std::optional<T> try_recv() {
    std::lock_guard lock(core_->mutex);
    return pop_locked();
  }

  // Refuses every later send; what is queued stays receivable.
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_closed = true;
    core_->room.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->items.front()));
    core_->items.pop_front();
    if (core_->senders_waiting > 0) core_->room.notify_one();
    return item;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

// A channel holding at most `capacity` items (UNBOUNDED for no limit).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qor::platform
