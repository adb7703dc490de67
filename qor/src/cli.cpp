// The `qor` commands: shells and their tokens, the daemon itself, and the exit statuses and
// marker lines each command ends with.

#include "qor/cli/cli.hpp"

#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "client.hpp"
#include "qor/cli/compose.hpp"
#include "qor/cli/version.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/ipc/tunnel_msg.hpp"
#include "qor/daemon/pairing/pairhost.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/daemon/start/daemon.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/liveness.hpp"
#include "qor/platform/memory_trim.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/platform/stop_signals.hpp"
#include "qor/runtime/registry.hpp"
#include "qor/store/atomic.hpp"
#include "qor/store/info.hpp"
#include "qor/store/nodeid.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/shellinfo.hpp"

namespace qor::cli {
namespace fs = std::filesystem;
using daemon::Envelope;

namespace {

// The launch ladder: a daemon runs once this returns.
Result<> start_daemon() {
  if (auto up = daemon::ensure_daemon(); !up)
    return failure("DAEMON_UNAVAILABLE", up.error().message());
  return {};
}

template <class E>
Result<> home_fail(const E& e) {
  return failure("HOME", e.message());
}

// ---- Shells.

std::string new_token() {
  std::uint8_t raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  return std::string(hex, 64);
}

Result<runtime::Shell> adapter_shell(const std::string& adapter) {
  auto root = store::adapters_dir();
  if (!root) return failure("HOME", root.error().message());
  auto resolved = runtime::resolve_adapter(*root, adapter);
  if (!resolved) return failure("ADAPTER", resolved.error().message());
  if (!resolved->manifest.shell)
    return failure("ADAPTER", fmt::format("adapter {} has no [shell] table", adapter));
  return *resolved->manifest.shell;
}

// Starts the shell's program in a broker session and records its pid beside the token.
Result<> spawn_shell_process(const fs::path& dir, const std::string& owner, const std::string& id,
                             const runtime::Shell& shell, const std::string& token) {
  auto argv = spawn_command(shell.spawn, token, id);
  if (argv.empty()) return failure("SPAWN_FAILED", "the adapter's spawn line is empty");
  daemon::SpawnReq req;
  req.program = argv[0];
  req.args.assign(argv.begin() + 1, argv.end());
  req.rows = 24;
  req.cols = 80;
  req.endpoint = fmt::format("{}/shells/{}", owner, id);
  req.cwd = dir.string();
  auto pipe = Pipe::open(daemon::broker_endpoint_name(), false, start_daemon);
  if (!pipe) return std::unexpected(pipe.error());
  if (auto ok = pipe->send(daemon::record_envelope("spawn", req)); !ok) return ok;
  const auto deadline = std::chrono::steady_clock::now() + PIPE_WAIT;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline)
      return failure("SPAWN_FAILED", "no answer to spawn");
    auto e = pipe->receive();
    if (!e) return std::unexpected(e.error());
    if (e->kind == "error") {
      auto err = json::from_value<daemon::ErrorEvent>(e->payload);
      return failure("SPAWN_FAILED", err ? err->message : "error");
    }
    if (e->kind != "spawned") continue;  // output of the new session may come first
    auto spawned = decode<daemon::Spawned>(*e);
    if (!spawned) return std::unexpected(spawned.error());
    if (spawned->pid) {
      // Read before anything else: a start time seen now belongs to the process just started.
      auto seen = platform::read_process_identity(static_cast<pid_t>(*spawned->pid));
      const fs::path pid_file = dir / daemon::SHELL_PID_FILE;
      if (auto ok = store::write_atomic(pid_file, fmt::format("{}", *spawned->pid)); !ok)
        return failure("SPAWN_FAILED", "shell.pid: " + ok.error().message());
      if (seen) (void)platform::write_start_record(pid_file, seen->start_ticks);
    }
    return {};
  }
}

Result<> park_token(const fs::path& dir, const std::string& token) {
  if (auto ok = store::write_atomic(dir / daemon::LINK_TOKEN_FILE, token, 0600); !ok)
    return failure("LINK_TOKEN", ok.error().message());
  return {};
}

