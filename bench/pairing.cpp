// Joins by direct address per second, end to end: two network hosts with pairing hosts and
// temporary homes over loopback QUIC, each join a whole "pair-join" (connection, ceremony, the
// joiner's and the member's file writes). Beside it, in the same run, the bare key exchange of
// one ceremony (start, respond, finish with both confirmation tags). The ratio shows what the
// connection, the frames and the files add to the cryptography.

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/pairing/pairhost.hpp"
#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/ntp.hpp"
#include "qor/net/pairing/spake.hpp"
#include "qor/net/pairing/totp.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/temp.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto RUN_FOR = std::chrono::seconds(4);

template <class F>
double rate_per_second(F&& once, int warm) {
  for (int i = 0; i < warm; ++i) once();
  std::size_t n = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  do {
    once();
    ++n;
    elapsed = Clock::now() - start;
  } while (elapsed < RUN_FOR);
  return static_cast<double>(n) / std::chrono::duration<double>(elapsed).count();
}

struct Host {
  fs::path identity;
  std::shared_ptr<qor::daemon::PairHost> pair;
  qor::daemon::NetHostRef net;
};

Host start_host(const fs::path& home, const std::string& name) {
  Host h;
  h.identity = home / "identity";
  fs::create_directories(h.identity);
  qor::daemon::PairHostConfig pc;
  pc.machine_name = std::optional<std::string>(name);
  pc.machine_id = std::optional<std::string>("id-" + name);
  h.pair = qor::daemon::PairHost::create(pc);
  qor::daemon::NetHostConfig c;
  c.relay.choice = qor::net::RelayChoice::Disabled;
  randombytes_buf(c.signing_key.data(), c.signing_key.size());
  c.port_mode = 1;
  c.disable_discovery = true;
  c.paths = {home, h.identity};
  c.pairing = h.pair;
  auto started = qor::daemon::NetHost::start(std::move(c));
  if (!started) {
    std::fprintf(stderr, "pairing bench: host start: %s\n", started.error().message().c_str());
    std::exit(EXIT_FAILURE);
  }
  h.net = *started;
  return h;
}

bool busy(const qor::net::PairJoinError& e) {
  const auto* refused = std::get_if<qor::net::PairJoinError::Refused>(&e.value);
  return refused != nullptr &&
         refused->refusal.kind == qor::net::pairing::PairingRefusal::Kind::Busy;
}

}  // namespace

int main() {
  namespace pairing = qor::net::pairing;
  pairing::ensure_sodium();
  // A memory file system measures what the code costs, not the disk; QOR_BENCH_DIR overrides.
  if (auto dir = qor::platform::env_var_nonempty("QOR_BENCH_DIR")) {
    qor::platform::set_env_var("TMPDIR", *dir);
  } else if (std::error_code ec; fs::is_directory("/dev/shm", ec)) {
    qor::platform::set_env_var("TMPDIR", "/dev/shm");
  }
  // Every join prints its lines; keep them out of the figure.
  qor::platform::set_diag_sink([](const std::string&) {});

  qor::testing::TempDir tmp;
  std::size_t failures = 0;
  std::map<std::string, std::size_t> failed_by;
  double joins = 0;
  {
    Host member = start_host(tmp / "member", "member");
    Host joiner = start_host(tmp / "joiner", "joiner");
    qor::store::SubnetSeed seed{};
    randombytes_buf(seed.data(), seed.size());
    auto subnets = qor::store::SubnetStore::load_from(member.identity / "subnet.json");
    subnets.add_subnet("bench", seed, 1);
    if (!subnets.save_to(member.identity / "subnet.json")) return EXIT_FAILURE;
    const auto at = member.net->loopback_addr();
    joins = rate_per_second(
        [&] {
          // The member may still be recording the previous joiner: it turns this one away as
          // busy, and the join goes again, as a user would.
          auto join = [&] {
            const auto step = pairing::totp_step(pairing::ceremony_now());
            return joiner.net->pair_join("bench", pairing::code_text(seed, step), at);
          };
          auto r = join();
          for (int i = 0; i < 100 && !r && busy(r.error()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            r = join();
          }
          if (!r) {
            ++failures;
            ++failed_by[r.error().message()];
          }
        },
        3);
  }

  pairing::PairingContext ctx{"bench", 1, 58000000, {}, {}};
  randombytes_buf(ctx.initiator_key.data(), 32);
  randombytes_buf(ctx.responder_key.data(), 32);
  const double exchanges = rate_per_second(
      [&] {
        auto start = pairing::spake_start_initiator(ctx, "123456");
        auto reply = pairing::spake_respond(ctx, "123456", start.message_a);
        if (!reply) {
          ++failures;
          return;
        }
        auto tag_a = pairing::spake_finish_initiator(std::move(start.pending), reply->message_b,
                                                     reply->tag_b);
        if (!tag_a || !pairing::spake_verify_initiator_tag(std::move(reply->pending), *tag_a))
          ++failures;
      },
      20);

  for (const auto& [text, n] : failed_by) std::fprintf(stderr, "join: %zu x %s\n", n, text.c_str());
  if (failures != 0) {
    std::fprintf(stderr, "pairing bench: %zu joins or exchanges failed\n", failures);
    return EXIT_FAILURE;
  }
  std::printf("pairing: %.1f joins/s; baseline %.0f exchanges/s; ratio %.3f\n", joins, exchanges,
              joins / exchanges);
  return EXIT_SUCCESS;
}
