// The places of incoming connections not yet admitted, and the rule that gives a newcomer one
// when every place is taken.

#pragma once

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
// Each stage of a connection has an allowance fixed when the stage begins: a few of its own round
// trips as they stood then (before any handshake the Retry's), at least a floor and at most the
// stage's bound, counted against the time the stage was the peer's: from its place or its stage
// on before the handshake, and after it only while this side waits on the peer, so the host's own
// work (its seed lookup, its queues) never uses it up. Bytes that trickle in do not renew it;
// only the next stage does. When every place is taken, a newcomer takes the place of a connection
// that overstayed its allowance, or of one no further than the newcomer's own stage, within its
// allowance, from a source (address /24 or /56) that holds more places than the newcomer's own
// (the newcomer counted in it); an overstayed one only from a source holding at least one place
// fewer than the newcomer's. Of those: the source holding the most, then one that overstayed, the
// least advanced, the most of its allowance used, the oldest. With none the newcomer is refused.
// So whoever stalls, trickles or handshakes and never proves soon overstays, however fast it
// comes again; one source's flood takes places only from itself; and ties between sources go by
// what their connections did, never by an address.
class PendingPlaces : public std::enable_shared_from_this<PendingPlaces> {
 public:
  using Stage = net::ConnCloser::Stage;
  // Round trips a stage may last, and the floors under that (the proof runs on more than the
  // network: a seed lookup, the peer's own work).
  static constexpr int STAGE_RTTS = 4;
  static constexpr std::chrono::milliseconds EARLY_FLOOR{20};
  static constexpr std::chrono::milliseconds HANDSHAKE_FLOOR{20};
  static constexpr std::chrono::milliseconds PROOF_FLOOR{100};
  // The most of the host's own time (its lookup, a proof it holds) a stage does not count.
  static constexpr std::chrono::milliseconds HOST_TIME_GRACE{2000};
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
  // A place for the connection `closer` ends, at the cost of another when all are taken. No
  // place when the limit is 0, or when no held place may go to this newcomer.
  Taken take(net::ConnCloser closer);
  std::size_t taken() const { return taken_.load(); }
  std::size_t limit() const { return limit_; }
  // Newcomers so far (each asked for a place), places lost to a newcomer, and newcomers refused
  // because every place was held by a connection they could not take it from.
  std::uint64_t arrivals() const { return arrivals_.load(); }
  std::uint64_t evictions() const { return evictions_.load(); }
  std::uint64_t refusals() const { return refusals_.load(); }
  // More than half taken: new senders must first show they read what we send them.
  bool running_short() const { return taken_.load() * 2 > limit_; }

 private:
  struct Held {
    net::ConnCloser closer;
    std::string source;
    std::chrono::steady_clock::time_point taken_at;
  };
  bool give_back(std::uint64_t seq);
  // How long `stage` may last for a connection with round trip `rtt` (0: none measured yet).
  std::chrono::nanoseconds stage_bound(Stage stage, std::chrono::nanoseconds rtt) const;

 public:
  // The time at its stage that counts against a connection's allowance.
  static std::chrono::nanoseconds stage_used(const net::ConnCloser::Progress& p,
                                             std::chrono::steady_clock::time_point taken_at,
                                             std::chrono::steady_clock::time_point now);

 private:
  // The place a newcomer from `source` takes when every one is taken (the lock held; `held_` is
  // not empty); end() refuses the newcomer.
  std::map<std::uint64_t, Held>::iterator pick_victim(std::chrono::steady_clock::time_point now,
                                                      const std::string& source);
  std::mutex mu_;
  std::map<std::uint64_t, Held> held_;  // oldest first
  std::uint64_t next_seq_ = 0;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::uint64_t> arrivals_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> refusals_{0};
  const std::size_t limit_;
  const std::chrono::milliseconds handshake_;
  const std::chrono::milliseconds admission_;
};

}  // namespace qor::daemon::nethost_detail
