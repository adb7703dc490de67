/*
 * Checks the encoding of pairing frame bodies without any stream. A body is a tag byte followed by
 * fields in fixed order: numbers and fixed-size values stand bare, while variable fields carry a
 * 4-byte length. The encoders feed the round-trip tests, and bodies built by hand reach the states
 * the encoders cannot produce. The decoder stops at the first problem and names it, but it
 * tolerates certain missing tails and extra bytes at the end. The last tests cover the cursor it
 * reads with and the texts of the errors shown to users.
 */
#include "qor/net/pairing/wire.hpp"

#include <gtest/gtest.h>

#include "support/hex.hpp"

namespace qor::net::pairing {
namespace {

// The tests give tags and seeds different fill values so that a mixed-up field shows in the
// comparison.
ConfirmTag tag_of(std::uint8_t fill) {
  ConfirmTag t{};
  t.fill(fill);
  return t;
}

SubnetSeedBytes seed_of(std::uint8_t fill) {
  SubnetSeedBytes s{};
  s.fill(fill);
  return s;
}

// The second member, the subnet, stays empty because the decoder returns it empty; with any other
// value the round-trip comparisons would fail.
RosterEntry member(std::string pubkey, std::optional<json::Value> address) {
  return RosterEntry{std::move(pubkey), "", "laptop", "mid-1", std::move(address), "1700000000", 3};
}

// Body builders for hand-made frames.
ByteString body(std::initializer_list<std::uint8_t> head) {
  return ByteString(head);
}
// Writes the length and then the bytes. Text that is not valid UTF-8 goes in unchanged, which the
// refusal cases depend on.
void field(ByteString& b, std::string_view s) {
  put_field(b, as_bytes(s));
}

TEST(PairingFrames, EveryFrameRoundTrips) {
  const Intro intro{"desk", "abcd"};
  const Intro empty_intro{"", ""};
  const std::vector<RosterEntry> members = {
      member("aa", json::Value{{"id", "aa"}, {"addrs", {"127.0.0.1:5"}}}),
      member("bb", std::nullopt)};
  const std::vector<Tombstone> tombs = {{"cc", "", "1700000001"}};
  const ByteString msg(33, 0x41);
  // An introduction made of two empty strings must stay distinct from no introduction at all. The
  // first is encoded as two zero lengths, the second as nothing.
  const std::pair<ByteString, PairFrame> cases[] = {
      {encode_abort(2, 17), PairFrame{PairFrame::Abort{2, 17}}},
      {encode_hello("lab", 99, nullptr), PairFrame{PairFrame::Hello{"lab", 99, std::nullopt}}},
      {encode_hello("lab", 99, &intro), PairFrame{PairFrame::Hello{"lab", 99, intro}}},
      {encode_hello("", 0, &empty_intro), PairFrame{PairFrame::Hello{"", 0, empty_intro}}},
      {encode_announce(~0ULL), PairFrame{PairFrame::Announce{~0ULL}}},
      {encode_spake1(msg), PairFrame{PairFrame::Spake1{msg}}},
      {encode_spake2(msg, tag_of(9)), PairFrame{PairFrame::Spake2{msg, tag_of(9)}}},
      {encode_confirm(tag_of(7)), PairFrame{PairFrame::Confirm{tag_of(7)}}},
      {encode_done(true), PairFrame{PairFrame::Done{true}}},
      {encode_done(false), PairFrame{PairFrame::Done{false}}},
      {encode_seed(seed_of(5), 4, members, tombs),
       PairFrame{PairFrame::Seed{seed_of(5), 4, members, tombs}}},
      {encode_seed(seed_of(6), 0, {}, {}), PairFrame{PairFrame::Seed{seed_of(6), 0, {}, {}}}},
  };
  for (const auto& [encoded, expected] : cases) {
    SCOPED_TRACE(testing::to_hex(encoded));
    auto decoded = decode_pair_frame(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, expected);
    EXPECT_EQ(decoded->name(), expected.name());
  }
}

// The body is 1 + 4 + 65536 bytes, more than a stream frame may carry. The decoder does not apply
// that limit; it checks each field by itself, and the frame limit belongs to the stream functions.
TEST(PairingFrames, AFieldOfExactly65536BytesPassesTheFieldCheck) {
  const ByteString big(65536, 0x41);
  auto decoded = decode_pair_frame(encode_spake1(big));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->get<PairFrame::Spake1>()->message, big);
}

TEST(PairingFrames, FixedSizeFramesHaveTheirLengths) {
  // Tag 1, reason 1 and value 8 bytes make 10. Announce is 1 + 8, confirm is 1 + 32 and done is 1
  // + 1.
  EXPECT_EQ(encode_abort(1, 0).size(), 10u);
  EXPECT_EQ(encode_announce(1).size(), 9u);
  EXPECT_EQ(encode_confirm(tag_of(1)).size(), 33u);
  EXPECT_EQ(encode_done(true).size(), 2u);
  // The sender always writes the roster section, even empty: tag, seed, epoch, two counts.
  EXPECT_EQ(encode_seed(seed_of(1), 1, {}, {}).size(), 1u + 20 + 8 + 4 + 4);
}

// Every case must fail with its own text, so each body is correct up to the one fault it is meant
// to show. An earlier fault would be reported in its place.
TEST(PairingFrames, DecodeRefusesMalformedBodies) {
  struct Case {
    const char* what;
    ByteString bytes;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"empty body", {}, "frame truncated"});
  cases.push_back({"tag 8", body({8}), "unknown frame tag 8"});
  cases.push_back({"tag 255", body({255, 0, 0}), "unknown frame tag 255"});
  cases.push_back({"announce without epoch", body({2}), "frame truncated"});
  {
    ByteString b = encode_abort(1, 0);
    b.pop_back();
    cases.push_back({"abort one byte short", b, "frame truncated"});
  }
  // 32 bytes of 0x05: the first is the frame tag for Confirm and the other 31 are a confirmation
  // tag one byte short.
  cases.push_back({"confirm short tag", ByteString(33 - 1, 0x05), "frame truncated"});
  {
    ByteString b = body({1});
    field(b, "lab");
    put_u64(b, 5);
    // The introduction may be left out as a whole, but once a label is there the machine id has to
    // follow.
    field(b, "desk");
    cases.push_back({"hello ends after label", b, "frame truncated"});
  }
  {
    ByteString b = body({1});
    put_field(b, ByteString{0xff});
    put_u64(b, 5);
    cases.push_back({"subnet not utf-8", b, "subnet name not utf-8"});
  }
  {
    ByteString b = body({1});
    field(b, "lab");
    put_u64(b, 5);
    put_field(b, ByteString{0xc3});
    field(b, "m");
    cases.push_back({"label not utf-8", b, "intro label not utf-8"});
  }
  {
    ByteString b = body({1});
    field(b, "lab");
    put_u64(b, 5);
    field(b, "desk");
    // These three bytes have the pattern of a UTF-8 sequence but encode a surrogate, so a check of
    // the bit pattern alone would let them pass.
    put_field(b, ByteString{0xed, 0xa0, 0x80});
    cases.push_back({"machine id not utf-8", b, "intro machine id not utf-8"});
  }
  {
    ByteString b = body({3});
    put_u32(b, 65537);
    // All 65537 bytes are present, so the refusal must come from the length limit and not from a
    // lack of data.
    b.resize(b.size() + 65537);
    cases.push_back({"field of 65537", b, "field length out of range"});
  }
  {
    ByteString b = body({3});
    // The largest length allowed passes the range check and then fails because just 100 bytes
    // follow.
    put_u32(b, 65536);
    b.resize(b.size() + 100);
    cases.push_back({"field of 65536 with too few bytes", b, "frame truncated"});
  }
  {
    ByteString b = body({4});
    put_field(b, ByteString(33, 0x42));
    b.resize(b.size() + 31);
    cases.push_back({"spake2 short tag", b, "frame truncated"});
  }
  // Seed frames.
  ByteString seed_head = body({7});
  // The seed has a fixed size and is written without a length. Tag, seed and epoch give a head of
  // 1 + 20 + 8 = 29 bytes, which the Seed cases below copy and extend.
  put_raw(seed_head, seed_of(1));
  put_u64(seed_head, 9);
  cases.push_back({"seed without epoch", ByteString(seed_head.begin(), seed_head.end() - 1),
                   "frame truncated"});
  {
    ByteString b = seed_head;
    // The roster section may be missing entirely, but a member count commits the sender to a
    // tombstone count, even when there are no members.
    put_u32(b, 0);
    cases.push_back({"member count without tombstone count", b, "frame truncated"});
  }
  {
    ByteString b = seed_head;
    put_u32(b, 0xFFFFFFFF);  // a huge count and no data: no allocation from the count
    cases.push_back({"huge member count", b, "frame truncated"});
  }
  // Builds a Seed body with one member and no tombstones, each text as given, so that a case can
  // spoil a single field. The fields must be written in the order the decoder reads them.
  auto one_member = [&](std::string_view pubkey, std::string_view label, std::string_view mid,
                        ByteView addr, std::string_view last_seen) {
    ByteString b = seed_head;
    put_u32(b, 1);
    put_field(b, as_bytes(pubkey));
    put_field(b, as_bytes(label));
    put_field(b, as_bytes(mid));
    put_field(b, addr);
    put_field(b, as_bytes(last_seen));
    put_u64(b, 1);
    put_u32(b, 0);
    return b;
  };
  // The byte 0xff never occurs in valid UTF-8.
  const std::string bad = "\xff";
  cases.push_back({"member pubkey", one_member(bad, "l", "m", {}, "1"), "roster pubkey not utf-8"});
  cases.push_back({"member label", one_member("p", bad, "m", {}, "1"), "roster label not utf-8"});
  cases.push_back(
      {"member machine", one_member("p", "l", bad, {}, "1"), "roster machine_id not utf-8"});
  cases.push_back(
      {"member last seen", one_member("p", "l", "m", {}, bad), "roster last_seen not utf-8"});
  cases.push_back(
      {"address {", one_member("p", "l", "m", as_bytes("{"), "1"), "roster address not json"});
  // "{}" is valid JSON by itself; the field must hold one value and nothing after it.
  cases.push_back({"address trailing", one_member("p", "l", "m", as_bytes("{} x"), "1"),
                   "roster address not json"});
  // 60000 brackets stay under the field limit, so the text does reach the JSON parser. Such
  // nesting must end in an ordinary error and not exhaust the stack.
  const std::string deep(60000, '[');
  cases.push_back({"address nested too deep", one_member("p", "l", "m", as_bytes(deep), "1"),
                   "roster address not json"});
  {
    ByteString b = one_member("p", "l", "m", {}, "1");
    // Removes the 4-byte tombstone count of zero so that a count of one can take its place.
    b.resize(b.size() - 4);
    put_u32(b, 1);
    put_field(b, as_bytes(bad));
    field(b, "s");
    cases.push_back({"tombstone pubkey", b, "tombstone pubkey not utf-8"});
    // Takes off both tombstone fields, a length and one byte each, 10 bytes in all. The count of
    // one stays, and a good key and a bad stamp follow. The cases already stored hold their own
    // copies and are not affected.
    b.resize(b.size() - 4 - 1 - 4 - 1);
    field(b, "p");
    put_field(b, as_bytes(bad));
    cases.push_back({"tombstone stamp", b, "tombstone stamp not utf-8"});
    // Removes the stamp's length and its single byte, which leaves the key as the last field.
    b.resize(b.size() - 4 - 1);
    cases.push_back({"tombstone without stamp", b, "frame truncated"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_pair_frame(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PairingError::protocol(c.error));
    EXPECT_EQ(r.error().message(), std::string("pairing wire protocol error: ") + c.error);
  }
}

TEST(PairingFrames, OptionalTailsAndTrailingBytes) {
  // Hello that ends after the step has no introduction.
  auto hello = decode_pair_frame(encode_hello("lab", 3, nullptr));
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->get<PairFrame::Hello>()->intro.has_value());

  // Seed that ends right after the epoch has empty lists.
  ByteString seed = body({7});
  put_raw(seed, seed_of(2));
  put_u64(seed, 11);
  auto s = decode_pair_frame(seed);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (PairFrame{PairFrame::Seed{seed_of(2), 11, {}, {}}}));

