// The bound on what the host's QUIC sends keep until their peers acknowledge them. Each stream
// queues at most the endpoint's send buffer; this budget bounds the sum over every stream and
// connection, counted by the blocks the queued bytes keep alive (a piece of a block keeps the
// whole block; a small piece the stream copies into its own buffer keeps its charge until the
// peer acknowledged the copy). A peer that stops acknowledging keeps what it was given until its
// connection ends, so the budget is split: a peer alone may hold half of it, and while another
// peer holds anything each holds at most one share (the budget over QOR_NET_SEND_SHARES, 16 by
// default) of what the others leave free. However many peers stopped before it, a peer may
// always hold one SEND_PIECE_MAX: the limit gives way by that much a peer, never the share, so
// the total stays within the limit plus one SEND_PIECE_MAX for each peer that holds anything. A
// send that finds its peer's part used waits for a charge to come back rather than taking from
// others.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "qor/net/runtime.hpp"
#include "qor/net/stream_io.hpp"

namespace qor::daemon {

inline constexpr std::size_t DEFAULT_SEND_BUDGET_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t DEFAULT_SEND_SHARES = 16;

// QOR_NET_SEND_BUDGET_BYTES, or 64 MiB when it is unset, not a number, or 0.
std::size_t send_budget_bytes();
// QOR_NET_SEND_SHARES, or 16 when it is unset, not a number, or 0.
std::size_t send_budget_shares();

// Sends are charged in pieces of at most SEND_PIECE_MAX when the caller's block does not fit a
// peer's part, and of at least SEND_PIECE_MIN unless less is left. A peer that holds nothing may
// always take one piece of SEND_PIECE_MAX.
inline constexpr std::size_t SEND_PIECE_MAX = std::size_t{1} << 20;
inline constexpr std::size_t SEND_PIECE_MIN = 4096;

class SendBudget : public std::enable_shared_from_this<SendBudget> {
 public:
  // Unwatches when it goes.
  class Watch {
   public:
    Watch() = default;
    Watch(std::weak_ptr<SendBudget> budget, std::uint64_t id)
        : budget_(std::move(budget)), id_(id) {}
    Watch(Watch&& o) noexcept : budget_(std::move(o.budget_)), id_(std::exchange(o.id_, 0)) {}
    Watch& operator=(Watch&& o) noexcept;
    ~Watch() { reset(); }
    explicit operator bool() const { return id_ != 0; }
    void reset();

   private:
    std::weak_ptr<SendBudget> budget_;
    std::uint64_t id_ = 0;
  };

  // `shares`: how many equal shares the limit is split in while more than one peer holds.
  explicit SendBudget(std::size_t limit, std::size_t shares = DEFAULT_SEND_SHARES)
      : limit_(limit), share_(limit / (shares == 0 ? 1 : shares)) {}
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;

  std::size_t limit() const { return limit_; }
  // What every peer holds together, what `peer` holds, and how many peers hold anything.
  std::size_t held() const;
  std::size_t held_by(const std::string& peer) const;
  std::size_t holders() const;
  // What one peer may hold while another peer holds anything.
  std::size_t share() const { return share_; }
  // The most `peer` may hold now: half the limit when no other peer holds anything, else one
  // share of what the other peers leave free; never less than SEND_PIECE_MAX. Its room is that
  // less what it holds already.
  std::size_t part(const std::string& peer) const;
  std::size_t room(const std::string& peer) const;

  // Charges `bytes` to `peer` when they fit its room: the charge comes back when the last copy of
  // the returned token goes, which also keeps `keep` (the block the bytes live in) until then.
  // Null, and nothing charged, when they do not fit.
  std::shared_ptr<const void> take(const std::string& peer, std::size_t bytes,
                                   std::shared_ptr<const void> keep = nullptr);

  // Calls `wake` after every charge that comes back, until the watch goes. Register before the
  // attempt the wake-up is for, so a charge that comes back in between is not missed. `wake`
  // runs on the thread that let go of the charge, with no lock of the budget held.
  Watch watch(std::function<void()> wake);
  // Watchers registered now.
  std::size_t watchers() const;

 private:
  struct Charge;
  // Under the lock: what `peer` holds, and its part.
  std::pair<std::size_t, std::size_t> mine_and_part(const std::string& peer) const;
  void give_back(const std::string& peer, std::size_t bytes);
  void unwatch(std::uint64_t id);

  const std::size_t limit_;
  const std::size_t share_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::map<std::string, std::size_t, std::less<>> by_peer_;
  std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers_;
  std::uint64_t next_watch_ = 1;
};

// Bytes to queue toward a peer, held by their charge; `from` is where they start in the send.
struct ChargedBytes {
  net::SharedBytes bytes;
  std::size_t from = 0;
};

// The next bytes of `data` from `off` on for a stream toward `peer`, charged to its part (the
// charge rides on the bytes, SharedBytes::charge, and goes back once the stream consumed every
// copy of them): all of `shared` (`data` is its view) when its whole block fits the peer's room
// and none of it was charged before (`off` is 0: a resend from further on charges only the rest);
// a copy of as much as fits when the block could never fit the part, the bytes are not shared, or
// the send starts past its first byte; otherwise, or when too little fits, it waits for charges
// to come back. A shared piece under SEND_PIECE_MIN is charged by its own size, since the stream
// copies it and lets its block go. Nothing when the wait ended otherwise; the caller's bound ends
// the wait.
asio::awaitable<std::optional<ChargedBytes>> charge_send(std::shared_ptr<SendBudget> budget,
                                                         std::string peer,
                                                         std::span<const std::uint8_t> data,
                                                         const net::SharedBytes* shared,
                                                         std::size_t off);

// One attempt of charge_send, without waiting: nothing when it would have to wait.
std::optional<ChargedBytes> try_charge_send(SendBudget& budget, const std::string& peer,
                                            std::span<const std::uint8_t> data,
                                            const net::SharedBytes* shared, std::size_t off);

}  // namespace qor::daemon
