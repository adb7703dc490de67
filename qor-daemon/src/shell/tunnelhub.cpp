// The tunnel hub: the table of tunnels between owners and shells, ensure, resolve, send and
// receive on the tunnel pipe, the ordered store of replies that could not be written, and the
// hub's accept loop.

#include "qor/daemon/shell/tunnelhub.hpp"

#include <fmt/format.h>

#include <thread>
#include <unordered_map>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/net/nethost.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/no_destroy.hpp"
#include "qor/platform/stream.hpp"
#include "qor/proto/base64.hpp"
#include "qor/store/perch.hpp"

namespace qor::daemon {

using platform::IoError;
using platform::IoResult;

std::string tunnel_key(std::string_view owner, std::string_view shell_id) {
  std::string key;
  key.reserve(owner.size() + 1 + shell_id.size());
  key.append(owner).append("/").append(shell_id);
  return key;
}

std::shared_ptr<TunnelHub> TunnelHub::create() {
  // Without a home no token is parked anywhere, so every ensure is refused.
  auto base = store::owlery_dir();
  return create(base ? *base : std::filesystem::path());
}

std::shared_ptr<TunnelHub> TunnelHub::create(std::filesystem::path base) {
  return std::make_shared<TunnelHub>(std::move(base));
}

void TunnelHub::forget_pair_locked(const TunnelEntry& e) {
  for (const std::uint64_t id : {e.owner_stream_id, e.shell_stream_id}) {
    auto it = current_.find(id);
    if (it == current_.end()) continue;
    // A cleared pair is never served again: what it kept aside goes with it.
    End& end = *it->second;
    {
      std::lock_guard el(end.mu_);
      end.current_.store(false, std::memory_order_release);
      end.box_.kept.clear();
      end.publish_kept();
    }
    current_.erase(it);
  }
  send_failed_.erase(e.owner_stream_id);
  send_failed_.erase(e.shell_stream_id);
}

std::optional<TunnelEntry> TunnelHub::insert(std::string_view owner, std::string_view shell_id,
                                             std::string token, std::uint64_t owner_stream_id,
                                             std::uint64_t shell_stream_id) {
  std::lock_guard lock(mutex_);
  std::optional<TunnelEntry> replaced;
  TunnelEntry fresh{std::move(token), owner_stream_id, shell_stream_id};
  auto key = tunnel_key(owner, shell_id);
  if (auto it = entries_.find(key); it != entries_.end()) {
    replaced = std::move(it->second);
    forget_pair_locked(*replaced);
    it->second = std::move(fresh);
  } else {
    entries_.emplace(std::move(key), std::move(fresh));
  }
  current_[owner_stream_id] = std::make_shared<End>(owner_stream_id, shell_stream_id);
  current_[shell_stream_id] = std::make_shared<End>(shell_stream_id, owner_stream_id);
  return replaced;
}

std::optional<std::uint64_t> TunnelHub::resolve(std::string_view owner, std::string_view shell_id,
                                                TunnelEnd end, std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end() || it->second.token != token) return std::nullopt;
  return end == TunnelEnd::Owner ? it->second.owner_stream_id : it->second.shell_stream_id;
}

std::optional<TunnelEntry> TunnelHub::remove(std::string_view owner, std::string_view shell_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end()) return std::nullopt;
  TunnelEntry e = std::move(it->second);
  entries_.erase(it);
  forget_pair_locked(e);
  return e;
}

std::optional<TunnelEntry> TunnelHub::remove_if_pair(std::string_view owner,
                                                     std::string_view shell_id,
                                                     std::uint64_t owner_stream_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end() || it->second.owner_stream_id != owner_stream_id) return std::nullopt;
  TunnelEntry e = std::move(it->second);
  entries_.erase(it);
  forget_pair_locked(e);
  return e;
}

