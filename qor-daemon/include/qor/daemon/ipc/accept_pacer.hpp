// How many clients one pipe holds at once, and the pauses of a pipe's accept loop: for want of
// descriptors or memory, and while the pipe holds as many clients as it may (each one holds a
// thread). Either pause writes one line as it begins and one as accepting goes on; the clients
// that wait meanwhile stay in the listener's queue.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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

// One accept loop's bound and pauses; used by that loop's thread only (places come back from
// any thread).
class AcceptPacer {
 public:
  // `marker` starts the lines: "<marker>_PAUSED", "<marker>_RESUMED".
  AcceptPacer(std::string marker, std::size_t max_clients, std::chrono::milliseconds retry_pause);

  // Waits until the pipe has room for one more client: its place. A pause begins once a client
  // waits on `listener` meanwhile. `give_up` is asked at least every retry pause while waiting;
  // once it says yes, nothing (an empty place).
  ClientPlace wait_for_place(const platform::LocalListener& listener,
                             const std::function<bool()>& give_up = {});
  // After a failed accept: false when the failure ends the loop, else true after one pause.
  bool pause_after(const platform::IoError& e);
  // After an accept that succeeded: a pause ends, unless the pipe is still full.
  void accepted();
  // Clients holding a place now.
  std::size_t connected() const;

 private:
  struct Places {
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::size_t used = 0;
  };
  void begin_pause(const std::string& why);

  std::shared_ptr<Places> places_ = std::make_shared<Places>();
  std::string marker_;
  std::size_t max_;
  std::chrono::milliseconds retry_pause_;
  bool pausing_ = false;
};

}  // namespace qor::daemon
