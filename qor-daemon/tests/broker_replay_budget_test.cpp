#include <gtest/gtest.h>

#include "broker_test_support.hpp"
#include "qor/testing/rss.hpp"

#include <thread>
#include <vector>

namespace qor::daemon {
namespace {

using namespace testsupport;

constexpr std::size_t MiB = std::size_t{1} << 20;
constexpr std::size_t STREAM_CHUNK = 8192;

// The bytes of one streamed chunk: which session, which chunk, then filler.
std::string stream_chunk(std::size_t session, std::size_t i) {
  std::string c = fmt::format("s{} c{} ", session, i);
  c.resize(STREAM_CHUNK, static_cast<char>('a' + (session + i) % 26));
  return c;
}

std::shared_ptr<SessionState> budget_session(std::uint64_t id,
                                             const std::shared_ptr<ReplayBudget>& budget) {
  SubscriberSettings settings{[] { return SteadyClock::now(); }, platform::start_detached, budget};
  return std::make_shared<SessionState>(id, DEFAULT_REPLAY_CAPACITY, "", 24, 80, nullptr, settings);
}

// The last `n` chunks a controller attached from there receives, as bytes.
std::vector<std::string> replay_tail(SessionState& state, std::size_t n) {
  auto p = platform::LocalStream::pair();
  EXPECT_TRUE(p);
  if (!p) return {};
  auto [server, client] = std::move(*p);
  auto [unused, half] = server.split();
  auto writer = std::make_shared<ClientWriter>(half);
  client.set_read_timeout(WAIT);
  {
    std::lock_guard lock(state.mutex);
    EXPECT_TRUE(state.attach_controller(writer, std::nullopt, state.next_seq() - n));
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto e = read_frame(client);
    if (!e || e->kind != "output") break;
    auto bytes = proto::decode_b64(e->payload["data_b64"].get<std::string>());
    if (!bytes) break;
    out.emplace_back(bytes->begin(), bytes->end());
  }
  std::lock_guard lock(state.mutex);
  state.detach_controller();
  return out;
}

// Twenty sessions stream 40 MiB each at once, nearly four times what a budget of 256 MiB holds:
// together they keep at most the budget, none is emptied for the others, and each still
// replays its newest output exactly, from a ring with no gap that ends at its newest chunk.
TEST(ReplayBudget, twenty_streaming_sessions_keep_the_budget_and_each_its_newest_output) {
  constexpr std::size_t SESSIONS = 20;
  constexpr std::size_t CHUNKS = (40 * MiB) / STREAM_CHUNK;
  constexpr std::size_t BUDGET = 256 * MiB;
  auto budget = std::make_shared<ReplayBudget>(BUDGET);
  std::vector<std::shared_ptr<SessionState>> states;
  for (std::size_t s = 0; s < SESSIONS; ++s) states.push_back(budget_session(s + 1, budget));
  std::vector<std::thread> streams;
  for (std::size_t s = 0; s < SESSIONS; ++s)
    streams.emplace_back([&, s] {
      for (std::size_t i = 0; i < CHUNKS; ++i) on_pty_output(states[s], stream_chunk(s, i));
      on_pty_pause(states[s]);
    });
  for (auto& t : streams) t.join();

  std::size_t total = 0;
  for (std::size_t s = 0; s < SESSIONS; ++s) {
    SCOPED_TRACE(fmt::format("session {}", s));
    std::lock_guard lock(states[s]->mutex);
    auto seqs = states[s]->replay_seqs();
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.back(), CHUNKS - 1);
    EXPECT_EQ(seqs.back() - seqs.front() + 1, seqs.size()) << "the ring has a gap";
    // The largest rings gave up first: every ring keeps about an equal share.
    EXPECT_GE(states[s]->replay_bytes_held(), BUDGET / SESSIONS / 2);
    total += states[s]->replay_bytes_held();
  }
  EXPECT_LE(total, BUDGET);
  EXPECT_EQ(budget->total(), total);
  for (std::size_t s = 0; s < SESSIONS; ++s) {
    auto tail = replay_tail(*states[s], 8);
    ASSERT_EQ(tail.size(), 8u) << "session " << s;
    for (std::size_t k = 0; k < tail.size(); ++k)
      ASSERT_EQ(tail[k], stream_chunk(s, CHUNKS - 8 + k)) << "session " << s << " chunk " << k;
  }
  // A session that ends leaves the budget with what it kept.
  const auto first = states[0]->replay_bytes_held();
  states[0].reset();
  EXPECT_EQ(budget->total(), total - first);
}

// One session's burst past the budget takes from the largest rings only: a smaller ring that is
// idle keeps every chunk, while the bursting ring itself gives up its oldest.
TEST(ReplayBudget, a_burst_past_the_budget_leaves_smaller_rings_whole) {
  constexpr std::size_t BUDGET = 32 * MiB;
  auto budget = std::make_shared<ReplayBudget>(BUDGET);
  auto small = budget_session(1, budget);
  auto burst = budget_session(2, budget);
  for (std::size_t i = 0; i < 500; ++i) on_pty_output(small, stream_chunk(0, i));
  const auto small_bytes = small->replay_bytes_held();
  ASSERT_GT(small_bytes, 4 * MiB);
  for (std::size_t i = 0; i < 4096; ++i) on_pty_output(burst, stream_chunk(1, i));
  {
    std::lock_guard lock(small->mutex);
    EXPECT_EQ(small->replay_seqs().size(), 500u) << "the smaller ring lost chunks";
    EXPECT_EQ(small->replay_bytes_held(), small_bytes);
  }
  {
    std::lock_guard lock(burst->mutex);
    auto seqs = burst->replay_seqs();
    ASSERT_FALSE(seqs.empty());
    EXPECT_EQ(seqs.back(), 4095u);
    EXPECT_LT(seqs.size(), 4096u);
  }
  EXPECT_LE(budget->total(), BUDGET);
  EXPECT_EQ(budget->total(), small->replay_bytes_held() + burst->replay_bytes_held());
}

// The broker's setting reaches its sessions: a program's 8 MB through a budget of 2 MiB leaves
// at most that much kept, and a controller that subscribes again from seq 0 gets the kept tail,
// ending with the program's last words.
// A broker whose sessions share a replay budget of BYTES.
template <std::size_t BYTES>
class BudgetBroker : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerOptions options;
    options.replay_budget_bytes = BYTES;
    start(std::move(options));
  }
};
using ReplayBudgetBroker = BudgetBroker<2 * MiB>;

