// Frame throughput over a local socket pair: 8 KiB chunks carried as base64 in an envelope,
// encoded, written, read and decoded, beside a raw write/read of the same chunks.

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/proto/base64.hpp"

using namespace qor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t CHUNK = 8192;
constexpr std::size_t COUNT = 40000;  // about 320 MiB of payload

double mbps(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Writing happens on its own thread because a socket buffers only a limited amount; one thread
// writing everything before reading would block.
double run_raw(const std::vector<std::uint8_t>& chunk) {
  auto p = platform::LocalStream::pair().value();
  auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t i = 0; i < COUNT; ++i) (void)p.first.write_all(chunk);
  });
  std::vector<std::uint8_t> buf(CHUNK);
  for (std::size_t i = 0; i < COUNT; ++i) (void)p.second.read_exact(buf);
  writer.join();
  return mbps(CHUNK * COUNT, Clock::now() - start);
}

double run_frames(const std::vector<std::uint8_t>& chunk) {
  auto p = platform::LocalStream::pair().value();
  auto start = Clock::now();
  std::thread writer([&] {
    for (std::size_t i = 0; i < COUNT; ++i) {
      json::Value payload = json::Value::object();
      payload["session_id"] = 1;
      payload["seq"] = i;
      // Encoding sits inside the loop so that every frame pays for it: 8192 bytes become 10,924
      // base64 characters.
      payload["data_b64"] = proto::encode_b64(chunk);
      (void)daemon::write_frame(p.first, daemon::Envelope::make("output", std::move(payload)));
    }
  });
  std::size_t got = 0;
  for (std::size_t i = 0; i < COUNT; ++i) {
    auto e = daemon::read_frame(p.second);
    if (!e) {
      std::fprintf(stderr, "read failed: %s\n", e.error().message().c_str());
      // Exiting here skips the destructor of the still joinable writer, which would call
      // std::terminate on a return.
      std::exit(1);
    }
    auto bytes = proto::decode_b64(e->payload["data_b64"].get_ref<const std::string&>());
    got += bytes->size();
  }
  writer.join();
  // Compares the total decoded size only, not the contents.
  if (got != CHUNK * COUNT) std::exit(1);
  return mbps(got, Clock::now() - start);
}

}  // namespace

int main() {
  std::vector<std::uint8_t> chunk(CHUNK);
  // Since 131 is odd, any 256 consecutive bytes hold every value once, starting 7, 138, 13.
  for (std::size_t i = 0; i < CHUNK; ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + 7);
  double raw = 0, frames = 0;
  for (int round = 0; round < 3; ++round) {
    // Each side keeps its best round, so the ratio may pair figures from different rounds.
    raw = std::max(raw, run_raw(chunk));
    frames = std::max(frames, run_frames(chunk));
  }
  fmt::print("frames: {:.1f} MB/s; baseline {:.1f} MB/s; ratio {:.3f}\n", frames, raw,
             frames / raw);
}
