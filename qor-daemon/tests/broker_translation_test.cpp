#include "qor/daemon/broker/translation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor/platform/children.hpp"
#include "qor/platform/diag.hpp"
#include "qor/term/reader.hpp"
#include "qor/testing/collector.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/wait.hpp"

namespace qor::daemon {
namespace {

using qor::testing::OutputCollector;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;
using namespace std::chrono_literals;

TEST(KeyBytes, names_controls_and_single_characters) {
  const struct {
    const char* name;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Enter", "\r"},
      {"  enter ", "\r"},
      {"CR", "\r"},
      {"lf", "\n"},
      {"tab", "\t"},
      {"Escape", "\x1b"},
      {"bs", "\x7f"},
      {"space", " "},
      {"up", "\x1b[A"},
      {"LEFT", "\x1b[D"},
      {"end", "\x1b[F"},
      {"pgup", "\x1b[5~"},
      {"pagedown", "\x1b[6~"},
      {"del", "\x1b[3~"},
      {"ins", "\x1b[2~"},
      {"Ctrl+C", "\x03"},
      {"c-c", "\x03"},
      {"ctrl+C", "\x03"},
      {"ctrl+[", "\x1b"},
      {"ctrl+space", std::string(1, '\0')},
      {"ctrl+?", "\x7f"},
      {"ctrl+@", std::string(1, '\0')},
      {"ctrl+z", "\x1a"},
      {"ctrl+", std::nullopt},
      {"ctrl+ab", std::nullopt},
      {"ctrl+1", std::nullopt},
      {"c-", std::nullopt},
      {"x", "x"},
      {"X", "X"},
      {"c", "c"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"F1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_bytes(c.name), c.bytes) << "[" << c.name << "]";
}

TEST(KeyCmdLine, shapes_are_tried_in_order_and_anything_else_is_refused) {
  const struct {
    const char* line;
    std::optional<KeyCmd> cmd;
  } cases[] = {
      {R"({"key":"enter"})", KeyCmd::key("enter")},
      {R"({"key":"enter","text":"x"})", KeyCmd::key("enter")},
      {R"({"key":5,"text":"x"})", KeyCmd::literal("x")},
      {R"({"text":""})", KeyCmd::literal("")},
      {R"({"delay_ms":250})", KeyCmd::delay(250)},
      {R"({"delay_ms":18446744073709551615})", KeyCmd::delay(18446744073709551615ull)},
      {R"({"commit":false})", KeyCmd::commit()},
      {R"({"delay_ms":-1})", std::nullopt},
      {R"({"delay_ms":1.0})", std::nullopt},
      {R"({"delay_ms":18446744073709551616})", std::nullopt},
      {R"({"commit":"yes"})", std::nullopt},
      {R"(["enter"])", std::nullopt},
      {R"("enter")", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_key_cmd(c.line);
    if (c.cmd) {
      ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error();
      EXPECT_EQ(*r, *c.cmd) << c.line;
    } else {
      ASSERT_FALSE(r.has_value()) << c.line;
      EXPECT_EQ(r.error(), KEY_CMD_NO_SHAPE) << c.line;
    }
  }
  // A syntax error carries the reader's own words, not the shape text.
  auto bad = parse_key_cmd("{nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error(), KEY_CMD_NO_SHAPE);
  EXPECT_FALSE(bad.error().empty());
}

TEST(ToBinaryLine, messages_are_compact_json_with_the_tag_first) {
  EXPECT_EQ(encode_to_binary(ToBinary::init("e1", "m1")),
            R"({"type":"init","endpoint_id":"e1","node":"m1"})");
  EXPECT_EQ(encode_to_binary(ToBinary::event("hi")), R"({"type":"event","envelope":"hi"})");
  EXPECT_EQ(encode_to_binary(ToBinary::input()), R"({"type":"input"})");
  EXPECT_EQ(encode_to_binary(ToBinary::event("a\"b\\c\n\x01\xC3\xA9")),
            "{\"type\":\"event\",\"envelope\":\"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"}");
}

TEST(Utf8Lossy, each_maximal_invalid_run_becomes_one_replacement) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // truncated three-byte sequence
      {"\xE2\x82"
       "x",
       R + "x"},
      {"\xED\xA0\x80", R + R + R},  // surrogate: no valid prefix past the lead
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(CommitDeadline, setting_parses_strictly_and_keeps_zero) {
  const struct {
    std::optional<std::string> value;
    long long ms;
  } cases[] = {{std::nullopt, 5000}, {"0", 0},     {"+250", 250}, {"250", 250},
               {" 250", 5000},       {"-1", 5000}, {"x", 5000}};
  for (const auto& c : cases) {
    ScopedEnv env("QOR_INJECT_COMMIT_DEADLINE_MS", c.value);
    EXPECT_EQ(inject_commit_deadline().count(), c.ms) << (c.value ? *c.value : "unset");
  }
}

TEST(HeldInputState, holds_only_while_active_and_ends_only_when_empty) {
  HeldInput h;
  EXPECT_FALSE(h.hold_if_active("a"));
  h.begin();
  EXPECT_TRUE(h.hold_if_active("a"));
  EXPECT_TRUE(h.hold_if_active("b"));
  EXPECT_EQ(h.take(), "ab");
  EXPECT_TRUE(h.active()) << "bytes were taken, so holding goes on";
  EXPECT_EQ(h.take(), "");
  EXPECT_FALSE(h.active());
  EXPECT_FALSE(h.hold_if_active("c"));
}

// Diagnostic lines of one test, kept alive for any thread still printing after it.
class DiagCapture {
 public:
  DiagCapture() {
    prev_ =
        platform::set_diag_sink([lines = lines_](const std::string& l) { lines->add(l + "\n"); });
  }
  ~DiagCapture() { platform::set_diag_sink(prev_); }
  OutputCollector& lines() { return *lines_; }

 private:
  std::shared_ptr<OutputCollector> lines_ = OutputCollector::make();
  platform::DiagSink prev_;
};

// The translator's output read from a file as from its pipe; gives the commands it queued.
std::vector<KeyCmd> read_translator_output(const std::string& bytes) {
  TempDir dir;
  const auto path = dir / "out";
  std::ofstream(path, std::ios::binary) << bytes;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto [tx, rx] = platform::make_channel<KeyCmd>(16);
  translator_stdout_loop(fd.get(), tx);
  std::vector<KeyCmd> out;
  while (auto c = rx.try_recv()) out.push_back(std::move(*c));
  return out;
}

TEST(TranslatorOutput, megabyte_lines_are_bounded_and_invalid_utf8_ends_the_reading) {
  DiagCapture diag;
  // A text command filling the line limit exactly is read whole.
  const std::string frame = R"({"text":""})";
  const std::string fill(TRANSLATOR_MAX_LINE - frame.size(), 'Q');
  auto at_limit = read_translator_output(R"({"text":")" + fill + "\"}\n" + R"({"commit":true})");
  ASSERT_EQ(at_limit.size(), 2u);
  EXPECT_EQ(at_limit[0], KeyCmd::literal(fill));
  EXPECT_EQ(at_limit[1], KeyCmd::commit());
  EXPECT_EQ(diag.lines().count("TRANSLATION_BIN_BAD_LINE"), 0u) << diag.lines().data();

  // Two megabytes in one line are refused with one marker; the next line still reads.
  auto over = read_translator_output(R"({"text":")" + std::string(2 << 20, 'Q') + "\"}\n" +
                                     R"({"key":"enter"})" + "\n");
  EXPECT_EQ(over, std::vector<KeyCmd>{KeyCmd::key("enter")});
  EXPECT_EQ(diag.lines().count("TRANSLATION_BIN_BAD_LINE: line longer than 1048576 bytes"), 1u)
      << diag.lines().data();

  // Output that is not UTF-8 is not a translator speaking our lines: reading stops there.
  auto bad =
      read_translator_output("{\"key\":\"up\"}\n{\"text\":\"\xC3\x28\"}\n{\"key\":\"down\"}\n");
  EXPECT_EQ(bad, std::vector<KeyCmd>{KeyCmd::key("up")});
}

// A session whose program prints exactly the input it is typed, with its injector, and a
// directory for translator scripts.
class TranslationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = term::PtySession::spawn(
        {"/bin/sh", {"-c", "stty raw -echo; echo READY; exec cat"}, std::nullopt, {}}, {24, 80});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    pty_ = *s;
    ASSERT_TRUE(term::start_output_reader(*pty_, typed_->callback()).has_value());
    ASSERT_TRUE(typed_->wait_for("READY\n"));
    injector_ = InputInjector::create(pty_, "e1");
  }
  void TearDown() override {
    // The test's translators are released by now: their typing threads stop the programs and
    // end, and must have ended before the process tears its statics down.
    for (const auto& thread : threads_) EXPECT_TRUE(thread.wait_finished(20s));
    pty_->kill();
    (void)pty_->wait();
  }

  // setup_translation for this session, remembering the typing thread.
  std::shared_ptr<KeyTranslator> translate(const std::string& endpoint,
                                           const std::string& program) {
    auto t = setup_translation(endpoint, injector_, program);
    if (t) threads_.push_back(t->injector_thread);
    return t;
  }

  // What the program was typed after it started.
  std::string typed() { return typed_->data().substr(std::string("READY\n").size()); }
  bool wait_typed(const std::string& s) { return typed_->wait_for("READY\n" + s); }

  // Writes an executable /bin/sh script; `log` in it names a file that records every line in.
  std::string script(const std::string& body) {
    std::string path = (dir_ / ("translator" + std::to_string(++scripts_))).string();
    std::ofstream(path) << "#!/bin/sh\nlog='" << log_path() << "'\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string log_path() { return (dir_ / "lines.log").string(); }
  // Waits until the log holds `n` lines and gives them.
  std::vector<std::string> log_lines(std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
      lines.clear();
      std::ifstream in(log_path());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return lines;
  }

  // Every line in is logged; an event is answered by `answer` (shell commands).
  std::string answering(const std::string& answer) {
    return script(
        "while IFS= read -r line; do\n"
        "  printf '%s\\n' \"$line\" >> \"$log\"\n"
        "  case \"$line\" in *'\"type\":\"event\"'*)\n" +
        answer +
        "\n  ;; esac\n"
        "done\n");
  }

  // Waits (bounded) for the answer in progress to end: holding stops only after the last held
  // chunk was queued, a moment after that chunk may already have been typed.
  bool wait_not_holding(const KeyTranslator& t) {
    for (int i = 0; i < 4000 && t.held->active(); ++i) std::this_thread::sleep_for(5ms);
    return !t.held->active();
  }
  // A fresh injector for the session with a queue deep enough for a test's many chunks.
  void deep_queue() {
    ScopedEnv depth("QOR_INPUT_QUEUE_DEPTH", "100000");
    injector_ = InputInjector::create(pty_, "e1");
  }

  DiagCapture diag_;
  TempDir dir_;
  int scripts_ = 0;
  std::shared_ptr<OutputCollector> typed_ = OutputCollector::make();
  std::shared_ptr<term::PtySession> pty_;
  std::shared_ptr<InputInjector> injector_;
  std::vector<platform::DetachedThread> threads_;
};

TEST_F(TranslationTest, init_comes_first_and_an_answer_is_typed_with_raw_input_held_after_it) {
  ScopedEnv node("COMPUTERNAME", "  m1 ");
  ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "20000");
  // The answer waits for the notice of the raw input before it finishes, so that input surely
  // arrives in the middle of the answer.
  auto t = translate(
      "e1",
      answering("printf '{\"text\":\"ls\"}\\n{\"delay_ms\":10}\\n'\n"
                "IFS= read -r notice; printf '%s\\n' \"$notice\" >> \"$log\"\n"
                "printf '{\"key\":\"enter\"}\\n{\"key\":\"no-such-key\"}\\n{\"commit\":true}\\n'"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "hi \xFF").delivered());
  ASSERT_TRUE(wait_typed("ls"));
  EXPECT_TRUE(deliver_raw_input(t.get(), *injector_, "X"));
  ASSERT_TRUE(wait_typed("ls\rX")) << typed();
  auto lines = log_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"type":"init","endpoint_id":"e1","node":"m1"})");
  EXPECT_EQ(lines[1], "{\"type\":\"event\",\"envelope\":\"hi \xEF\xBF\xBD\"}");
  EXPECT_EQ(lines[2], R"({"type":"input"})");
  EXPECT_TRUE(t->in_service());
  EXPECT_TRUE(wait_not_holding(*t));
  EXPECT_EQ(diag_.lines().count("TRANSLATION_FAULT"), 0u);
}

