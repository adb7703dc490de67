// How many clients one pipe holds at once, and the pauses of a pipe's accept loop: for want of
// descriptors or memory, and while the pipe holds as many clients as it may (each one holds a
// thread). Either pause writes one line as it begins and one as accepting goes on; the clients
// that wait meanwhile stay in the listener's queue.
//
// No few processes keep the others out. Whatever one process (its pid as the connection's
// credentials give it) holds of a bounded thing is counted by `ProcessShares`, whose fair split
// is the total divided among the processes holding or asking. A pipe gives a process more than
// its split only while nobody else waits: when the pipe is full and a process under its split
// connects, the newest connection of the process holding the most is ended to make room, down to
// the split; a new connection of a process at or past its split is closed unserved while the pipe
// is full (one "<marker>_REFUSED" line per episode).

#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qor/platform/io_error.hpp"
#include "qor/platform/local_socket.hpp"

namespace qor::daemon {

// What each local process holds of one bounded thing (places, seeds, bytes), and the fair split
// of it: the total divided by the processes holding some or asking for some, rounded down, never
// under `least` (1 for places; a whole frame for frame bodies' bytes) nor over the total. Not
// locked: its owner keeps it under the lock that guards what it counts.
class ProcessShares {
 public:
  explicit ProcessShares(std::size_t total, std::size_t least = 1)
      : total_(total == 0 ? 1 : total), least_(std::clamp<std::size_t>(least, 1, total_)) {}

  std::size_t total() const { return total_; }
  // All processes hold together, and how many processes hold any.
  std::size_t held() const { return held_; }
  std::size_t processes() const { return by_process_.size(); }
  std::size_t held_by(pid_t pid) const;
  // The split while `asker` asks: it counts among the processes whether it holds any or not.
  std::size_t split_for(pid_t asker) const;
  bool under_split(pid_t asker) const { return held_by(asker) < split_for(asker); }
  // Who gives way for `asker`: the other process holding the most, while it holds more than the
  // split; of equal holders the one that took last, so that what the parties did decides and
  // never their pids. None when every other process is at or under the split.
  std::optional<pid_t> gives_way_for(pid_t asker) const;

  void take(pid_t pid, std::size_t amount = 1);
  // Gives back at most what `pid` holds.
  void give_back(pid_t pid, std::size_t amount = 1);

 private:
  struct Holder {
    std::size_t held = 0;
    std::uint64_t last_take = 0;  // when it last took, in takes counted
  };
  // Holders ordered by what they hold, then by when they last took: the last is who gives way.
  using Rank = std::pair<std::size_t, std::uint64_t>;

  std::size_t total_;
  std::size_t least_;
  std::size_t held_ = 0;
  std::uint64_t takes_ = 0;
  std::map<pid_t, Holder> by_process_;
  std::map<Rank, pid_t> ranked_;
};

// Clients one pipe holds at once unless QOR_PIPE_MAX_CLIENTS says otherwise.
inline constexpr std::size_t DEFAULT_PIPE_CLIENTS = 4096;
// QOR_PIPE_MAX_CLIENTS when it holds a number of 1 or more, else DEFAULT_PIPE_CLIENTS.
std::size_t pipe_client_limit();

// The place of one connected client; it comes back when the last copy of it ends, which is
// after the client's connection closed.
using ClientPlace = std::shared_ptr<void>;

// A client the pipe serves, with its place.
struct AcceptedClient {
  platform::LocalStream stream;
  ClientPlace place;
};

// One accept loop's bound, shares and pauses; used by that loop's thread only (places come back
// from any thread).
class AcceptPacer {
 public:
  // `marker` starts the lines: "<marker>_PAUSED", "<marker>_RESUMED", "<marker>_REFUSED".
  AcceptPacer(std::string marker, std::size_t max_clients, std::chrono::milliseconds retry_pause);

  // The next client to serve, with its place: waits while the pipe is full (a pause begins once
  // a client waits meanwhile), makes room or refuses by the share rule above, and pauses after a
  // transient accept failure. `give_up` is asked at least every retry pause while waiting; once it
  // says yes, nothing. Fails only with an accept error that ends the loop.
  platform::IoResult<std::optional<AcceptedClient>> next_client(
      platform::LocalListener& listener, const std::function<bool()>& give_up = {});
  // Clients holding a place now.
  std::size_t connected() const;
  // Places `pid` may hold while the pipe is full, with it counted among the processes.
  std::size_t share_for(pid_t pid) const;

 private:
  struct Held {
    std::uint64_t id;
    platform::StreamCloser closer;
    bool ending = false;
  };
  // A client taken from the queue that has no place yet.
  struct Waiting {
    platform::LocalStream stream;
    pid_t pid;
  };
  struct Places {
    explicit Places(std::size_t max) : shares(max) {}
    mutable std::mutex mutex;
    std::condition_variable freed;
    ProcessShares shares;                           // places held, by process
    std::map<pid_t, std::vector<Held>> by_process;  // each process's connections, oldest first
    std::size_t ending = 0;  // connections ended to make room that still hold their place
    std::uint64_t next_id = 0;
  };
  // What a client in line on a full pipe gets.
  enum class Turn {
    Refused,     // its process holds its share: it is closed unserved
    RoomComing,  // a connection ends to make room for it
    Waits,       // nobody holds more than the split: it waits for a client to leave
  };

  platform::IoResult<std::optional<platform::LocalStream>> accept_one(
      platform::LocalListener& listener);
  // Waits for a free place, at most one retry pause; false once `give_up`.
  bool wait_for_room(const std::function<bool()>& give_up);
  Turn turn_on_full_pipe(pid_t pid, std::size_t& held, std::size_t& share);
  void refuse(pid_t pid, std::size_t held, std::size_t share);
  ClientPlace take_place(pid_t pid, const platform::LocalStream& stream);
  void begin_pause(const std::string& why);
  void accepted();

  std::shared_ptr<Places> places_;
  std::string marker_;
  std::size_t max_;
  std::chrono::milliseconds retry_pause_;
  std::optional<Waiting> waiting_;
  bool pausing_ = false;
  bool refusing_ = false;
};

}  // namespace qor::daemon
