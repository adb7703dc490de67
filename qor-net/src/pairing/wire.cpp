// The pairing frames' encoding and decoding, and the frame cursor they are read with. A count read
// from a peer reserves nothing: decoding stops at the first take past the end.

#include "qor/net/pairing/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qor::net::pairing {

namespace {

// Writes and reads the pairing frames, each a tag byte followed by raw values, integers and
// length-prefixed fields. The encode functions append to a buffer that begins with the tag;
// decode_pair_frame reads the tag back through a FrameCursor and takes the parts in the same
// order, so both sides must change together. The first failed take ends decoding with a Protocol
// error and no partial frame is returned. abort_error and unexpected_frame turn frames that were
// read, but end the ceremony, into a PairingError.
enum Tag : std::uint8_t {
  TAG_ABORT = 0,
  TAG_HELLO = 1,
  TAG_ANNOUNCE = 2,
  TAG_SPAKE1 = 3,
  TAG_SPAKE2 = 4,
  TAG_CONFIRM = 5,
  TAG_DONE = 6,
  TAG_SEED = 7,
};

ByteString start(Tag tag) {
  return ByteString{tag};
}

// A text field taken from the cursor, with the Protocol text to use when it is not UTF-8.
PairingResult<std::string> take_text(FrameCursor& c, std::string_view bad_utf8_text) {
  auto f = c.take_field();
  if (!f) return std::unexpected(f.error());
  if (!is_valid_utf8(*f))
    return std::unexpected(PairingError::protocol(std::string(bad_utf8_text)));
  return std::string(f->begin(), f->end());
}

// Differs from take_text in building the error from a field name, through field_text.
PairingResult<std::string> take_named_text(FrameCursor& c, std::string_view field_name) {
  auto f = c.take_field();
  if (!f) return std::unexpected(f.error());
  return field_text(*f, field_name);
}

}  // namespace

std::string_view PairFrame::name() const {
  // Indexed by the variant's alternative, so the order here must follow the declaration order of
  // the alternatives in value.
  static constexpr std::string_view names[] = {"Abort",  "Hello",   "Announce", "Spake1",
                                               "Spake2", "Confirm", "Done",     "Seed"};
  return names[value.index()];
}

PairingError PairingError::io(std::string text) {
  return {Kind::Io, std::move(text), {}, {}};
}

PairingError PairingError::protocol(std::string text) {
  return {Kind::Protocol, std::move(text), {}, {}};
}

PairingError PairingError::refused(PairingRefusal r) {
  return {Kind::Refused, {}, r, {}};
}

PairingError PairingError::step_outside_window() {
  return {Kind::StepOutsideWindow, {}, {}, {}};
}

PairingError PairingError::unknown_subnet(std::string name) {
  return {Kind::UnknownSubnet, std::move(name), {}, {}};
}

PairingError PairingError::from_spake(SpakeError s) {
  return {Kind::Spake, {}, {}, std::move(s)};
}

// Each kind reads only the member its factory filled: detail for Io, Protocol and UnknownSubnet,
// refusal for Refused, spake for Spake.
std::string PairingError::message() const {
  switch (kind) {
    case Kind::Io:
      return "pairing wire io: " + detail;
    case Kind::Protocol:
      return "pairing wire protocol error: " + detail;
    case Kind::Refused:
      return "pairing refused: " + refusal.message();
    case Kind::StepOutsideWindow:
      return "pairing rejected: TOTP step outside the \u00b11 window";
    case Kind::UnknownSubnet:
      return "pairing rejected: unknown subnet " + detail;
    case Kind::Spake:
      return spake.message();
  }
  // Reached only if kind holds a value outside the enumeration.
  return "pairing error";
}

// The value is written for every reason, so the frame has one length; abort_error reads it only
// for RateLimited, as the seconds to wait.
ByteString encode_abort(std::uint8_t reason, std::uint64_t value) {
  ByteString b = start(TAG_ABORT);
  b.push_back(reason);
  put_u64(b, value);
  return b;
}