  // Done with any nonzero byte is accepted.
  auto done = decode_pair_frame(body({6, 2}));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->get<PairFrame::Done>()->accepted);

  // Extra bytes after the last field are ignored for every kind.
  const Intro intro{"l", "m"};
  // Hello carries its introduction here and Seed its two counts. Without them the added bytes
  // would be read as the start of the optional part, and the frame would be refused as truncated.
  const ByteString frames[] = {encode_abort(3, 0),
                               encode_hello("x", 1, &intro),
                               encode_announce(5),
                               encode_spake1(ByteString(33, 1)),
                               encode_spake2(ByteString(33, 1), tag_of(2)),
                               encode_confirm(tag_of(3)),
                               encode_done(false),
                               encode_seed(seed_of(4), 1, {}, {})};
  for (const ByteString& f : frames) {
    ByteString extended = f;
    extended.insert(extended.end(), {0xde, 0xad});
    auto a = decode_pair_frame(f);
    auto b = decode_pair_frame(extended);
    ASSERT_TRUE(a && b) << testing::to_hex(f);
    EXPECT_EQ(*a, *b);
  }
  // Decoded roster entries have an empty subnet, whatever the sender's record said.
  RosterEntry m = member("aa", std::nullopt);
  m.subnet = "lab";
  auto with_member = decode_pair_frame(encode_seed(seed_of(1), 1, std::vector{m}, {}));
  ASSERT_TRUE(with_member);
  EXPECT_EQ(with_member->get<PairFrame::Seed>()->members.at(0).subnet, "");
}