std::optional<TunnelEntry> TunnelHub::find(std::string_view owner,
                                           std::string_view shell_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool TunnelHub::is_current(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  return current_.contains(stream_id);
}

std::optional<std::uint64_t> TunnelHub::peer_of(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = current_.find(stream_id);
  if (it == current_.end()) return std::nullopt;
  return it->second->peer();
}

std::shared_ptr<TunnelHub::End> TunnelHub::end_of(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = current_.find(stream_id);
  return it == current_.end() ? nullptr : it->second;
}

void TunnelHub::mark_send_failed(std::uint64_t stream_id, std::string error) {
  std::lock_guard lock(mutex_);
  auto it = current_.find(stream_id);
  if (it == current_.end()) return;
  send_failed_.try_emplace(stream_id, std::move(error));
  it->second->send_failed_.store(true, std::memory_order_release);
}

std::optional<std::string> TunnelHub::send_failure(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = send_failed_.find(stream_id);
  if (it == send_failed_.end()) return std::nullopt;
  return it->second;
}

TunnelHub::ReceiveTurn TunnelHub::begin_receive(std::uint64_t stream_id) {
  auto end = end_of(stream_id);
  // Not an end of a current tunnel: the drain finds nothing, there is nothing to order.
  if (!end) return ReceiveTurn{true, std::nullopt};
  return begin_receive(*end);
}

TunnelHub::ReceiveTurn TunnelHub::begin_receive(End& end) {
  std::lock_guard el(end.mu_);
  if (!end.current()) return ReceiveTurn{true, std::nullopt};
  auto& box = end.box_;
  if (box.busy) return ReceiveTurn{false, std::nullopt};
  box.busy = true;
  ReceiveTurn turn{true, std::nullopt};
  if (!box.kept.empty()) {
    turn.kept = std::move(box.kept.front());
    box.kept.pop_front();
    end.publish_kept();
  }
  return turn;
}

void TunnelHub::end_receive(std::uint64_t stream_id, std::optional<Lot> unsent) {
  if (auto end = end_of(stream_id)) end_receive(*end, std::move(unsent));
}

void TunnelHub::end_receive(End& end, std::optional<Lot> unsent) {
  std::lock_guard el(end.mu_);
  end.box_.busy = false;
  // A cleared or replaced pair took its outbox along: it is never served again.
  if (!end.current()) return;
  // The lot came from the front, or was drained while nothing was kept: it goes back first.
  if (unsent) {
    end.box_.kept.push_front(std::move(*unsent));
    end.publish_kept();
  }
}

std::size_t TunnelHub::kept_lots(std::uint64_t stream_id) const {
  auto end = end_of(stream_id);
  if (!end) return 0;
  std::lock_guard el(end->mu_);
  return end->box_.kept.size();
}

std::size_t TunnelHub::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- Client side.

namespace {

// Waits until the peer closes (end of input) or `wait` passes; whatever it sends is dropped.
void wait_for_close(platform::LocalStream& conn, std::chrono::milliseconds wait) {
  conn.set_read_deadline(std::chrono::steady_clock::now() + wait);
  std::uint8_t buf[512];
  for (;;) {
    auto got = conn.read_some(buf);
    if (!got || *got == 0) return;
  }
}

}  // namespace

IoResult<void> send_tunnel_clear(std::string_view endpoint, std::string_view owner,
                                 std::string_view shell_id, std::chrono::milliseconds wait) {
  auto conn = connect_tunnel(endpoint);
  if (!conn) return platform::io_fail(std::move(conn.error()));
  TunnelClearReq req{std::string(owner), std::string(shell_id)};
  auto w = write_frame(*conn, Envelope::make(std::string(TUNNEL_CLEAR), json::to_value(req)));
  if (!w) return w;
  conn->shutdown_write();
  wait_for_close(*conn, wait);
  return {};
}

}  // namespace qor::daemon

// ---- Service.

