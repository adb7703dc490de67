// The whole ceremony against an independently written peer: a python script built from the frame
// layout, the key schedule and the ceremony steps alone (python3-spake2 for the exchange, hmac
// for the code and the tags) plays the other side over its standard input and output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asio.hpp>

#include "qor/net/pairing/ceremony.hpp"
#include "qor/net/pairing/crypto.hpp"
#include "qor/net/pairing/labels.hpp"
#include "qor/net/pairing/totp.hpp"
#include "support/hex.hpp"

// POSIX leaves this declaration to the program; it hands the child our environment.
extern char** environ;

namespace qor::net::pairing {
namespace {

// An absolute path, since posix_spawn does not search PATH.
constexpr const char* PYTHON = "/usr/bin/python3";

// Takes eleven arguments in the order peer_args builds them: byte strings in hex, numbers in
// decimal. A frame is a 4-byte big-endian length and a body whose first byte is its kind, running
// from 1 (hello) to 7 (seed), with 0 for an abort. Standard output carries frames, so the RESULT
// line goes to standard error. As initiator, the secret is the code text and the epoch argument
// goes unused, as the announced one counts; as responder, the secret is the seed, from which the
// script works out the code for the step in the hello.
constexpr const char* PEER_SCRIPT = R"PY(
import sys, hmac, hashlib, struct, json
from spake2 import SPAKE2_A, SPAKE2_B

(mode, pid_label, conf_label, irole, rrole, subnet, secret, epoch, now, own, peer) = sys.argv[1:]
pid_label, conf_label, irole, rrole, subnet, secret, own, peer = (bytes.fromhex(x) for x in (
    pid_label, conf_label, irole, rrole, subnet, secret, own, peer))
epoch, now = int(epoch), int(now)
inp, outp = sys.stdin.buffer, sys.stdout.buffer

def report(*words):
    sys.stderr.write("RESULT " + " ".join(words) + "\n")
    sys.stderr.flush()

def readn(n):
    b = b""
    while len(b) < n:
        c = inp.read(n - len(b))
        if not c:
            raise EOFError("stream ended")
        b += c
    return b

def read_frame():
    n = struct.unpack(">I", readn(4))[0]
    if n < 1 or n > 65536:
        raise ValueError("frame length")
    return readn(n)

def write_frame(body):
    outp.write(struct.pack(">I", len(body)) + body)
    outp.flush()

def field(b):
    return struct.pack(">I", len(b)) + b

def u64(v):
    return struct.pack(">Q", v)

class Cursor:
    def __init__(self, b):
        self.b, self.p = b, 0
    def take(self, n):
        if self.p + n > len(self.b):
            raise ValueError("frame truncated")
        r = self.b[self.p:self.p + n]
        self.p += n
        return r
    def u32(self):
        return struct.unpack(">I", self.take(4))[0]
    def u64(self):
        return struct.unpack(">Q", self.take(8))[0]
    def field(self):
        return self.take(self.u32())
    def rest(self):
        return len(self.b) - self.p

def totp(seed, step):
    mac = hmac.new(seed, u64(step), hashlib.sha1).digest()
    o = mac[-1] & 15
    v = struct.unpack(">I", mac[o:o + 4])[0] & 0x7fffffff
    return ("%06d" % (v % 1000000)).encode()

def identity(role, ep, step, ikey, rkey):
    return (pid_label + field(role) + field(subnet) + field(u64(ep)) + field(u64(step)) +
            field(ikey) + field(rkey))

def tag(key, role, ma, mb, ep, step, ikey, rkey):
    data = (conf_label + role + field(ma) + field(mb) + field(subnet) + u64(ep) + u64(step) +
            ikey + rkey)
    return hmac.new(key, data, hashlib.sha256).digest()

if mode == "initiator":
    step = now // 30
    write_frame(b"\x01" + field(subnet) + u64(step) + field(b"py-desk") + field(b"py-machine"))
    c = Cursor(read_frame())
    if c.take(1) != b"\x02":
        report("fail", "no-announce")
        sys.exit(0)
    ep = c.u64()
    ids = dict(idA=identity(irole, ep, step, own, peer), idB=identity(rrole, ep, step, own, peer))
    side = SPAKE2_A(secret, **ids)
    ma = side.start()
    write_frame(b"\x03" + field(ma))
    c = Cursor(read_frame())
    if c.take(1) != b"\x04":
        report("fail", "no-spake2")
        sys.exit(0)
    mb = c.field()
    tb = c.take(32)
    key = side.finish(mb)
    if not hmac.compare_digest(tag(key, rrole, ma, mb, ep, step, own, peer), tb):
        write_frame(b"\x00\x06" + u64(0))
        outp.close()
        report("fail", "tag-b")
        sys.exit(0)
    write_frame(b"\x05" + tag(key, irole, ma, mb, ep, step, own, peer))
    outp.close()
    c = Cursor(read_frame())
    if c.take(2) != b"\x06\x01":
        report("fail", "refused")
        sys.exit(0)
    c = Cursor(read_frame())
    if c.take(1) != b"\x07":
        report("fail", "no-seed")
        sys.exit(0)
    seed = c.take(20)
    sep = c.u64()
    members, tombs = [], []
    if c.rest():
        for _ in range(c.u32()):
            pk, label, mid, addr, seen = (c.field() for _ in range(5))
            c.u64()
            members.append((pk.decode(), label.decode(), json.loads(addr) if addr else None))
        for _ in range(c.u32()):
            tombs.append((c.field().decode(), c.field().decode()))
    report("ok", hashlib.sha256(seed).hexdigest(), str(sep), str(len(members)), str(len(tombs)),
           members[0][1] if members else "-")
else:
    c = Cursor(read_frame())
    if c.take(1) != b"\x01":
        report("fail", "no-hello")
        sys.exit(0)
    name = c.field()
    step = c.u64()
    intro = (c.field().decode(), c.field().decode()) if c.rest() else None
    if name != subnet:
        write_frame(b"\x00\x04" + u64(0))
        outp.close()
        report("fail", "unknown-subnet")
        sys.exit(0)
    if abs(now // 30 - step) > 1:
        write_frame(b"\x00\x03" + u64(0))
        outp.close()
        report("fail", "step")
        sys.exit(0)
    write_frame(b"\x02" + u64(epoch))
    c = Cursor(read_frame())
    if c.take(1) != b"\x03":
        report("fail", "no-spake1")
        sys.exit(0)
    ma = c.field()
    ids = dict(idA=identity(irole, epoch, step, peer, own), idB=identity(rrole, epoch, step, peer, own))
    side = SPAKE2_B(totp(secret, step), **ids)
    mb = side.start()
    key = side.finish(ma)
    write_frame(b"\x04" + field(mb) + tag(key, rrole, ma, mb, epoch, step, peer, own))
    c = Cursor(read_frame())
    kind = c.take(1)
    if kind == b"\x00":
        report("fail", "aborted", str(c.take(1)[0]))
        sys.exit(0)
    if not hmac.compare_digest(tag(key, irole, ma, mb, epoch, step, peer, own), c.take(32)):
        write_frame(b"\x06\x00")
        outp.close()
        report("fail", "confirm")
        sys.exit(0)
    write_frame(b"\x06\x01")
    addr = json.dumps({"id": own.hex(), "addrs": [{"Ip": "127.0.0.1:9"}]}, separators=(",", ":"))
    member = (field(own.hex().encode()) + field(b"py-member") + field(b"py-mid") +
              field(addr.encode()) + field(b"1700000000") + u64(3))
    tomb = field(b"ab" * 32) + field(b"1699999999")
    write_frame(b"\x07" + secret + u64(epoch) + struct.pack(">I", 1) + member +
                struct.pack(">I", 1) + tomb)
    outp.close()
    report("ok", intro[0] if intro else "-", intro[1] if intro else "-")
)PY";

// Reads and writes on the child's pipes. Every wait is bounded, so a peer that stops answering
// fails the test instead of hanging it.
class FdSink final : public ByteSink {
 public:
  // Takes ownership of the descriptor.
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { close_fd(); }
  // A pipe may accept part of the data, so the loop goes on from what was written. The coroutine
  // never suspends: it makes plain blocking calls, which is fine because run() drives nothing
  // else.
  asio::awaitable<platform::IoResult<void>> write_all(std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n <= 0)
        co_return platform::io_fail(platform::IoError::make(platform::IoKind::BrokenPipe, "gone"));
      done += static_cast<std::size_t>(n);
    }
    co_return platform::IoResult<void>{};
  }
  // Closing the pipe is how the script learns that no more frames come.
  asio::awaitable<platform::IoResult<void>> finish() override {
    close_fd();
    co_return platform::IoResult<void>{};
  }
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, so that finish() followed by the destructor does not close
    // the number twice, by then perhaps another file's.
    fd_ = -1;
  }

 private:
  int fd_;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  ~FdSource() override { ::close(fd_); }
  // Fills the whole span or fails. The 20 seconds apply to each wait for more bytes, not to the
  // whole read. A peer that has exited also wakes the poll; what it wrote before is still read,
  // and only then does read return 0 and become an unexpected end.
  asio::awaitable<platform::IoResult<void>> read_exact(std::span<std::uint8_t> out) override {
    std::size_t got = 0;
    while (got < out.size()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1)
        co_return platform::io_fail(platform::IoError::make(platform::IoKind::TimedOut, "slow"));
      const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
      if (n <= 0) co_return platform::io_fail(platform::IoError::unexpected_eof());
      got += static_cast<std::size_t>(n);
    }
    co_return platform::IoResult<void>{};
  }
  // Required by the interface; it fails outright, so a ceremony that came to depend on it would
  // show up here.
  asio::awaitable<platform::IoResult<Bytes>> read_to_end(std::size_t) override {
    co_return platform::io_fail(platform::IoError::make(platform::IoKind::Unsupported, "unused"));
  }

 private:
  int fd_;
};

