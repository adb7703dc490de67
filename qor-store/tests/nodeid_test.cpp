/*
 * Covers the node's private key file: creating it on first use, loading it afterwards, and
 * clearing away temporary files that hold a secret. A load gives back the key found on disk or an
 * error, and a file that is present but bad is never replaced, because a new key would change the
 * node's identity. Creation goes through a temporary file whose name carries a tag of the writing
 * process, which lets a later call tell a dead writer from a running one. The last tests kill
 * creators midway and race them against each other.
 */
#include "qor/store/nodeid.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/platform/process_identity.hpp"
#include "qor/store/temporary.hpp"
#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;

const std::string KEY_HEX = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key that belongs to KEY_HEX, so a loaded key can be checked by what it derives rather
// than by its stored text.
const std::string PUB_HEX = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string pub(const identity::SigningKey& k) {
  return identity::public_key_hex(identity::verifying_key_of(k));
}

TEST(NodeKey, first_load_creates_a_private_key_file_and_later_loads_agree) {
  qor::testing::TempHome home;
  auto first = load_or_create_node_key();
  ASSERT_TRUE(first) << first.error().message();
  auto path = home.path() / "identity" / "node.key";
  std::string text = slurp(path);
  // 64 lower-case hex digits encode the 32 secret bytes, with no newline after them.
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(text, identity::hex_encode(first->secret()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits from st_mode, leaving the permissions: the file and its
  // directory are open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto second = load_or_create_node_key();
  ASSERT_TRUE(second);
  EXPECT_EQ(pub(*second), pub(*first));
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(NodeKey, accepted_spellings_of_one_key) {
  std::string upper = KEY_HEX;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // White space around the key is trimmed, including Unicode white space: the last case has a
  // no-break space in front and an ideographic space and a line separator behind.
  const std::string cases[] = {KEY_HEX,
                               upper,
                               KEY_HEX + "\n",
                               KEY_HEX + "\r\n",
                               "  " + KEY_HEX + " \t",
                               "\xc2\xa0" + KEY_HEX + "\xe3\x80\x80\xe2\x80\xa8"};
  qor::testing::TempDir dir;
  for (const auto& text : cases) {
    put(dir / "node.key", text);
    auto k = load_or_create_node_key_at(dir / "node.key");
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(pub(*k), PUB_HEX);
    EXPECT_EQ(slurp(dir / "node.key"), text) << "a loaded key is never rewritten";
  }
}

TEST(NodeKey, bad_files_are_errors_and_stay_untouched) {
  struct Case {
    std::string text;
    NodeIdError::Kind want;
  };
  // Corrupt means readable text that is no key; Io means the text could not be read, which
  // includes bytes that are not UTF-8, as with the 0xff case. The case with an inner space still
  // has 64 characters (31 + 1 + 32), and the one starting with a two-byte letter still has 64
  // bytes, so a check of the length alone would let both pass.
  const Case cases[] = {
      {KEY_HEX.substr(1), NodeIdError::Kind::Corrupt},
      {KEY_HEX + "0", NodeIdError::Kind::Corrupt},
      {"g" + KEY_HEX.substr(1), NodeIdError::Kind::Corrupt},
      {KEY_HEX.substr(0, 31) + " " + KEY_HEX.substr(32), NodeIdError::Kind::Corrupt},
      {"", NodeIdError::Kind::Corrupt},
      {"\xc3\xa9" + KEY_HEX.substr(2), NodeIdError::Kind::Corrupt},
      {"\xff" + KEY_HEX.substr(1), NodeIdError::Kind::Io},
  };
  qor::testing::TempDir dir;
  for (const auto& c : cases) {
    put(dir / "node.key", c.text);
    auto k = load_or_create_node_key_at(dir / "node.key");
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().kind, c.want) << c.text;
    EXPECT_EQ(slurp(dir / "node.key"), c.text);
  }
  EXPECT_EQ((NodeIdError{NodeIdError::Kind::Corrupt, {}}).message(), "Corrupt");
  // A directory in the key's place cannot be read: Io, nothing replaced.
  fs::remove(dir / "node.key");
  fs::create_directory(dir / "node.key");
  auto k = load_or_create_node_key_at(dir / "node.key");
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind, NodeIdError::Kind::Io);
}

TEST(NodeKey, key_files_that_are_no_regular_file_or_too_big_are_io_errors) {
  qor::testing::TempDir dir;
  const auto p = dir / "node.key";
  // Whatever stands at the key's path must still be there after the failed load; creation may not
  // put a fresh key over it.
  for (auto k : test::PLANTED) {
    test::plant(p, k);
    auto key = load_or_create_node_key_at(p);
    ASSERT_FALSE(key) << test::planted_name(k);
    EXPECT_EQ(key.error().kind, NodeIdError::Kind::Io) << test::planted_name(k);
    EXPECT_TRUE(test::still_planted(p, k)) << test::planted_name(k);
  }
}

// A creation killed before it removed its temporary file left the secret there; the next
// creation removes it, but never the file of a creator that is still running.
TEST(NodeKey, temporaries_left_by_a_killed_creation_are_removed) {
  qor::testing::TempDir dir;
  // A child that exits at once supplies a process id that is no longer running.
  pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  // Until it is reaped the child remains a zombie and its id still exists, so the wait has to come
  // before the id is used as a dead one.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const auto me = this_writer();
  ASSERT_TRUE(me);
  auto init = platform::read_process_identity(1);  // pid 1 is always running
  ASSERT_TRUE(init);
  // Namespace and boot are those of this process, so the tag counts as one from this machine and
  // this boot, where a missing process proves that the writer is dead.
  const std::string dead_tag =
      format_writer_tag({std::uint32_t(gone), me->start_ticks, me->pid_namespace, me->boot});
  const auto stale = dir / ("node.key." + dead_tag + ".0badf00d.new");
  // Process 1 with its real start ticks names a writer that is still running, so its temporary
  // must survive the sweep.
  const auto live =
      dir / ("node.key." + format_writer_tag({1, init->start_ticks, me->pid_namespace, me->boot}) +
             ".12345678.new");
  put(stale, KEY_HEX);
  put(live, KEY_HEX);
  put(dir / ("other.key." + dead_tag + ".0badf00d.new"), KEY_HEX);
  // There is no node.key yet, so this call takes the creation path.
  auto k = load_or_create_node_key_at(dir / "node.key");
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(dir / ("other.key." + dead_tag + ".0badf00d.new")))
      << "only the temporaries of this key file";

  // Once the key exists no creation follows: a plain load sweeps the same way.
  put(stale, "1111111111111111111111111111111111111111111111111111111111111111");
  auto again = load_or_create_node_key_at(dir / "node.key");
  ASSERT_TRUE(again) << again.error().message();
  // The leftover held a different secret; the load must take the key from node.key and only delete
  // the leftover.
  EXPECT_EQ(pub(*again), pub(*k));
  EXPECT_FALSE(fs::exists(stale)) << "a dead creator's secret outlived a load";
  EXPECT_TRUE(fs::exists(live));
}

