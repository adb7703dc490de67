#include "qor/cli/cli.hpp"

#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "qor/cli/compose.hpp"
#include "qor/cli/version.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/pairing/pairhost.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/daemon/start/daemon.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/liveness.hpp"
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

// A failed command: its marker and details, printed as one line.
struct Failure {
  std::string marker;
  std::string details;
};
template <class T = void>
using Result = std::expected<T, Failure>;
std::unexpected<Failure> failure(std::string marker, std::string details) {
  return std::unexpected(Failure{std::move(marker), std::move(details)});
}

struct Usage {};

// Positional words and "--name value" options, in any order.
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  std::vector<std::string> flags;

  static std::expected<Args, Usage> parse(const std::vector<std::string>& in,
                                          std::initializer_list<std::string_view> valued,
                                          std::initializer_list<std::string_view> bare = {}) {
    Args a;
    for (std::size_t i = 0; i < in.size(); ++i) {
      const std::string& w = in[i];
      if (w.starts_with("--")) {
        std::string name = w.substr(2);
        if (std::find(bare.begin(), bare.end(), name) != bare.end()) {
          a.flags.push_back(name);
          continue;
        }
        if (std::find(valued.begin(), valued.end(), name) == valued.end() || i + 1 >= in.size())
          return std::unexpected(Usage{});
        a.options[name] = in[++i];
      } else {
        a.words.push_back(w);
      }
    }
    return a;
  }
  std::optional<std::string> option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  bool flag(std::string_view name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
  }
};

template <class E>
Result<> home_fail(const E& e) {
  return failure("HOME", e.message());
}

// ---- Standard streams.

// Reads standard input into `piece` (emptied first), straight into the text's own room: at least
// one read's worth, then on while more is there at once, up to `want` bytes. Bulk input is so
// copied once in large pieces, and input that trickles in is not held back. True once the input
// has ended.
Result<bool> read_stdin_piece(std::string& piece, std::size_t want) {
  piece.clear();
  piece.reserve(want);
  while (piece.size() < want) {
    const std::size_t have = piece.size();
    const std::size_t room = want - have;
    ssize_t n = -1;
    int err = 0;
    piece.resize_and_overwrite(have + room, [&](char* p, std::size_t) {
      n = ::read(STDIN_FILENO, p + have, room);
      err = errno;
      return have + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n > 0) {
      pollfd more{STDIN_FILENO, POLLIN, 0};
      if (piece.size() < want && ::poll(&more, 1, 0) == 0) return false;
      continue;
    }
    if (n == 0) return true;
    if (err == EINTR) continue;
    return failure("STDIN", std::strerror(err));
  }
  return false;
}

Result<> write_stdout(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return failure("STDOUT", n < 0 ? std::strerror(errno) : "nothing written");
  }
  return {};
}

// ---- Daemon pipes.

// A pipe that nobody serves yet: no socket file, or nobody listening on it.
bool not_up_yet(const platform::IoError& e) {
  return e.kind == platform::IoKind::NotFound || e.kind == platform::IoKind::ConnectionRefused;
}

