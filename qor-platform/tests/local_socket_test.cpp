#include "qor/platform/local_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qor/platform/runtime_dir.hpp"
#include "qor/testing/temp.hpp"

namespace qor::platform {
namespace {

using qor::testing::ScopedEnv;
using qor::testing::TempDir;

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
    ASSERT_TRUE(s);
    std::uint8_t buf[5];
    ASSERT_TRUE(s->read_exact(buf));
    ASSERT_TRUE(s->write_all(std::span<const std::uint8_t>(buf, 5)));
  });
  auto c = connect_local("qor-test-a.sock");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->write_all(as_bytes("hello")));
  c->shutdown_write();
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
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  auto first = LocalListener::bind("qor-test-b.sock");
  ASSERT_TRUE(first) << first.error().message();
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
  w->shutdown_write();
  EXPECT_EQ(read_all(p->second), "xy");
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
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another uid";
    ::chmod(dir_.path().c_str(), 0777);
  }
  TempDir dir_;
};

constexpr uid_t NOBODY = 65534;

TEST_F(ForeignUidTest, server_closes_a_foreign_client_before_reading) {
  auto path = dir_.path() / "s.sock";
  auto l = LocalListener::bind_path(path, PeerPolicy{::geteuid()});
  ASSERT_TRUE(l);
  ::chmod(path.c_str(), 0777);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(NOBODY) != 0) _exit(10);
    auto c = connect_local_path(path, PeerPolicy{0});
    if (!c) _exit(11);
    (void)c->write_all(as_bytes("x"));
    std::uint8_t b;
    auto n = c->read_some(std::span<std::uint8_t>(&b, 1));
    _exit(!n || *n == 0 ? 0 : 12);  // closed (or reset) by the server, nothing served
  }
  // The foreign connection is dropped; the next (our own) one is the one accepted.
  std::thread own([&] {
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
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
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
