// How subscribed clients are fed: one forwarder thread per client connection whatever the number
// of its stream and presence subscriptions, the cap on subscriptions per connection, and the
// thread's end once the client lets go of everything.

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "nethost_test_support.hpp"

namespace qor::daemon {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Both ends of `pairs` loopback pairs, locally initiated end first.
std::vector<std::uint64_t> pair_ends(NetHost& h, std::size_t pairs) {
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < pairs; ++i) {
    auto p = h.open_loopback_pair();
    if (!p) throw std::runtime_error(p.error().message());
    ids.push_back(p->local);
    ids.push_back(p->peer);
  }
  return ids;
}

TEST(NetHostStreamFeeds, a_client_following_many_streams_and_presence_costs_one_thread) {
  auto h = start_host();
  auto ids = pair_ends(*h, 100);
  Client busy, other;
  // Settle whatever earlier work left behind before the baseline is taken.
  std::this_thread::sleep_for(50ms);
  const std::size_t baseline = process_threads();
  for (auto id : ids) ASSERT_TRUE(h->subscribe_stream(id, busy.writer, 0).has_value());
  ASSERT_TRUE(h->subscribe_presence(busy.writer, 0).has_value());
  EXPECT_EQ(h->feed_threads(), 1u);
  EXPECT_LE(process_threads(), baseline + 1);

  // Every stream still reaches the client, and presence too.
  const Bytes msg{7, 8, 9};
  for (std::size_t i = 0; i < ids.size(); i += 2) {
    ASSERT_TRUE(h->send_stream(ids[i], msg, false).has_value());  // arrives at ids[i + 1]
    ASSERT_TRUE(h->send_stream(ids[i + 1], msg, true).has_value());
  }
  h->record_presence_event(PRESENCE_CONNECTED, 5, std::string(64, 'c'));
  // Feeds take turns: the presence event may come before, among or after the streams' frames.
  ASSERT_TRUE(busy.wait_for([&](const auto& f) {
    std::size_t eofs = 0, presence = 0;
    for (auto& e : f) {
      eofs += e.kind == "net-stream-eof";
      presence += e.kind == "net-presence-event";
    }
    return eofs >= ids.size() / 2 && presence >= 1;
  }));
  auto frames = busy.frames();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = received(frames, ids[i]);
    EXPECT_EQ(r.bytes, msg) << ids[i];
    EXPECT_FALSE(r.gap_or_repeat);
    EXPECT_EQ(r.eof, i % 2 == 0) << ids[i];  // the locally initiated ends were finished
  }
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                          [](auto& e) { return e.kind == "net-presence-event"; }),
            1);

  // A second client connection has a thread of its own.
  ASSERT_TRUE(h->subscribe_stream(ids[0], other.writer, 0).has_value());
  EXPECT_EQ(h->feed_threads(), 2u);
  // Once the first lets go of everything its thread ends.
  for (auto id : ids) h->unsubscribe_stream(id, busy.writer);
  h->unsubscribe_presence(busy.writer);
  EXPECT_TRUE(wait_until([&] { return h->feed_threads() == 1; }));
  EXPECT_TRUE(wait_until([&] { return process_threads() <= baseline + 1; }));
}

TEST(NetHostStreamFeeds, the_1025th_subscription_on_one_connection_is_refused) {
  auto h = start_host();
  auto ids = pair_ends(*h, 513);  // 1026 streams
  Client full, other;
  // Presence counts as one of them.
  ASSERT_TRUE(h->subscribe_presence(full.writer, 0).has_value());
  for (std::size_t i = 0; i < 1024u - 1; ++i) {
    ASSERT_TRUE(h->subscribe_stream(ids[i], full.writer, 0).has_value()) << i;
  }
  const std::string text = "too many subscriptions on this connection (limit 1024)";
  auto refused = h->subscribe_stream(ids[1023], full.writer, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), text);
  // The refused stream has no subscriber: another connection takes it.
  ASSERT_TRUE(h->subscribe_stream(ids[1023], other.writer, 0).has_value());
  // Subscribing again to what the connection already follows replaces, it does not add.
  EXPECT_TRUE(h->subscribe_stream(ids[5], full.writer, 3).has_value());
  EXPECT_TRUE(h->subscribe_presence(full.writer, 0).has_value());
  auto taken = h->subscribe_presence(other.writer, 0);  // other holds one: room left
  EXPECT_TRUE(taken.has_value());
  // The full connection lost presence to `other`: that frees one place.
  EXPECT_TRUE(h->subscribe_stream(ids[1024], full.writer, 0).has_value());
  auto again = h->subscribe_stream(ids[1025], full.writer, 0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), text);
  h->unsubscribe_stream(ids[0], full.writer);
  EXPECT_TRUE(h->subscribe_stream(ids[1025], full.writer, 0).has_value());
  EXPECT_EQ(h->feed_threads(), 2u);
}

}  // namespace
}  // namespace qor::daemon
