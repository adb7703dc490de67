// Meet endpoints and probes over loopback QUIC.

#include "qor/net/pairing/meet.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <asio.hpp>

#include "qor/net/pairing/bytes.hpp"
#include "qor/net/pairing/rendezvous.hpp"
#include "qor/net/runtime.hpp"
#include "qor/proto/json.hpp"
#include "support/memory_stream.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qor::net::pairing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t STEP = 56'000'000;

BindOptions opts(std::uint8_t seed, std::string_view alpn) {
  BindOptions o;
  o.secret.fill(seed);
  o.protocols = {std::string(alpn)};
  o.port_mode = 1;
  return o;
}

// Answers probes until the endpoint closes; counts the answers.
asio::awaitable<void> serve_all(EndpointHandle meet, EndpointAddr own,
                                std::shared_ptr<std::atomic<int>> answered) {
  for (;;) {
    auto r = co_await serve_meet_probe(meet, own, 2s);
    if (r) {
      ++*answered;
    } else if (r.error().detail() == MEET_CLOSED_TEXT) {
      co_return;
    }
  }
}

// A meet endpoint that answers every probe with `reply` verbatim (a length prefix included).
asio::awaitable<void> answer_raw(EndpointHandle meet, Bytes reply) {
  for (;;) {
    auto inc = co_await endpoint_accept(meet);
    if (!inc) co_return;
    auto conn = co_await inc->accept();
    if (!conn) continue;
    auto s = co_await (*conn)->accept_bi();
    if (!s) continue;
    (void)co_await s->recv->read_to_end(4096);
    (void)co_await s->send->write_all(reply);
    (void)co_await s->send->finish();
    (void)co_await with_timeout((*conn)->closed(), 2s);
  }
}

struct Meet : ::testing::Test {
  Runtime rt;
  EndpointHandle member, joiner;
  std::vector<EndpointHandle> meets;
  std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0);

  void SetUp() override {
    member = *rt.block_on(bind_endpoint(opts(1, ALPN_PAIR)));
    // A dial to an address where nobody listens gives up once it has been idle that long.
    auto quick = std::make_shared<TransportConfig>();
    quick->idle_timeout = 1500ms;
    auto o = opts(2, ALPN_PAIR);
    o.transport = quick;
    joiner = *rt.block_on(bind_endpoint(std::move(o)));
  }
  void TearDown() override {
    for (auto& m : meets) m->close();
    member->close();
    joiner->close();
    meets.clear();
    member.reset();
    joiner.reset();
    rt.block_on(sleep_for(20ms));
  }
  EndpointHandle bind_meet(std::string_view subnet, std::uint64_t step) {
    MeetBindSettings s;
    auto m = rt.block_on(bind_meet_endpoint(s, subnet, step));
    EXPECT_TRUE(m);
    meets.push_back(*m);
    return *m;
  }
  void serve(const EndpointHandle& meet) {
    rt.spawn(serve_all(meet, member->local_addr(), answered));
  }
  MeetResult<ConnectionPtr> probe(std::string_view subnet, std::uint64_t step,
                                  const ProbeOptions& o = {}) {
    return rt.block_on(rendezvous_probe(joiner, subnet, step, o));
  }
};

TEST_F(Meet, AJoinerFindsTheMemberThroughAnyStepOfTheWindow) {
  // A subnet per round: a window also holds the ids of the rounds before, whose endpoints may
  // still be closing.
  const std::pair<std::uint64_t, const char*> rounds[] = {
      {STEP - 1, "lab-a"}, {STEP, "lab-b"}, {STEP + 1, "lab-c"}};
  for (auto [member_step, subnet] : rounds) {
    SCOPED_TRACE(member_step);
    auto meet = bind_meet(subnet, member_step);
    EXPECT_EQ(meet->id(), meet_endpoint_id(subnet, member_step));
    serve(meet);
    auto conn = probe(subnet, STEP);
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->remote_id(), member->id());
    EXPECT_EQ((*conn)->alpn(), ALPN_PAIR);
    (*conn)->close(0, "done");
    meet->close();
  }
  // Each connection above reached the member through a meet reply. The member counts a served
  // probe only once the prober's close arrives, and a close lost on a loaded machine leaves that
  // to the bound, so the count may lag but never exceeds one answer a round.
  EXPECT_LE(answered->load(), 3);
}

