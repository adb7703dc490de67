// What the client's commands share: failures and their one line, the command line's words and
// options, standard input and output, and a connection to one of the daemon's pipes. Used both by
// the full commands and by the small tunnel module, which links no daemon launcher.

#pragma once

#include <poll.h>
#include <sys/socket.h>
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

#include "qor/cli/bulk_buffer.hpp"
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

// Reads standard input into the `want` bytes at `room`: at least one read's worth, then on while
// more is there at once, up to `want` bytes. Bulk input is so copied once in large pieces, and
// input that trickles in is not held back. How many bytes came, and whether the input has ended.
struct StdinPiece {
  std::size_t size = 0;
  bool ended = false;
};
inline Result<StdinPiece> read_stdin_into(char* room, std::size_t want) {
  StdinPiece got;
  while (got.size < want) {
    const ssize_t n = ::read(STDIN_FILENO, room + got.size, want - got.size);
    if (n > 0) {
      got.size += static_cast<std::size_t>(n);
      pollfd more{STDIN_FILENO, POLLIN, 0};
      if (got.size < want && ::poll(&more, 1, 0) == 0) return got;
      continue;
    }
    if (n == 0) {
      got.ended = true;
      return got;
    }
    if (errno == EINTR) continue;
    return failure("STDIN", std::strerror(errno));
  }
  return got;
}

// read_stdin_into the text `piece` (emptied first), straight into its own room. True once the
// input has ended.
inline Result<bool> read_stdin_piece(std::string& piece, std::size_t want) {
  piece.clear();
  std::optional<Result<StdinPiece>> got;
  piece.resize_and_overwrite(want, [&](char* p, std::size_t) {
    got = read_stdin_into(p, want);
    return *got ? (*got)->size : 0;
  });
  if (!*got) return std::unexpected((*got).error());
  return (*got)->ended;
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
  // Lets up to `bytes` of written frames wait in the socket for the daemon (best effort: the
  // system's limit may hold it lower), so a writer moves on to its next frame while the daemon
  // still reads the last one.
  void allow_queued(int bytes) {
    (void)::setsockopt(conn_.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  // Writes a frame already encoded whole (length and body).
  Result<> send_encoded(std::string_view frame) {
    if (auto ok = daemon::write_encoded_frame(conn_, frame); !ok)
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
    return expect_b64_text<R>(kind, body_, out);
  }
  // expect_b64 with the frame read into `buf` and its bytes decoded into `buf` too, behind the
  // frame's text: `bytes` then views them (until `buf` is used again). Same results and texts.
  template <class R>
  Result<R> expect_b64_into(std::string_view kind, BulkBuffer& buf,
                            std::span<const std::uint8_t>& bytes) {
    bytes = {};
    if (auto ok = read_frame_body_into(buf); !ok) return std::unexpected(ok.error());
    const std::string_view body = buf.view();
    auto head = head_of_kind(kind, body);
    if (!head) return std::unexpected(head.error());
    // The fast reader, decoding straight into the room behind the frame's text.
    if (*head) {
      if (auto view = daemon::fast_b64_payload<R>(body, **head)) {
        const std::size_t at = (body.size() + 63) / 64 * 64;
        const auto text_at = static_cast<std::size_t>(view->data_b64.data() - body.data());
        const std::size_t text_size = view->data_b64.size();
        buf.reserve(at + proto::b64_decoded_size(view->data_b64) + 64);
        // reserve() may have moved the text: view it again at the same offset.
        const std::string_view text(buf.data() + text_at, text_size);
        auto* out = reinterpret_cast<std::uint8_t*>(buf.data() + at);
        if (auto n = proto::decode_b64_into(text, out)) {
          bytes = {out, *n};
          return std::move(view->record);
        }
      }
    }
    // Anything else: the strict reader's verdict, as expect_b64 gives it.
    std::string out;
    auto r = expect_b64_text<R>(kind, buf.view(), out);
    if (!r) return r;
    const std::size_t at = (buf.size() + 63) / 64 * 64;
    buf.reserve(at + out.size());
    std::memcpy(buf.data() + at, out.data(), out.size());
    bytes = {reinterpret_cast<const std::uint8_t*>(buf.data() + at), out.size()};
    return r;
  }
  // The next envelope of `kind`; an "error" event fails with its message.
  Result<Envelope> expect(std::string_view kind) {
    auto e = receive();
    if (!e) return e;
    if (e->kind == kind) return e;
    return unexpected_reply(*e);
  }

 private:
  // The head of a reply of `kind` (none when the fast reader cannot read it, which the strict
  // reader then does); a reply that is not one, or of another kind, fails as expect() does.
  static Result<std::optional<daemon::FrameHead>> head_of_kind(std::string_view kind,
                                                               std::string_view body) {
    auto head = daemon::peek_frame_head(body);
    if (head && head->kind == kind) return head;
    auto env = daemon::decode_envelope(body);
    if (!env)
      return failure("PIPE",
                     "read: " + platform::IoError::invalid_data(std::move(env.error())).message());
    if (env->kind != kind) return unexpected_reply(*env);
    return daemon::peek_frame_head(body);
  }
  static std::unexpected<Failure> unexpected_reply(const Envelope& e) {
    if (e.kind == "error") {
      auto err = json::from_value<daemon::ErrorEvent>(e.payload);
      return failure("DAEMON_ERROR", err ? err->message : e.kind);
    }
    return failure("PIPE", fmt::format("unexpected {} reply", e.kind));
  }

  // A reply's body, its bytes decoded onto the end of `out`.
  template <class R>
  static Result<R> expect_b64_text(std::string_view kind, std::string_view body, std::string& out) {
    if (auto head = head_of_kind(kind, body); !head) return std::unexpected(head.error());
    auto r = daemon::decode_b64_body<R>(body, out);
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

  // read_frame_body into `body`: the same bound on the length, and the buffer grows with what
  // actually arrives (a length announced alone pins no more than the room it has, or 256 KiB).
  Result<> read_frame_body_into(BulkBuffer& body) {
    body.clear();
    std::uint8_t len_bytes[4];
    const auto fail = [&](const platform::IoError& e) {
      body.clear();
      return failure("PIPE", "read: " + e.message());
    };
    if (auto ok = conn_.read_exact(len_bytes); !ok) return fail(ok.error());
    const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) |
                              (std::uint32_t{len_bytes[1]} << 16) |
                              (std::uint32_t{len_bytes[2]} << 8) | std::uint32_t{len_bytes[3]};
    if (len > daemon::MAX_FRAME_LEN)
      return fail(platform::IoError::invalid_data(fmt::format("frame too large: {} bytes", len)));
    constexpr std::size_t FIRST_STEP = 256u << 10;
    std::size_t got = 0;
    std::size_t step_to = std::min<std::size_t>(len, std::max(body.capacity(), FIRST_STEP));
    while (got < len) {
      body.resize(step_to);
      auto chunk = std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()) + got,
                                           step_to - got);
      if (auto ok = conn_.read_exact(chunk); !ok) return fail(ok.error());
      got = step_to;
      step_to = std::min<std::size_t>(len, got * 2);
    }
    body.resize(len);
    return {};
  }

  explicit Pipe(platform::LocalStream c) : conn_(std::move(c)) {}
  platform::LocalStream conn_;
  std::string body_;
};

