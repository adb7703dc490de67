// The `qor` front end: it answers `qor version` itself and finds the module with the other
// commands beside its own file, wherever that lies (a copy elsewhere, a link to it from another
// directory); without the module every other command fails with one clear line.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/cli/version.hpp"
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

}  // namespace
}  // namespace qor::e2e
