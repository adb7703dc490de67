// The tunnel data commands: a tunnel's bytes from standard input into the hub, or from the hub
// to standard output, one call each. Built into the full commands and, apart, into the small
// module the front end loads for these commands alone.

#include <sodium.h>

#include "client.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/shellinfo.hpp"

namespace qor::cli {
namespace fs = std::filesystem;

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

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

Result<FoundShell> shell_by_alias(const std::string& alias, const std::string& owner) {
  auto base = store::owlery_dir();
  if (!base) return failure("HOME", base.error().message());
  auto entry = store::resolve_shell(*base, owner, alias);
  if (!entry) return failure("NO_SHELL", fmt::format("{} has no shell {}", owner, alias));
  auto dir = store::shell_dir(*base, owner, entry->first);
  if (!dir) return failure("NO_SHELL", dir.error().message());
  return FoundShell{owner, *dir};
}

namespace {

struct TunnelTarget {
  std::string owner;
  std::string shell_id;
  daemon::TunnelEnd end;
  std::string token;
  // The shell's alias, for the command that brings a broken direction back.
  std::string alias;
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

// The hub words a failed direction as its sender saw it ("tunnel send failed: ..."); the receiving
// end is told in its own words, and both are told what brings the direction back.
constexpr std::string_view HUB_SEND_FAILED = "tunnel send failed: ";

Result<> broken(const TunnelTarget& t, std::string_view error, bool receiving) {
  std::string_view detail = error;
  if (detail.starts_with(HUB_SEND_FAILED)) detail.remove_prefix(HUB_SEND_FAILED.size());
  return failure("TUNNEL_BROKEN",
                 fmt::format("{}{}; this direction stays closed until the shell is relinked "
                             "(qor shell relink {} --owner {})",
                             receiving ? "tunnel receive failed: the sending end's send failed: "
                                       : HUB_SEND_FAILED,
                             detail, t.alias.empty() ? "ALIAS" : t.alias, t.owner));
}

Result<> tunnel_send(const TunnelTarget& t, DaemonStarter start) {
  auto pipe = Pipe::open(daemon::tunnel_endpoint_name(), true, start);
  if (!pipe) return std::unexpected(pipe.error());
  auto first = resolve_end(*pipe, t);
  if (!first) return std::unexpected(first.error());
  if (!first->stream_id) return no_tunnel(t);
  // A direction that failed before drops whatever is sent on it.
  if (first->error) return broken(t, *first->error, false);
  const std::uint64_t id = *first->stream_id;
  // Each piece goes out as soon as standard input has delivered it, so reading the input overlaps
  // with the hub taking the pieces before it. Input that fails midway fails the command; what
  // went before it was sent.
  // The piece and its frame share one buffer, the frame behind the piece: the call's bulk
  // memory comes in one huge page where the kernel has one.
  auto shape = B64FrameShape::of(daemon::TUNNEL_SEND, daemon::TunnelSendReq{id, {}, false});
  if (!shape) return std::unexpected(shape.error());
  constexpr std::size_t FRAME_AT = TUNNEL_SEND_PIECE;
  BulkBuffer buf(FRAME_AT + shape->frame_size(TUNNEL_SEND_PIECE));
  // Two frames may wait in the socket: the next piece is read and encoded while the hub still
  // takes the last one, instead of each frame waiting for the hub to make room for its tail.
  pipe->allow_queued(static_cast<int>(2 * shape->frame_size(TUNNEL_SEND_PIECE)));
  for (bool ended = false; !ended;) {
    auto got = read_stdin_into(buf.data(), TUNNEL_SEND_PIECE);
    if (!got) return std::unexpected(got.error());
    ended = got->ended;
    if (got->size == 0) continue;
    auto frame = shape->write({reinterpret_cast<const std::uint8_t*>(buf.data()), got->size},
                              buf.data() + FRAME_AT);
    if (!frame) return std::unexpected(frame.error());
    if (auto ok = pipe->send_encoded(*frame); !ok) return ok;
  }
  // "tunnel_send" has no reply: a resolve on the same connection is served after every piece, so
  // its answer says whether the bytes went into the stream that is still this tunnel's, and
  // whether that direction failed on the way (then an unknown prefix of them arrived).
  auto again = resolve_end(*pipe, t);
  if (!again) return std::unexpected(again.error());
  if (again->stream_id != id) return no_tunnel(t);
  if (again->error) return broken(t, *again->error, false);
  return {};
}

Result<> tunnel_recv(const TunnelTarget& t, DaemonStarter start) {
  auto pipe = Pipe::open(daemon::tunnel_endpoint_name(), true, start);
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
  // Each reply's text and its bytes share one buffer, kept from reply to reply: the call's bulk
  // memory comes in one huge page where the kernel has one.
  BulkBuffer buf(BulkBuffer::HUGE_PAGE);
  std::span<const std::uint8_t> out;
  std::size_t total = 0;
  for (;;) {
    if (auto ok =
            pipe->send(daemon::record_envelope(daemon::TUNNEL_RECV, daemon::TunnelRecvReq{id}));
        !ok)
      return ok;
    auto r = pipe->expect_b64_into<daemon::TunnelRecvResult>(daemon::TUNNEL_RECV_RESULT, buf, out);
    if (!r) return std::unexpected(r.error());
    if (auto ok = write_stdout(out); !ok) return ok;
    total += out.size();
    if (r->error) return broken(t, *r->error, true);
    if (r->finished || out.empty() ||
        out.size() + daemon::TUNNEL_PIECE_MAX <= daemon::TUNNEL_RECV_CAP ||
        total + daemon::TUNNEL_RECV_CAP > daemon::MAX_RECV_BYTES)
      return {};
  }
}

}  // namespace

std::optional<int> run_tunnel(const std::vector<std::string>& in, DaemonStarter start) {
  if (in.empty()) return std::nullopt;
  const std::string& cmd = in[0];
  std::vector<std::string> rest(in.begin() + 1, in.end());
  std::optional<TunnelTarget> target;
  bool send = false;
  if (cmd == "shell") {
    auto a = Args::parse(rest, {"alias", "owner"});
    if (!a) return std::nullopt;
    auto owner = a->option("owner");
    const auto& w = a->words;
    if (!(w.size() == 3 && w[0] == "tunnel" && owner && (w[2] == "send" || w[2] == "recv")))
      return std::nullopt;
    send = w[2] == "send";
    auto found = shell_by_alias(w[1], *owner);
    if (!found) return finish(failure("NO_TUNNEL", found.error().details));
    auto token = daemon::read_link_token(found->dir);
    if (!token) return finish(failure("NO_TUNNEL", "no link token is parked"));
    target = TunnelTarget{*owner, found->dir.filename().string(), daemon::TunnelEnd::Owner, *token,
                          w[1]};
  } else if (cmd == "api") {
    auto a = Args::parse(rest, {"adapter", "link"});
    if (!a || !a->option("adapter") || !a->option("link")) return std::nullopt;
    const auto& w = a->words;
    if (!(w.size() == 3 && w[0] == "tunnel" && (w[2] == "send" || w[2] == "recv")))
      return std::nullopt;
    send = w[2] == "send";
    const std::string adapter = *a->option("adapter"), link = *a->option("link");
    auto found = find_shell_by_token(adapter, w[1], link);
    if (!found) return finish(std::unexpected(found.error()));
    auto info = store::read_shell_info(found->dir);
    target = TunnelTarget{found->owner, w[1], daemon::TunnelEnd::Shell, link,
                          info && info->alias ? *info->alias : std::string()};
  } else {
    return std::nullopt;
  }
  auto done = send ? tunnel_send(*target, start) : tunnel_recv(*target, start);
  if (!done && done.error().marker == NOT_SERVED) return std::nullopt;
  return finish(done);
}

}  // namespace qor::cli