namespace qor::daemon {

namespace {

using IoFail = std::unexpected<IoError>;
static_assert(TUNNEL_PIECE_MAX == net::MAX_READ_CHUNK);

// The decoder's text with every string of the payload taken out: a token sent in the wrong
// place must not reach the log through a "found ..." quotation.
void collect_strings(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_structured()) {
    for (const auto& e : v) collect_strings(e, out);
    if (v.is_object())
      for (const auto& [k, e] : v.items()) out.push_back(k);
  }
}

std::string redacted(std::string text, const json::Value& payload) {
  std::vector<std::string> strings;
  collect_strings(payload, strings);
  for (const auto& s : strings) {
    if (s.empty()) continue;
    for (const auto& quoted : {json::quoted_debug(s), "`" + s + "`"}) {
      const std::string mark = quoted.front() == '`' ? "`…`" : "\"…\"";
      for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1))
        text.replace(at, quoted.size(), mark);
    }
  }
  return text;
}

// A request that does not decode: one line, then the connection ends.
IoResult<void> refuse(std::string_view kind, std::string detail) {
  platform::diag("TUNNEL_BAD_REQUEST", fmt::format("{}: {}", kind, detail));
  return IoFail(IoError::invalid_data(fmt::format("bad {} payload: {}", kind, detail)));
}

template <class R>
std::expected<R, IoResult<void>> decode_request(const Envelope& env) {
  auto r = json::from_value<R>(env.payload);
  if (!r) return std::unexpected(refuse(env.kind, redacted(std::move(r.error()), env.payload)));
  return std::move(*r);
}

// Every reply is bounded: a client that stops reading must not hold its connection's thread,
// nor (for a receive) the turn of every other receiver of that end.
IoResult<void> reply(platform::LocalWriteHalf& conn, std::string_view kind, json::Value payload,
                     std::chrono::milliseconds deadline) {
  auto frame = encode_frame(Envelope::make(std::string(kind), std::move(payload)));
  if (!frame) return IoFail(std::move(frame.error()));
  return conn.write_all_within(platform::as_bytes(*frame), deadline);
}

// The token parked for the shell, when owner and shell id are names of one directory each.
std::optional<std::string> parked_token(const TunnelHub& hub, std::string_view owner,
                                        std::string_view shell_id) {
  if (hub.base().empty()) return std::nullopt;
  auto dir = store::shell_dir(hub.base(), owner, shell_id);
  if (!dir) return std::nullopt;
  return read_link_token(*dir);
}

void release_pair(NetHost* net, const TunnelEntry& e) {
  if (!net) return;
  net->release_stream(e.owner_stream_id);
  net->release_stream(e.shell_stream_id);
}

TunnelEnsured ensure_error(std::string text) {
  return TunnelEnsured{std::nullopt, std::move(text)};
}

// `process`: the asking client's, in whose part of the loopback pairs the tunnel counts.
TunnelEnsured do_ensure(TunnelHub& hub, const NetHostSource& source, const TunnelEnsureReq& req,
                        std::optional<pid_t> process) {
  if (auto ok = store::validate_component("owner", req.owner); !ok)
    return ensure_error(ok.error().message());
  if (auto ok = store::validate_component("shell id", req.shell_id); !ok)
    return ensure_error(ok.error().message());
  auto net = source ? source() : nullptr;
  if (!net) return ensure_error(std::string(NET_DISABLED));
  auto parked = parked_token(hub, req.owner, req.shell_id);
  if (!parked || *parked != req.token) return ensure_error("link token does not match");
  auto pair = net->open_loopback_pair(process.value_or(0));
  if (!pair) return ensure_error(pair.error().message());
  net->set_stream_cap(pair->local, TUNNEL_STREAM_CAP);
  net->set_stream_cap(pair->peer, TUNNEL_STREAM_CAP);
  if (auto old = hub.insert(req.owner, req.shell_id, req.token, pair->local, pair->peer))
    release_pair(net.get(), *old);
  // A link break between the first check and the insert removed the token: the new entry must
  // not outlive it.
  auto again = parked_token(hub, req.owner, req.shell_id);
  if (!again || *again != req.token) {
    if (auto gone = hub.remove_if_pair(req.owner, req.shell_id, pair->local))
      release_pair(net.get(), *gone);
    else
      release_pair(net.get(), TunnelEntry{req.token, pair->local, pair->peer});
    return ensure_error("link token does not match");
  }
  return TunnelEnsured{std::array<std::uint64_t, 2>{pair->local, pair->peer}, std::nullopt};
}

