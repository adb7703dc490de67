// The effect journal's keys: an effect's identity, the flat table that holds millions of them,
// and the done set built on it, which grows beside its lookups instead of in their way.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace qor::daemon {

// The identity of one effect: the session id for "input", 0 for the network operations, and the
// client's operation id. The kind is not part of it.
struct EffectKey {
  std::uint64_t scope = 0;
  std::uint64_t op_id = 0;
  auto operator<=>(const EffectKey&) const = default;
};

struct EffectKeyHash {
  std::size_t operator()(const EffectKey& k) const noexcept {
    // A full 64-bit mix of both halves (murmur3's finaliser): keys that differ in any bit of
    // either half land apart in a table indexed by the low bits.
    std::uint64_t h = k.scope * 0x9E3779B97F4A7C15ull ^ k.op_id;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }
};

// A set of effect keys in one flat table (16 bytes a slot, open addressing): a journal that has
// lived long holds millions of keys, which a node per key would make several times larger and
// slower to build. Keys are only ever added. The table's size is any number of slots (a key's
// place is its hash scaled to the size), so a table built for the keys of a journal is sized to
// them, at most MAX_FILL full as it grows. Its memory comes zeroed from the system, so slots no
// key reached cost nothing, and a large table asks for huge pages: filling a table of millions
// of keys page by page costs more in page faults than the keys themselves.
class EffectKeySet {
 public:
  // The share of slots a table holds keys in before it grows (by half), and the share a table
  // built for a known count of keys starts at: 5 M keys take 107 MB.
  static constexpr double MAX_FILL = 0.8;
  static constexpr double BUILT_FILL = 0.75;

  EffectKeySet() = default;
  EffectKeySet(std::initializer_list<EffectKey> keys) {
    for (const auto& k : keys) insert(k);
  }
  EffectKeySet(EffectKeySet&& o) noexcept { swap(o); }
  EffectKeySet& operator=(EffectKeySet&& o) noexcept {
    EffectKeySet gone(std::move(o));
    swap(gone);
    return *this;
  }
  EffectKeySet(const EffectKeySet&) = delete;
  EffectKeySet& operator=(const EffectKeySet&) = delete;
  ~EffectKeySet();

  // Makes room for `n` keys in all at BUILT_FILL, so that many go in without growing the table;
  // false when a table that large cannot be mapped, the set then left as it was.
  bool reserve(std::size_t n);
  // Adds `key`; false when it was there already. A table that cannot grow takes keys for as long
  // as it has a free slot, and only then throws std::bad_alloc.
  bool insert(const EffectKey& key) {
    if (key == EMPTY) {
      const bool added = !has_empty_key_;
      has_empty_key_ = true;
      count_ += added ? 1 : 0;
      return added;
    }
    if (static_cast<double>(count_ + 1) > MAX_FILL * static_cast<double>(capacity_))
      make_room_for_one();
    EffectKey& slot = slots_[find_slot(key)];
    if (slot == key) return false;
    slot = key;
    ++count_;
    return true;
  }
  // Adds many keys, fetching each one's slot from memory ahead of its turn: in a table of
  // millions of keys nearly every slot is a cache miss, and the misses then overlap. False when
  // the table could not be made large enough for them, the set then left as it was.
  bool insert_all(std::span<const EffectKey> keys);
  bool contains(const EffectKey& key) const {
    if (key == EMPTY) return has_empty_key_;
    return capacity_ != 0 && slots_[find_slot(key)] == key;
  }
  // Whether one more key goes in without the table growing.
  bool has_room_for_one() const {
    return static_cast<double>(count_ + 1) <= MAX_FILL * static_cast<double>(capacity_);
  }
  // A table grown by half holding every key of this one, which is only read meanwhile: a
  // growth built while other threads still look keys up here. False when it cannot be mapped.
  bool copy_grown(EffectKeySet& bigger) const;
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The bytes of the table's mapping.
  std::size_t table_bytes() const { return bytes_; }

  // Filling from several threads at once, each in a range of slots of its own: a key's walk
  // from its home slot never leaves the table's range of slots that holds its home, so threads
  // with ranges of their own never touch one slot. The table's slots, and the slot a key's walk
  // starts at.
  std::size_t slot_count() const { return capacity_; }
  std::size_t home_of(const EffectKey& key) const { return home_slot(key); }
  // Puts each key whose walk ends before slot `end` (a key there already, or a free slot) in
  // place; the others (a walk that would pass `end`, the all-zero key) go to `past`, for
  // insert() once no other thread fills the table. The number of keys added, which the caller
  // then counts in with count_placed().
  std::size_t place_before(std::span<const EffectKey> keys, std::size_t end,
                           std::vector<EffectKey>& past);
  void count_placed(std::size_t n) { count_ += n; }

