/*
 * Carries bytes from a sink to a source through one shared state: a write appends to a queue and
 * wakes the reader, which takes what it needs or sleeps again. A timer set to the far future
 * serves as the wake-up signal, and cancelling it is the notification. The state has no lock, so
 * everything relies on running on one thread. An injected stream failure comes before queued bytes
 * and before a finished stream.
 */
#include "support/memory_stream.hpp"

#include <algorithm>
#include <deque>

#include <asio.hpp>

namespace qor::net::testing {

struct MemoryPipe::State {
  explicit State(asio::any_io_executor ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::deque<std::uint8_t> buffer;
  Bytes written;
  bool finished = false;
  std::optional<platform::IoError> failure;
  std::optional<std::size_t> writes_before_failure;
  std::optional<platform::IoError> write_failure;
  asio::steady_timer wake;

  // A cancel with no reader asleep is not remembered, so readers must check the state before each
  // wait; on one thread no write can slip in between.
  void notify() { wake.cancel(); }
  asio::awaitable<void> wait() {
    // The cancel arrives here as an error code rather than an exception, and is ignored because
    // the reader's loop checks the state again.
    std::error_code ec;
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

class MemoryPipe::Sink : public ByteSink {
 public:
  explicit Sink(std::shared_ptr<State> s) : s_(std::move(s)) {}
  asio::awaitable<platform::IoResult<void>> write_all(std::span<const std::uint8_t> data) override {
    if (s_->failure) co_return platform::io_fail(*s_->failure);
    // After fail_write_after(2, e) the count goes 2, 1, 0 over two writes and the third fails; it
    // then stays at 0, so later writes fail too.
    if (s_->writes_before_failure) {
      if (*s_->writes_before_failure == 0) co_return platform::io_fail(*s_->write_failure);
      --*s_->writes_before_failure;
    }
    if (s_->finished)
      co_return platform::io_fail(
          platform::IoError::make(platform::IoKind::BrokenPipe, "stream finished"));
    s_->buffer.insert(s_->buffer.end(), data.begin(), data.end());
    s_->written.insert(s_->written.end(), data.begin(), data.end());
    s_->notify();
    co_return platform::IoResult<void>{};
  }
  asio::awaitable<platform::IoResult<void>> finish() override {
    if (s_->failure) co_return platform::io_fail(*s_->failure);
    s_->finished = true;
    s_->notify();
    co_return platform::IoResult<void>{};
  }

 private:
  std::shared_ptr<State> s_;
};

class MemoryPipe::Source : public ByteSource {
 public:
  explicit Source(std::shared_ptr<State> s) : s_(std::move(s)) {}
  asio::awaitable<platform::IoResult<void>> read_exact(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    for (;;) {
      if (s_->failure) co_return platform::io_fail(*s_->failure);
      // A 4-byte read with 3 bytes queued takes those 3, sleeps, then takes 1 more. Bytes taken
      // before an early end or a failure are gone from the queue.
      const std::size_t n = std::min(out.size() - got, s_->buffer.size());
      std::copy_n(s_->buffer.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(got));
      s_->buffer.erase(s_->buffer.begin(), s_->buffer.begin() + static_cast<std::ptrdiff_t>(n));
      got += n;
      if (got == out.size()) co_return platform::IoResult<void>{};
      if (s_->finished) co_return platform::io_fail(platform::IoError::unexpected_eof());
      co_await s_->wait();
    }
  }
  asio::awaitable<platform::IoResult<Bytes>> read_to_end(std::size_t limit) override {
    for (;;) {
      if (s_->failure) co_return platform::io_fail(*s_->failure);
      // Tested before the finish flag and on each wake-up, so an overlong stream fails without
      // waiting for its end; exactly `limit` bytes still pass.
      if (s_->buffer.size() > limit)
        co_return platform::io_fail(
            platform::IoError::invalid_data("stream longer than its limit"));
      if (s_->finished) {
        Bytes out(s_->buffer.begin(), s_->buffer.end());
        s_->buffer.clear();
        co_return out;
      }
      co_await s_->wait();
    }
  }

 private:
  std::shared_ptr<State> s_;
};

MemoryPipe::MemoryPipe(asio::any_io_executor executor)
    : state_(std::make_shared<State>(executor)),
      sink_(std::make_unique<Sink>(state_)),
      source_(std::make_unique<Source>(state_)) {}

MemoryPipe::~MemoryPipe() = default;

ByteSink& MemoryPipe::sink() {
  return *sink_;
}
ByteSource& MemoryPipe::source() {
  return *source_;
}

void MemoryPipe::fail(platform::IoError error) {
  state_->failure = std::move(error);
  state_->notify();
}

void MemoryPipe::fail_write_after(std::size_t ok_writes, platform::IoError error) {
  state_->writes_before_failure = ok_writes;
  state_->write_failure = std::move(error);
}

const Bytes& MemoryPipe::written() const {
  return state_->written;
}
bool MemoryPipe::finished() const {
  return state_->finished;
}

}  // namespace qor::net::testing
