// The flat key table and the done set that grows beside its lookups.

#include "qor/daemon/broker/effect_keys.hpp"

#include <limits>
#include <new>
#include <system_error>

#include "qor/platform/huge_pages.hpp"

namespace qor::daemon {

namespace {

// Zeroed memory straight from the system: free slots cost no write, and pages only where keys
// land. Null when it cannot be mapped.
void* map_zeroed(std::size_t bytes) {
  // Wherever the system puts it, advised for huge pages once it spans one.
  return platform::map_huge(bytes, {.align = 0});
}

std::size_t slots_at_fill(std::size_t keys, double fill) {
  constexpr std::size_t FEWEST = 64;
  const double slots = static_cast<double>(keys) / fill + 1;
  if (slots >= static_cast<double>(std::numeric_limits<std::size_t>::max() / sizeof(EffectKey)))
    return std::numeric_limits<std::size_t>::max() / sizeof(EffectKey);
  return std::max(FEWEST, static_cast<std::size_t>(slots));
}

}  // namespace

EffectKeySet::~EffectKeySet() {
  platform::unmap_huge(slots_, bytes_);
}

bool EffectKeySet::reserve(std::size_t n) {
  if (static_cast<double>(n) <= BUILT_FILL * static_cast<double>(capacity_)) return true;
  return grow(slots_at_fill(n, BUILT_FILL));
}

bool EffectKeySet::insert_all(std::span<const EffectKey> keys) {
  constexpr std::size_t AHEAD = 16;
  const std::size_t after = count_ + keys.size();
  if (static_cast<double>(after) > MAX_FILL * static_cast<double>(capacity_) && !reserve(after))
    return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + AHEAD < keys.size()) __builtin_prefetch(&slots_[home_slot(keys[i + AHEAD])]);
    insert(keys[i]);
  }
  return true;
}

std::size_t EffectKeySet::place_before(std::span<const EffectKey> keys, std::size_t end,
                                       std::vector<EffectKey>& past) {
  constexpr std::size_t AHEAD = 16;
  std::size_t added = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + AHEAD < keys.size()) __builtin_prefetch(&slots_[home_slot(keys[i + AHEAD])]);
    const EffectKey& key = keys[i];
    if (key == EMPTY) {
      past.push_back(key);
      continue;
    }
    std::size_t at = home_slot(key);
    while (at < end && slots_[at] != EMPTY && slots_[at] != key) ++at;
    if (at == end) {
      past.push_back(key);
    } else if (slots_[at] == EMPTY) {
      slots_[at] = key;
      ++added;
    }
  }
  return added;
}

void EffectKeySet::make_room_for_one() {
  if (grow(slots_at_fill(capacity_ + capacity_ / 2, 1.0))) return;
  // No bigger table: this one still serves while a slot stays free after the key.
  const std::size_t in_slots = count_ - (has_empty_key_ ? 1 : 0);
  if (in_slots + 2 <= capacity_) return;
  throw std::bad_alloc();
}

bool EffectKeySet::grow(std::size_t slots) {
  EffectKeySet bigger;
  if (!copy_into(slots, bigger)) return false;
  swap(bigger);
  return true;
}

bool EffectKeySet::copy_grown(EffectKeySet& bigger) const {
  return copy_into(slots_at_fill(capacity_ + capacity_ / 2, 1.0), bigger);
}

bool EffectKeySet::copy_into(std::size_t slots, EffectKeySet& bigger) const {
  if (slots <= capacity_ || slots > std::numeric_limits<std::size_t>::max() / sizeof(EffectKey))
    return false;
  const std::size_t bytes = slots * sizeof(EffectKey);
  void* p = map_zeroed(bytes);
  if (p == nullptr) return false;
  EffectKeySet fresh;
  bigger.swap(fresh);
  bigger.slots_ = static_cast<EffectKey*>(p);
  bigger.capacity_ = slots;
  bigger.bytes_ = bytes;
  constexpr std::size_t AHEAD = 16;
  for (std::size_t i = 0; i < capacity_; ++i) {
    if (i + AHEAD < capacity_ && slots_[i + AHEAD] != EMPTY)
      __builtin_prefetch(&bigger.slots_[bigger.home_slot(slots_[i + AHEAD])]);
    if (slots_[i] != EMPTY) bigger.slots_[bigger.find_slot(slots_[i])] = slots_[i];
  }
  bigger.count_ = count_;
  bigger.has_empty_key_ = has_empty_key_;
  return true;
}

// ---- the done set ----

DoneKeys::~DoneKeys() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (grower_.joinable()) grower_.join();
}

void DoneKeys::assign(EffectKeySet keys) {
  std::lock_guard lock(mutex_);
  table_ = std::move(keys);
}

bool DoneKeys::contains(const EffectKey& key) const {
  std::lock_guard lock(mutex_);
  return table_.contains(key) || side_.contains(key);
}

std::size_t DoneKeys::size() const {
  std::lock_guard lock(mutex_);
  return table_.size() + side_.size();
}

bool DoneKeys::growing() const {
  std::lock_guard lock(mutex_);
  return growing_;
}

void DoneKeys::on_growth_midway(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  midway_ = std::move(hook);
}

bool DoneKeys::insert(const EffectKey& key) {
  std::unique_lock lock(mutex_);
  if (table_.contains(key) || side_.contains(key)) return false;
  if (growing_) return side_.insert(key);
  if (table_.has_room_for_one() || table_.slot_count() <= GROWN_IN_PLACE || !start_growth(lock))
    return table_.insert(key);
  return side_.insert(key);
}

bool DoneKeys::start_growth(std::unique_lock<std::mutex>&) {
  if (!grower_.joinable()) {
    try {
      grower_ = std::thread([this] { grow_loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  growing_ = true;
  wake_.notify_all();
  return true;
}

void DoneKeys::grow_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || growing_; });
    if (stopping_) return;
    grow_once(lock);
  }
}

void DoneKeys::grow_once(std::unique_lock<std::mutex>& lock) {
  const auto midway = midway_;
  lock.unlock();
  // Nobody writes the table while growing_ is set: it is read here without the lock, as the
  // lookups read it under theirs.
  EffectKeySet bigger;
  const bool built = table_.copy_grown(bigger);
  if (midway) midway();
  lock.lock();
  EffectKeySet old;
  if (built) {
    old = std::move(table_);
    table_ = std::move(bigger);
  }
  EffectKeySet side = std::move(side_);
  try {
    side.for_each([&](const EffectKey& k) { table_.insert(k); });
  } catch (const std::bad_alloc&) {
    // No memory to grow at all: the keys stay in the side set, still found, and the next key
    // tries again.
    side_ = std::move(side);
  }
  growing_ = false;
  // The old table's memory goes back outside the lock: unmapping a large table takes a while.
  lock.unlock();
  { EffectKeySet gone = std::move(old); }
  side = EffectKeySet{};
  lock.lock();
}

}  // namespace qor::daemon
