// Key translation: the translator process beside a session's console, the JSON lines
// exchanged with it, and the raw input held back while a translation is under way.

#include "qor/daemon/broker/translation.hpp"
#include "qor/store/perch.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/text.hpp"
#include "qor/proto/json.hpp"

namespace qor::daemon {
namespace {

using platform::IoError;
using platform::IoResult;
using Clock = std::chrono::steady_clock;
using platform::ascii_lower;
using platform::trim_blanks;

constexpr std::string_view FAULT_TAIL = " — terminating binary, reverting to raw inject";

// Characters (not bytes) in valid UTF-8 text.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // In UTF-8 each byte after the first of a sequence has the form 10xxxxxx, so counting the others
  // counts characters: C3 A9 gives 1, since only C3 passes the test. The count means nothing for
  // invalid text.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// utf8_lossy copies valid text byte for byte and alters anything else, so equality is the test.
// Text that already holds U+FFFD is valid and passes.
bool valid_utf8(std::string_view s) {
  return utf8_lossy(s) == s;
}

// The machine's name for the translator; empty when it has none.
std::string node_name() {
  return store::machine_name().value_or(std::string());
}

}  // namespace

std::string encode_to_binary(const ToBinary& msg) {
  // Texts are made valid UTF-8 first: the line must be JSON whatever a variable held.
  json::Value j = json::Value::object();
  switch (msg.type) {
    case ToBinary::Type::Init:
      j["type"] = "init";
      j["endpoint_id"] = utf8_lossy(msg.endpoint_id);
      j["node"] = utf8_lossy(msg.node);
      break;
    case ToBinary::Type::Event:
      j["type"] = "event";
      j["envelope"] = utf8_lossy(msg.envelope);
      break;
    case ToBinary::Type::Input:
      j["type"] = "input";
      break;
  }
  // The line feed that ends the message is not part of the result; TranslatorProcess::send appends
  // it.
  return json::dump(j);
}

std::expected<KeyCmd, std::string> parse_key_cmd(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return std::unexpected(parsed.error().text());
  const json::Value& j = parsed->value;
  if (j.is_object()) {
    // The first field with the right type decides, in this order: {"key":"enter","text":"x"} is a
    // key, while {"key":1,"text":"x"} falls through to the text. The key's name is not checked
    // here but when it is typed, by key_bytes.
    if (auto it = j.find("key"); it != j.end() && it->is_string())
      return KeyCmd::key(it->get<std::string>());
    if (auto it = j.find("text"); it != j.end() && it->is_string())
      return KeyCmd::literal(it->get<std::string>());
    // Only non-negative integers that fit 64 bits are kept unsigned by the reader.
    if (auto it = j.find("delay_ms"); it != j.end() && it->is_number_unsigned())
      return KeyCmd::delay(it->get<std::uint64_t>());
    if (auto it = j.find("commit"); it != j.end() && it->is_boolean()) return KeyCmd::commit();
  }
  return std::unexpected(std::string(KEY_CMD_NO_SHAPE));
}

std::optional<char> ctrl_byte(std::string_view rest) {
  // NUL is a valid result here, which is why the function returns an optional: callers must test
  // for a value, not for a non-zero character.
  if (rest == "space") return '\0';
  if (rest.size() != 1) return std::nullopt;
  char c = rest[0];
  // Keeping the low five bits maps 'a' to 1, 'c' (0x63) to 3 and 'z' to 26. Capitals have no case
  // here and give nothing; key_bytes lowers the name before it calls.
  if (c >= 'a' && c <= 'z') return static_cast<char>(c & 0x1F);
  switch (c) {
    case '@':
      return '\x00';
    case '[':
      return '\x1b';
    case '\\':
      return '\x1c';
    case ']':
      return '\x1d';
    case '^':
      return '\x1e';
    case '_':
      return '\x1f';
    case '?':
      return '\x7f';
    default:
      return std::nullopt;
  }
}

std::optional<std::string> key_bytes(std::string_view name) {
  static const struct {
    std::initializer_list<std::string_view> names;
    std::string_view bytes;
  } table[] = {
      {{"enter", "return", "cr"}, "\r"},
      {{"newline", "lf"}, "\n"},
      {{"tab"}, "\t"},
      {{"esc", "escape"}, "\x1b"},
      {{"backspace", "bs"}, "\x7f"},
      {{"space"}, " "},
      {{"up"}, "\x1b[A"},
      {{"down"}, "\x1b[B"},
      {{"right"}, "\x1b[C"},
      {{"left"}, "\x1b[D"},
      {{"home"}, "\x1b[H"},
      {{"end"}, "\x1b[F"},
      {{"pageup", "pgup"}, "\x1b[5~"},
      {{"pagedown", "pgdn"}, "\x1b[6~"},
      {{"delete", "del"}, "\x1b[3~"},
      {{"insert", "ins"}, "\x1b[2~"},
  };
  std::string_view trimmed = trim_blanks(name);
  std::string lower = ascii_lower(trimmed);
  for (const auto& row : table)
    for (auto n : row.names)
      if (lower == n) return std::string(row.bytes);
  // A name with one of these prefixes is settled here: if the rest has no control byte, as in
  // "ctrl+1", the lookup ends with nothing instead of trying the name as a plain character.
  for (std::string_view prefix : {"ctrl+", "c-"}) {
    if (!lower.starts_with(prefix)) continue;
    auto b = ctrl_byte(std::string_view(lower).substr(prefix.size()));
    if (!b) return std::nullopt;
    // Built by count, not from a C string, so that "ctrl+space" gives a string of one NUL byte and
    // not an empty one.
    return std::string(1, *b);
  }
  // Taken from the trimmed name and not the lowered one, so "A" types a capital. One character may
  // be several bytes, and all of them are returned.
  if (utf8_length(trimmed) == 1) return std::string(trimmed);
  return std::nullopt;
}

std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A length left at 0 marks a byte that cannot begin a sequence: 80 to C1, or F5 to FF. The
    // narrowed range for the second byte shuts out overlong forms (after E0 and F0), surrogates
    // (after ED) and values past U+10FFFF (after F4).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    // The longest valid prefix of a sequence becomes one replacement character.
    std::size_t good = 1;
    // Stops at the first byte that does not fit and leaves it to be read on its own. E2 82 41
    // gives good == 2, so one replacement character, and then 'A' survives. ED A0 80 fails at
    // once, and its three bytes become three replacements.
    while (good < len && i + good < in.size()) {
      unsigned char c = byte(i + good);
      unsigned char l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
      ++good;
    }
    if (good == len) {
      out.append(in.substr(i, len));
    } else {
      out.append(REPLACEMENT);
    }
    // At least 1, so the loop moves on whatever the input holds.
    i += good;
  }
  return out;
}