TEST_F(Meet, RepliesAreCheckedBeforeTheyAreUsed) {
  const std::string addr = json::dump(endpoint_addr_to_json(member->local_addr()));
  auto framed = [](std::string body, std::size_t announced) {
    // One allocation of the final size: GCC 12 at -O3 misreads a vector grown byte by byte and
    // then extended as writing past its end.
    const auto n = static_cast<std::uint32_t>(announced);
    Bytes b(4 + body.size());
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), b.begin() + 4);
    return b;
  };
  std::string padded = addr + std::string(4096 - addr.size(), ' ');
  struct Case {
    const char* name;
    Bytes reply;
    std::string error;  // empty: the member is reached
  };
  const Case cases[] = {
      {"a reply of exactly 4096 bytes", framed(padded, 4096), ""},
      {"a reply of 4097 bytes", framed(padded + " ", 4097),
       "rendezvous meet protocol error: meet reply too large: 4097"},
      {"not json", framed("{", 1), "rendezvous meet protocol error: decode addr: *"},
      {"json but no address", framed("{\"id\":1}", 8),
       "rendezvous meet protocol error: decode addr: *"},
      {"shorter than announced", framed("{}", 9), "rendezvous meet protocol error: read addr: *"},
  };
  std::uint64_t step = STEP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    step += 10;  // a fresh window per case
    // Every entry of the window answers alike, so whichever probe ends last gives the case's
    // error.
    std::vector<EndpointHandle> window;
    for (std::uint64_t s : {step - 1, step, step + 1}) {
      window.push_back(bind_meet("raw", s));
      rt.spawn(answer_raw(window.back(), c.reply));
    }
    auto conn = probe("raw", step);
    if (c.error.empty()) {
      ASSERT_TRUE(conn) << conn.error().message();
      EXPECT_EQ((*conn)->remote_id(), member->id());
    } else {
      ASSERT_FALSE(conn);
      const std::string got = conn.error().message();
      if (c.error.back() == '*') {
        EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << got;
      } else {
        EXPECT_EQ(got, c.error);
      }
    }
    for (auto& m : window) m->close();
  }
}

TEST_F(Meet, ASilentMeetEndpointTimesOutItsProbeOnly) {
  auto meet = bind_meet("quiet", STEP);  // bound, never served
  ProbeOptions o;
  o.timeout = 300ms;
  auto r = probe("quiet", STEP, o);
  ASSERT_FALSE(r);
  // Two window entries have no endpoint and fail at once; the silent one fails last.
  EXPECT_EQ(r.error().message(), "rendezvous meet protocol error: meet probe timed out");
}

TEST_F(Meet, NobodyOnlineGivesTheConnectError) {
  auto r = probe("nobody", STEP);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MeetError::Kind::Endpoint);
  EXPECT_TRUE(r.error().message().starts_with("rendezvous meet: connect failed: no known address"))
      << r.error().message();
}

TEST_F(Meet, AMemberThatCannotBeDialledFailsAtOnce) {
  auto meet = bind_meet("lab", STEP);
  // The meet endpoint answers with an address where nothing listens any more.
  auto gone = *rt.block_on(bind_endpoint(opts(9, ALPN_PAIR)));
  auto gone_addr = gone->local_addr();
  gone->close();
  gone.reset();
  rt.spawn(serve_all(meet, gone_addr, answered));
  ProbeOptions o;
  o.timeout = 3s;
  auto r = probe("lab", STEP, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MeetError::Kind::Endpoint) << r.error().message();
}

TEST_F(Meet, ANodeNeverProbesItsOwnMeetEndpoints) {
  // The whole window is this node's, so every probe ends alike whatever the order.
  std::vector<TransportAddr> own;
  for (std::uint64_t s : {STEP - 1, STEP, STEP + 1}) {
    auto meet = bind_meet("lab", s);
    serve(meet);
    for (auto& a : meet->local_addr().addrs) own.push_back(a);
  }
  ProbeOptions skip;
  skip.is_own_addr = [own](const TransportAddr& a) {
    return std::find(own.begin(), own.end(), a) != own.end();
  };
  auto r = probe("lab", STEP, skip);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MeetError::Kind::Endpoint);
  EXPECT_EQ(answered->load(), 0);

  ProbeOptions self;
  self.own_id = member->id();
  r = probe("lab", STEP, self);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rendezvous meet protocol error: meet reply names this node");
}

asio::awaitable<MeetResult<void>> serve_once(EndpointHandle meet, EndpointAddr own,
                                             std::chrono::nanoseconds bound) {
  co_return co_await serve_meet_probe(meet, own, bound);
}