TEST_F(TranslationTest, commit_first_types_nothing_and_bad_lines_are_reported_and_skipped) {
  auto t = translate("", answering("printf '[\"enter\"]\\n\\n   \\n{\"commit\":false}\\r\\n'"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "e").delivered());
  ASSERT_TRUE(diag_.lines().wait_for(
      "TRANSLATION_BIN_BAD_LINE: data did not match any variant of untagged enum KeyCmd: "
      "[\"enter\"]\n"));
  // The commit ended the answer: the next input is raw and typed at once, no fault.
  ASSERT_TRUE(wait_not_holding(*t));
  EXPECT_TRUE(deliver_raw_input(t.get(), *injector_, "raw"));
  EXPECT_TRUE(wait_typed("raw")) << typed();
  EXPECT_EQ(diag_.lines().count("TRANSLATION_BIN_BAD_LINE"), 1u);
  EXPECT_EQ(diag_.lines().count("TRANSLATION_FAULT"), 0u);
  EXPECT_TRUE(t->in_service());
}

TEST_F(TranslationTest, deadline_zero_faults_before_any_key_and_input_goes_raw_afterwards) {
  ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "0");
  auto t = translate("e1", answering("printf '{\"text\":\"never\"}\\n'"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "msg").delivered());
  ASSERT_TRUE(diag_.lines().wait_for(
      "TRANSLATION_FAULT: no {commit} within INJECT_COMMIT_DEADLINE — terminating binary, "
      "reverting to raw inject\n"));
  ASSERT_TRUE(t->injector_thread.wait_finished(20s));
  EXPECT_FALSE(t->in_service());
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "plain").delivered());
  EXPECT_TRUE(wait_typed("plain")) << typed();
  EXPECT_EQ(typed().find("never"), std::string::npos);
  // The given-up translator was stopped and hears of no more input.
  EXPECT_TRUE(deliver_raw_input(t.get(), *injector_, "!"));
  EXPECT_TRUE(wait_typed("plain!"));
  EXPECT_EQ(::kill(t->process->pid(), 0), -1);
}