TunnelResult do_resolve(const TunnelHub& hub, const TunnelResolveReq& req) {
  auto id = hub.resolve(req.owner, req.shell_id, req.end, req.token);
  if (!id) return {};
  // A relink that rotated the token cuts the old token's holder off at once.
  auto parked = parked_token(hub, req.owner, req.shell_id);
  if (!parked || *parked != req.token) return {};
  // Sends have no reply: a resolve after them is how their sender learns of a failure.
  return TunnelResult{id, hub.send_failure(*id)};
}

// The ends this connection moved bytes on, each with its row in the network host, so that the
// table's mutex and the host's stream table are asked once per end rather than once a request.
// Only ends of current entries are known, and at most MAX_KNOWN of them.
class KnownEnds {
 public:
  struct Known {
    std::shared_ptr<TunnelHub::End> end;
    std::weak_ptr<NetHost> host;  // the host the row is of
    StreamHandle stream;
    // Whether `net` is that host (and the end still current).
    bool of(const std::shared_ptr<NetHost>& net) const {
      return end->current() && !host.owner_before(net) && !net.owner_before(host);
    }
  };

  // The end of a current entry with that id; null when there is none (or no host, or no row).
  Known* find(const TunnelHub& hub, const NetHostSource& source, std::uint64_t id) {
    if (auto it = known_.find(id); it != known_.end()) {
      if (it->second.end->current() && !it->second.host.expired()) return &it->second;
      known_.erase(it);
    }
    auto end = hub.end_of(id);
    if (!end) return nullptr;
    auto net = source ? source() : nullptr;
    if (!net) return nullptr;
    auto stream = net->stream_handle(id);
    if (!stream) return nullptr;
    if (known_.size() >= MAX_KNOWN) known_.clear();
    return &known_.emplace(id, Known{std::move(end), net, std::move(stream)}).first->second;
  }

 private:
  static constexpr std::size_t MAX_KNOWN = 64;
  std::unordered_map<std::uint64_t, Known> known_;
};

// What went in stays a clean prefix: the direction ends after it, and the other end learns why
// once it has taken those bytes.
void end_failed_send(TunnelHub& hub, NetHost& net, std::uint64_t stream_id, const IoError& error) {
  hub.mark_send_failed(stream_id, "tunnel send failed: " + error.message());
  if (!net.send_stream(stream_id, {}, true)) net.release_stream(stream_id);
}

void do_send(TunnelHub& hub, const NetHostSource& source, const TunnelSendReq& req,
             std::span<const std::uint8_t> bytes, KnownEnds& ends) {
  auto* known = ends.find(hub, source, req.stream_id);
  if (!known || known->end->send_failed()) return;
  auto net = source ? source() : nullptr;
  if (!net || !known->of(net)) return;
  auto sent = net->send_stream(known->stream, bytes, req.finish);
  if (!sent) end_failed_send(hub, *net, req.stream_id, sent.error());
}

// A send read straight from its frame's base64: the text is decoded into the blocks the end will
// keep its bytes in. False when the text does not decode (nothing went; the strict reader gives
// the verdict), as for a send to no end, whose text is still decoded into `spare`.
bool do_send_b64(TunnelHub& hub, const NetHostSource& source, const TunnelSendReq& req,
                 std::string_view text, std::string& spare, KnownEnds& ends) {
  auto* known = ends.find(hub, source, req.stream_id);
  auto net = known && !known->end->send_failed() && source ? source() : nullptr;
  if (!net || !known->of(net)) {
    spare.clear();
    return proto::decode_b64_append(text, spare).has_value();
  }
  auto sent = net->send_stream_filled(known->stream, proto::b64_decoded_size(text), req.finish,
                                      [text](std::span<const std::span<std::uint8_t>> places) {
                                        return proto::decode_b64_scatter(text, places).has_value();
                                      });
  if (sent) return *sent;
  end_failed_send(hub, *net, req.stream_id, sent.error());
  return true;
}

