// Pairing frames from a peer: a body that decodes is encoded again and must decode to the same
// frame with the same bytes; every other body fails with an error value.
#include <cstdint>
#include <cstdlib>

#include "qor/net/pairing/wire.hpp"

namespace {

using namespace qor::net::pairing;

ByteString encode(const PairFrame& f) {
  return std::visit(
      [](const auto& m) -> ByteString {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, PairFrame::Abort>) return encode_abort(m.reason, m.value);
        if constexpr (std::is_same_v<T, PairFrame::Hello>)
          return encode_hello(m.subnet, m.step, m.intro ? &*m.intro : nullptr);
        if constexpr (std::is_same_v<T, PairFrame::Announce>) return encode_announce(m.epoch);
        if constexpr (std::is_same_v<T, PairFrame::Spake1>) return encode_spake1(m.message);
        if constexpr (std::is_same_v<T, PairFrame::Spake2>) return encode_spake2(m.message, m.tag);
        if constexpr (std::is_same_v<T, PairFrame::Confirm>) return encode_confirm(m.tag);
        if constexpr (std::is_same_v<T, PairFrame::Done>) return encode_done(m.accepted);
        if constexpr (std::is_same_v<T, PairFrame::Seed>)
          return encode_seed(m.seed, m.epoch, m.members, m.tombstones);
      },
      f.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_pair_frame(ByteView(data, size));
  if (!frame) {
    (void)frame.error().message();
    return 0;
  }
  const ByteString once = encode(*frame);
  auto back = decode_pair_frame(once);
  if (!back || encode(*back) != once || back->name() != frame->name()) std::abort();
  return 0;
}