// Creators killed at any point of a creation (50 times) while another creator wins: after the
// next load no temporary of theirs, and so no never-used secret, is left beside the key.
TEST(NodeKey, creators_killed_mid_creation_leave_no_secret_after_the_next_load) {
  qor::testing::TempDir dir;
  const auto path = dir / "node.key";
  for (int round = 0; round < 50; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Creating and unlinking in an endless loop means the kill can strike at any stage of a
      // creation.
      for (;;) {
        (void)load_or_create_node_key_at(path);
        ::unlink(path.c_str());
      }
    }
    // The delay changes from round to round to hit different stages: 200 microseconds in round 0,
    // 3214 in round 22, and 200 again in round 23.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 137 * (round % 23)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Reaping comes before the load, so that the sweep sees the creator as gone and not as a
    // zombie.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Another creator won meanwhile (its sweep ran while this one was still alive): the key is
    // there, so the next call is a plain load.
    if (!fs::exists(path)) put(path, KEY_HEX);
    auto k = load_or_create_node_key_at(path);
    ASSERT_TRUE(k) << k.error().message();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename() != "node.key") left.push_back(e.path().filename().string());
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.front();
    if (!left.empty()) break;
  }
}

// Creators racing for one home, in threads and in processes, all end with the same key.
TEST(NodeKey, racing_creators_never_split_the_identity) {
  for (int round = 0; round < 5; ++round) {
    qor::testing::TempDir dir;
    auto path = dir / "identity" / "node.key";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The fork comes before the threads are started, so the child is not copied from a process
    // with several threads running.
    pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      auto k = load_or_create_node_key_at(path);
      std::string out = k ? pub(*k) : "error";
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // Sized before the threads start: each one writes through a reference to its own element,
    // which must not move.
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) {
      threads.emplace_back([&g, &path] {
        auto k = load_or_create_node_key_at(path);
        g = k ? pub(*k) : "error";
      });
    }
    for (auto& t : threads) t.join();
    std::string from_child;
    char buf[128];
    ssize_t n;
    // The read ends once no write end is open. That is why the parent closed its own copy above;
    // otherwise this loop would wait forever.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      from_child.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    // The file decides which key won. A creator that lost the race but returned the key it had
    // made itself would differ here.
    auto on_disk = load_or_create_node_key_at(path);
    ASSERT_TRUE(on_disk);
    for (const auto& g : got) EXPECT_EQ(g, pub(*on_disk));
    EXPECT_EQ(from_child, pub(*on_disk));
  }
}

}  // namespace
}  // namespace qor::store
