/*
 * Checks how the path of a home directory becomes the name of a local socket, and how two ends
 * that derive the same name meet and exchange frames. The hash of the path supplies the digits in
 * the endpoint names, which listen_pipe and connect_pipe take. Once connected, the client sends
 * its hello first, and the server passes it to accept_hello before reading other frames. Tests
 * that open named sockets share a fixture with a temporary runtime directory and home.
 */
#include "qor/daemon/ipc/transport.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using qor::testing::ScopedEnv;
using qor::testing::TempDir;
using qor::testing::TempHome;

TEST(HomeHash, worked_examples) {
  // The digits are fixed here because two processes find each other only if both compute the same
  // value. The format pads to 16 hex digits, so leading zeros are kept.
  EXPECT_EQ(fmt::format("{:016x}", home_path_hash("C:\\Users\\alice\\AppData\\Local\\qor-core")),
            "329d187aa366bbb0");
  EXPECT_EQ(fmt::format("{:016x}", home_path_hash("D:\\qor")), "dcdc23b5bd9907f1");
}

TEST(HomeHash, equivalent_spellings_agree_and_others_differ) {
  // These vary the case of the drive letter, the kind of slash, doubled and trailing separators,
  // and "." components; none of that may change the hash.
  const char* same[] = {
      "C:\\Users\\alice\\AppData\\Local\\qor-core", "c:\\Users\\alice\\AppData\\Local\\qor-core",
      "C:/Users/alice/AppData/Local/qor-core", "C:\\Users\\\\alice\\AppData\\Local\\qor-core\\",
      "C:\\Users\\.\\alice\\AppData\\Local\\.\\qor-core"};
  for (const char* p : same) EXPECT_EQ(home_path_hash(p), home_path_hash(same[0])) << p;
  // Case is folded for the drive letter only, and ".." is not resolved, so these pairs stay
  // distinct.
  EXPECT_NE(home_path_hash("C:\\a"), home_path_hash("C:\\A"));
  EXPECT_NE(home_path_hash("C:\\a\\..\\b"), home_path_hash("C:\\b"));
  EXPECT_EQ(home_path_hash("/tmp/x/"), home_path_hash("/tmp//x"));
  EXPECT_NE(home_path_hash("\\\\?\\C:\\a"), home_path_hash("C:\\a"));
  EXPECT_NE(home_path_hash("\\\\server\\share\\a"), home_path_hash("\\\\server\\other\\a"));
  // After a verbatim prefix only the backslash separates and "." counts.
  EXPECT_NE(home_path_hash("\\\\?\\C:\\a\\.\\b"), home_path_hash("\\\\?\\C:\\a\\b"));
}

TEST(EndpointNames, share_the_home_digits_and_follow_the_home) {
  ScopedEnv h("QOR_HOME", "D:\\qor");
  EXPECT_EQ(*seed_endpoint_name(), "qor-daemon-seed-dcdc23b5bd9907f1.sock");
  EXPECT_EQ(*drive_endpoint_name(), "qor-daemon-drive-dcdc23b5bd9907f1.sock");
  EXPECT_EQ(*broker_endpoint_name(), "qor-daemon-broker-dcdc23b5bd9907f1.sock");
  EXPECT_EQ(*tunnel_endpoint_name(), "qor-daemon-tunnel-dcdc23b5bd9907f1.sock");
  // The names follow the environment at the time of the call, so changing the variable is enough
  // to get another name.
  ScopedEnv h2("QOR_HOME", "C:\\Users\\alice\\AppData\\Local\\qor-core");
  EXPECT_EQ(*broker_endpoint_name(), "qor-daemon-broker-329d187aa366bbb0.sock");
}

struct HelloCase {
  std::string kind;
  std::string payload;
  std::string error;  // empty: accepted
};

TEST(AcceptHello, checks_kind_payload_version_and_role) {
  // The version has a floor of 1 and no ceiling, so even 4294967295 is accepted. The row with
  // version 0 and role broker is wrong twice and reports the version, which shows that it is
  // checked before the role.
  const HelloCase cases[] = {
      {"hello", R"({"protocol_version":1,"role":"brain"})", ""},
      {"hello", R"({"protocol_version":2,"role":"brain"})", ""},
      {"hello", R"({"protocol_version":4294967295,"role":"brain","extra":1})", ""},
      {"hello", R"([1,"brain"])", ""},
      {"hello", R"({"protocol_version":0,"role":"broker"})",
       "peer protocol version 0 below minimum supported 1"},
      {"hello", R"({"protocol_version":1,"role":"broker"})",
       "expected peer role Brain, got Broker"},
      {"spawn", R"({"protocol_version":1,"role":"brain"})", "expected hello frame, got kind spawn"},
      {"hello", R"({"protocol_version":1})", "missing field `role`"},
      {"hello", R"({"protocol_version":1,"role":"Brain"})",
       "unknown variant `Brain`, expected `broker` or `brain`"},
      {"hello", "null", "invalid type: null, expected struct Hello"},
  };
  for (const auto& c : cases) {
    auto p = platform::LocalStream::pair();
    ASSERT_TRUE(p);
    // The whole frame is written before anything reads it. It is small enough for the socket's
    // buffer, so one thread can play both ends.
    ASSERT_TRUE(write_frame(p->first, Envelope::make(c.kind, json::parse(c.payload)->value)));
    // The role passed here is the one the peer must announce, not the caller's own.
    auto h = accept_hello(p->second, Role::Brain);
    if (c.error.empty()) {
      EXPECT_TRUE(h) << c.payload << ": " << h.error().message();
    } else {
      ASSERT_FALSE(h) << c.payload;
      EXPECT_EQ(h.error().kind, platform::IoKind::InvalidData);
      EXPECT_EQ(h.error().message(), c.error);
    }
  }
}

