// The tunnel commands' bulk memory and the frames written into it: the huge-page buffer holds
// and returns exactly its bytes, grows keeping them, and gives its mapping back; a send's frame
// cut around its base64 is byte for byte the frame the daemon's writer makes.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "../src/client.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"

namespace {

using qor::cli::B64FrameShape;
using qor::cli::BulkBuffer;

// Byte i is the low byte of (i * 131 + seed) ^ (i >> 9). The product alone repeats every 256
// bytes; the shifted index changes each 512-byte block, so a block copied to the wrong place
// shows. With seed 7, byte 0 is 7 and byte 512 is 6.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
  return s;
}

// Whether /proc/self/maps lists a mapping that starts at `p`.
bool mapped_at(const void* p) {
  // Each line begins "from-to " in hexadecimal without a prefix, with `to` exclusive. An address
  // inside the range counts too, as the kernel may list adjacent mappings as one.
  std::ifstream maps("/proc/self/maps");
  const auto want = reinterpret_cast<std::uintptr_t>(p);
  std::string line;
  while (std::getline(maps, line)) {
    const auto dash = line.find('-');
    const auto from = std::stoull(line.substr(0, dash), nullptr, 16);
    const auto to = std::stoull(line.substr(dash + 1, line.find(' ') - dash - 1), nullptr, 16);
    if (want >= from && want < to) return true;
  }
  return false;
}

TEST(CliBulkBuffer, holds_and_returns_exactly_the_bytes_written) {
  // The argument asks for room only: the size stays 0 until a resize.
  BulkBuffer buf(1000);
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_GE(buf.capacity(), BulkBuffer::HUGE_PAGE);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % BulkBuffer::HUGE_PAGE, 0u)
      << "the buffer starts on a huge page";
  const std::string bytes = pattern(300000, 7);
  buf.resize(bytes.size());
  std::memcpy(buf.data(), bytes.data(), bytes.size());
  EXPECT_EQ(buf.size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300,000 bytes.
  EXPECT_TRUE(buf.view() == bytes);
  EXPECT_EQ(buf.bytes().size(), bytes.size());
  EXPECT_EQ(buf.bytes().data(), reinterpret_cast<const std::uint8_t*>(buf.data()));
  buf.clear();
  EXPECT_EQ(buf.size(), 0u);
  EXPECT_GE(buf.capacity(), BulkBuffer::HUGE_PAGE) << "clearing keeps the room";
}

TEST(CliBulkBuffer, grows_in_huge_pages_keeping_what_it_holds) {
  BulkBuffer buf;
  EXPECT_EQ(buf.capacity(), 0u);
  EXPECT_EQ(buf.data(), nullptr);
  // Five bytes short of a huge page, so rounding up must give exactly one.
  const std::string first = pattern(BulkBuffer::HUGE_PAGE - 5, 1);
  buf.resize(first.size());
  std::memcpy(buf.data(), first.data(), first.size());
  EXPECT_EQ(buf.capacity(), BulkBuffer::HUGE_PAGE);
  // Kept as an address only; it must not be read through once the resize below has moved the
  // buffer.
  const char* before = buf.data();
  // Past its room: at least double, in whole huge pages, every byte kept.
  buf.resize(BulkBuffer::HUGE_PAGE + 10);
  EXPECT_EQ(buf.capacity(), 2 * BulkBuffer::HUGE_PAGE);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buf.data()) % BulkBuffer::HUGE_PAGE, 0u);
  EXPECT_TRUE(buf.view().substr(0, first.size()) == first);
  EXPECT_FALSE(mapped_at(before)) << "the old mapping is given back when the buffer moves";
  // Doubling two pages would give four, too few for this request, so the request decides: seven
  // pages and one byte round up to eight. The size is not touched.
  buf.reserve(7 * BulkBuffer::HUGE_PAGE + 1);
  EXPECT_EQ(buf.capacity(), 8 * BulkBuffer::HUGE_PAGE);
  EXPECT_EQ(buf.size(), BulkBuffer::HUGE_PAGE + 10);
  EXPECT_TRUE(buf.view().substr(0, first.size()) == first);
  // Less than it has: nothing moves.
  const char* now = buf.data();
  buf.reserve(100);
  buf.resize(5);
  EXPECT_EQ(buf.data(), now);
  EXPECT_EQ(buf.capacity(), 8 * BulkBuffer::HUGE_PAGE);
}

