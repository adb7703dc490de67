// A broker session's records: the row of the session table, the state behind the session's own
// mutex (replay ring, controller and viewer slots, numbering), and the serial updater that keeps
// the endpoint's information file current without any file work under the session lock.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/daemon/broker/injector.hpp"
#include "qor/daemon/broker/kept_buffers.hpp"
#include "qor/daemon/broker/output_stage.hpp"
#include "qor/daemon/broker/replay_budget.hpp"
#include "qor/daemon/broker/thread_starter.hpp"
#include "qor/daemon/broker/translation.hpp"
#include "qor/daemon/ipc/client_writer.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/platform/channel.hpp"
#include "qor/platform/detached.hpp"
#include "qor/term/pty.hpp"
#include "qor/term/reader.hpp"

namespace qor::daemon {

using SteadyClock = std::chrono::steady_clock;
// The monotonic clock of the controller rule; tests install one they move by hand.
using ClockFn = std::function<SteadyClock::time_point()>;

inline constexpr std::size_t CONTROLLER_QUEUE_DEPTH = 4096;
inline constexpr std::size_t VIEWER_QUEUE_DEPTH = 256;
inline constexpr std::size_t MAX_VIEWERS = 32;
// A controller whose queue stays full this long loses control.
inline constexpr std::chrono::milliseconds CONTROLLER_STALL_LIMIT{5000};
inline constexpr std::size_t DEFAULT_REPLAY_CAPACITY = 4096;
// While output streams, the forwarders are woken once per this many chunks (and when it pauses):
// a quarter of a viewer's queue depth, so a viewer that keeps up is never near eviction because
// of it, and few enough that the tail of a burst waits no longer than the stage takes for them.
// (Every wake-up of a forwarder, and of the client it writes to, is felt by the console's
// reader, which shares the processors with them.)
inline constexpr std::size_t OUTPUT_WAKE_BATCH = 64;

// One encoded frame, shared by every queue and replay slot that carries it.
using FrameRef = std::shared_ptr<const std::string>;

// Keeps driven_by, viewer_count and input_backpressure of one endpoint's info.json current. The
// session posts values (cheap, under its lock); one thread per session writes them in order, the
// latest value of each field winning, so a slow disk or a held lock file stalls nothing else.
class InfoUpdater {
 public:
  // None when the endpoint is empty or names no perch directory.
  static std::shared_ptr<InfoUpdater> for_endpoint(const std::string& endpoint,
                                                   const ThreadStarter& start);
  ~InfoUpdater();
  InfoUpdater(const InfoUpdater&) = delete;
  InfoUpdater& operator=(const InfoUpdater&) = delete;

  void post_driven_by(std::optional<std::string> by);
  void post_viewer_count(std::uint32_t count);
  void post_input_backpressure(bool on);
  const std::filesystem::path& dir() const;

  struct Core;

