// 64 MiB owner -> shell through the command-line client (4 MiB sends, shell receives called
// without a pause), every byte checked, against the same bytes through /bin/cat by the same call
// code (a child process fed on standard input, its standard output drained).

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qor/platform/local_socket.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

namespace {

using namespace qor;
using namespace qor::e2e;
using Clock = std::chrono::steady_clock;

constexpr std::size_t PIECE = 4u << 20;
constexpr std::size_t TOTAL = 64u << 20;
constexpr auto BOUND = std::chrono::seconds(60);

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tunnel_client: %s\n", what.c_str());
  std::exit(1);
}

char byte_at(std::size_t i) {
  return static_cast<char>((i * 131) ^ (i >> 11));
}

std::string piece(std::size_t offset) {
  std::string b(PIECE, '\0');
  for (std::size_t i = 0; i < PIECE; ++i) b[i] = byte_at(offset + i);
  return b;
}

void check(const std::string& data, std::size_t offset) {
  for (std::size_t i = 0; i < data.size(); ++i)
    if (data[i] != byte_at(offset + i)) die("a byte arrived wrong");
}

double run_client(const std::filesystem::path& home) {
  auto daemon = start_in_process_daemon(home);
  install_adapter(home, ADAPTER, MOCK_SHELL_MANIFEST);
  make_owner(OWNER);
  Client client(QOR_CLIENT_PATH, home, BOUND);
  auto spawned = client.call({"shell", "spawn", ADAPTER, "--alias", ALIAS, "--owner", OWNER});
  if (spawned.status != 0) die("spawn: " + spawned.err);
  const std::string token = parked_token(*store::shell_dir(*store::owlery_dir(), OWNER, SHELL_ID));
  client.bind_shell(token);

  const auto t0 = Clock::now();
  std::string send_failure;
  std::thread sender([&] {
    try {
      for (std::size_t at = 0; at < TOTAL; at += PIECE) client.owner_send(piece(at));
    } catch (const E2eError& e) {
      send_failure = e.what();
    }
  });
  std::size_t got = 0, calls = 0;
  const auto give_up = t0 + std::chrono::seconds(50);
  while (got < TOTAL && Clock::now() < give_up) {
    auto r = client.shell_recv(token);
    ++calls;
    check(r.out, got);
    got += r.out.size();
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  if (!send_failure.empty()) die(send_failure);
  if (got != TOTAL) die("received " + std::to_string(got) + " of " + std::to_string(TOTAL));
  std::fprintf(stderr, "bench_tunnel_client: %zu receive calls, %.0f bytes each\n", calls,
               static_cast<double>(TOTAL) / static_cast<double>(calls));
  (void)clean_up_home(home);
  return secs;
}

double run_cat(const std::filesystem::path& home) {
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at < TOTAL; at += PIECE) {
    auto r = run_qor("/bin/cat", {}, home, piece(at), BOUND);
    if (r.status != 0 || r.out.size() != PIECE) die("cat");
    check(r.out, at);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  if (sodium_init() < 0) die("libsodium");
  platform::ignore_sigpipe();
  qor::testing::TempHome home;
  try {
    const double mb = static_cast<double>(TOTAL) / 1e6;
    const double cat_rate = mb / run_cat(home.path());
    const double client_rate = mb / run_client(home.path());
    std::printf("tunnel_client: %.1f MB/s; baseline %.1f MB/s; ratio %.3f\n", client_rate, cat_rate,
                client_rate / cat_rate);
  } catch (const E2eError& e) {
    die(e.what());
  }
  return 0;
}
