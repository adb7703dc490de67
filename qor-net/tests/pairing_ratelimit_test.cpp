/*
 * Drives the per-subnet pairing rate limiter with plain integer seconds passed in by the caller,
 * so no test sleeps or reads a clock. Scripted begin, succeed and fail steps run against a table,
 * and both the refusals and the stored entry are compared. The remaining tests pin the backoff
 * curve, saturation at the integer limits, ends without a begin, and the refusal texts.
 */
#include "qor/net/pairing/ratelimit.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace qor::net::pairing {
namespace {

// One step of a scenario: begin (expecting acceptance or a refusal), succeed or fail.
struct Begin {
  std::uint64_t now;
  // Empty means the begin must be admitted; otherwise the refusal must match exactly, including
  // its retry seconds.
  std::optional<PairingRefusal> expect;
};
struct Succeed {};
struct Fail {
  std::uint64_t now;
};
using Step = std::variant<Begin, Succeed, Fail>;

struct Scenario {
  const char* what;
  std::vector<Step> steps;
  // Values are listed as start of the open ceremony (empty when none), lock end, then failure
  // count. Three failures with the last at 106 give a 4 s backoff, hence {nullopt, 110, 3}.
  RateLimitEntry after;
};

const auto busy = PairingRefusal::busy();

// The refusal of a begin, or nothing when it was admitted.
std::optional<PairingRefusal> refusal(std::expected<void, PairingRefusal> r) {
  if (r) return std::nullopt;
  return r.error();
}
auto limited(std::uint64_t s) {
  return PairingRefusal::rate_limited(s);
}

TEST(PairingRateLimit, Scenarios) {
  const Scenario scenarios[] = {
      {"first begin is accepted and marks the subnet active", {Begin{100, {}}}, {100, 0, 0}},
      {"a second begin within 60 s is busy", {Begin{100, {}}, Begin{159, busy}}, {100, 0, 0}},
      {"at 60 s the open ceremony counts as failed and locks for 1 s",
       {Begin{100, {}}, Begin{160, limited(1)}},
       {std::nullopt, 161, 1}},
      {"three failures started at 100, 102, 106 lock until 110",
       {Begin{100, {}}, Fail{100}, Begin{100, limited(1)}, Begin{102, {}}, Fail{102},
        Begin{106, {}}, Fail{106}, Begin{107, limited(3)}},
       {std::nullopt, 110, 3}},
      {"a begin at exactly locked_until is accepted",
       {Begin{100, {}}, Fail{100}, Begin{101, {}}},
       {101, 101, 1}},
      {"success clears failures; the next failure locks for 1 s again",
       {Begin{100, {}}, Fail{100}, Begin{101, {}}, Fail{101}, Begin{103, {}}, Succeed{},
        Begin{103, {}}, Fail{103}},
       {std::nullopt, 104, 1}},
      {"a clock stepped back counts as age 0: busy",
       {Begin{100, {}}, Begin{50, busy}},
       {100, 0, 0}},
      {"a refused step or code after begin counts like any failure",
       {Begin{500, {}}, Fail{500}, Begin{500, limited(1)}},
       {std::nullopt, 501, 1}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // A fresh table per scenario, since all of them use the subnet "lab" and would otherwise
    // inherit its failures.
    PairingRateLimit table;
    int i = 0;
    for (const Step& step : s.steps) {
      SCOPED_TRACE(i++);
      if (const auto* b = std::get_if<Begin>(&step)) {
        EXPECT_EQ(refusal(table.begin("lab", b->now)), b->expect);
      } else if (std::holds_alternative<Succeed>(step)) {
        table.succeed("lab");
      } else {
        table.fail("lab", std::get<Fail>(step).now);
      }
    }
    // Must be fatal, because the next line dereferences the entry.
    ASSERT_NE(table.entry("lab"), nullptr);
    EXPECT_EQ(*table.entry("lab"), s.after);
  }
}

// From the first failure the delay is 2^(n-1) seconds, capped at 3600: n = 12 gives 2048, while n
// = 13 would give 4096 and is cut. Counts of 63, 64 and the maximum check that huge exponents
// still give the cap.
TEST(PairingRateLimit, BackoffDoublesToAnHourAndStaysThere) {
  const std::uint64_t expected[] = {0,   1,   2,   4,    8,    16,   32,  64,
                                    128, 256, 512, 1024, 2048, 3600, 3600};
  for (std::uint32_t n = 0; n < std::size(expected); ++n)
    EXPECT_EQ(backoff_secs(n), expected[n]) << n;
  EXPECT_EQ(backoff_secs(63), 3600u);
  EXPECT_EQ(backoff_secs(64), 3600u);
  EXPECT_EQ(backoff_secs(~0u), 3600u);

  PairingRateLimit table;
  std::uint64_t now = 1000;
  for (int n = 1; n <= 14; ++n) {
    ASSERT_TRUE(table.begin("lab", now)) << n;
    table.fail("lab", now);
    EXPECT_EQ(table.entry("lab")->locked_until - now, backoff_secs(n)) << n;
    // Retrying exactly when the lock ends is admitted, so the failures accumulate: locks end at
    // 1001, 1003, 1007 and so on.
    now = table.entry("lab")->locked_until;
  }
}

TEST(PairingRateLimit, CountersAndTimesSaturate) {
  RateLimitEntry e;
  e.failures = ~0u;
  // The hour's delay would pass the largest time, so the lock end clamps there; wrapping would
  // leave a lock already expired.
  e.record_failure(~0ULL - 10);
  EXPECT_EQ(e.failures, ~0u);
  EXPECT_EQ(e.locked_until, ~0ULL);
}

TEST(PairingRateLimit, EndsWithoutBeginChangeNothing) {
  PairingRateLimit table;
  table.succeed("lab");
  table.fail("lab", 100);
  EXPECT_EQ(table.entry("lab"), nullptr);
  ASSERT_TRUE(table.begin("lab", 100));
  // Names differing only in case are separate subnets.
  EXPECT_TRUE(table.begin("Lab", 100));
  // The ceremony opened at 100 is still active, untouched by the begin for "Lab".
  EXPECT_EQ(refusal(table.begin("lab", 101)), busy);
}

TEST(PairingRateLimit, RefusalTexts) {
  EXPECT_EQ(busy.message(), "a pairing ceremony is already active for this subnet");
  EXPECT_EQ(limited(42).message(), "pairing rate-limited \u2014 retry in 42s");
}

}  // namespace
}  // namespace qor::net::pairing
