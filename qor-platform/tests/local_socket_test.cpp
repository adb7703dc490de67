/*
 * Drives local stream sockets through their whole life: the private runtime directory, binding a
 * name, accepting, connecting, timed reads and the check of the peer's uid. Most tests run both
 * ends in one process, with a thread or a socket pair as the other side; the foreign-uid tests
 * fork a child that gives up root. Listeners own their socket file, so the tests on stale files
 * make one with raw system calls, which leave the file behind.
 */
#include "qor/platform/local_socket.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/platform/runtime_dir.hpp"
#include "qor/testing/temp.hpp"
#include "qor/testing/users.hpp"

namespace qor::platform {
namespace {

using qor::testing::ScopedEnv;
using qor::testing::TempDir;

// Collects bytes until the peer ends its sending side. An error also ends the loop and returns
// what came so far, so callers compare the full text to notice a cut stream.
std::string read_all(Reader& r) {
  std::string out;
  std::uint8_t buf[256];
  for (;;) {
    auto n = r.read_some(buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

class LocalSocketTest : public ::testing::Test {
 protected:
  // The order of these two fields matters: the directory must exist before its path goes into the
  // variable, and it is destroyed after the variable's guard.
  TempDir runtime_;
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path().string()};
};

TEST_F(LocalSocketTest, runtime_dir_is_created_private) {
  auto dir = runtime_dir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, runtime_.path() / "qor");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LocalSocketTest, runtime_dir_open_to_others_is_refused) {
  // The directory is made beforehand with read and search rights for others (0755). It must be
  // refused, not quietly tightened to 0700.
  std::filesystem::create_directory(runtime_.path() / "qor");
  ::chmod((runtime_.path() / "qor").c_str(), 0755);
  auto dir = runtime_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, IoKind::PermissionDenied);
  EXPECT_NE(dir.error().message().find("open to other users"), std::string::npos);
}

TEST_F(LocalSocketTest, client_and_server_exchange_bytes_both_ways) {
  auto l = LocalListener::bind("qor-test-a.sock");
  ASSERT_TRUE(l) << l.error().message();
  std::thread server([&] {
    auto s = l->accept();
    // A failed ASSERT in this lambda only leaves the lambda: the thread ends and the test body
    // carries on.
    ASSERT_TRUE(s);
    std::uint8_t buf[5];
    ASSERT_TRUE(s->read_exact(buf));
    ASSERT_TRUE(s->write_all(std::span<const std::uint8_t>(buf, 5)));
  });
  auto c = connect_local("qor-test-a.sock");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->write_all(as_bytes("hello")));
  c->shutdown_write();
  // This read ends when the server thread returns and its stream is destroyed, which closes the
  // connection.
  EXPECT_EQ(read_all(*c), "hello");
  server.join();
}

TEST_F(LocalSocketTest, stale_socket_file_is_replaced_and_live_one_refused) {
  auto path = local_socket_path("qor-test-b.sock");
  ASSERT_TRUE(path);
  {
    // A socket file left behind by a server that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path->c_str());
    // Binding creates the file, and closing the descriptor does not remove it. What stays is a
    // name that nobody listens on.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  auto first = LocalListener::bind("qor-test-b.sock");
  ASSERT_TRUE(first) << first.error().message();
  // The first listener is still alive here, so its file answers a probe and must not be replaced.
  auto second = LocalListener::bind("qor-test-b.sock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoKind::AddrInUse);
}

TEST_F(LocalSocketTest, dropping_the_listener_removes_its_file) {
  std::filesystem::path p;
  {
    auto l = LocalListener::bind("qor-test-c.sock");
    ASSERT_TRUE(l);
    p = l->path();
    EXPECT_TRUE(std::filesystem::exists(p));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
  auto c = connect_local("qor-test-c.sock");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoKind::NotFound);
}

TEST_F(LocalSocketTest, over_long_socket_path_fails_clearly) {
  // On Linux a socket address has room for 108 bytes of path, so 120 characters cannot fit
  // whatever the directory is.
  auto l = LocalListener::bind(std::string(120, 'x'));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, IoKind::InvalidInput);
  EXPECT_NE(l.error().message().find("socket path too long"), std::string::npos);
}

TEST_F(LocalSocketTest, split_halves_share_one_socket) {
  auto p = LocalStream::pair();
  ASSERT_TRUE(p);
  auto [r, w] = p->first.split();
  ASSERT_TRUE(p->second.write_all(as_bytes("ab")));
  std::uint8_t buf[2];
  ASSERT_TRUE(r->read_exact(buf));
  EXPECT_EQ(buf[0], 'a');
  ASSERT_TRUE(w->write_all(as_bytes("xy")));
  // The read half still holds the same socket, so dropping the write half alone would not end the
  // stream. The explicit shutdown is what lets the peer's read finish.
  w->shutdown_write();
  EXPECT_EQ(read_all(p->second), "xy");
}

// A socket file left behind by a server that is gone.
void make_stale_socket(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
}

// Replacing a stale file takes several steps: find it dead, remove it, bind anew. If two binders
// interleave, one could remove the file the other has just bound, leaving a listener that no one
// can reach. Many rounds are run because such an overlap is rare.
TEST_F(LocalSocketTest, concurrent_binds_over_a_stale_file_leave_one_reachable_listener) {
  TempDir dir;
  const auto path = dir.path() / "race.sock";
  constexpr int THREADS = 4;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    make_stale_socket(path);
    // The barrier releases all the threads together, which makes their steps more likely to
    // overlap.
    std::barrier start(THREADS);
    // Each thread writes only its own slot, so no lock is needed. The winner stays here until
    // every thread has finished; dropped earlier, it would free the name for a second winner.
    std::vector<std::optional<LocalListener>> won(THREADS);
    std::vector<std::thread> threads;
    std::atomic<int> in_use{0};
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto l = LocalListener::bind_path(path, PeerPolicy{::geteuid()});
        if (l) {
          won[static_cast<std::size_t>(t)].emplace(std::move(*l));
        } else if (l.error().kind == IoKind::AddrInUse) {
          ++in_use;
        }
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (auto& w : won) winners += w.has_value();
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(in_use.load(), THREADS - 1);
    // The winner is the one that holds the name.
    auto c = connect_local_path(path, PeerPolicy{::geteuid()});
    ASSERT_TRUE(c) << c.error().message();
    won.clear();  // drops the winner, which removes its file
    ASSERT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(LocalSocketTest, reads_wait_no_longer_than_their_bound) {
  using namespace std::chrono_literals;
  auto p = LocalStream::pair();
  ASSERT_TRUE(p);
  auto& [ours, peer] = *p;
  std::uint8_t buf[100];

  // A peer that sends nothing.
  auto once = ours.read_some_within(buf, 20ms);
  // This bound belongs to the one call, while set_read_timeout below stays in force for later
  // reads.
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, IoKind::TimedOut);
  ours.set_read_timeout(20ms);
  auto exact = ours.read_exact(std::span<std::uint8_t>(buf, 3));
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().kind, IoKind::TimedOut);

  // Bytes within the bound are read as ever.
  ASSERT_TRUE(peer.write_all(as_bytes("abc")));
  ASSERT_TRUE(ours.read_exact(std::span<std::uint8_t>(buf, 3)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
  ASSERT_TRUE(peer.write_all(as_bytes("d")));
  auto d = ours.read_some_within(buf, 1000ms);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, 1u);

  // A peer that trickles one byte at a time keeps every single read short; only the deadline
  // bounds the whole read.
  std::atomic<bool> stop{false};
  // Bytes come at least 5 ms apart, so filling the 100-byte buffer takes about 500 ms. No gap
  // reaches the 200 ms timeout, and the 100 ms deadline is what ends the read.
  std::thread trickle([&] {
    for (int i = 0; i < 500 && !stop; ++i) {
      if (!peer.write_all(as_bytes("x"))) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  ours.set_read_timeout(200ms);
  ours.set_read_deadline(std::chrono::steady_clock::now() + 100ms);
  auto whole = ours.read_exact(buf);
  stop = true;
  trickle.join();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, IoKind::TimedOut);

  // The read half of a split keeps the stream's bound, and can drop it.
  ours.set_read_deadline(std::nullopt);
  ours.set_read_timeout(20ms);
  auto [r, w] = ours.split();
  std::uint8_t drain[4096];
  // Bytes left over from the trickle are drained first, or the next read would return them and not
  // time out.
  while (r->read_some_within(drain, 20ms)) {
  }
  auto half = r->read_some(buf);
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().kind, IoKind::TimedOut);
  r->set_read_timeout(std::nullopt);
  ASSERT_TRUE(peer.write_all(as_bytes("z")));
  auto z = r->read_some(buf);
  ASSERT_TRUE(z);
  EXPECT_EQ(buf[0], 'z');
}

TEST_F(LocalSocketTest, a_connect_to_a_server_that_never_accepts_gives_up_in_time) {
  TempDir dir;
  const auto path = dir.path() / "full.sock";
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // A backlog of 0 keeps the queue as short as the system allows, so a few connections fill it.
  ASSERT_EQ(::listen(server, 0), 0);
  // Fill the backlog.
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so that a full queue makes connect fail at once and ends the loop; a blocking
    // connect would wait here for an accept that never comes.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd);
      break;
    }
    // The descriptor stays open so that its connection keeps its place in the queue.
    queued.push_back(fd);
  }
  auto c = connect_local_path_within(path, PeerPolicy{::geteuid()}, std::chrono::milliseconds(50));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, IoKind::TimedOut) << c.error().message();
  // The bind probe takes a full backlog for a live server, never for a stale file.
  auto l = LocalListener::bind_path(path, PeerPolicy{::geteuid()});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, IoKind::AddrInUse);
  for (int fd : queued) ::close(fd);
  ::close(server);
}