// What the end has buffered, as the blocks it kept them in.
StreamTake do_take(TunnelHub& hub, const NetHostSource& source, const KnownEnds::Known& known) {
  auto net = source ? source() : nullptr;
  if (!net || !known.of(net)) return {};
  auto taken = net->take_stream(known.stream, TUNNEL_RECV_CAP);
  if (taken.finished && !taken.error) taken.error = hub.send_failure(known.end->peer());
  return taken;
}

// The reply of a receive that hands over nothing, encoded once. Never destroyed: a connection's
// detached thread may still be answering while the process's statics are torn down.
const std::string& empty_recv_frame() {
  static const platform::NoDestroy<std::string> frame([] {
    auto f = encode_frame(
        Envelope::make(std::string(TUNNEL_RECV_RESULT), json::to_value(TunnelRecvResult{})));
    return f ? std::move(*f) : std::string();
  }());
  return *frame;
}

// The stream id of a receive written as our clients write it: {"stream_id":N} and the end of
// the envelope. Anything else is left to the strict reader.
std::optional<std::uint64_t> fast_recv_id(std::string_view body, const FrameHead& head) {
  constexpr std::string_view KEY = "{\"stream_id\":";
  std::size_t at = head.payload_at;
  if (body.substr(at, KEY.size()) != KEY) return std::nullopt;
  at += KEY.size();
  auto id = b64_detail::scan_scalar(body, at);
  if (!id || id->type != b64_detail::Scalar::Type::Unsigned || body.substr(at) != "}}")
    return std::nullopt;
  return id->number;
}

}  // namespace

