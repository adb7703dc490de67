// The tunnel hub: opaque byte tunnels between an owner and one of its shells, on the home's
// tunnel pipe. A tunnel is a linked pair of loopback streams in the network host; the hub keeps,
// per (owner, shell id), the link token that made it and the ids of both ends, and hands an end's
// id only to a client that presents the shell's current token. The bytes themselves stay in the
// network host; the hub moves them only for the ids of a current tunnel, so nothing buffered in
// a cleared or replaced pair reaches anyone through the hub.

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/daemon/ipc/accept_pacer.hpp"
#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/ipc/frame_budget.hpp"
#include "qor/daemon/ipc/tunnel_msg.hpp"
#include "qor/platform/io_error.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/proto/record.hpp"

namespace qor::daemon {

// Flow cap of each tunnel end, in chunks: at most 256 wait at one end.
inline constexpr std::size_t TUNNEL_STREAM_CAP = 256;

// ---- The table.

// The tunnel of one (owner, shell id).
struct TunnelEntry {
  std::string token;
  std::uint64_t owner_stream_id = 0;
  std::uint64_t shell_stream_id = 0;
  friend bool operator==(const TunnelEntry&, const TunnelEntry&) = default;
};

// owner, "/", shell id, with no escaping.
std::string tunnel_key(std::string_view owner, std::string_view shell_id);

// One table behind one mutex, shared by the accept thread and every connection thread. Besides
// the entries it knows which stream ids belong to a current entry, so sends and receives act on
// those only, and it keeps, in order, what receives took but could not hand over.
class TunnelHub {
 public:
  // "TunnelHub::new": an empty hub over the home's owlery, shared by reference counting.
  static std::shared_ptr<TunnelHub> create();
  // An empty hub whose shells live under `base` (where their link tokens are parked).
  static std::shared_ptr<TunnelHub> create(std::filesystem::path base);
  explicit TunnelHub(std::filesystem::path base) : base_(std::move(base)) {}
  const std::filesystem::path& base() const { return base_; }

  // Stores the entry, returning the one it replaced (whose pair the caller releases).
  std::optional<TunnelEntry> insert(std::string_view owner, std::string_view shell_id,
                                    std::string token, std::uint64_t owner_stream_id,
                                    std::uint64_t shell_stream_id);
  // The asked end's id, only when the entry exists and its token equals `token` byte for byte.
  std::optional<std::uint64_t> resolve(std::string_view owner, std::string_view shell_id,
                                       TunnelEnd end, std::string_view token) const;
  // Drops the entry of that key, returning it.
  std::optional<TunnelEntry> remove(std::string_view owner, std::string_view shell_id);
  // Drops the entry only while it still names `owner_stream_id` (a later ensure's entry stays).
  std::optional<TunnelEntry> remove_if_pair(std::string_view owner, std::string_view shell_id,
                                            std::uint64_t owner_stream_id);
  std::optional<TunnelEntry> find(std::string_view owner, std::string_view shell_id) const;

  // Whether the id is an end of a current entry.
  bool is_current(std::uint64_t stream_id) const;
  // The other end of a current entry's stream.
  std::optional<std::uint64_t> peer_of(std::uint64_t stream_id) const;

  // A stream whose sending failed: later sends to it do nothing, and its peer's receives report
  // `error` once they have taken every byte that went in. The first failure is kept.
  void mark_send_failed(std::uint64_t stream_id, std::string error);
  std::optional<std::string> send_failure(std::uint64_t stream_id) const;

  // Bytes a receive took from the network host, with the end it may have reached.
  struct Lot {
    std::vector<std::uint8_t> bytes;
    bool finished = false;
    std::optional<std::string> error;
    // The bytes counted in the network host's kept() while the lot waits here.
    std::shared_ptr<void> held;
  };
  // One end's receives hand over one reply at a time, so that a reply which cannot be written
  // whole is handed, before anything newer, to the next receive. `granted` false: another
  // receive of the end is still writing its reply, and this one answers "" and not finished.
  // Otherwise `kept` is the oldest lot a failed reply left behind (nothing: drain afresh), and
  // the caller must end its turn with end_receive.
  struct ReceiveTurn {
    bool granted = false;
    std::optional<Lot> kept;
  };
  ReceiveTurn begin_receive(std::uint64_t stream_id);

  // One end of a current entry as its connections see it: whether it is still current, whether
  // its sending failed and whether lots wait for its next receive are read without any lock, so a
  // receive that finds nothing, or a send, takes no lock another end's traffic holds. The entry's
  // going clears `current`; the outbox has the end's own lock.
  class End {
   public:
    End(std::uint64_t id, std::uint64_t peer) : id_(id), peer_(peer) {}
    std::uint64_t id() const { return id_; }
    std::uint64_t peer() const { return peer_; }
    bool current() const { return current_.load(std::memory_order_acquire); }
    bool send_failed() const { return send_failed_.load(std::memory_order_acquire); }
    bool has_kept() const { return kept_.load(std::memory_order_acquire) != 0; }