// A take that cannot be met in full must consume nothing, so the cursor stays where it was.
TEST(PairingFrames, CursorNeverMovesPastTheEnd) {
  // The length says 5 but 2 bytes follow. take_field has to read the 4 length bytes to find that
  // out, and must then step back over them to position 0.
  const ByteString b = {0, 0, 0, 5, 1, 2};
  FrameCursor c(b);
  EXPECT_FALSE(c.take_field());
  EXPECT_EQ(c.position(), 0u);
  EXPECT_FALSE(c.take(7));
  EXPECT_EQ(c.remaining(), 6u);
  EXPECT_TRUE(c.take(6));
  EXPECT_EQ(c.remaining(), 0u);
  EXPECT_FALSE(c.take_u8());
  // At position 6, adding the largest size would wrap round to 5 and look in range. The request
  // has to be compared with the bytes remaining instead.
  EXPECT_FALSE(c.take(~std::size_t{0}));
}

TEST(PairingFrames, AbortReasonsMapToTheInitiatorsErrors) {
  struct Case {
    std::uint8_t reason;
    std::uint64_t value;
    const char* text;
  };
  // The value matters for reason 2, where it is the wait in seconds, and the subnet name for
  // reason 4. Reasons 5 and 6 give the same text, so the user cannot tell them apart, and unknown
  // reasons become protocol errors that show the number.
  const Case cases[] = {
      {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 42, "pairing refused: pairing rate-limited \u2014 retry in 42s"},
      {3, 0, "pairing rejected: TOTP step outside the \u00b11 window"},
      {4, 0, "pairing rejected: unknown subnet asked-for"},
      {5, 0, "key confirmation failed \u2014 pairing aborted"},
      {6, 0, "key confirmation failed \u2014 pairing aborted"},
      {0, 0, "pairing wire protocol error: unknown abort reason 0"},
      {7, 0, "pairing wire protocol error: unknown abort reason 7"},
      {255, 0, "pairing wire protocol error: unknown abort reason 255"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(abort_error(c.reason, c.value, "asked-for").message(), c.text);
  // Compares the error objects as well as the text, since callers may act on the kind of refusal
  // and its wait time.
  EXPECT_EQ(abort_error(2, 42, "x"), PairingError::refused(PairingRefusal::rate_limited(42)));
  EXPECT_EQ(abort_error(5, 0, "x").spake, SpakeError::confirmation_failed());
}

TEST(PairingFrames, UnexpectedFrameNamesBoth) {
  EXPECT_EQ(unexpected_frame("Announce", PairFrame{PairFrame::Seed{}}).message(),
            "pairing wire protocol error: expected Announce, got Seed");
  EXPECT_EQ(PairingError::io("read len: eof").message(), "pairing wire io: read len: eof");
  // A SPAKE2 error keeps its own text, while io errors get the wire prefix in front.
  EXPECT_EQ(PairingError::from_spake(SpakeError::handshake("bad side")).message(),
            "SPAKE2 handshake failed: bad side");
}

}  // namespace
}  // namespace qor::net::pairing
