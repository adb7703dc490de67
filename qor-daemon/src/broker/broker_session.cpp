// Broker sessions: spawn, output numbering and the replay ring, the exit waiter, kill, resize,
// the listing, and the endpoint's information file.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "qor/daemon/broker/broker.hpp"
#include "qor/store/info.hpp"
#include "qor/store/perch.hpp"

namespace qor::daemon {

// ---- Information file.

struct InfoUpdater::Core {
  std::filesystem::path dir;
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::optional<std::string>> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<bool> backpressure;
  bool closed = false;

  bool pending() const { return driven_by || viewer_count || backpressure; }
};

namespace {

// Writes what is posted, oldest field values overtaken by newer ones, until the updater is gone
// and nothing is left to write. Failures are dropped: the file is best effort.
void info_worker(InfoUpdater::Core& core) {
  std::unique_lock lock(core.mutex);
  for (;;) {
    core.wake.wait(lock, [&] { return core.pending() || core.closed; });
    if (!core.pending()) return;
    auto driven_by = std::exchange(core.driven_by, std::nullopt);
    auto viewer_count = std::exchange(core.viewer_count, std::nullopt);
    auto backpressure = std::exchange(core.backpressure, std::nullopt);
    lock.unlock();
    if (driven_by) (void)store::set_driven_by(core.dir, std::move(*driven_by));
    if (viewer_count) (void)store::set_viewer_count(core.dir, *viewer_count);
    if (backpressure) (void)store::set_input_backpressure(core.dir, *backpressure);
    lock.lock();
  }
}

}  // namespace

std::shared_ptr<InfoUpdater> InfoUpdater::for_endpoint(const std::string& endpoint,
                                                       const ThreadStarter& start) {
  if (endpoint.empty()) return nullptr;
  auto dir = store::perch_dir(endpoint);
  if (!dir) return nullptr;
  auto core = std::make_shared<Core>();
  core->dir = std::move(*dir);
  auto worker = start([core] { info_worker(*core); });
  if (!worker.started()) return nullptr;
  return std::shared_ptr<InfoUpdater>(new InfoUpdater(std::move(core)));
}

InfoUpdater::~InfoUpdater() {
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
  }
  core_->wake.notify_all();
}

void InfoUpdater::post_driven_by(std::optional<std::string> by) {
  {
    std::lock_guard lock(core_->mutex);
    core_->driven_by = std::move(by);
  }
  core_->wake.notify_all();
}

void InfoUpdater::post_viewer_count(std::uint32_t count) {
  {
    std::lock_guard lock(core_->mutex);
    core_->viewer_count = count;
  }
  core_->wake.notify_all();
}

void InfoUpdater::post_input_backpressure(bool on) {
  {
    std::lock_guard lock(core_->mutex);
    core_->backpressure = on;
  }
  core_->wake.notify_all();
}

const std::filesystem::path& InfoUpdater::dir() const {
  return core_->dir;
}

// ---- Session state.

SessionState::SessionState(std::uint64_t session_id, std::size_t replay_capacity,
                           std::string endpoint, std::uint16_t rows, std::uint16_t cols,
                           std::shared_ptr<InfoUpdater> info, SubscriberSettings settings)
    : endpoint_(std::move(endpoint)),
      controller_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      resume_seq_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      session_id_(session_id),
      replay_capacity_(replay_capacity),
      rows_(rows),
      cols_(cols),
      info_(std::move(info)),
      settings_(std::move(settings)) {}

SessionState::~SessionState() {
  if (enrolled_) settings_.replay_budget->leave(this, replay_bytes_.load());
}

void SessionState::sync_driven_by() {
  if (info_) info_->post_driven_by(controller_ ? controller_->by : std::nullopt);
}

void SessionState::sync_viewer_count() {
  if (info_) info_->post_viewer_count(static_cast<std::uint32_t>(viewers_.size()));
}

SessionInfo SessionState::info() const {
  return SessionInfo{session_id_, endpoint_, resume_seq_->load(),
                     controller_ ? controller_->by : std::nullopt};
}

std::vector<std::uint64_t> SessionState::replay_seqs() const {
  std::vector<std::uint64_t> out;
  out.reserve(replay_.size());
  for (const auto& c : replay_) out.push_back(c.seq);
  return out;
}

void on_pty_output(const std::shared_ptr<SessionState>& state, std::string_view bytes) {
  std::optional<std::uint64_t> drop;
  {
    std::lock_guard lock(state->mutex);
    drop = state->on_output(bytes);
  }
  if (drop) state->drop_controller_if_current(*drop);
  if (state->replay_over_budget()) state->replay_budget()->enforce();
}

