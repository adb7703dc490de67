// Frames from a peer: a frame that reads is written back and reads as the same envelope; every
// other input fails cleanly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qor/daemon/frame.hpp"
#include "qor/daemon/transport.hpp"

namespace {
struct Mem : qor::platform::Reader, qor::platform::Writer {
  std::string data;
  std::size_t pos = 0;
  qor::platform::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Mem in;
  in.data.assign(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 4; ++i) {
    auto e = qor::daemon::read_frame(in);
    if (!e) return 0;
    Mem out;
    if (!qor::daemon::write_frame(out, *e)) continue;  // too large to write back
    auto back = qor::daemon::read_frame(out);
    if (!back || back->kind != e->kind || back->protocol_version != e->protocol_version ||
        qor::json::dump(back->payload) != qor::json::dump(e->payload)) {
      std::abort();
    }
    (void)qor::json::from_value<qor::daemon::Hello>(e->payload);
  }
  return 0;
}
