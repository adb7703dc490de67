// A pipe's count of the bytes its frame bodies hold, each client process's split of it, and the
// deadline of a body being read.

#include "qor/daemon/ipc/frame_budget.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"

namespace qor::daemon {

using Clock = std::chrono::steady_clock;

namespace {
// How often a waiting body looks whether its client is still there.
constexpr std::chrono::milliseconds CLIENT_LOOK{100};
constexpr std::size_t MIB = 1u << 20;
}  // namespace

std::size_t pipe_frame_bytes() {
  return platform::positive_size_setting("QOR_PIPE_FRAME_BYTES", DEFAULT_PIPE_FRAME_BYTES);
}

std::chrono::milliseconds FrameLimits::body_time(std::size_t len) const {
  const auto mib = static_cast<long long>((len + MIB - 1) / MIB);
  return body_base + body_per_mib * mib;
}

FrameBudget::FrameBudget(FrameLimits limits)
    : limits_(limits), shares_(limits.total == 0 ? 1 : limits.total, FRAME_SHARE_MIN) {
  limits_.total = shares_.total();
}

std::size_t FrameBudget::used() const {
  std::lock_guard lock(mutex_);
  return shares_.held();
}

std::size_t FrameBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t FrameBudget::held_by(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return shares_.held_by(pid);
}

std::size_t FrameBudget::share_of(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return shares_.split_for(pid);
}

void FrameBudget::add_locked(FrameRoom& room, std::size_t bytes) {
  if (room.charged_ == 0) rooms_[room.pid_].push_back(&room);
  shares_.take(room.pid_, bytes);
  room.charged_ += bytes;
  peak_ = std::max(peak_, shares_.held());
}

bool FrameBudget::take(FrameRoom& room, std::size_t bytes, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (room.ending_) return false;
    // The split it has once it holds, counting it among the processes.
    const bool within_split = shares_.held_by(room.pid_) + bytes <= shares_.split_for(room.pid_);
    if (within_split && shares_.held() + bytes <= limits_.total) {
      add_locked(room, bytes);
      return true;
    }
    // The pipe is full while this process is within its split: a process past its split gives
    // way.
    if (within_split) make_room_locked(room.pid_);
    const auto now = Clock::now();
    if (now >= until) return false;
    lock.unlock();
    const bool gone = room.closer_.peer_gone();
    lock.lock();
    if (gone) return false;
    freed_.wait_until(lock, std::min(until, now + CLIENT_LOOK));
  }
}

void FrameBudget::force(FrameRoom& room, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  add_locked(room, bytes);
}

void FrameBudget::give(FrameRoom& room, std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    bytes = std::min(bytes, room.charged_);
    if (bytes == 0) return;
    room.charged_ -= bytes;
    shares_.give_back(room.pid_, bytes);
    if (room.charged_ == 0) {
      auto it = rooms_.find(room.pid_);
      if (it != rooms_.end()) {
        it->second.remove(&room);
        if (it->second.empty()) rooms_.erase(it);
      }
    }
  }
  freed_.notify_all();
}

bool FrameBudget::make_room_locked(pid_t for_pid) {
  for (const auto& [pid, rooms] : rooms_)
    for (const FrameRoom* r : rooms)
      if (r->ending_) return true;  // room on its way: one at a time
  // The other process holding the most past the split; of equal holders the one that took last.
  const auto most = shares_.gives_way_for(for_pid);
  if (!most) return false;
  auto it = rooms_.find(*most);
  if (it == rooms_.end() || it->second.empty()) return false;
  FrameRoom& victim = *it->second.back();
  victim.ending_ = true;
  platform::diag(victim.marker_ + "_FRAME_REFUSED",
                 fmt::format("process {} holds {} bytes of the pipe's {} for frame bodies, past "
                             "its split of {} while process {} waits; its newest frame's "
                             "connection ends",
                             *most, shares_.held_by(*most), limits_.total,
                             shares_.split_for(for_pid), for_pid));
  victim.closer_.shutdown_both();
  return true;
}

FrameRoom::FrameRoom(std::shared_ptr<FrameBudget> budget, const platform::LocalStream& stream,
                     std::string marker)
    : FrameRoom(std::move(budget), stream, std::move(marker), stream.peer_pid().value_or(0)) {}

FrameRoom::FrameRoom(std::shared_ptr<FrameBudget> budget, const platform::LocalStream& stream,
                     std::string marker, pid_t pid)
    : budget_(std::move(budget)), pid_(pid), closer_(stream.closer()), marker_(std::move(marker)) {}

FrameRoom::~FrameRoom() {
  if (charged_ > 0) budget_->give(*this, charged_);
}

void FrameRoom::begin_body(std::size_t len) {
  body_len_ = len;
  body_deadline_ = Clock::now() + budget_->limits().body_time(len);
  if (reader_) reader_->set_read_deadline(body_deadline_);
}

void FrameRoom::end_body() {
  body_deadline_.reset();
  if (reader_) reader_->set_read_deadline(std::nullopt);
}

bool FrameRoom::cover(std::size_t capacity) {
  const std::size_t want = counted(capacity);
  if (want <= charged_) return true;
  auto until = Clock::now() + budget_->limits().room_wait;
  if (body_deadline_) until = std::min(until, *body_deadline_);
  if (budget_->take(*this, want - charged_, until)) return true;
  refuse(capacity);
  return false;
}

bool FrameRoom::fit(std::size_t capacity) {
  const std::size_t want = counted(capacity);
  if (want <= charged_) {
    settle(capacity);
    return true;
  }
  return budget_->take(*this, want - charged_, Clock::now());
}

void FrameRoom::settle(std::size_t capacity) {
  const std::size_t want = counted(capacity);
  // More than was covered (the allocator's rounding) is counted all the same, never waited for.
  if (want < charged_)
    budget_->give(*this, charged_ - want);
  else if (want > charged_)
    budget_->force(*this, want - charged_);
}

bool FrameRoom::idle(std::chrono::milliseconds wait) const {
  return !reader_ || !reader_->wait_readable(wait);
}

void FrameRoom::refuse(std::size_t capacity) {
  // Ended to make room (its line is written), or its client left: nothing more to say.
  if (ending_ || closer_.peer_gone()) return;
  const auto& limits = budget_->limits();
  platform::diag(marker_ + "_FRAME_REFUSED",
                 fmt::format("process {} found no room for {} bytes of a frame body of {} "
                             "within {} ms: the pipe's frame bodies hold {} of {} bytes, this "
                             "process {} of its split of {}; its connection ends",
                             pid_, capacity, body_len_, limits.room_wait.count(), budget_->used(),
                             limits.total, budget_->held_by(pid_), budget_->share_of(pid_)));
}

}  // namespace qor::daemon
