// What the client's commands share: failures and their one line, the command line's words and
// options, standard input and output, and a connection to one of the daemon's pipes. Used both by
// the full commands and by the small tunnel module, which links no daemon launcher.

#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qor/cli/cli.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"

namespace qor::cli {
using daemon::Envelope;

// A failed command: its marker and details, printed as one line.
struct Failure {
  std::string marker;
  std::string details;
};
template <class T = void>
using Result = std::expected<T, Failure>;
inline std::unexpected<Failure> failure(std::string marker, std::string details) {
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

// Makes sure a daemon runs, starting one when none answers.
using DaemonStarter = Result<> (*)();

// The marker of a pipe nobody serves, for a client that cannot start a daemon itself.
inline constexpr std::string_view NOT_SERVED = "NOT_SERVED";

inline int finish(const Result<>& r) {
  if (r) return EXIT_OK;
  // A failure without a marker was said already, where it happened.
  if (!r.error().marker.empty())
    std::fprintf(stderr, "%s: %s\n", r.error().marker.c_str(), r.error().details.c_str());
  return EXIT_FAILED;
}

// ---- Standard streams.

// Reads standard input into `piece` (emptied first), straight into the text's own room: at least
// one read's worth, then on while more is there at once, up to `want` bytes. Bulk input is so
// copied once in large pieces, and input that trickles in is not held back. True once the input
// has ended.
inline Result<bool> read_stdin_piece(std::string& piece, std::size_t want) {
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

inline Result<> write_stdout(std::span<const std::uint8_t> bytes) {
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
inline bool not_up_yet(const platform::IoError& e) {
  return e.kind == platform::IoKind::NotFound || e.kind == platform::IoKind::ConnectionRefused;
}

// A connection to one of the home's pipes, hello sent, every read bounded.
class Pipe {
 public:
  // `start` makes sure a daemon runs; without one (a client that links no launcher), a pipe
  // nobody serves fails as NOT_SERVED before anything was sent.
  static Result<Pipe> open(store::HomeResult<std::string> name, bool tunnel, DaemonStarter start) {
    if (!name) return failure("HOME", name.error().message());
    // A pipe that answers is served by a running daemon: most calls (a tunnel's sends and
    // receives, one after another) need no liveness ping and no seed connection first. Only a
    // pipe nobody serves yet makes sure a daemon runs, starting one when none answers.
    auto conn = tunnel ? daemon::connect_tunnel(*name) : daemon::connect_pipe(*name);
    if (!conn && not_up_yet(conn.error())) {
      if (!start) return failure(std::string(NOT_SERVED), *name);
      if (auto up = start(); !up) return std::unexpected(up.error());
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

// The tunnel data commands (`shell tunnel ALIAS send|recv --owner OWNER`, `api --adapter A
// tunnel ID send|recv --link TOKEN`): their exit status, or nothing for any other command line,
// and nothing when no daemon serves the tunnel pipe and `start` is null (nothing was read or sent
// then: the full commands can run the same line from the start).
std::optional<int> run_tunnel(const std::vector<std::string>& in, DaemonStarter start);

// A shell's directory and its owner.
struct FoundShell {
  std::string owner;
  std::filesystem::path dir;
};
Result<FoundShell> find_shell_by_token(const std::string& adapter, const std::string& id,
                                       const std::string& token);
Result<FoundShell> shell_by_alias(const std::string& alias, const std::string& owner);
bool same_token(std::string_view a, std::string_view b);

}  // namespace qor::cli
