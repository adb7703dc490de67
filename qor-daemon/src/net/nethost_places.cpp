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

std::map<std::uint64_t, PendingPlaces::Held>::iterator PendingPlaces::pick_victim(
    std::chrono::steady_clock::time_point now, const std::string& source) {
  struct Seen {
    std::map<std::uint64_t, Held>::iterator it;
    Stage stage;
    std::chrono::steady_clock::time_point since;
    bool measured;  // showed its round trip: answered a Retry, or acknowledged our flight
    bool over;
    double used;  // of its allowance
  };
  std::vector<Seen> seen;
  seen.reserve(held_.size());
  std::map<std::string_view, std::size_t> per_source;
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const auto p = it->second.closer.progress();
    if (p.stage == Stage::Gone) return it;  // closed already: its place is free for the taking
    const auto used = stage_used(p, it->second.taken_at, now);
    const auto allowed = stage_bound(p.stage, p.rtt, p.host_lag);
    seen.push_back({it, p.stage, p.since, p.rtt.count() != 0, used > allowed,
                    static_cast<double>(used.count()) / static_cast<double>(allowed.count())});
    ++per_source[it->second.source];
  }
  // `seen` runs oldest first: a later one must rank strictly higher to be picked, so that the
  // oldest wins a tie.
  const Seen* pick = nullptr;
  // One that overstayed: the least advanced, then the longest at its stage.
  for (auto& c : seen) {
    if (!c.over) continue;
    if (pick == nullptr || c.stage < pick->stage ||
        (c.stage == pick->stage && c.since < pick->since))
      pick = &c;
  }
  if (pick != nullptr) return pick->it;
  // Else one within its allowance: from a source holding at least two places more than the
  // newcomer's own (the newcomer counted in it), more than a fair split with it; or one as far
  // along as the newcomer (its first stage) that used at least EVEN_SHARE of its allowance, from
  // a source holding at least as many as the newcomer's own, its own included. Of those: the
  // source holding the most, then the least advanced, then one that never showed its round trip
  // (its allowance is the stage's whole bound, for want of one), then the most of its allowance
  // used.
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
    const bool even = c.stage == Stage::Initial && c.used >= EVEN_SHARE && theirs >= mine;
    if (!excess && !even) continue;
    if (pick == nullptr || rank(c) > rank(*pick)) pick = &c;
  }
  return pick == nullptr ? held_.end() : pick->it;
}

PendingPlaces::Taken PendingPlaces::take(net::ConnCloser closer, bool returning, bool again) {
  Taken out;
  std::lock_guard lk(mu_);
  if (limit_ == 0) return out;
  if (!again) arrivals_.fetch_add(1);
  std::string source = closer.source();
  const auto now = std::chrono::steady_clock::now();
  // The kept places are never a victim: only those without a token are (and, the kept ones
  // being fewer than all, some always are when every place is taken).
  const bool kept = returning && returning_.size() < returning_reserve();
  if (held_.size() + returning_.size() >= limit_ && !held_.empty()) {
    auto victim = pick_victim(now, source);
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
  }
  const std::uint64_t seq = next_seq_++;
  (kept ? returning_ : held_).emplace(seq, Held{std::move(closer), std::move(source), now});
  taken_.store(held_.size() + returning_.size());
  out.place = std::make_shared<Place>(shared_from_this(), seq);
  return out;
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
