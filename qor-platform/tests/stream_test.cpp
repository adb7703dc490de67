/*
 * Checks buffered reading over a real socket pair: byte order, the number of calls to the source,
 * and errors passing through. A second thread sends while the test reads, because a payload of
 * megabytes would fill the socket's buffers and block a single thread. Closing the sending side
 * afterwards lets the reader see the end of input.
 */
#include "qor/platform/stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "qor/platform/local_socket.hpp"

namespace qor::platform {
namespace {

// Counts the reads that reach the socket.
struct CountingReader final : Reader {
  explicit CountingReader(Reader& r) : inner(r) {}
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    // Counted before forwarding, so failed calls and the one that finds the end count too.
    ++calls;
    return inner.read_some(out);
  }
  Reader& inner;
  std::size_t calls = 0;
};

// Writes `sent` from a thread of its own, then ends the stream.
struct Sender {
  // The stream moves into the thread, but the text is held by reference: it must be declared
  // before the sender, whose jthread joins on destruction.
  explicit Sender(LocalStream a, const std::string& sent)
      : thread([a = std::move(a), &sent]() mutable {
          EXPECT_TRUE(a.write_all(as_bytes(sent)));
          a.shutdown_write();
        }) {}
  std::jthread thread;
};

TEST(BufferedReader, reads_of_every_size_over_a_socket_give_every_byte_in_order) {
  auto p = LocalStream::pair();
  ASSERT_TRUE(p);
  auto [a, b] = std::move(*p);
  std::string sent;
  // The i / 7 term keeps the pattern from repeating every 256 bytes, so a lost or swapped run of
  // 256 or 65536 bytes shows.
  for (std::size_t i = 0; i < 3u << 20; ++i) sent.push_back(static_cast<char>(i * 131 + i / 7));
  Sender writer(std::move(a), sent);
  BufferedReader in(64 * 1024);
  in.set_source(b);
  // Smaller and larger than the buffer, and exactly its size.
  const std::size_t sizes[] = {4, 11000, 4, 3, 70000, 4, 65536, 1, 200000};
  std::string got;
  for (std::size_t k = 0; got.size() < sent.size(); ++k) {
    // The last read is cut to what is left, since asking for more would run into the end. Nine
    // rounds of 346552 bytes leave 26760; four small reads later, 70000 becomes 15749.
    std::vector<std::uint8_t> buf(std::min(sizes[k % std::size(sizes)], sent.size() - got.size()));
    ASSERT_TRUE(in.read_exact(buf)) << got.size();
    got.append(buf.begin(), buf.end());
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(in.buffered(), 0u);
  std::uint8_t one = 0;
  auto end = in.read_some({&one, 1});
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u) << "end of input passes through";
}

TEST(BufferedReader, frames_read_length_then_body_cost_one_call_per_buffer_not_two_per_frame) {
  auto p = LocalStream::pair();
  ASSERT_TRUE(p);
  auto [a, b] = std::move(*p);
  constexpr std::size_t FRAMES = 2000, BODY = 1000;
  std::string sent;
  for (std::size_t i = 0; i < FRAMES; ++i) sent += "head" + std::string(BODY, char('a' + i % 26));
  Sender writer(std::move(a), sent);
  CountingReader source(b);
  BufferedReader in(64 * 1024);
  in.set_source(source);
  for (std::size_t i = 0; i < FRAMES; ++i) {
    std::uint8_t head[4];
    std::vector<std::uint8_t> body(BODY);
    ASSERT_TRUE(in.read_exact(head));
    ASSERT_TRUE(in.read_exact(body));
    ASSERT_EQ(std::string(head, head + 4), "head");
    ASSERT_EQ(body.front(), 'a' + i % 26);
  }
  // About one call per 64 KiB (2 MB in all); unbuffered it would be at least 4000.
  EXPECT_LT(source.calls, 2 * FRAMES / 10) << source.calls;
}

TEST(BufferedReader, a_failing_source_fails_the_read_unchanged) {
  struct Failing final : Reader {
    IoResult<std::size_t> read_some(std::span<std::uint8_t>) override {
      return io_fail(IoError::make(IoKind::TimedOut, "read timed out"));
    }
  } failing;
  BufferedReader in;
  in.set_source(failing);
  std::uint8_t buf[4];
  auto r = in.read_some(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  // A failed refill must leave nothing counted as buffered, or a later read would return bytes
  // that never came.
  EXPECT_EQ(in.buffered(), 0u);
}

}  // namespace
}  // namespace qor::platform