// A data record's frame as append_b64_frame writes it, cut around its base64 text, so that the
// frame of each piece can be written straight into memory the caller holds: the length, the text
// before the base64, the base64, the text after it. Every piece's frame is byte for byte the
// frame append_b64_frame writes for that record and those bytes.
class B64FrameShape {
 public:
  template <class R>
  static Result<B64FrameShape> of(std::string_view kind, const R& record) {
    auto empty = daemon::encode_b64_frame(kind, record, {});
    if (!empty) return failure("PIPE", "write: " + empty.error().message());
    // Inside a string of the text a quote is escaped, so this is the field itself.
    constexpr std::string_view FIELD = "\"data_b64\":\"";
    const std::size_t at = empty->find(FIELD, 4);
    if (at == std::string::npos) return failure("PIPE", "write: no data_b64 field");
    B64FrameShape shape;
    shape.head_ = empty->substr(0, at + FIELD.size());
    shape.tail_ = empty->substr(at + FIELD.size());
    return shape;
  }
  // The whole frame's size, its length included, for a piece of `n` bytes.
  std::size_t frame_size(std::size_t n) const {
    return head_.size() + proto::b64_encoded_size(n) + tail_.size();
  }
  // Writes the frame of `bytes` at `dest` (frame_size(bytes.size()) bytes there); fails as
  // append_b64_frame does for a frame past the length bound.
  Result<std::string_view> write(std::span<const std::uint8_t> bytes, char* dest) const {
    const std::size_t size = frame_size(bytes.size());
    const std::size_t len = size - 4;
    if (len > daemon::MAX_FRAME_LEN)
      return failure("PIPE", "write: " + platform::IoError::invalid_data(
                                             fmt::format("frame too large: {} bytes", len))
                                             .message());
    std::memcpy(dest, head_.data(), head_.size());
    dest[0] = static_cast<char>(len >> 24);
    dest[1] = static_cast<char>(len >> 16);
    dest[2] = static_cast<char>(len >> 8);
    dest[3] = static_cast<char>(len);
    char* text = dest + head_.size();
    proto::encode_b64_raw(bytes, text);
    std::memcpy(text + proto::b64_encoded_size(bytes.size()), tail_.data(), tail_.size());
    return std::string_view(dest, size);
  }

 private:
  std::string head_;  // length (to be set) and the text up to the base64's first character
  std::string tail_;  // from the base64's closing quote to the end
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