// Read from the environment at each call, and so once per event by the typing loop. A variable
// that is unset or does not parse leaves the default.
std::chrono::milliseconds inject_commit_deadline() {
  auto raw = platform::env_var("QOR_INJECT_COMMIT_DEADLINE_MS");
  std::uint64_t ms = DEFAULT_INJECT_COMMIT_DEADLINE_MS;
  if (raw)
    if (auto v = platform::parse_unsigned_setting(*raw)) ms = *v;
  // Far beyond any real deadline, and safe to add to a clock reading.
  constexpr std::uint64_t CAP = 1000ull * 60 * 60 * 24 * 365 * 100;
  // The cap is about 3.15e12 ms, which is 3.15e18 ns and still fits a signed 64-bit count of
  // nanoseconds (about 9.22e18). Bounding first also keeps the cast from turning negative.
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms > CAP ? CAP : ms));
}

// ---- the translator process ----

platform::IoResult<std::shared_ptr<TranslatorProcess>> TranslatorProcess::spawn(
    const std::string& program, platform::Sender<KeyCmd> cmds) {
  // Its input is a socket rather than a pipe so that writing to a program that has gone away is
  // an error (MSG_NOSIGNAL), never a SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return platform::io_fail(IoError::from_errno(errno, "create translator input"));
  // Both ends are owned from here on, so each early return below closes them. The two shutdowns
  // make the pair one-way, as a pipe would be.
  platform::UniqueFd ours(sv[0]), theirs(sv[1]);
  ::shutdown(ours.get(), SHUT_RD);
  ::shutdown(theirs.get(), SHUT_WR);
  auto out = platform::make_pipe();
  if (!out) return platform::io_fail(out.error());

  platform::ProcessSpec spec;
  spec.program = platform::find_in_path(program);
  spec.stdin_fd = theirs.get();
  spec.stdout_fd = out->write.get();
  auto child = platform::spawn_process(spec);
  if (!child) return platform::io_fail(child.error());
  // The parent must drop its copies of the child's ends. With the write end still open here, the
  // reading thread would not see end of file when the program exits; with the socket's other end
  // open, writing to a dead program would not fail.
  theirs.reset();
  out->write.reset();

  std::shared_ptr<TranslatorProcess> p(new TranslatorProcess());
  p->pid_ = child->pid();
  p->stdin_ = std::move(ours);
  p->child_.emplace(std::move(*child));
  // The reading thread owns the pipe's end and shares the answering flag, but holds no reference
  // to the process object, so it does not keep that object alive.
  auto read_end = std::make_shared<platform::UniqueFd>(std::move(out->read));
  p->stdout_thread_ = platform::start_detached(
      [read_end, cmds = std::move(cmds), answering = p->answering_]() mutable {
        translator_stdout_loop(read_end->get(), cmds, answering.get());
      });
  return p;
}

