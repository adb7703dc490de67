// Output events through the broker's codec: encode (the frame, bytes straight into its text) and
// decode (envelope and record read from the text, numbering check, base64 into the chunk), against
// base64 encode and decode of the same chunks alone, the floor the frame format sets, measured in
// the same run. Figures are MB/s of chunk payload.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qor/daemon/ipc/frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/msg_sequence.hpp"
#include "qor/proto/base64.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qor::daemon;

constexpr std::size_t CHUNK = 8192;
constexpr std::size_t FRAMES = 256;
constexpr int ROUNDS = 7;
constexpr int PASSES_PER_ROUND = 8;

std::size_t sink = 0;  // keeps the optimiser from dropping the work

// One pass of our codec over every chunk: encode its frame as the broker does, then read the
// body back as a client does.
void ours(const std::vector<std::vector<std::uint8_t>>& chunks) {
  SequenceChecker seqs;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto frame = output_event_frame(1, i, chunks[i]);
    if (!frame) std::abort();
    auto ev = read_broker_body(std::string_view(*frame).substr(4), seqs);
    if (!ev || !*ev) std::abort();
    sink += std::get<OutputChunk>(**ev).data.size();
  }
}

// The same chunks through base64 alone: what any frame of this format must do per byte.
void baseline(const std::vector<std::vector<std::uint8_t>>& chunks) {
  for (const auto& chunk : chunks) {
    std::string text = qor::proto::encode_b64(chunk);
    auto bytes = qor::proto::decode_b64(text);
    if (!bytes) std::abort();
    sink += bytes->size();
  }
}

template <class F>
double mb_per_s(F&& f) {
  auto t0 = Clock::now();
  for (int p = 0; p < PASSES_PER_ROUND; ++p) f();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(CHUNK * FRAMES * PASSES_PER_ROUND) / 1e6 / secs;
}

}  // namespace

int main() {
  std::mt19937_64 rng(42);
  std::vector<std::vector<std::uint8_t>> chunks(FRAMES, std::vector<std::uint8_t>(CHUNK));
  for (auto& c : chunks)
    for (auto& b : c) b = static_cast<std::uint8_t>(rng());
  const std::size_t body_size = encode_envelope(output_event_envelope(1, 0, chunks[0])).size();

  // Warm both paths before measuring.
  ours(chunks);
  baseline(chunks);
  // Both sides alternately in every round, so a busy moment of the machine favours neither;
  // the best round of each.
  double base = 0, mine = 0;
  for (int r = 0; r < ROUNDS; ++r) {
    base = std::max(base, mb_per_s([&] { baseline(chunks); }));
    mine = std::max(mine, mb_per_s([&] { ours(chunks); }));
  }
  std::printf("(%zu frames of %zu-byte chunks, %zu-byte bodies; checksum %zu)\n", FRAMES, CHUNK,
              body_size, sink);
  std::printf("codec: %.1f MB/s; baseline %.1f MB/s; ratio %.2f\n", mine, base, mine / base);
  return 0;
}
