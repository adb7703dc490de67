#include "qor/platform/channel.hpp"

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

}  // namespace
}  // namespace qor::platform
