/*
 * Parses JSON text into a Seed and writes it back, to pin how strict the reading is and what the
 * written text looks like.
 */
#include "qor/store/seed.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

namespace qor::store {
namespace {

using test::v;

TEST(Seed, reads_the_full_u32_range_only) {
  auto max =
      json::from_value<Seed>(v(R"({"parent_pid":4294967295,"session_id":"s","created":"c"})"));
  ASSERT_TRUE(max) << max.error();
  EXPECT_EQ(max->parent_pid, 4294967295u);
  // 4294967296 is one past the largest u32. The rest show that only an unsigned integer literal is
  // taken: -0 and 7.0 fail although their values would fit.
  for (const char* pid : {"4294967296", "-1", "-0", "-0.0", "7.0", "\"7\"", "null"}) {
    std::string text =
        std::string(R"({"parent_pid":)") + pid + R"(,"session_id":"s","created":"c"})";
    EXPECT_FALSE(json::from_value<Seed>(v(text.c_str()))) << pid;
  }
  EXPECT_EQ(json::from_value<Seed>(v(R"({"session_id":"s","created":"c"})")).error(),
            "missing field `parent_pid`");
  EXPECT_FALSE(
      json::from_value<Seed>(v(R"({"parent_pid":1,"session_id":"s","cwd":5,"created":"c"})")));
}

TEST(Seed, writes_keys_in_order_without_an_absent_cwd_or_extra_keys) {
  auto s = json::from_value<Seed>(
      v(R"({"extra":1,"created":"","cwd":null,"session_id":"","parent_pid":3})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(json::to_text(*s), R"({"parent_pid":3,"session_id":"","created":""})");
  // A null cwd was read as absent and left out, while empty strings were kept; once set, cwd is
  // written between session_id and created.
  s->cwd = "/w";
  EXPECT_EQ(json::to_text(*s), R"({"parent_pid":3,"session_id":"","cwd":"/w","created":""})");
}

}  // namespace
}  // namespace qor::store
