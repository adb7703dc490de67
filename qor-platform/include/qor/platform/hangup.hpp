#pragma once
// Telling a service thread's waits that the client it serves has hung up. A thread that serves
// one connection watches it (HangupWatch) and names it as the client it serves (ServingClient);
// a bounded wait made on that client's behalf lists a wake-up (WakeOnHangup) and ends as soon as
// the client is gone instead of at its bound, so a closed client gives its thread, and the place
// that thread holds, back at once. A client that only ended its sending direction still reads
// our replies: it has not hung up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace qor::platform {

class LocalStream;

// Whether one connection's peer has hung up, with the wake-ups to run when it does.
class Hangup {
 public:
  // Read without a lock, so a waiter may ask while it holds the lock its wake-up takes.
  bool gone() const { return gone_.load(std::memory_order_acquire); }
  // The same, asking the socket itself when no hang-up was seen yet (the watching thread may not
  // have had its turn): before work that only the client would take.
  bool check();
  // Marks the peer gone and runs every wake-up listed (once each).
  void fire();

 private:
  friend class WakeOnHangup;
  friend class HangupWatch;
  // Lists `wake`; false (and not listed) when the peer is gone already.
  bool listen(std::uint64_t& id, std::function<void()> wake);
  void unlisten(std::uint64_t id);
  std::mutex mu_;
  std::atomic<bool> gone_{false};
  // The watched socket while its watch lives (-1 after).
  std::atomic<int> fd_{-1};
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakes_;
};

// Watches a stream's socket for its peer's hang-up, from one thread of the process that waits
// on every watched socket at once, until dropped (drop it before the stream's socket closes).
// A watch the system cannot set up reports nothing: the waits then end at their bounds.
class HangupWatch {
 public:
  explicit HangupWatch(const LocalStream& stream);
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;
  ~HangupWatch();
  const std::shared_ptr<Hangup>& hangup() const { return hangup_; }

 private:
  std::shared_ptr<Hangup> hangup_ = std::make_shared<Hangup>();
  std::uint64_t id_ = 0;
  int fd_ = -1;
};

// Starts the watching thread (and its descriptor) now rather than at the first watch: a service
// calls it as it starts, so that what the watch keeps is there before any client comes.
void prepare_hangup_watch();

// For its lifetime, names `hangup` as that of the client this thread serves.
class ServingClient {
 public:
  explicit ServingClient(std::shared_ptr<Hangup> hangup);
  ServingClient(const ServingClient&) = delete;
  ServingClient& operator=(const ServingClient&) = delete;
  ~ServingClient();

 private:
  std::shared_ptr<Hangup> previous_;
};

// The hang-up of the client this thread serves; null when it serves none.
const std::shared_ptr<Hangup>& serving_hangup();

// Whether the client this thread serves has hung up (false when it serves none): an answer that
// only that client would read need not be made.
inline bool serving_client_gone() {
  const auto& h = serving_hangup();
  return h && h->check();
}

// A wait's wake-up for the hang-up of the client this thread serves: `wake` runs once (on the
// watching thread) when that client hangs up while this lives, or at once on this thread when it
// is gone already. `wake` takes no lock that its waiter holds while this is made or dropped.
// Without a client served it does nothing, and gone() stays false.
class WakeOnHangup {
 public:
  explicit WakeOnHangup(std::function<void()> wake);
  WakeOnHangup(const WakeOnHangup&) = delete;
  WakeOnHangup& operator=(const WakeOnHangup&) = delete;
  ~WakeOnHangup();
  // Cheap enough for a wait's predicate (no system call, no lock).
  bool gone() const { return hangup_ && hangup_->gone(); }
  // Whether a client is served, so a hang-up can come at all.
  bool watching() const { return hangup_ != nullptr; }

 private:
  std::shared_ptr<Hangup> hangup_;
  std::uint64_t id_ = 0;
  bool listed_ = false;
};

}  // namespace qor::platform