// The parent's side of a running script. A pid of -1 means the spawn failed, which the tests check
// before using the pipes. The descriptor err is a plain number that only finish() closes, so call
// that once for each peer.
struct Peer {
  pid_t pid = -1;
  std::unique_ptr<FdSink> to;
  std::unique_ptr<FdSource> from;
  int err = -1;

  // The script's RESULT line once it has exited (its traceback otherwise).
  std::string finish() {
    // The pipes go first: a script still waiting for a frame then sees the end of its input and
    // exits, rather than keeping the loop below waiting.
    to.reset();
    from.reset();
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{err, POLLIN, 0};
      // The usual way out is the end of the stream, which comes when the child exits and its
      // standard error closes; this limit covers a child that stays silent.
      if (::poll(&p, 1, 20000) != 1) break;
      const ssize_t n = ::read(err, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err);
    int status = 0;
    // Collects the child so that no zombie remains. The exit status is not looked at, because the
    // text alone decides the result.
    if (pid > 0) ::waitpid(pid, &status, 0);
    const auto at = text.find("RESULT ");
    // With no RESULT line the whole text is returned, so a Python traceback appears in the failed
    // expectation.
    if (at == std::string::npos) return text;
    // Skips the 7 characters of "RESULT ".
    auto line = text.substr(at + 7);
    return line.substr(0, line.find('\n'));
  }
};