platform::IoResult<void> TranslatorProcess::send(const ToBinary& msg) {
  std::string line = encode_to_binary(msg);
  line.push_back('\n');
  // Events and input notices may come from different threads; the lock is held for the whole line
  // so that two messages never mix.
  std::lock_guard lock(stdin_mutex_);
  // After stop() has closed the input, sending does nothing and reports success.
  if (!stdin_) return {};
  const char* p = line.data();
  std::size_t left = line.size();
  // One limit for the whole line: a program that takes a few bytes at a time does not renew it.
  const auto give_up_at = Clock::now() + TRANSLATOR_WRITE_TIMEOUT;
  while (left > 0) {
    ssize_t n = ::send(stdin_.get(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A program that does not read must not hold this lock (and with it every input notice
      // and the session's typing) for ever.
      auto left_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up_at - Clock::now());
      if (left_ms.count() <= 0)
        return platform::io_fail(
            IoError::make(platform::IoKind::TimedOut, "translator does not read its input"));
      // The result of the poll is not needed: the next send either makes progress, reports the
      // error, or finds the socket still full and checks the time again.
      pollfd pfd{stdin_.get(), POLLOUT, 0};
      ::poll(&pfd, 1, static_cast<int>(left_ms.count()));
      continue;
    }
    // A send that returns 0 sets no errno, so EPIPE stands in for it.
    return platform::io_fail(IoError::from_errno(n < 0 ? errno : EPIPE));
  }
  return {};
}

void TranslatorProcess::stop() {
  {
    // Closing the input first lets a program that reads to end of file exit by itself. This lock
    // is released before the wait below, so a send() in the meantime returns at once instead of
    // waiting for the child.
    std::lock_guard lock(stdin_mutex_);
    stdin_.reset();
  }
  std::lock_guard lock(child_mutex_);
  // An earlier stop() has already reaped the child, so calling again is harmless.
  if (!child_) return;
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  while (true) {
    auto done = child_->try_wait();
    // When the state cannot be read, waiting longer is no use: go straight to the kill.
    if (!done) break;
    if (*done) {
      child_.reset();
      return;
    }
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The wait after the kill reaps the child, which would otherwise stay behind as a zombie.
  child_->killer().kill();
  (void)child_->wait();
  child_.reset();
}

void translator_stdout_loop(int fd, platform::Sender<KeyCmd>& cmds,
                            const std::atomic<bool>* answering) {
  std::string pending;
  bool overlong = false;  // inside a line that passed the limit: skip to its end
  bool flooding = false;
  char buf[4096];
  // Gives false when the thread should end.
  auto handle_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Text that is not UTF-8 ends the reading altogether, while a line that is merely no command
    // is reported and skipped.
    if (!valid_utf8(line)) return false;
    std::string_view t = trim_blanks(line);
    if (t.empty()) return true;
    auto cmd = parse_key_cmd(t);
    if (!cmd) {
      platform::diag("TRANSLATION_BIN_BAD_LINE", cmd.error() + ": " + std::string(t));
      return true;
    }
    // The flag is read again on each turn, so a command that began waiting during an answer is
    // dropped, not waited for, once that answer is over and the queue is still full.
    while (true) {
      // Back pressure while an answer is typed: nothing of it may be lost.
      const bool wait = answering != nullptr && answering->load();
      switch (cmds.send_for(*cmd, wait ? Clock::duration(KEY_CMD_ROOM_WAIT) : Clock::duration{})) {
        case platform::SendResult::Ok:
          flooding = false;
          return true;
        case platform::SendResult::Full:
          if (wait) continue;
          // Reported once per run of dropped commands; the next one accepted arms the report
          // again.
          if (!flooding)
            platform::diag("TRANSLATION_BIN_FLOOD",
                           "translator commands are not being taken; dropping the excess");
          flooding = true;
          return true;
        case platform::SendResult::Closed:
          return false;
      }
      return false;
    }
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view data(buf, static_cast<std::size_t>(n));
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!overlong) pending.append(piece);
      if (nl == std::string_view::npos) {
        // Checked only when a read ends inside a line, after its piece was added. A line that does
        // end may therefore pass the limit by up to 4095 bytes, the most one read can add before
        // the line feed.
        if (!overlong && pending.size() > TRANSLATOR_MAX_LINE) {
          platform::diag("TRANSLATION_BIN_BAD_LINE",
                         fmt::format("line longer than {} bytes", TRANSLATOR_MAX_LINE));
          pending.clear();
          overlong = true;
        }
        break;
      }
      data.remove_prefix(nl + 1);
      if (overlong) {
        overlong = false;
        continue;
      }
      bool go_on = handle_line(pending);
      pending.clear();
      if (!go_on) return;
    }
  }
  // The last line counts even without a line feed, so a program may exit right after printing it.
  if (!overlong && !pending.empty()) (void)handle_line(pending);
}

