// The pending places: how long each stage of an unadmitted connection may hold its place, and
// whose place a newcomer takes when all are taken.

#include "nethost_places.hpp"

#include <algorithm>
#include <string_view>
#include <tuple>
#include <vector>

namespace qor::daemon::nethost_detail {

std::chrono::nanoseconds PendingPlaces::stage_bound(Stage stage, std::chrono::nanoseconds rtt,
                                                    std::chrono::nanoseconds host_lag) const {
  const std::chrono::nanoseconds cap = stage == Stage::Proving ? admission_ : handshake_;
  // Without a round trip measured (a sender let in without a Retry, while places were plenty)
  // nothing tells a far peer from one that never answers: the stage's bound holds alone.
  if (rtt.count() == 0) return cap;
  const std::chrono::nanoseconds floor = stage == Stage::Proving      ? PROOF_FLOOR
                                         : stage == Stage::Handshaked ? HANDSHAKE_FLOOR
                                                                      : EARLY_FLOOR;
  return std::min(cap, rtt * STAGE_RTTS + floor + host_lag * LAG_TIMES);
}

std::chrono::nanoseconds PendingPlaces::stage_used(const net::ConnCloser::Progress& p,
                                                   std::chrono::steady_clock::time_point taken_at,
                                                   std::chrono::steady_clock::time_point now) {
  // After the handshake the host's task drives the connection: only its waits on the peer
  // count, and the host's own time is excused up to HOST_TIME_GRACE (a host stuck on a
  // connection for good must not keep its place for the admission bound). Before it the
  // endpoint answers at once, and the stage counts from the place (the host's queue before it
  // is the host's).
  if (p.stage >= Stage::Handshaked)
    return std::max<std::chrono::nanoseconds>(p.waited, now - p.since - HOST_TIME_GRACE);
  return now - std::max(p.since, taken_at);
}

bool PendingPlaces::over(const net::ConnCloser::Progress& p,
                         std::chrono::steady_clock::time_point at,
                         std::chrono::steady_clock::time_point now, double* used) const {
  const auto u = stage_used(p, at, now);
  const auto allowed = stage_bound(p.stage, p.rtt, p.host_lag);
  if (used != nullptr)
    *used = allowed.count() > 0
                ? static_cast<double>(u.count()) / static_cast<double>(allowed.count())
                : 1.0;
  return u > allowed;
}

bool PendingPlaces::behind(const net::ConnCloser::Progress& p,
                           std::chrono::steady_clock::time_point at_since,
                           std::chrono::steady_clock::time_point now, Stage newcomer, double used) {
  if (p.stage >= newcomer) return false;
  // Without a round trip measured, half its allowance stands for it.
  if (p.rtt.count() == 0) return used >= EVEN_SHARE;
  return stage_used(p, at_since, now) >= p.rtt * BEHIND_RTTS;
}

std::map<std::uint64_t, PendingPlaces::Held>::iterator PendingPlaces::pick_victim(
    std::map<std::uint64_t, Held>& from, std::chrono::steady_clock::time_point now,
    const std::string& source, Stage at, bool open_ones) const {
  struct Seen {
    std::map<std::uint64_t, Held>::iterator it;
    Stage stage;
    std::chrono::steady_clock::time_point since;
    bool measured;  // showed its round trip: answered a Retry, or acknowledged our flight
    bool over;
    double used;   // of its allowance
    bool stalled;  // behind the newcomer, and stayed at its stage for BEHIND_RTTS of its own
  };
  std::vector<Seen> seen;
  seen.reserve(from.size());
  std::map<std::string_view, std::size_t> per_source;
  for (auto it = from.begin(); it != from.end(); ++it) {
    const auto p = it->second.closer.progress();
    ++per_source[it->second.source];
    if (p.stage == Stage::Gone) {
      if (open_ones) return it;  // closed already: its place is free for the taking
      continue;                  // free for the first in line
    }
    double used = 0;
    const bool overstayed = over(p, it->second.taken_at, now, &used);
    seen.push_back({it, p.stage, p.since, p.rtt.count() != 0, overstayed, used,
                    behind(p, it->second.taken_at, now, at, used)});
  }
  // `seen` runs oldest first: a later one must rank strictly higher to be picked, so that the
  // oldest wins a tie.
  const Seen* pick = nullptr;
  // One that overstayed: the least advanced, then the longest at its stage.
  if (open_ones) {
    for (auto& c : seen) {
      if (!c.over) continue;
      if (pick == nullptr || c.stage < pick->stage ||
          (c.stage == pick->stage && c.since < pick->since))
        pick = &c;
    }
    if (pick != nullptr) return pick->it;
  }
  // Else one the newcomer's own claim reaches, overstayed or not: from a source holding at least
  // two places more than the newcomer's own (the newcomer counted in it), more than a fair split
  // with it; or, from a source holding at least as many as the newcomer's own (its own included),
  // one as far along as the newcomer (its first stage) that used at least EVEN_SHARE of its
  // allowance, or one less far along than the newcomer (one that waited for a place and went on
  // with its handshake meanwhile) that stayed at its stage for BEHIND_RTTS of its own round
  // trips. Of those: the source holding the most, then the least advanced, then one that never
  // showed its round trip (its allowance is the stage's whole bound, for want of one), then the
  // most of its allowance used.
  const std::size_t mine = per_source[source] + 1;
  auto holding = [&](const Seen& c) {
    return c.it->second.source == source ? mine : per_source[c.it->second.source];
  };
  auto rank = [&](const Seen& c) {
    return std::make_tuple(holding(c), -static_cast<int>(c.stage), !c.measured, c.used);
  };
  for (auto& c : seen) {
    const std::size_t theirs = holding(c);
    const bool excess = c.it->second.source != source && theirs >= mine + 2;
    const bool even = c.stage == Stage::Initial && c.used >= EVEN_SHARE;
    if (!excess && !((even || c.stalled) && theirs >= mine)) continue;
    if (pick == nullptr || rank(c) > rank(*pick)) pick = &c;
  }
  return pick == nullptr ? from.end() : pick->it;
}

PendingPlaces::Taken PendingPlaces::take(net::ConnCloser closer, bool returning,
                                         std::optional<std::uint64_t> waiter) {
  Taken out;
  std::lock_guard lk(mu_);
  if (limit_ == 0) return out;
  const auto now = std::chrono::steady_clock::now();
  if (waiter) {
    auto w = waiters_.find(*waiter);
    if (w == waiters_.end() || over(w->second.closer.progress(), w->second.taken_at, now)) {
      if (w != waiters_.end()) waiters_.erase(w);
      waiting_.store(waiters_.size());
      out.leave = true;
      return out;
    }
  } else {
    arrivals_.fetch_add(1);
  }
  std::string source = closer.source();
  // The kept places are never a victim: only those without a token are (and, the kept ones
  // being fewer than all, some always are when every place is taken).
  const bool kept = returning && returning_.size() < returning_reserve();
  // A place any newcomer may take goes to the first in line; one with a kept place to come
  // never waits behind those without. Another newcomer takes only what its own claim reaches.
  auto served = [&] {
    if (kept || waiters_.empty()) return true;
    const auto first = first_in_line(now);
    return first == waiters_.end() || (waiter && first->first == *waiter);
  };
  const bool first = served();
  if (held_.size() + returning_.size() >= limit_ && !held_.empty()) {
    auto victim = pick_victim(held_, now, source, closer.progress().stage, first);
    // One with a kept place to come takes from those without one whatever the rule says of
    // them: the least advanced, the longest at its stage of those.
    if (victim == held_.end() && kept) victim = least_advanced();
    if (victim == held_.end()) {
      refusals_.fetch_add(1);
      return out;
    }
    evictions_.fetch_add(1);
    out.evicted = std::move(victim->second.closer);
    held_.erase(victim);
  } else if (!first) {
    return out;
  }
  if (waiter) {
    waiters_.erase(*waiter);
    waiting_.store(waiters_.size());
  }
  const std::uint64_t seq = next_seq_++;
  (kept ? returning_ : held_).emplace(seq, Held{std::move(closer), std::move(source), now});
  taken_.store(held_.size() + returning_.size());
  out.place = std::make_shared<Place>(shared_from_this(), seq);
  return out;
}

std::map<std::uint64_t, PendingPlaces::Held>::iterator PendingPlaces::first_in_line(
    std::chrono::steady_clock::time_point now) {
  auto first = waiters_.end();
  Stage stage = Stage::Initial;
  // Oldest first: a later one must be strictly more advanced.
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    const auto p = it->second.closer.progress();
    if (p.stage == Stage::Gone || over(p, it->second.taken_at, now)) continue;
    if (first == waiters_.end() || p.stage > stage) {
      first = it;
      stage = p.stage;
    }
  }
  return first;
}

