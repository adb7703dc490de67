// The places of incoming connections not yet admitted, and the rule that gives a newcomer one
// when every place is taken.

#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qor/daemon/net/nethost.hpp"
#include "qor/net/endpoint.hpp"

namespace qor::daemon::nethost_detail {

// The places of incoming connections not yet admitted (in their handshake or member proof).
// Each holds its place while it makes progress: the stages before the handshake is done (Initial
// only, our first flight acknowledged) last up to the handshake's bound, and each later one
// (handshaked, proving) a few of the connection's own round trips, at least a floor and at most
// the stage's bound. When every place is taken, a newcomer's place
// comes from a connection that overstayed its stage (the least advanced of those, the longest at
// its stage first) or else from the source (address /24 or /56) that holds the most places: its
// least advanced connection, the oldest of those. Whoever stalls, trickles or handshakes and
// never proves soon overstays, however fast it comes again; one source's flood takes places only
// from itself.
class PendingPlaces : public std::enable_shared_from_this<PendingPlaces> {
 public:
  using Stage = net::ConnCloser::Stage;
  // Round trips a stage may last, and the floors under that (the proof runs on more than the
  // network: a seed lookup, the peer's own work).
  static constexpr int STAGE_RTTS = 4;
  static constexpr std::chrono::milliseconds HANDSHAKE_FLOOR{250};
  static constexpr std::chrono::milliseconds PROOF_FLOOR{1000};
  // `handshake` bounds the stages before the proof, `admission` the proof.
  PendingPlaces(std::size_t limit, std::chrono::milliseconds handshake,
                std::chrono::milliseconds admission)
      : limit_(limit), handshake_(handshake), admission_(admission) {}
  explicit PendingPlaces(std::size_t limit)
      : PendingPlaces(limit, HANDSHAKE_BOUND, ADMISSION_BOUND) {}
  // One place; dropping it gives the place back unless it was taken away first.
  class Place {
   public:
    Place(std::shared_ptr<PendingPlaces> owner, std::uint64_t seq)
        : owner_(std::move(owner)), seq_(seq) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { (void)owner_->give_back(seq_); }
    // Leaves the place for admission; false when a newcomer took it first (its connection is
    // being closed then, and must not be admitted).
    bool leave_for_admission() { return owner_->give_back(seq_); }

   private:
    std::shared_ptr<PendingPlaces> owner_;
    std::uint64_t seq_;
  };
  // What a take did: the newcomer's place (none when the limit is 0) and the connection that
  // lost its place to it, for the caller to refuse once it has said so.
  struct Taken {
    std::shared_ptr<Place> place;
    std::optional<net::ConnCloser> evicted;
  };
  // Places kept for connections that came back with a valid return token (a member admitted
  // before), at most a quarter of the limit: a newcomer without one never takes them, and when
  // every place is taken one with a token takes a place from those without. Holders beyond
  // these take places as everyone else does.
  static constexpr std::size_t RETURNING_PLACES = 16;
  std::size_t returning_reserve() const { return std::min(RETURNING_PLACES, limit_ / 4); }
  // A place for the connection `closer` ends, at the cost of another when all are taken. No
  // place when the limit is 0. `returning`: its token is valid and no other connection uses it.
  Taken take(net::ConnCloser closer, bool returning = false);
  std::size_t taken() const { return taken_.load(); }
  std::size_t limit() const { return limit_; }
  // Places taken so far, and those lost to a newcomer.
  std::uint64_t arrivals() const { return arrivals_.load(); }
  std::uint64_t evictions() const { return evictions_.load(); }
  // More than half taken: new senders must first show they read what we send them.
  bool running_short() const { return taken_.load() * 2 > limit_; }

 private:
  struct Held {
    net::ConnCloser closer;
    std::string source;
  };
  bool give_back(std::uint64_t seq);
  // How long `stage` may last for a connection with round trip `rtt` (0: none measured yet).
  std::chrono::nanoseconds stage_bound(Stage stage, std::chrono::nanoseconds rtt) const;
  // The place a newcomer takes when every one is taken (the lock held; `held_` is not empty).
  std::map<std::uint64_t, Held>::iterator pick_victim(std::chrono::steady_clock::time_point now);
  std::mutex mu_;
  std::map<std::uint64_t, Held> held_;       // oldest first
  std::map<std::uint64_t, Held> returning_;  // the places kept for token holders
  std::uint64_t next_seq_ = 0;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::uint64_t> arrivals_{0};
  std::atomic<std::uint64_t> evictions_{0};
  const std::size_t limit_;
  const std::chrono::milliseconds handshake_;
  const std::chrono::milliseconds admission_;
};

}  // namespace qor::daemon::nethost_detail