  // Every key, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < capacity_; ++i)
      if (slots_[i] != EMPTY) f(slots_[i]);
    if (has_empty_key_) f(EMPTY);
  }
  std::vector<EffectKey> keys() const {
    std::vector<EffectKey> out;
    out.reserve(count_);
    for_each([&](const EffectKey& k) { out.push_back(k); });
    return out;
  }

  friend bool operator==(const EffectKeySet& a, const EffectKeySet& b) {
    if (a.size() != b.size()) return false;
    bool same = true;
    a.for_each([&](const EffectKey& k) { same = same && b.contains(k); });
    return same;
  }

 private:
  // A free slot is all zero bits; the key {0, 0} is kept by a flag instead.
  static constexpr EffectKey EMPTY{0, 0};

  std::size_t home_slot(const EffectKey& key) const {
    // The hash's high bits scaled to the table: any size of table, no power of two needed.
    return static_cast<std::size_t>(
        (static_cast<unsigned __int128>(EffectKeyHash{}(key)) * capacity_) >> 64);
  }
  std::size_t find_slot(const EffectKey& key) const {
    std::size_t i = home_slot(key);
    while (slots_[i] != EMPTY && slots_[i] != key) i = i + 1 == capacity_ ? 0 : i + 1;
    return i;
  }
  // Moves every key into a table of `slots` slots; false when it cannot be mapped.
  bool grow(std::size_t slots);
  // Copies every key into a new table of `slots` slots; false when it cannot be mapped.
  bool copy_into(std::size_t slots, EffectKeySet& bigger) const;
  // Grows the table by half for one more key; a table that cannot grow is used to its last free
  // slot.
  void make_room_for_one();
  void swap(EffectKeySet& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(capacity_, o.capacity_);
    std::swap(bytes_, o.bytes_);
    std::swap(count_, o.count_);
    std::swap(has_empty_key_, o.has_empty_key_);
  }

  EffectKey* slots_ = nullptr;
  std::size_t capacity_ = 0;  // slots
  std::size_t bytes_ = 0;     // of the table's mapping
  std::size_t count_ = 0;
  bool has_empty_key_ = false;
};

// The done set of a journal: an EffectKeySet that grows without holding up those who look keys
// up or add them. A growth copies the table on a thread of its own while the table is only
// read; keys added meanwhile go to a small side set, which joins the new table when it is
// swapped in. Only the swap and that join happen under the set's lock, so no lookup ever waits
// for the whole table to be re-inserted. Small tables grow in place: copying them costs less
// than a hand-over. Safe for any number of threads.
class DoneKeys {
 public:
  // Tables of up to this many slots grow in place.
  static constexpr std::size_t GROWN_IN_PLACE = 4096;

  DoneKeys() = default;
  explicit DoneKeys(EffectKeySet keys) : table_(std::move(keys)) {}
  DoneKeys(const DoneKeys&) = delete;
  DoneKeys& operator=(const DoneKeys&) = delete;
  ~DoneKeys();

  // Takes `keys` as the whole set (before any other thread uses it).
  void assign(EffectKeySet keys);
  bool contains(const EffectKey& key) const;
  // Adds `key`; false when it was there already.
  bool insert(const EffectKey& key);
  std::size_t size() const;
  // Whether a growth is under way.
  bool growing() const;
  // For tests: called by each growth once its new table is built and before it is swapped in,
  // outside the set's lock.
  void on_growth_midway(std::function<void()> hook);

 private:
  // Starts a growth on the grower thread (started the first time); false when that thread
  // cannot be started, and the table then grows in place.
  bool start_growth(std::unique_lock<std::mutex>& lock);
  void grow_loop();
  // One growth: builds the new table outside the lock, then swaps it in with the side set's keys.
  void grow_once(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  EffectKeySet table_;  // not written while a growth copies it
  EffectKeySet side_;   // keys added while a growth runs
  bool growing_ = false;
  bool stopping_ = false;
  std::function<void()> midway_;
  std::condition_variable wake_;
  std::thread grower_;
};

}  // namespace qor::daemon
