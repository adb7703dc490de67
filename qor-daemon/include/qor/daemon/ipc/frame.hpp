// The unit of every local pipe: a 4-byte big-endian length, then that many bytes of compact JSON
// holding one Envelope.

#pragma once

#include <cstdint>
#include <string>

#include "qor/platform/stream.hpp"
#include "qor/proto/json.hpp"

namespace qor::daemon {

class FrameRoom;

inline constexpr std::uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

// The body of every frame: the message's kind and its record as a JSON value.
struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  json::Value payload;

  static Envelope make(std::string kind, json::Value payload = nullptr) {
    return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
  }
  Envelope clone() const { return *this; }
};

// Reads the next envelope. A length above MAX_FRAME_LEN fails with "frame too large: {} bytes"
// before anything more is read; a body that is no envelope fails with the reader's message and
// its position. Both are IoKind::InvalidData.
platform::IoResult<Envelope> read_frame(platform::Reader& r);

// Writes one frame in a single write; a body above MAX_FRAME_LEN, or one holding a string that
// is not UTF-8, fails with IoKind::InvalidData and writes nothing.
platform::IoResult<void> write_frame(platform::Writer& w, const Envelope& e);

// The whole frame of an envelope (length, then body), encoded once so that it can be written to
// many clients; fails as write_frame does.
platform::IoResult<std::string> encode_frame(const Envelope& e);

// Reads the next frame's body into `body` (its capacity kept for the next frame), failing as
// read_frame does before decoding: a short stream, a length above MAX_FRAME_LEN. With a room,
// the buffer's growth is taken from the room's pipe budget first and the body is read within its
// deadline; a body that finds no room in time fails with IoKind::InvalidData, and the reads of a
// body past its deadline with IoKind::TimedOut. A large buffer kept while no next frame comes is
// let go.
platform::IoResult<void> read_frame_body(platform::Reader& r, std::string& body,
                                         FrameRoom* room = nullptr);

// A frame-body buffer lent for one connection's life by a small pool shared by the process's
// pipe services, and given back (trimmed) when the connection ends. A client that connects for
// one large frame and leaves (the command-line client's sends) then finds the memory an earlier
// connection grew, instead of growing a fresh buffer (a copy and new pages at every doubling).
// The pool keeps at most a few buffers, none larger than a trimmed one.
class LentFrameBuffer {
 public:
  LentFrameBuffer();
  ~LentFrameBuffer();
  LentFrameBuffer(const LentFrameBuffer&) = delete;
  LentFrameBuffer& operator=(const LentFrameBuffer&) = delete;
  std::string& get() { return buf_; }

 private:
  std::string buf_;
};

// Lets go of a frame buffer that held an unusually large frame, so a thread's buffer does not
// keep the memory of the largest frame it ever saw.
void trim_frame_buffer(std::string& buf);

// Writes a whole encoded frame (length and body) and flushes.
platform::IoResult<void> write_encoded_frame(platform::Writer& w, std::string_view frame);

// Closes a frame whose body was appended to `buf` after four bytes reserved at `start`: fills in
// its length, or cuts `buf` back to `start` when the body could not be built or is too large.
platform::IoResult<void> finish_frame(std::string& buf, std::size_t start,
                                      std::expected<void, json::WriteError> built);

// The body text of an envelope (strings copied unchecked), and its reverse (what read_frame does
// after the length).
std::string encode_envelope(const Envelope& e);
std::expected<Envelope, std::string> decode_envelope(std::string_view body);

}  // namespace qor::daemon