TEST_F(TranslationTest, delay_past_the_deadline_ends_the_answer_with_a_fault) {
  // The translator must have typed its first keys before the deadline: on a loaded machine its
  // shell may not run within 300 ms, so the deadline grows (a fresh translator each time) until
  // it did. Whatever the deadline, nothing after the delay is ever typed.
  std::string got;
  for (int ms = 300; ms <= 20000 && got != "ab"; ms *= 4) {
    ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", std::to_string(ms));
    injector_ = InputInjector::create(pty_, "e1");
    const auto before = typed().size();
    const auto faults = diag_.lines().count("TRANSLATION_FAULT: no {commit} within");
    auto t = translate(
        "e1",
        answering("printf '{\"text\":\"ab\"}\\n{\"delay_ms\":600000}\\n{\"text\":\"late\"}\\n'"));
    ASSERT_TRUE(t);
    EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "go").delivered());
    ASSERT_TRUE(qor::testing::wait_until(
        [&] { return diag_.lines().count("TRANSLATION_FAULT: no {commit} within") > faults; },
        60s));
    ASSERT_TRUE(t->injector_thread.wait_finished(20s));
    got = typed().substr(before);
    EXPECT_TRUE(std::string_view("ab").starts_with(got)) << got << " (deadline " << ms << " ms)";
  }
  EXPECT_EQ(got, "ab") << "keys before the delay stay typed, nothing after it is";
}

