// How many clients one pipe holds at once, and the pauses of a pipe's accept loop: for want of
// descriptors or memory, and while the pipe holds as many clients as it may (each one holds a
// thread). Either pause writes one line as it begins and one as accepting goes on; the clients
// that wait meanwhile stay in the listener's queue.
//
// No one process keeps the others out: a process (its pid as the connection's credentials give
// it) may hold more than a quarter of the places only while nobody else waits. When the pipe is
// full and another process connects, the newest connection of the process holding the most is
// ended to make room; a new connection of a process already past its quarter is refused while
// the pipe is full (one "<marker>_REFUSED" line per episode).

#pragma once

#include <sys/types.h>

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
  // a client waits meanwhile), makes room by the share rule above, and pauses after a transient
  // accept failure. `give_up` is asked at least every retry pause while waiting; once it says
  // yes, nothing. Fails only with an accept error that ends the loop.
  platform::IoResult<std::optional<AcceptedClient>> next_client(
      platform::LocalListener& listener, const std::function<bool()>& give_up = {});
  // Clients holding a place now.
  std::size_t connected() const;
  // Places one process may hold while others wait.
  std::size_t share() const { return max_ / 4 == 0 ? 1 : max_ / 4; }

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
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::size_t used = 0;
    std::map<pid_t, std::vector<Held>> by_process;
    std::uint64_t next_id = 0;
  };

  platform::IoResult<std::optional<platform::LocalStream>> accept_one(
      platform::LocalListener& listener);
  // Waits for a free place (`until_room`), or at most one retry pause; false once `give_up`.
  bool wait_for_room(const std::function<bool()>& give_up, bool until_room);
  bool make_room_for(pid_t pid);
  void refuse(pid_t pid, std::size_t held);
  void look_past(platform::LocalListener& listener, std::size_t held);
  ClientPlace take_place(pid_t pid, const platform::LocalStream& stream);
  void begin_pause(const std::string& why);
  void accepted();
  std::size_t held_by(pid_t pid) const;

  std::shared_ptr<Places> places_ = std::make_shared<Places>();
  std::string marker_;
  std::size_t max_;
  std::chrono::milliseconds retry_pause_;
  std::optional<Waiting> waiting_;
  bool pausing_ = false;
  bool refusing_ = false;
};

}  // namespace qor::daemon
