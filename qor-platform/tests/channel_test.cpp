#include "qor/platform/channel.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qor::platform {
namespace {

using namespace std::chrono_literals;

TEST(Channel, bounded_channel_refuses_when_full_and_keeps_order) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Ok);
  EXPECT_EQ(tx.try_send(2), SendResult::Ok);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(tx.try_send(4), SendResult::Ok);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, closes_for_the_receiver_when_the_last_sender_goes_after_draining) {
  auto [tx, rx] = make_channel<std::string>(UNBOUNDED);
  Sender<std::string> copy = tx;
  EXPECT_EQ(tx.try_send("a"), SendResult::Ok);
  tx.reset();
  std::optional<std::string> got;
  EXPECT_EQ(rx.recv_for(10ms, got), RecvStatus::Ok);
  EXPECT_EQ(got, "a");
  EXPECT_EQ(rx.recv_for(10ms, got), RecvStatus::TimedOut) << "a copy still holds it open";
  std::thread later([c = std::move(copy)]() mutable {
    std::this_thread::sleep_for(20ms);
    c.reset();
  });
  EXPECT_EQ(rx.recv(), std::nullopt);
  later.join();
  EXPECT_EQ(rx.recv_for(10ms, got), RecvStatus::Closed);
}

TEST(Channel, timed_send_waits_for_room_and_keeps_its_item_when_none_comes) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::string item = "second";
  ASSERT_EQ(tx.try_send("first"), SendResult::Ok);
  EXPECT_EQ(tx.send_for(item, 20ms), SendResult::Full);
  EXPECT_EQ(item, "second") << "a refused item is left to the caller";
  // The receiver takes one: the waiting sender gets in, in order.
  std::thread taker([&rx] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rx.recv(), "first");
  });
  EXPECT_EQ(tx.send_for(item, std::chrono::seconds(20)), SendResult::Ok);
  taker.join();
  EXPECT_EQ(rx.recv(), "second");
  // A receiver that closes wakes a sender waiting for room.
  ASSERT_EQ(tx.try_send("fill"), SendResult::Ok);
  std::thread closer([&rx] {
    std::this_thread::sleep_for(50ms);
    rx.close();
  });
  std::string last = "last";
  EXPECT_EQ(tx.send_for(last, std::chrono::seconds(20)), SendResult::Closed);
  closer.join();
  EXPECT_EQ(last, "last");
}

TEST(Channel, closed_receiver_refuses_new_items_but_gives_queued_ones) {
  auto [tx, rx] = make_channel<int>(UNBOUNDED);
  EXPECT_EQ(tx.try_send(1), SendResult::Ok);
  rx.close();
  EXPECT_EQ(tx.try_send(2), SendResult::Closed);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  {
    auto [tx2, rx2] = make_channel<int>(1);
    auto gone = std::move(rx2);
    (void)gone;
    Sender<int> keep = tx2;
    { Receiver<int> drop = std::move(gone); }
    EXPECT_EQ(keep.try_send(1), SendResult::Closed) << "a released receiver closes the channel";
  }
}

TEST(Channel, a_wake_reaches_a_waiting_receiver_only_with_items_and_loses_none) {
  // A wake with nothing queued leaves the receiver waiting: the next item still reaches it.
  {
    auto [tx, rx] = make_channel<int>(UNBOUNDED);
    std::atomic<int> got{-1};
    std::thread receiver([&, r = std::move(rx)]() mutable { got = r.recv().value_or(-2); });
    tx.wake();
    tx.wake();
    ASSERT_EQ(tx.try_send_unwoken(7), SendResult::Ok);
    tx.wake();
    receiver.join();
    EXPECT_EQ(got.load(), 7);
  }
  // Items sent unwoken, each followed by a wake, racing a receiver that waits between them: every
  // item arrives, in order (a wake lost to the race would leave the receiver waiting for ever,
  // and the bounded wait below would fail).
  constexpr int ITEMS = 20000;
  auto [tx, rx] = make_channel<int>(UNBOUNDED);
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  std::thread receiver([&, r = std::move(rx)]() mutable {
    for (int i = 0; i < ITEMS; ++i) {
      auto item = r.recv();
      if (!item) return;
      if (*item != i) in_order = false;
      ++received;
    }
  });
  for (int i = 0; i < ITEMS; ++i) {
    ASSERT_EQ(tx.try_send_unwoken(i), SendResult::Ok);
    tx.wake();
    if (i % 64 == 0) std::this_thread::yield();
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (received.load() < ITEMS && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  const int all = received.load();
  // A receiver still waiting is let go by the channel's close.
  tx.reset();
  receiver.join();
  EXPECT_EQ(all, ITEMS);
  EXPECT_TRUE(in_order.load());
}

}  // namespace
}  // namespace qor::platform