TEST_F(TranslationTest, translator_exiting_mid_answer_faults_at_once) {
  ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "60000");
  auto t = translate("e1", answering("printf '{\"text\":\"ab\"}\\n'; exit 0"));
  ASSERT_TRUE(t);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "go").delivered());
  ASSERT_TRUE(diag_.lines().wait_for("TRANSLATION_FAULT: no {commit} within", 30s));
  // Well before the minute-long deadline: the end of its output ended the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(wait_typed("ab"));
}

TEST_F(TranslationTest, endpoint_inputs_queued_at_a_fault_are_typed_raw_in_order) {
  ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "300");
  // Reads and logs, never answers.
  auto t = translate("e1", answering(":"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "A").delivered());
  ASSERT_EQ(log_lines(2).size(), 2u);  // init and the first event: the answer has begun
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "B").delivered());
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "C").delivered());
  ASSERT_TRUE(t->injector_thread.wait_finished(20s));
  EXPECT_TRUE(wait_typed("BC")) << typed();
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "D").delivered());
  EXPECT_TRUE(wait_typed("BCD")) << typed();
}

TEST_F(TranslationTest, event_that_cannot_be_written_gives_the_translator_up) {
  // The translator shuts its input; writing to it then fails (and must not raise SIGPIPE).
  auto t = translate("e1", script("exec 0<&-\necho closed >> \"$log\"\nexec sleep 60\n"));
  ASSERT_TRUE(t);
  ASSERT_EQ(log_lines(1).size(), 1u);
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "lost").delivered());
  ASSERT_TRUE(
      diag_.lines().wait_for("TRANSLATION_FAULT: stdin write failed — terminating binary, "
                             "reverting to raw inject\n"))
      << diag_.lines().data();
  ASSERT_TRUE(t->injector_thread.wait_finished(20s));
  EXPECT_FALSE(t->held->active());
  EXPECT_TRUE(deliver_raw_input(t.get(), *injector_, "after"));
  EXPECT_TRUE(wait_typed("after")) << typed();
}

