// The hang-up watch on epoll: one thread of the process waits on every watched socket for the
// hang-up alone (EPOLLHUP, which a stream socket reports once both directions are shut: its peer
// closed, or we shut it down), each socket reported once.

#include "qor/platform/hangup.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <vector>

#include "qor/platform/detached.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/platform/no_destroy.hpp"

namespace qor::platform {

namespace {

// The watched sockets by the number their epoll entry carries: an entry reported after its watch
// was dropped finds nothing, never another connection's state.
class Watcher {
 public:
  Watcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) return;
    if (!start_detached([this] { run(); }).started()) {
      ::close(epoll_);
      epoll_ = -1;
    }
  }
  // The number of the watch; 0 when the socket cannot be watched.
  std::uint64_t add(int fd, std::shared_ptr<Hangup> h) {
    if (epoll_ < 0) return 0;
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++next_;
      watched_.emplace(id, std::move(h));
    }
    // No event asked for: the hang-up and errors are reported whatever the mask says.
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) return id;
    std::lock_guard lk(mu_);
    watched_.erase(id);
    return 0;
  }
  void remove(std::uint64_t id, int fd) {
    if (id == 0) return;
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lk(mu_);
    watched_.erase(id);
  }

 private:
  // It has nothing to do but wait for the next hang-up: its wait needs no bound.
  void run() {
    std::vector<epoll_event> events(64);
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < n; ++i) {
        std::shared_ptr<Hangup> h;
        {
          std::lock_guard lk(mu_);
          auto it = watched_.find(events[i].data.u64);
          if (it == watched_.end()) continue;
          h = std::move(it->second);
          watched_.erase(it);
        }
        h->fire();
      }
    }
  }
  int epoll_ = -1;
  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Hangup>> watched_;
};

Watcher& watcher() {
  static NoDestroy<Watcher> w;
  return *w;
}

thread_local std::shared_ptr<Hangup> serving;

}  // namespace

void prepare_hangup_watch() {
  (void)watcher();
}

bool Hangup::check() {
  if (gone()) return true;
  const int fd = fd_.load(std::memory_order_acquire);
  if (fd < 0) return false;
  // A stream socket reports POLLHUP only once both directions are shut, whatever else we ask.
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLHUP | POLLERR)) == 0) return false;
  fire();
  return true;
}

void Hangup::fire() {
  std::lock_guard lk(mu_);
  if (gone_.load()) return;
  // Set before the wake-ups run: a waiter that takes its lock after one sees it.
  gone_.store(true, std::memory_order_release);
  // Run under the lock, so a wake-up being unlisted is either run whole or not at all.
  for (auto& [id, wake] : wakes_) wake();
  wakes_.clear();
}

bool Hangup::listen(std::uint64_t& id, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (gone_.load()) return false;
  id = ++next_;
  wakes_.emplace(id, std::move(wake));
  return true;
}

void Hangup::unlisten(std::uint64_t id) {
  std::lock_guard lk(mu_);
  wakes_.erase(id);
}

HangupWatch::HangupWatch(const LocalStream& stream) : fd_(stream.native_handle()) {
  hangup_->fd_.store(fd_, std::memory_order_release);
  id_ = watcher().add(fd_, hangup_);
}

HangupWatch::~HangupWatch() {
  // Before the socket can close: a later check never asks a descriptor that names another file.
  hangup_->fd_.store(-1, std::memory_order_release);
  watcher().remove(id_, fd_);
}

ServingClient::ServingClient(std::shared_ptr<Hangup> hangup)
    : previous_(std::exchange(serving, std::move(hangup))) {}

ServingClient::~ServingClient() {
  serving = std::move(previous_);
}

const std::shared_ptr<Hangup>& serving_hangup() {
  return serving;
}

WakeOnHangup::WakeOnHangup(std::function<void()> wake) : hangup_(serving) {
  if (!hangup_) return;
  (void)hangup_->check();
  listed_ = hangup_->listen(id_, wake);
  if (!listed_) wake();
}

WakeOnHangup::~WakeOnHangup() {
  if (listed_) hangup_->unlisten(id_);
}

}  // namespace qor::platform