// Connects to the meet endpoint and then does `then` on the stream.
asio::awaitable<void> rude_prober(EndpointHandle ep, std::shared_ptr<EndpointAddr> target,
                                  int mode) {
  auto conn = co_await connect_alpn(ep, *target, ALPN_PAIR_MEET);
  if (!conn) co_return;
  auto s = co_await (*conn)->open_bi();
  if (!s) co_return;
  if (mode == 1) {
    Bytes big(5000, 1);
    (void)co_await s->send->write_all(big);
    (void)co_await s->send->finish();
  } else {
    Bytes one(1, 1);
    (void)co_await s->send->write_all(one);  // never finishes
  }
  (void)co_await with_timeout((*conn)->closed(), 3s);
}

TEST_F(Meet, ServingOneProbeIsBoundedAndAClosedEndpointEndsIt) {
  {
    auto meet = bind_meet("s", STEP);
    rt.spawn(rude_prober(joiner, std::make_shared<EndpointAddr>(EndpointAddr{meet->id(), {}}), 0));
    auto r = rt.block_on(serve_once(meet, member->local_addr(), 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "rendezvous meet protocol error: serving the probe exceeded 300ms");
  }
  {
    auto meet = bind_meet("s", STEP + 1);
    rt.spawn(rude_prober(joiner, std::make_shared<EndpointAddr>(EndpointAddr{meet->id(), {}}), 1));
    auto r = rt.block_on(serve_once(meet, member->local_addr(), 3s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("rendezvous meet protocol error: read probe: "))
        << r.error().message();
  }
  {
    auto meet = bind_meet("s", STEP + 2);
    meet->close();
    auto r = rt.block_on(serve_once(meet, member->local_addr(), 3s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), MEET_CLOSED_TEXT);
  }
}

// A sending half whose finish reports the connection closed, as when the prober read the reply
// and closed before the finish went through.
class FinishAfterClose final : public ByteSink {
 public:
  explicit FinishAfterClose(ByteSink& inner) : inner_(inner) {}
  asio::awaitable<platform::IoResult<void>> write_all(std::span<const std::uint8_t> d) override {
    co_return co_await inner_.write_all(d);
  }
  asio::awaitable<platform::IoResult<void>> finish() override {
    co_return platform::io_fail(
        platform::IoError::make(platform::IoKind::ConnectionReset, "closed by peer: met"));
  }

 private:
  ByteSink& inner_;
};

TEST(MeetAnswer, AProberThatClosesWithMetAfterTheReplyWasServed) {
  using Cause = CloseInfo::Cause;
  struct Case {
    const char* name;
    bool finish_fails;
    CloseInfo close;
    bool served;
  };
  const Case cases[] = {
      {"finished, then met", false, {Cause::PeerApplication, 0, "met"}, true},
      {"finished, then the connection idled out", false, {Cause::IdleTimeout, 0, ""}, true},
      {"met before the finish", true, {Cause::PeerApplication, 0, "met"}, true},
      {"another reason before the finish", true, {Cause::PeerApplication, 0, "bye"}, false},
      {"met with another code", true, {Cause::PeerApplication, 1, "met"}, false},
      {"a transport close", true, {Cause::PeerTransport, 0, "met"}, false},
      {"closed here", true, {Cause::LocallyClosed, 0, "met"}, false},
  };
  EndpointId id{};
  id.fill(7);
  const EndpointAddr own = EndpointAddr::ip(id, {"127.0.0.1:4000"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    testing::Duplex d(io.get_executor());
    const std::function<asio::awaitable<CloseInfo>()> closed =
        [info = c.close]() -> asio::awaitable<CloseInfo> { co_return info; };
    std::optional<MeetResult<void>> result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const std::uint8_t probe[1] = {MEET_PROBE_BYTE};
          (void)co_await d.a_send().write_all(probe);
          (void)co_await d.a_send().finish();
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          FinishAfterClose failing(d.b_send());
          ByteSink& sink = c.finish_fails ? static_cast<ByteSink&>(failing) : d.b_send();
          result.emplace(co_await answer_meet_stream(sink, d.b_recv(), own, closed));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(result.has_value());
    // The prober had its answer in every case.
    const std::string addr = json::dump(endpoint_addr_to_json(own));
    ASSERT_EQ(d.b_to_a.written().size(), 4 + addr.size());
    if (c.served) {
      EXPECT_TRUE(*result) << result->error().message();
    } else {
      ASSERT_FALSE(*result);
      EXPECT_EQ(result->error().message(),
                "rendezvous meet protocol error: finish: closed by peer: met");
    }
  }
  EXPECT_EQ(MEET_DONE_REASON, "met");
}

}  // namespace
}  // namespace qor::net::pairing