 private:
  explicit InfoUpdater(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// One item of a controller queue: an "output" frame with its chunk's seq, or another event.
struct ControllerFrame {
  FrameRef frame;
  std::optional<std::uint64_t> seq;
};

// What a forwarder writes last, once its queue is closed and drained: "viewer_evicted" for an
// evicted viewer, the session's "exit" for a subscriber still attached when the session ended.
// Both are set before the slot is released and read after the queue is found closed, so the
// queue's own lock orders them.
struct ForwarderEnd {
  std::atomic<bool> evicted{false};
  // Set when the connection subscribed again and a new slot took this one's place: the
  // forwarder ends without writing what is left in its queue (the new slot replays it).
  std::atomic<bool> superseded{false};
  FrameRef exit;
};

// What a controller's forwarder was handed and has not yet written out whole: its replay (one
// item, from the start) and every item queued for it. While any is, a chunk waits in the queue
// behind them; with none, the reader may write a chunk to the client itself, which then never
// overtakes one the forwarder still holds. The count changes only here:
// - queue() hands the forwarder an item: counted before the send, since the forwarder may finish
//   it at once, and counted back when the queue refuses it;
// - finished(n), on the forwarder's thread, once n items went out whole (the replay counts as
//   one), after it moved the resume seq, so a chunk the reader writes next finds the seq
//   current. Items of a batch cut short stay counted: nothing more is written to that client.
class UnfinishedItems {
 public:
  bool none() const { return count_.load() == 0; }
  platform::SendResult queue(platform::Sender<ControllerFrame>& to, ControllerFrame item,
                             bool wake) {
    count_.fetch_add(1);
    const auto sent = wake ? to.try_send(std::move(item)) : to.try_send_unwoken(std::move(item));
    if (sent != platform::SendResult::Ok) count_.fetch_sub(1);
    return sent;
  }
  void finished(std::size_t n) { count_.fetch_sub(n); }

 private:
  std::atomic<std::size_t> count_{1};  // the replay
};

struct ControllerSlot {
  platform::Sender<ControllerFrame> queue;
  std::optional<std::string> by;
  SteadyClock::time_point last_accepted;
  ClientWriterRef writer;
  platform::DetachedThread forwarder;
  std::uint64_t generation = 0;
  std::shared_ptr<ForwarderEnd> end;
  std::shared_ptr<UnfinishedItems> unfinished;
};

struct ViewerSlot {
  platform::Sender<FrameRef> queue;
  ClientWriterRef writer;
  std::shared_ptr<ForwarderEnd> end;
  platform::DetachedThread forwarder;
};

struct ReplayChunk {
  std::uint64_t seq = 0;
  FrameRef frame;
};

// What subscribers need from the broker.
struct SubscriberSettings {
  ClockFn clock;
  ThreadStarter start_thread;
  // The bound on every session's replay together; none leaves only each ring's own bound.
  std::shared_ptr<ReplayBudget> replay_budget = nullptr;
};

// What a replay chunk costs beside its frame's buffer: the ring's slot and the frame's shared
// ownership.
inline constexpr std::size_t REPLAY_CHUNK_OVERHEAD = 96;

// A session's mutable state. Every member function but drop_controller_if_current expects
// `mutex` to be held by the caller.
class SessionState : public std::enable_shared_from_this<SessionState> {
 public:
  SessionState(std::uint64_t session_id, std::size_t replay_capacity, std::string endpoint,
               std::uint16_t rows, std::uint16_t cols, std::shared_ptr<InfoUpdater> info,
               SubscriberSettings settings);
  ~SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  mutable std::mutex mutex;

  // The subscribe rules; a forwarder that cannot start is reported as an error text.
  std::expected<SubscribeOutcome, std::string> subscribe(const ClientWriterRef& writer,
                                                         std::uint64_t from_seq,
                                                         net::AttachIntent intent,
                                                         const std::optional<std::string>& by);
  // False when the forwarder thread could not start: nothing changes then, the controller in
  // place (if any) stays.
  bool attach_controller(const ClientWriterRef& writer, std::optional<std::string> by,
                         std::uint64_t from_seq);
  bool attach_viewer(const ClientWriterRef& writer, std::uint64_t from_seq);
  // Releases this client's controller slot and every viewer slot of it.
  void detach_client(const ClientWriterRef& writer);
  void detach_controller();
  // The controller's writer first, then every viewer's.
  std::vector<ClientWriterRef> subscriber_writers() const;

  // Records one output chunk and offers it; the controller generation to drop, if the
  // controller rule asks for it (see drop_controller_if_current). The subscribers' forwarders
  // are not woken for each chunk: the caller calls wake_subscribers when the output pauses, and
  // every OUTPUT_WAKE_BATCH chunks the forwarders are woken anyway, so each takes a batch per
  // wake-up instead of one chunk.
  std::optional<std::uint64_t> on_output(std::string_view bytes);
  // Wakes every forwarder left waiting by on_output.
  void wake_subscribers();
  // Stores the size and sends "size" to the viewers.
  void set_size(std::uint16_t rows, std::uint16_t cols);
  // Takes the lock itself: empties the controller slot only if `generation` is still current.
  void drop_controller_if_current(std::uint64_t generation);

  bool is_controller(const ClientWriterRef& writer) const;
  // From the moment the program's end is seen, every request naming the session answers as for
  // a session that is gone. Set under the lock; read with or without it.
  void mark_ended() { ended_.store(true); }
  bool ended() const { return ended_.load(); }
  // The session's last step: every subscriber still attached gets `exit` (when there is one)
  // after what its queue holds, and every slot is released. Later output reaches no one.
  void finish(const FrameRef& exit);
  SessionInfo info() const;
  void sync_driven_by();
  void sync_viewer_count();

  std::uint64_t session_id() const { return session_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::size_t viewer_count() const { return viewers_.size(); }
  // The seqs kept for replay, oldest first.
  std::vector<std::uint64_t> replay_seqs() const;
  std::uint64_t resume_seq() const { return resume_seq_->load(); }

  // The bytes the replay ring holds (frames' buffers and the chunks' own cost); read with or
  // without the lock.
  std::size_t replay_bytes_held() const { return replay_bytes_.load(std::memory_order_relaxed); }
  // The bytes of the frame buffers kept for the next frames; with or without the lock.
  std::size_t kept_bytes() const { return frame_buffers_->bytes(); }
  // Lets the kept frame buffers go (the output went quiet); with or without the lock.
  void release_kept() { frame_buffers_->clear(); }
  // For the replay budget: the oldest chunks go until the ring holds at most `bytes`, but the
  // newest chunk always stays. The bytes given up.
  std::size_t give_up_oldest(std::size_t bytes);
  bool replay_over_budget() const {
    return settings_.replay_budget && settings_.replay_budget->over();
  }
  const std::shared_ptr<ReplayBudget>& replay_budget() const { return settings_.replay_budget; }

 private:
  std::vector<ReplayChunk> replay_from(std::uint64_t from_seq) const;
  void offer_viewers(const FrameRef& frame, bool wake = true);
  // The steps of on_output: the chunk's frame is made, kept in the replay ring, and offered to
  // each subscriber.
  FrameRef encode_output(std::uint64_t seq, std::string_view bytes);
  void keep_output(std::uint64_t seq, const FrameRef& frame);
  std::optional<std::uint64_t> offer_output(std::uint64_t seq, FrameRef frame);
  // A short chunk for an idle controller, written from this thread: true when nothing is left
  // for the forwarder to do with it; `frame` becomes an item that stands for the chunk when the
  // client took part of it.
  bool write_output_directly(std::uint64_t seq, FrameRef& frame, SteadyClock::time_point now);
  // A controller slot whose forwarder runs, not yet installed (see attach_controller).
  std::optional<ControllerSlot> start_controller(const ClientWriterRef& writer,
                                                 std::optional<std::string> by,
                                                 std::uint64_t from_seq);
  void install_controller(ControllerSlot slot);

  std::optional<ControllerSlot> controller_;
  std::deque<ReplayChunk> replay_;
  std::string endpoint_;
  std::shared_ptr<std::atomic<std::uint64_t>> controller_generation_;
  std::map<std::uint64_t, ViewerSlot> viewers_;
  std::shared_ptr<std::atomic<std::uint64_t>> resume_seq_;
  std::uint64_t session_id_;
  std::uint64_t next_seq_ = 0;
  std::size_t replay_capacity_;
  std::uint64_t next_viewer_id_ = 0;
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::shared_ptr<InfoUpdater> info_;
  SubscriberSettings settings_;
  std::atomic<bool> ended_{false};
  // Chunks offered since the forwarders were last woken.
  std::size_t unwoken_chunks_ = 0;
  // The buffers of output frames whose last holder let go, for the next frames: the replay
  // ring's frames cycle through tens of megabytes, and fresh memory costs a page fault per page
  // on the thread that records every chunk.
  std::shared_ptr<KeptBuffers> frame_buffers_ = std::make_shared<KeptBuffers>(32);
  std::atomic<std::size_t> replay_bytes_{0};
  // Counted in the replay budget since its first chunk.
  bool enrolled_ = false;
};

// Called for every chunk, in reading order, from one thread at a time (the session's output
// stage: the reader's thread or the stage's own); on_pty_pause follows when the output pauses,
// and wakes the subscribers for what came before it.
void on_pty_output(const std::shared_ptr<SessionState>& state, std::string_view bytes);
void on_pty_pause(const std::shared_ptr<SessionState>& state);

// A row of the session table.
struct SessionEntry {
  std::string endpoint;
  std::shared_ptr<term::PtySession> pty;
  std::shared_ptr<InputInjector> injector;
  term::OutputReaderHandle output_reader;
  std::shared_ptr<SessionState> state;
  std::shared_ptr<KeyTranslator> translator;
};

// The broker's session table; the table's mutex is always taken before a session's.
struct SessionTable {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<SessionEntry>> rows;
  // Set at the daemon's end: no session is added from then on.
  bool closed = false;
};

// How long the exit waiter waits after the program's end for the output reader to hand on the
// last output, which then reaches every subscriber before "exit". (A process that left the
// session can keep the console open and writing for ever.)
inline constexpr std::chrono::milliseconds END_OF_OUTPUT_WAIT{1000};

// The exit waiter's body: waits for the program, marks the session ended and removes its row,
// lets the output reader and its stage deliver the rest (within `output_wait` together), then
// ends every subscriber with "exit".
void exit_waiter(std::shared_ptr<term::PtySession> pty, std::uint64_t session_id,
                 std::shared_ptr<SessionState> state, std::shared_ptr<SessionTable> table,
                 term::OutputReaderHandle output_reader, OutputStage::Watch output_stage,
                 std::chrono::milliseconds output_wait);

// Checks the strings of a spawn request that reach the program's start: NUL bytes anywhere, and
// environment names that are empty or hold "=". The text says what is wrong.
std::expected<void, std::string> check_spawn_strings(const SpawnReq& req);

}  // namespace qor::daemon