// Starts the script with a pipe on each of its standard streams. The pipes are close-on-exec, and
// dup2 clears that flag on the copies at 0, 1 and 2, so the child keeps just those. Otherwise it
// would hold the write end of its own input and never see it end. The parent likewise closes its
// copies of the child's ends after the spawn, or its reads would never reach the end of the
// stream.
Peer spawn_peer(const std::vector<std::string>& args) {
  Peer peer;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return peer;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // The array points into args without copying, so args must live until posix_spawn returns.
  // Python takes what follows the script text as sys.argv[1:].
  std::vector<const char*> argv = {PYTHON, "-c", PEER_SCRIPT};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int rc =
      ::posix_spawn(&peer.pid, PYTHON, &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // After a failed spawn the pid's value is unspecified, so it is set back to the mark the tests
  // look for.
  if (rc != 0) peer.pid = -1;
  peer.to = std::make_unique<FdSink>(in[1]);
  peer.from = std::make_unique<FdSource>(out[0]);
  peer.err = err[0];
  return peer;
}

// A real public key from a secret of 32 equal bytes: repeatable from run to run and different for
// each n used here.
PublicKeyBytes ceremony_key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(n);
  return identity::public_key_bytes(
      identity::verifying_key_of(identity::signing_key_from_secret(secret)));
}