TEST_F(ReplayBudgetBroker,
       a_sessions_replay_is_cut_to_the_budget_and_replays_from_the_oldest_kept) {
  auto c = client();
  auto id = c->spawn("head -c 8000000 /dev/zero | tr '\\0' x; printf 'THE-END'; sleep 30");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->wait_output(*id, "THE-END", 120s));
  auto state = state_of(*id);
  ASSERT_TRUE(state);
  EXPECT_LE(broker_->replay_budget().total(), 2 * MiB);
  std::uint64_t oldest = 0, newest = 0;
  {
    std::lock_guard lock(state->mutex);
    auto seqs = state->replay_seqs();
    ASSERT_FALSE(seqs.empty());
    oldest = seqs.front();
    newest = seqs.back();
    EXPECT_GT(oldest, 0u) << "nothing was cut";
  }
  auto again = client();
  ASSERT_TRUE(again->send(
      "subscribe", {{"session_id", *id}, {"from_seq", 0}, {"intent", "take"}, {"by", "again"}}));
  ASSERT_TRUE(again->next_of("subscribed"));
  ASSERT_TRUE(again->wait_output(*id, "THE-END", 60s));
  auto seqs = again->seqs(*id);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), oldest);
  EXPECT_EQ(seqs.back(), newest);
}

// After a burst the heap gives back what the budget cut: 20 sessions print 20 MiB each through
// a budget of 64 MiB, nobody follows them, and once they are quiet the process falls back to
// what the rings keep plus a margin, instead of keeping the freed frames in its arenas.
using ReplayBudgetBurst = BudgetBroker<64 * MiB>;

TEST_F(ReplayBudgetBurst, memory_falls_back_to_the_rings_once_a_burst_is_over) {
  if (qor::testing::SANITIZED) GTEST_SKIP() << "the resident set means nothing here";
  constexpr int SESSIONS = 20;
  const auto before = qor::testing::rss_bytes();
  auto c = client();
  for (int i = 0; i < SESSIONS; ++i) {
    const auto done = (home_.path() / fmt::format("done-{}", i)).string();
    auto id = c->spawn(fmt::format(
        "head -c 20971520 /dev/zero | tr '\\0' x; printf THE-END; touch '{}'; sleep 120", done));
    ASSERT_TRUE(id);
    // Nobody follows the output: only the ring keeps it.
    ASSERT_TRUE(c->send("unsubscribe", {{"session_id", *id}}));
  }
  const auto all_done = [&] {
    for (int i = 0; i < SESSIONS; ++i)
      if (!std::filesystem::exists(home_.path() / fmt::format("done-{}", i))) return false;
    return true;
  };
  ASSERT_TRUE(wait_until(all_done, 300s));
  const auto peak = qor::testing::rss_bytes();
  // Quiet now: within 30 s the process holds the rings' bytes and at most 64 MiB more.
  const auto bound = [&] { return before + broker_->replay_budget().total() + 64 * MiB; };
  bool fell = false;
  for (int i = 0; i < 300 && !fell; ++i) {
    fell = qor::testing::rss_bytes() <= bound();
    if (!fell) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(fell) << "resident " << qor::testing::rss_bytes() / MiB << " MiB, peak " << peak / MiB
                    << " MiB, rings " << broker_->replay_budget().total() / MiB << " MiB, before "
                    << before / MiB << " MiB";
  EXPECT_LE(broker_->replay_budget().total(), 64 * MiB);
}

}  // namespace
}  // namespace qor::daemon