std::optional<std::uint64_t> PendingPlaces::begin_wait(net::ConnCloser closer) {
  std::lock_guard lk(mu_);
  if (limit_ == 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::string source = closer.source();
  if (waiters_.size() >= limit_) {
    // The turn of one gone or overstayed, else of one the newcomer's claim reaches, as with the
    // places themselves.
    auto pick = pick_victim(waiters_, now, source, closer.progress().stage, true);
    if (pick == waiters_.end()) return std::nullopt;
    // Its task learns it at its next ask, and refuses it.
    waiters_.erase(pick);
  }
  const std::uint64_t seq = next_seq_++;
  waiters_.emplace(seq, Held{std::move(closer), std::move(source), now});
  waiting_.store(waiters_.size());
  return seq;
}

void PendingPlaces::end_wait(std::uint64_t waiter) {
  std::lock_guard lk(mu_);
  waiters_.erase(waiter);
  waiting_.store(waiters_.size());
}

std::map<std::uint64_t, PendingPlaces::Held>::iterator PendingPlaces::least_advanced() {
  auto pick = held_.end();
  net::ConnCloser::Progress best{};
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const auto p = it->second.closer.progress();
    if (p.stage == Stage::Gone) return it;
    // Oldest first: a later one must be strictly less advanced, or as advanced and longer at it.
    if (pick == held_.end() || p.stage < best.stage ||
        (p.stage == best.stage && p.since < best.since)) {
      pick = it;
      best = p;
    }
  }
  return pick;
}

bool PendingPlaces::give_back(std::uint64_t seq) {
  std::lock_guard lk(mu_);
  if (held_.erase(seq) == 0 && returning_.erase(seq) == 0) return false;
  taken_.store(held_.size() + returning_.size());
  return true;
}

}  // namespace qor::daemon::nethost_detail
