// Frames from a peer: a frame that reads is written back and reads as the same envelope; every
// other input fails cleanly. The readers of byte-carrying records (bytes decoded straight from
// the text) must agree with the strict reader on every body, in result and in error text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"

namespace {
// Both ends of a connection in memory. Writes append to data without moving pos, so a frame just
// written is read back from its first byte.
struct Mem : qor::platform::Reader, qor::platform::Writer {
  std::string data;
  std::size_t pos = 0;
  qor::platform::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    // pos never passes data.size(), so the subtraction cannot wrap. With 10 bytes held and pos at
    // 8, a request for 4 copies 2, and the next one returns 0 as the end of input.
    std::size_t n = std::min(out.size(), data.size() - pos);
    std::memcpy(out.data(), data.data() + pos, n);
    pos += n;
    return n;
  }
  qor::platform::IoResult<void> write_all(std::span<const std::uint8_t> d) override {
    data.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {};
  }
};

// Runs both decoders on one body, each with its own byte buffer. They must agree on success first;
// then either the errors are equal, or the bytes, kind, version and record text are.
template <class R>
void same_as_strict(std::string_view body) {
  std::vector<std::uint8_t> a, b;
  auto fast = qor::daemon::decode_b64_body<R>(body, a);
  auto strict = qor::daemon::strict_b64_body<R>(body, b);
  if (fast.has_value() != strict.has_value()) std::abort();
  if (!fast) {
    if (!(fast.error() == strict.error())) std::abort();
    return;
  }
  if (a != b || fast->kind != strict->kind || fast->protocol_version != strict->protocol_version ||
      qor::json::to_text(fast->record) != qor::json::to_text(strict->record))
    std::abort();
}

// Flattens a read result to text so that two results compare as strings. Chunks show their number
// and bytes; any other event shows only its variant index.
std::string event_text(const qor::platform::IoResult<std::optional<qor::daemon::BrokerEvent>>& e) {
  if (!e) return "error " + e.error().message();
  if (!*e) return "repeat";
  if (auto* c = std::get_if<qor::daemon::OutputChunk>(&**e))
    return "output " + std::to_string(c->seq) + std::string(c->data.begin(), c->data.end());
  if (auto* c = std::get_if<qor::daemon::StreamChunk>(&**e))
    return "stream " + std::to_string(c->seq) + std::string(c->data.begin(), c->data.end());
  return "other " + std::to_string((*e)->index());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Mem in;
  in.data.assign(reinterpret_cast<const char*>(data), size);
  // One checker per reader, since each body is read twice and a shared count would make the second
  // read see the first. Both live across the loop, so numbering carries from frame to frame.
  qor::daemon::SequenceChecker fast_seqs, strict_seqs;
  std::string body;
  for (int i = 0; i < 4; ++i) {
    if (!qor::daemon::read_frame_body(in, body)) return 0;
    same_as_strict<qor::daemon::TunnelRecvResult>(body);
    same_as_strict<qor::daemon::TunnelSendReq>(body);
    same_as_strict<qor::daemon::NetStreamSendReq>(body);
    same_as_strict<qor::daemon::InputReq>(body);
    auto fast_event = qor::daemon::read_broker_body(body, fast_seqs);
    auto env = qor::daemon::decode_envelope(body);
    // An envelope that fails to decode becomes an I/O error, so its message can be compared with
    // the fast reader's.
    auto strict_event =
        env ? qor::daemon::read_broker_event(*env, strict_seqs)
            : qor::platform::io_fail(qor::platform::IoError::invalid_data(env.error()));
    if (event_text(fast_event) != event_text(strict_event)) std::abort();
    if (!env) return 0;
    auto e = std::move(*env);
    // A fresh buffer, so the read below meets only this frame.
    Mem out;
    if (!qor::daemon::write_frame(out, e)) continue;  // too large to write back
    auto back = qor::daemon::read_frame(out);
    if (!back || back->kind != e.kind || back->protocol_version != e.protocol_version ||
        qor::json::dump(back->payload) != qor::json::dump(e.payload)) {
      std::abort();
    }
    (void)qor::json::from_value<qor::daemon::Hello>(e.payload);
  }
  return 0;
}
