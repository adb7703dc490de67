// What the streams of a network host keep for what arrives, in one account: every chunk's cost
// (its block plus CHUNK_OVERHEAD) and their number against the host's total, the part of it the
// flow-capped ends (tunnels) share out among themselves, and the part set aside so that every
// capped end may always hold one small block, whatever the others keep undrained.
//
// The caller keeps what one stream holds (a `Holding`) under that stream's own lock; the budget's
// counts are atomics that any stream changes under its own lock only, so two streams may take
// room together and pass a bound by a chunk each: a bound holds to within a chunk per stream
// taking room at that moment.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "qor/daemon/ipc/accept_pacer.hpp"

namespace qor::daemon {

// Bytes all streams of a host keep together, and the chunks, however small. A chunk counts the
// memory it holds: its block's whole size (a slab shared with the receive buffer counts whole,
// however few bytes it carries) plus CHUNK_OVERHEAD for its bookkeeping.
inline constexpr std::size_t HOST_BYTE_CAP = 256u << 20;
inline constexpr std::size_t CHUNK_OVERHEAD = 512;
inline constexpr std::size_t HOST_CHUNK_CAP = 1u << 18;
// The smallest block a chunk takes, and what a capped end may always hold beyond every share:
// one chunk of that block. The part of the total set aside for those holds SMALL_BLOCK_ENDS of
// them (at most a sixth of the total, and of the chunks a thirty-second, on hosts whose caps
// tests shrink).
inline constexpr std::size_t SMALL_BLOCK = 4096;
inline constexpr std::size_t SMALL_BLOCK_COST = SMALL_BLOCK + CHUNK_OVERHEAD;
inline constexpr std::size_t SMALL_BLOCK_ENDS = 8192;
constexpr std::size_t small_part_bytes(std::size_t host_cap) {
  return std::min(SMALL_BLOCK_ENDS * SMALL_BLOCK_COST, host_cap / 6);
}
constexpr std::size_t small_part_chunks(std::size_t chunk_cap) {
  return std::min(SMALL_BLOCK_ENDS, chunk_cap / 32);
}
// Flow-capped ends together keep at most seven eighths of the total (their ceiling), their small
// blocks included; the rest is always left to the other streams. Outside the small blocks they
// share out a reserve (three quarters of the total, or all the ceiling leaves them beside the
// small blocks when that is less) among the ends holding bytes, each up to an equal part of it.
// An end whose part is used, or that finds the reserve used by ends that filled earlier, still
// keeps up to MIN_CAPPED_SHARE while their shares stay below what the ceiling leaves them.
inline constexpr std::size_t MIN_CAPPED_SHARE = 256u << 10;
constexpr std::size_t capped_ceiling(std::size_t host_cap) {
  return host_cap / 8 * 7;
}
constexpr std::size_t shares_ceiling(std::size_t host_cap) {
  return capped_ceiling(host_cap) - small_part_bytes(host_cap);
}
constexpr std::size_t capped_reserve(std::size_t host_cap) {
  return std::min(host_cap / 4 * 3, shares_ceiling(host_cap));
}

class StreamBudget {
 public:
  // What one stream holds, as the budget counts it (kept under the stream's lock).
  struct Holding {
    std::size_t bytes = 0;  // every chunk's cost, its small block's too
    bool capped = false;    // counted among the flow-capped ends
    std::size_t small = 0;  // the cost of its small block (from the part set aside), if any
    std::size_t shared() const { return bytes - small; }
  };
  // What a flow-capped end may start now: nothing, one small block, or a chunk of any size.
  enum class Room { None, Small, Full };

  explicit StreamBudget(std::size_t byte_cap = HOST_BYTE_CAP,
                        std::size_t chunk_cap = HOST_CHUNK_CAP);
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  std::size_t byte_cap() const { return byte_cap_; }
  // Everything counted, and the part of it flow-capped ends hold (small blocks included).
  std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  std::size_t chunks() const { return chunks_.load(std::memory_order_relaxed); }
  std::size_t capped_bytes() const { return capped_bytes_.load() + small_bytes_.load(); }
  std::size_t small_bytes() const { return small_bytes_.load(); }

  // Whether the total leaves room for one more chunk; whether it is over its cap with
  // `headroom` more bytes (and then one more chunk). Other streams may fill the small blocks'
  // part while it is free: what they keep may be trimmed for a capped end, and the shares
  // never reach into it.
  bool below_total() const { return bytes() < byte_cap_ && chunks() < chunk_cap_; }
  bool over_total(std::size_t headroom = 0) const {
    return bytes() + headroom > byte_cap_ || chunks() + (headroom > 0 ? 1 : 0) > chunk_cap_;
  }
  // The room of a flow-capped end below the total: its share, else its small block.
  Room capped_room(const Holding& h) const;

  // A chunk of `cost` joins or leaves what `h` holds (`small`: the end's small block). Leaving
  // says whether a capped end's room may have grown: the part has fewer holders, or fell below
  // one of its bounds, or the small blocks' part had no room left.
  void add(Holding& h, std::size_t cost, bool small);
  bool take_off(Holding& h, std::size_t cost, bool small);
  // Counts what `h` holds among the flow-capped ends' part, or no longer.
  void set_capped(Holding& h, bool capped);

 private:
  bool within_share(const Holding& h) const;
  bool small_room() const;

  const std::size_t byte_cap_, chunk_cap_;
  const std::size_t small_bytes_cap_, small_chunks_cap_;
  const std::size_t reserve_, ceiling_;
  // Every chunk, small blocks included (the totals the hot checks read); outside the small
  // blocks, the flow-capped ends' part with how many hold any.
  std::atomic<std::size_t> bytes_{0}, chunks_{0};
  std::atomic<std::size_t> capped_bytes_{0}, capped_ends_{0};
  std::atomic<std::size_t> small_bytes_{0}, small_chunks_{0};
};

// The places of a host's live loopback pairs: at most `limit` in all, counted by the client
// process that opens them (its pid, from its connection's credentials, whichever pipe and
// connection it asks on). A process holding none may take any free place: one pair a process at
// least. A process holding some takes another only while it holds less than its fair split
// (the limit divided by the processes holding pairs, it counted, at least 1) and the last
// eighth of the places is free: those are kept for first pairs, since a pair once given cannot
// be taken back, so a few processes that took all they may still leave a pair to each of the
// next. Pairs opened for no client (the host's own) count against the total only.
class PairPlaces {
 public:
  explicit PairPlaces(std::size_t limit) : limit_(limit), reserve_(limit / 8), shares_(limit) {}
  PairPlaces(const PairPlaces&) = delete;
  PairPlaces& operator=(const PairPlaces&) = delete;
  // A place for a pair `client` (a pid) opens (none: the host's own); false when there is none
  // for it.
  bool take(std::optional<pid_t> client);
  void give_back(std::optional<pid_t> client);
  std::size_t live() const;
  std::size_t held_by(pid_t client) const;

 private:
  const std::size_t limit_, reserve_;
  mutable std::mutex mu_;
  std::size_t live_ = 0;
  ProcessShares shares_;
};

}  // namespace qor::daemon
