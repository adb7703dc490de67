// The helpers under scripts/ that the README's examples run (`install-example`, `make-member`)
// find the home exactly as the client does (`store::home_dir`): under each environment of the
// table the files each helper writes land in the client's home (a relative one under the
// helper's working directory), and where the client finds no home neither helper writes a file.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/platform/fd.hpp"
#include "qor/platform/process.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/temp.hpp"

namespace qor::e2e {
namespace scripts_home {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;

// The variables the client's home depends on; "@" stands for the test's temporary directory.
struct HomeEnv {
  const char* what;
  std::optional<std::string> qor_home, localappdata, userprofile, xdg_data_home, home;
};

const std::string NOT_TEXT = "@/caf\xe9";  // Latin-1: not valid UTF-8

const HomeEnv HOME_ENVS[] = {
    {"QOR_HOME", "@/q", "@/l", "@/u", "@/x", "@/h"},
    {"an empty QOR_HOME, LOCALAPPDATA with a final slash", "", "@/l/", "@/u", "@/x", "@/h"},
    {"an empty LOCALAPPDATA, USERPROFILE", std::nullopt, "", "@/u", "@/x", "@/h"},
    {"an empty USERPROFILE: the relative AppData/Local/qor-core", std::nullopt, std::nullopt, "",
     "@/x", "@/h"},
    {"none of the three valid UTF-8, XDG_DATA_HOME", NOT_TEXT, NOT_TEXT, NOT_TEXT, "@/x", "@/h"},
    {"an empty XDG_DATA_HOME, HOME", std::nullopt, std::nullopt, std::nullopt, "", "@/h/"},
    {"nothing set: no home", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

std::optional<std::string> in_dir(const std::optional<std::string>& v, const fs::path& dir) {
  if (!v || v->empty() || (*v)[0] != '@') return v;
  return dir.string() + v->substr(1);
}

// A helper run with exactly these variables (and a PATH) in `cwd`: its exit status, or -1 when
// it did not end within the bound (it is killed then).
int run_helper(const std::string& interpreter, const std::string& helper, const HomeEnv& e,
               const fs::path& dir, const fs::path& cwd) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/env";
  spec.args = {"-i", "PATH=/usr/bin:/bin"};
  const std::pair<const char*, const std::optional<std::string>*> vars[] = {
      {"QOR_HOME", &e.qor_home},
      {"LOCALAPPDATA", &e.localappdata},
      {"USERPROFILE", &e.userprofile},
      {"XDG_DATA_HOME", &e.xdg_data_home},
      {"HOME", &e.home}};
  for (const auto& [name, value] : vars)
    if (auto v = in_dir(*value, dir)) spec.args.push_back(std::string(name) + "=" + *v);
  spec.args.push_back(interpreter);
  spec.args.push_back(helper);
  spec.cwd = cwd.string();
  platform::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  spec.stdin_fd = spec.stdout_fd = spec.stderr_fd = null.get();
  auto child = platform::spawn_process(spec);
  if (!child) return -1;
  for (int i = 0; i < 6000; ++i) {
    auto code = child->try_wait();
    if (!code) return -1;
    if (*code) return static_cast<int>(**code);
    std::this_thread::sleep_for(10ms);
  }
  child->killer().kill();
  (void)child->wait();
  return -1;
}

bool is_empty_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_empty(p, ec) && !ec;
}

TEST(HelperScripts, find_the_home_exactly_as_the_client_does) {
  const std::string scripts = QOR_SCRIPTS_DIR;
  struct Helper {
    const char* interpreter;
    std::string path;
    const char* writes;  // below the home
  } const helpers[] = {
      {"/bin/bash", scripts + "/install-example", "adapters/demo-shell/record.toml"},
      {"/usr/bin/python3", scripts + "/make-member", "identity/subnet.json"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& e : HOME_ENVS) {
    SCOPED_TRACE(e.what);
    // The client's answer, in this process, for the same variables.
    ScopedEnv a("QOR_HOME", in_dir(e.qor_home, dir.path())),
        b("LOCALAPPDATA", in_dir(e.localappdata, dir.path())),
        c("USERPROFILE", in_dir(e.userprofile, dir.path())),
        d("XDG_DATA_HOME", in_dir(e.xdg_data_home, dir.path())),
        f("HOME", in_dir(e.home, dir.path())), g("SUDO_UID", std::nullopt);
    const auto client = store::home_dir();
    for (const auto& h : helpers) {
      SCOPED_TRACE(h.path);
      const fs::path cwd = dir.path() / ("cwd-" + std::to_string(++n));
      fs::create_directories(cwd);
      const int status = run_helper(h.interpreter, h.path, e, dir.path(), cwd);
      if (!client) {
        EXPECT_EQ(status, 2);
        EXPECT_TRUE(is_empty_dir(cwd));
        continue;
      }
      EXPECT_EQ(status, 0);
      const fs::path home = client->is_absolute() ? *client : cwd / *client;
      EXPECT_TRUE(fs::exists(home / h.writes)) << "not in the client's home " << *client;
      if (client->is_absolute()) {
        EXPECT_TRUE(is_empty_dir(cwd));
      }
    }
  }
}

}  // namespace
}  // namespace scripts_home
}  // namespace qor::e2e
