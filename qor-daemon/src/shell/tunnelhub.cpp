// The tunnel hub: the table of tunnels between owners and shells, ensure, resolve, send and
// receive on the tunnel pipe, the ordered store of replies that could not be written, and the
// hub's accept loop.

#include "qor/daemon/shell/tunnelhub.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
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
#include "qor/platform/readiness.hpp"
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

TunnelEnsured do_ensure(TunnelHub& hub, const NetHostSource& source, const TunnelEnsureReq& req) {
  if (auto ok = store::validate_component("owner", req.owner); !ok)
    return ensure_error(ok.error().message());
  if (auto ok = store::validate_component("shell id", req.shell_id); !ok)
    return ensure_error(ok.error().message());
  auto net = source ? source() : nullptr;
  if (!net) return ensure_error(std::string(NET_DISABLED));
  auto parked = parked_token(hub, req.owner, req.shell_id);
  if (!parked || *parked != req.token) return ensure_error("link token does not match");
  auto pair = net->open_loopback_pair();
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

void do_send(TunnelHub& hub, const NetHostSource& source, const TunnelSendReq& req,
             std::span<const std::uint8_t> bytes, KnownEnds& ends) {
  auto* known = ends.find(hub, source, req.stream_id);
  if (!known || known->end->send_failed()) return;
  auto net = source ? source() : nullptr;
  if (!net || !known->of(net)) return;
  auto sent = net->send_stream(known->stream, bytes, req.finish);
  if (sent) return;
  // What went in stays a clean prefix: the direction ends after it, and the other end learns
  // why once it has taken those bytes.
  hub.mark_send_failed(req.stream_id, "tunnel send failed: " + sent.error().message());
  if (!net->send_stream(req.stream_id, {}, true)) net->release_stream(req.stream_id);
}

TunnelHub::Lot do_drain(TunnelHub& hub, const NetHostSource& source,
                        const KnownEnds::Known& known) {
  TunnelHub::Lot out;
  auto net = source ? source() : nullptr;
  if (!net || !known.of(net)) return out;
  auto drained = net->drain_stream(known.stream, TUNNEL_RECV_CAP);
  out.bytes = std::move(drained.bytes);
  out.finished = drained.finished;
  if (out.finished) {
    out.error = std::move(drained.error);
    if (!out.error) out.error = hub.send_failure(known.end->peer());
  }
  return out;
}

// The reply of a receive that hands over nothing, encoded once.
const std::string& empty_recv_frame() {
  static const std::string frame = [] {
    auto f = encode_frame(
        Envelope::make(std::string(TUNNEL_RECV_RESULT), json::to_value(TunnelRecvResult{})));
    return f ? std::move(*f) : std::string();
  }();
  return frame;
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

// Whether a receive of this end hands over nothing, seen without any lock: it is not an end of a
// current tunnel (or there is no host to drain), or nothing is buffered there and nothing kept.
bool finds_nothing(const KnownEnds::Known* known) {
  return !known || (!known->end->has_kept() && !known->stream.may_have_news());
}

// Whether the frame is a receive, written as our clients write it, that hands over nothing.
bool receive_finding_nothing(TunnelHub& hub, const NetHostSource& source, std::string_view body,
                             KnownEnds& ends) {
  auto head = peek_frame_head(body);
  if (!head || head->kind != TUNNEL_RECV) return false;
  auto id = fast_recv_id(body, *head);
  return id && finds_nothing(ends.find(hub, source, *id));
}

}  // namespace

namespace {

// One receive: a lot a failed reply left behind comes before anything newer, and while another
// receive of the end is still writing its reply this one hands over nothing, so no byte can
// overtake one whose fate is not known yet.
IoResult<void> do_receive(TunnelHub& hub, const NetHostSource& source, std::uint64_t id,
                          platform::LocalWriteHalf& conn, std::chrono::milliseconds deadline,
                          KnownEnds& ends, bool& handed_nothing) {
  handed_nothing = true;
  const auto nothing = [&] {
    if (const auto& frame = empty_recv_frame(); !frame.empty())
      return conn.write_all_within(platform::as_bytes(frame), deadline);
    return reply(conn, TUNNEL_RECV_RESULT, json::to_value(TunnelRecvResult{}), deadline);
  };
  auto* known = ends.find(hub, source, id);
  if (finds_nothing(known)) return nothing();
  auto& end = *known->end;
  auto turn = hub.begin_receive(end);
  if (!turn.granted) return nothing();
  std::optional<TunnelHub::Lot> lot;
  // The turn ends whatever happens below, a failed encoding or an exception included.
  struct EndTurn {
    TunnelHub& hub;
    std::shared_ptr<TunnelHub::End> end;
    std::optional<TunnelHub::Lot>& unsent;
    ~EndTurn() { hub.end_receive(*end, std::move(unsent)); }
  } end_turn{hub, known->end, lot};
  lot = turn.kept ? std::move(*turn.kept) : do_drain(hub, source, *known);
  TunnelRecvResult result{{}, lot->finished, lot->finished ? lot->error : std::nullopt};
  // The bytes go from the lot straight into the frame's base64.
  thread_local std::string frame;
  frame.clear();
  auto w = append_b64_frame(frame, TUNNEL_RECV_RESULT, result, lot->bytes);
  if (w) w = conn.write_all_within(platform::as_bytes(frame), deadline);
  trim_frame_buffer(frame);
  // Written whole: the client has it (or its socket buffer has). Otherwise the lot waits for the
  // next receive; one that carried nothing is not worth keeping.
  handed_nothing = lot->bytes.empty() && !lot->finished;
  if (w || handed_nothing) lot.reset();
  return w;
}

}  // namespace

namespace {

constexpr std::size_t POLL_READ_BUFFER = 4096;
// The largest request a readiness loop waits for whole: a receive is a few dozen bytes. A longer
// frame (a send, mostly) goes to the connection's thread as soon as its length is known.
constexpr std::size_t LOOP_FRAME_MAX = 1024;
// Receives in a row that found nothing before a connection's thread parks it: a connection that
// moves bytes stays on its thread (one wake per request, as a blocking read has it), one that
// only polls an end with nothing goes to the loop.
constexpr std::size_t QUIET_TO_PARK = 4;
// How long a parked connection's thread sleeps before it looks again whether it was handed its
// connection back (a hand-over wakes it at once).
constexpr std::chrono::milliseconds PARKED_CHECK{1000};

// What a readiness loop read ahead of a connection's thread and handed over with the connection:
// the thread's reads take it before anything new from the socket.
class HandedReader final : public platform::Reader {
 public:
  explicit HandedReader(platform::LocalReadHalf& source) : source_(source) {}
  void hand(std::string& bytes) {
    pending_.swap(bytes);
    bytes.clear();
    at_ = 0;
  }
  bool empty() const { return at_ == pending_.size(); }
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (empty()) return source_.read_some(out);
    const std::size_t n = std::min(out.size(), pending_.size() - at_);
    std::memcpy(out.data(), pending_.data() + at_, n);
    at_ += n;
    if (empty()) {
      pending_.clear();
      at_ = 0;
    }
    return n;
  }

 private:
  platform::LocalReadHalf& source_;
  std::string pending_;
  std::size_t at_ = 0;
};

class PollLoop;

// One connection as its thread and its readiness loop hand it to each other. Whoever holds it
// (`on_thread` says who, under `mu`) alone touches its socket, its known ends and the bytes below;
// the loop holds it only between a report of its socket and the hand-over back.
struct Handover : std::enable_shared_from_this<Handover> {
  TunnelHub* hub = nullptr;
  const NetHostSource* net = nullptr;
  platform::LocalReadHalf* reader = nullptr;
  platform::LocalWriteHalf* writer = nullptr;
  KnownEnds* ends = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool on_thread = true;
  std::string in;   // requests read and not answered, for the thread
  std::string out;  // replies the socket did not take at once, for the thread to write first
};

// A thread watching parked connections: it answers the receives that find nothing straight from
// the ends' flags and hands a connection back to its thread at the first request that needs more
// (a send, a receive with bytes, any other kind), at its end of input, or when a reply does not go
// out at once. It never waits on a client, so a slow, stuck or vanished client cannot hold it.
class PollLoop {
 public:
  // A running loop; null when no readiness set or thread could be had (connections then keep
  // their threads).
  static std::shared_ptr<PollLoop> start() {
    auto set = platform::ReadySet::create();
    if (!set) return nullptr;
    auto loop = std::shared_ptr<PollLoop>(new PollLoop(std::move(*set)));
    auto thread = platform::start_detached([loop] { loop->run(); });
    return thread.started() ? loop : nullptr;
  }

  // Leaves the connection to the loop until it has something for the thread. False: it could
  // not be watched, and the thread keeps it.
  bool park(Handover& h, bool first) {
    {
      std::lock_guard lock(h.mu);
      h.on_thread = false;
    }
    const int fd = h.reader->native_handle();
    if (first ? set_.add(fd, &h) : set_.rearm(fd, &h)) return true;
    std::lock_guard lock(h.mu);
    h.on_thread = true;
    return false;
  }
  // The connection's end, while its thread holds it: its socket is watched no longer.
  void forget(Handover& h) { set_.remove(h.reader->native_handle()); }

 private:
  explicit PollLoop(platform::ReadySet set) : set_(std::move(set)) {}

  void run() {
    std::array<void*, 64> tags{};
    for (;;) {
      auto n = set_.wait(tags, PARKED_CHECK);
      if (!n) {
        // Not expected of a valid set; a pause keeps a failing one from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      for (std::size_t i = 0; i < *n; ++i) serve(*static_cast<Handover*>(tags[i]));
    }
  }

  static void hand_back(Handover& h) {
    // Notified under the lock: once it is released the thread may end the connection.
    std::lock_guard lock(h.mu);
    h.on_thread = true;
    h.cv.notify_one();
  }

  // Answers what can be answered now, then watches the socket again or hands it back.
  void serve(Handover& h) {
    auto keep = h.shared_from_this();
    {
      // The thread's last touches of what it parked come before ours.
      std::lock_guard lock(h.mu);
      if (h.on_thread) return;
    }
    std::array<std::uint8_t, POLL_READ_BUFFER> buf;
    auto got = h.reader->read_now(buf);
    // End of input or a failed read: the thread meets it again and ends the connection.
    if (!got || (*got && **got == 0)) return hand_back(h);
    if (*got) h.in.append(reinterpret_cast<const char*>(buf.data()), **got);
    if (answer_nothings(h) && set_.rearm(h.reader->native_handle(), &h)) return;
    hand_back(h);
  }

  // Answers every whole receive that finds nothing, from the first request on; true when all
  // that came was answered (and its replies went out) or waits to come in whole.
  static bool answer_nothings(Handover& h) {
    const std::string& nothing = empty_recv_frame();
    bool all = !nothing.empty();
    std::size_t at = 0;
    while (all && h.in.size() - at >= 4) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(h.in.data() + at);
      const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                              (std::size_t{p[2]} << 8) | std::size_t{p[3]};
      if (len > LOOP_FRAME_MAX) all = false;
      if (!all || h.in.size() - at - 4 < len) break;
      if (!receive_finding_nothing(*h.hub, *h.net, std::string_view(h.in).substr(at + 4, len),
                                   *h.ends)) {
        all = false;
        break;
      }
      h.out += nothing;
      at += 4 + len;
    }
    h.in.erase(0, at);
    if (!h.out.empty()) {
      auto w = h.writer->write_now(platform::as_bytes(h.out));
      // A failed write is the thread's to meet (it ends the connection).
      if (!w) return false;
      h.out.erase(0, *w);
      if (!h.out.empty()) return false;
    }
    return all;
  }

  platform::ReadySet set_;
};

// One connection's request loop on its thread. With a readiness loop, the thread parks the
// connection there when its receives have found nothing a few times in a row and no request
// waits, and sleeps until it is handed back.
class ConnectionServer {
 public:
  ConnectionServer(platform::LocalStream& stream, std::shared_ptr<TunnelHub> hub, NetHostSource net,
                   const TunnelServeOptions& options, std::shared_ptr<PollLoop> loop)
      : hub_(std::move(hub)), net_(std::move(net)), options_(options) {
    auto [reader, writer] = stream.split();
    reader_ = std::move(reader);
    writer_ = std::move(writer);
    handed_.emplace(*reader_);
    // A poll's request is a few dozen bytes: its length and body come in one read, not two.
    in_.set_source(*handed_);
    // A request hook sees every request on the thread.
    if (loop && !options_.before_request) {
      loop_ = std::move(loop);
      handover_ = std::make_shared<Handover>();
      handover_->hub = hub_.get();
      handover_->net = &net_;
      handover_->reader = reader_.get();
      handover_->writer = writer_.get();
      handover_->ends = &ends_;
    }
  }
  ~ConnectionServer() {
    if (watched_) loop_->forget(*handover_);
  }

  IoResult<void> run();

 private:
  IoResult<void> park();
  IoResult<void> serve_enveloped(std::string_view body);

  std::shared_ptr<TunnelHub> hub_;
  NetHostSource net_;
  const TunnelServeOptions& options_;
  std::unique_ptr<platform::LocalReadHalf> reader_;
  std::shared_ptr<platform::LocalWriteHalf> writer_;
  std::optional<HandedReader> handed_;
  platform::BufferedReader in_{POLL_READ_BUFFER};
  KnownEnds ends_;
  std::shared_ptr<PollLoop> loop_;
  std::shared_ptr<Handover> handover_;
  bool watched_ = false;
  // Receives in a row that handed over nothing.
  std::size_t quiet_ = 0;
};

IoResult<void> ConnectionServer::park() {
  auto& h = *handover_;
  if (!loop_->park(h, !watched_)) return {};
  watched_ = true;
  std::string out;
  {
    std::unique_lock lock(h.mu);
    while (!h.on_thread) h.cv.wait_for(lock, PARKED_CHECK);
    handed_->hand(h.in);
    out.swap(h.out);
  }
  // Replies the loop could not write go out before anything the thread answers.
  if (out.empty()) return {};
  return writer_->write_all_within(platform::as_bytes(out), options_.reply_deadline);
}

IoResult<void> ConnectionServer::run() {
  auto& conn = *writer_;
  const auto deadline = options_.reply_deadline;
  // This connection's frame text and the bytes of its sends, kept between requests so a stream
  // of large sends reuses the same memory.
  LentFrameBuffer lent_body, lent_bytes;
  std::string &body = lent_body.get(), &bytes = lent_bytes.get();
  for (;;) {
    trim_frame_buffer(body);
    trim_frame_buffer(bytes);
    if (handover_ && quiet_ >= QUIET_TO_PARK && in_.buffered() == 0 && handed_->empty() &&
        !reader_->input_ready()) {
      if (auto w = park(); !w) return w;
      // Handed back: a request that needs the thread came.
      quiet_ = 0;
    }
    if (!read_frame_body(in_, body)) return {};
    // Sends, the bulk of the traffic, go from the frame text straight to the stream's bytes
    // (unless a request hook wants to see every request as an envelope).
    // Receives, the polls, are read straight from the frame text too.
    if (auto head = peek_frame_head(body); head && !options_.before_request) {
      if (head->kind == TUNNEL_SEND) {
        bytes.clear();
        auto view = fast_b64_payload<TunnelSendReq>(body, *head);
        // A text the decoder refuses is read again below, for the strict reader's verdict.
        if (view && proto::decode_b64_append(view->data_b64, bytes)) {
          do_send(*hub_, net_, view->record, platform::as_bytes(bytes), ends_);
          quiet_ = 0;
          continue;
        }
      } else if (head->kind == TUNNEL_RECV) {
        if (auto id = fast_recv_id(body, *head)) {
          bool nothing = false;
          auto w = do_receive(*hub_, net_, *id, conn, deadline, ends_, nothing);
          if (!w) return w;
          quiet_ = nothing ? quiet_ + 1 : 0;
          continue;
        }
      }
    }
    quiet_ = 0;
    auto w = serve_enveloped(body);
    if (!w) return w;
  }
}

// A request read as a whole envelope; an error ends the connection.
IoResult<void> ConnectionServer::serve_enveloped(std::string_view body) {
  auto& conn = *writer_;
  const auto deadline = options_.reply_deadline;
  auto env = decode_envelope(body);
  if (!env) return IoFail(IoError::invalid_data(std::move(env.error())));
  if (options_.before_request && !options_.before_request(*env)) return {};
  if (env->kind == TUNNEL_ENSURE) {
    auto req = decode_request<TunnelEnsureReq>(*env);
    if (!req) return req.error();
    return reply(conn, TUNNEL_ENSURED, json::to_value(do_ensure(*hub_, net_, *req)), deadline);
  }
  if (env->kind == TUNNEL_RESOLVE) {
    auto req = decode_request<TunnelResolveReq>(*env);
    if (!req) return req.error();
    return reply(conn, TUNNEL_RESULT, json::to_value(do_resolve(*hub_, *req)), deadline);
  }
  if (env->kind == TUNNEL_SEND) {
    auto req = decode_request<TunnelSendReq>(*env);
    if (!req) return req.error();
    auto bytes = proto::decode_b64(req->data_b64);
    if (!bytes) return refuse(env->kind, "data_b64: " + bytes.error());
    do_send(*hub_, net_, *req, *bytes, ends_);
    return {};
  }
  if (env->kind == TUNNEL_RECV) {
    auto req = decode_request<TunnelRecvReq>(*env);
    if (!req) return req.error();
    bool nothing = false;
    return do_receive(*hub_, net_, req->stream_id, conn, deadline, ends_, nothing);
  }
  if (env->kind == TUNNEL_CLEAR) {
    auto req = decode_request<TunnelClearReq>(*env);
    if (!req) return req.error();
    if (auto gone = hub_->remove(req->owner, req->shell_id)) {
      auto host = net_ ? net_() : nullptr;
      release_pair(host.get(), *gone);
    }
  }
  // Any other kind is skipped without a reply.
  return {};
}

IoResult<void> serve_connection(platform::LocalStream stream, std::shared_ptr<TunnelHub> hub,
                                NetHostSource net, const TunnelServeOptions& options,
                                std::shared_ptr<PollLoop> loop) {
  // The whole hello within its deadline: a client trickling it a byte at a time does not hold
  // its thread for longer.
  stream.set_read_deadline(std::chrono::steady_clock::now() + options.hello_deadline);
  auto hello = accept_hello(stream, Role::Brain);
  if (!hello) return IoFail(std::move(hello.error()));
  stream.set_read_deadline(std::nullopt);
  ConnectionServer server(stream, std::move(hub), std::move(net), options, std::move(loop));
  return server.run();
}

}  // namespace

