// The pending places: how long each stage of an unadmitted connection may hold its place, and
// whose place a newcomer takes when all are taken.

#include "nethost_places.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace qor::daemon::nethost_detail {

std::chrono::nanoseconds PendingPlaces::stage_bound(Stage stage,
                                                    std::chrono::nanoseconds rtt) const {
  const std::chrono::nanoseconds cap = stage == Stage::Proving ? admission_ : handshake_;
  // Before the handshake is done the peer's own work (checking our key, its next flight) may
  // take longer than the path, and without a round trip measured nothing tells a far peer from
  // one that never answers: the handshake's bound holds alone.
  if (stage < Stage::Handshaked || rtt.count() == 0) return cap;
  const std::chrono::nanoseconds floor = stage == Stage::Proving ? PROOF_FLOOR : HANDSHAKE_FLOOR;
  return std::min(cap, std::max(floor, rtt * STAGE_RTTS));
}

std::map<std::uint64_t, PendingPlaces::Held>::iterator PendingPlaces::pick_victim(
    std::chrono::steady_clock::time_point now) {
  struct Seen {
    std::map<std::uint64_t, Held>::iterator it;
    net::ConnCloser::Progress p;
  };
  std::vector<Seen> seen;
  seen.reserve(held_.size());
  std::map<std::string_view, std::size_t> per_source;
  // Of those past their stage's bound, the least advanced, the longest at its stage of those.
  const Seen* over = nullptr;
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    const auto p = it->second.closer.progress();
    if (p.stage == Stage::Gone) return it;  // closed already: its place is free for the taking
    seen.push_back({it, p});
    ++per_source[it->second.source];
  }
  for (auto& c : seen) {
    if (now - c.p.since <= stage_bound(c.p.stage, c.p.rtt)) continue;
    if (over == nullptr || c.p.stage < over->p.stage ||
        (c.p.stage == over->p.stage && c.p.since < over->p.since))
      over = &c;
  }
  if (over != nullptr) return over->it;
  std::string_view most;
  std::size_t most_n = 0;
  for (auto& [src, n] : per_source) {
    if (n > most_n) {
      most = src;
      most_n = n;
    }
  }
  // The least advanced of that source, the oldest of those.
  const Seen* pick = nullptr;
  for (auto& c : seen) {
    if (c.it->second.source != most) continue;
    if (pick == nullptr || c.p.stage < pick->p.stage) pick = &c;
  }
  return pick->it;
}

PendingPlaces::Taken PendingPlaces::take(net::ConnCloser closer, bool returning) {
  Taken out;
  std::lock_guard lk(mu_);
  if (limit_ == 0) return out;
  arrivals_.fetch_add(1);
  // The kept places are never a victim: only those without a token are (and, the kept ones
  // being fewer than all, some always are when every place is taken).
  const bool kept = returning && returning_.size() < returning_reserve();
  if (held_.size() + returning_.size() >= limit_ && !held_.empty()) {
    auto victim = pick_victim(std::chrono::steady_clock::now());
    evictions_.fetch_add(1);
    out.evicted = std::move(victim->second.closer);
    held_.erase(victim);
  }
  const std::uint64_t seq = next_seq_++;
  std::string source = closer.source();
  (kept ? returning_ : held_).emplace(seq, Held{std::move(closer), std::move(source)});
  taken_.store(held_.size() + returning_.size());
  out.place = std::make_shared<Place>(shared_from_this(), seq);
  return out;
}

bool PendingPlaces::give_back(std::uint64_t seq) {
  std::lock_guard lk(mu_);
  if (held_.erase(seq) == 0 && returning_.erase(seq) == 0) return false;
  taken_.store(held_.size() + returning_.size());
  return true;
}

}  // namespace qor::daemon::nethost_detail