// A connection to one of the home's pipes, hello sent, every read bounded.
class Pipe {
 public:
  static Result<Pipe> open(store::HomeResult<std::string> name, bool tunnel) {
    if (!name) return failure("HOME", name.error().message());
    // A pipe that answers is served by a running daemon: most calls (a tunnel's sends and
    // receives, one after another) need no liveness ping and no seed connection first. Only a
    // pipe nobody serves yet makes sure a daemon runs, starting one when none answers.
    auto conn = tunnel ? daemon::connect_tunnel(*name) : daemon::connect_pipe(*name);
    if (!conn && not_up_yet(conn.error())) {
      if (auto up = daemon::ensure_daemon(); !up)
        return failure("DAEMON_UNAVAILABLE", up.error().message());
      conn = tunnel ? daemon::connect_tunnel(*name) : daemon::connect_pipe(*name);
    }
    // A daemon answers on its seed pipe first; its other pipes follow within moments.
    const auto deadline = std::chrono::steady_clock::now() + PIPE_WAIT;
    while (!conn && not_up_yet(conn.error()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      conn = tunnel ? daemon::connect_tunnel(*name) : daemon::connect_pipe(*name);
    }
    if (!conn) return failure("PIPE", fmt::format("{}: {}", *name, conn.error().message()));
    if (!tunnel) {
      if (auto ok = daemon::send_hello(*conn, daemon::Role::Brain); !ok)
        return failure("PIPE", "hello: " + ok.error().message());
    }
    conn->set_read_timeout(PIPE_WAIT);
    return Pipe(std::move(*conn));
  }

  Result<> send(const Envelope& e) {
    if (auto ok = daemon::write_frame(conn_, e); !ok)
      return failure("PIPE", "write: " + ok.error().message());
    return {};
  }
  // Writes a record whose `data_b64` is `bytes`, encoded straight into the frame.
  template <class R>
  Result<> send_b64(std::string_view kind, const R& record, std::span<const std::uint8_t> bytes) {
    if (auto ok = daemon::write_b64_frame(conn_, kind, record, bytes); !ok)
      return failure("PIPE", "write: " + ok.error().message());
    return {};
  }
  Result<Envelope> receive() {
    auto e = daemon::read_frame(conn_);
    if (!e) return failure("PIPE", "read: " + e.error().message());
    return std::move(*e);
  }
  // The next reply of `kind` whose record carries bytes: they are decoded from the frame
  // straight onto the end of `out`. Other replies fail as in expect().
  template <class R>
  Result<R> expect_b64(std::string_view kind, std::string& out) {
    if (auto ok = daemon::read_frame_body(conn_, body_); !ok)
      return failure("PIPE", "read: " + ok.error().message());
    auto head = daemon::peek_frame_head(body_);
    if (!head || head->kind != kind) {
      auto env = daemon::decode_envelope(body_);
      if (!env)
        return failure(
            "PIPE", "read: " + platform::IoError::invalid_data(std::move(env.error())).message());
      if (env->kind != kind) return unexpected_reply(*env);
    }
    auto r = daemon::decode_b64_body<R>(body_, out);
    if (!r) {
      switch (r.error().stage) {
        case daemon::B64Stage::Frame:
          return failure("PIPE",
                         "read: " + platform::IoError::invalid_data(r.error().text).message());
        case daemon::B64Stage::Payload:
          return failure("PIPE", fmt::format("bad {} reply: {}", kind, r.error().text));
        case daemon::B64Stage::Base64:
          return failure("PIPE", fmt::format("bad {} base64: {}", kind, r.error().text));
      }
    }
    return std::move(r->record);
  }
  // The next envelope of `kind`; an "error" event fails with its message.
  Result<Envelope> expect(std::string_view kind) {
    auto e = receive();
    if (!e) return e;
    if (e->kind == kind) return e;
    return unexpected_reply(*e);
  }

 private:
  static std::unexpected<Failure> unexpected_reply(const Envelope& e) {
    if (e.kind == "error") {
      auto err = json::from_value<daemon::ErrorEvent>(e.payload);
      return failure("DAEMON_ERROR", err ? err->message : e.kind);
    }
    return failure("PIPE", fmt::format("unexpected {} reply", e.kind));
  }

  explicit Pipe(platform::LocalStream c) : conn_(std::move(c)) {}
  platform::LocalStream conn_;
  std::string body_;
};

template <class R>
Result<R> decode(const Envelope& e) {
  auto r = json::from_value<R>(e.payload);
  if (!r) return failure("PIPE", fmt::format("bad {} reply: {}", e.kind, r.error()));
  return std::move(*r);
}

// ---- Tunnels.

struct TunnelTarget {
  std::string owner;
  std::string shell_id;
  daemon::TunnelEnd end;
  std::string token;
};

Result<daemon::TunnelResult> resolve_end(Pipe& pipe, const TunnelTarget& t) {
  daemon::TunnelResolveReq req{t.owner, t.shell_id, t.end, t.token};
  if (auto ok = pipe.send(daemon::record_envelope(daemon::TUNNEL_RESOLVE, req)); !ok)
    return std::unexpected(ok.error());
  auto reply = pipe.expect(daemon::TUNNEL_RESULT);
  if (!reply) return std::unexpected(reply.error());
  return decode<daemon::TunnelResult>(*reply);
}

Result<> no_tunnel(const TunnelTarget& t) {
  return failure("NO_TUNNEL", fmt::format("no open tunnel for {}/{}", t.owner, t.shell_id));
}

Result<> tunnel_send(const TunnelTarget& t) {
  auto pipe = Pipe::open(daemon::tunnel_endpoint_name(), true);
  if (!pipe) return std::unexpected(pipe.error());
  auto first = resolve_end(*pipe, t);
  if (!first) return std::unexpected(first.error());
  if (!first->stream_id) return no_tunnel(t);
  // A direction that failed before drops whatever is sent on it.
  if (first->error) return failure("TUNNEL_BROKEN", *first->error);
  const std::uint64_t id = *first->stream_id;
  // Each piece goes out as soon as standard input has delivered it, so reading the input overlaps
  // with the hub taking the pieces before it. Input that fails midway fails the command; what
  // went before it was sent.
  std::string piece;
  for (bool ended = false; !ended;) {
    auto got = read_stdin_piece(piece, TUNNEL_SEND_PIECE);
    if (!got) return std::unexpected(got.error());
    ended = *got;
    if (piece.empty()) continue;
    if (auto ok = pipe->send_b64(daemon::TUNNEL_SEND, daemon::TunnelSendReq{id, {}, false},
                                 platform::as_bytes(piece));
        !ok)
      return ok;
  }
  // "tunnel_send" has no reply: a resolve on the same connection is served after every piece, so
  // its answer says whether the bytes went into the stream that is still this tunnel's, and
  // whether that direction failed on the way (then an unknown prefix of them arrived).
  auto again = resolve_end(*pipe, t);
  if (!again) return std::unexpected(again.error());
  if (again->stream_id != id) return no_tunnel(t);
  if (again->error) return failure("TUNNEL_BROKEN", *again->error);
  return {};
}

Result<> tunnel_recv(const TunnelTarget& t) {
  auto pipe = Pipe::open(daemon::tunnel_endpoint_name(), true);
  if (!pipe) return std::unexpected(pipe.error());
  auto resolved = resolve_end(*pipe, t);
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->stream_id) return no_tunnel(t);
  const std::uint64_t id = *resolved->stream_id;
  // The resolve's `error` is about this end's sending; receiving is not touched by it.
  // A reply that came within one piece of the hub's cap may have left bytes behind (the hub
  // takes whole pieces while they fit, and pieces come in any size up to TUNNEL_PIECE_MAX): ask
  // again on the same connection, so one call hands over what was buffered, up to what one frame
  // could carry, while the hub prepares the next reply as this one is written out. An empty
  // reply, or one with a piece's room left, means nothing was left.
  std::string out;
  std::size_t total = 0;
  for (;;) {
    if (auto ok =
            pipe->send(daemon::record_envelope(daemon::TUNNEL_RECV, daemon::TunnelRecvReq{id}));
        !ok)
      return ok;
    out.clear();
    auto r = pipe->expect_b64<daemon::TunnelRecvResult>(daemon::TUNNEL_RECV_RESULT, out);
    if (!r) return std::unexpected(r.error());
    if (auto ok = write_stdout(platform::as_bytes(out)); !ok) return ok;
    total += out.size();
    if (r->error) return failure("TUNNEL_BROKEN", *r->error);
    if (r->finished || out.empty() ||
        out.size() + daemon::TUNNEL_PIECE_MAX <= daemon::TUNNEL_RECV_CAP ||
        total + daemon::TUNNEL_RECV_CAP > daemon::MAX_RECV_BYTES)
      return {};
  }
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

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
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

// The directory of shell `id` of `adapter` whose parked token equals `token`, under any owner.
struct FoundShell {
  std::string owner;
  fs::path dir;
};
Result<FoundShell> find_shell_by_token(const std::string& adapter, const std::string& id,
                                       const std::string& token) {
  auto base = store::owlery_dir();
  if (!base) return failure("HOME", base.error().message());
  std::error_code ec;
  for (const auto& owner_dir : fs::directory_iterator(*base, ec)) {
    const std::string owner = owner_dir.path().filename().string();
    auto dir = store::shell_dir(*base, owner, id);
    if (!dir) continue;
    auto info = store::read_shell_info(*dir);
    if (!info || info->adapter_name != adapter) continue;
    auto parked = daemon::read_link_token(*dir);
    if (parked && same_token(*parked, token)) return FoundShell{owner, *dir};
  }
  return failure("NO_TUNNEL", fmt::format("no shell {} of {} holds that link", id, adapter));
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
  auto pipe = Pipe::open(daemon::broker_endpoint_name(), false);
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
  if (!done) fs::remove_all(dir, ec);
  return done;
}

Result<FoundShell> shell_by_alias(const std::string& alias, const std::string& owner) {
  auto base = store::owlery_dir();
  if (!base) return failure("HOME", base.error().message());
  auto entry = store::resolve_shell(*base, owner, alias);
  if (!entry) return failure("NO_SHELL", fmt::format("{} has no shell {}", owner, alias));
  auto dir = store::shell_dir(*base, owner, entry->first);
  if (!dir) return failure("NO_SHELL", dir.error().message());
  return FoundShell{owner, *dir};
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
  auto pipe = Pipe::open(daemon::tunnel_endpoint_name(), true);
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

Result<> daemon_run() {
  if (daemon::daemon_alive()) return failure("DAEMON_ALREADY_RUNNING", "the seed pipe is held");
  auto home = store::home_dir();
  if (!home) return failure("HOME", home.error().message());
  auto key = store::load_or_create_node_key();
  if (!key) return failure("NODE_KEY", key.error().message());
  auto config = loopback_net_config(key->secret(), *home);
  // Only members of this home's subnets pass on the net protocol (pairing stays open).
  config.seed_source = std::make_shared<daemon::HomeSeedSource>(*home / "identity");
  // SIGTERM and SIGINT end the daemon as "stop" does, its sessions' programs and files with it.
  // Installed before any service starts, so no such signal ends the process on the spot.
  if (auto installed = platform::StopSignals::install(); !installed)
    return failure("DAEMON_START", "stop signals: " + installed.error().message());
  auto d = start_services(*home, std::move(config));
  if (!d) return failure("DAEMON_START", d.error());
  platform::start_detached([watch = d->watch] {
    for (;;) {
      if (auto sig = platform::StopSignals::wait_for(std::chrono::hours(1))) {
        watch->report(ServiceEnd{"daemon", sig == SIGINT ? "SIGINT" : "SIGTERM", true});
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
  std::error_code ec;
  fs::remove(pid_file, ec);
  fs::remove(start_file, ec);
  if (!end || !end->requested_stop) return failure("", "");
  return {};
}

int finish(const Result<>& r) {
  if (r) return EXIT_OK;
  // A failure without a marker was said already, where it happened.
  if (!r.error().marker.empty())
    std::fprintf(stderr, "%s: %s\n", r.error().marker.c_str(), r.error().details.c_str());
  return EXIT_FAILED;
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
    if (w[0] == "tunnel" && w.size() == 3 && owner && (w[2] == "send" || w[2] == "recv")) {
      auto found = shell_by_alias(w[1], *owner);
      if (!found) return finish(failure("NO_TUNNEL", found.error().details));
      auto token = daemon::read_link_token(found->dir);
      if (!token) return finish(failure("NO_TUNNEL", "no link token is parked"));
      TunnelTarget t{*owner, found->dir.filename().string(), daemon::TunnelEnd::Owner, *token};
      return finish(w[2] == "send" ? tunnel_send(t) : tunnel_recv(t));
    }
    return usage();
  }
  if (cmd == "api") {
    auto a = Args::parse(rest, {"adapter", "link"});
    if (!a || a->words.empty() || !a->option("adapter") || !a->option("link")) return usage();
    const auto& w = a->words;
    const std::string adapter = *a->option("adapter"), link = *a->option("link");
    if (w[0] == "bind-shell" && w.size() == 1) return finish(bind_shell(adapter, link));
    if (w[0] == "tunnel" && w.size() == 3 && (w[2] == "send" || w[2] == "recv")) {
      auto found = find_shell_by_token(adapter, w[1], link);
      if (!found) return finish(std::unexpected(found.error()));
      TunnelTarget t{found->owner, w[1], daemon::TunnelEnd::Shell, link};
      return finish(w[2] == "send" ? tunnel_send(t) : tunnel_recv(t));
    }
    return usage();
  }
  return usage();
}

}  // namespace qor::cli