TEST_F(TranslationTest, missing_program_is_reported_and_input_stays_raw) {
  auto t = translate("e1", (dir_ / "no-such-translator").string());
  EXPECT_FALSE(t);
  EXPECT_TRUE(diag_.lines().wait_for(
      "TRANSLATION_SPAWN_FAILED:" + (dir_ / "no-such-translator").string() +
      ": No such file or directory (os error 2) — degrading to raw inject\n"))
      << diag_.lines().data();
  EXPECT_TRUE(deliver_endpoint_input(nullptr, *injector_, "raw").delivered());
  EXPECT_TRUE(wait_typed("raw"));
}

TEST_F(TranslationTest, flood_between_events_is_dropped_with_one_marker_and_never_typed) {
  // After committing its first answer the translator floods far more commands than fit, then
  // writes a bad line, which tells us the reader has gone through the flood. The next event is
  // answered by a commit alone: nothing of the flood may be typed in it.
  auto t =
      translate("e1", answering("n=$((n+1)); printf '{\"commit\":true}\\n'\n"
                                "if [ $n -eq 1 ]; then awk 'BEGIN { for (i = 0; i < 6000; i++) "
                                "print \"{\\\"key\\\":\\\"a\\\"}\" }'; echo '{flood-over'; fi"));
  ASSERT_TRUE(t);
  EXPECT_EQ(deliver_endpoint_input(t.get(), *injector_, "go").path, EndpointPath::Translated);
  ASSERT_TRUE(diag_.lines().wait_for("{flood-over\n")) << diag_.lines().data();
  EXPECT_EQ(diag_.lines().count("TRANSLATION_BIN_FLOOD"), 1u) << diag_.lines().data();
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "again").delivered());
  ASSERT_EQ(log_lines(3).size(), 3u);  // init and both events: the second answer has begun
  ASSERT_TRUE(wait_not_holding(*t));
  EXPECT_TRUE(deliver_raw_input(t.get(), *injector_, "Z").has_value());
  ASSERT_TRUE(wait_typed("Z")) << typed();
  EXPECT_EQ(typed(), "Z") << "answers outside an event are never typed";
  EXPECT_TRUE(t->in_service());
}

TEST_F(TranslationTest, an_answer_longer_than_the_command_queue_is_typed_whole) {
  deep_queue();
  ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "20000");
  // The answer starts with a pause, so its commands pile up far beyond the queue's room before
  // the typing thread takes any; the commit comes last.
  const std::size_t n = KEY_CMD_QUEUE_DEPTH + 2000;
  auto t = translate(
      "e1",
      answering("printf '{\"delay_ms\":500}\\n'; awk 'BEGIN { for (i = 0; i < " +
                std::to_string(n) +
                "; i++) print \"{\\\"text\\\":\\\"a\\\"}\" }'; printf '{\"commit\":true}\\n'"));
  ASSERT_TRUE(t);
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "go").delivered());
  ASSERT_TRUE(wait_typed(std::string(n, 'a'))) << typed().size();
  ASSERT_TRUE(wait_not_holding(*t));
  EXPECT_TRUE(deliver_raw_input(t.get(), *injector_, "!").has_value());
  EXPECT_TRUE(wait_typed(std::string(n, 'a') + "!")) << typed().size();
  EXPECT_EQ(diag_.lines().count("TRANSLATION_FAULT"), 0u) << diag_.lines().data();
  EXPECT_EQ(diag_.lines().count("TRANSLATION_BIN_FLOOD"), 0u);
  EXPECT_TRUE(t->in_service());
}

