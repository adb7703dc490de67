// The broker's binding, accept loop and per-connection dispatcher.

#include "qor/daemon/broker/broker.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qor/daemon/broker/effect.hpp"
#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/net/send_block.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/hangup.hpp"
#include "qor/platform/stream.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {

Broker::Broker(platform::LocalListener listener, std::shared_ptr<NetHost> net_host,
               std::shared_ptr<EffectJournal> journal, BrokerOptions options)
    : listener_(std::move(listener)),
      sessions_(std::make_shared<SessionTable>()),
      options_(std::move(options)),
      journal_(std::move(journal)),
      net_host_(std::move(net_host)) {
  if (!options_.clock) options_.clock = [] { return SteadyClock::now(); };
  if (!options_.start_thread) options_.start_thread = platform::start_detached;
  replay_budget_ = std::make_shared<ReplayBudget>(
      options_.replay_budget_bytes ? *options_.replay_budget_bytes : replay_budget_bytes());
  frame_budget_ = std::make_shared<FrameBudget>(options_.frame_limits);
  platform::prepare_hangup_watch();
}

platform::IoResult<std::shared_ptr<Broker>> Broker::bind(std::string_view endpoint,
                                                         const std::filesystem::path& journal,
                                                         std::shared_ptr<NetHost> net_host,
                                                         BrokerOptions options) {
  auto listener = listen_pipe(endpoint);
  if (!listener) return std::unexpected(listener.error());
  auto opened = EffectJournal::open(journal);
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<Broker>(std::move(*listener), std::move(net_host), std::move(*opened),
                                  std::move(options));
}

platform::IoResult<std::shared_ptr<Broker>> Broker::bind_with_net(
    std::string_view endpoint, const std::filesystem::path& journal,
    std::shared_ptr<NetHost> net_host) {
  return bind(endpoint, journal, std::move(net_host), BrokerOptions{});
}

bool Broker::install_restart_flag(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(restart_mutex_);
  if (restart_flag_) return false;
  restart_flag_ = std::move(flag);
  return true;
}

std::shared_ptr<std::atomic<bool>> Broker::restart_flag() const {
  std::lock_guard lock(restart_mutex_);
  return restart_flag_;
}

SubscriberSettings Broker::subscriber_settings() const {
  return SubscriberSettings{options_.clock, options_.start_thread, replay_budget_};
}

platform::IoError Broker::run(std::shared_ptr<Broker> broker) {
  AcceptPacer pacer("BROKER_ACCEPT", broker->options_.max_clients,
                    broker->options_.accept_retry_pause);
  for (;;) {
    auto next = pacer.next_client(broker->listener_);
    if (!next) return std::move(next.error());
    if (!*next) continue;
    auto conn = std::make_shared<platform::LocalStream>(std::move((*next)->stream));
    auto thread = broker->options_.start_thread([broker, conn, place = (*next)->place]() mutable {
      broker->handle_client(std::move(*conn));
      place.reset();
    });
    if (!thread.started())
      platform::diag("BROKER_CONNECTION_DROPPED", "cannot start a connection thread");
  }
}

bool Broker::sessions_closed() {
  std::lock_guard lock(sessions_->mutex);
  return sessions_->closed;
}

