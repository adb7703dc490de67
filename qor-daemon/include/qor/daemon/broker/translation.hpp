// Key translation: a session may name a translator program that we run beside its console and
// talk to in JSON lines. It gets the session's endpoint inputs as events and answers with keys,
// text, pauses and a commit, which a thread of the session types through the input injector.
// Raw input that arrives meanwhile is held back and queued right after the answer; a translator
// that cannot be written to or does not commit in time is given up for the rest of the session.

#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qor/daemon/broker/injector.hpp"
#include "qor/platform/channel.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/io_error.hpp"
#include "qor/platform/process.hpp"

namespace qor::daemon {

// A message to the translator, one JSON object per line, the tag "type" first.
struct ToBinary {
  enum class Type { Init, Event, Input };
  Type type = Type::Input;
  std::string endpoint_id;  // init
  std::string node;         // init
  std::string envelope;     // event

  static ToBinary init(std::string endpoint_id, std::string node) {
    return {Type::Init, std::move(endpoint_id), std::move(node), {}};
  }
  static ToBinary event(std::string text) { return {Type::Event, {}, {}, std::move(text)}; }
  static ToBinary input() { return {}; }
};

// The compact JSON text of a message, without the line end.
std::string encode_to_binary(const ToBinary& msg);

// One line of the translator's answer.
struct KeyCmd {
  enum class Kind { Key, Text, Delay, Commit };
  Kind kind = Kind::Commit;
  std::string text;  // the key name (Key) or the literal text (Text)
  std::uint64_t delay_ms = 0;

  static KeyCmd key(std::string name) { return {Kind::Key, std::move(name), 0}; }
  static KeyCmd literal(std::string t) { return {Kind::Text, std::move(t), 0}; }
  static KeyCmd delay(std::uint64_t ms) { return {Kind::Delay, {}, ms}; }
  static KeyCmd commit() { return {Kind::Commit, {}, 0}; }
  bool operator==(const KeyCmd&) const = default;
};

inline constexpr std::string_view KEY_CMD_NO_SHAPE =
    "data did not match any variant of untagged enum KeyCmd";

// Reads one line as a KeyCmd: the first of key, text, delay_ms, commit present with the right
// type wins; other members are ignored. The error is the reader's text.
std::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line);

// The bytes a key name types, or nullopt for an unknown name.
std::optional<std::string> key_bytes(std::string_view name);
// The control byte for what follows "ctrl+" or "c-".
std::optional<char> ctrl_byte(std::string_view rest);

// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline constexpr std::uint64_t DEFAULT_INJECT_COMMIT_DEADLINE_MS = 5000;
// QOR_INJECT_COMMIT_DEADLINE_MS, or 5000 when unset or not a number; 0 is used as it is.
std::chrono::milliseconds inject_commit_deadline();

// How many commands may wait between the translator's output and the typing thread. During an
// answer the output reader waits for room, so an answer of any length is typed whole; between
// answers a flood beyond this is dropped (it would be discarded at the next event anyway).
inline constexpr std::size_t KEY_CMD_QUEUE_DEPTH = 4096;
// How long one line may wait for a translator that does not read its input.
inline constexpr std::chrono::milliseconds TRANSLATOR_WRITE_TIMEOUT{5000};
// A longer output line is refused as a bad line rather than buffered without end.
inline constexpr std::size_t TRANSLATOR_MAX_LINE = 1 << 20;

// One running translator program.
class TranslatorProcess {
 public:
  // Starts the program (no arguments, our working directory and environment, standard error
  // shared with ours) and the thread that turns its output lines into `cmds`.
  static platform::IoResult<std::shared_ptr<TranslatorProcess>> spawn(
      const std::string& program, platform::Sender<KeyCmd> cmds);

  TranslatorProcess(const TranslatorProcess&) = delete;
  TranslatorProcess& operator=(const TranslatorProcess&) = delete;
  ~TranslatorProcess() { stop(); }

  // Writes the message as one whole line; a stopped translator is written nothing (success).
  platform::IoResult<void> send(const ToBinary& msg);
  // Closes the program's input, gives it 500 ms to end, then kills it; reaps it either way.
  void stop();
  // Tells the output reader whether an answer is being typed: while one is, it waits for room
  // in a full command queue instead of dropping commands.
  void set_answering(bool on) { answering_->store(on); }
  pid_t pid() const { return pid_; }
  const platform::DetachedThread& stdout_thread() const { return stdout_thread_; }

 private:
  TranslatorProcess() = default;

