// The bound on a pipe's connected clients and the accept loop's pauses, with their lines.

#include "qor/daemon/ipc/accept_pacer.hpp"

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"

namespace qor::daemon {

std::size_t pipe_client_limit() {
  return platform::positive_size_setting("QOR_PIPE_MAX_CLIENTS", DEFAULT_PIPE_CLIENTS);
}

AcceptPacer::AcceptPacer(std::string marker, std::size_t max_clients,
                         std::chrono::milliseconds retry_pause)
    : marker_(std::move(marker)),
      max_(max_clients == 0 ? 1 : max_clients),
      retry_pause_(retry_pause) {}

void AcceptPacer::begin_pause(const std::string& why) {
  // One line per episode, not per retry.
  if (!pausing_)
    platform::diag(marker_ + "_PAUSED",
                   fmt::format("{}; accepting again every {} ms", why, retry_pause_.count()));
  pausing_ = true;
}

ClientPlace AcceptPacer::wait_for_place(const platform::LocalListener& listener,
                                        const std::function<bool()>& give_up) {
  std::unique_lock lock(places_->mutex);
  while (places_->used >= max_) {
    if (give_up && give_up()) return nullptr;
    // Full with nobody waiting is no pause: only a client kept waiting is worth a line.
    if (!pausing_ && listener.connection_waiting()) {
      lock.unlock();
      begin_pause(fmt::format("{} clients connected, the limit of this pipe", max_));
      lock.lock();
    }
    places_->freed.wait_for(lock, retry_pause_, [&] { return places_->used < max_; });
  }
  if (give_up && give_up()) return nullptr;
  ++places_->used;
  // The deleter keeps the count alive for as long as any place is out.
  return ClientPlace(places_.get(), [places = places_](void*) {
    {
      std::lock_guard l(places->mutex);
      --places->used;
    }
    places->freed.notify_one();
  });
}

bool AcceptPacer::pause_after(const platform::IoError& e) {
  // Out of descriptors or memory is a bad moment, not the end of the service.
  if (!e.is_transient_accept_error()) return false;
  begin_pause(e.message());
  std::this_thread::sleep_for(retry_pause_);
  return true;
}

void AcceptPacer::accepted() {
  if (!pausing_) return;
  // A pipe kept full by clients that come as others leave is one episode, not one per client:
  // it ends once an accepted client leaves room behind it.
  if (connected() >= max_) return;
  platform::diag(marker_ + "_RESUMED", "accepting connections again");
  pausing_ = false;
}

std::size_t AcceptPacer::connected() const {
  std::lock_guard lock(places_->mutex);
  return places_->used;
}

}  // namespace qor::daemon
