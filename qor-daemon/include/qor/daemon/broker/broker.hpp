// The broker: the daemon's terminal-session service on the home's broker socket. It accepts
// local clients, serves each on a thread of its own, and dispatches every request envelope by
// its kind to a handler; a handler's failure becomes an "error" event and the connection goes on.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor/daemon/broker/broker_session.hpp"
#include "qor/daemon/broker/thread_starter.hpp"
#include "qor/daemon/ipc/accept_pacer.hpp"
#include "qor/daemon/ipc/client_writer.hpp"
#include "qor/daemon/ipc/frame_budget.hpp"
#include "qor/net/stream_io.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/proto/json.hpp"

namespace qor::daemon {

class NetHost;
class EffectJournal;

// Settings of one broker; the defaults are the daemon's.
struct BrokerOptions {
  std::size_t replay_capacity = DEFAULT_REPLAY_CAPACITY;
  // The bytes every session's replay may hold together; QOR_REPLAY_BUDGET_BYTES (or 1 GiB) when
  // not given.
  std::optional<std::size_t> replay_budget_bytes;
  // How long one frame may wait for a client before that client is cut off.
  std::chrono::milliseconds write_deadline = CLIENT_WRITE_DEADLINE;
  // How long the exit waiter lets the output reader deliver the last output (see
  // END_OF_OUTPUT_WAIT).
  std::chrono::milliseconds end_of_output_wait = END_OF_OUTPUT_WAIT;
  // How long a new connection may take to send its hello.
  std::chrono::milliseconds hello_deadline{10000};
  // Pause after a transient accept failure (descriptors or memory exhausted).
  std::chrono::milliseconds accept_retry_pause{100};
  // Clients connected at once; past it accepting pauses until one leaves.
  std::size_t max_clients = pipe_client_limit();
  // What the pipe's frame bodies hold together, and the pace of each body.
  FrameLimits frame_limits;
  ClockFn clock;               // steady_clock::now when empty
  ThreadStarter start_thread;  // platform::start_detached when empty
};

// How long the daemon's end leaves session programs to end after SIGTERM before it kills them.
inline constexpr std::chrono::milliseconds SESSION_END_GRACE{2000};
// The reason a spawn gives once the daemon's end has begun.
inline constexpr std::string_view DAEMON_ENDING = "the daemon is ending";

// Handler results: an error text, or what the connection keeps for its clean-up.
using HandlerResult = std::expected<void, std::string>;
using HandlerId = std::expected<std::uint64_t, std::string>;
// A session a connection attached to: kept so the clean-up reaches its state even after the
// row has left the table.
struct AttachedSession {
  std::uint64_t session_id = 0;
  std::weak_ptr<SessionState> state;
};
using HandlerAttach = std::expected<AttachedSession, std::string>;

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // Binds in this order: net-host slot, listener, session table, journal (replayed), restart
  // slot. The error is that of listening or of opening the journal.
  static platform::IoResult<std::shared_ptr<Broker>> bind(std::string_view endpoint,
                                                          const std::filesystem::path& journal,
                                                          std::shared_ptr<NetHost> net_host,
                                                          BrokerOptions options = {});
  // With the network host and a replay capacity of 4096.
  static platform::IoResult<std::shared_ptr<Broker>> bind_with_net(
      std::string_view endpoint, const std::filesystem::path& journal,
      std::shared_ptr<NetHost> net_host);

  // The accept loop, one detached thread per connection. A transient accept failure pauses
  // and accepts again; any other failure ends the loop with that error. Sessions and
  // connections already running go on either way.
  static platform::IoError run(std::shared_ptr<Broker> broker);

  // The network host if the broker was bound with one.
  const std::shared_ptr<NetHost>& net_host() const { return net_host_; }

  // Installs the flag that "brain-restart" sets; false (and nothing changes) when one is
  // installed already.
  bool install_restart_flag(std::shared_ptr<std::atomic<bool>> flag);
  std::shared_ptr<std::atomic<bool>> restart_flag() const;

  SessionTable& sessions() { return *sessions_; }
  const std::shared_ptr<SessionTable>& session_table() const { return sessions_; }
  EffectJournal& journal() { return *journal_; }
  const BrokerOptions& options() const { return options_; }
  SubscriberSettings subscriber_settings() const;
  const ReplayBudget& replay_budget() const { return *replay_budget_; }
  // The count of the pipe's frame bodies being read.
  const FrameBudget& frame_budget() const { return *frame_budget_; }
  // The next session id, taken once the program runs.
  std::uint64_t take_session_id() { return next_session_id_.fetch_add(1); }
  const std::filesystem::path& socket_path() const { return listener_.path(); }
  // Removes the socket file so that later connects fail (for tests that leave the loop behind).
  void remove_socket_file() { listener_.remove_file(); }

