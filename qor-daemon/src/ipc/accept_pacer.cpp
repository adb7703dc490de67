// The fair split of a bounded thing among local processes; the bound on a pipe's connected
// clients with each process's share of it; and the accept loop's pauses, with their lines.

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

std::size_t ProcessShares::held_by(pid_t pid) const {
  auto it = by_process_.find(pid);
  return it == by_process_.end() ? 0 : it->second.held;
}

std::size_t ProcessShares::split_for(pid_t asker) const {
  const std::size_t processes = by_process_.size() + (by_process_.contains(asker) ? 0 : 1);
  return std::max(total_ / processes, least_);
}

std::optional<pid_t> ProcessShares::gives_way_for(pid_t asker) const {
  const std::size_t split = split_for(asker);
  for (auto it = ranked_.rbegin(); it != ranked_.rend(); ++it) {
    if (it->first.first <= split) return std::nullopt;
    if (it->second != asker) return it->second;
  }
  return std::nullopt;
}

void ProcessShares::take(pid_t pid, std::size_t amount) {
  if (amount == 0) return;
  Holder& h = by_process_[pid];
  if (h.held > 0) ranked_.erase(Rank{h.held, h.last_take});
  h.held += amount;
  h.last_take = ++takes_;
  held_ += amount;
  ranked_.emplace(Rank{h.held, h.last_take}, pid);
}

void ProcessShares::give_back(pid_t pid, std::size_t amount) {
  auto it = by_process_.find(pid);
  if (it == by_process_.end()) return;
  Holder& h = it->second;
  ranked_.erase(Rank{h.held, h.last_take});
  amount = std::min(amount, h.held);
  h.held -= amount;
  held_ -= amount;
  if (h.held == 0) {
    by_process_.erase(it);
    return;
  }
  ranked_.emplace(Rank{h.held, h.last_take}, pid);
}

std::size_t pipe_client_limit() {
  return platform::positive_size_setting("QOR_PIPE_MAX_CLIENTS", DEFAULT_PIPE_CLIENTS);
}

AcceptPacer::AcceptPacer(std::string marker, std::size_t max_clients,
                         std::chrono::milliseconds retry_pause)
    : places_(std::make_shared<Places>(max_clients == 0 ? 1 : max_clients)),
      marker_(std::move(marker)),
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

bool AcceptPacer::wait_for_room(const std::function<bool()>& give_up) {
  std::unique_lock lock(places_->mutex);
  if (places_->shares.held() >= max_ && !(give_up && give_up()))
    places_->freed.wait_for(lock, retry_pause_, [&] { return places_->shares.held() < max_; });
  return !(give_up && give_up());
}

std::size_t AcceptPacer::share_for(pid_t pid) const {
  std::lock_guard lock(places_->mutex);
  return places_->shares.split_for(pid);
}

AcceptPacer::Turn AcceptPacer::turn_on_full_pipe(pid_t pid, std::size_t& held, std::size_t& share) {
  std::lock_guard lock(places_->mutex);
  const ProcessShares& shares = places_->shares;
  if (shares.held() < max_) return Turn::RoomComing;  // a client left meanwhile
  held = shares.held_by(pid);
  share = shares.split_for(pid);
  if (held >= share) return Turn::Refused;
  // A connection already ending is the room on its way: one at a time.
  if (places_->ending > 0) return Turn::RoomComing;
  const auto most = shares.gives_way_for(pid);
  if (!most) return Turn::Waits;
  // Its newest connection goes: the one it took last, and the least settled.
  auto& held_by_most = places_->by_process[*most];
  for (auto it = held_by_most.rbegin(); it != held_by_most.rend(); ++it) {
    if (it->ending) continue;
    it->ending = true;
    ++places_->ending;
    it->closer.shutdown_both();
    return Turn::RoomComing;
  }
  return Turn::Waits;
}

void AcceptPacer::refuse(pid_t pid, std::size_t held, std::size_t share) {
  if (refusing_) return;
  refusing_ = true;
  platform::diag(marker_ + "_REFUSED",
                 fmt::format("process {} holds {} of {} places, its share of {} or more; its new "
                             "connections are closed unserved while the pipe is full",
                             pid, held, max_, share));
}

ClientPlace AcceptPacer::take_place(pid_t pid, const LocalStream& stream) {
  std::uint64_t id;
  {
    std::lock_guard lock(places_->mutex);
    places_->shares.take(pid);
    id = places_->next_id++;
    places_->by_process[pid].push_back(Held{id, stream.closer()});
  }
  // The deleter keeps the count alive for as long as any place is out.
  return ClientPlace(places_.get(), [places = places_, pid, id](void*) {
    {
      std::lock_guard l(places->mutex);
      places->shares.give_back(pid);
      auto it = places->by_process.find(pid);
      if (it != places->by_process.end()) {
        std::erase_if(it->second, [&](const Held& h) {
          if (h.id != id) return false;
          if (h.ending) --places->ending;
          return true;
        });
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
        if (!wait_for_room(give_up)) return Out();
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
    std::size_t held = 0, share = 0;
    switch (turn_on_full_pipe(waiting_->pid, held, share)) {
      case Turn::Refused:
        refuse(waiting_->pid, held, share);
        waiting_.reset();  // closed unserved: its process holds its share already
        continue;
      case Turn::RoomComing:
        break;
      case Turn::Waits:
        begin_pause(fmt::format("{} clients connected, the limit of this pipe", max_));
        break;
    }
    if (!wait_for_room(give_up)) return Out();
  }
}

std::size_t AcceptPacer::connected() const {
  std::lock_guard lock(places_->mutex);
  return places_->shares.held();
}

}  // namespace qor::daemon
