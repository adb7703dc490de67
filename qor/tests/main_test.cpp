// The `qor` front end: it answers `qor version` itself and finds the module with the other
// commands beside its own file, wherever that lies (a copy elsewhere, a link to it from another
// directory); without the module every other command fails with one clear line.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/cli/version.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/store/atomic.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/shellinfo.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;

TEST(ClientFrontEnd, finds_its_commands_beside_its_own_file_and_says_when_they_are_missing) {
#ifndef QOR_COMMANDS_PATH
  GTEST_SKIP() << "this build links the commands into the client itself";
#else
  qor::testing::TempHome home;
  const fs::path alone = home.path() / "alone", paired = home.path() / "paired",
                 linked = home.path() / "linked";
  for (const auto& d : {alone, paired, linked}) fs::create_directories(d);
  fs::copy_file(QOR_CLIENT_PATH, alone / "qor");
  fs::copy_file(QOR_CLIENT_PATH, paired / "qor");
  fs::copy_file(QOR_COMMANDS_PATH, paired / fs::path(QOR_COMMANDS_PATH).filename());
  fs::create_symlink(paired / "qor", linked / "qor");

  // Alone: the version still answers; any other command names what it could not load.
  Client lone((alone / "qor").string(), home.path());
  auto v = lone.call({"version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string(cli::VERSION_LINE) + "\n");
  for (const auto& args :
       std::vector<std::vector<std::string> >{{}, {"shell"}, {"daemon", "run"}}) {
    auto r = lone.call(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("INSTALL: cannot load the client's commands: ")) << r.err;
    EXPECT_NE(r.err.find((alone / fs::path(QOR_COMMANDS_PATH).filename()).string()),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // A copy with its module, and a link to that copy from a directory without one: the commands
  // run (a usage error comes from them, with their usage text).
  for (const auto& dir : {paired, linked}) {
    Client c((dir / "qor").string(), home.path());
    auto r = c.call({"shell"});
    EXPECT_EQ(r.status, 2) << dir << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("usage: qor version\n")) << r.err;
    EXPECT_EQ(c.call({"version"}).out, std::string(cli::VERSION_LINE) + "\n");
  }
#endif
}

// A tunnel's sends and receives run from a module of their own, which needs neither the full
// commands nor a daemon launcher; what it cannot do (another command, or a tunnel pipe nobody
// serves, where a daemon must be started) the full commands do, as they do every tunnel command
// when the module is not installed.
TEST(ClientFrontEnd, tunnel_commands_run_from_their_own_module_and_hand_the_rest_on) {
#ifndef QOR_TUNNEL_PATH
  GTEST_SKIP() << "this build links the commands into the client itself";
#else
  qor::testing::TempHome home;
  const fs::path light = home.path() / "light", full = home.path() / "full";
  for (const auto& d : {light, full}) {
    fs::create_directories(d);
    fs::copy_file(QOR_CLIENT_PATH, d / "qor");
  }
  const std::string tunnel_module = fs::path(QOR_TUNNEL_PATH).filename().string();
  const std::string commands_module = fs::path(QOR_COMMANDS_PATH).filename().string();
  fs::copy_file(QOR_TUNNEL_PATH, light / tunnel_module);
  fs::copy_file(QOR_COMMANDS_PATH, full / commands_module);

  // A shell "pen" of quill with a parked link; no daemon runs for this home.
  auto base = store::owlery_dir();
  ASSERT_TRUE(base);
  auto dir = store::shell_dir(*base, "quill", "mock-0");
  ASSERT_TRUE(dir);
  fs::create_directories(*dir);
  ASSERT_TRUE(
      store::write_shell_info(*dir, store::ShellInfo{"Shell", "quill", "mock", "online", "pen"}));
  ASSERT_TRUE(store::write_atomic(*dir / daemon::LINK_TOKEN_FILE, std::string("tok"), 0600));

  const auto names = [](const ClientOutput& r, const fs::path& module) {
    return r.status == 1 && r.err.starts_with("INSTALL: cannot load the client's commands: ") &&
           r.err.find(module.string()) != std::string::npos &&
           std::count(r.err.begin(), r.err.end(), '\n') == 1;
  };

  // The light module alone answers what needs no daemon, with the full commands' lines.
  Client lone((light / "qor").string(), home.path());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"shell", "tunnel", "nib", "send", "--owner", "quill"},
            "NO_TUNNEL: quill has no shell nib\n"},
           {{"api", "--adapter", "mock", "tunnel", "mock-0", "recv", "--link", "wrong"},
            "NO_TUNNEL: no shell mock-0 of mock holds that link\n"},
           {{"api", "--adapter", "other", "tunnel", "mock-0", "send", "--link", "tok"},
            "NO_TUNNEL: no shell mock-0 of other holds that link\n"}}) {
    auto r = lone.call(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // A tunnel whose pipe nobody serves, and lines that are no data command, go on to the full
  // commands (here missing), with nothing read, written or started before.
  for (const auto& args : std::vector<std::vector<std::string> >{
           {"shell", "tunnel", "pen", "send", "--owner", "quill"},
           {"shell", "tunnel", "pen", "recv", "--owner", "quill"},
           {"api", "--adapter", "mock", "tunnel", "mock-0", "send", "--link", "tok"},
           {"api", "--adapter", "mock", "tunnel", "mock-0", "recv", "--link", "tok"},
           {"shell", "tunnel", "pen", "--owner", "quill"},
           {"api", "--adapter", "mock", "tunnel", "mock-0", "send"}}) {
    auto r = lone.call_with_stdin(args, "bytes");
    EXPECT_TRUE(names(r, light / commands_module)) << args[2] << " " << r.status << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_FALSE(fs::exists(home.path() / "daemon.pid"));

  // Without the light module the full commands run a data command, with the same line; other
  // commands run as ever.
  Client heavy((full / "qor").string(), home.path());
  auto r = heavy.call({"shell", "tunnel", "nib", "send", "--owner", "quill"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "NO_TUNNEL: quill has no shell nib\n");
  EXPECT_FALSE(fs::exists(full / tunnel_module));
  EXPECT_EQ(heavy.call({"shell"}).status, 2);
#endif
}

}  // namespace
}  // namespace qor::e2e
