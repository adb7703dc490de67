// The composed daemon's end: its pairing host stops first, so a "pair-join" that holds a broker
// thread returns at once instead of after the ceremony's bound.

#include "qor/cli/compose.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "qor/net/endpoint.hpp"
#include "qor/proto/identity.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/wait.hpp"
#include "support/e2e_harness.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qor::e2e {
namespace {

using namespace std::chrono_literals;

// A member that takes every pairing connection and never says a word.
class MuteMember final : public net::PairingServices {
 public:
  asio::awaitable<void> respond(net::ConnectionPtr conn, const net::PairingContext&) override {
    (void)co_await conn->closed();
  }
  asio::awaitable<net::PairJoinOutcome> join(net::EndpointHandle, const net::PairingContext&,
                                             std::string, std::string,
                                             std::optional<net::EndpointAddr>) override {
    co_return std::unexpected(net::PairJoinError{net::PairJoinError::Other{"mute"}});
  }
  asio::awaitable<std::optional<std::set<std::string>>> seed_proof(
      net::ConnectionPtr, net::EndpointId, net::mesh::ProofRole, std::vector<net::SubnetSeed>,
      net::MeshHooksRef, nlohmann::ordered_json) override {
    co_return std::nullopt;
  }
  void spawn_meet(net::Runtime&, net::EndpointHandle, const net::PairingContext&, net::RelaySetting,
                  bool, std::uint16_t, std::uint16_t) override {}
};

bool wait_until(const std::function<bool()>& cond) {
  return qor::testing::wait_until(cond, 20s);
}

TEST(ComposedDaemon, StoppingFreesAPairJoinBlockedOnAMemberThatNeverAnswers) {
  qor::testing::TempDir member_home;
  auto member_cfg =
      cli::loopback_net_config(identity::generate_signing_key().secret(), member_home.path());
  member_cfg.pairing = std::make_shared<MuteMember>();
  auto member = daemon::NetHost::start(std::move(member_cfg));
  ASSERT_TRUE(member) << member.error().message();

  qor::testing::TempHome home;
  auto d = start_in_process_daemon(home.path());
  ASSERT_NE(d.pairing, nullptr);
  ASSERT_TRUE(wait_until([&] { return d.pairing->running_tasks() == 1; }));  // the meet service
  // What the broker's "pair-join" handler does on its connection thread.
  auto joined = std::async(std::launch::async,
                           [host = d.broker->net_host(), at = (*member)->loopback_addr()] {
                             return host->pair_join("lab", "123456", at);
                           });
  // The join is under way: it stays so until the ceremony's bound (a minute) ends it.
  ASSERT_TRUE(wait_until([&] { return d.pairing->running_tasks() == 2; }));
  cli::stop_services(d);
  ASSERT_EQ(joined.wait_for(20s), std::future_status::ready);
  auto r = joined.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "pairing stopped");
  EXPECT_EQ(d.pairing->live_work(), 0u);
  EXPECT_EQ(d.pairing->running_tasks(), 0u);
  cli::stop_services(d);  // a second stop changes nothing
  (void)clean_up_home(home.path());
}

// The daemon waits on the watch: the first end is what it acts on, and an end that was not asked
// for is said in one line whoever waits.
TEST(NetListen, each_value_selects_its_port_mode_or_is_refused_by_name) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<cli::NetListen> want;
  };
  const Case cases[] = {
      {std::nullopt, cli::NetListen{1, 0}},
      {"loopback", cli::NetListen{1, 0}},
      {"any", cli::NetListen{0, 0}},
      {"1", cli::NetListen{2, 1}},
      {"7000", cli::NetListen{2, 7000}},
      {"65535", cli::NetListen{2, 65535}},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"99999", std::nullopt},
      {"000007000", std::nullopt},
      {"", std::nullopt},
      {"+7000", std::nullopt},
      {"-1", std::nullopt},
      {" 7000", std::nullopt},
      {"0x1b58", std::nullopt},
      {"Loopback", std::nullopt},
      {"ANY", std::nullopt},
      {"all", std::nullopt},
      {"7000\nFORGED: line", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("(unset)")));
    auto got = cli::parse_net_listen(c.value);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    // One line that names the variable and what it may be; a line feed in the value stays in it.
    EXPECT_TRUE(got.error().starts_with("QOR_NET_LISTEN=\"")) << got.error();
    EXPECT_NE(got.error().find("is not \"loopback\", \"any\" or a port from 1 to 65535"),
              std::string::npos)
        << got.error();
    EXPECT_EQ(got.error().find('\n'), std::string::npos) << got.error();
  }
}

TEST(ServiceWatch, keeps_the_first_end_and_says_each_unrequested_one_once) {
  qor::testing::DiagLines diag;
  cli::ServiceWatch watch;
  EXPECT_FALSE(watch.wait_for(10ms));
  auto waiter = std::async(std::launch::async, [&] { return watch.wait_for(20s); });
  watch.report({"broker", "Invalid argument (os error 22)", false});
  watch.report({"seed map", "stopped", true});
  auto first = waiter.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->loop, "broker");
  EXPECT_FALSE(first->requested_stop);
  EXPECT_EQ(diag.snapshot(),
            (std::vector<std::string>{"DAEMON_SERVICE_ENDED: broker accept loop ended: Invalid "
                                      "argument (os error 22)"}));
  EXPECT_EQ(watch.wait_for(0ms)->loop, "broker");
}

}  // namespace
}  // namespace qor::e2e