// ---- held input and the typing thread ----

void HeldInput::begin() {
  std::lock_guard lock(mutex_);
  active_ = true;
  bytes_.clear();
}

// Holding ends only when a call finds nothing left, under the same lock that hold_if_active takes.
// If "ab" is taken and "c" arrives while it is being typed, "c" is held and comes with the next
// call; the call after that returns empty and opens the direct way.
std::string HeldInput::take() {
  std::lock_guard lock(mutex_);
  if (bytes_.empty()) active_ = false;
  return std::exchange(bytes_, {});
}

// True means the bytes are now kept here and the caller must not push them as well.
bool HeldInput::hold_if_active(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (!active_) return false;
  bytes_.append(bytes);
  return true;
}

bool HeldInput::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

void HeldInput::take_over(platform::Receiver<std::string>& events, std::atomic<bool>& fault) {
  // Under this lock no input can slip in between: whatever is delivered from now on is held
  // after the inputs the translator had accepted.
  std::lock_guard lock(mutex_);
  // Unlike begin(), this keeps what is already held: those bytes came during the answer and go
  // ahead of the queued events.
  active_ = true;
  fault.store(true);
  // Closed before it is drained, so nothing can be queued behind the last try_recv. A sender
  // refused from now on falls back to deliver_input, which waits for this lock and then appends
  // after the drained events.
  events.close();
  while (auto pending = events.try_recv()) bytes_.append(*pending);
}