Result<> shell_spawn(const std::string& adapter, const std::string& alias,
                     const std::string& owner) {
  auto shell = adapter_shell(adapter);
  if (!shell) return std::unexpected(shell.error());
  auto owner_dir = store::perch_dir(owner);
  if (!owner_dir) return failure("OWNER", owner_dir.error().message());
  if (!store::read_info_json(*owner_dir))
    return failure("OWNER", fmt::format("{} has no readable info.json", owner));
  auto base = store::owlery_dir();
  if (!base) return failure("HOME", base.error().message());
  if (store::resolve_shell(*base, owner, alias))
    return failure("ALIAS_TAKEN", fmt::format("{} already has a shell {}", owner, alias));
  auto shells = store::shells_dir(*base, owner);
  if (!shells) return failure("OWNER", shells.error().message());
  std::error_code ec;
  fs::create_directories(*shells, ec);
  if (ec) return failure("SHELL_DIR", fmt::format("{}: {}", shells->string(), ec.message()));
  // The id is claimed by creating its directory: two spawns never share one.
  std::string id;
  fs::path dir;
  for (unsigned n = 0;; ++n) {
    id = fmt::format("{}-{}", adapter, n);
    auto d = store::shell_dir(*base, owner, id);
    if (!d) return failure("SHELL_DIR", d.error().message());
    if (::mkdir(d->c_str(), 0700) == 0) {
      dir = *d;
      break;
    }
    if (errno != EEXIST)
      return failure("SHELL_DIR", fmt::format("{}: {}", d->string(), std::strerror(errno)));
    if (n > 100000) return failure("SHELL_DIR", "no free shell id");
  }
  auto done = [&]() -> Result<> {
    const std::string token = new_token();
    if (auto ok = park_token(dir, token); !ok) return ok;
    if (auto ok = store::write_shell_info(
            dir, store::ShellInfo{"Shell", owner, adapter, "online", alias});
        !ok)
      return failure("SHELL_INFO", ok.error().message());
    return spawn_shell_process(dir, owner, id, *shell, token);
  }();
  if (!done) {
    fs::remove_all(dir, ec);
    return done;
  }
  // The id is what the shell's own side names it by (`qor api ... tunnel ID`).
  std::fputs((id + "\n").c_str(), stdout);
  return done;
}

Result<> shell_relink(const std::string& alias, const std::string& owner) {
  auto found = shell_by_alias(alias, owner);
  if (!found) return std::unexpected(found.error());
  auto info = store::read_shell_info(found->dir);
  if (!info) return failure("SHELL_INFO", "shell record unreadable");
  auto shell = adapter_shell(info->adapter_name);
  if (!shell) return std::unexpected(shell.error());
  const std::string id = found->dir.filename().string();
  auto old = daemon::read_link_token(found->dir);
  if (old) {
    auto base = store::owlery_dir();
    if (!base) return failure("HOME", base.error().message());
    auto broke = daemon::break_link(*base, owner, id, &*shell);
    if (!broke) return failure("LINK_BREAK", broke.error());
  }
  std::string token = new_token();
  while (old && same_token(token, *old)) token = new_token();
  if (auto ok = park_token(found->dir, token); !ok) return ok;
  info->status = "online";
  if (auto ok = store::write_shell_info(found->dir, *info); !ok)
    return failure("SHELL_INFO", ok.error().message());
  return spawn_shell_process(found->dir, owner, id, *shell, token);
}

