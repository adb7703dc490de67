// The lookup by id: records written and read on the blocking pool, never on a runtime worker,
// and what a lookup finds (this process's entries, other processes' live records).

#include "qor/net/lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/net/runtime.hpp"
#include "qor/platform/fd.hpp"
#include "qor/testing/temp.hpp"

namespace qor::net {
namespace {

using namespace std::chrono_literals;

EndpointId some_id(std::uint8_t seed) {
  EndpointId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return id;
}

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

struct LookupFixture : ::testing::Test {
  testing::TempDir runtime;
  testing::ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().string()};
  ~LookupFixture() override { AddressLookup::set_record_io_hook({}); }
};

TEST_F(LookupFixture, FileWorkRunsOffTheOnlyWorkerWhichStaysFreeMeanwhile) {
  Runtime rt(1);
  const EndpointId id = some_id(1);
  // The hook blocks the record work until a task on the single worker releases it: were the
  // file work on that worker, the release could never run.
  std::atomic<bool> in_hook{false};
  std::atomic<int> on_worker{0};
  std::atomic<int> calls{0};
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<bool> released_in_time{false};
  AddressLookup::set_record_io_hook([&] {
    calls += 1;
    if (rt.on_worker()) on_worker += 1;
    in_hook = true;
    released_in_time = released.wait_for(30s) == std::future_status::ready;
  });
  rt.spawn([](std::atomic<bool>& in_hook,
              std::shared_ptr<std::promise<void>> release) -> asio::awaitable<void> {
    while (!in_hook) co_await sleep_for(1ms);
    release->set_value();
  }(in_hook, release));
  const EndpointAddr mine = EndpointAddr::ip(id, {"127.0.0.1:4433"});
  const std::uint64_t token = rt.block_on(AddressLookup::publish_async(mine));
  EXPECT_TRUE(released_in_time);
  // The record is on disk for other processes.
  auto dir = AddressLookup::record_dir();
  ASSERT_TRUE(dir);
  const auto record = *dir / fmt::format("{}-{}-{}.json", id_to_hex(id), ::getpid(), token);
  EXPECT_TRUE(std::filesystem::is_regular_file(record));

  // Another live process's record (pid 1 always exists) and a dead one's, which goes.
  write_text(*dir / fmt::format("{}-1-7.json", id_to_hex(id)),
             endpoint_addr_to_json(EndpointAddr::ip(id, {"127.0.0.1:5000"})).dump());
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) _exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const auto stale = *dir / fmt::format("{}-{}-8.json", id_to_hex(id), dead);
  write_text(stale, endpoint_addr_to_json(EndpointAddr::ip(id, {"127.0.0.1:6000"})).dump());
  // A damaged record is passed over.
  write_text(*dir / fmt::format("{}-1-9.json", id_to_hex(id)), "{not json");

  auto found = rt.block_on(AddressLookup::find_async(id));
  std::vector<std::string> texts;
  for (auto& a : found) texts.push_back(a.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1:4433", "127.0.0.1:5000"}));
  EXPECT_FALSE(std::filesystem::exists(stale));
  // Another id finds nothing.
  EXPECT_TRUE(rt.block_on(AddressLookup::find_async(some_id(2))).empty());

  AddressLookup::withdraw(token);
  EXPECT_FALSE(std::filesystem::exists(record));
  found = rt.block_on(AddressLookup::find_async(id));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "127.0.0.1:5000");
  EXPECT_EQ(calls.load(), 5);
  EXPECT_EQ(on_worker.load(), 0);
}

// The records folder is open to every process of the user: what stands at a live record's name
// may be a FIFO (whose open would wait for a writer for ever), a link to a device that never
// ends, or a file far larger than any record. None of them holds a lookup, and the real record
// beside them is still found.
TEST_F(LookupFixture, RecordsThatAreNoRegularFileOrTooLargeArePassedOverWithoutWaiting) {
  Runtime rt;
  const EndpointId id = some_id(3);
  auto dir = AddressLookup::record_dir();
  ASSERT_TRUE(dir);
  const std::string hex = id_to_hex(id);
  // pid 1 always lives, so every one of these names a live record.
  const auto fifo = *dir / fmt::format("{}-1-3.json", hex);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto zero = *dir / fmt::format("{}-1-4.json", hex);
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string good = endpoint_addr_to_json(EndpointAddr::ip(id, {"127.0.0.1:7000"})).dump();
  // A whole record padded past the cap: valid JSON, yet no record of ours.
  write_text(*dir / fmt::format("{}-1-5.json", hex),
             good + std::string(AddressLookup::MAX_RECORD_BYTES, ' '));
  // Exactly at the cap is still read.
  const std::string at_cap = endpoint_addr_to_json(EndpointAddr::ip(id, {"127.0.0.1:7001"})).dump();
  write_text(*dir / fmt::format("{}-1-6.json", hex),
             at_cap + std::string(AddressLookup::MAX_RECORD_BYTES - at_cap.size(), ' '));
  write_text(*dir / fmt::format("{}-1-7.json", hex), good);

  for (int round = 0; round < 10; ++round) {
    auto found = rt.submit(AddressLookup::find_async(id));
    if (found.wait_for(10s) != std::future_status::ready) {
      // Let a reader stuck on the FIFO go, so the test ends instead of hanging.
      platform::UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      FAIL() << "a lookup waits on a record that is no regular file";
    }
    std::vector<std::string> texts;
    for (auto& a : found.get()) texts.push_back(a.text);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1:7000", "127.0.0.1:7001"}));
  }
  // The odd entries belong to a live process: they are left where they are.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(fifo)));
  EXPECT_TRUE(std::filesystem::is_symlink(zero));
}

// A withdrawal removes the record this process wrote, and only that file: one put at its name
// since (by another process of the user) stays.
TEST_F(LookupFixture, AWithdrawalRemovesOnlyTheRecordFileItWrote) {
  const EndpointId id = some_id(4);
  auto dir = AddressLookup::record_dir();
  ASSERT_TRUE(dir);
  const auto record_of = [&](std::uint64_t token) {
    return *dir / fmt::format("{}-{}-{}.json", id_to_hex(id), ::getpid(), token);
  };
  const std::uint64_t kept = AddressLookup::publish(EndpointAddr::ip(id, {"127.0.0.1:4000"}));
  ASSERT_TRUE(std::filesystem::is_regular_file(record_of(kept)));
  AddressLookup::withdraw(kept);
  EXPECT_FALSE(std::filesystem::exists(record_of(kept)));

  const std::uint64_t replaced = AddressLookup::publish(EndpointAddr::ip(id, {"127.0.0.1:4001"}));
  const auto path = record_of(replaced);
  ASSERT_TRUE(std::filesystem::is_regular_file(path));
  const auto other = *dir / "other.tmp";
  write_text(other, endpoint_addr_to_json(EndpointAddr::ip(id, {"127.0.0.1:4002"})).dump());
  std::filesystem::rename(other, path);
  AddressLookup::withdraw(replaced);
  ASSERT_TRUE(std::filesystem::exists(path)) << "a file that is not our record was removed";
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qor::net
