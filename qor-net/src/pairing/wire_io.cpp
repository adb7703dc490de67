// Pairing frames over a stream's halves. A length out of range is refused before any of the body
// is read or written.

#include "qor/net/pairing/wire_io.hpp"

#include <fmt/format.h>

#include <asio.hpp>

namespace qor::net::pairing {

asio::awaitable<PairingResult<void>> write_pair_frame(ByteSink& send, ByteView body) {
  if (body.size() > MAX_PAIR_FRAME_LEN)
    co_return std::unexpected(
        PairingError::protocol(fmt::format("frame length {} out of range", body.size())));
  ByteString len;
  put_u32(len, static_cast<std::uint32_t>(body.size()));
  auto w = co_await send.write_all(len);
  if (!w) co_return std::unexpected(PairingError::io("write len: " + w.error().message()));
  w = co_await send.write_all(body);
  if (!w) co_return std::unexpected(PairingError::io("write body: " + w.error().message()));
  co_return PairingResult<void>{};
}

asio::awaitable<PairingResult<PairFrame>> read_pair_frame(ByteSource& recv) {
  std::uint8_t len_bytes[4];
  auto r = co_await recv.read_exact(len_bytes);
  if (!r) co_return std::unexpected(PairingError::io("read len: " + r.error().message()));
  const std::uint32_t n = get_u32(len_bytes);
  if (n == 0 || n > MAX_PAIR_FRAME_LEN)
    co_return std::unexpected(
        PairingError::protocol(fmt::format("frame length {} out of range", n)));
  ByteString body(n);
  r = co_await recv.read_exact(body);
  if (!r) co_return std::unexpected(PairingError::io("read body: " + r.error().message()));
  co_return decode_pair_frame(body);
}

asio::awaitable<PairingResult<void>> send_abort(ByteSink& send, std::uint8_t reason,
                                                std::uint64_t value) {
  auto w = co_await write_pair_frame(send, encode_abort(reason, value));
  if (!w) co_return w;
  // The abort went out: that is what counts. A peer that already closed makes the finish fail,
  // and the reason of the abort must not turn into that transport error.
  (void)co_await send.finish();
  co_return PairingResult<void>{};
}

}  // namespace qor::net::pairing