Result<> bind_shell(const std::string& adapter, const std::string& token) {
  auto shell = adapter_shell(adapter);
  if (!shell) return std::unexpected(shell.error());
  if (!shell->tunnel.enable)
    return failure("NO_TUNNEL", fmt::format("adapter {} does not enable [shell.tunnel]", adapter));
  // bind-shell names no shell id: the shell of this adapter whose parked token is the link.
  auto base = store::owlery_dir();
  if (!base) return failure("HOME", base.error().message());
  std::optional<FoundShell> found;
  std::error_code ec;
  for (const auto& owner_dir : fs::directory_iterator(*base, ec)) {
    const std::string owner = owner_dir.path().filename().string();
    for (const auto& [id, info] : store::list_shells(*base, owner)) {
      if (info.adapter_name != adapter) continue;
      auto dir = store::shell_dir(*base, owner, id);
      if (!dir) continue;
      auto parked = daemon::read_link_token(*dir);
      if (parked && same_token(*parked, token)) found = FoundShell{owner, *dir};
    }
  }
  if (!found) return failure("NO_TUNNEL", fmt::format("no shell of {} holds that link", adapter));
  auto pipe = Pipe::open(daemon::tunnel_endpoint_name(), true, start_daemon);
  if (!pipe) return std::unexpected(pipe.error());
  daemon::TunnelEnsureReq req{found->owner, found->dir.filename().string(), token};
  if (auto ok = pipe->send(daemon::record_envelope(daemon::TUNNEL_ENSURE, req)); !ok) return ok;
  auto reply = pipe->expect(daemon::TUNNEL_ENSURED);
  if (!reply) return std::unexpected(reply.error());
  auto r = decode<daemon::TunnelEnsured>(*reply);
  if (!r) return std::unexpected(r.error());
  if (r->error) return failure("TUNNEL_ENSURE", *r->error);
  if (!r->streams) return failure("TUNNEL_ENSURE", "no streams in the reply");
  std::fputs("SHELL_TUNNEL_OPEN\n", stderr);
  return {};
}

// ---- The daemon itself.

const char* stop_signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "SIGTERM";
  }
}

// The key file named, and what lets the next start get past it.
Result<> node_key_failure(const store::NodeIdError& e) {
  auto path = store::node_key_path();
  const std::string where = path ? path->string() : std::string("identity/node.key");
  if (e.kind == store::NodeIdError::Kind::Corrupt)
    return failure("NODE_KEY",
                   fmt::format("{}: {} — it holds no node key (64 hexadecimal characters): "
                               "restore it, or move it aside and the daemon makes a new identity "
                               "(a new node id, so this home must pair again)",
                               where, e.message()));
  return failure("NODE_KEY",
                 fmt::format("{}: {} — the daemon reads its identity key there, or creates it: "
                             "make the home (QOR_HOME) a directory this user can write",
                             where, e.message()));
}

Result<> daemon_run() {
  // Before any thread of the daemon allocates: what the trimmer cannot give back stays bounded.
  platform::bound_heap();
  if (daemon::daemon_alive()) return failure("DAEMON_ALREADY_RUNNING", "the seed pipe is held");
  auto home = store::home_dir();
  if (!home) return failure("HOME", home.error().message());
  auto key = store::load_or_create_node_key();
  if (!key) return node_key_failure(key.error());
  const char* listen_text = std::getenv(NET_LISTEN_VAR);
  auto listen =
      parse_net_listen(listen_text ? std::optional<std::string_view>(listen_text) : std::nullopt);
  if (!listen) return failure("NET_LISTEN", listen.error());
  auto config = loopback_net_config(key->secret(), *home);
  // Beyond loopback the network host also checks the ceremony clock at a join (QOR_NTP_SERVER).
  config.port_mode = listen->port_mode;
  config.port = listen->port;
  // Only members of this home's subnets pass on the net protocol (pairing stays open).
  config.seed_source = std::make_shared<daemon::HomeSeedSource>(*home / "identity");
  // SIGTERM, SIGINT and SIGHUP end the daemon as "stop" does, its sessions' programs and files
  // with it: a daemon run in a terminal that is closed ends as cleanly as one told to stop.
  // Installed before any service starts, so no such signal ends the process on the spot.
  if (auto installed = platform::StopSignals::install(); !installed)
    return failure("DAEMON_START", "stop signals: " + installed.error().message());
  auto d = start_services(*home, std::move(config));
  if (!d) return failure("DAEMON_START", d.error());
  platform::start_detached([watch = d->watch] {
    for (;;) {
      if (auto sig = platform::StopSignals::wait_for(std::chrono::hours(1))) {
        watch->report(ServiceEnd{"daemon", stop_signal_name(*sig), true});
        return;
      }
    }
  });
  const fs::path pid_file = *home / "daemon.pid";
  const fs::path start_file = platform::start_record_path(pid_file);
  const auto me = static_cast<std::uint32_t>(::getpid());
  (void)store::write_atomic(pid_file, fmt::format("{}", me));
  if (auto seen = platform::read_process_identity(static_cast<pid_t>(me)))
    (void)platform::write_start_record(pid_file, seen->start_ticks);
  // The daemon lives until its seed map is told to stop, or until one of its accept loops ends
  // for another reason (which that loop has said in its own line).
  auto end = d->watch->wait_for(std::chrono::hours(24 * 365 * 100));
  stop_services(*d);
  // Another daemon of this home (one with a runtime directory of its own) may have written its
  // pid since; its record stays while it runs.
  std::string held;
  if (std::ifstream in(pid_file); in && std::getline(in, held) && held == std::to_string(me)) {
    std::error_code ec;
    fs::remove(pid_file, ec);
    fs::remove(start_file, ec);
  }
  if (!end || !end->requested_stop) return failure("", "");
  return {};
}