   private:
    friend class TunnelHub;
    void publish_kept() { kept_.store(box_.kept.size(), std::memory_order_release); }
    const std::uint64_t id_, peer_;
    std::atomic<bool> current_{true};
    std::atomic<bool> send_failed_{false};
    std::atomic<std::size_t> kept_{0};
    std::mutex mu_;  // after the table's mutex
    struct {
      std::deque<Lot> kept;  // oldest first
      bool busy = false;     // a receive's reply is being written
    } box_;
  };
  // The end of a current entry with that id; null when there is none.
  std::shared_ptr<End> end_of(std::uint64_t stream_id) const;
  // The same turn as above, on an end already found.
  ReceiveTurn begin_receive(End& end);
  void end_receive(End& end, std::optional<Lot> unsent);
  // Ends the turn; `unsent` is the lot of a reply that did not go out whole, kept ahead of
  // everything newer. Nothing is kept for an id that is no longer a current end.
  void end_receive(std::uint64_t stream_id, std::optional<Lot> unsent);
  // How many lots wait for the next receive of the end.
  std::size_t kept_lots(std::uint64_t stream_id) const;

  std::size_t size() const;

 private:
  void forget_pair_locked(const TunnelEntry& e);

  std::filesystem::path base_;
  mutable std::mutex mutex_;
  std::map<std::string, TunnelEntry, std::less<>> entries_;
  // The ends of current entries, by stream id.
  std::map<std::uint64_t, std::shared_ptr<End>> current_;
  std::map<std::uint64_t, std::string> send_failed_;
};

// ---- Service.

class Broker;
class NetHost;
// The network host the hub works through, asked afresh for every request; null when none.
using NetHostSource = std::function<std::shared_ptr<NetHost>()>;

// Settings of the service; the defaults are the daemon's.
struct TunnelServeOptions {
  // How long a new connection may take to send its hello.
  std::chrono::milliseconds hello_deadline{5000};
  // Pause after a transient accept failure (descriptors or memory exhausted).
  std::chrono::milliseconds accept_retry_pause{100};
  // Clients connected at once; past it accepting pauses until one leaves.
  std::size_t max_clients = pipe_client_limit();
  // How long one reply may wait for its client to take it; a receive's turn lasts no longer.
  std::chrono::milliseconds reply_deadline{10000};
  // What the pipe's frame bodies hold together, and the pace of each body.
  FrameLimits frame_limits;
  // The count those bounds apply to: made by the hub's accept loop for its connections; a
  // connection served without one counts for itself alone.
  std::shared_ptr<FrameBudget> frame_budget;
  // Left empty by the daemon. The end-to-end harness sets it to plant a fault in the hub: it sees
  // every request before it is served and may change it, or return false to have it skipped as
  // an unknown kind is (no reply).
  std::function<bool(Envelope&)> before_request;
};

// The largest number of raw bytes one receive hands over: its base64 and the envelope around it
// stay within one frame.
inline constexpr std::size_t MAX_RECV_BYTES = (MAX_FRAME_LEN - 4096) / 4 * 3;
// What one receive hands over at most. Smaller replies let a connected client decode one while
// the hub drains and encodes the next (on the hub road 256 KiB did better than 1 MiB); a client
// that wants more asks again on its connection while replies come back full.
inline constexpr std::size_t TUNNEL_RECV_CAP = 256u << 10;
static_assert(TUNNEL_RECV_CAP <= MAX_RECV_BYTES);
// The largest piece a stream keeps. A receive takes whole pieces while they fit under its cap, so
// a reply that left less room than this may have left a piece behind; one with more room did not.
inline constexpr std::size_t TUNNEL_PIECE_MAX = 64u << 10;

// Listens on the tunnel pipe and serves each connection on a thread of its own; returns only
// with the error that stopped listening or accepting (transient accept failures pause and
// accept again).
platform::IoError serve_tunnel_hub(std::string_view endpoint, std::shared_ptr<TunnelHub> hub,
                                   std::shared_ptr<Broker> broker, TunnelServeOptions options = {});
platform::IoError serve_tunnel_hub(std::string_view endpoint, std::shared_ptr<TunnelHub> hub,
                                   NetHostSource net, TunnelServeOptions options = {});
// The request loop of one connection: hello, then requests until end of input. A request that
// does not decode ends the connection with one diagnostic line.
platform::IoResult<void> serve_tunnel_connection(platform::LocalStream conn,
                                                 std::shared_ptr<TunnelHub> hub, NetHostSource net,
                                                 TunnelServeOptions options = {});

// ---- Client side.

// Connects to the tunnel pipe and sends the "brain" hello.
platform::IoResult<platform::LocalStream> connect_tunnel(std::string_view endpoint);

// How long send_tunnel_clear waits for the hub to close the connection after the clear.
inline constexpr std::chrono::milliseconds TUNNEL_CLEAR_WAIT{2000};

// Sends "tunnel_clear" {owner, shell_id} on a fresh connection, ends its writing side and waits
// (at most `wait`) for the hub to close it; the hub reads the clear before the end of input, so
// when the hub has closed, the entry is gone. Connect, hello and write failures are returned; a
// hub that does not close in time is not an error (the clear was written).
platform::IoResult<void> send_tunnel_clear(std::string_view endpoint, std::string_view owner,
                                           std::string_view shell_id,
                                           std::chrono::milliseconds wait = TUNNEL_CLEAR_WAIT);

}  // namespace qor::daemon
