/*
 * Sends requests over a client connection to a broker that has no network host and checks the
 * exact error texts, then checks that a restart request sets a flag shared with the broker.
 */
#include <gtest/gtest.h>

#include "broker_test_support.hpp"

namespace qor::daemon {
namespace {

using namespace testsupport;

using NetRequests = BrokerTest;

struct NetCase {
  std::string kind;
  json::Value payload;
  std::string expected;
};

TEST_F(NetRequests, network_kinds_without_a_host_answer_the_disabled_texts_after_decoding) {
  const std::string long_text = "net disabled: this broker was bound without a network host";
  // Malformed addresses, such as the number 5 as responder_addr, still get the disabled text, so
  // the missing host is reported before an address is judged.
  const std::vector<NetCase> cases = {
      {"net-dial", {{"addr", "not an address"}}, long_text},
      {"net-dial", {{"addr", nullptr}, {"op_id", 3}}, long_text},
      {"net-dial-loopback", nullptr, long_text},
      {"pair-join", {{"subnet", "s"}, {"code", "123456"}, {"responder_addr", 5}}, long_text},
      {"net-stream-open", {{"conn_id", 3}}, "net disabled"},
      {"net-stream-send", {{"stream_id", 1}, {"data_b64", "YQ=="}, {"op_id", 2}}, "net disabled"},
      {"net-streams", nullptr, "net disabled"},
      {"net-stream-subscribe", {{"stream_id", 1}, {"from_seq", 0}}, "net disabled"},
      {"net-presence-subscribe", {{"from_seq", 0}}, "net disabled"},
  };
  auto c = client();
  // One connection carries all the cases, so a refusal must leave it usable for the next.
  for (const auto& req : cases)
    EXPECT_EQ(c->error_of(req.kind, req.payload), req.expected) << req.kind;
}

TEST_F(NetRequests, brain_restart_is_honored_once_a_flag_is_installed) {
  auto c = client();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(broker_->install_restart_flag(flag));
  // A second install is refused and must not displace the first flag, which the last check
  // confirms.
  EXPECT_FALSE(broker_->install_restart_flag(std::make_shared<std::atomic<bool>>(false)));
  ASSERT_TRUE(c->send("brain-restart"));
  auto r = c->next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, (json::Value{{"honored", true}}));
  // Read without waiting, so the broker must set the flag before it replies.
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(broker_->restart_flag(), flag);
}

}  // namespace
}  // namespace qor::daemon