  // Serves one accepted connection to its end (the body of a connection thread).
  void handle_client(platform::LocalStream stream);

  // The daemon's end for its sessions: no spawn succeeds from now on; every session's program
  // is asked to end (SIGTERM to every process group of its session); what still runs after
  // `grace` is killed as "kill" does, each group with one group kill, and the session is looked
  // at again and swept until nothing of it runs or `grace` has passed once more; the exit
  // waiters are then given as long again to see each end. How many sessions were still in the
  // table then (0 after an orderly end).
  std::size_t end_sessions(std::chrono::milliseconds grace = SESSION_END_GRACE);
  bool sessions_closed();

  Broker(platform::LocalListener listener, std::shared_ptr<NetHost> net_host,
         std::shared_ptr<EffectJournal> journal, BrokerOptions options);

 private:
  platform::LocalListener listener_;
  std::shared_ptr<SessionTable> sessions_;
  std::atomic<std::uint64_t> next_session_id_{1};
  BrokerOptions options_;
  std::shared_ptr<EffectJournal> journal_;
  std::shared_ptr<NetHost> net_host_;
  std::shared_ptr<ReplayBudget> replay_budget_;
  std::shared_ptr<FrameBudget> frame_budget_;
  // A plain mutex: libstdc++ 12's std::atomic<std::shared_ptr> unlocks its lock bit with a
  // relaxed store after a load, so a later store is not ordered after that load's read.
  mutable std::mutex restart_mutex_;
  std::shared_ptr<std::atomic<bool>> restart_flag_;
};

// Writes the reply, or when it is too large for one frame an "error" saying so, so a client
// waiting for a listing is never left without an answer.
void write_reply_or_error(const ClientWriterRef& w, const Envelope& e);

// ---- Session requests.
HandlerAttach handle_spawn(Broker& b, const json::Value& payload, const ClientWriterRef& w);
HandlerResult handle_kill(Broker& b, const json::Value& payload, const ClientWriterRef& w);
HandlerResult handle_resize(Broker& b, const json::Value& payload, const ClientWriterRef& w);
void handle_sessions(Broker& b, const json::Value& payload, const ClientWriterRef& w);

// ---- Subscriptions.
HandlerAttach handle_subscribe(Broker& b, const json::Value& payload, const ClientWriterRef& w);
HandlerResult handle_unsubscribe(Broker& b, const json::Value& payload, const ClientWriterRef& w);

// ---- Input.
HandlerResult handle_input(Broker& b, const json::Value& payload, const ClientWriterRef& w);
// The same after decoding: the request (its `data_b64` not read) and its bytes.
HandlerResult handle_input_bytes(Broker& b, const InputReq& req, std::string bytes,
                                 const ClientWriterRef& w);
HandlerResult handle_endpoint_input(Broker& b, const json::Value& payload,
                                    const ClientWriterRef& w);

// ---- Network requests.
void handle_net_status(Broker& b, const json::Value& payload, const ClientWriterRef& w);
HandlerResult handle_net_dial(Broker& b, const json::Value& payload, const ClientWriterRef& w);
HandlerResult handle_net_dial_loopback(Broker& b, const json::Value& payload,
                                       const ClientWriterRef& w);
HandlerResult handle_pair_join(Broker& b, const json::Value& payload, const ClientWriterRef& w);
HandlerResult handle_net_stream_open(Broker& b, const json::Value& payload,
                                     const ClientWriterRef& w);
HandlerResult handle_net_stream_send(Broker& b, const json::Value& payload,
                                     const ClientWriterRef& w);
// The same after decoding: the request (its `data_b64` not read) and its bytes, which the
// network keeps by reference until they are acknowledged.
HandlerResult handle_net_stream_send_bytes(Broker& b, const NetStreamSendReq& req,
                                           const net::SharedBytes& bytes, const ClientWriterRef& w);
HandlerResult handle_net_streams(Broker& b, const json::Value& payload, const ClientWriterRef& w);
HandlerId handle_net_stream_subscribe(Broker& b, const json::Value& payload,
                                      const ClientWriterRef& w);
HandlerResult handle_net_presence_subscribe(Broker& b, const json::Value& payload,
                                            const ClientWriterRef& w);
void handle_brain_restart(Broker& b, const json::Value& payload, const ClientWriterRef& w);

// The per-connection clean-up at the network host: the client's subscriptions, and the loopback
// pairs it opened, which count as ended from now on (a no-op without a host).
void net_unsubscribe_client(Broker& b, const std::vector<std::uint64_t>& streams, bool presence,
                            const ClientWriterRef& w);

}  // namespace qor::daemon
