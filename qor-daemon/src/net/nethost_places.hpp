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
// Each stage of a connection (its Initial, our flight acknowledged, the handshake done, its proof
// begun) has an allowance fixed when the stage begins: a few of its own round trips as they stood
// then (before any handshake the Retry's), plus a floor, plus a few times how long datagrams then
// waited in our socket for us, at most the stage's bound. It is counted against the time the
// stage was the peer's: from its place or its stage on before the handshake, and after it only
// while this side waits on the peer, so that the host's own work (its seed lookup, a proof it
// holds) does not use it up, up to HOST_TIME_GRACE. Bytes that trickle in do not renew it; only
// the next stage does. When every place is taken a newcomer takes, in this order: the place of a
// connection already gone; of one that overstayed its allowance (the least advanced, then the
// longest at its stage); or of one within its allowance, either from a source (address /24 or
// /56) holding at least two places more than the newcomer's own with the newcomer counted in it,
// or, from a source holding as many, one still at its first stage, as the newcomer is, with half
// its allowance used, or one less far along than the newcomer and at its stage for two of its
// round trips (the source holding the most, then the least advanced, then one that never showed
// its round trip, then the most of its allowance used, then the oldest). A place gone or
// overstayed goes to the first waiting in line; a newcomer behind others takes only what its own
// source or progress claims. With none of these the newcomer waits in line a little for a place
// (PLACE_WAIT), going on with its handshake meanwhile, then is refused.
// So one that stalls, trickles or handshakes and never proves soon overstays however fast it comes
// again; one source's flood takes places only from itself; a connection within its allowance loses
// its place to a newcomer less far along only when its source holds more than a fair split; and
// ties go by what connections did, never by an address.
class PendingPlaces : public std::enable_shared_from_this<PendingPlaces> {
 public:
  using Stage = net::ConnCloser::Stage;
  // Round trips a stage may last, the floors under that (a peer's own work: its next flight, its
  // proof's lookup), and how many times the host's receive queue at the stage's start is added.
  static constexpr int STAGE_RTTS = 4;
  static constexpr std::chrono::milliseconds EARLY_FLOOR{50};
  static constexpr std::chrono::milliseconds HANDSHAKE_FLOOR{500};
  static constexpr std::chrono::milliseconds PROOF_FLOOR{250};
  static constexpr int LAG_TIMES = 4;
  // The share of its allowance a connection at its first stage must have used before a newcomer
  // as far along may take its place.
  static constexpr double EVEN_SHARE = 0.5;
  // The round trips of its own a connection may stay at a stage before a newcomer further along
  // (one that went on with its handshake while it waited for a place) may take its place or its
  // turn: a peer that reads what we send moves on in one.
  static constexpr int BEHIND_RTTS = 2;
  // The most of the host's own time (its lookup, a proof it holds) a stage does not count.
  static constexpr std::chrono::milliseconds HOST_TIME_GRACE{2000};
  // What one taken place keeps: its entry (the closer, the source's text, its times) in the
  // ordered map, the source's text held inline up to its longest form.
  static constexpr std::size_t PLACE_BYTES = 160;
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
  // What a take did: the newcomer's place (none when the limit is 0 or no place may go to it)
  // and the connection that lost its place to it, for the caller to refuse once it has said so.
  // `leave`: a waiter that asked has no more claim to wait (it overstayed its own allowance, or
  // a newcomer took its turn), and is refused.
  struct Taken {
    std::shared_ptr<Place> place;
    std::optional<net::ConnCloser> evicted;
    bool leave = false;
  };
  // Places kept for connections that came back with a valid return token (a member admitted
  // before), at most a quarter of the limit: a newcomer without one never takes them, and when
  // every place is taken one with a token takes a place from those without. Holders beyond
  // these take places as everyone else does.
  static constexpr std::size_t RETURNING_PLACES = 16;
  std::size_t returning_reserve() const { return std::min(RETURNING_PLACES, limit_ / 4); }
  // A place for the connection `closer` ends, at the cost of another when all are taken. No
  // place when the limit is 0, or when no held place may go to this newcomer. `returning`: its
  // return token is valid and no other connection uses it. `waiter`: the newcomer waits in the
  // waiting room under this number (it is not counted as an arrival twice).
  Taken take(net::ConnCloser closer, bool returning = false,
             std::optional<std::uint64_t> waiter = std::nullopt);
  // A newcomer that found no place may wait up to PLACE_WAIT for one, asking every PLACE_RETRY,
  // in a waiting room of at most the limit: a burst of outsiders that all hold their places
  // within their allowances delays a member instead of turning it away, and what waiters keep
  // stays bounded in count and time. The waiters are served in line, the most advanced first,
  // then the oldest: a place any newcomer may take (one given back, gone or overstayed) goes to
  // the first in line, never to whoever asks first; one that a rule gives a newcomer for its
  // source goes to the one that asks. A waiter that overstays its own allowance leaves the line.
  // With the room full a newcomer takes the turn of a waiter gone or overstayed, else of one its
  // claim reaches by the places' own rule (its source's excess, or its progress), or is refused.
  static constexpr std::chrono::milliseconds PLACE_WAIT{1000};
  static constexpr std::chrono::milliseconds PLACE_RETRY{10};
  // The wait grows as the allowances of the places it waits on do, by LAG_TIMES the host's own
  // receive lag `lag` (the waiter's stages saw it): a busy host turns its places over that much
  // later. At most twice PLACE_WAIT.
  static constexpr std::chrono::nanoseconds place_wait(std::chrono::nanoseconds lag) {
    return PLACE_WAIT + std::min<std::chrono::nanoseconds>(lag * LAG_TIMES, PLACE_WAIT);
  }
  // A number to wait under; none when the room is full of waiters no newcomer may displace.
  std::optional<std::uint64_t> begin_wait(net::ConnCloser closer);
  void end_wait(std::uint64_t waiter);
  std::size_t waiting() const { return waiting_.load(); }
  std::size_t taken() const { return taken_.load(); }
  std::size_t limit() const { return limit_; }
  // What the taken places and the waiting room keep, in bytes.
  std::size_t kept_bytes() const { return (taken_.load() + waiting_.load()) * PLACE_BYTES; }
  // Newcomers so far (each asked for a place), places lost to a newcomer, and newcomers refused
  // because every place was held by a connection they could not take it from.
  std::uint64_t arrivals() const { return arrivals_.load(); }
  std::uint64_t evictions() const { return evictions_.load(); }
  std::uint64_t refusals() const { return refusals_.load(); }
  // More than half taken: new senders must first show they read what we send them.
  bool running_short() const { return taken_.load() * 2 > limit_; }
  // How long `stage` may last for a connection with round trip `rtt` (0: none measured yet)
  // when datagrams waited `host_lag` in our socket as it began.
  std::chrono::nanoseconds stage_bound(Stage stage, std::chrono::nanoseconds rtt,
                                       std::chrono::nanoseconds host_lag) const;
  // The time at its stage that counts against a connection's allowance.
  static std::chrono::nanoseconds stage_used(const net::ConnCloser::Progress& p,
                                             std::chrono::steady_clock::time_point taken_at,
                                             std::chrono::steady_clock::time_point now);

