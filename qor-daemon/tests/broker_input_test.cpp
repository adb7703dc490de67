/*
 * Sends requests over a client connection to a running broker and checks both halves of the
 * result: the answers that come back and the bytes that reach the session's program. Plain "input"
 * goes by session id and may carry an op_id that makes a resend harmless; "endpoint-input" goes by
 * endpoint name and passes through a translator program when the session has one. The shell
 * scripts are part of the measurement: they print a marker once the terminal is set up, and tests
 * wait for it before typing where an early byte would spoil the result. Fixtures reach into the
 * broker's session table only under its mutex.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "broker_test_support.hpp"
#include "qor/daemon/broker/effect.hpp"

namespace qor::daemon {
namespace {

using namespace testsupport;

using Input = BrokerTest;

// Echoes every line it reads as "got-<line>".
const std::string LINE_ECHO = "stty -echo; echo ready; while read l; do echo got-$l; done";

// Works on its own copy of `p`, so the caller's payload stays as it was. A key present in both
// takes its value from `extra`.
json::Value with(json::Value p, const json::Value& extra) {
  for (const auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// An op_id is remembered per session: 5 is new on the first session, a repeat the second time, and
// new again on the other session. "ack": false silences the answer but not the check for repeats,
// and without an op_id no answer is due even when one is asked for.
TEST_F(Input, op_id_and_ack_decide_what_is_applied_and_answered) {
  auto c = client();
  auto s1 = c->spawn(LINE_ECHO);
  auto s2 = c->spawn(LINE_ECHO);
  ASSERT_TRUE(s1 && s2);
  ASSERT_TRUE(c->wait_output(*s1, "ready") && c->wait_output(*s2, "ready"));
  struct Case {
    const char* what;
    std::uint64_t session;
    std::string line;
    json::Value extra;
    std::optional<bool> applied_now;  // the "applied" answer, if one is due
  };
  // The order of the rows matters, as each repeat relies on the row before it. The silent op_id 6
  // rows come last, so no later wait for "applied" can swallow an answer they should not have
  // caused.
  const std::vector<Case> cases = {
      {"no op_id, ack true", *s1, "a", {{"ack", true}}, std::nullopt},
      {"op_id, ack absent", *s1, "b", {{"op_id", 5}}, true},
      {"op_id again", *s1, "b", {{"op_id", 5}}, false},
      {"same op_id, other session", *s2, "c", {{"op_id", 5}}, true},
      {"op_id, ack false", *s1, "d", {{"op_id", 6}, {"ack", false}}, std::nullopt},
      {"op_id, ack false, again", *s1, "d", {{"op_id", 6}, {"ack", false}}, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c->send("input", with(input_payload(k.session, k.line + "\n"), k.extra)));
    if (k.applied_now) {
      auto a = c->next_of("applied");
      ASSERT_TRUE(a);
      EXPECT_EQ(a->payload, (json::Value{{"session_id", k.session},
                                         {"op_id", k.extra["op_id"]},
                                         {"applied_now", *k.applied_now}}));
    }
  }
  // Serves as a fence: the shell reads its lines in order, so once "got-end" is out, every earlier
  // line sent to this session has been echoed and the text can be searched for duplicates.
  ASSERT_TRUE(c->send("input", input_payload(*s1, "end\n")));
  // Whole lines, their ends included: a line's end read in a later chunk would still be on its
  // way when the connection is checked for silence below.
  ASSERT_TRUE(c->wait_output(*s1, "got-end\r\n"));
  ASSERT_TRUE(c->wait_output(*s2, "got-c\r\n"));
  // Searches for a second copy just past the first. If the first is missing, npos + 1 wraps to 0
  // and the search starts over and finds nothing, so this check alone would pass; the loop below
  // proves that each line did arrive.
  EXPECT_EQ(c->text(*s1).find("got-b", c->text(*s1).find("got-b") + 1), std::string::npos);
  EXPECT_EQ(c->text(*s1).find("got-d", c->text(*s1).find("got-d") + 1), std::string::npos);
  for (const char* line : {"got-a", "got-b", "got-d"})
    EXPECT_NE(c->text(*s1).find(line), std::string::npos) << line;
  // Looks through what the client set aside while it waited for other messages. An answer to op_id
  // 6 would break the "ack": false rule even though no step above waits for one.
  for (const auto& e : c->others) {
    EXPECT_NE(e.kind, "error") << e.payload;
    if (e.kind == "applied") {
      EXPECT_NE(e.payload["op_id"], 6);
    }
  }
  EXPECT_TRUE(c->silent());
}

TEST_F(Input, errors_name_the_request_and_the_connection_goes_on) {
  auto c = client();
  EXPECT_EQ(c->error_of("input", input_payload(99, "x")), "no such session 99");
  // No session has been spawned yet, so session 1 does not exist either. Getting the base64 error
  // shows that the bytes are decoded before the session is looked up.
  auto bad = c->error_of("input", {{"session_id", 1}, {"data_b64", "eA"}});
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->starts_with("bad input base64: ")) << *bad;
  auto id = c->spawn(LINE_ECHO);
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->send("input", input_payload(*id, "")));  // zero bytes are a chunk like any
  // The echo of this line shows that neither the two errors nor the empty chunk stopped the
  // connection or the session.
  ASSERT_TRUE(c->send("input", input_payload(*id, "fine\n")));
  EXPECT_TRUE(c->wait_output(*id, "got-fine"));
}

// "input" is read from the frame text when it is written as our writers write it; whatever the
// text, the answer is the strict reader's: the same bytes reach the program, the same errors
// come back. The expectation of each case is what the strict reader makes of its text.
TEST_F(Input, read_from_the_frame_text_it_answers_as_the_strict_reader_does) {
  auto c = client();
  auto id = c->spawn(LINE_ECHO);
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->wait_output(*id, "ready"));
  const std::string sid = std::to_string(*id);
  // Adds the line end that LINE_ECHO needs before it answers. The rows use different words, w1, w2
  // and so on, so that a wait cannot be met by the echo of an earlier row.
  const auto b64 = [](std::string_view line) {
    return proto::encode_b64(std::string(line) + "\n");
  };
  const struct {
    const char* what;
    std::string payload;
  } cases[] = {
      {"as written", R"({"session_id":)" + sid + R"(,"data_b64":")" + b64("w1") + R"("})"},
      {"other key order, op_id, no ack",
       R"({"data_b64":")" + b64("w2") + R"(","op_id":11,"ack":false,"session_id":)" + sid + "}"},
      {"white space", R"({ "session_id" : )" + sid + R"( , "data_b64" : ")" + b64("w3") + R"(" })"},
      {"an escape in the text", R"({"session_id":)" + sid + R"(,"data_b64":"\u0064zQK"})"},
      {"a repeated key", R"({"session_id":)" + sid + R"(,"session_id":)" + sid +
                             R"(,"data_b64":")" + b64("w5") + R"("})"},
      {"an unknown key",
       R"({"session_id":)" + sid + R"(,"data_b64":")" + b64("w6") + R"(","x":1})"},
      {"not canonical base64", R"({"session_id":)" + sid + R"(,"data_b64":"eA"})"},
      {"a session id as text", R"({"session_id":")" + sid + R"(","data_b64":"eAo="})"},
      {"no bytes", R"({"session_id":)" + sid + "}"},
      {"no such session", R"({"session_id":987654,"data_b64":")" + b64("w7") + R"("})"},
      {"a float id", R"({"session_id":1.0,"data_b64":"eAo="})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string body = R"({"protocol_version":1,"kind":"input","payload":)" + k.payload + "}";
    // The strict reader's verdict.
    std::optional<std::string> error;
    std::string line;
    // Works out the expected result with the broker's own decoding steps instead of a fixed text
    // per row. The order of the checks decides which error is expected when a payload has several
    // faults: envelope, payload fields, base64, then session.
    auto env = decode_envelope(body);
    ASSERT_TRUE(env) << env.error();
    auto req = decode_payload<InputReq>(env->payload);
    if (!req) {
      error = bad_payload(RequestKind::Input, req.error());
    } else if (auto bytes = proto::decode_b64(req->data_b64); !bytes) {
      error = bad_base64(RequestKind::Input, bytes.error());
    } else if (req->session_id != *id) {
      error = no_such_session(req->session_id);
    } else {
      // Drops the final line end, since the shell's `read` removes it and the echo is compared
      // without it. A row that gets this far must therefore carry at least one byte and end in a
      // newline.
      line = std::string(bytes->begin(), bytes->end() - 1);
    }
    // Builds the four-byte length prefix with the highest byte first: a body of 300 bytes gives 0,
    // 0, 1, 44. It counts the body only, not the prefix itself.
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
    // Goes out as raw text because encoding a JSON value would lose what the rows are about, such
    // as white space, escapes, key order and repeated keys.
    ASSERT_TRUE(c->send_raw(frame + body));
    if (error) {
      auto e = c->next_of("error");
      ASSERT_TRUE(e);
      EXPECT_EQ(e->payload["message"], *error);
    } else {
      EXPECT_TRUE(c->wait_output(*id, "got-" + line)) << c->text(*id);
    }
  }
  // The errors that were due have been taken by the waits above, so one left here belongs to a row
  // that should have been accepted, or is a second answer to the same request.
  for (const auto& e : c->others) EXPECT_NE(e.kind, "error") << e.payload;
}

// Input op_ids live only as long as the broker, because session ids start again at 1: a remembered
// key {1, 5} would wrongly swallow the first input of an unrelated session. Keys under 0, used
// here by the net-dial entry, must survive.
TEST_F(Input, a_new_broker_on_the_same_journal_forgets_input_keys_and_keeps_network_keys) {
  auto c = client();
  auto id = c->spawn(LINE_ECHO);
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->send("input", with(input_payload(*id, "x\n"), {{"op_id", 5}})));
  auto first = c->next_of("applied");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload["applied_now"], true);
  // Appended before the second broker binds, so that it finds the finished entry when it reads the
  // journal. The key {0, 7} is written as the two numbers after the state word.
  std::ofstream(home_.path() / "effects.log", std::ios::app) << "PENDING 0 7 net-dial\nDONE 0 7\n";

  auto again = Broker::bind(endpoint_ + "-2", home_.path() / "effects.log", nullptr);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->journal().is_done({0, 7}));
  EXPECT_FALSE((*again)->journal().is_done({1, 5}));
  // The lambda holds its own copy of the broker handle, so the broker stays alive for the detached
  // thread after the test's local variables are gone.
  std::thread([b = *again] { (void)Broker::run(b); }).detach();
  Client c2(endpoint_ + "-2");
  auto id2 = c2.spawn(LINE_ECHO);
  ASSERT_TRUE(id2);
  EXPECT_EQ(*id2, 1u);  // another session 1
  ASSERT_TRUE(c2.send("input", with(input_payload(*id2, "y\n"), {{"op_id", 5}})));
  auto applied = c2.next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->payload["applied_now"], true);
  EXPECT_TRUE(c2.wait_output(*id2, "got-y"));
  {
    // The test started this second broker itself, so it also ends that broker's programs. The
    // mutex is needed because the broker's own thread is using the same table.
    std::lock_guard lock((*again)->sessions().mutex);
    for (auto& [sid, e] : (*again)->sessions().rows) e->pty->kill();
  }
  (*again)->remove_socket_file();
}

// A program that takes no input until the test creates its GO file, so its queue fills up.
class InputQueue : public BrokerTest {
 protected:
  // Prints "ready" once the terminal is raw, then looks for the GO file every 20 ms without
  // touching its input. "reading" comes only after the gate opens; neither marker contains the
  // other, so a wait for one cannot be met by the other.
  std::string gated_reader() {
    return "stty raw -echo; echo ready; while [ ! -e '" + go_.string() +
           "' ]; do sleep 0.02; done; echo reading; cat > /dev/null";
  }
  void open_gate() { std::ofstream(go_) << "go"; }
  // Copies the shared pointer under the lock, so the caller can go on using the injector after the
  // lock is released. Gives null for an unknown session.
  std::shared_ptr<InputInjector> injector_of(std::uint64_t id) {
    std::lock_guard lock(broker_->sessions().mutex);
    auto it = broker_->sessions().rows.find(id);
    return it == broker_->sessions().rows.end() ? nullptr : it->second->injector;
  }

  // A member rather than a local, so the limit is in place before a test body spawns its session.
  // Two waiting chunks plus the one in the forwarder's hands make three.
  testing::ScopedEnv depth_{"QOR_INPUT_QUEUE_DEPTH", "2"};
  std::filesystem::path go_ = home_.path() / "GO";
};

// A refusal must not use up the op_id, or the client's retry would be taken for a repeat and its
// input lost. The test gets op_id 9 refused on a full queue, opens the gate, retries until it is
// applied, and then sends it once more to see it recognised as done.
TEST_F(InputQueue, a_refused_op_id_stays_open_and_a_retry_applies_it_once) {
  auto dir = make_perch("agent-q");
  auto c = client();
  auto id = c->spawn(gated_reader(), "agent-q");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->wait_output(*id, "ready"));
  // Larger than any console takes while its program reads nothing, so the forwarder can never
  // finish writing a block.
  const std::string block(256 * 1024, 'k');
  auto inj = injector_of(*id);
  ASSERT_TRUE(inj);
  // Full for good: the forwarder holds a block it can never finish and the queue holds two
  // more. Until the forwarder has taken its block, the queue may still have room for one.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(c->send("input", input_payload(*id, block)));
  ASSERT_TRUE(wait_until([&] {
    // queued_bytes still counts the block the forwarder is writing, so full means 3 × 262,144 =
    // 786,432 bytes. Sending again on each round fills the slot that opens if the forwarder took
    // its block only after the first forty were handled.
    if (inj->queued_bytes() == 3 * block.size()) return true;
    (void)c->send("input", input_payload(*id, block));
    return false;
  })) << inj->queued_bytes();
  // Without op_id a refused chunk is dropped quietly and marks the backpressure.
  ASSERT_TRUE(c->send("input", input_payload(*id, block)));
  EXPECT_TRUE(
      wait_info(dir, [](const store::InfoJson& i) { return i.input_backpressure == true; }));
  EXPECT_TRUE(c->silent());

  auto err = c->error_of("input", with(input_payload(*id, block), {{"op_id", 9}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("input enqueue failed: input queue full")) << *err;

  open_gate();
  ASSERT_TRUE(c->wait_output(*id, "reading"));
  std::optional<Envelope> applied;
  // Right after the gate opens the queue may still be full, so a retry can be answered with
  // another error. Each round takes one reply and ends the loop only on "applied".
  ASSERT_TRUE(wait_until([&] {
    (void)c->send("input", with(input_payload(*id, "r"), {{"op_id", 9}}));
    auto e = c->next(2s);
    if (e && e->kind == "applied") applied = e;
    return applied.has_value();
  }));
  EXPECT_EQ(applied->payload["applied_now"], true);
  ASSERT_TRUE(c->send("input", with(input_payload(*id, "r"), {{"op_id", 9}})));
  auto again = c->next_of("applied");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload["applied_now"], false);
  // An accepted push clears the backpressure mark again, and the change shows in the endpoint's
  // stored info.
  EXPECT_TRUE(wait_info(dir, [](const store::InfoJson& i) { return !i.input_backpressure; }));
}

TEST_F(InputQueue, endpoint_input_paths_and_a_refused_raw_delivery) {
  DiagCapture diag;
  auto c = client();
  // An unknown endpoint is not an error: the request gets its normal answer with delivered false,
  // and no injection line is logged.
  ASSERT_TRUE(c->send("endpoint-input", {{"endpoint", "nobody"}, {"data_b64", "YQ=="}}));
  auto none = c->next_of("endpoint-injected");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->payload, (json::Value{{"endpoint", "nobody"}, {"delivered", false}}));
  EXPECT_EQ(diag.lines().count("ENDPOINT_INJECT:"), 0u);

  auto id = c->spawn(gated_reader(), "agent-e");
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->wait_output(*id, "ready"));
  ASSERT_TRUE(
      c->send("endpoint-input", {{"endpoint", "agent-e"}, {"data_b64", proto::encode_b64("abc")}}));
  auto ok = c->next_of("endpoint-injected");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->payload, (json::Value{{"endpoint", "agent-e"}, {"delivered", true}}));
  EXPECT_TRUE(diag.lines().wait_for(
      "ENDPOINT_INJECT:agent-e (3 bytes, idle-direct \xE2\x80\x94 activity not yet gated)\n", 5s))
      << diag.lines().data();

  // Fill the queue; the refused delivery answers delivered false.
  const std::string block(60000, 'k');
  // Blocks of 60,000 bytes are more than the console takes at once, so with one in the forwarder's
  // hands and two waiting, refusal comes at about the fourth. Sixty rounds is just an upper limit.
  bool refused = false;
  for (int i = 0; i < 60 && !refused; ++i) {
    ASSERT_TRUE(c->send("endpoint-input",
                        {{"endpoint", "agent-e"}, {"data_b64", proto::encode_b64(block)}}));
    auto r = c->next_of("endpoint-injected");
    ASSERT_TRUE(r);
    refused = r->payload["delivered"] == false;
  }
  EXPECT_TRUE(refused);
  open_gate();
}

// Sessions that print exactly what they are typed, with a translator script beside them.
class TranslatedInput : public BrokerTest {
 protected:
  // A translator that logs every line in and answers each event with `answer` (shell commands).
  std::string translator(const std::string& answer) {
    // Each line is logged before it is answered, so the log shows what the translator was told
    // even if the answer stalls. Only event lines run `answer`; the init line and input notices
    // are just logged. `answer` is pasted in as shell code and can read further lines from the
    // same input itself.
    auto path = home_.path() / "translator.sh";
    std::ofstream(path) << "#!/bin/sh\nlog='" << log_.string() << "'\n"
                        << "while IFS= read -r line; do\n"
                           "  printf '%s\\n' \"$line\" >> \"$log\"\n"
                           "  case \"$line\" in *'\"type\":\"event\"'*)\n"
                        << answer << "\n  ;; esac\ndone\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }
  // Waits for READY so that the terminal is raw and silent before anything is typed; otherwise its
  // own echo would double the text. Keeps the typing thread's handle for TearDown, which waits for
  // it.
  std::optional<std::uint64_t> spawn_typed(Client& c, const std::string& translator_path) {
    auto id = c.spawn("stty raw -echo; echo READY; exec cat", "agent-t",
                      {{"translation_binary", translator_path}});
    if (!id || !c.wait_output(*id, "READY")) return std::nullopt;
    if (auto t = translator_of(*id)) threads_.push_back(t->injector_thread);
    return id;
  }
  std::shared_ptr<KeyTranslator> translator_of(std::uint64_t id) {
    std::lock_guard lock(broker_->sessions().mutex);
    auto it = broker_->sessions().rows.find(id);
    return it == broker_->sessions().rows.end() ? nullptr : it->second->translator;
  }
  // Reads the whole file afresh on each try. When the wait runs out it returns what there is, and
  // there may also be more than `n` lines, so callers check the size.
  std::vector<std::string> log_lines(std::size_t n) {
    std::vector<std::string> lines;
    (void)wait_until([&] {
      lines.clear();
      std::ifstream in(log_);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      return lines.size() >= n;
    });
    return lines;
  }
  static json::Value endpoint_input(std::string_view bytes) {
    return {{"endpoint", "agent-t"}, {"data_b64", proto::encode_b64(bytes)}};
  }

  // The typing threads stop their programs once the sessions are gone, and must have ended
  // before the process tears its statics down.
  void TearDown() override {
    BrokerTest::TearDown();
    for (const auto& thread : threads_) EXPECT_TRUE(thread.wait_finished(20s));
  }

  DiagCapture diag_;
  std::filesystem::path log_ = home_.path() / "translator-lines.log";
  std::vector<platform::DetachedThread> threads_;
};

TEST_F(TranslatedInput, endpoint_input_is_translated_and_input_meanwhile_is_held_until_the_end) {
  // Long enough that the answer, which pauses for a notice, is not cut off as a fault before its
  // commit.
  testing::ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "20000");
  // The answer waits for the notice of the raw input before it ends, so that input surely comes
  // in the middle of the injection.
  auto c = client();
  auto id =
      spawn_typed(*c, translator("printf '{\"text\":\"ls\"}\\n'\n"
                                 "IFS= read -r notice; printf '%s\\n' \"$notice\" >> \"$log\"\n"
                                 "printf '{\"key\":\"enter\"}\\n{\"commit\":true}\\n'"));
  ASSERT_TRUE(id);
  // Four bytes, the last of which is not valid UTF-8. The log line counts the bytes as sent, while
  // the envelope given to the translator carries the replacement character in its place.
  ASSERT_TRUE(c->send("endpoint-input", endpoint_input("hi \xFF")));
  auto injected = c->next_of("endpoint-injected");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->payload, (json::Value{{"endpoint", "agent-t"}, {"delivered", true}}));
  EXPECT_TRUE(diag_.lines().wait_for(
      "ENDPOINT_INJECT:agent-t (4 bytes \xE2\x86\x92 translation binary)\n", 5s))
      << diag_.lines().data();
  // "ls" on the screen proves that the injection has begun and that the script is now waiting for
  // its notice. Sending X any earlier could put it ahead of the injected keys.
  ASSERT_TRUE(c->wait_output(*id, "ls"));
  ASSERT_TRUE(c->send("input", with(input_payload(*id, "X"), {{"op_id", 3}})));
  auto applied = c->next_of("applied");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->payload["applied_now"], true);
  // X was held while the answer ran and typed after its last key.
  ASSERT_TRUE(c->wait_output(*id, "ls\rX")) << c->text(*id);
  auto lines = log_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"init","endpoint_id":"agent-t")")) << lines[0];
  EXPECT_EQ(lines[1], "{\"type\":\"event\",\"envelope\":\"hi \xEF\xBF\xBD\"}");
  EXPECT_EQ(lines[2], R"({"type":"input"})");
  EXPECT_EQ(diag_.lines().count("idle-direct"), 0u);
  EXPECT_EQ(diag_.lines().count("TRANSLATION_FAULT"), 0u);
}

// The notice tells the translator that someone is typing, so it is sent for a repeated op_id too,
// although the repeated bytes are dropped.
TEST_F(TranslatedInput,
       every_input_tells_the_translator_whether_its_op_id_is_new_repeated_or_absent) {
  auto c = client();
  auto id = spawn_typed(*c, translator("printf '{\"commit\":true}\\n'"));
  ASSERT_TRUE(id);
  const struct {
    const char* what;
    std::optional<std::uint64_t> op_id;
    std::optional<bool> applied_now;  // the "applied" answer, when there is one
    const char* bytes;
  } cases[] = {
      {"a new op_id", 1, true, "A"},
      {"the same op_id again", 1, false, "B"},
      {"no op_id", std::nullopt, std::nullopt, "C"},
  };
  // One request at a time: the log must hold the init line plus one notice per request so far, so
  // i + 2 lines, which is 2 after the first row and 4 after the last.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.what);
    auto p = input_payload(*id, k.bytes);
    if (k.op_id) p["op_id"] = *k.op_id;
    ASSERT_TRUE(c->send("input", p));
    if (k.applied_now) {
      auto applied = c->next_of("applied");
      ASSERT_TRUE(applied);
      EXPECT_EQ(
          applied->payload,
          (json::Value{{"session_id", *id}, {"op_id", *k.op_id}, {"applied_now", *k.applied_now}}));
    }
    // After the init line, one notice per request, whatever became of its bytes.
    auto lines = log_lines(i + 2);
    ASSERT_EQ(lines.size(), i + 2);
    EXPECT_EQ(lines.back(), R"({"type":"input"})");
  }
  // The repeated op_id delivered nothing.
  ASSERT_TRUE(c->wait_output(*id, "AC")) << c->text(*id);
  EXPECT_EQ(c->text(*id).find('B'), std::string::npos);
  EXPECT_TRUE(c->silent());
}

TEST_F(TranslatedInput, a_faulted_translator_leaves_endpoint_input_to_the_raw_path) {
  // With no time allowed and an answer that never commits, the first injection is bound to end in
  // a fault.
  testing::ScopedEnv deadline("QOR_INJECT_COMMIT_DEADLINE_MS", "0");
  auto c = client();
  auto id = spawn_typed(*c, translator("printf '{\"text\":\"never\"}\\n'"));
  ASSERT_TRUE(id);
  ASSERT_TRUE(c->send("endpoint-input", endpoint_input("msg")));
  ASSERT_TRUE(c->next_of("endpoint-injected"));
  ASSERT_TRUE(diag_.lines().wait_for("TRANSLATION_FAULT: no {commit} within", 20s));
  auto t = translator_of(*id);
  ASSERT_TRUE(t);
  // Waits until the typing thread has ended, so the next delivery cannot still be handed to the
  // faulted translator and has to take the raw path.
  ASSERT_TRUE(t->injector_thread.wait_finished(20s));
  ASSERT_TRUE(c->send("endpoint-input", endpoint_input("plain")));
  auto injected = c->next_of("endpoint-injected");
  ASSERT_TRUE(injected);
  EXPECT_EQ(injected->payload["delivered"], true);
  EXPECT_TRUE(diag_.lines().wait_for(
      "ENDPOINT_INJECT:agent-t (5 bytes, idle-direct \xE2\x80\x94 activity not yet gated)\n", 5s))
      << diag_.lines().data();
  EXPECT_TRUE(c->wait_output(*id, "plain"));
  EXPECT_EQ(c->text(*id).find("never"), std::string::npos);
  // Ordinary input must outlive the fault as well: "!" has to land directly behind "plain" rather
  // than stay held for an injection that will not finish.
  ASSERT_TRUE(c->send("input", input_payload(*id, "!")));
  EXPECT_TRUE(c->wait_output(*id, "plain!"));
}

}  // namespace
}  // namespace qor::daemon