  pid_t pid_ = -1;
  std::mutex stdin_mutex_;
  platform::UniqueFd stdin_;
  std::mutex child_mutex_;
  std::optional<platform::ChildProcess> child_;
  platform::DetachedThread stdout_thread_;
  std::shared_ptr<std::atomic<bool>> answering_ = std::make_shared<std::atomic<bool>>(false);
};

// How long the output reader waits for room at a time before it looks again whether the answer
// is still being typed.
inline constexpr std::chrono::milliseconds KEY_CMD_ROOM_WAIT{50};

// The stdout thread's body: one KeyCmd per line until the output ends, fails, or is not UTF-8.
// While `answering` is set it waits for room in a full queue; otherwise (and without a flag) a
// command that does not fit is dropped, with one "TRANSLATION_BIN_FLOOD" line per flood.
void translator_stdout_loop(int fd, platform::Sender<KeyCmd>& cmds,
                            const std::atomic<bool>* answering = nullptr);

// Raw input held back while a translated answer is being typed.
class HeldInput {
 public:
  // An answer starts: hold from now on, nothing held yet.
  void begin();
  // All held bytes; when none are held, holding ends (active becomes false) and nothing is given.
  std::string take();
  // Holds the bytes when an answer is being typed; false leaves them to the caller.
  bool hold_if_active(std::string_view bytes);
  bool active() const;
  // Gives the translator up in one step against every holder: sets the fault flag, shuts the
  // event channel and holds the endpoint inputs it still had, ahead of anything held later.
  // Holding goes on until the flush that follows.
  void take_over(platform::Receiver<std::string>& events, std::atomic<bool>& fault);

 private:
  mutable std::mutex mutex_;
  std::string bytes_;
  bool active_ = false;
};

// A session's key translator, kept in the session's entry. Releasing it closes the event channel,
// upon which the typing thread stops the program and ends.
struct KeyTranslator {
  // Endpoint inputs, as the bytes they came as (typed raw if the translator is given up).
  platform::Sender<std::string> events;
  std::shared_ptr<HeldInput> held;
  std::shared_ptr<TranslatorProcess> process;
  std::shared_ptr<std::atomic<bool>> fault;
  platform::DetachedThread injector_thread;

  bool in_service() const { return !fault->load(); }
};

// Starts the translator for a session; nullptr (after a "TRANSLATION_SPAWN_FAILED:" line) when
// the program cannot be started, and the session then runs without one.
std::shared_ptr<KeyTranslator> setup_translation(const std::string& endpoint,
                                                 std::shared_ptr<InputInjector> injector,
                                                 const std::string& program);

// Moves every held byte into the queue and ends holding, so held input follows the answer and
// precedes any raw input that arrives after holding ended.
void flush_held_input(HeldInput& held, InputInjector& injector);

// Gives the translator up: sets the flag, prints the "TRANSLATION_FAULT: " line, stops it.
void translation_fault(std::atomic<bool>& fault, TranslatorProcess& process,
                       std::string_view reason);

// The typing thread's body.
void translation_injector_loop(platform::Receiver<std::string>& events,
                               platform::Receiver<KeyCmd>& cmds,
                               std::shared_ptr<InputInjector> injector,
                               std::shared_ptr<TranslatorProcess> process,
                               std::shared_ptr<HeldInput> held,
                               std::shared_ptr<std::atomic<bool>> fault);

// Tells a translator in service that raw input arrived (the "input" notice); a failed write is
// ignored. Sent for every "input" request, whether or not its bytes are delivered.
void send_input_notice(KeyTranslator* translator);

// Hands raw input to the session: held while an answer is being typed, else queued. Refused
// only when the queue refuses the bytes.
PushResult deliver_input(KeyTranslator* translator, InputInjector& injector, std::string bytes);

// Raw input without an operation id: the notice, then the bytes delivered.
PushResult deliver_raw_input(KeyTranslator* translator, InputInjector& injector, std::string bytes);

// Which way an endpoint input went: to the translator as an event, or into the queue as it is.
enum class EndpointPath { Translated, Raw };

struct EndpointDelivery {
  EndpointPath path = EndpointPath::Raw;
  PushResult pushed;  // refused only on the raw path
  // True when the bytes were handed on (to the translator, held, or queued).
  bool delivered() const { return pushed.has_value(); }
  // The same, for callers that only ask whether the bytes were delivered.
  operator bool() const { return delivered(); }  // NOLINT: implicit on purpose
};

// An endpoint input: the translator in service gets it as an event; otherwise, or when the event
// channel is closed, the bytes go raw (held behind the inputs of a translator being given up).
EndpointDelivery deliver_endpoint_input(KeyTranslator* translator, InputInjector& injector,
                                        std::string bytes);

}  // namespace qor::daemon
