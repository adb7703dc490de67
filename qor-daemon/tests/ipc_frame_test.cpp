#include "qor/daemon/ipc/frame.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame_test_support.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/platform/memory_trim.hpp"

namespace qor::daemon {
namespace {

using platform::IoKind;

using testing::MemStream;

std::string frame_of(std::string_view body) {
  std::string f(4, '\0');
  std::uint32_t n = static_cast<std::uint32_t>(body.size());
  f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
  return f + std::string(body);
}

TEST(Frame, ping_is_written_byte_for_byte) {
  MemStream s;
  ASSERT_TRUE(write_frame(s, Envelope::make("ping", nullptr)));
  const std::string body = R"({"protocol_version":1,"kind":"ping","payload":null})";
  ASSERT_EQ(body.size(), 51u);
  EXPECT_EQ(s.data, std::string("\x00\x00\x00\x33", 4) + body);
}

TEST(Frame, reads_what_it_wrote) {
  MemStream s;
  json::Value payload = json::parse(R"({"b":1,"a":[true,"x"]})")->value;
  ASSERT_TRUE(write_frame(s, Envelope::make("spawn", payload)));
  ASSERT_TRUE(write_frame(s, Envelope::make("two")));
  auto a = read_frame(s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, "spawn");
  EXPECT_EQ(json::dump(a->payload), R"({"b":1,"a":[true,"x"]})");
  EXPECT_EQ(read_frame(s)->kind, "two");
  auto eof = read_frame(s);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().kind, IoKind::UnexpectedEof);
}

struct BodyCase {
  std::string body;
  std::string error;  // empty: reads
  std::string kind = {};
  std::string payload = "null";
};

TEST(Frame, body_rules) {
  const BodyCase cases[] = {
      {R"({"protocol_version":1,"kind":"k"})", "", "k", "null"},
      {R"({"protocol_version":7,"kind":"k","payload":5,"x":{}})", "", "k", "5"},
      {R"([1,"k"])", "", "k", "null"},
      {R"([1,"k",{"a":1}])", "", "k", R"({"a":1})"},
      {R"({"protocol_version":1,"kind":"k","payload":{"a":1,"a":2}})", "", "k", R"({"a":2})"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"kind":"k"})", "missing field `protocol_version` at line 1 column 12"},
      {R"({"protocol_version":1})", "missing field `kind` at line 1 column 22"},
      {R"({"protocol_version":-1,"kind":"k"})",
       "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"({"protocol_version":1.5,"kind":"k"})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 35"},
      {R"({"protocol_version":1,"kind":5})",
       "invalid type: integer `5`, expected a string at line 1 column 31"},
      {R"({"protocol_version":1,"kind":"a","kind":"b"})",
       "duplicate field `kind` at line 1 column 34"},
      {R"({"protocol_version":1,"kind":"k"} x)", "trailing characters at line 1 column 35"},
      {R"([1])", "invalid length 1, expected struct Envelope with 3 elements at line 1 column 3"},
      {R"(7)", "invalid type: integer `7`, expected struct Envelope at line 1 column 1"},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.data = frame_of(c.body);
    auto e = read_frame(s);
    if (c.error.empty()) {
      ASSERT_TRUE(e) << c.body << ": " << e.error().message();
      EXPECT_EQ(e->kind, c.kind);
      EXPECT_EQ(json::dump(e->payload), c.payload);
    } else {
      ASSERT_FALSE(e) << c.body;
      EXPECT_EQ(e.error().kind, IoKind::InvalidData);
      EXPECT_EQ(e.error().message(), c.error) << c.body;
    }
  }
}

// A buffer that held a large frame goes back to the heap once trimmed, and the trimmer hears of
// it, by the buffer's whole capacity.
TEST(Frame, a_large_body_buffer_let_go_reaches_the_trimmer) {
  testing::MemStream s;
  const std::string body(12u << 20, ' ');
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  s.data.append(len, 4).append(body);
  std::string buf;
  ASSERT_TRUE(read_frame_body(s, buf));
  const auto capacity = buf.capacity();
  ASSERT_GE(capacity, body.size());
  const auto before = platform::memory_freed_noted();
  trim_frame_buffer(buf);
  EXPECT_LT(buf.capacity(), capacity);
  EXPECT_GE(platform::memory_freed_noted(), before + capacity);
}

TEST(Frame, size_limit_on_both_sides) {
  // Reading: a length above the limit is refused before the body is read.
  MemStream big;
  big.data = std::string("\x01\x00\x00\x01", 4);
  auto r = read_frame(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame too large: 16777217 bytes");
  EXPECT_EQ(big.pos, 4u);
  MemStream huge;
  huge.data = std::string("\xff\xff\xff\xff", 4);
  EXPECT_EQ(read_frame(huge).error().message(), "frame too large: 4294967295 bytes");

  // A body of exactly the limit passes; one byte more is refused and nothing is written.
  const std::size_t overhead = encode_envelope(Envelope::make("k", "")).size();
  std::string fill(MAX_FRAME_LEN - overhead, 'a');
  MemStream s;
  ASSERT_TRUE(write_frame(s, Envelope::make("k", fill)));
  EXPECT_EQ(s.data.size(), MAX_FRAME_LEN + 4u);
  auto back = read_frame(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload.get_ref<const std::string&>().size(), fill.size());
  MemStream t;
  auto w = write_frame(t, Envelope::make("k", fill + "a"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "frame too large: 16777217 bytes");
  EXPECT_TRUE(t.data.empty());
}

// A peer's strict reader would refuse a body that is not UTF-8: such a frame is an error here
// and nothing reaches the stream.
TEST(Frame, text_that_is_not_utf8_is_an_error_and_nothing_is_sent) {
  json::Value in_key = json::Value::object();
  in_key["caf\xe9"] = 1;
  const Envelope cases[] = {
      Envelope::make("k\xff", nullptr),
      Envelope::make("k", "caf\xe9"),
      Envelope::make("k", json::Value::object({{"machine", json::Value::array({"\xc3"})}})),
      Envelope::make("k", in_key),
  };
  for (const auto& e : cases) {
    MemStream s;
    auto w = write_frame(s, e);
    ASSERT_FALSE(w) << encode_envelope(e);
    EXPECT_EQ(w.error().kind, IoKind::InvalidData);
    EXPECT_EQ(w.error().message(),
              "frame not sent: invalid UTF-8 in a string; the text would not read back");
    EXPECT_TRUE(s.data.empty());
    auto f = encode_frame(e);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind, IoKind::InvalidData);
  }
  MemStream ok;
  ASSERT_TRUE(write_frame(ok, Envelope::make("k", "caf\xc3\xa9")));
  auto back = read_frame(ok);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "caf\xc3\xa9");
}

TEST(Frame, end_of_input_inside_a_frame_is_unexpected_eof) {
  for (std::string partial :
       {std::string("\x00\x00", 2), frame_of(R"({"protocol_version":1})").substr(0, 10)}) {
    MemStream s;
    s.data = partial;
    auto r = read_frame(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
  }
}

TEST(Frame, zero_length_body_fails_to_decode) {
  MemStream s;
  s.data = std::string(4, '\0');
  auto r = read_frame(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::InvalidData);
}

// A body buffer grows with what arrives: an announced length alone pins a small first step,
// and bodies of every size, read one after another into the same buffer, read back exactly.
TEST(Frame, a_body_buffer_grows_with_what_arrives_and_keeps_every_byte) {
  MemStream stalled;
  stalled.data = std::string("\x00\xf0\x00\x00", 4) + std::string(100, 'x');
  std::string body;
  auto cut = read_frame_body(stalled, body);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, IoKind::UnexpectedEof);
  EXPECT_LE(body.capacity(), 512u * 1024) << "a 15 MiB length with 100 bytes behind it";

  MemStream s;
  std::vector<std::string> bodies;
  for (std::size_t n : {std::size_t{1}, std::size_t{300'000}, std::size_t{1'400'000},
                        std::size_t{5}, std::size_t{262'145}}) {
    std::string b(n, '\0');
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    s.data += frame_of(b);
    bodies.push_back(std::move(b));
  }
  for (const auto& want : bodies) {
    ASSERT_TRUE(read_frame_body(s, body));
    ASSERT_EQ(body.size(), want.size());
    EXPECT_TRUE(body == want) << want.size();
  }
}

// A stream that hands over at most `piece` bytes a read, as a slow peer's socket does, and notes
// before every read how large the body buffer already is against what of the body has come.
struct TricklingStream : platform::Reader {
  std::string data;
  std::size_t pos = 0, piece = 0;
  const std::string* body = nullptr;
  std::size_t worst_excess = 0;  // the most the buffer held beyond its bound at any read
  platform::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    const std::size_t came = pos > 4 ? pos - 4 : 0;
    const std::size_t bound = std::max<std::size_t>(256u << 10, 2 * came);
    if (body->capacity() > bound) worst_excess = std::max(worst_excess, body->capacity() - bound);
    std::size_t n = std::min({out.size(), data.size() - pos, piece});
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
};

// Bytes that come a few at a time grow the buffer in steps: at no read does it hold more than
// the first step or twice what came, however large the announced length, and the body ends
// byte for byte. A length announced with only 4 bytes behind it keeps no more than the first
// step.
TEST(Frame, a_body_arriving_in_pieces_grows_in_bounded_steps) {
  struct Case {
    std::size_t len, sent, piece;
  };
  for (const Case c : {Case{1'400'000, 1'400'000, 7'000}, Case{3'000'001, 3'000'001, 65'536},
                       Case{12'000'000, 4, 4}, Case{300, 300, 1}}) {
    std::string want(c.len, '\0');
    for (std::size_t i = 0; i < c.len; ++i) want[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::string body;
    TricklingStream s;
    s.data = frame_of(want).substr(0, 4 + c.sent);
    s.piece = c.piece;
    s.body = &body;
    auto r = read_frame_body(s, body);
    EXPECT_EQ(s.worst_excess, 0u) << c.len;
    if (c.sent < c.len) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, IoKind::UnexpectedEof);
      EXPECT_LE(body.capacity(), 256u << 10) << "4 bytes behind a " << c.len << "-byte length";
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(body.size(), c.len);
    EXPECT_TRUE(body == want) << c.len;
    EXPECT_LE(body.capacity(), 2 * c.len + 64);
  }
}

// A connection's buffer goes back to the pool when it ends, and the next connection gets its
// memory instead of growing one of its own.
TEST(Frame, a_lent_buffer_comes_back_with_its_memory_for_the_next_connection) {
  const void* first = nullptr;
  {
    LentFrameBuffer lent;
    lent.get().assign(1'400'000, 'q');
    first = lent.get().data();
  }
  LentFrameBuffer again;
  EXPECT_GE(again.get().capacity(), 1'400'000u);
  EXPECT_TRUE(again.get().empty());
  EXPECT_EQ(static_cast<const void*>(again.get().data()), first);
}

TEST(Frame, crosses_a_real_socket) {
  auto p = platform::LocalStream::pair();
  ASSERT_TRUE(p);
  ASSERT_TRUE(write_frame(p->first, Envelope::make("output", json::Value{{"seq", 3}})));
  auto e = read_frame(p->second);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload["seq"], 3);
}

}  // namespace
}  // namespace qor::daemon