class PipeTest : public ::testing::Test {
 protected:
  // The variable below takes its value from this directory, so the directory must be declared
  // first.
  TempDir runtime_;
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  TempHome home_;
};

TEST_F(PipeTest, client_and_server_of_one_home_meet_and_exchange_frames) {
  // Listening starts before the client connects, so the client cannot arrive too early, whenever
  // the server thread gets to run.
  auto l = listen_pipe(*broker_endpoint_name());
  ASSERT_TRUE(l) << l.error().message();
  std::thread server([&] {
    auto s = l->accept();
    ASSERT_TRUE(s);
    auto h = accept_hello(*s, Role::Brain);
    ASSERT_TRUE(h);
    auto e = read_frame(*s);
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_frame(*s, Envelope::make("echo", e->payload)));
  });
  auto c = connect_pipe(*broker_endpoint_name());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(send_hello(*c, Role::Brain));
  ASSERT_TRUE(write_frame(*c, Envelope::make("ping", 42)));
  auto e = read_frame(*c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "echo");
  EXPECT_EQ(e->payload, 42);
  server.join();
}

// How many bytes one end takes in before a write would block while its peer reads nothing.
std::size_t bytes_taken_unread(int fd) {
  std::vector<char> piece(64 << 10, 'x');
  std::size_t taken = 0;
  for (int i = 0; i < 1024; ++i) {
    // MSG_DONTWAIT turns a full buffer into an error that ends the loop, and MSG_NOSIGNAL keeps a
    // closed peer from raising SIGPIPE. A send may take only part of a piece, so the returned
    // count is added.
    const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

TEST_F(PipeTest, either_end_takes_a_whole_bulk_frame_in_while_the_other_reads_nothing) {
  // A 1 MiB chunk's frame is about 1.4 MB of text; the kernel caps a send buffer at wmem_max.
  std::ifstream cap_file("/proc/sys/net/core/wmem_max");
  std::size_t cap = 0;
  if (!(cap_file >> cap) || cap < (1u << 20))
    GTEST_SKIP() << "net.core.wmem_max is below 1 MiB here: " << cap;
  // Base64 turns 1048576 bytes into 1398104 characters, so 1572864 leaves room for the rest of the
  // frame.
  constexpr std::size_t FRAME = 1536u << 10;
  auto l = listen_pipe(*broker_endpoint_name());
  ASSERT_TRUE(l) << l.error().message();
  auto c = connect_pipe(*broker_endpoint_name());
  ASSERT_TRUE(c) << c.error().message();
  auto s = l->accept();
  ASSERT_TRUE(s);
  // Only the accepted end is widened here; the connecting end must already have the room when
  // connect_pipe returns it.
  widen_pipe_send_buffer(*s);
  EXPECT_GE(bytes_taken_unread(c->native_handle()), FRAME);
  EXPECT_GE(bytes_taken_unread(s->native_handle()), FRAME);
}

TEST_F(PipeTest, two_homes_never_meet) {
  auto l = listen_pipe(*broker_endpoint_name());
  ASSERT_TRUE(l);
  // The runtime directory stays the same, so only the digits in the name keep the two homes apart.
  TempHome other;
  auto c = connect_pipe(*broker_endpoint_name());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, platform::IoKind::NotFound);
}

TEST_F(PipeTest, a_second_process_of_the_home_finds_the_server) {
  auto l = listen_pipe(*seed_endpoint_name());
  ASSERT_TRUE(l);
  pid_t child = ::fork();
  if (child == 0) {
    // The child derives the name itself from the inherited environment.
    auto c = connect_pipe(*seed_endpoint_name());
    // The child leaves through _exit so that destructors and test teardown inherited from the
    // parent do not run twice. Status 1 means it could not connect or send, 2 that the reply was
    // wrong.
    if (!c || !send_hello(*c, Role::Brain) || !write_frame(*c, Envelope::make("from-child")))
      _exit(1);
    auto e = read_frame(*c);
    _exit(e && e->kind == "reply" ? 0 : 2);
  }
  auto s = l->accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE(accept_hello(*s, Role::Brain));
  auto e = read_frame(*s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, "from-child");
  ASSERT_TRUE(write_frame(*s, Envelope::make("reply")));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qor::daemon