void on_pty_pause(const std::shared_ptr<SessionState>& state) {
  std::lock_guard lock(state->mutex);
  state->wake_subscribers();
}

// ---- Exit waiter.

void exit_waiter(std::shared_ptr<term::PtySession> pty, std::uint64_t session_id,
                 std::shared_ptr<SessionState> state, std::shared_ptr<SessionTable> table,
                 term::OutputReaderHandle output_reader, OutputStage::Watch output_stage,
                 std::chrono::milliseconds output_wait) {
  auto status = pty->wait();
  // Ended from here on: no request reaches the session any more, whoever still holds its row.
  {
    std::lock_guard lock(state->mutex);
    state->mark_ended();
  }
  std::shared_ptr<SessionEntry> entry;
  {
    std::lock_guard lock(table->mutex);
    auto it = table->rows.find(session_id);
    if (it != table->rows.end()) {
      entry = std::move(it->second);
      table->rows.erase(it);
    }
  }
  // Released here, outside the table lock: stopping a translator may take a moment.
  entry.reset();
  if (!status) return;
  // The reader hands on what the program wrote before it ended, and its stage delivers it: it
  // reaches the subscribers' queues before "exit" is put behind them.
  const auto deadline = SteadyClock::now() + output_wait;
  (void)output_reader.wait_finished(output_wait);
  (void)output_stage.wait_delivered(deadline);
  auto frame = encode_frame(
      record_envelope("exit", ExitEvent{session_id, static_cast<std::int32_t>(status->code)}));
  FrameRef exit = std::make_shared<const std::string>(frame ? std::move(*frame) : std::string());
  // Each forwarder writes "exit" after its queue, within its own writer's bound, so a stalled
  // client delays no other.
  std::lock_guard lock(state->mutex);
  state->finish(exit);
}

// ---- Requests.

std::expected<void, std::string> check_spawn_strings(const SpawnReq& req) {
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(req.program)) return std::unexpected("`program` holds a NUL byte");
  for (std::size_t i = 0; i < req.args.size(); ++i)
    if (has_nul(req.args[i]))
      return std::unexpected(fmt::format("argument {} holds a NUL byte", i));
  if (req.cwd && has_nul(*req.cwd)) return std::unexpected("`cwd` holds a NUL byte");
  for (const auto& [name, value] : req.env) {
    if (name.empty()) return std::unexpected("an `env` name is empty");
    if (has_nul(name)) return std::unexpected("an `env` name holds a NUL byte");
    if (name.find('=') != std::string::npos)
      return std::unexpected(fmt::format("`env` name {} holds \"=\"", json::quoted_debug(name)));
    if (has_nul(value))
      return std::unexpected(
          fmt::format("the value of `env` {} holds a NUL byte", json::quoted_debug(name)));
  }
  return {};
}

namespace {

// Undoes a spawn whose threads could not all start: the program is killed and reaped.
std::string abandon_spawn(term::PtySession& pty, SessionState& state, std::string_view what) {
  {
    std::lock_guard lock(state.mutex);
    state.detach_controller();
  }
  pty.kill();
  (void)pty.wait();
  return fmt::format("{}cannot start the session's {} thread", SPAWN_FAILED, what);
}

}  // namespace

