// The launch probe: a real program for the detached-launch tests.
//   launch_probe report DIR     writes DIR/report (pid, sid, pgid, ppid, open descriptors, the
//                               targets of 0-2, uid), then lives until DIR/release appears
//   launch_probe launch DIR     holds an inheritable descriptor, starts "report DIR" of itself
//                               through the launch ladder, prints the pid and exits
//   launch_probe daemon run --detached
//                               serves the seed map of QOR_HOME until "stop"; with
//                               QOR_PROBE_NEVER_SERVE set it only idles for a while
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/start/daemon.hpp"
#include "qor/daemon/start/seedmap.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/launch.hpp"

namespace fs = std::filesystem;

namespace {

std::string link_of(const std::string& p) {
  std::error_code ec;
  auto t = fs::read_symlink(p, ec);
  return ec ? "?" : t.string();
}

int report(const fs::path& dir) {
  const pid_t pid = ::getpid();
  // Listed before the report file is opened, so only what was inherited shows.
  std::string fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const std::string name = e.path().filename().string();
    // The iterator's own descriptor points at this very directory listing.
    if (link_of(e.path().string()).starts_with("/proc/" + std::to_string(pid) + "/fd")) continue;
    fds += name + " ";
  }
  {
    std::ofstream out(dir / "report.part");
    out << pid << "\n" << ::getsid(0) << "\n" << ::getpgid(0) << "\n" << ::getppid() << "\n";
    out << fds << "\n";
    out << link_of("/proc/self/fd/0") << " " << link_of("/proc/self/fd/1") << " "
        << link_of("/proc/self/fd/2") << "\n";
    out << ::getuid() << "\n";
  }
  fs::rename(dir / "report.part", dir / "report");
  for (int i = 0; i < 3000 && !fs::exists(dir / "release"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

int launch(const fs::path& dir) {
  // Left open without close-on-exec on purpose: the started program must not see it.
  int leak = ::open("/dev/null", O_RDONLY);
  (void)leak;
  auto exe = qor::platform::current_exe();
  if (!exe) return 2;
  auto pid = qor::daemon::launch_via_ladder(exe->string(), {"report", dir.string()});
  if (!pid) {
    std::fprintf(stderr, "launch failed: %s\n", pid.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", *pid);
  return 0;
}

int daemon() {
  if (qor::platform::env_var("QOR_PROBE_NEVER_SERVE")) {
    std::this_thread::sleep_for(std::chrono::seconds(8));
    return 0;
  }
  auto name = qor::daemon::seed_endpoint_name();
  if (!name) return 2;
  auto served = qor::daemon::serve_seed_map(*name, std::make_shared<qor::daemon::SeedMap>());
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "report" && argc == 3) return report(argv[2]);
  if (mode == "launch" && argc == 3) return launch(argv[2]);
  if (mode == "daemon" && argc == 4 && std::string(argv[2]) == "run" &&
      std::string(argv[3]) == "--detached") {
    return daemon();
  }
  std::fprintf(stderr, "usage: launch_probe report DIR | launch DIR | daemon run --detached\n");
  return 64;
}