TEST(CliBulkBuffer, frees_its_mapping_and_moves_it_whole) {
  // Declared outside the block so the address can be looked up after the buffers are destroyed.
  const char* gone = nullptr;
  {
    BulkBuffer buf(10);
    buf.resize(3);
    std::memcpy(buf.data(), "abc", 3);
    gone = buf.data();
    EXPECT_TRUE(mapped_at(gone));
    // The mapping itself changes hands, so the address stays the same and the source is left as
    // empty as a default-constructed buffer.
    BulkBuffer moved(std::move(buf));
    EXPECT_EQ(buf.data(), nullptr);
    EXPECT_EQ(buf.capacity(), 0u);
    EXPECT_EQ(moved.data(), gone);
    EXPECT_EQ(moved.view(), "abc");
    BulkBuffer other(10);
    const char* other_at = other.data();
    other = std::move(moved);
    EXPECT_FALSE(mapped_at(other_at)) << "assignment gives the old mapping back";
    EXPECT_EQ(other.view(), "abc");
  }
  EXPECT_FALSE(mapped_at(gone)) << "the mapping is given back when the buffer ends";
}

TEST(CliB64FrameShape, writes_the_frame_the_daemon_writer_makes_for_every_size) {
  using namespace qor::daemon;
  // The second id does not fit in 32 bits, so a shape that narrowed it would give a different
  // frame.
  for (std::uint64_t id : {std::uint64_t{1}, std::uint64_t{1234567890123}}) {
    const TunnelSendReq req{id, {}, false};
    // One shape serves all the sizes below, so a write must leave it fit for the next.
    auto shape = B64FrameShape::of(TUNNEL_SEND, req);
    ASSERT_TRUE(shape) << shape.error().details;
    // Sizes 0 to 3 meet each base64 ending: nothing, two padding characters, one, none.
    for (std::size_t n :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{47},
          std::size_t{65536}, std::size_t{262143}, qor::cli::TUNNEL_SEND_PIECE}) {
      const std::string bytes = pattern(n, static_cast<unsigned>(n));
      auto want = encode_b64_frame(TUNNEL_SEND, req, qor::platform::as_bytes(bytes));
      ASSERT_TRUE(want);
      // Stops the test on a mismatch, because the room below is sized from the daemon's frame, not
      // from the shape's answer.
      ASSERT_EQ(shape->frame_size(n), want->size()) << n;
      std::string room(want->size() + 8, '#');
      auto got = shape->write(qor::platform::as_bytes(bytes), room.data());
      ASSERT_TRUE(got) << got.error().details;
      EXPECT_TRUE(*got == *want) << n;
      EXPECT_EQ(room.substr(want->size()), "########") << "nothing is written past the frame";
    }
  }
}

TEST(CliB64FrameShape, a_frame_past_the_length_bound_fails_as_the_writer_does) {
  using namespace qor::daemon;
  auto shape = B64FrameShape::of(TUNNEL_SEND, TunnelSendReq{9, {}, false});
  ASSERT_TRUE(shape);
  // Only the sizes are looked at before the bound fails the frame: no bytes need to exist.
  const std::size_t n = MAX_FRAME_LEN / 4 * 3 + 3;
  const std::string bytes(n, 'x');
  auto want =
      encode_b64_frame(TUNNEL_SEND, TunnelSendReq{9, {}, false}, qor::platform::as_bytes(bytes));
  ASSERT_FALSE(want);
  // Left empty on purpose: the write has to fail before it stores anything.
  std::string room;
  auto got = shape->write(qor::platform::as_bytes(bytes), room.data());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().marker, "PIPE");
  EXPECT_EQ(got.error().details, "write: " + want.error().message());
}

}  // namespace
