// The account of what a network host's streams keep: the total, the flow-capped ends' shares of
// it, and the small blocks every capped end may hold beyond them; and the places of its loopback
// pairs, shared out among the client processes that open them.

#include "qor/daemon/net/stream_budget.hpp"

namespace qor::daemon {

StreamBudget::StreamBudget(std::size_t byte_cap, std::size_t chunk_cap)
    : byte_cap_(byte_cap),
      chunk_cap_(chunk_cap),
      small_bytes_cap_(small_part_bytes(byte_cap)),
      small_chunks_cap_(small_part_chunks(chunk_cap)),
      reserve_(capped_reserve(byte_cap)),
      ceiling_(shares_ceiling(byte_cap)) {}

// An equal part of the reserve for every capped end holding bytes, this one counted; or, with
// the reserve used, up to the smallest part while capped ends stay below their ceiling.
bool StreamBudget::within_share(const Holding& h) const {
  const std::size_t held = h.shared();
  const std::size_t capped = capped_bytes_.load();
  const std::size_t holders = capped_ends_.load() + (held == 0 ? 1 : 0);
  const std::size_t share =
      std::max(reserve_ / std::max<std::size_t>(holders, 1), MIN_CAPPED_SHARE);
  if (held >= share) return false;
  if (capped < reserve_) return true;
  return held < MIN_CAPPED_SHARE && capped < ceiling_;
}

bool StreamBudget::small_room() const {
  return small_bytes_.load() + SMALL_BLOCK_COST <= small_bytes_cap_ &&
         small_chunks_.load() < small_chunks_cap_;
}

StreamBudget::Room StreamBudget::capped_room(const Holding& h) const {
  // At the total the host first trims what other streams keep and may go.
  if (!below_total()) return Room::None;
  if (within_share(h)) return Room::Full;
  if (h.small == 0 && small_room()) return Room::Small;
  return Room::None;
}

void StreamBudget::add(Holding& h, std::size_t cost, bool small) {
  bytes_.fetch_add(cost);
  chunks_.fetch_add(1);
  if (small) {
    h.small = cost;
    h.bytes += cost;
    small_bytes_.fetch_add(cost);
    small_chunks_.fetch_add(1);
    return;
  }
  if (h.capped) {
    if (h.shared() == 0) capped_ends_.fetch_add(1);
    capped_bytes_.fetch_add(cost);
  }
  h.bytes += cost;
}

bool StreamBudget::take_off(Holding& h, std::size_t cost, bool small) {
  h.bytes -= cost;
  bytes_.fetch_sub(cost);
  chunks_.fetch_sub(1);
  if (small) {
    h.small = 0;
    const std::size_t before = small_bytes_.fetch_sub(cost);
    const std::size_t chunks_before = small_chunks_.fetch_sub(1);
    return before + SMALL_BLOCK_COST > small_bytes_cap_ || chunks_before >= small_chunks_cap_;
  }
  if (!h.capped) return false;
  const std::size_t before = capped_bytes_.fetch_sub(cost), after = before - cost;
  const bool emptied = h.shared() == 0;
  if (emptied) capped_ends_.fetch_sub(1);
  const auto crossed = [&](std::size_t bound) { return before >= bound && after < bound; };
  return emptied || crossed(reserve_) || crossed(ceiling_);
}

void StreamBudget::set_capped(Holding& h, bool capped) {
  if (capped == h.capped) return;
  if (const std::size_t held = h.shared(); held > 0) {
    if (capped) {
      capped_ends_.fetch_add(1);
      capped_bytes_.fetch_add(held);
    } else {
      capped_bytes_.fetch_sub(held);
      capped_ends_.fetch_sub(1);
    }
  }
  h.capped = capped;
}

bool PairPlaces::take(std::optional<pid_t> client) {
  std::lock_guard lk(mu_);
  if (live_ >= limit_) return false;
  if (client) {
    if (shares_.held_by(*client) > 0 &&
        (!shares_.under_split(*client) || live_ + reserve_ >= limit_))
      return false;
    shares_.take(*client);
  }
  ++live_;
  return true;
}

void PairPlaces::give_back(std::optional<pid_t> client) {
  std::lock_guard lk(mu_);
  --live_;
  if (client) shares_.give_back(*client);
}

std::size_t PairPlaces::live() const {
  std::lock_guard lk(mu_);
  return live_;
}

std::size_t PairPlaces::held_by(pid_t client) const {
  std::lock_guard lk(mu_);
  return shares_.held_by(client);
}

}  // namespace qor::daemon