HandlerAttach handle_spawn(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_payload<SpawnReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::Spawn, req.error()));
  if (auto ok = check_spawn_strings(*req); !ok)
    return std::unexpected(bad_payload(RequestKind::Spawn, ok.error()));
  if (b.sessions_closed()) return std::unexpected(fmt::format("{}{}", SPAWN_FAILED, DAEMON_ENDING));

  auto spawned = term::spawn_pty_command(req->program, req->args, {req->rows, req->cols}, req->cwd,
                                         std::move(req->env.vars));
  if (!spawned)
    return std::unexpected(fmt::format("{}{}", SPAWN_FAILED, spawned.error().message()));
  auto pty = std::move(*spawned);
  const auto id = b.take_session_id();
  const auto& opts = b.options();

  auto info = InfoUpdater::for_endpoint(req->endpoint, b.subscriber_settings().start_thread);
  BackpressureSink sink;
  if (info) sink = [info](const std::string&, bool on) { info->post_input_backpressure(on); };
  auto injector = InputInjector::create(pty, req->endpoint, std::move(sink));
  auto state = std::make_shared<SessionState>(id, opts.replay_capacity, req->endpoint, req->rows,
                                              req->cols, info, b.subscriber_settings());
  if (!injector->forwarder().started())
    return std::unexpected(abandon_spawn(*pty, *state, "input"));
  bool attached;
  {
    std::lock_guard lock(state->mutex);
    attached = state->attach_controller(w, std::nullopt, 0);
  }
  if (!attached) return std::unexpected(abandon_spawn(*pty, *state, "forwarder"));
  // Every chunk but the last before a pause leaves the forwarders asleep; the pause wakes them.
  // The reader's callbacks hold the only reference to the stage, so it closes when the reader
  // ends.
  auto stage = std::make_shared<OutputStage>(
      [state](std::string_view c) { on_pty_output(state, c); }, [state] { on_pty_pause(state); },
      b.subscriber_settings().start_thread, OutputStage::QUIET,
      // Once the output is quiet, the buffers kept for a stream of frames have nothing to serve.
      [weak = std::weak_ptr<SessionState>(state)] {
        if (auto s = weak.lock()) s->release_kept();
      });
  auto stage_watch = stage->watch();
  auto reader = term::start_output_reader(
      *pty, [stage](std::string_view c) { stage->chunk(c); }, [stage] { stage->pause(); });
  stage.reset();
  if (!reader) return std::unexpected(fmt::format("{}{}", SPAWN_FAILED, reader.error().message()));
  if (!reader->started()) return std::unexpected(abandon_spawn(*pty, *state, "output reader"));

  std::shared_ptr<KeyTranslator> translator;
  if (req->translation_binary)
    translator = setup_translation(req->endpoint, injector, *req->translation_binary);

  auto entry = std::make_shared<SessionEntry>(
      SessionEntry{req->endpoint, pty, injector, *reader, state, std::move(translator)});
  {
    // The daemon's end may have begun since the check above: a program it did not see would
    // outlive it.
    std::unique_lock lock(b.sessions().mutex);
    if (b.sessions().closed) {
      lock.unlock();
      entry.reset();
      (void)abandon_spawn(*pty, *state, "exit waiter");
      return std::unexpected(fmt::format("{}{}", SPAWN_FAILED, DAEMON_ENDING));
    }
    b.sessions().rows.emplace(id, entry);
  }
  auto waiter = b.subscriber_settings().start_thread([pty, id, state, table = b.session_table(),
                                                      reader = *reader, stage_watch,
                                                      wait = opts.end_of_output_wait] {
    exit_waiter(pty, id, state, table, reader, stage_watch, wait);
  });
  if (!waiter.started()) {
    {
      std::lock_guard lock(b.sessions().mutex);
      b.sessions().rows.erase(id);
    }
    entry.reset();
    return std::unexpected(abandon_spawn(*pty, *state, "exit waiter"));
  }
  write_reply(w, record_envelope("spawned", Spawned{id, pty->pid()}));
  return AttachedSession{id, state};
}

HandlerResult handle_kill(Broker& b, const json::Value& payload, const ClientWriterRef&) {
  auto req = decode_payload<KillReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::Kill, req.error()));
  std::lock_guard lock(b.sessions().mutex);
  auto it = b.sessions().rows.find(req->session_id);
  if (it == b.sessions().rows.end() || it->second->state->ended())
    return std::unexpected(no_such_session(req->session_id));
  it->second->pty->kill();
  return {};
}

HandlerResult handle_resize(Broker& b, const json::Value& payload, const ClientWriterRef& w) {
  auto req = decode_payload<ResizeReq>(payload);
  if (!req) return std::unexpected(bad_payload(RequestKind::Resize, req.error()));
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<SessionState> state;
  {
    std::lock_guard lock(b.sessions().mutex);
    auto it = b.sessions().rows.find(req->session_id);
    if (it == b.sessions().rows.end()) return std::unexpected(no_such_session(req->session_id));
    pty = it->second->pty;
    state = it->second->state;
  }
  {
    std::lock_guard lock(state->mutex);
    if (state->ended()) return std::unexpected(no_such_session(req->session_id));
    if (!state->is_controller(w)) return std::unexpected(std::string(RESIZE_CONTROLLER_EXCLUSIVE));
  }
  if (auto r = pty->resize({req->rows, req->cols}); !r)
    return std::unexpected(fmt::format("{}{}", RESIZE_FAILED, r.error().message()));
  std::lock_guard lock(state->mutex);
  state->set_size(req->rows, req->cols);
  return {};
}

void handle_sessions(Broker& b, const json::Value&, const ClientWriterRef& w) {
  std::vector<std::shared_ptr<SessionState>> states;
  {
    std::lock_guard lock(b.sessions().mutex);
    states.reserve(b.sessions().rows.size());
    for (const auto& [id, entry] : b.sessions().rows) states.push_back(entry->state);
  }
  SessionsReply reply;
  reply.sessions.reserve(states.size());
  for (const auto& s : states) {
    std::lock_guard lock(s->mutex);
    if (!s->ended()) reply.sessions.push_back(s->info());
  }
  write_reply_or_error(w, record_envelope("sessions-reply", reply));
}

}  // namespace qor::daemon