TEST_F(LocalSocketTest, accept_out_of_descriptors_is_transient_and_the_next_accept_works) {
  TempDir dir;
  auto l = LocalListener::bind_path(dir.path() / "e.sock", PeerPolicy{::geteuid()});
  ASSERT_TRUE(l);
  auto c = connect_local_path(l->path(), PeerPolicy{::geteuid()});
  ASSERT_TRUE(c);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise it again
  // afterwards.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Copies of descriptor 0 take every free number below the limit, until dup fails. The size check
  // only keeps the loop finite should the limit not apply.
  for (int fd; (fd = ::dup(0)) >= 0 && fillers.size() < 4096;) fillers.push_back(fd);
  auto refused = l->accept();
  ::setrlimit(RLIMIT_NOFILE, &old);
  for (int fd : fillers) ::close(fd);
  // Checked only after the limit is restored and the copies are closed, so a failure here does not
  // starve later tests of descriptors.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_code, EMFILE);
  EXPECT_TRUE(refused.error().is_transient_accept_error());
  // The connection waited in the backlog and is accepted once descriptors are back.
  auto s = l->accept();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(c->write_all(as_bytes("k")));
  std::uint8_t b = 0;
  ASSERT_TRUE(s->read_exact(std::span<std::uint8_t>(&b, 1)));
  EXPECT_EQ(b, 'k');
}

