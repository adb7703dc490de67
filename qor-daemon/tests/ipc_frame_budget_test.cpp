// A pipe's frame-body count: the total, each process's split, the bodies that never wait, the
// bounded wait for room and the process past its split that gives way.

#include "qor/daemon/ipc/frame_budget.hpp"

#include <poll.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "qor/testing/capture.hpp"

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t MIB = 1u << 20;

// A connected pair: the room's end, and the client's end that sees the room's connection end.
struct Conn {
  platform::LocalStream server;
  platform::LocalStream client;
  static Conn make() {
    auto p = platform::LocalStream::pair();
    if (!p) throw std::runtime_error("pair");
    return Conn{std::move(p->first), std::move(p->second)};
  }
  // Whether the room's side ended the connection (end of input at the client, bounded).
  bool ended() {
    pollfd p{client.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    std::uint8_t b[1];
    auto r = client.read_some(b);
    return !r || *r == 0;
  }
  // The same without waiting.
  bool ended_now() {
    pollfd p{client.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

FrameLimits limits(std::size_t total, std::chrono::milliseconds room_wait = 200ms) {
  FrameLimits l;
  l.total = total;
  l.room_wait = room_wait;
  return l;
}

std::size_t count_refused(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with("TEST_FRAME_REFUSED: ");
  return n;
}

TEST(FrameBudget, defaults_and_the_setting) {
  EXPECT_EQ(DEFAULT_PIPE_FRAME_BYTES, 256 * MIB);
  EXPECT_EQ(FrameLimits{}.body_time(0), 10s);
  EXPECT_EQ(FrameLimits{}.body_time(1), 11s);
  EXPECT_EQ(FrameLimits{}.body_time(16 * MIB), 26s);
  EXPECT_EQ(FrameLimits{}.room_wait, 10s);
}

// Table: the split of a process while others hold, never below one whole frame's worth.
TEST(FrameBudget, a_process_holds_at_most_the_total_divided_among_the_holders) {
  struct Case {
    std::size_t total;
    int others;
    std::size_t split;
  } cases[] = {
      {256 * MIB, 0, 256 * MIB}, {256 * MIB, 1, 128 * MIB}, {256 * MIB, 3, 64 * MIB},
      {256 * MIB, 15, 16 * MIB}, {256 * MIB, 40, 16 * MIB}, {8 * MIB, 3, 8 * MIB},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<FrameBudget>(limits(c.total));
    std::vector<Conn> conns;
    std::vector<std::unique_ptr<FrameRoom>> rooms;
    for (int i = 0; i < c.others; ++i) {
      conns.push_back(Conn::make());
      rooms.push_back(std::make_unique<FrameRoom>(budget, conns.back().server, "TEST", 100 + i));
      ASSERT_TRUE(rooms.back()->cover(FRAME_FREE_BELOW + 1));
    }
    EXPECT_EQ(budget->share_of(1), c.split) << c.total << " " << c.others;
  }
}

TEST(FrameBudget, a_small_body_never_waits_and_holds_nothing) {
  auto budget = std::make_shared<FrameBudget>(limits(16 * MIB, 0ms));
  auto a = Conn::make(), b = Conn::make();
  FrameRoom big(budget, a.server, "TEST", 1), small(budget, b.server, "TEST", 1);
  ASSERT_TRUE(big.cover(16 * MIB));
  EXPECT_TRUE(small.cover(FRAME_FREE_BELOW));
  EXPECT_EQ(small.charged(), 0u);
  EXPECT_EQ(budget->used(), 16 * MIB);
}

// Within its own split but with the pipe full: nothing gives way, the wait is bounded, one line
// says why, and the charge of a room that lets go comes back.
TEST(FrameBudget, a_body_without_room_waits_at_most_its_bound_then_is_refused_with_one_line) {
  auto budget = std::make_shared<FrameBudget>(limits(32 * MIB));
  auto a = Conn::make(), b = Conn::make(), c = Conn::make();
  auto first = std::make_unique<FrameRoom>(budget, a.server, "TEST", 1);
  FrameRoom second(budget, b.server, "TEST", 1), third(budget, c.server, "TEST", 1);
  ASSERT_TRUE(first->cover(16 * MIB));
  ASSERT_TRUE(second.cover(16 * MIB));
  qor::testing::DiagLines diag;
  EXPECT_FALSE(third.cover(1 * MIB));
  EXPECT_EQ(count_refused(diag.snapshot()), 1u);
  EXPECT_EQ(budget->used(), 32 * MIB);
  EXPECT_EQ(budget->peak(), 32 * MIB);
  first.reset();
  EXPECT_EQ(budget->used(), 16 * MIB);
  EXPECT_TRUE(third.cover(1 * MIB));
}

// One process filled the pipe alone; a second one that waits within its split has the first's
// newest growing body ended, and takes the room that leaves.
TEST(FrameBudget, a_process_past_its_split_gives_way_to_one_that_waits) {
  auto budget = std::make_shared<FrameBudget>(limits(64 * MIB, 10s));
  std::vector<Conn> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(Conn::make());
  std::vector<std::unique_ptr<FrameRoom>> hog;
  for (int i = 0; i < 4; ++i) {
    hog.push_back(std::make_unique<FrameRoom>(budget, conns[i].server, "TEST", 1));
    ASSERT_TRUE(hog.back()->cover(16 * MIB));
  }
  qor::testing::DiagLines diag;
  FrameRoom newcomer(budget, conns[4].server, "TEST", 2);
  std::atomic<bool> covered = false;
  std::thread waiter([&] { covered = newcomer.cover(4 * MIB); });
  // The hog's newest connection is ended; its thread lets go of its buffer as it leaves.
  EXPECT_TRUE(conns[3].ended());
  EXPECT_FALSE(conns[2].ended_now());
  hog[3]->settle(0);
  waiter.join();
  EXPECT_TRUE(covered);
  EXPECT_EQ(budget->held_by(2), 4 * MIB);
  EXPECT_LE(budget->peak(), 64 * MIB);
  EXPECT_EQ(count_refused(diag.snapshot()), 1u);
}

// A client gone while its body waits ends the wait at once, without a line.
TEST(FrameBudget, a_wait_ends_when_its_client_closes) {
  auto budget = std::make_shared<FrameBudget>(limits(16 * MIB, 60s));
  auto a = Conn::make(), b = Conn::make();
  FrameRoom holder(budget, a.server, "TEST", 1), waiting(budget, b.server, "TEST", 1);
  ASSERT_TRUE(holder.cover(16 * MIB));
  qor::testing::DiagLines diag;
  std::atomic<bool> covered = true;
  std::thread waiter([&] { covered = waiting.cover(1 * MIB); });
  { auto gone = std::move(b.client); }
  waiter.join();
  EXPECT_FALSE(covered);
  EXPECT_EQ(count_refused(diag.snapshot()), 0u);
}

}  // namespace
}  // namespace qor::daemon
