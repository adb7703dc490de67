#pragma once
// A server that accepts every connection on a local socket name and never answers: the peer a
// client must not wait for without a bound. It lets go of everything after `hold_limit` at the
// latest, so a client that does wait for ever still ends and the test can report it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor/platform/local_socket.hpp"

namespace qor::testing {

class MuteServer {
 public:
  explicit MuteServer(const std::string& name,
                      std::chrono::milliseconds hold_limit = std::chrono::seconds(12))
      : name_(name) {
    auto l = platform::LocalListener::bind(name);
    if (!l) return;
    listener_.emplace(std::move(*l));
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        std::lock_guard lock(mutex_);
        if (stopped_ || !c) return;
        held_.push_back(std::move(*c));
      }
    });
    releaser_ = std::thread([this, hold_limit] {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, hold_limit, [&] { return stopped_; });
      stopped_ = true;
      held_.clear();
      lock.unlock();
      // Wakes the blocked accept, which then sees the stop.
      (void)platform::connect_local_within(name_, std::chrono::milliseconds(1000));
    });
  }
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;
  ~MuteServer() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (releaser_.joinable()) releaser_.join();
    if (acceptor_.joinable()) acceptor_.join();
  }

  bool listening() const { return listener_.has_value(); }
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  std::string name_;
  std::optional<platform::LocalListener> listener_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<platform::LocalStream> held_;
  std::thread acceptor_;
  std::thread releaser_;
};

}  // namespace qor::testing
