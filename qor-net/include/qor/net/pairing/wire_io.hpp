#pragma once
// Moving pairing frames over the halves of a stream: a u32 big-endian body length, then the
// body. Each helper suspends until the transport is done and never blocks a runtime worker.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "qor/net/pairing/wire.hpp"
#include "qor/net/stream_io.hpp"

namespace qor::net::pairing {

// Writes one frame. A body longer than MAX_PAIR_FRAME_LEN is refused before anything is written,
// because the peer would refuse it anyway and the sender must not count it as sent.
asio::awaitable<PairingResult<void>> write_pair_frame(ByteSink& send, ByteView body);
// Reads one frame: the length (1 to MAX_PAIR_FRAME_LEN, else nothing more is read), then exactly
// that many bytes, then decodes them.
asio::awaitable<PairingResult<PairFrame>> read_pair_frame(ByteSource& recv);
// Writes an Abort frame and, when that worked, finishes the send half.
asio::awaitable<PairingResult<void>> send_abort(ByteSink& send, std::uint8_t reason,
                                                std::uint64_t value);

}  // namespace qor::net::pairing