std::size_t Broker::end_sessions(std::chrono::milliseconds grace) {
  std::vector<std::shared_ptr<term::PtySession>> programs;
  {
    std::lock_guard lock(sessions_->mutex);
    sessions_->closed = true;
    for (const auto& [id, entry] : sessions_->rows) programs.push_back(entry->pty);
  }
  const auto left = [&] {
    std::lock_guard lock(sessions_->mutex);
    return sessions_->rows.size();
  };
  // The exit waiters reap each program and take its row out of the table.
  const auto wait_for_empty = [&](std::chrono::milliseconds bound) {
    const auto until = SteadyClock::now() + bound;
    while (left() > 0 && SteadyClock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  // Each program is our own unreaped child: its pid, group and session name it and nothing else.
  // It stays unreaped until the last kill below (even when it dies of the SIGTERM), so every
  // kill still reaches whatever of its session outlived it, in every group of that session.
  for (const auto& p : programs) p->terminate();
  std::vector<std::shared_ptr<term::PtySession>> running = programs;
  const auto until_ended = [&](std::chrono::milliseconds bound, bool sweeping) {
    const auto until = SteadyClock::now() + bound;
    for (;;) {
      std::erase_if(running, [](const auto& p) { return p->ended(); });
      if (running.empty() || SteadyClock::now() >= until) return;
      // A group forked after a sweep's look at the session escaped it: the next one finds it.
      if (sweeping)
        for (const auto& p : running) p->sweep();
      std::this_thread::sleep_for(std::chrono::milliseconds(sweeping ? 5 : 20));
    }
  };
  until_ended(grace, false);
  for (const auto& p : running) p->sweep();
  until_ended(grace, true);
  for (const auto& p : programs) p->kill();
  wait_for_empty(grace);
  return left();
}

void write_reply_or_error(const ClientWriterRef& w, const Envelope& e) {
  auto frame = encode_frame(e);
  if (!frame) {
    send_error(w, fmt::format("{} too large for one frame: {}", e.kind, frame.error().message()));
    return;
  }
  if (w) (void)w->write_encoded(*frame);
}

namespace {

// What a connection reads ahead of the frame it serves; a longer frame's rest is read straight
// into its own buffer.
constexpr std::size_t CONNECTION_READ_BUFFER = 16 * 1024;

// What one connection attached, for its clean-up.
struct ConnectionState {
  std::map<std::uint64_t, std::weak_ptr<SessionState>> sessions;
  std::set<std::uint64_t> streams;
  bool presence = false;
};

void dispatch(Broker& b, const Envelope& env, const ClientWriterRef& w, ConnectionState& conn) {
  auto kind = request_kind_from_name(env.kind);
  if (!kind) {
    send_error(w, unknown_command_kind(env.kind));
    return;
  }
  const auto& p = env.payload;
  HandlerResult result;
  const auto keep_session = [&](HandlerAttach r) {
    if (!r) return HandlerResult(std::unexpected(std::move(r.error())));
    conn.sessions[r->session_id] = r->state;
    return HandlerResult{};
  };
  switch (*kind) {
    case RequestKind::Spawn:
      result = keep_session(handle_spawn(b, p, w));
      break;
    case RequestKind::Subscribe:
      result = keep_session(handle_subscribe(b, p, w));
      break;
    case RequestKind::Unsubscribe:
      result = handle_unsubscribe(b, p, w);
      break;
    case RequestKind::Input:
      result = handle_input(b, p, w);
      break;
    case RequestKind::Resize:
      result = handle_resize(b, p, w);
      break;
    case RequestKind::Kill:
      result = handle_kill(b, p, w);
      break;
    case RequestKind::NetStatus:
      handle_net_status(b, p, w);
      break;
    case RequestKind::NetDial:
      result = handle_net_dial(b, p, w);
      break;
    case RequestKind::NetDialLoopback:
      result = handle_net_dial_loopback(b, p, w);
      break;
    case RequestKind::PairJoin:
      result = handle_pair_join(b, p, w);
      break;
    case RequestKind::NetStreamOpen:
      result = handle_net_stream_open(b, p, w);
      break;
    case RequestKind::NetStreamSend:
      result = handle_net_stream_send(b, p, w);
      break;
    case RequestKind::NetStreams:
      result = handle_net_streams(b, p, w);
      break;
    case RequestKind::Sessions:
      handle_sessions(b, p, w);
      break;
    case RequestKind::EndpointInput:
      result = handle_endpoint_input(b, p, w);
      break;
    case RequestKind::NetStreamSubscribe: {
      auto r = handle_net_stream_subscribe(b, p, w);
      if (r)
        conn.streams.insert(*r);
      else
        result = std::unexpected(std::move(r.error()));
      break;
    }
    case RequestKind::NetPresenceSubscribe:
      result = handle_net_presence_subscribe(b, p, w);
      if (result) conn.presence = true;
      break;
    case RequestKind::BrainRestart:
      handle_brain_restart(b, p, w);
      break;
  }
  if (!result) send_error(w, result.error());
}

// A stream send's base64 text decoded into a block of the send pool; nothing when the text is
// not canonical base64 (the strict path then gives the verdict).
std::optional<net::SharedBytes> decode_send_bytes(std::string_view text) {
  auto block = SendBlock::take(proto::b64_decoded_size(text));
  auto n = proto::decode_b64_into(text, block.data());
  if (!n) return std::nullopt;
  return std::move(block).share(*n);
}

}  // namespace

void Broker::handle_client(platform::LocalStream stream) {
  widen_pipe_send_buffer(stream);
  const auto pid = stream.peer_pid();
  auto [reader, half] = stream.split();
  auto writer = std::make_shared<ClientWriter>(std::move(half), options_.write_deadline);
  writer->set_peer_pid(pid);
  // A client that connects and says nothing does not hold its thread for ever.
  reader->set_read_deadline(SteadyClock::now() + options_.hello_deadline);
  if (!accept_hello(*reader, Role::Brain)) return;
  reader->set_read_deadline(std::nullopt);
  // A request's wait ends once its client hangs up, so a closed client holds neither this
  // thread nor its place for the rest of the wait's bound.
  platform::HangupWatch hangup(stream);
  std::optional<platform::ServingClient> serving;
  serving.emplace(hangup.hangup());

  ConnectionState conn;
  // Its part of the pipe's frame bodies, given back after the buffer below.
  FrameRoom room(frame_budget_, stream, "BROKER");
  room.bind_reader(*reader);
  // This connection's frame text, kept between requests.
  LentFrameBuffer lent_body;
  std::string& body = lent_body.get();
  // A key is a frame of its own: read through a buffer, its length and its text cost one read
  // of the socket, not two, and keys typed faster than they are served cost one read a batch.
  platform::BufferedReader in(CONNECTION_READ_BUFFER);
  in.set_source(*reader);
  for (;;) {
    trim_frame_buffer(body);
    if (!read_frame_body(in, body, &room)) break;
    // Stream sends, the bulk of a client's traffic, go from the frame text straight to bytes,
    // decoded into a block the network then keeps by reference; so do keys, which are answered
    // sooner without a JSON value of them. A text the fast reader or the decoder refuses is
    // read again below, for the strict reader's verdict.
    if (auto head = peek_frame_head(body)) {
      if (head->kind == request_kind_name(RequestKind::NetStreamSend)) {
        auto view = fast_b64_payload<NetStreamSendReq>(body, *head);
        std::optional<net::SharedBytes> bytes;
        if (view) bytes = decode_send_bytes(view->data_b64);
        if (bytes) {
          auto result = handle_net_stream_send_bytes(*this, view->record, *bytes, writer);
          if (!result) send_error(writer, result.error());
          continue;
        }
      } else if (head->kind == request_kind_name(RequestKind::Input)) {
        std::string keys;
        auto view = fast_b64_payload<InputReq>(body, *head);
        if (view && proto::decode_b64_append(view->data_b64, keys)) {
          auto result = handle_input_bytes(*this, view->record, std::move(keys), writer);
          if (!result) send_error(writer, result.error());
          continue;
        }
      }
    }
    auto env = decode_envelope(body);
    if (!env) break;
    dispatch(*this, *env, writer, conn);
  }
  // The clean-up below is the host's own: it runs whole, with the client gone or not.
  serving.reset();

  // Every session state this client attached that still lives, in the table or not (a
  // program's background job can keep the console open after the row is gone).
  for (auto& [id, weak] : conn.sessions) {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->detach_client(writer);
    }
  }
  net_unsubscribe_client(*this, {conn.streams.begin(), conn.streams.end()}, conn.presence, writer);
}

}  // namespace qor::daemon
