// Manifest reading speed: our TOML layer (toml++ parse, conversion to the value tree with key
// places), the table readers into the manifest record, and validation of a manifest with every
// table filled, beside toml++'s bare parse of the same text in the same run. Prints manifests
// per second.

#include <algorithm>

#include <toml++/toml.h>
#include <chrono>
#include <cstdio>
#include <string>

#include "../qor-runtime/tests/support/manifest_corpus.hpp"
#include "qor/runtime/manifest.hpp"

namespace {

volatile std::size_t sink = 0;

// Runs `op` for about `seconds` and returns operations per second.
template <class Op>
double rate(Op op, double seconds) {
  using clock = std::chrono::steady_clock;
  std::size_t n = 0;
  auto start = clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  while (clock::now() < deadline) {
    for (int i = 0; i < 64; ++i) op();
    n += 64;
  }
  double elapsed = std::chrono::duration<double>(clock::now() - start).count();
  return static_cast<double>(n) / elapsed;
}

}  // namespace

int main() {
  // The corpus manifest with every table filled, as the writer lays it out in text.
  const qor::runtime::Manifest model = qor::runtime::testing::full_manifest();
  auto tree = model.to_value();
  if (!tree) return 1;
  const std::string text = qor::runtime::to_toml_text(*tree);

  // Check once that both sides do their whole job on this text.
  auto once = qor::runtime::Manifest::parse(text);
  if (!once || *once != model) {
    std::fprintf(stderr, "manifest: the benchmark manifest does not read\n");
    return 1;
  }

  auto ours = [&] {
    auto m = qor::runtime::Manifest::parse(text);
    sink = sink + (m ? m->hooks.size() : 0);
  };
  auto bare = [&] {
    toml::table t = toml::parse(text);
    sink = sink + t.size();
  };

  // Alternate the two so that both see the same machine load.
  double ours_best = 0;
  double bare_best = 0;
  for (int round = 0; round < 5; ++round) {
    ours_best = std::max(ours_best, rate(ours, 0.6));
    bare_best = std::max(bare_best, rate(bare, 0.6));
  }
  std::printf("text: %zu bytes\n", text.size());
  std::printf("manifest: %.0f manifests/s; baseline %.0f manifests/s; ratio %.2f\n", ours_best,
              bare_best, ours_best / bare_best);
  return 0;
}
