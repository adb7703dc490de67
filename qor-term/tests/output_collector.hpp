#pragma once
// Gathers a session's output as the reader thread hands it on, for tests to wait on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qor::term::testing {

class OutputCollector : public std::enable_shared_from_this<OutputCollector> {
 public:
  static std::shared_ptr<OutputCollector> make() { return std::make_shared<OutputCollector>(); }

  // The callback keeps the collector alive, so a reader outliving the test touches no freed data.
  auto callback() {
    return [self = shared_from_this()](std::string_view chunk) {
      std::lock_guard lock(self->mutex_);
      self->data_.append(chunk);
      self->cv_.notify_all();
    };
  }

  // Waits until the output holds `needle`; false after `timeout`.
  bool wait_for(std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return data_.find(needle) != std::string::npos; });
  }

  std::string data() {
    std::lock_guard lock(mutex_);
    return data_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string data_;
};

}  // namespace qor::term::testing
