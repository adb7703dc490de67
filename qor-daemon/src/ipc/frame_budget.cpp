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

FrameBudget::FrameBudget(FrameLimits limits) : limits_(limits) {
  if (limits_.total == 0) limits_.total = 1;
}

std::size_t FrameBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t FrameBudget::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t FrameBudget::held_by(pid_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = holders_.find(pid);
  return it == holders_.end() ? 0 : it->second.held;
}

std::size_t FrameBudget::share_of(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return share_locked(pid);
}

std::size_t FrameBudget::share_locked(pid_t pid) const {
  // The processes holding, counting `pid` as one of them: the split it has once it holds.
  const std::size_t n = holders_.size() + (holders_.contains(pid) ? 0 : 1);
  return std::max(limits_.total / n, std::min(FRAME_SHARE_MIN, limits_.total));
}

void FrameBudget::add_locked(FrameRoom& room, std::size_t bytes) {
  auto& h = holders_[room.pid_];
  if (room.charged_ == 0) h.rooms.push_back(&room);
  h.held += bytes;
  h.last_take = ++takes_;
  room.charged_ += bytes;
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

bool FrameBudget::take(FrameRoom& room, std::size_t bytes, Clock::time_point until) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (room.ending_) return false;
    auto it = holders_.find(room.pid_);
    const std::size_t mine = it == holders_.end() ? 0 : it->second.held;
    const bool within_split = mine + bytes <= share_locked(room.pid_);
    if (within_split && used_ + bytes <= limits_.total) {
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
    used_ -= bytes;
    auto it = holders_.find(room.pid_);
    if (it != holders_.end()) {
      it->second.held -= std::min(bytes, it->second.held);
      if (room.charged_ == 0) it->second.rooms.remove(&room);
      if (it->second.rooms.empty()) holders_.erase(it);
    }
  }
  freed_.notify_all();
}

bool FrameBudget::make_room_locked(pid_t for_pid) {
  for (const auto& [pid, h] : holders_)
    for (const FrameRoom* r : h.rooms)
      if (r->ending_) return true;  // room on its way: one at a time
  const std::size_t share = share_locked(for_pid);
  std::pair<const pid_t, Holder>* most = nullptr;
  for (auto& entry : holders_)
    if (entry.first != for_pid && entry.second.held > share &&
        (!most || std::pair(entry.second.held, entry.second.last_take) >
                      std::pair(most->second.held, most->second.last_take)))
      most = &entry;
  if (!most || most->second.rooms.empty()) return false;
  FrameRoom& victim = *most->second.rooms.back();
  victim.ending_ = true;
  platform::diag(victim.marker_ + "_FRAME_REFUSED",
                 fmt::format("process {} holds {} bytes of the pipe's {} for frame bodies, past "
                             "its split of {} while process {} waits; its newest frame's "
                             "connection ends",
                             most->first, most->second.held, limits_.total, share, for_pid));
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