// Must follow begin() or take_over(). The pushes run outside the holder's lock, so new input can
// still be held meanwhile, and the loop goes on until take() has ended the holding.
void flush_held_input(HeldInput& held, InputInjector& injector) {
  while (true) {
    std::string bytes = held.take();
    if (bytes.empty()) return;
    (void)injector.try_push(std::move(bytes));
  }
}

void translation_fault(std::atomic<bool>& fault, TranslatorProcess& process,
                       std::string_view reason) {
  // Set before the stop, which can take half a second or more, so that whoever checks the flag
  // meanwhile no longer counts on the translator.
  fault.store(true);
  platform::diag("TRANSLATION_FAULT", std::string(reason) + std::string(FAULT_TAIL));
  process.stop();
}

void translation_injector_loop(platform::Receiver<std::string>& events,
                               platform::Receiver<KeyCmd>& cmds,
                               std::shared_ptr<InputInjector> injector,
                               std::shared_ptr<TranslatorProcess> process,
                               std::shared_ptr<HeldInput> held,
                               std::shared_ptr<std::atomic<bool>> fault) {
  // Endpoint inputs already accepted for the translator are typed raw, in order, rather than
  // lost, after the input held during the answer and before any input that comes later.
  auto give_up = [&](std::string_view reason) {
    // The order matters: the reader stops waiting for room, the accepted events join the held
    // input, everything is typed, and only then is the process stopped, so typing does not wait
    // for it to exit.
    process->set_answering(false);
    held->take_over(events, *fault);
    flush_held_input(*held, *injector);
    translation_fault(*fault, *process, reason);
  };
  while (true) {
    auto event = events.recv();
    if (!event) {
      process->stop();
      return;
    }
    // Answers that arrived outside an event are never typed.
    while (cmds.try_recv()) {
    }
    // Holding starts before the event is sent, so nothing typed meanwhile can land in the middle
    // of the answer. Old commands are discarded before the send because any that come after it may
    // belong to this answer.
    held->begin();
    process->set_answering(true);
    if (!process->send(ToBinary::event(utf8_lossy(*event)))) {
      give_up("stdin write failed");
      return;
    }
    // Counted from the end of the send and shared by the whole answer, its delays included; a new
    // command does not extend it.
    const auto deadline = Clock::now() + inject_commit_deadline();
    bool committed = false;
    while (!committed) {
      auto now = Clock::now();
      if (now >= deadline) break;
      std::optional<KeyCmd> cmd;
      // A timeout and a closed channel end the answer alike: without a commit, both lead to
      // give_up.
      if (cmds.recv_for(deadline - now, cmd) != platform::RecvStatus::Ok) break;
      switch (cmd->kind) {
        case KeyCmd::Kind::Key:
          // A name that key_bytes does not know types nothing, and the answer goes on.
          if (auto bytes = key_bytes(cmd->text)) (void)injector->try_push(std::move(*bytes));
          break;
        case KeyCmd::Kind::Text:
          (void)injector->try_push(std::move(cmd->text));
          break;
        case KeyCmd::Kind::Delay: {
          // A delay is cut to the time left. With 300 ms to go, a delay of 1000 sleeps 300; the
          // loop then finds the deadline passed and gives up, even if a commit is already queued.
          auto left = deadline - Clock::now();
          auto want = std::chrono::milliseconds(
              cmd->delay_ms > static_cast<std::uint64_t>(INT64_MAX / 2) ? INT64_MAX / 2
                                                                        : cmd->delay_ms);
          if (left > Clock::duration::zero())
            std::this_thread::sleep_for(std::min<Clock::duration>(want, left));
          break;
        }
        case KeyCmd::Kind::Commit:
          committed = true;
          break;
      }
    }
    process->set_answering(false);
    if (!committed) {
      give_up("no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
    // The answer is complete, so the input held during it follows, and then input goes directly to
    // the injector again.
    flush_held_input(*held, *injector);
  }
}

std::shared_ptr<KeyTranslator> setup_translation(const std::string& endpoint,
                                                 std::shared_ptr<InputInjector> injector,
                                                 const std::string& program) {
  auto [cmd_tx, cmd_rx] = platform::make_channel<KeyCmd>(KEY_CMD_QUEUE_DEPTH);
  auto process = TranslatorProcess::spawn(program, std::move(cmd_tx));
  if (!process) {
    platform::diag("TRANSLATION_SPAWN_FAILED:" + program,
                   process.error().message() + " — degrading to raw inject");
    // A null translator is a normal state: the delivery functions below test for it and send input
    // raw.
    return nullptr;
  }
  (void)(*process)->send(ToBinary::init(endpoint, node_name()));

  // The init message was sent before this channel and the typing thread exist, so no event can
  // reach the program ahead of it.
  auto [event_tx, event_rx] = platform::make_channel<std::string>(platform::UNBOUNDED);
  auto t = std::make_shared<KeyTranslator>();
  t->events = std::move(event_tx);
  t->held = std::make_shared<HeldInput>();
  t->process = *process;
  t->fault = std::make_shared<std::atomic<bool>>(false);
  auto events = std::make_shared<platform::Receiver<std::string>>(std::move(event_rx));
  auto cmds = std::make_shared<platform::Receiver<KeyCmd>>(std::move(cmd_rx));
  // The thread shares the holder, the process and the fault flag, but not the KeyTranslator, so it
  // does not keep the sending end of its own event channel alive.
  t->injector_thread =
      platform::start_detached([events, cmds, injector = std::move(injector), process = *process,
                                held = t->held, fault = t->fault]() mutable {
        translation_injector_loop(*events, *cmds, std::move(injector), std::move(process),
                                  std::move(held), std::move(fault));
      });
  return t;
}

void send_input_notice(KeyTranslator* translator) {
  if (translator != nullptr && translator->in_service())
    (void)translator->process->send(ToBinary::input());
}

PushResult deliver_input(KeyTranslator* translator, InputInjector& injector, std::string bytes) {
  // Held bytes are reported as accepted, though they reach the injector only when flush_held_input
  // runs.
  if (translator != nullptr && translator->held->hold_if_active(bytes)) return {};
  return injector.try_push(std::move(bytes));
}

PushResult deliver_raw_input(KeyTranslator* translator, InputInjector& injector,
                             std::string bytes) {
  // The notice only tells the translator that input happened; it carries none of the bytes, which
  // go to the console untranslated.
  send_input_notice(translator);
  return deliver_input(translator, injector, std::move(bytes));
}

EndpointDelivery deliver_endpoint_input(KeyTranslator* translator, InputInjector& injector,
                                        std::string bytes) {
  if (translator != nullptr && translator->in_service()) {
    // The channel is unbounded: the send fails only once it is closed, and then the bytes are
    // handed back untouched.
    std::string copy = bytes;
    // Success means queued for the translator, not typed. The translator may be given up between
    // the test above and this send; the closed channel then refuses, and the original bytes take
    // the raw way.
    if (translator->events.try_send(std::move(copy)) == platform::SendResult::Ok)
      return {EndpointPath::Translated, {}};
  }
  // Holding is active outside an answer only while a given-up translator's accepted inputs are
  // re-queued; bytes arriving then wait behind those.
  return {EndpointPath::Raw, deliver_input(translator, injector, std::move(bytes))};
}

}  // namespace qor::daemon
