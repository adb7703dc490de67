// The end-to-end scenario: a shell tunnel carries opaque bytes exactly, both ways, through the
// real daemon surfaces driven by the real client; a link break closes it, and after a relink no
// byte the shell sent before the break reaches the owner.
//
// QOR_E2E_FAULT (test-only) plants one fault, so that CTest can prove each check bites: in the
// test, "drop-byte", "swap-bytes", "no-break", "old-token", "stale-bytes"; in the tunnel hub,
// through a setting only the harness sets, the faults of hub_fault_options.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "qor/daemon/shell/shellhost.hpp"
#include "qor/proto/json.hpp"
#include "qor/runtime/registry.hpp"
#include "qor/store/atomic.hpp"
#include "qor/store/info.hpp"
#include "qor/store/nodeid.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string fault() {
  const char* f = std::getenv("QOR_E2E_FAULT");
  return f ? f : "";
}

void require(bool ok, const std::string& message) {
  if (!ok) throw E2eError(message);
}

// A poll's bytes must be `want`; a poll that came up short says how its last call ended.
void require_polled(const Polled& got, const std::string& want, const std::string& message) {
  if (got.bytes != want) throw E2eError(message + ": " + poll_difference(got, want));
}

// Polls an in-process condition for up to 10 s.
void await(const std::function<bool()>& done, const std::string& message) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return;
    std::this_thread::sleep_for(5ms);
  }
  throw E2eError(message);
}

std::string payload_first() {
  std::string s(1, '\0');
  s += "<EVENT type=\"msg\" from=\"x\">not really an event";
  s += std::string("\xFF\xFE\x00", 3);
  return s;
}

std::string payload_bulk() {
  std::string s(204800, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 256);
  return s;
}

std::string payload_reply() {
  std::string s("\x00\x01\x02", 3);
  s += "<EVENT/>";
  s += "\xAA\xBB reply payload";
  return s;
}

// The owner end's next seq in the host: it grows once the shell's bytes are in.
std::uint64_t owner_end_next_seq(const cli::ComposedDaemon& d, std::uint64_t owner_stream) {
  for (const auto& s : d.broker->net_host()->list_streams())
    if (s.stream_id == owner_stream) return s.next_seq;
  return 0;
}