namespace {

// How a connection's receives have fared of late.
struct Polls {
  // Receives in a row that found nothing to take.
  unsigned empty_streak = 0;
};
constexpr unsigned POLLING_STREAK = 4;

// One receive: a lot a failed reply left behind comes before anything newer, and while another
// receive of the end is still writing its reply this one hands over nothing, so no byte can
// overtake one whose fate is not known yet.
IoResult<void> do_receive(TunnelHub& hub, const NetHostSource& source, std::uint64_t id,
                          platform::LocalWriteHalf& conn, std::chrono::milliseconds deadline,
                          KnownEnds& ends, Polls& polls) {
  const auto nothing = [&] {
    if (const auto& frame = empty_recv_frame(); !frame.empty())
      return conn.write_all_within(platform::as_bytes(frame), deadline);
    return reply(conn, TUNNEL_RECV_RESULT, json::to_value(TunnelRecvResult{}), deadline);
  };
  // A receiver that keeps finding nothing is polling: before its next answer this thread lets
  // the threads with work run first (senders' decodes, full receives), so under load the bytes
  // move and the polls wait, not the other way round. With nothing else to run, the yield
  // returns at once, and the answer is what the end holds after it.
  if (polls.empty_streak >= POLLING_STREAK) std::this_thread::yield();
  ++polls.empty_streak;
  // Not an end of a current tunnel (or no host to drain): nothing to take, nothing to order.
  auto* known = ends.find(hub, source, id);
  if (!known) return nothing();
  // Nothing buffered, nothing kept: answered from what the end shows, with no lock taken.
  if (!known->end->has_kept() && !known->stream.may_have_news()) return nothing();
  polls.empty_streak = 0;
  auto& end = *known->end;
  auto turn = hub.begin_receive(end);
  if (!turn.granted) return nothing();
  // The turn ends whatever happens below, a failed encoding or an exception included. Unless the
  // reply went out whole, what it carried waits for the next receive, ahead of anything newer: a
  // kept lot as it was, a fresh take copied out of the end's blocks (which go back to the host).
  struct Reply {
    TunnelHub& hub;
    std::shared_ptr<TunnelHub::End> end;
    std::optional<TunnelHub::Lot> kept;
    std::shared_ptr<NetHost> net;
    StreamTake taken;
    bool sent = false;
    ~Reply() {
      std::optional<TunnelHub::Lot> unsent;
      if (!sent && kept) {
        unsent = std::move(kept);
      } else if (!sent && (!taken.pieces.empty() || taken.finished)) {
        // One that carried nothing is not worth keeping. What it keeps stays counted with the
        // streams, as it was while the end held it.
        unsent = TunnelHub::Lot{taken.joined(), taken.finished, std::move(taken.error), {}};
        if (net) unsent->held = net->hold_outside(unsent->bytes.capacity());
      }
      hub.end_receive(*end, std::move(unsent));
    }
  } r{hub, known->end, std::move(turn.kept), source ? source() : nullptr, {}};
  thread_local std::vector<std::span<const std::uint8_t>> pieces;
  pieces.clear();
  bool finished = false;
  std::optional<std::string> error;
  if (r.kept) {
    pieces.emplace_back(r.kept->bytes);
    finished = r.kept->finished;
    error = r.kept->error;
  } else {
    r.taken = do_take(hub, source, *known);
    for (const auto& p : r.taken.pieces) pieces.emplace_back(p.span());
    finished = r.taken.finished;
    error = r.taken.error;
  }
  TunnelRecvResult result{{}, finished, finished ? std::move(error) : std::nullopt};
  // The bytes go from where they lie straight into the frame's base64.
  thread_local std::string frame;
  frame.clear();
  auto w = append_b64_frame(frame, TUNNEL_RECV_RESULT, result,
                            std::span<const std::span<const std::uint8_t>>(pieces));
  if (w) w = conn.write_all_within(platform::as_bytes(frame), deadline);
  trim_frame_buffer(frame);
  pieces.clear();
  // Written whole: the client has it (or its socket buffer has).
  r.sent = w.has_value();
  return w;
}

}  // namespace

constexpr std::size_t POLL_READ_BUFFER = 4096;

