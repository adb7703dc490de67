#pragma once
// Gathers text that other threads hand over (a session's output, diagnostic lines), for tests
// to wait on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qor::testing {

class OutputCollector : public std::enable_shared_from_this<OutputCollector> {
 public:
  static std::shared_ptr<OutputCollector> make() { return std::make_shared<OutputCollector>(); }

  // The callback keeps the collector alive, so a reader outliving the test touches no freed data.
  auto callback() {
    return [self = shared_from_this()](std::string_view chunk) { self->add(chunk); };
  }

  // Waits until the output holds `needle`; false after `timeout`.
  bool wait_for(std::string_view needle,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return data_.find(needle) != std::string::npos; });
  }

  // Appends one piece from any thread.
  void add(std::string_view piece) {
    std::lock_guard lock(mutex_);
    data_.append(piece);
    cv_.notify_all();
  }

  // How often `needle` occurs.
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto at = data_.find(needle); at != std::string::npos; at = data_.find(needle, at + 1))
      ++n;
    return n;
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

}  // namespace qor::testing
