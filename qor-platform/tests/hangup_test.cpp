// The hang-up watch over real socket pairs: a peer that closes wakes a waiter and marks the
// client gone, one that only ends its sending direction does not, our own shutdown counts as a
// hang-up, and a thread that serves no client never sees one.

#include "qor/platform/hangup.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "qor/platform/local_socket.hpp"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;

// A wait of the kind a request handler makes, cut short by the served client's hang-up; true when
// it ended by the hang-up within `bound`.
bool wait_for_hangup(std::chrono::milliseconds bound) {
  std::mutex mu;
  std::condition_variable cv;
  WakeOnHangup wake([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  return cv.wait_for(lk, bound, [&] { return wake.gone(); });
}

TEST(Hangup, a_closed_peer_wakes_the_wait_and_a_half_closed_one_does_not) {
  struct Case {
    const char* what;
    bool close;  // the peer closes its socket, or only ends its sending direction
    bool gone;
  };
  const Case cases[] = {{"closed", true, true}, {"half-closed", false, false}};
  for (const auto& c : cases) {
    auto p = LocalStream::pair();
    ASSERT_TRUE(p);
    auto [ours, theirs] = std::move(*p);
    std::optional<LocalStream> peer(std::move(theirs));
    HangupWatch watch(ours);
    std::atomic<bool> woken{false};
    std::thread server([&, h = watch.hangup()] {
      ServingClient serving(h);
      // A bound well past the hang-up below, so only the hang-up ends the wait in time.
      woken = wait_for_hangup(c.gone ? 60s : 300ms);
    });
    if (c.close) {
      peer.reset();
    } else {
      peer->shutdown_write();
    }
    server.join();
    EXPECT_EQ(woken.load(), c.gone) << c.what;
    EXPECT_EQ(watch.hangup()->check(), c.gone) << c.what;
  }
}

TEST(Hangup, our_own_shutdown_is_a_hangup_and_a_thread_serving_no_client_sees_none) {
  auto p = LocalStream::pair();
  ASSERT_TRUE(p);
  auto [ours, theirs] = std::move(*p);
  HangupWatch watch(ours);
  ours.closer().shutdown_both();
  {
    ServingClient serving(watch.hangup());
    EXPECT_TRUE(wait_for_hangup(60s));
    EXPECT_TRUE(serving_client_gone());
  }
  // Named no more: the waits of this thread end at their bounds only.
  EXPECT_FALSE(serving_hangup());
  EXPECT_FALSE(serving_client_gone());
  EXPECT_FALSE(wait_for_hangup(50ms));
}

}  // namespace
}  // namespace qor::platform