IoResult<void> serve_tunnel_connection(platform::LocalStream stream, std::shared_ptr<TunnelHub> hub,
                                       NetHostSource net, TunnelServeOptions options) {
  // The whole hello within its deadline: a client trickling it a byte at a time does not hold
  // its thread for longer.
  stream.set_read_deadline(std::chrono::steady_clock::now() + options.hello_deadline);
  auto hello = accept_hello(stream, Role::Brain);
  if (!hello) return IoFail(std::move(hello.error()));
  stream.set_read_deadline(std::nullopt);
  const auto process = stream.peer_pid();
  auto [reader, writer] = stream.split();
  auto& conn = *writer;
  const auto deadline = options.reply_deadline;
  auto budget = options.frame_budget ? options.frame_budget
                                     : std::make_shared<FrameBudget>(options.frame_limits);
  // Its part of the pipe's frame bodies, given back after the buffers below.
  FrameRoom room(std::move(budget), stream, "TUNNEL");
  room.bind_reader(*reader);
  // This connection's frame text, and the bytes of sends to no end (whose text is still read for
  // its verdict), kept between requests so a stream of large sends reuses the same memory. A
  // send to an end is decoded into the end's own blocks.
  LentFrameBuffer lent_body, lent_bytes;
  std::string &body = lent_body.get(), &bytes = lent_bytes.get();
  KnownEnds ends;
  Polls polls;
  // A poll's request is a few dozen bytes: its length and body come in one read, not two.
  platform::BufferedReader in(POLL_READ_BUFFER);
  in.set_source(*reader);
  for (;;) {
    trim_frame_buffer(body);
    trim_frame_buffer(bytes);
    if (!read_frame_body(in, body, &room)) return {};
    // Sends, the bulk of the traffic, go from the frame text straight to the stream's bytes
    // (unless a request hook wants to see every request as an envelope).
    // Receives, the polls, are read straight from the frame text too.
    if (auto head = peek_frame_head(body); head && !options.before_request) {
      if (head->kind == TUNNEL_SEND) {
        auto view = fast_b64_payload<TunnelSendReq>(body, *head);
        // A text the decoder refuses is read again below, for the strict reader's verdict.
        if (view && do_send_b64(*hub, net, view->record, view->data_b64, bytes, ends)) continue;
      } else if (head->kind == TUNNEL_RECV) {
        if (auto id = fast_recv_id(body, *head)) {
          auto w = do_receive(*hub, net, *id, conn, deadline, ends, polls);
          if (!w) return w;
          continue;
        }
      }
    }
    auto env = decode_envelope(body);
    if (!env) return {};
    if (options.before_request && !options.before_request(*env)) continue;
    if (env->kind == TUNNEL_ENSURE) {
      auto req = decode_request<TunnelEnsureReq>(*env);
      if (!req) return req.error();
      auto w = reply(conn, TUNNEL_ENSURED, json::to_value(do_ensure(*hub, net, *req, process)),
                     deadline);
      if (!w) return w;
    } else if (env->kind == TUNNEL_RESOLVE) {
      auto req = decode_request<TunnelResolveReq>(*env);
      if (!req) return req.error();
      auto w = reply(conn, TUNNEL_RESULT, json::to_value(do_resolve(*hub, *req)), deadline);
      if (!w) return w;
    } else if (env->kind == TUNNEL_SEND) {
      auto req = decode_request<TunnelSendReq>(*env);
      if (!req) return req.error();
      auto bytes = proto::decode_b64(req->data_b64);
      if (!bytes) return refuse(env->kind, "data_b64: " + bytes.error());
      do_send(*hub, net, *req, *bytes, ends);
    } else if (env->kind == TUNNEL_RECV) {
      auto req = decode_request<TunnelRecvReq>(*env);
      if (!req) return req.error();
      auto w = do_receive(*hub, net, req->stream_id, conn, deadline, ends, polls);
      if (!w) return w;
    } else if (env->kind == TUNNEL_CLEAR) {
      auto req = decode_request<TunnelClearReq>(*env);
      if (!req) return req.error();
      if (auto gone = hub->remove(req->owner, req->shell_id)) {
        auto host = net ? net() : nullptr;
        release_pair(host.get(), *gone);
      }
    }
    // Any other kind is skipped without a reply.
  }
}

IoError serve_tunnel_hub(std::string_view endpoint, std::shared_ptr<TunnelHub> hub,
                         NetHostSource net, TunnelServeOptions options) {
  auto listener = listen_pipe(endpoint);
  if (!listener) return std::move(listener.error());
  AcceptPacer pacer("TUNNEL_ACCEPT", options.max_clients, options.accept_retry_pause);
  if (!options.frame_budget)
    options.frame_budget = std::make_shared<FrameBudget>(options.frame_limits);
  for (;;) {
    auto next = pacer.next_client(*listener);
    if (!next) return std::move(next.error());
    if (!*next) continue;
    auto client = std::make_shared<platform::LocalStream>(std::move((*next)->stream));
    auto thread =
        platform::start_detached([client, hub, net, options, place = (*next)->place]() mutable {
          (void)serve_tunnel_connection(std::move(*client), hub, net, options);
          place.reset();
        });
    if (!thread.started())
      platform::diag("TUNNEL_CONNECTION_DROPPED", "cannot start a connection thread");
  }
}

IoError serve_tunnel_hub(std::string_view endpoint, std::shared_ptr<TunnelHub> hub,
                         std::shared_ptr<Broker> broker, TunnelServeOptions options) {
  NetHostSource net = [broker]() -> std::shared_ptr<NetHost> {
    return broker ? broker->net_host() : nullptr;
  };
  return serve_tunnel_hub(endpoint, std::move(hub), std::move(net), options);
}

}  // namespace qor::daemon
