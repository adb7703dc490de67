/*
 * Sends pairing frames through an in-memory pipe to check how they are framed on a stream: a
 * 4-byte big-endian length, then the body. The writer checks the length before it sends anything,
 * and the reader checks it before it reads the body and hands that to the decoder. Errors must say
 * which step failed and whether the transport or the protocol was at fault. Tests that break or
 * end a stream use a pipe of their own, apart from the abort test, which ends the shared one on
 * purpose.
 */
#include "qor/net/pairing/wire_io.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio.hpp>

#include "support/memory_stream.hpp"

namespace qor::net::pairing {
namespace {

using platform::IoError;
using platform::IoKind;
using testing::MemoryPipe;
using testing::run_until_done;

// Both ends of one pipe live in the same test, so whatever write sends is what read gets next.
// Each helper runs the io_context until its own operation is done, which lets the tests read as
// plain sequential code.
class PairWireIo : public ::testing::Test {
 protected:
  // Must stay declared before pipe, which is built from its executor; members are initialised in
  // declaration order and destroyed in reverse.
  asio::io_context io;
  MemoryPipe pipe{io.get_executor()};

  PairingResult<void> write(ByteView body) {
    return run_until_done(io, write_pair_frame(pipe.sink(), body));
  }
  PairingResult<PairFrame> read() { return run_until_done(io, read_pair_frame(pipe.source())); }
  // Puts raw bytes on the stream, bypassing the frame writer.
  void raw(ByteView bytes) { ASSERT_TRUE(run_until_done(io, pipe.sink().write_all(bytes))); }
};

// Both frames are on the stream before the first read, so the reader must stop at the first
// frame's end and leave the second one whole.
TEST_F(PairWireIo, FramesCrossTheStreamInOrder) {
  const Intro intro{"desk", "m1"};
  ASSERT_TRUE(write(encode_hello("lab", 5, &intro)));
  ASSERT_TRUE(write(encode_announce(9)));
  auto hello = read();
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (PairFrame{PairFrame::Hello{"lab", 5, intro}}));
  auto announce = read();
  ASSERT_TRUE(announce);
  EXPECT_EQ(*announce, (PairFrame{PairFrame::Announce{9}}));
}

TEST_F(PairWireIo, ReaderWaitsForAFrameWrittenLater) {
  // Stays empty until the reader coroutine has finished, so the test can tell "never completed"
  // from "completed with an error".
  std::optional<PairingResult<PairFrame>> frame;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { frame.emplace(co_await read_pair_frame(pipe.source())); },
      asio::detached);
  asio::co_spawn(
      io,
      [this]() -> asio::awaitable<void> {
        // The delay lets the reader start on an empty pipe, so it has to suspend and be woken by
        // the write rather than find the data waiting.
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
        co_await write_pair_frame(pipe.sink(), encode_done(true));
      },
      asio::detached);
  // Returns when both coroutines have ended. They refer to locals and members of this test, so it
  // must not return before they are done.
  io.run();
  ASSERT_TRUE(frame && *frame);
  EXPECT_EQ((*frame)->name(), "Done");
}

TEST_F(PairWireIo, BodyLengthLimits) {
  struct Case {
    std::uint32_t len;
    bool accepted;
  };
  // Accepted lengths run from 1 to 65536, and both edges are tried together with their neighbours
  // outside. 0xFFFFFFFF would come out negative if the length were treated as signed.
  for (Case c : {Case{0, false}, Case{1, true}, Case{65536, true}, Case{65537, false},
                 Case{0xFFFFFFFF, false}}) {
    SCOPED_TRACE(c.len);
    MemoryPipe p(io.get_executor());
    ByteString bytes;
    put_u32(bytes, c.len);
    // Capped so that the 0xFFFFFFFF case does not build a body of four gigabytes.
    const std::size_t body_len = std::min<std::size_t>(c.len, 65536);
    // A body of Done frames' tag: "Done" with accepted = 0 padded by ignored trailing bytes.
    bytes.push_back(6);
    // At least two body bytes are written even for lengths 0 and 1. For length 0 the stream is
    // therefore 4 + 2 bytes, and the check below still finds the tag byte 6 behind the length.
    bytes.resize(4 + std::max<std::size_t>(body_len, 2), 0);
    ASSERT_TRUE(run_until_done(io, p.sink().write_all(bytes)));
    // Ending the stream makes a reader that asks for too much fail at once instead of waiting for
    // more bytes.
    ASSERT_TRUE(run_until_done(io, p.sink().finish()));
    auto r = run_until_done(io, read_pair_frame(p.source()));
    if (c.len == 1) {
      // The lone tag byte has no accepted byte behind it.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "pairing wire protocol error: frame truncated");
    } else if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->name(), "Done");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(),
                PairingError::protocol(fmt::format("frame length {} out of range", c.len)));
      // The body was not read: the bytes after the length are still on the stream.
      ByteString rest(1);
      EXPECT_TRUE(run_until_done(io, p.source().read_exact(rest)));
      EXPECT_EQ(rest[0], 6);
    }
  }
}