 private:
  struct Held {
    net::ConnCloser closer;
    std::string source;
    std::chrono::steady_clock::time_point taken_at;
  };
  // Whether a connection at `p`, at its stage since `at` at the latest, overstayed its allowance;
  // and the share of it used.
  bool over(const net::ConnCloser::Progress& p, std::chrono::steady_clock::time_point at,
            std::chrono::steady_clock::time_point now, double* used = nullptr) const;
  // Whether a connection at `p` (at its stage since `at_since` at the latest, `used` of its
  // allowance) is behind a newcomer at `newcomer` and stayed at its stage BEHIND_RTTS of its
  // round trips.
  static bool behind(const net::ConnCloser::Progress& p,
                     std::chrono::steady_clock::time_point at_since,
                     std::chrono::steady_clock::time_point now, Stage newcomer, double used);
  // The waiter first in line (the lock held): the most advanced, then the oldest, of those
  // neither gone nor overstayed; end() when none is.
  std::map<std::uint64_t, Held>::iterator first_in_line(std::chrono::steady_clock::time_point now);
  bool give_back(std::uint64_t seq);
  // The least advanced of the places without a token, the longest at its stage of those (the
  // lock held; `held_` is not empty).
  std::map<std::uint64_t, Held>::iterator least_advanced();
  // The entry of `from` (the places or the waiting line, the lock held) a newcomer from `source`
  // at stage `at` takes when every one is taken; end() refuses the newcomer. `open_ones`: it may
  // take one any newcomer may take (its holder gone or overstayed), being first in line; else
  // only one its own claim reaches.
  std::map<std::uint64_t, Held>::iterator pick_victim(std::map<std::uint64_t, Held>& from,
                                                      std::chrono::steady_clock::time_point now,
                                                      const std::string& source, Stage at,
                                                      bool open_ones) const;
  std::mutex mu_;
  std::map<std::uint64_t, Held> held_;       // oldest first
  std::map<std::uint64_t, Held> returning_;  // the places kept for token holders
  std::map<std::uint64_t, Held> waiters_;    // the waiting room, oldest first (taken_at: arrival)
  std::uint64_t next_seq_ = 0;
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::uint64_t> arrivals_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<std::size_t> waiting_{0};
  const std::size_t limit_;
  const std::chrono::milliseconds handshake_;
  const std::chrono::milliseconds admission_;
};

}  // namespace qor::daemon::nethost_detail
