// `qor`: the command-line client, which is also the stand-alone daemon (`qor daemon run`).
//
// Most calls of the client are short (`qor version`, a tunnel's send or receive), and a process
// start that maps the network stack (GnuTLS and its many libraries, ngtcp2, sqlite) costs more
// than the command itself. So where the build splits it, this executable is a small front end: it
// answers `qor version` itself and loads every other command, the daemon included, from the
// module installed beside it (QOR_COMMANDS_MODULE), in this same process: the daemon keeps this
// program's pid, name and path, which its launch and its pid record rely on.

#include <cstdio>

#include "qor/cli/version.hpp"

#ifdef QOR_COMMANDS_MODULE
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

using CommandsMain = int (*)(int, char**);

// Exit status of a command that failed (as qor::cli::EXIT_FAILED).
constexpr int EXIT_FAILED = 1;

int fail(const char* details, const char* where) {
  std::fprintf(stderr, "INSTALL: %s: %s\n", where, details);
  return EXIT_FAILED;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts(qor::cli::VERSION_LINE);
    return 0;
  }
  // The module lies beside the executable itself, wherever it was installed or built (a link
  // to the executable, or a different working directory, does not move it).
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path)
    return fail(n <= 0 ? std::strerror(errno) : "path too long", "/proc/self/exe");
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  const std::size_t dir = slash ? static_cast<std::size_t>(slash - path) : 0;
  const char module[] = "/" QOR_COMMANDS_MODULE;
  if (dir + sizeof module > sizeof path) return fail("path too long", path);
  std::memcpy(path + dir, module, sizeof module);
  // Bound lazily, as the libraries of a program started with them are: binding every call of
  // the network stack's libraries up front would cost a call that uses none of them.
  void* commands = ::dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (!commands) return fail(::dlerror(), "cannot load the client's commands");
  auto entry = reinterpret_cast<CommandsMain>(::dlsym(commands, "qor_commands_main"));
  if (!entry) return fail("no qor_commands_main", path);
  // Never unloaded: the commands' static objects are ended by exit, as any program's.
  return entry(argc, argv);
}

#else
#include <string>
#include <vector>

#include "qor/cli/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qor::cli::run(args);
}
#endif