// The order must match the tuple the script unpacks from sys.argv. Hex lets any bytes through the
// argument list, even zero bytes, which would end a C string. The labels and role texts come from
// the library's constants, so the script has no copy of its own to keep in step. The parameter own
// is the script's key and peer is ours, the reverse of the test's view.
std::vector<std::string> peer_args(const char* mode, std::string_view subnet, ByteView secret,
                                   std::uint64_t epoch, std::uint64_t now,
                                   const PublicKeyBytes& own, const PublicKeyBytes& peer) {
  using testing::to_hex;
  std::vector<std::string> a = {mode};
  for (std::string_view part :
       {PAIR_ID_LABEL, CONFIRM_LABEL, INITIATOR_ROLE_TEXT, RESPONDER_ROLE_TEXT, subnet})
    a.push_back(to_hex(as_bytes(part)));
  a.push_back(to_hex(secret));
  a.push_back(std::to_string(epoch));
  a.push_back(std::to_string(now));
  a.push_back(to_hex(own));
  a.push_back(to_hex(peer));
  return a;
}

// Runs one coroutine to its end on a fresh io_context and returns its result. The optional spares
// T a default constructor. The lambda captures locals by reference, which holds because io.run()
// returns only once the coroutine is done.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

class CeremonyInterop : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, writing to a script that has already exited makes write() fail, which
  // FdSink reports as BrokenPipe, instead of killing the test process. A failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::access(PYTHON, X_OK), 0) << PYTHON << " is missing (scripts/setup installs it)";
  }
  // Twenty bytes, the length the script takes from the seed frame.
  const SubnetSeedBytes seed = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
  // Both sides get this fixed time, so the wall clock plays no part. The script's step is
  // 1750000005 // 30 = 58333333, with 15 seconds of it gone.
  const std::uint64_t now = 1'750'000'005;
  const PublicKeyBytes ours = ceremony_key_of(11);
  const PublicKeyBytes theirs = ceremony_key_of(12);
};

