#include "qor/daemon/ipc/client_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qor/daemon/ipc/msg.hpp"

namespace qor::daemon {
namespace {

using namespace std::chrono_literals;

struct Pair {
  platform::LocalStream client;
  ClientWriterRef writer;
  std::unique_ptr<platform::LocalReadHalf> server_reader;
};

Pair make_pair(std::chrono::milliseconds deadline) {
  auto p = platform::LocalStream::pair();
  EXPECT_TRUE(p.has_value());
  auto [server, client] = std::move(*p);
  auto [reader, half] = server.split();
  return Pair{std::move(client), std::make_shared<ClientWriter>(half, deadline), std::move(reader)};
}

TEST(ClientWriter, frames_from_many_threads_arrive_whole) {
  auto p = make_pair(5s);
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        write_reply(p.writer, Envelope::make("output", json::Value{{"t", t}, {"i", i}}));
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto e = read_frame(p.client);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    int t = e->payload["t"].get<int>();
    EXPECT_EQ(e->payload["i"].get<int>(), next[t]++);
  }
}

// A frame written from the caller's thread only as far as the socket took it at once is
// finished by the next turn before anything else, so frames stay whole and in order; while it
// is unfinished no other frame starts at once.
TEST(ClientWriter, a_frame_begun_at_once_is_finished_before_any_other) {
  auto p = make_pair(5s);
  const std::string begun(1u << 20, 'a'), refused = "bbbb", next(1000, 'c');
  // A MiB is more than the socket holds: part goes out, the rest waits for a turn.
  ASSERT_EQ(p.writer->try_write_now(begun), ClientWriter::Direct::Begun);
  EXPECT_EQ(p.writer->try_write_now(refused), ClientWriter::Direct::NotWritten);
  std::jthread writer([&] { EXPECT_TRUE(p.writer->write_encoded(std::string_view(next))); });
  std::string got;
  std::vector<std::uint8_t> buf(1 << 16);
  while (got.size() < begun.size() + next.size()) {
    auto n = p.client.read_some(buf);
    ASSERT_TRUE(n && *n > 0);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  writer.join();
  EXPECT_TRUE(got == begun + next) << "frames interleaved or out of order";
  // With the socket drained and no turn taken, a small frame goes out whole at once.
  EXPECT_EQ(p.writer->try_write_now(refused), ClientWriter::Direct::Written);
  auto n = p.client.read_some(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), refused);
}

TEST(ClientWriter, error_event_carries_the_text_unchanged) {
  auto p = make_pair(5s);
  send_error(p.writer, "unknown kind: Spawn");
  auto e = read_frame(p.client);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, "error");
  EXPECT_EQ(e->payload["message"], "unknown kind: Spawn");
}

TEST(ClientWriter, a_client_that_never_reads_is_cut_off_at_the_deadline) {
  auto p = make_pair(200ms);
  std::string big(1 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < 64 && ok; ++i) ok = p.writer->write(Envelope::make("output", big));
  EXPECT_FALSE(ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(p.writer->broken());
  // Later writes are dropped at once, and the connection's own reader sees end of input.
  EXPECT_FALSE(p.writer->write(Envelope::make("ping")));
  std::uint8_t b[1];
  auto n = p.server_reader->read_some(b);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
}

// Frames of `size` bytes of body each, encoded.
std::vector<std::string> frames_of(std::size_t count, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto f = encode_frame(
        Envelope::make("output", json::Value{{"i", i}, {"pad", std::string(size, 'z')}}));
    EXPECT_TRUE(f.has_value());
    out.push_back(std::move(*f));
  }
  return out;
}

TEST(ClientWriter, each_frame_of_a_batch_has_the_deadline_to_itself) {
  // The batch takes the reader about twice the deadline at least (48 pauses of 40 ms against one
  // second), but no frame takes it more than a fraction of it: every frame arrives, whole and in
  // order. The pauses are lower bounds whatever the load; the deadline leaves a loaded machine
  // most of a second per frame.
  auto p = make_pair(1000ms);
  const auto frames = frames_of(48, 64 << 10);
  std::vector<std::string_view> views(frames.begin(), frames.end());
  std::size_t written = 0;
  std::jthread writer([&] { written = p.writer->write_encoded_frames(views); });
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto e = read_frame(p.client);
    ASSERT_TRUE(e.has_value()) << "frame " << i << ": " << e.error().message();
    EXPECT_EQ(e->payload["i"], i);
    std::this_thread::sleep_for(40ms);
  }
  writer.join();
  EXPECT_EQ(written, frames.size());
  EXPECT_FALSE(p.writer->broken());
}

TEST(ClientWriter, a_batch_to_a_client_that_stops_counts_the_frames_that_went_out_whole) {
  auto p = make_pair(300ms);
  const auto frames = frames_of(64, 64 << 10);
  std::vector<std::string_view> views(frames.begin(), frames.end());
  std::size_t written = frames.size();
  std::jthread writer([&] { written = p.writer->write_encoded_frames(views); });
  // Three frames read, then nothing: the socket holds a few more, the rest cannot go.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(read_frame(p.client).has_value());
  writer.join();
  EXPECT_TRUE(p.writer->broken());
  EXPECT_GE(written, 3u);
  EXPECT_LT(written, frames.size());
  // Everything counted as written reads back whole; the connection then ends.
  for (std::size_t i = 3; i < written; ++i) {
    auto e = read_frame(p.client);
    ASSERT_TRUE(e.has_value()) << "frame " << i;
    EXPECT_EQ(e->payload["i"], i);
  }
  EXPECT_EQ(p.writer->write_encoded_frames(views), 0u);
}

TEST(ClientWriter, a_pre_encoded_frame_reads_as_the_envelope) {
  auto p = make_pair(5s);
  auto frame = encode_frame(Envelope::make("size", json::Value{{"rows", 24}}));
  ASSERT_TRUE(frame.has_value());
  EXPECT_TRUE(p.writer->write_encoded(*frame));
  EXPECT_TRUE(p.writer->write_encoded(*frame));
  for (int i = 0; i < 2; ++i) {
    auto e = read_frame(p.client);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind, "size");
    EXPECT_EQ(e->payload["rows"], 24);
  }
}

}  // namespace
}  // namespace qor::daemon
