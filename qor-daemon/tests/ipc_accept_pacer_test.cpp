#include "qor/daemon/ipc/accept_pacer.hpp"

#include <gtest/gtest.h>

namespace qor::daemon {
namespace {

TEST(ProcessShares, the_split_counts_the_asker_and_of_equal_holders_the_last_to_take_gives_way) {
  struct Case {
    std::vector<pid_t> order;  // who took four places, in turn
    pid_t gives_way;
  } cases[] = {{{9, 5, 7, 3}, 3}, {{3, 5, 7, 9}, 9}, {{5, 9, 3, 7}, 7}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.order));
    ProcessShares s(16);
    for (pid_t pid : k.order) s.take(pid, 4);
    EXPECT_EQ(s.held(), 16u);
    EXPECT_EQ(s.processes(), 4u);
    // A holder asking is one of four; a newcomer makes five.
    EXPECT_EQ(s.split_for(k.order[0]), 4u);
    EXPECT_EQ(s.split_for(11), 3u);
    EXPECT_FALSE(s.under_split(k.order[0]));
    EXPECT_TRUE(s.under_split(11));
    // At its quarter, each is past the newcomer's split of three: the last to take gives way.
    EXPECT_FALSE(s.gives_way_for(k.order[0]));
    EXPECT_EQ(s.gives_way_for(11), k.gives_way);
    // One that takes again holds the most; once down to the split nobody gives way.
    s.take(k.order[0]);
    EXPECT_EQ(s.gives_way_for(11), k.order[0]);
    for (pid_t pid : k.order) s.give_back(pid, 1);
    s.give_back(k.order[0], 1);
    EXPECT_EQ(s.held(), 12u);
    EXPECT_FALSE(s.gives_way_for(11));
  }
}

TEST(ProcessShares, the_split_is_at_least_one_and_a_give_back_takes_at_most_what_is_held) {
  ProcessShares s(2);
  s.take(1);
  s.take(2);
  EXPECT_EQ(s.split_for(3), 1u);
  EXPECT_FALSE(s.gives_way_for(3));
  s.give_back(1, 5);
  EXPECT_EQ(s.held_by(1), 0u);
  EXPECT_EQ(s.held(), 1u);
  EXPECT_EQ(s.processes(), 1u);
  s.give_back(7);
  EXPECT_EQ(s.held(), 1u);
}

TEST(ProcessShares, a_floor_holds_the_split_up_but_never_past_the_total) {
  struct Case {
    std::size_t total, least, holders, split;
  } cases[] = {
      {64, 16, 1, 32},  // two processes with the asker: half each
      {64, 16, 7, 16},  // eight: 8 each by division, held up to the floor
      {8, 16, 3, 8},    // a floor past the total gives the total
      {64, 0, 127, 1},  // places: never none
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.total << " / " << k.holders + 1 << " >= " << k.least);
    ProcessShares s(k.total, k.least);
    for (std::size_t i = 0; i < k.holders; ++i) s.take(static_cast<pid_t>(100 + i));
    EXPECT_EQ(s.split_for(1), k.split);
  }
}

}  // namespace
}  // namespace qor::daemon
