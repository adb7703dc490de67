// The bound on a pipe's connected clients, the share one process may hold of it, and the
// accept loop's pauses, with their lines.

#include "qor/daemon/ipc/accept_pacer.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"

namespace qor::daemon {

using platform::IoResult;
using platform::LocalListener;
using platform::LocalStream;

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

IoResult<std::optional<LocalStream>> AcceptPacer::accept_one(LocalListener& listener) {
  auto stream = listener.accept();
  if (stream) return std::optional<LocalStream>(std::move(*stream));
  // Out of descriptors or memory is a bad moment, not the end of the service.
  if (!stream.error().is_transient_accept_error()) return std::unexpected(stream.error());
  begin_pause(stream.error().message());
  std::this_thread::sleep_for(retry_pause_);
  return std::optional<LocalStream>();
}

bool AcceptPacer::wait_for_room(const std::function<bool()>& give_up, bool until_room) {
  std::unique_lock lock(places_->mutex);
  while (places_->used >= max_) {
    if (give_up && give_up()) return false;
    places_->freed.wait_for(lock, retry_pause_, [&] { return places_->used < max_; });
    if (!until_room) break;
  }
  return !(give_up && give_up());
}

std::size_t AcceptPacer::held_by(pid_t pid) const {
  std::lock_guard lock(places_->mutex);
  auto it = places_->by_process.find(pid);
  return it == places_->by_process.end() ? 0 : it->second.size();
}

bool AcceptPacer::make_room_for(pid_t pid) {
  std::lock_guard lock(places_->mutex);
  // A connection already ending is the room on its way: one at a time.
  for (const auto& [holder, held] : places_->by_process)
    for (const auto& h : held)
      if (h.ending) return true;
  // Else the process holding the most, past its share, gives up its newest connection.
  std::vector<Held>* most = nullptr;
  for (auto& [holder, held] : places_->by_process)
    if (holder != pid && held.size() > share() && (!most || held.size() > most->size()))
      most = &held;
  if (!most) return false;
  most->back().ending = true;
  most->back().closer.shutdown_both();
  return true;
}

void AcceptPacer::refuse(pid_t pid, std::size_t held) {
  if (refusing_) return;
  refusing_ = true;
  platform::diag(marker_ + "_REFUSED",
                 fmt::format("process {} holds {} of {} places, more than its share of {}; its "
                             "new connections are refused while the pipe is full",
                             pid, held, max_, share()));
}

ClientPlace AcceptPacer::take_place(pid_t pid, const LocalStream& stream) {
  std::uint64_t id;
  {
    std::lock_guard lock(places_->mutex);
    ++places_->used;
    id = places_->next_id++;
    places_->by_process[pid].push_back(Held{id, stream.closer()});
  }
  // The deleter keeps the count alive for as long as any place is out.
  return ClientPlace(places_.get(), [places = places_, pid, id](void*) {
    {
      std::lock_guard l(places->mutex);
      --places->used;
      auto it = places->by_process.find(pid);
      if (it != places->by_process.end()) {
        std::erase_if(it->second, [id](const Held& h) { return h.id == id; });
        if (it->second.empty()) places->by_process.erase(it);
      }
    }
    places->freed.notify_one();
  });
}

void AcceptPacer::accepted() {
  const bool full = connected() >= max_;
  if (!full) refusing_ = false;
  if (!pausing_) return;
  // A pipe kept full by clients that come as others leave is one episode, not one per client:
  // it ends once an accepted client leaves room behind it.
  if (full) return;
  platform::diag(marker_ + "_RESUMED", "accepting connections again");
  pausing_ = false;
}

IoResult<std::optional<AcceptedClient>> AcceptPacer::next_client(
    LocalListener& listener, const std::function<bool()>& give_up) {
  using Out = std::optional<AcceptedClient>;
  for (;;) {
    if (give_up && give_up()) return Out();
    const bool full = connected() >= max_;
    if (!waiting_) {
      // A full pipe leaves the next client in the queue until a place may come of it.
      if (full && !listener.connection_waiting()) {
        if (!wait_for_room(give_up, false)) return Out();
        continue;
      }
      auto stream = accept_one(listener);
      if (!stream) return std::unexpected(std::move(stream.error()));
      if (!*stream) continue;
      const pid_t pid = (*stream)->peer_pid().value_or(0);
      waiting_.emplace(Waiting{std::move(**stream), pid});
    }
    if (!full) {
      auto place = take_place(waiting_->pid, waiting_->stream);
      AcceptedClient out{std::move(waiting_->stream), std::move(place)};
      waiting_.reset();
      accepted();
      return Out(std::move(out));
    }
    const auto held = held_by(waiting_->pid);
    if (held < share() && make_room_for(waiting_->pid)) {
      if (!wait_for_room(give_up, false)) return Out();
      continue;
    }
    begin_pause(fmt::format("{} clients connected, the limit of this pipe", max_));
    if (held >= share() && listener.connection_waiting()) {
      look_past(listener, held);
      continue;
    }
    if (!wait_for_room(give_up, false)) return Out();
  }
}

void AcceptPacer::look_past(LocalListener& listener, std::size_t held) {
  // The client in line belongs to a process past its share: it keeps its turn only while no
  // other process waits behind it.
  auto stream = accept_one(listener);
  if (!stream || !*stream) return;
  const pid_t pid = (*stream)->peer_pid().value_or(0);
  const auto other = held_by(pid);
  if (other < held) {
    refuse(waiting_->pid, held);
    waiting_.emplace(Waiting{std::move(**stream), pid});
  } else {
    refuse(pid, other);  // the newcomer closes unserved
  }
}

std::size_t AcceptPacer::connected() const {
  std::lock_guard lock(places_->mutex);
  return places_->used;
}

}  // namespace qor::daemon
