// `scripts/qorpipe.py`, the helper the README's examples drive the daemon with: it finds a home's
// pipes by the name the daemon gives them, so several daemons under one runtime directory can each
// be reached.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

namespace qor::e2e {
namespace {

using namespace std::chrono_literals;

// Run by the system's own Python (setup installs it), not whichever a PATH finds first.
const std::string SYSTEM_PYTHON = "/usr/bin/python3";

TEST(QorPipe, names_each_homes_pipes_as_the_daemon_does) {
  // POSIX homes of every shape a user gives, and the Windows forms the name also covers.
  const std::vector<std::string> homes = {
      "/home/ana/.local/share/qor-core",
      "/tmp/x/./y//z/",
      "relative/home",
      "/",
      "/t\xc3\xa9st/h\xc3\xb4me",
      "C:\\Users\\ana\\AppData\\Local\\qor-core",
      "\\\\?\\C:\\Users\\ana",
      "\\\\?\\UNC\\server\\share\\x",
      "\\\\.\\pipe\\thing",
      "\\\\server\\share\\dir",
      std::string(300, 'a'),
  };
  std::vector<std::string> args = {
      "-c", fmt::format("import sys; sys.path.insert(0, {:?}); import qorpipe\n"
                        "for h in sys.argv[1:]: print(qorpipe.home_path_hash(h))",
                        std::string(QOR_SCRIPTS_DIR))};
  for (const auto& h : homes) args.push_back(h);
  qor::testing::TempHome home;
  auto out = run_qor(SYSTEM_PYTHON, args, home.path(), std::nullopt, 60s);
  ASSERT_EQ(out.status, 0) << out.err;
  std::istringstream lines(out.out);
  for (const auto& h : homes) {
    SCOPED_TRACE(h);
    std::string got;
    ASSERT_TRUE(std::getline(lines, got));
    EXPECT_EQ(got, fmt::format("{:016x}", daemon::home_path_hash(h)));
  }
}

}  // namespace
}  // namespace qor::e2e
