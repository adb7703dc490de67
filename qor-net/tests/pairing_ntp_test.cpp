#include "qor/net/pairing/ntp.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <thread>

#include "qor/net/pairing/ntp_async.hpp"
#include "qor/platform/diag.hpp"
#include "qor/testing/temp.hpp"
#include "support/fake_sntp.hpp"
#include "support/memory_stream.hpp"

namespace qor::net::pairing {
namespace {

using qor::testing::ScopedEnv;
using testing::FakeSntpServer;
using namespace std::chrono_literals;

// Every test here keeps the clock away from the default public servers: the variable is always
// "off" or a fake server on 127.0.0.1.
class CeremonyClockTest : public ::testing::Test {
 protected:
  void SetUp() override { set_ntp_enabled(true); }
  void TearDown() override { set_ntp_enabled(true); }
  ScopedEnv env_{std::string(NTP_SERVER_ENV), "off"};
};

// Collects diagnostic lines for the test's lifetime.
class DiagCapture {
 public:
  DiagCapture() {
    previous_ = platform::set_diag_sink([this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    });
  }
  ~DiagCapture() { platform::set_diag_sink(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  platform::DiagSink previous_;
};

ByteString reply_with_transmit(std::size_t len, std::uint32_t secs) {
  ByteString r(len, 0);
  for (int i = 0; i < 4 && 40 + i < static_cast<int>(len); ++i)
    r[40 + i] = static_cast<std::uint8_t>(secs >> (24 - 8 * i));
  return r;
}

TEST(SntpReply, ParsesOnlyTheTransmitSecondsOfLongEnoughReplies) {
  const std::uint32_t y2023 = static_cast<std::uint32_t>(1700000000 + NTP_UNIX_EPOCH_DELTA);
  EXPECT_EQ(parse_sntp_reply(reply_with_transmit(48, y2023)), 1700000000u);
  EXPECT_EQ(parse_sntp_reply(reply_with_transmit(44, y2023)), 1700000000u);
  EXPECT_EQ(parse_sntp_reply(reply_with_transmit(43, y2023)), std::nullopt);
  EXPECT_EQ(parse_sntp_reply(reply_with_transmit(48, 0)), std::nullopt);
  EXPECT_EQ(parse_sntp_reply(reply_with_transmit(48, NTP_UNIX_EPOCH_DELTA - 1)), std::nullopt);
  EXPECT_EQ(parse_sntp_reply(reply_with_transmit(48, NTP_UNIX_EPOCH_DELTA)), 0u);
  EXPECT_EQ(parse_sntp_reply({}), std::nullopt);
}

TEST_F(CeremonyClockTest, ProbeReadsTheOffsetOfTheConfiguredServer) {
  for (std::int64_t offset : {100, -100}) {
    FakeSntpServer server({.offset_secs = offset});
    ScopedEnv env(std::string(NTP_SERVER_ENV), server.address());
    const auto probed = probe_ntp_offset();
    ASSERT_TRUE(probed.has_value());
    // The reply and the system-time read may straddle a second boundary.
    EXPECT_NEAR(static_cast<double>(*probed), static_cast<double>(offset), 1.0);
    EXPECT_EQ(server.requests(), 1);
  }
}

// An IPv4 server, the usual case: the request is the 48-byte client request (first byte 0x23,
// the rest zero) from an IPv4 socket on a port the system chose, and the answer is the reply's
// transmit time, through the query and through the configured-server probe.
TEST_F(CeremonyClockTest, AnIpv4ServerIsAskedFromAnIpv4SocketOnASystemChosenPort) {
  FakeSntpServer server({.offset_secs = 250});
  ASSERT_EQ(server.address().rfind("127.0.0.1:", 0), 0u);
  const auto answer = sntp_query(server.address(), 1500ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NEAR(static_cast<double>(*answer), static_cast<double>(system_unix_secs() + 250), 1.0);
  const auto req = server.last_request();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->family, AF_INET);
  EXPECT_EQ(req->host, "127.0.0.1");
  EXPECT_NE(req->port, 0);
  EXPECT_NE(req->port, server.port());
  std::vector<std::uint8_t> want(48, 0);
  want[0] = 0x23;
  EXPECT_EQ(req->bytes, want);

  ScopedEnv env(std::string(NTP_SERVER_ENV), server.address());
  const auto probed = probe_ntp_offset();
  ASSERT_TRUE(probed.has_value());
  EXPECT_NEAR(static_cast<double>(*probed), 250.0, 1.0);
  EXPECT_EQ(server.requests(), 2);
  ASSERT_TRUE(server.last_request().has_value());
  EXPECT_EQ(server.last_request()->family, AF_INET);
}

TEST_F(CeremonyClockTest, AnIpv6ServerIsAskedFromASocketOfItsFamily) {
  std::optional<FakeSntpServer> server;
  try {
    server.emplace(FakeSntpServer::Behaviour{.offset_secs = 300, .ipv6 = true});
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "this host cannot bind ::1";
  }
  ASSERT_EQ(server->address().rfind("[::1]:", 0), 0u);
  const auto answer = sntp_query(server->address(), 1500ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NEAR(static_cast<double>(*answer), static_cast<double>(system_unix_secs() + 300), 1.0);
  // Through the configured-server path too, spoofed packets from another port still dropped.
  FakeSntpServer spoofed({.offset_secs = -300, .spoof_first = true, .ipv6 = true});
  ScopedEnv env(std::string(NTP_SERVER_ENV), spoofed.address());
  const auto probed = probe_ntp_offset();
  ASSERT_TRUE(probed.has_value());
  EXPECT_NEAR(static_cast<double>(*probed), -300.0, 1.0);
  EXPECT_EQ(spoofed.requests(), 1);
}

TEST_F(CeremonyClockTest, OnlyTheAskedServersServerModeReplyCounts) {
  // A reply from another port of the same host is dropped, and a client-mode packet from the
  // server itself is skipped; the real reply still arrives.
  FakeSntpServer spoofed({.offset_secs = 100, .spoof_first = true, .client_mode_first = true});
  const auto answer = sntp_query(spoofed.address(), 1500ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NEAR(static_cast<double>(*answer), static_cast<double>(system_unix_secs() + 100), 1.0);

  // With only the spoofed packet on the way there is no answer by the time-out.
  FakeSntpServer only_spoof({.spoof_first = true, .silent = true});
  EXPECT_EQ(sntp_query(only_spoof.address(), 300ms), std::nullopt);
  EXPECT_EQ(only_spoof.requests(), 1);
}

TEST_F(CeremonyClockTest, BadRepliesGiveNoAnswer) {
  struct Case {
    const char* what;
    FakeSntpServer::Behaviour behaviour;
  };
  const Case cases[] = {
      {"43-byte reply", {.reply_len = 43}},
      {"zeroed transmit time", {.transmit_secs = 0}},
      {"transmit time before 1970",
       {.transmit_secs = static_cast<std::uint32_t>(NTP_UNIX_EPOCH_DELTA - 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSntpServer server(c.behaviour);
    ScopedEnv env(std::string(NTP_SERVER_ENV), server.address());
    EXPECT_EQ(probe_ntp_offset(), std::nullopt);
  }
  // 44 bytes are enough.
  FakeSntpServer short_ok({.offset_secs = 7, .reply_len = 44});
  EXPECT_TRUE(sntp_query(short_ok.address(), 1500ms).has_value());
}

TEST_F(CeremonyClockTest, OffAndUnusableSettingsSendNothing) {
  FakeSntpServer server({.offset_secs = 100});
  {
    // The network host's switch wins over a configured server.
    ScopedEnv env(std::string(NTP_SERVER_ENV), server.address());
    set_ntp_enabled(false);
    EXPECT_EQ(probe_ntp_offset(), std::nullopt);
    set_ntp_enabled(true);
  }
  // "off" is exact; "OFF", an empty text and a name without a port are server names that cannot
  // be used, so they give no answer without reaching anything.
  for (const char* value : {"off", "OFF", "", "127.0.0.1"}) {
    ScopedEnv env(std::string(NTP_SERVER_ENV), value);
    EXPECT_EQ(probe_ntp_offset(), std::nullopt) << value;
  }
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(CeremonyClockTest, SwitchedOffProcessClockRunsOnSystemTime) {
  set_ntp_enabled(false);
  const std::uint64_t before = system_unix_secs();
  const std::uint64_t now = ceremony_now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, system_unix_secs());
}

// A clock on fake sources: a settable monotonic time, a fixed system time and a counting probe.
struct FakeSources {
  std::chrono::steady_clock::time_point mono{};
  std::uint64_t system = 1'700'000'000;
  std::optional<std::int64_t> answer;
  std::atomic<int> probes{0};

  CeremonyClock::Sources sources() {
    return {[this] { return mono; }, [this] { return system; },
            [this] {
              ++probes;
              return answer;
            }};
  }
};

TEST(CeremonyClockCache, OffsetIsKeptFor900SecondsAndAnnouncedOncePerRefresh) {
  DiagCapture diag;
  FakeSources f;
  f.answer = 100;
  CeremonyClock clock(f.sources());
  EXPECT_EQ(clock.now(), f.system + 100);
  f.mono += 899s;
  f.answer = 5;
  EXPECT_EQ(clock.now(), f.system + 100);
  EXPECT_EQ(f.probes, 1);
  EXPECT_EQ(diag.lines(),
            std::vector<std::string>{"NTP_TOTP_OFFSET: ceremony clock corrected by "
                                     "100s (system clock skewed; OS clock untouched)"});
  f.mono += 1s;
  f.answer = -100;
  EXPECT_EQ(clock.now(), f.system - 100);
  EXPECT_EQ(f.probes, 2);
  ASSERT_EQ(diag.lines().size(), 2u);
  EXPECT_EQ(diag.lines()[1],
            "NTP_TOTP_OFFSET: ceremony clock corrected by -100s (system clock "
            "skewed; OS clock untouched)");
}

TEST(CeremonyClockCache, AFailedProbeIsCachedSilentlyAsZero) {
  DiagCapture diag;
  FakeSources f;
  CeremonyClock clock(f.sources());
  EXPECT_EQ(clock.offset(), 0);
  f.answer = 30;
  f.mono += 600s;
  EXPECT_EQ(clock.offset(), 0);
  EXPECT_EQ(f.probes, 1);
  EXPECT_TRUE(diag.lines().empty());
}

TEST(CeremonyClockCache, TimeSaturatesInsteadOfWrapping) {
  FakeSources f;
  f.system = 50;
  CeremonyClock clock(f.sources());
  EXPECT_EQ(clock.now_with(-100), 0u);
  EXPECT_EQ(clock.now_with(std::numeric_limits<std::int64_t>::min()), 0u);
  f.system = ~0ULL - 5;
  EXPECT_EQ(clock.now_with(10), ~0ULL);
  EXPECT_EQ(clock.now_with(-5), ~0ULL - 10);
}

TEST(CeremonyClockCache, CallersDuringAProbeWaitForItsResult) {
  FakeSources f;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> probes{0};
  CeremonyClock clock({[&] { return f.mono; }, [&] { return f.system; },
                       [&]() -> std::optional<std::int64_t> {
                         ++probes;
                         released.wait();
                         return 42;
                       }});
  std::vector<std::future<std::int64_t>> callers;
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [&] { return clock.offset(); }));
  // A probe is running (or about to); nobody else may start one.
  while (probes == 0) std::this_thread::yield();
  EXPECT_EQ(clock.fresh_offset(), std::nullopt);
  release.set_value();
  for (auto& c : callers) EXPECT_EQ(c.get(), 42);
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(clock.fresh_offset(), 42);
}

TEST(CeremonyClockAsync, ASlowProbeNeverStallsTheRuntime) {
  // One runtime thread. The probe blocks until another coroutine on that same thread releases
  // it: if the probe ran on the runtime thread, that coroutine could never run and the probe
  // would give up after its bound instead.
  FakeSources f;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> released_by_runtime{false};
  CeremonyClock clock({[&] { return f.mono; }, [&] { return f.system; },
                       [&]() -> std::optional<std::int64_t> {
                         released_by_runtime = released.wait_for(10s) == std::future_status::ready;
                         return 8;
                       }});
  asio::io_context io;
  std::optional<std::uint64_t> now;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { now = co_await ceremony_now_async(clock); },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        release.set_value();
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(released_by_runtime);
  EXPECT_EQ(now, f.system + 8);

  // A fresh cache answers without leaving the runtime thread.
  const auto runtime_thread = std::this_thread::get_id();
  std::optional<std::int64_t> offset;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        offset = co_await ntp_offset_async(clock);
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(offset, 8);
  EXPECT_EQ(resumed_on, runtime_thread);
}

}  // namespace
}  // namespace qor::net::pairing