TEST_F(PairWireIo, AnOversizedBodyIsRefusedBeforeAnythingIsWritten) {
  // A roster large enough to push the Seed frame past the limit.
  std::vector<RosterEntry> members(700, RosterEntry{std::string(64, 'a'), "", "label", "machine",
                                                    std::nullopt, "1700000000", 1});
  // An entry takes roughly 114 bytes: 68 for the key with its length, 9 and 11 for label and
  // machine, 4 for the empty address, 14 for the time and 8 for the last number. 700 of them give
  // about 79800.
  const ByteString seed = encode_seed(SubnetSeedBytes{}, 1, members, {});
  ASSERT_GT(seed.size(), 65536u);
  auto r = write(seed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            PairingError::protocol(fmt::format("frame length {} out of range", seed.size())));
  // Had the length gone out first, the peer would be left waiting for a body that never comes.
  EXPECT_TRUE(pipe.written().empty());
  // Exactly 65536 still goes out.
  ByteString max(65536, 0);
  max[0] = 6;
  EXPECT_TRUE(write(max));
  // The limit applies to the body alone; the 4 length bytes come on top of it. The writer does not
  // look inside the body, so a tag and zeros will do.
  EXPECT_EQ(pipe.written().size(), 4u + 65536);
}

TEST_F(PairWireIo, TransportFailuresNameTheStep) {
  // Write failures.
  {
    MemoryPipe p(io.get_executor());
    // The number is how many writes succeed before the failure. A frame takes two, length then
    // body, so 0 breaks the length and 1 breaks the body.
    p.fail_write_after(0, IoError::make(IoKind::ConnectionReset, "stream reset"));
    auto r = run_until_done(io, write_pair_frame(p.sink(), encode_done(true)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pairing wire io: write len: stream reset");
  }
  {
    MemoryPipe p(io.get_executor());
    p.fail_write_after(1, IoError::make(IoKind::ConnectionReset, "stream reset"));
    auto r = run_until_done(io, write_pair_frame(p.sink(), encode_done(true)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pairing wire io: write body: stream reset");
  }
  // Read failures: the stream ends inside the length, inside the body, or is reset.
  {
    MemoryPipe p(io.get_executor());
    // Two of the four length bytes, then the end of the stream.
    ASSERT_TRUE(run_until_done(io, p.sink().write_all(ByteString{0, 0})));
    ASSERT_TRUE(run_until_done(io, p.sink().finish()));
    auto r = run_until_done(io, read_pair_frame(p.source()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PairingError::Kind::Io);
    EXPECT_EQ(r.error().message(), "pairing wire io: read len: failed to fill whole buffer");
  }
  {
    MemoryPipe p(io.get_executor());
    // The length promises 9 body bytes but only 2 follow. The tag byte is valid, yet the failure
    // is one of transport, because decoding does not begin until the body is complete.
    ASSERT_TRUE(run_until_done(io, p.sink().write_all(ByteString{0, 0, 0, 9, 2, 0})));
    ASSERT_TRUE(run_until_done(io, p.sink().finish()));
    auto r = run_until_done(io, read_pair_frame(p.source()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pairing wire io: read body: failed to fill whole buffer");
  }
  {
    MemoryPipe p(io.get_executor());
    p.fail(IoError::make(IoKind::ConnectionReset, "stream reset by peer"));
    auto r = run_until_done(io, read_pair_frame(p.source()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pairing wire io: read len: stream reset by peer");
  }
}

// The order is write, then finish. The finish tells the peer that the abort was the last frame, so
// it must not follow a frame that was only partly sent.
TEST_F(PairWireIo, SendAbortFinishesOnlyAfterAGoodWrite) {
  auto r = run_until_done(io, send_abort(pipe.sink(), 2, 30));
  ASSERT_TRUE(r);
  EXPECT_TRUE(pipe.finished());
  auto frame = read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (PairFrame{PairFrame::Abort{2, 30}}));
  // The peer then sees the end of the stream.
  auto after = read();
  ASSERT_FALSE(after);
  // A clean end between two frames is also an Io error, not a protocol error and not an empty
  // result.
  EXPECT_EQ(after.error().kind, PairingError::Kind::Io);

  MemoryPipe failing(io.get_executor());
  // The length goes through and the body fails, which leaves half a frame on the stream.
  failing.fail_write_after(1, IoError::make(IoKind::BrokenPipe, "gone"));
  auto f = run_until_done(io, send_abort(failing.sink(), 4, 0));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "pairing wire io: write body: gone");
  EXPECT_FALSE(failing.finished());
}

}  // namespace
}  // namespace qor::net::pairing
