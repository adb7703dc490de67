// The seed map service: one Seed per parent process id, deposited with "seed_put" and collected
// once with "seed_take" over the home's seed pipe. The same pipe answers "ping" with "pong",
// which is how clients tell whether a daemon runs for this home, and stops on "stop".

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/daemon/ipc/accept_pacer.hpp"
#include "qor/daemon/ipc/frame.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/proto/record.hpp"
#include "qor/store/seed.hpp"

namespace qor::daemon {

// A parent process's seed, as the home store describes it.
using Seed = store::Seed;

// The payload of "seed_take".
struct TakeReq {
  std::uint32_t parent_pid = 0;
};

// The payload of "seed_result": `seed` is left out when there is none.
struct SeedResult {
  std::optional<Seed> seed;
};

// What any client may make the map keep: entries, bytes in all, bytes of one value (a seed's
// JSON text). Anyone on the pipe can put, and nothing expires, so each is bounded.
struct SeedMapLimits {
  std::size_t max_entries = 4096;
  std::size_t max_total_bytes = 16u << 20;
  std::size_t max_value_bytes = 64u << 10;
};

// The map itself, shared by the server thread and every connection thread. Each seed counts for
// the process that put it (its owner, the pid the putting connection's credentials give, which it
// stays after the connection closed): a process may hold more than its fair split of the entries
// or bytes (the limit divided by the processes holding seeds or putting one, at least 1) only
// while nobody else needs room. When a put of a process under its split does not fit, the oldest
// seeds of the process holding the most make room for it, down to the split and no further (of
// equal holders, the one that put last gives way), but only when they can: a put they would not
// make room for is refused with every seed left in place. A put of a process at or past its split
// is refused while the map is full.
class SeedMap {
 public:
  explicit SeedMap(SeedMapLimits limits = {})
      : limits_(limits), entries_held_(limits.max_entries), bytes_held_(limits.max_total_bytes) {}
  // Stores the seed under its parent pid, replacing one stored before, for `owner`. Refused,
  // with the reason and nothing changed, when the value, the entry count or the total would
  // pass a limit that the share rule cannot make room under.
  std::expected<void, std::string> put(Seed seed, pid_t owner = 0);
  // Removes and returns the seed of `parent_pid`.
  std::optional<Seed> take(std::uint32_t parent_pid);

  std::size_t size() const;
  std::size_t total_bytes() const;

 private:
  struct Stored {
    Seed seed;
    std::size_t bytes = 0;
    pid_t owner = 0;
    std::uint64_t order = 0;
  };
  using Slot = std::map<std::uint32_t, Stored>::iterator;
  // The seeds whose eviction makes room for a put of `bytes` by `owner` (in place of `replaced`,
  // if any), oldest first of the processes past their split; none when it fits as it is,
  // nothing when even evicting every seed the share rule allows would not make room
  // (`for_entries` then says whether the entries or the bytes are short).
  std::optional<std::vector<Slot>> evictions_for(pid_t owner, std::size_t bytes,
                                                 std::optional<Slot> replaced, bool& for_entries);
  void forget(Slot it);

  SeedMapLimits limits_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Stored> seeds_;
  ProcessShares entries_held_, bytes_held_;
  std::size_t total_bytes_ = 0;
  std::uint64_t next_order_ = 0;
};

// Settings of the service; the defaults are the daemon's.
struct SeedServeOptions {
  // How long a new connection may take to send its hello.
  std::chrono::milliseconds hello_deadline{10000};
  // Pause after a transient accept failure (descriptors or memory exhausted).
  std::chrono::milliseconds accept_retry_pause{100};
  // Clients connected at once; past it accepting pauses until one leaves.
  std::size_t max_clients = pipe_client_limit();
};

Envelope seed_result_envelope(std::optional<Seed> seed);

// Listens on `endpoint` and serves until a "stop"; returns the error of listening or of a
// failed accept that is not transient (running out of descriptors or memory pauses the loop,
// with one SEED_ACCEPT_PAUSED line per episode, and accepting goes on). Blocks the calling
// thread. After a stop the socket is gone, so later connects fail.
platform::IoResult<void> serve_seed_map(std::string_view endpoint, std::shared_ptr<SeedMap> map,
                                        SeedServeOptions options = {});

// Serves one connection to its end: hello first (within the hello deadline), then requests.
// Unknown kinds are ignored; a payload that does not decode, a refused put (one SEED_PUT_REFUSED
// line) or a reply that cannot be written ends the connection.
platform::IoResult<void> handle_seed_client(platform::LocalStream conn,
                                            std::shared_ptr<SeedMap> map,
                                            std::shared_ptr<std::atomic<bool>> stop,
                                            std::string endpoint, SeedServeOptions options = {});

// Connects and sends the "brain" hello.
platform::IoResult<platform::LocalStream> connect_seed_client(std::string_view endpoint);
// How long one ping may take when no bound is given: a daemon that accepts and never answers
// must not hold its caller.
inline constexpr std::chrono::milliseconds SEED_PING_TIMEOUT{1000};

// Success when a seed service answers "pong" on `endpoint`; "expected pong" for another answer.
// Bounded by SEED_PING_TIMEOUT.
platform::IoResult<void> ping_seed(std::string_view endpoint);
// The same within `timeout` in all (connect, hello, ping and the reply): a server that is slower
// fails with IoKind::TimedOut.
platform::IoResult<void> ping_seed_within(std::string_view endpoint,
                                          std::chrono::milliseconds timeout);

}  // namespace qor::daemon

namespace qor::json {
template <>
struct Record<qor::daemon::TakeReq> {
  static constexpr auto desc = record<qor::daemon::TakeReq>(
      "TakeReq", field("parent_pid", &qor::daemon::TakeReq::parent_pid));
};
template <>
struct Record<qor::daemon::SeedResult> {
  static constexpr auto desc = record<qor::daemon::SeedResult>(
      "SeedResult", field("seed", &qor::daemon::SeedResult::seed).omit_if_none());
};
}  // namespace qor::json
