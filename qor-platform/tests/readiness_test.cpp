// The readiness set over real socket pairs: each report comes once, input that came while a
// descriptor was out is reported as soon as it is armed again, and the end of input counts.

#include "qor/platform/readiness.hpp"

#include <array>
#include <chrono>

#include <gtest/gtest.h>

#include "qor/platform/local_socket.hpp"

namespace qor::platform {
namespace {

using namespace std::chrono_literals;

TEST(ReadySet, reports_each_input_once_until_armed_again) {
  auto set = ReadySet::create();
  ASSERT_TRUE(set);
  auto a = LocalStream::pair();
  auto b = LocalStream::pair();
  ASSERT_TRUE(a && b);
  auto [ar, aw] = a->second.split();
  auto [br, bw] = b->second.split();
  int tag_a = 0, tag_b = 0;
  ASSERT_TRUE(set->add(ar->native_handle(), &tag_a));
  ASSERT_TRUE(set->add(br->native_handle(), &tag_b));
  std::array<void*, 8> tags{};
  auto n = set->wait(tags, 10ms);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "nothing came yet";

  ASSERT_TRUE(a->first.write_all(as_bytes("x")));
  n = set->wait(tags, 10s);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(tags[0], &tag_a);
  // Still unread, but reported already: not again until armed.
  ASSERT_TRUE(a->first.write_all(as_bytes("y")));
  n = set->wait(tags, 20ms);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  ASSERT_TRUE(set->rearm(ar->native_handle(), &tag_a));
  n = set->wait(tags, 10s);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(tags[0], &tag_a);

  std::array<std::uint8_t, 8> buf{};
  auto got = ar->read_now(buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 2u);
  got = ar->read_now(buf);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got) << "nothing waits: no bytes and no end";
  EXPECT_FALSE(ar->input_ready());

  // The end of input is reported and read as such.
  b->first.shutdown_write();
  n = set->wait(tags, 10s);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(tags[0], &tag_b);
  EXPECT_TRUE(br->input_ready());
  got = br->read_now(buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 0u);
  set->remove(ar->native_handle());
  set->remove(br->native_handle());
}

}  // namespace
}  // namespace qor::platform
