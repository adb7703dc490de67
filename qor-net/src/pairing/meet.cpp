// The meet endpoints of the rendezvous: binding and answering on the member's side, and the
// joiner's probes of the step window. Each probe owns what it uses, so an aborted one is safe.

#include "qor/net/pairing/meet.hpp"

#include <fmt/format.h>

#include <asio.hpp>

#include "qor/net/lookup.hpp"
#include "qor/net/pairing/bytes.hpp"
#include "qor/net/pairing/rendezvous.hpp"
#include "qor/net/runtime.hpp"
#include "qor/proto/identity.hpp"
#include "qor/proto/json.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 inlines Asio's coroutine frame allocation and release into long coroutines and then
// wrongly sees aligned_alloc paired with the frame's sized delete (which calls free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qor::net::pairing {
namespace {

using std::unexpected;

// Lets a joiner find a member's address from a subnet name and a time step. The member binds an
// endpoint whose key is derived from both and answers a probe on it with its real address. The
// joiner derives the ids for a window of steps, probes them side by side and dials the first
// address that comes back for the actual pairing. A probe is one byte and a finished stream; the
// reply is a length and a JSON address. The joiner then closes with MEET_DONE_REASON, which the
// member takes as proof of delivery.
MeetError proto(std::string_view what, const platform::IoError& e) {
  return MeetError::protocol(fmt::format("{}: {}", what, e.message()));
}

asio::awaitable<MeetResult<void>> answer_probe(Incoming& incoming, const EndpointAddr& own) {
  auto conn = co_await incoming.accept();
  if (!conn) co_return unexpected(proto("connecting", conn.error()));
  auto stream = co_await (*conn)->accept_bi();
  if (!stream) co_return unexpected(proto("accept_bi", stream.error()));
  // The lambda below copies this pointer, so the connection stays alive for as long as someone may
  // still wait for its close.
  const ConnectionPtr held = *conn;
  // Passing the wait as a function lets answer_meet_stream work on plain byte streams and start
  // waiting only after the reply is written.
  const std::function<asio::awaitable<CloseInfo>()> closed = [held] { return held->closed(); };
  co_return co_await answer_meet_stream(*stream->send, *stream->recv, own, closed);
}

asio::awaitable<MeetResult<EndpointAddr>> probe_once(const EndpointHandle& ep,
                                                     const EndpointId& meet_id,
                                                     const ProbeOptions& options) {
  // Without a filter the target holds just the id, and finding addresses is left to connect_alpn.
  // With is_own_addr set, the lookup is done here so that our own addresses can be taken out.
  EndpointAddr target{meet_id, {}};
  if (options.is_own_addr) {
    // Our own meet endpoints carry the same ids as the members'; dial only the others.
    auto known = co_await AddressLookup::find_async(meet_id);
    for (auto& a : known)
      if (!options.is_own_addr(a)) target.add(std::move(a));
    // An empty target must not be dialed: it would mean "id only", as in the unfiltered case, and
    // could lead back to our own endpoint.
    if (target.addrs.empty()) {
      co_return unexpected(MeetError::endpoint(
          EndpointError(EndpointError::Kind::Connect,
                        platform::IoError::make(
                            platform::IoKind::NotFound,
                            fmt::format("no known address for endpoint {}", id_to_hex(meet_id))))));
    }
  }
  auto conn = co_await connect_alpn(ep, target, ALPN_PAIR_MEET);
  if (!conn) co_return unexpected(MeetError::endpoint(std::move(conn.error())));
  auto stream = co_await (*conn)->open_bi();
  if (!stream) co_return unexpected(proto("open_bi", stream.error()));
  const std::uint8_t probe[1] = {MEET_PROBE_BYTE};
  if (auto w = co_await stream->send->write_all(probe); !w)
    co_return unexpected(proto("write probe", w.error()));
  // The member reads the probe to its end before it answers, so without this finish both sides
  // would wait for each other.
  if (auto f = co_await stream->send->finish(); !f)
    co_return unexpected(proto("finish probe", f.error()));
  std::uint8_t len[4];
  if (auto r = co_await stream->recv->read_exact(len); !r)
    co_return unexpected(proto("read len", r.error()));
  const std::uint32_t n = get_u32(len);
  // The length is checked before the buffer is allocated; four bytes from the peer could otherwise
  // ask for almost 4 GiB.
  if (n > MEET_REPLY_MAX)
    co_return unexpected(MeetError::protocol(fmt::format("meet reply too large: {}", n)));
  std::string body(n, '\0');
  if (auto r = co_await stream->recv->read_exact(
          std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
      !r)
    co_return unexpected(proto("read addr", r.error()));
  auto parsed = json::parse(body);
  if (!parsed) co_return unexpected(MeetError::protocol("decode addr: " + parsed.error().text()));
  auto addr = endpoint_addr_from_json(nlohmann::json(parsed->value));
  if (!addr) co_return unexpected(proto("decode addr", addr.error()));
  (*conn)->close(0, MEET_DONE_REASON);
  // A second guard against meeting ourselves, for a reply that came in spite of the address
  // filter. As an error it lets rendezvous_probe go on to the other probes.
  if (options.own_id && addr->id == *options.own_id)
    co_return unexpected(MeetError::protocol("meet reply names this node"));
  co_return std::move(*addr);
}

// Holds copies of the handle, the id and the options. probe_meet_endpoint takes them by reference,
// and the shared pointer in the coroutine's frame keeps them alive until it ends.
struct ProbeTask {
  EndpointHandle ep;
  EndpointId id;
  ProbeOptions options;
};

// Owns what it uses, so an aborted probe never reaches into the frame that spawned it.
asio::awaitable<MeetResult<EndpointAddr>> run_probe_task(std::shared_ptr<ProbeTask> task) {
  // The order of the handlers matters: asio::system_error is also a std::exception, so the second
  // handler would swallow a cancellation if it came first.
  try {
    co_return co_await probe_meet_endpoint(task->ep, task->id, task->options);
  } catch (const asio::system_error&) {
    throw;  // cancelled: the set drops it
  } catch (const std::exception& e) {
    // Any other exception becomes an ordinary failed probe, so the remaining ones still get their
    // chance.
    co_return unexpected(MeetError::protocol(fmt::format("probe task: {}", e.what())));
  }
}

}  // namespace

// Cause, code and reason must all match what probe_once passes to close. A change on one side
// without the other would turn early closes into errors.
bool is_met_close(const CloseInfo& info) {
  return info.cause == CloseInfo::Cause::PeerApplication && info.code == 0 &&
         info.reason == MEET_DONE_REASON;
}

asio::awaitable<MeetResult<void>> answer_meet_stream(
    ByteSink& send, ByteSource& recv, const EndpointAddr& own,
    const std::function<asio::awaitable<CloseInfo>()>& closed) {
  // Returns once the prober has finished its side; the limit keeps a peer from sending without
  // end.
  auto probe = co_await recv.read_to_end(MEET_REPLY_MAX);
  if (!probe) co_return unexpected(proto("read probe", probe.error()));
  std::string text;
  try {
    text = json::dump(endpoint_addr_to_json(own));
  } catch (const std::exception& e) {
    co_return unexpected(MeetError::protocol(fmt::format("encode addr: {}", e.what())));
  }
  // put_field puts the length in front of the text, which probe_once reads back as four bytes and
  // then the body.
  ByteString reply;
  put_field(reply, as_bytes(text));
  if (auto w = co_await send.write_all(reply); !w)
    co_return unexpected(proto("write addr", w.error()));
  // The result is kept and not judged yet, because whether a failed finish matters depends on how
  // the connection closes.
  auto finished = co_await send.finish();
  // The prober closes once it has read the reply; how it ends does not matter then.
  const CloseInfo info = co_await closed();
  // A prober quick to read the reply may close before this finish is through: its "met" says
  // the answer arrived, so the probe was served.
  if (!finished && !is_met_close(info)) co_return unexpected(proto("finish", finished.error()));
  co_return MeetResult<void>{};
}

MeetError MeetError::endpoint(EndpointError e) {
  MeetError out;
  out.kind_ = Kind::Endpoint;
  // The message has to be taken before e is moved into endpoint_.
  out.detail_ = e.message();
  out.endpoint_.emplace(std::move(e));
  return out;
}

MeetError MeetError::protocol(std::string text) {
  MeetError out;
  out.kind_ = Kind::Protocol;
  out.detail_ = std::move(text);
  return out;
}

std::string MeetError::message() const {
  return (kind_ == Kind::Endpoint ? "rendezvous meet: " : "rendezvous meet protocol error: ") +
         detail_;
}

asio::awaitable<std::expected<EndpointHandle, EndpointError>> bind_meet_endpoint(
    const MeetBindSettings& settings, std::string_view subnet, std::uint64_t step) {
  BindOptions opts;
  // The same derivation as in rendezvous_probe. The subnet and the step alone decide the key, so
  // members of one subnet share an id during a step.
  opts.secret = rendezvous_key(rendezvous_secret(subnet, step));
  // Just the meet protocol is offered here; the pairing itself runs on the endpoint whose address
  // the reply names.
  opts.protocols = {std::string(ALPN_PAIR_MEET)};
  opts.relay = settings.relay;
  opts.disable_discovery = settings.disable_discovery;
  opts.port_mode = settings.port_mode;
  opts.port = settings.port;
  opts.transport = settings.transport;
  co_return co_await bind_endpoint(std::move(opts));
}

// Serves one probe per call. The wait for a connection has no time limit; the bound starts once
// one has come in and covers the handshake, the reply and the wait for the close.
asio::awaitable<MeetResult<void>> serve_meet_probe(const EndpointHandle& meet,
                                                   const EndpointAddr& own,
                                                   std::chrono::nanoseconds bound) {
  auto incoming = co_await endpoint_accept(meet);
  if (!incoming) co_return unexpected(MeetError::protocol(std::string(MEET_CLOSED_TEXT)));
  auto answered = co_await with_timeout(answer_probe(*incoming, own), bound);
  // An empty result is also what a cancelled task gets: a stop unwinds here, it is no time-out.
  if (!answered) co_await unwind_if_cancelled();
  if (!answered)
    co_return unexpected(
        MeetError::protocol(fmt::format("serving the probe exceeded {}", format_duration(bound))));
  co_return std::move(*answered);
}

asio::awaitable<MeetResult<EndpointAddr>> probe_meet_endpoint(const EndpointHandle& ep,
                                                              const EndpointId& meet_id,
                                                              const ProbeOptions& options) {
  // One time limit covers the lookup, the connect and the whole exchange. As in serve_meet_probe,
  // an empty result is checked for cancellation before it is called a time-out.
  auto r = co_await with_timeout(probe_once(ep, meet_id, options), options.timeout);
  if (!r) co_await unwind_if_cancelled();
  if (!r) co_return unexpected(MeetError::protocol("meet probe timed out"));
  co_return std::move(*r);
}

asio::awaitable<MeetResult<ConnectionPtr>> rendezvous_probe(const EndpointHandle& ep,
                                                            std::string_view subnet,
                                                            std::uint64_t step,
                                                            const ProbeOptions& options) {
  TaskSet<MeetResult<EndpointAddr>> probes(co_await asio::this_coro::executor);
  for (const auto& secret : rendezvous_window(subnet, step)) {
    const EndpointId id = endpoint_id_of(rendezvous_key(secret));
    if (auto key = identity::verifying_key_from_bytes(std::span<const std::uint8_t, 32>(id));
        !key) {
      // Probes for earlier steps of the window may already be running, so they are stopped before
      // the error is returned.
      probes.abort_all();
      co_return unexpected(
          MeetError::protocol(fmt::format("derived id invalid: {}", key.error().message())));
    }
    auto task = std::make_shared<ProbeTask>(ProbeTask{ep, id, options});
    probes.spawn(run_probe_task(task));
  }
  // Each failed probe overwrites this, so the caller sees the error of the last one to end, and
  // this text only if the window gave no probes.
  MeetError last = MeetError::protocol("rendezvous window empty");
  for (;;) {
    auto next = co_await probes.join_next();
    if (!next) break;
    if (!*next) {
      last = std::move(next->error());
      continue;
    }
    // The first address received decides: if dialing it fails, that error is returned and no other
    // probe is tried.
    auto dialing = connect_alpn(ep, **next, ALPN_PAIR);
    auto conn = co_await with_timeout(std::move(dialing), options.connect_timeout);
    // The other probes are stopped before the dial's outcome is looked at, so each return below
    // leaves none of them running.
    probes.abort_all();
    if (!conn) co_await unwind_if_cancelled();
    if (!conn)
      co_return unexpected(MeetError::endpoint(EndpointError(
          EndpointError::Kind::Connect,
          platform::IoError::make(
              platform::IoKind::TimedOut,
              fmt::format("no answer within {}", format_duration(options.connect_timeout))))));
    if (!*conn) co_return unexpected(MeetError::endpoint(std::move(conn->error())));
    co_return std::move(**conn);
  }
  co_return unexpected(std::move(last));
}

}  // namespace qor::net::pairing
