// Interop with an independently written SPAKE2: the python "spake2" package (Debian's
// python3-spake2), run as a child process, plays the other side of the exchange with its own
// randomness, and builds the identities and confirmation tags from the context in its own code.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/labels.hpp"
#include "qor/net/pairing/spake.hpp"
#include "support/hex.hpp"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child
// inherits our environment.
extern char** environ;

namespace qor::net::pairing {
namespace {

constexpr const char* SPAKE2_PEER_PYTHON = "/usr/bin/python3";

// Talks in lines of words. The first line has 11: the mode, epoch and step as plain text, the rest
// as hex. split() drops empty words, so an empty subnet would break the unpacking. Each answer is
// flushed, or both processes would wait for each other. The raw key is printed too, so a test can
// tell a differing key from a differing tag layout.
constexpr const char* SPAKE2_PEER_SCRIPT = R"PY(
import sys, hmac, hashlib, struct
from spake2 import SPAKE2_A, SPAKE2_B

def line():
    return sys.stdin.readline().split()

def out(*words):
    sys.stdout.write(" ".join(words) + "\n")
    sys.stdout.flush()

mode, pid_label, conf_label, irole, rrole, subnet, epoch, step, ikey, rkey, code = line()
pid_label, conf_label, irole, rrole, subnet, ikey, rkey, code = (
    bytes.fromhex(x) for x in (pid_label, conf_label, irole, rrole, subnet, ikey, rkey, code))
epoch, step = int(epoch), int(step)

def lp(b):
    return struct.pack(">I", len(b)) + b

def identity(role):
    return (pid_label + lp(role) + lp(subnet) + lp(struct.pack(">Q", epoch)) +
            lp(struct.pack(">Q", step)) + lp(ikey) + lp(rkey))

def tag(key, role, ma, mb):
    data = (conf_label + role + lp(ma) + lp(mb) + lp(subnet) +
            struct.pack(">QQ", epoch, step) + ikey + rkey)
    return hmac.new(key, data, hashlib.sha256).digest()

id_a, id_b = identity(irole), identity(rrole)
if mode == "initiator":
    side = SPAKE2_A(code, idA=id_a, idB=id_b)
    ma = side.start()
    out(ma.hex())
    mb, tb = (bytes.fromhex(x) for x in line())
    key = side.finish(mb)
    ok = hmac.compare_digest(tag(key, rrole, ma, mb), tb)
    out(tag(key, irole, ma, mb).hex(), key.hex(), "tag-ok" if ok else "tag-bad")
else:
    ma = bytes.fromhex(line()[0])
    side = SPAKE2_B(code, idA=id_a, idB=id_b)
    mb = side.start()
    key = side.finish(ma)
    out(mb.hex(), tag(key, rrole, ma, mb).hex(), key.hex())
    ta = bytes.fromhex(line()[0])
    out("tag-ok" if hmac.compare_digest(tag(key, irole, ma, mb), ta) else "tag-bad")
)PY";

// The python peer on two pipes.
class PythonPeer {
 public:
  // Starts the child with its stdin and stdout on pipes. If a step fails the constructor just
  // returns, and started() tells the test so.
  PythonPeer() {
    int in[2], out[2];
    // Close-on-exec keeps our pipe ends out of the child. If it held the write end of its own
    // stdin, it would not see end of file when we close ours. The dup2 actions below give it plain
    // copies as 0 and 1.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The script goes in as an argument, so no file has to be written, and stdin stays free for
    // the exchange.
    const char* argv[] = {SPAKE2_PEER_PYTHON, "-c", SPAKE2_PEER_SCRIPT, nullptr};
    const int rc =
        ::posix_spawn(&pid_, SPAKE2_PEER_PYTHON, &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      // The pid is not meaningful after a failed spawn, so it is reset to keep the destructor from
      // waiting on it.
      pid_ = -1;
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    // From here the streams own the descriptors, and fclose in the destructor closes them.
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // The pipes are closed before the wait. A child still blocked in a read then gets end of file
  // and exits; waiting first could block forever. The wait also keeps it from staying behind as a
  // zombie.
  ~PythonPeer() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0 && to_ && from_; }
  // The child reads by line, so the newline and the flush are both needed before it can go on.
  void send(const std::string& l) {
    std::fputs((l + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // Blocks until a full line or end of file. A child that died gives an empty list, which the
  // tests catch by checking the size before they index.
  std::vector<std::string> receive() {
    std::string l;
    // An int, so that EOF stays distinct from a byte of value 255.
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') l.push_back(static_cast<char>(c));
    std::istringstream words(l);
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// The inputs both sides must agree on, made anew for each round.
struct Fresh {
  PairingContext ctx;
  std::string code;
};

// Random values within small ranges, so that the rounds cover different contexts. libsodium has to
// be initialised before its random functions are used.
Fresh fresh_context() {
  ensure_sodium();
  Fresh f;
  f.ctx.subnet = "interop-" + std::to_string(randombytes_uniform(1000000));
  f.ctx.epoch = randombytes_uniform(1000);
  f.ctx.step = 58000000 + randombytes_uniform(100000);
  // Random bytes are enough for the keys, since the python side only mixes them in as bytes.
  randombytes_buf(f.ctx.initiator_key.data(), 32);
  randombytes_buf(f.ctx.responder_key.data(), 32);
  char code[7];
  // Padded to six digits, so 42 becomes "000042"; the seventh byte is for the terminator.
  std::snprintf(code, sizeof code, "%06u", randombytes_uniform(1000000));
  f.code = code;
  return f;
}

// The order of words must match the unpacking at the top of the script. The labels and role texts
// are sent from our own constants, so the python side checks how they are combined, not what they
// say.
std::string setup_line(const char* python_mode, const Fresh& f) {
  using testing::to_hex;
  std::string l = python_mode;
  for (std::string_view part : {PAIR_ID_LABEL, CONFIRM_LABEL, INITIATOR_ROLE_TEXT,
                                RESPONDER_ROLE_TEXT, std::string_view(f.ctx.subnet)})
    l += " " + to_hex(as_bytes(part));
  l += " " + std::to_string(f.ctx.epoch) + " " + std::to_string(f.ctx.step);
  l += " " + to_hex(f.ctx.initiator_key) + " " + to_hex(f.ctx.responder_key);
  l += " " + to_hex(as_bytes(f.code));
  return l;
}

class SpakeInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A peer that dies early must fail the test, not kill it.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::access(SPAKE2_PEER_PYTHON, X_OK), 0)
        << SPAKE2_PEER_PYTHON << " is missing (scripts/setup installs it)";
  }
};

TEST_F(SpakeInterop, WeInitiateAgainstThePythonResponder) {
  // Both sides draw new randomness each time, so a few rounds exercise different messages and
  // keys.
  for (int round = 0; round < 3; ++round) {
    const Fresh f = fresh_context();
    PythonPeer peer;
    ASSERT_TRUE(peer.started());
    peer.send(setup_line("responder", f));
    auto start = spake_start_initiator(f.ctx, f.code);
    peer.send(testing::to_hex(start.message_a));
    const auto reply = peer.receive();
    ASSERT_EQ(reply.size(), 3u) << "python3-spake2 peer failed (is the package installed?)";
    const ByteString mb = testing::from_hex(reply[0]);
    const ByteString tb = testing::from_hex(reply[1]);

    // Same key on both sides: our own finish of the raw exchange gives the python key.
    auto key = start.pending.state.finish(mb);
    ASSERT_TRUE(key);
    // Comparing the raw keys separates a fault in the exchange from one in the tags, which the
    // steps below check.
    EXPECT_EQ(testing::to_hex(*key), reply[2]);

    // Moves `pending` away, so the raw finish above has to come first.
    auto tag_a = spake_finish_initiator(std::move(start.pending), mb, tb);
    ASSERT_TRUE(tag_a) << tag_a.error().message();
    peer.send(testing::to_hex(*tag_a));
    EXPECT_EQ(peer.receive(), std::vector<std::string>{"tag-ok"});
  }
}

TEST_F(SpakeInterop, ThePythonInitiatorPairsWithOurResponder) {
  for (int round = 0; round < 3; ++round) {
    const Fresh f = fresh_context();
    PythonPeer peer;
    ASSERT_TRUE(peer.started());
    peer.send(setup_line("initiator", f));
    const auto first = peer.receive();
    ASSERT_EQ(first.size(), 1u) << "python3-spake2 peer failed (is the package installed?)";
    const ByteString ma = testing::from_hex(first[0]);

    auto reply = spake_respond(f.ctx, f.code, ma);
    ASSERT_TRUE(reply) << reply.error().message();
    // Taken now because `pending` is moved into the check of the initiator's tag below.
    const std::string our_key = testing::to_hex(reply->pending.key);
    // Message and tag go on one line, since the script unpacks two words from a single read.
    peer.send(testing::to_hex(reply->message_b) + " " + testing::to_hex(reply->tag_b));
    const auto second = peer.receive();
    ASSERT_EQ(second.size(), 3u);
    // The words are the python tag, its key and its verdict on our tag.
    EXPECT_EQ(second[2], "tag-ok");
    EXPECT_EQ(second[1], our_key);
    auto verified =
        spake_verify_initiator_tag(std::move(reply->pending), testing::from_hex(second[0]));
    EXPECT_TRUE(verified) << verified.error().message();
  }
}

TEST_F(SpakeInterop, AWrongCodeFailsConfirmationAgainstThePythonPeer) {
  Fresh f = fresh_context();
  PythonPeer peer;
  ASSERT_TRUE(peer.started());
  peer.send(setup_line("responder", f));
  // Changed only after the setup line went out, so the python side has the right code and we hold
  // another one.
  f.code = f.code == "000000" ? "000001" : "000000";
  auto start = spake_start_initiator(f.ctx, f.code);
  peer.send(testing::to_hex(start.message_a));
  const auto reply = peer.receive();
  // A wrong code still brings a full reply, because the messages alone do not reveal it; the
  // mismatch shows first in the tags.
  ASSERT_EQ(reply.size(), 3u);
  auto tag_a = spake_finish_initiator(std::move(start.pending), testing::from_hex(reply[0]),
                                      testing::from_hex(reply[1]));
  ASSERT_FALSE(tag_a);
  EXPECT_EQ(tag_a.error(), SpakeError::confirmation_failed());
  // The peer is still waiting for our tag. 64 hex digits make 32 bytes, the length of a real one,
  // so it is the comparison that must fail and not the parsing.
  peer.send(std::string(64, '0'));
  EXPECT_EQ(peer.receive(), std::vector<std::string>{"tag-bad"});
}

}  // namespace
}  // namespace qor::net::pairing