void scenario(const fs::path& home) {
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  int calls = 0;
  Client client(QOR_CLIENT_PATH, home);
  auto counted = [&](const ClientOutput& o) {
    ++calls;
    return o;
  };

  // 2-5: the services, the adapter, the owner, the node key.
  auto daemon = start_in_process_daemon(home, hub_fault_options(fault()));
  install_adapter(home, ADAPTER, MOCK_SHELL_MANIFEST);
  make_owner(OWNER);
  require(store::load_or_create_node_key().has_value(), "node identity");

  // 6-8: spawn, token, bind.
  auto spawned =
      counted(client.call({"shell", "spawn", ADAPTER, "--alias", ALIAS, "--owner", OWNER}));
  require(spawned.status == 0, "spawn: " + spawned.err);
  auto base = store::owlery_dir();
  require(base.has_value(), "owlery");
  const fs::path shell_dir = *store::shell_dir(*base, OWNER, SHELL_ID);
  const std::string token = parked_token(shell_dir);
  client.bind_shell(token);
  ++calls;

  // 9-12: owner to shell.
  std::string bulk = payload_bulk();
  if (fault() == "drop-byte") bulk.erase(1000, 1);
  if (fault() == "swap-bytes") std::swap(bulk[5000], bulk[5001]);
  client.owner_send(payload_first());
  client.owner_send(bulk);
  calls += 2;
  // The poll waits for as many bytes as went in: a payload altered before the send fails on
  // the comparison as soon as its bytes are through, not after a whole poll of client calls; a
  // byte the tunnel loses still fails on the length once the poll gives up.
  const std::string sent_bytes = payload_first() + bulk;
  const std::string expected = payload_first() + payload_bulk();
  const Polled got = client.shell_recv_until(token, sent_bytes.size());
  require(got.bytes.size() == expected.size(),
          "shell drained every owner→shell byte (no loss/dup): " + poll_difference(got, expected));
  require_polled(got, expected, "owner→shell opaque bytes round-trip byte-exact, in order");

  // 13: shell to owner.
  client.shell_send(token, payload_reply());
  const Polled back = client.owner_recv_until(payload_reply().size());
  require_polled(back, payload_reply(), "shell→owner opaque bytes round-trip byte-exact");

  // 14: stale bytes, which must never reach the owner after the relink. "tunnel_send" has no
  // reply, so wait until the owner end has really taken them before breaking the link.
  auto entry = daemon.hub->find(OWNER, SHELL_ID);
  require(entry.has_value(), "the hub holds the tunnel");
  const auto seq_before = owner_end_next_seq(daemon, entry->owner_stream_id);
  client.shell_send(token, "STALE-PRE-BREAK-BYTES");
  calls += 2;
  await([&] { return owner_end_next_seq(daemon, entry->owner_stream_id) > seq_before; },
        "the stale bytes reached the owner end before the break");

  // 15-16: the break, in process.
  auto root = store::adapters_dir();
  require(root.has_value(), "adapters dir");
  auto resolved = runtime::resolve_adapter(*root, ADAPTER);
  require(resolved.has_value(), resolved ? "" : resolved.error().message());
  require(resolved->manifest.shell.has_value(), "the adapter has a [shell] table");
  if (fault() != "no-break") {
    auto broke = daemon::break_link(*base, OWNER, SHELL_ID, &*resolved->manifest.shell);
    require(broke.has_value(),
            "link break closes the tunnel" + (broke ? std::string() : ": " + broke.error()));
  }

  // 17: the owner's recv names the missing tunnel.
  auto after = counted(client.owner_recv());
  require(after.err.find("NO_TUNNEL") != std::string::npos,
          "the link break closed the tunnel: " + after.err);
  // A late clear could remove the relinked tunnel: wait until the hub's entry is gone.
  await([&] { return !daemon.hub->find(OWNER, SHELL_ID).has_value(); },
        "the hub dropped the broken tunnel");

  // 18-20: relink, a new token, a new tunnel.
  auto relinked = counted(client.call({"shell", "relink", ALIAS, "--owner", OWNER}));
  require(relinked.status == 0, "relink: " + relinked.err);
  if (fault() == "old-token")
    require(store::write_atomic(shell_dir / "link.token", token, 0600).has_value(), "re-park");
  const std::string new_token = parked_token(shell_dir);
  require(new_token != token, fmt::format("relink rotates the link token: {}… then {}…",
                                          token.substr(0, 8), new_token.substr(0, 8)));
  client.bind_shell(new_token);
  ++calls;
  if (fault() == "stale-bytes") {
    auto fresh = daemon.hub->find(OWNER, SHELL_ID);
    require(fresh.has_value(), "the relinked tunnel");
    std::string stale = "STALE-PRE-BREAK-BYTES";
    (void)daemon.broker->net_host()->send_stream(
        fresh->shell_stream_id,
        std::span(reinterpret_cast<const std::uint8_t*>(stale.data()), stale.size()), false);
  }

  // 21: the stale check, over a live tunnel.
  std::string buffer;
  for (int i = 0; i < 30; ++i) {
    auto r = counted(client.owner_recv());
    require(r.status == 0 && r.err.find("NO_TUNNEL") == std::string::npos,
            fmt::format("owner recv {} after the relink: status {}: {}", i, r.status, r.err));
    buffer += r.out;
    std::this_thread::sleep_for(5ms);
  }
  if (buffer.find("STALE-PRE-BREAK-BYTES") != std::string::npos)
    throw E2eError("no pre-break byte survives the link break + relink (R1): " +
                   json::dump(json::Value(std::string(buffer.begin(), buffer.end()))));
  client.shell_send(new_token, "POST-RELINK-BYTES");
  const Polled post = client.owner_recv_until(17);
  require_polled(post, "POST-RELINK-BYTES", "the relinked tunnel carries shell→owner bytes");

  // The figure: the whole scenario beside as many bare client starts.
  const double took = std::chrono::duration<double>(clock::now() - started).count();
  const auto b0 = clock::now();
  for (int i = 0; i < calls; ++i) (void)client.call({"version"});
  const double base_s = std::chrono::duration<double>(clock::now() - b0).count();
  std::printf("tunnel_e2e: %.2f s; baseline %.2f s; ratio %.2f\n", took, base_s, took / base_s);
}

TEST(TunnelE2e, shell_tunnel_round_trips_opaque_bytes_through_the_real_surfaces) {
  testing::TempHome home;
  std::string failure;
  try {
    scenario(home.path());
  } catch (const E2eError& e) {
    failure = e.what();
  } catch (const std::exception& e) {
    failure = std::string("unexpected: ") + e.what();
  }
  // Clean-up runs whatever happened, before the home goes.
  (void)clean_up_home(home.path());
  for (int i = 0; i < 200 && !processes_of_home(home.path()).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  if (!failure.empty()) FAIL() << failure;
  EXPECT_TRUE(processes_of_home(home.path()).empty()) << "a process of the home outlived the test";
  for (const auto& f : home_socket_files())
    EXPECT_FALSE(std::filesystem::exists(f)) << f << " outlived the clean-up";
}

}  // namespace
}  // namespace qor::e2e