TEST(PeerPolicy, accepts_own_uid_and_root_only) {
  PeerPolicy pol{1000};
  EXPECT_TRUE(pol.allows(1000));
  EXPECT_TRUE(pol.allows(0));
  EXPECT_FALSE(pol.allows(1001));
}

// A foreign uid cannot enter the 0700 runtime directory, so the credential check is exercised
// with a listener placed in a directory that uid can reach.
class ForeignUidTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    ::chmod(dir_.path().c_str(), 0777);
  }
  TempDir dir_;
};

using qor::testing::NOBODY;

TEST_F(ForeignUidTest, server_closes_a_foreign_client_before_reading) {
  auto path = dir_.path() / "s.sock";
  auto l = LocalListener::bind_path(path, PeerPolicy{::geteuid()});
  ASSERT_TRUE(l);
  ::chmod(path.c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    // As root, setuid changes the real, effective and saved ids, so the child cannot go back. It
    // reports by exit code, each naming the step that failed, because a gtest failure recorded in
    // the child would be lost to the parent.
    if (::setuid(NOBODY) != 0) _exit(10);
    // The server runs as root, so the client's own policy lets it through and only the server's
    // check is tested.
    auto c = connect_local_path(path, PeerPolicy{0});
    if (!c) _exit(11);
    (void)c->write_all(as_bytes("x"));
    std::uint8_t b;
    auto n = c->read_some(std::span<std::uint8_t>(&b, 1));
    _exit(!n || *n == 0 ? 0 : 12);  // closed (or reset) by the server, nothing served
  }
  // The foreign connection is dropped; the next (our own) one is the one accepted.
  std::thread own([&] {
    // Waiting for the child first makes the foreign connection the earlier one in the queue. It
    // has to happen in a thread: the child waits to be closed, and that happens inside the accept
    // call below.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto c = connect_local_path(path, PeerPolicy{::geteuid()});
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write_all(as_bytes("own")));
  });
  auto s = l->accept();
  ASSERT_TRUE(s);
  std::uint8_t buf[3];
  ASSERT_TRUE(s->read_exact(buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "own");
  own.join();
}

TEST_F(ForeignUidTest, client_refuses_a_server_of_another_uid) {
  auto path = dir_.path() / "t.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(NOBODY) != 0) _exit(10);
    auto l = LocalListener::bind_path(path, PeerPolicy{NOBODY});
    if (!l) _exit(11);
    (void)::write(ready[1], "r", 1);
    auto s = l->accept();
    _exit(0);
  }
  char c;
  // The child writes its byte only after binding, so the connect below finds a listener and not a
  // missing file.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // This policy admits uid 1000 and root, while the server runs as 65534. The connection itself
  // succeeds and is then refused on the server's credentials.
  auto conn = connect_local_path(path, PeerPolicy{1000});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, IoKind::PermissionDenied);
  EXPECT_NE(conn.error().message().find("served by uid 65534"), std::string::npos);
  // Let the child's accept return.
  (void)connect_local_path(path, PeerPolicy{NOBODY});
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace qor::platform