int usage() {
  std::fputs(
      "usage: qor version\n"
      "       qor daemon run [--detached]   (runs in the foreground; --detached, which the\n"
      "                                      client's launcher passes, changes nothing)\n"
      "       qor shell spawn ADAPTER --alias ALIAS --owner OWNER\n"
      "       qor shell tunnel ALIAS send|recv --owner OWNER\n"
      "       qor shell relink ALIAS --owner OWNER\n"
      "       qor api --adapter ADAPTER tunnel ID send|recv --link TOKEN\n"
      "       qor api --adapter ADAPTER bind-shell --link TOKEN\n",
      stderr);
  return EXIT_USAGE;
}

}  // namespace

std::vector<std::string> spawn_command(const std::string& line, const std::string& token,
                                       const std::string& id) {
  auto replace_all = [](std::string s, std::string_view from, const std::string& to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  auto quoted = [&](const std::string& s) { return "'" + replace_all(s, "'", "'\\''") + "'"; };
  std::string lower = line.substr(0, 7);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "cmd /c ") {
    std::string rest = replace_all(line.substr(7), "{link_token}", quoted(token));
    rest = replace_all(rest, "{id}", quoted(id));
    return {"/bin/sh", "-c", rest};
  }
  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    std::size_t end = pos;
    while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
    if (end > pos) {
      std::string w = replace_all(line.substr(pos, end - pos), "{link_token}", token);
      words.push_back(replace_all(w, "{id}", id));
    }
    pos = end;
  }
  return words;
}

int run(const std::vector<std::string>& in) {
  if (sodium_init() < 0) return finish(failure("CRYPTO", "libsodium failed to start"));
  if (in.empty()) return usage();
  if (auto tunnel = run_tunnel(in, start_daemon)) return *tunnel;
  const std::string& cmd = in[0];
  std::vector<std::string> rest(in.begin() + 1, in.end());
  if (cmd == "version") {
    std::puts(VERSION_LINE);
    return EXIT_OK;
  }
  if (cmd == "daemon") {
    // The launcher starts the daemon detached itself and passes --detached (DAEMON_LAUNCH_ARGS):
    // the flag is accepted so that command line stays valid, and the daemon runs here either way.
    auto a = Args::parse(rest, {}, {"detached"});
    if (!a || a->words != std::vector<std::string>{"run"}) return usage();
    // The service loops and the network host's workers still run when the daemon's end is
    // decided: the process ends here, before static destructors could run under them.
    platform::end_process(finish(daemon_run()));
  }
  if (cmd == "shell") {
    auto a = Args::parse(rest, {"alias", "owner"});
    if (!a || a->words.empty()) return usage();
    auto owner = a->option("owner");
    const auto& w = a->words;
    if (w[0] == "spawn" && w.size() == 2 && owner && a->option("alias"))
      return finish(shell_spawn(w[1], *a->option("alias"), *owner));
    if (w[0] == "relink" && w.size() == 2 && owner) return finish(shell_relink(w[1], *owner));
    return usage();
  }
  if (cmd == "api") {
    auto a = Args::parse(rest, {"adapter", "link"});
    if (!a || a->words.empty() || !a->option("adapter") || !a->option("link")) return usage();
    const auto& w = a->words;
    const std::string adapter = *a->option("adapter"), link = *a->option("link");
    if (w[0] == "bind-shell" && w.size() == 1) return finish(bind_shell(adapter, link));
    return usage();
  }
  return usage();
}

}  // namespace qor::cli
