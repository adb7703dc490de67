// The budget of unacknowledged sends: charges by peer under one lock, given back by whichever
// thread lets go of a charge's last copy (a runtime worker, once the peer acknowledged the block,
// or the connection that ended), and the wake-ups of sends that wait for room.

#include "qor/daemon/net/send_budget.hpp"

#include <algorithm>
#include <vector>

#include "qor/platform/env.hpp"

namespace qor::daemon {

std::size_t send_budget_bytes() {
  return platform::positive_size_setting("QOR_NET_SEND_BUDGET_BYTES", DEFAULT_SEND_BUDGET_BYTES);
}

std::size_t send_budget_shares() {
  return platform::positive_size_setting("QOR_NET_SEND_SHARES", DEFAULT_SEND_SHARES);
}

// One charge: its bytes come back once the block it keeps has gone.
struct SendBudget::Charge {
  std::shared_ptr<SendBudget> budget;
  std::string peer;
  std::size_t bytes = 0;
  std::shared_ptr<const void> keep;
  ~Charge() {
    keep.reset();
    budget->give_back(peer, bytes);
  }
};

SendBudget::Watch& SendBudget::Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    reset();
    budget_ = std::move(o.budget_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void SendBudget::Watch::reset() {
  if (id_ == 0) return;
  if (auto b = budget_.lock()) b->unwatch(id_);
  id_ = 0;
  budget_.reset();
}

std::size_t SendBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

std::size_t SendBudget::held_by(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = by_peer_.find(peer);
  return it == by_peer_.end() ? 0 : it->second;
}

std::size_t SendBudget::holders() const {
  std::lock_guard lk(mu_);
  return by_peer_.size();
}

std::pair<std::size_t, std::size_t> SendBudget::mine_and_part(const std::string& peer) const {
  auto it = by_peer_.find(peer);
  const std::size_t mine = it == by_peer_.end() ? 0 : it->second;
  const std::size_t others = held_ - mine;
  // A fixed split, not a part of what is left: peers that stop one after another each keep at
  // most a share, so the next one's part does not fall with their number. Once they fill the
  // limit, one piece a peer goes past it rather than leaving a peer nothing.
  std::size_t part = 0;
  if (others == 0) {
    part = limit_ / 2;
  } else if (others < limit_) {
    part = std::min(share_, limit_ - others);
  }
  return {mine, std::max(part, SEND_PIECE_MAX)};
}

std::size_t SendBudget::part(const std::string& peer) const {
  std::lock_guard lk(mu_);
  return mine_and_part(peer).second;
}

std::size_t SendBudget::room(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto [mine, part] = mine_and_part(peer);
  return part > mine ? part - mine : 0;
}

std::shared_ptr<const void> SendBudget::take(const std::string& peer, std::size_t bytes,
                                             std::shared_ptr<const void> keep) {
  {
    std::lock_guard lk(mu_);
    auto [mine, part] = mine_and_part(peer);
    if (mine + bytes > part) return nullptr;
    held_ += bytes;
    by_peer_[peer] += bytes;
  }
  auto c = std::make_shared<Charge>();
  c->budget = shared_from_this();
  c->peer = peer;
  c->bytes = bytes;
  c->keep = std::move(keep);
  return c;
}

void SendBudget::give_back(const std::string& peer, std::size_t bytes) {
  std::vector<std::shared_ptr<std::function<void()>>> wake;
  {
    std::lock_guard lk(mu_);
    held_ -= bytes;
    auto it = by_peer_.find(peer);
    if (it != by_peer_.end()) {
      it->second -= bytes;
      if (it->second == 0) by_peer_.erase(it);
    }
    wake.reserve(watchers_.size());
    for (auto& [id, w] : watchers_) wake.push_back(w);
  }
  for (auto& w : wake) (*w)();
}

SendBudget::Watch SendBudget::watch(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  const std::uint64_t id = next_watch_++;
  watchers_.emplace(id, std::make_shared<std::function<void()>>(std::move(wake)));
  return Watch(weak_from_this(), id);
}

void SendBudget::unwatch(std::uint64_t id) {
  std::lock_guard lk(mu_);
  watchers_.erase(id);
}

std::size_t SendBudget::watchers() const {
  std::lock_guard lk(mu_);
  return watchers_.size();
}

std::optional<ChargedBytes> try_charge_send(SendBudget& budget, const std::string& peer,
                                            std::span<const std::uint8_t> data,
                                            const net::SharedBytes* shared, std::size_t off) {
  // Bytes of the send before `off` are queued already under charges of their own (an earlier
  // attempt's, for a resend): charging the whole block again would count them twice.
  if (shared != nullptr && off == 0) {
    // The stream copies a small piece and lets its block go: what stays is the copy.
    const std::size_t cost = shared->size() < net::COPIED_BELOW ? shared->size() : shared->held();
    if (auto token = budget.take(peer, cost)) {
      return ChargedBytes{shared->with_charge(std::move(token)), 0};
    }
    // A block that fits once the peer's own charges come back is worth the wait: no copy.
    if (cost <= budget.part(peer)) return std::nullopt;
  }
  const std::size_t rest = data.size() - off;
  const std::size_t n = std::min({rest, budget.room(peer), SEND_PIECE_MAX});
  if (n == 0 || n < std::min(rest, SEND_PIECE_MIN)) return std::nullopt;
  auto token = budget.take(peer, n);
  if (!token) return std::nullopt;
  auto copy =
      std::make_shared<const net::Bytes>(data.begin() + static_cast<std::ptrdiff_t>(off),
                                         data.begin() + static_cast<std::ptrdiff_t>(off + n));
  const std::uint8_t* at = copy->data();
  return ChargedBytes{net::SharedBytes(std::move(copy), {at, n}, n).with_charge(std::move(token)),
                      off};
}

asio::awaitable<std::optional<ChargedBytes>> charge_send(std::shared_ptr<SendBudget> budget,
                                                         std::string peer,
                                                         std::span<const std::uint8_t> data,
                                                         const net::SharedBytes* shared,
                                                         std::size_t off) {
  if (auto got = try_charge_send(*budget, peer, data, shared, off)) co_return got;
  // Watched before the next attempt, so a charge that comes back in between still wakes us.
  auto wake = std::make_shared<net::Notify>(co_await asio::this_coro::executor);
  auto watch = budget->watch([wake] { wake->notify_one(); });
  for (;;) {
    if (auto got = try_charge_send(*budget, peer, data, shared, off)) co_return got;
    if (!co_await wake->wait()) co_return std::nullopt;
  }
}

}  // namespace qor::daemon