// The intro is optional and has no flag of its own: a null pointer ends the frame after the step.
// For the subnet "home" that is 1 + 4 + 4 + 8 = 17 bytes, and the decoder takes any bytes beyond
// that as an intro.
ByteString encode_hello(std::string_view subnet, std::uint64_t step, const Intro* intro) {
  ByteString b = start(TAG_HELLO);
  put_field(b, as_bytes(subnet));
  put_u64(b, step);
  if (intro != nullptr) {
    put_field(b, as_bytes(intro->label));
    put_field(b, as_bytes(intro->machine_id));
  }
  return b;
}

ByteString encode_announce(std::uint64_t epoch) {
  ByteString b = start(TAG_ANNOUNCE);
  put_u64(b, epoch);
  return b;
}

ByteString encode_spake1(ByteView message) {
  ByteString b = start(TAG_SPAKE1);
  put_field(b, message);
  return b;
}

ByteString encode_spake2(ByteView message, const ConfirmTag& tag) {
  ByteString b = start(TAG_SPAKE2);
  put_field(b, message);
  // The tag has a fixed length, so it goes in without a prefix; take_tag reads exactly TAG_LEN
  // bytes.
  put_raw(b, tag);
  return b;
}

ByteString encode_confirm(const ConfirmTag& tag) {
  ByteString b = start(TAG_CONFIRM);
  put_raw(b, tag);
  return b;
}

ByteString encode_done(bool accepted) {
  ByteString b = start(TAG_DONE);
  b.push_back(accepted ? 1 : 0);
  return b;
}

// The layout is seed, epoch, a member count with its members, then a tombstone count with its
// tombstones. Both counts are written even when zero, so a frame from here always carries a roster
// section.
ByteString encode_seed(const SubnetSeedBytes& seed, std::uint64_t epoch,
                       std::span<const RosterEntry> members,
                       std::span<const Tombstone> tombstones) {
  ByteString b = start(TAG_SEED);
  put_raw(b, seed);
  put_u64(b, epoch);
  put_u32(b, static_cast<std::uint32_t>(members.size()));
  for (const RosterEntry& m : members) {
    put_field(b, as_bytes(m.pubkey_hex));
    put_field(b, as_bytes(m.label));
    put_field(b, as_bytes(m.machine_id));
    if (m.address) {
      put_field(b, as_bytes(json::dump(*m.address)));
    } else {
      // A zero length is an empty field, which decode_seed_roster reads as no address. It can't be
      // confused with a real one, since JSON text is never empty.
      put_u32(b, 0);
    }
    put_field(b, as_bytes(m.last_seen));
    put_u64(b, m.lease_epoch);
  }
  put_u32(b, static_cast<std::uint32_t>(tombstones.size()));
  for (const Tombstone& t : tombstones) {
    put_field(b, as_bytes(t.pubkey_hex));
    put_field(b, as_bytes(t.stamp));
  }
  return b;
}

// Each read of the cursor goes through here. The position moves only on success, and the returned
// view points into the frame's body, so it must not outlive that buffer.
PairingResult<ByteView> FrameCursor::take(std::size_t n) {
  // Comparing n with what is left avoids a sum that could wrap: with a body of 10 and a position
  // of 8, a take of 4 fails because 4 > 2.
  if (pos_ > body_.size() || n > body_.size() - pos_)
    return std::unexpected(PairingError::protocol("frame truncated"));
  ByteView out = body_.subspan(pos_, n);
  pos_ += n;
  return out;
}

PairingResult<std::uint8_t> FrameCursor::take_u8() {
  auto b = take(1);
  if (!b) return std::unexpected(b.error());
  return (*b)[0];
}

PairingResult<std::uint32_t> FrameCursor::take_u32() {
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  return get_u32(b->data());
}

PairingResult<std::uint64_t> FrameCursor::take_u64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  return get_u64(b->data());
}

PairingResult<ConfirmTag> FrameCursor::take_tag() {
  auto b = take(TAG_LEN);
  if (!b) return std::unexpected(b.error());
  ConfirmTag t{};
  std::copy(b->begin(), b->end(), t.begin());
  return t;
}