IoResult<void> serve_tunnel_connection(platform::LocalStream stream, std::shared_ptr<TunnelHub> hub,
                                       NetHostSource net, TunnelServeOptions options) {
  return serve_connection(std::move(stream), std::move(hub), std::move(net), options, nullptr);
}

IoError serve_tunnel_hub(std::string_view endpoint, std::shared_ptr<TunnelHub> hub,
                         NetHostSource net, TunnelServeOptions options) {
  auto listener = listen_pipe(endpoint);
  if (!listener) return std::move(listener.error());
  // Loops are started as connections come; one that cannot be had now is tried again with the
  // next connection, which meanwhile keeps its thread.
  std::vector<std::shared_ptr<PollLoop>> loops(options.poll_loops);
  std::size_t turn = 0;
  AcceptPacer pacer("TUNNEL_ACCEPT", options.max_clients, options.accept_retry_pause);
  for (;;) {
    auto next = pacer.next_client(*listener);
    if (!next) return std::move(next.error());
    if (!*next) continue;
    std::shared_ptr<PollLoop> loop;
    if (!loops.empty()) {
      auto& slot = loops[turn++ % loops.size()];
      if (!slot) slot = PollLoop::start();
      loop = slot;
    }
    auto client = std::make_shared<platform::LocalStream>(std::move((*next)->stream));
    auto thread = platform::start_detached(
        [client, hub, net, options, loop, place = (*next)->place]() mutable {
          (void)serve_connection(std::move(*client), hub, net, options, std::move(loop));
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