TEST_F(TranslationTest, input_after_a_fault_waits_behind_the_endpoint_inputs_it_requeues) {
  deep_queue();
  // Long enough for all the inputs below to be handed over first, also under a sanitizer.
  ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "5000");
  auto t = translate("e1", answering(":"));  // never answers
  ASSERT_TRUE(t);
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "A").delivered());
  ASSERT_EQ(log_lines(2).size(), 2u);  // the answer to A has begun
  // Many inputs wait for the translator; re-queueing them at the fault takes a while.
  const std::size_t n = 20000;
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_EQ(deliver_endpoint_input(t.get(), *injector_, "b").path, EndpointPath::Translated);
  // The moment the translator is seen given up, raw and endpoint input arrive.
  while (t->in_service()) std::this_thread::yield();
  EXPECT_TRUE(deliver_raw_input(t.get(), *injector_, "R").has_value());
  auto late = deliver_endpoint_input(t.get(), *injector_, "E");
  EXPECT_EQ(late.path, EndpointPath::Raw);
  EXPECT_TRUE(late.delivered());
  ASSERT_TRUE(wait_typed(std::string(n, 'b') + "RE"))
      << typed().size() << " bytes, 'R' at " << typed().find('R');
  ASSERT_TRUE(t->injector_thread.wait_finished(20s));
  EXPECT_FALSE(t->held->active());
}

TEST_F(TranslationTest, the_input_notice_goes_alone_and_refused_bytes_are_reported) {
  auto t = translate("e1", answering("printf '{\"commit\":true}\\n'"));
  ASSERT_TRUE(t);
  // An "input" whose operation was applied before still tells the translator.
  send_input_notice(t.get());
  auto lines = log_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"type":"input"})");
  EXPECT_EQ(deliver_endpoint_input(t.get(), *injector_, "go").path, EndpointPath::Translated);
  ASSERT_EQ(log_lines(3).size(), 3u);
  ASSERT_TRUE(wait_not_holding(*t));
  EXPECT_TRUE(deliver_input(t.get(), *injector_, "typed").has_value());
  ASSERT_TRUE(wait_typed("typed"));
  EXPECT_EQ(log_lines(3).size(), 3u) << "delivering alone sends no notice";
  send_input_notice(nullptr);  // a session without translator: nothing to tell

  // A closed queue refuses on every raw road, and says so.
  injector_->close();
  EXPECT_EQ(deliver_input(t.get(), *injector_, "x").error(), PushRefusal::Closed);
  EXPECT_EQ(deliver_raw_input(nullptr, *injector_, "x").error(), PushRefusal::Closed);
  auto raw = deliver_endpoint_input(nullptr, *injector_, "x");
  EXPECT_EQ(raw.path, EndpointPath::Raw);
  EXPECT_FALSE(raw.delivered());
  EXPECT_EQ(raw.pushed.error(), PushRefusal::Closed);
  // The translator in service still takes endpoint input: the queue is not asked.
  EXPECT_TRUE(deliver_endpoint_input(t.get(), *injector_, "y").delivered());
}

TEST(TranslatorProcessStop, program_ignoring_end_of_input_is_killed_after_half_a_second) {
  TempDir dir;
  auto [tx, rx] = platform::make_channel<KeyCmd>(16);
  std::string path = (dir / "stubborn").string();
  std::ofstream(path) << "#!/bin/sh\nexec sleep 60\n";
  ::chmod(path.c_str(), 0755);
  auto s = TranslatorProcess::spawn(path, tx);
  ASSERT_TRUE(s.has_value());
  pid_t pid = (*s)->pid();
  auto started = std::chrono::steady_clock::now();
  (*s)->stop();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 480ms);
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
  // A stopped translator is written nothing, successfully, and a second stop does nothing.
  EXPECT_TRUE((*s)->send(ToBinary::input()).has_value());
  (*s)->stop();
}

TEST(TranslatorProcessStop, program_that_ends_at_end_of_input_is_reaped_without_a_kill) {
  TempDir dir;
  std::string path = (dir / "reader").string();
  std::ofstream(path) << "#!/bin/sh\nexec cat >/dev/null\n";
  ::chmod(path.c_str(), 0755);
  auto [tx, rx] = platform::make_channel<KeyCmd>(16);
  auto p = TranslatorProcess::spawn(path, tx);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  pid_t pid = (*p)->pid();
  EXPECT_TRUE(platform::is_owned_child(pid));
  ASSERT_TRUE((*p)->send(ToBinary::input()).has_value());
  (*p)->stop();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_FALSE(platform::is_owned_child(pid));
}

}  // namespace
}  // namespace qor::daemon