// Reads a 32-bit length and then that many bytes. On failure the cursor is back where it was
// before the length, so a field is taken whole or not at all.
PairingResult<ByteView> FrameCursor::take_field() {
  const std::size_t before = pos_;
  auto n = take_u32();
  if (!n) return std::unexpected(n.error());
  // Checked before the bytes are taken, so an oversized length is reported as out of range even
  // when the frame is also too short for it.
  if (*n > MAX_PAIR_FIELD_LEN) {
    pos_ = before;
    return std::unexpected(PairingError::protocol("field length out of range"));
  }
  auto bytes = take(*n);
  if (!bytes) {
    pos_ = before;
    return std::unexpected(bytes.error());
  }
  return bytes;
}

PairingResult<std::string> field_text(ByteView bytes, std::string_view field_name) {
  if (!is_valid_utf8(bytes))
    return std::unexpected(PairingError::protocol(fmt::format("{} not utf-8", field_name)));
  return std::string(bytes.begin(), bytes.end());
}

// Reads what encode_seed writes after the epoch. Any bad entry fails the whole roster, and entries
// are kept in wire order with duplicate keys left in.
PairingResult<SeedRoster> decode_seed_roster(FrameCursor& c) {
  SeedRoster out;
  auto n = c.take_u32();
  if (!n) return std::unexpected(n.error());
  // The count is the peer's word only: nothing is reserved from it.
  for (std::uint32_t i = 0; i < *n; ++i) {
    RosterEntry e;
    auto pubkey = take_named_text(c, "roster pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto label = take_named_text(c, "roster label");
    if (!label) return std::unexpected(label.error());
    auto machine = take_named_text(c, "roster machine_id");
    if (!machine) return std::unexpected(machine.error());
    auto addr = c.take_field();
    if (!addr) return std::unexpected(addr.error());
    // An empty field leaves e.address unset; anything else must parse as JSON or the frame is
    // refused.
    if (!addr->empty()) {
      // The strict reader: one value, bounded nesting, nothing after it.
      auto v =
          json::parse(std::string_view(reinterpret_cast<const char*>(addr->data()), addr->size()));
      if (!v) return std::unexpected(PairingError::protocol("roster address not json"));
      e.address = std::move(v->value);
    }
    auto last_seen = take_named_text(c, "roster last_seen");
    if (!last_seen) return std::unexpected(last_seen.error());
    auto lease = c.take_u64();
    if (!lease) return std::unexpected(lease.error());
    // The entry is filled only after its last field has been read, so none is appended
    // half-decoded.
    e.pubkey_hex = std::move(*pubkey);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine);
    e.last_seen = std::move(*last_seen);
    e.lease_epoch = *lease;
    out.members.push_back(std::move(e));
  }
  auto m = c.take_u32();
  if (!m) return std::unexpected(m.error());
  for (std::uint32_t i = 0; i < *m; ++i) {
    auto pubkey = take_named_text(c, "tombstone pubkey");
    if (!pubkey) return std::unexpected(pubkey.error());
    auto stamp = take_named_text(c, "tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    // The middle member isn't carried on the wire, so it is left at its default value.
    out.tombstones.push_back(Tombstone{std::move(*pubkey), {}, std::move(*stamp)});
  }
  return out;
}

// Fields that go into the frame are copied out of body, so the result stays valid after the buffer
// is gone.
PairingResult<PairFrame> decode_pair_frame(ByteView body) {
  FrameCursor c(body);
  auto tag = c.take_u8();
  if (!tag) return std::unexpected(tag.error());
  // This check leaves TAG_SEED as the only value that can reach the default case below. A new tag
  // needs this limit raised and a case of its own, or it would be decoded as a seed.
  if (*tag > TAG_SEED)
    return std::unexpected(PairingError::protocol(fmt::format("unknown frame tag {}", *tag)));
  // Bytes after the last field are ignored for every kind.
  switch (*tag) {
    case TAG_ABORT: {
      auto reason = c.take_u8();
      if (!reason) return std::unexpected(reason.error());
      auto value = c.take_u64();
      if (!value) return std::unexpected(value.error());
      return PairFrame{PairFrame::Abort{*reason, *value}};
    }
    case TAG_HELLO: {
      auto subnet = take_text(c, "subnet name not utf-8");
      if (!subnet) return std::unexpected(subnet.error());
      auto step = c.take_u64();
      if (!step) return std::unexpected(step.error());
      PairFrame::Hello h{std::move(*subnet), *step, std::nullopt};
      // Any leftover byte commits to a full intro: a label without a machine id is an error, not a
      // missing intro.
      if (c.remaining() != 0) {
        auto label = take_text(c, "intro label not utf-8");
        if (!label) return std::unexpected(label.error());
        auto machine = take_text(c, "intro machine id not utf-8");
        if (!machine) return std::unexpected(machine.error());
        h.intro = Intro{std::move(*label), std::move(*machine)};
      }
      return PairFrame{std::move(h)};
    }
    case TAG_ANNOUNCE: {
      auto epoch = c.take_u64();
      if (!epoch) return std::unexpected(epoch.error());
      return PairFrame{PairFrame::Announce{*epoch}};
    }
    case TAG_SPAKE1: {
      auto msg = c.take_field();
      if (!msg) return std::unexpected(msg.error());
      return PairFrame{PairFrame::Spake1{ByteString(msg->begin(), msg->end())}};
    }
    case TAG_SPAKE2: {
      auto msg = c.take_field();
      if (!msg) return std::unexpected(msg.error());
      auto t = c.take_tag();
      if (!t) return std::unexpected(t.error());
      return PairFrame{PairFrame::Spake2{ByteString(msg->begin(), msg->end()), *t}};
    }
    case TAG_CONFIRM: {
      auto t = c.take_tag();
      if (!t) return std::unexpected(t.error());
      return PairFrame{PairFrame::Confirm{*t}};
    }
    case TAG_DONE: {
      auto accepted = c.take_u8();
      if (!accepted) return std::unexpected(accepted.error());
      // Any non-zero byte counts as accepted, though encode_done writes only 1 or 0.
      return PairFrame{PairFrame::Done{*accepted != 0}};
    }
    default: {
      PairFrame::Seed s;
      auto seed = c.take(TOTP_SEED_LEN);
      if (!seed) return std::unexpected(seed.error());
      std::copy(seed->begin(), seed->end(), s.seed.begin());
      auto epoch = c.take_u64();
      if (!epoch) return std::unexpected(epoch.error());
      s.epoch = *epoch;
      // A frame that ends after the epoch is valid and gives empty member and tombstone lists.
      if (c.remaining() != 0) {
        auto roster = decode_seed_roster(c);
        if (!roster) return std::unexpected(roster.error());
        s.members = std::move(roster->members);
        s.tombstones = std::move(roster->tombstones);
      }
      return PairFrame{std::move(s)};
    }
  }
}

// Maps a peer's abort to the local error. The frame doesn't name the subnet, so the caller passes
// it in for the UnknownSubnet text.
PairingError abort_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet) {
  switch (reason) {
    case static_cast<std::uint8_t>(AbortReason::Busy):
      return PairingError::refused(PairingRefusal::busy());
    case static_cast<std::uint8_t>(AbortReason::RateLimited):
      return PairingError::refused(PairingRefusal::rate_limited(value));
    case static_cast<std::uint8_t>(AbortReason::StepOutsideWindow):
      return PairingError::step_outside_window();
    case static_cast<std::uint8_t>(AbortReason::UnknownSubnet):
      return PairingError::unknown_subnet(std::string(subnet));
    // Both sides' failure reasons become the same confirmation error, so the result doesn't tell
    // which side gave up.
    case static_cast<std::uint8_t>(AbortReason::ResponderFailed):
    case static_cast<std::uint8_t>(AbortReason::InitiatorFailed):
      return PairingError::from_spake(SpakeError::confirmation_failed());
    default:
      return PairingError::protocol(fmt::format("unknown abort reason {}", reason));
  }
}

// Only the frame's kind goes into the text, none of its contents, so a Seed arriving out of turn
// doesn't put its seed into an error message.
PairingError unexpected_frame(std::string_view expected, const PairFrame& received) {
  return PairingError::protocol(fmt::format("expected {}, got {}", expected, received.name()));
}

}  // namespace qor::net::pairing
