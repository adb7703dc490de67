#pragma once
// The pairing wire: length-prefixed binary frames on one bidirectional stream, their eight kinds
// with exact byte layouts, the abort reasons, and the one error type of the pairing wire and
// ceremony. Everything here is pure encoding and decoding; wire_io.hpp moves frames over a
// stream.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor/net/pairing/bytes.hpp"
#include "qor/net/pairing/ratelimit.hpp"
#include "qor/net/pairing/roster_types.hpp"
#include "qor/net/pairing/spake.hpp"
#include "qor/net/pairing/totp.hpp"
#include "qor/net/pairing/transcript.hpp"

namespace qor::net::pairing {

// Largest frame body and largest field a reader accepts.
inline constexpr std::uint32_t MAX_PAIR_FRAME_LEN = 65536;
inline constexpr std::uint32_t MAX_PAIR_FIELD_LEN = 65536;

// The u8 reason of an Abort frame.
enum class AbortReason : std::uint8_t {
  Busy = 1,
  RateLimited = 2,
  StepOutsideWindow = 3,
  UnknownSubnet = 4,
  ResponderFailed = 5,
  InitiatorFailed = 6,
};

// The joining machine's optional introduction in Hello.
struct Intro {
  std::string label;
  std::string machine_id;
  bool operator==(const Intro&) const = default;
};

// One decoded frame.
struct PairFrame {
  struct Abort {
    std::uint8_t reason = 0;
    std::uint64_t value = 0;
    bool operator==(const Abort&) const = default;
  };
  struct Hello {
    std::string subnet;
    std::uint64_t step = 0;
    std::optional<Intro> intro;
    bool operator==(const Hello&) const = default;
  };
  struct Announce {
    std::uint64_t epoch = 0;
    bool operator==(const Announce&) const = default;
  };
  struct Spake1 {
    ByteString message;
    bool operator==(const Spake1&) const = default;
  };
  struct Spake2 {
    ByteString message;
    ConfirmTag tag{};
    bool operator==(const Spake2&) const = default;
  };
  struct Confirm {
    ConfirmTag tag{};
    bool operator==(const Confirm&) const = default;
  };
  struct Done {
    bool accepted = false;
    bool operator==(const Done&) const = default;
  };
  struct Seed {
    SubnetSeedBytes seed{};
    std::uint64_t epoch = 0;
    std::vector<RosterEntry> members;
    std::vector<Tombstone> tombstones;
    bool operator==(const Seed&) const = default;
  };

  std::variant<Abort, Hello, Announce, Spake1, Spake2, Confirm, Done, Seed> value;

  // "Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done" or "Seed".
  std::string_view name() const;
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const PairFrame&) const = default;
};

// The error of every pairing-wire and ceremony operation.
struct PairingError {
  enum class Kind { Io, Protocol, Refused, StepOutsideWindow, UnknownSubnet, Spake };
  Kind kind = Kind::Protocol;
  std::string detail;  // Io and Protocol: the text; UnknownSubnet: the subnet name
  PairingRefusal refusal;
  SpakeError spake;

  static PairingError io(std::string text);
  static PairingError protocol(std::string text);
  static PairingError refused(PairingRefusal r);
  static PairingError step_outside_window();
  static PairingError unknown_subnet(std::string name);
  static PairingError from_spake(SpakeError e);
  std::string message() const;
  bool operator==(const PairingError&) const = default;
};

template <class T>
using PairingResult = std::expected<T, PairingError>;

ByteString encode_abort(std::uint8_t reason, std::uint64_t value);
ByteString encode_hello(std::string_view subnet, std::uint64_t step, const Intro* intro);
ByteString encode_announce(std::uint64_t epoch);
ByteString encode_spake1(ByteView message);
ByteString encode_spake2(ByteView message, const ConfirmTag& tag);
ByteString encode_confirm(const ConfirmTag& tag);
ByteString encode_done(bool accepted);
ByteString encode_seed(const SubnetSeedBytes& seed, std::uint64_t epoch,
                       std::span<const RosterEntry> members, std::span<const Tombstone> tombstones);

// A read position over one frame body; it never moves past the end, and a failed take leaves it
// where it was.
class FrameCursor {
 public:
  explicit FrameCursor(ByteView body) : body_(body) {}
  PairingResult<ByteView> take(std::size_t n);
  PairingResult<std::uint8_t> take_u8();
  PairingResult<std::uint32_t> take_u32();
  PairingResult<std::uint64_t> take_u64();
  PairingResult<ConfirmTag> take_tag();
  PairingResult<ByteView> take_field();
  std::size_t remaining() const { return pos_ >= body_.size() ? 0 : body_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  ByteView body_;
  std::size_t pos_ = 0;
};

// The bytes as text, or Protocol "{field name} not utf-8".
PairingResult<std::string> field_text(ByteView bytes, std::string_view field_name);

PairingResult<PairFrame> decode_pair_frame(ByteView body);
struct SeedRoster {
  std::vector<RosterEntry> members;
  std::vector<Tombstone> tombstones;
};
PairingResult<SeedRoster> decode_seed_roster(FrameCursor& cursor);

// The initiator's reading of an Abort frame.
PairingError abort_error(std::uint8_t reason, std::uint64_t value, std::string_view subnet);
// Protocol "expected {expected}, got {name of received}".
PairingError unexpected_frame(std::string_view expected, const PairFrame& received);

}  // namespace qor::net::pairing