// The script joins and this process answers as the member holding the subnet. Each round has its
// own peer, stores and rate limit, so the wrong code starts from a clean state.
TEST_F(CeremonyInterop, ThePythonJoinerPairsWithOurMember) {
  for (bool right_code : {true, false}) {
    SCOPED_TRACE(right_code ? "right code" : "wrong code");
    std::string code = code_text(seed, totp_step(now));
    // Any fixed wrong code could happen to be the right one, so a second stands ready: "000001"
    // becomes "000002", anything else becomes "000001".
    if (!right_code) code = code == "000001" ? "000002" : "000001";
    // The 0 is a filler for the epoch; the script reports the 6 it is told in the ceremony.
    Peer peer = spawn_peer(peer_args("initiator", "lab", as_bytes(code), 0, now, theirs, ours));
    ASSERT_GT(peer.pid, 0);
    store::SubnetStore subnets;
    subnets.add_subnet("lab", seed, 6);
    store::RosterStore roster;
    // The one roster entry is this member itself, which the script should receive after the seed.
    roster.put_member("lab", identity::hex_encode(ours), "our-member", "", std::nullopt, "5", 0);
    PairingRateLimit limit;
    auto r =
        run(respond_pairing_on(*peer.to, *peer.from, ours, theirs, subnets, roster, limit, now));
    // Only after the ceremony has returned, since finish() closes the pipes it talks through.
    const std::string result = peer.finish();
    if (right_code) {
      ASSERT_TRUE(r) << r.error().message() << " / " << result;
      EXPECT_EQ(r->intro, (Intro{"py-desk", "py-machine"}));
      EXPECT_EQ(r->joiner_hex, identity::hex_encode(theirs));
      // The words are the hash of the received seed, the epoch 6, one member, no tombstones and
      // the first member's label.
      EXPECT_EQ(result, "ok " + testing::to_hex(sha256(seed)) + " 6 1 0 our-member");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "key confirmation failed \u2014 pairing aborted");
      // The member's tag comes first, in frame 4, so the joining script is the one to notice the
      // wrong code. It sends an abort, and our side reports that as the failed key confirmation.
      EXPECT_EQ(result, "fail tag-b");
    }
  }
}

// The roles are turned round: our joiner types the code, while the script holds the seed and epoch
// 9 and works out the code itself.
TEST_F(CeremonyInterop, OurJoinerPairsWithThePythonMember) {
  for (bool right_code : {true, false}) {
    SCOPED_TRACE(right_code ? "right code" : "wrong code");
    std::string code = code_text(seed, totp_step(now));
    if (!right_code) code = code == "000001" ? "000002" : "000001";
    Peer peer = spawn_peer(peer_args("responder", "lab", seed, 9, now, theirs, ours));
    ASSERT_GT(peer.pid, 0);
    // Both stores start empty, so whatever they hold afterwards came through the pairing.
    store::SubnetStore subnets;
    store::RosterStore roster;
    auto r = run(initiate_pairing_on(*peer.to, *peer.from, ours, theirs, "lab", code, subnets,
                                     roster, now, 0, Intro{"our-desk", "our-id"}));
    const std::string result = peer.finish();
    if (right_code) {
      ASSERT_TRUE(r) << r.error().message() << " / " << result;
      // The script repeats the two intro texts it read from our hello.
      EXPECT_EQ(result, "ok our-desk our-id");
      ASSERT_EQ(subnets.subnets.size(), 1u);
      EXPECT_EQ(subnets.subnets[0].seed_bytes(), seed);
      EXPECT_EQ(subnets.subnets[0].epoch, 9u);
      ASSERT_EQ(roster.members.size(), 1u);
      EXPECT_EQ(roster.members[0].label, "py-member");
      // The number the script packs after the member's five text fields.
      EXPECT_EQ(roster.members[0].lease_epoch, 3u);
      ASSERT_TRUE(roster.members[0].address.has_value());
      EXPECT_EQ((*roster.members[0].address)["id"], testing::to_hex(theirs));
      ASSERT_EQ(roster.tombstones.size(), 1u);
      // The script's tombstone carries just two fields and no subnet, so the name "lab" is filled
      // in on our side.
      EXPECT_EQ(roster.tombstones[0].subnet, "lab");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "key confirmation failed \u2014 pairing aborted");
      // Now our joiner checks the member's tag first and finds the mismatch. The script reads its
      // abort frame and prints the reason byte, 6.
      EXPECT_EQ(result, "fail aborted 6");
      // A failed confirmation must leave no subnet behind.
      EXPECT_TRUE(subnets.subnets.empty());
    }
  }
}

}  // namespace
}  // namespace qor::net::pairing
