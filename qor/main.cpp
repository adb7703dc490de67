// `qor`: the command-line client, which is also the stand-alone daemon (`qor daemon run`).
//
// Most calls of the client are short (`qor version`, a tunnel's send or receive), and a process
// start that maps the network stack (GnuTLS and its many libraries, ngtcp2, sqlite) costs more
// than the command itself. So where the build splits it, this executable is a small front end: it
// answers `qor version` itself and loads every other command, the daemon included, from the
// module installed beside it (QOR_COMMANDS_MODULE), in this same process: the daemon keeps this
// program's pid, name and path, which its launch and its pid record rely on. A tunnel's sends and
// receives, which a program may run one after another for every piece of its stream, load a
// smaller module (QOR_TUNNEL_MODULE) that holds nothing but the client's side of the tunnel pipe;
// when no daemon serves that pipe yet, or the module is not installed, the full commands run the
// same line, starting one. The front end itself uses nothing of the C++ runtime, so starting it
// maps and relocates no libstdc++; the tunnel module carries the little it uses of that runtime
// inside it.

#include <cstdio>

#include "qor/cli/version.hpp"

#ifdef QOR_COMMANDS_MODULE
#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

using CommandsMain = int (*)(int, char**);
using TunnelMain = int (*)(int, char**, int*);

// Exit status of a command that failed (as qor::cli::EXIT_FAILED).
constexpr int EXIT_FAILED = 1;

int fail(const char* details, const char* where) {
  std::fprintf(stderr, "INSTALL: %s: %s\n", where, details);
  return EXIT_FAILED;
}

// A tunnel data command: `shell ... tunnel ...` or `api ... tunnel ...`. The module parses the
// line itself and hands back any line that is not one of its commands.
bool tunnel_words(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "shell") != 0 && std::strcmp(argv[1], "api") != 0))
    return false;
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "tunnel") == 0) return true;
  return false;
}

// Loads `name` from the executable's own directory (wherever it was installed or built: a link
// to the executable, or a different working directory, does not move it) and finds `entry`. The
// path comes from what the kernel hands every program at its start (the path execve was given,
// which a search of PATH made whole), resolved through its links, so no /proc is needed: a
// chroot or a small container without it runs the client as well. The loader's own record of
// the executable (dladdr) holds only argv[0], which is a bare name when PATH found the program.
// With `quiet`, a module that cannot be loaded is no failure of its own: nullptr, nothing said.
void* load_entry(const char* name, const char* entry, int& status, bool quiet = false) {
  char path[PATH_MAX];
  const auto* exe = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (exe == nullptr || ::realpath(exe, path) == nullptr) {
    status = fail(exe == nullptr ? "not given" : std::strerror(errno), exe ? exe : "AT_EXECFN");
    return nullptr;
  }
  char* slash = std::strrchr(path, '/');
  const std::size_t dir = slash ? static_cast<std::size_t>(slash - path) : 0;
  const std::size_t len = std::strlen(name);
  if (dir + 1 + len + 1 > sizeof path) {
    status = fail("path too long", path);
    return nullptr;
  }
  path[dir] = '/';
  std::memcpy(path + dir + 1, name, len + 1);
  // Bound lazily, as the libraries of a program started with them are: binding every call of
  // the network stack's libraries up front would cost a call that uses none of them.
  void* module = ::dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    if (quiet) return nullptr;
    status = fail(::dlerror(), "cannot load the client's commands");
    return nullptr;
  }
  void* found = ::dlsym(module, entry);
  if (!found && !quiet) {
    char missing[64];
    std::snprintf(missing, sizeof missing, "no %s", entry);
    status = fail(missing, path);
  }
  // Never unloaded: the commands' static objects are ended by exit, as any program's.
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts(qor::cli::VERSION_LINE);
    return 0;
  }
  int status = EXIT_FAILED;
  // The full commands run every tunnel command too: without the tunnel module (an install that
  // left it out) they take the line, only slower to start.
  if (tunnel_words(argc, argv)) {
    if (void* tunnel = load_entry(QOR_TUNNEL_MODULE, "qor_tunnel_main", status, true)) {
      int handled = 0;
      status = reinterpret_cast<TunnelMain>(tunnel)(argc, argv, &handled);
      if (handled) return status;
    }
  }
  void* commands = load_entry(QOR_COMMANDS_MODULE, "qor_commands_main", status);
  if (!commands) return status;
  return reinterpret_cast<CommandsMain>(commands)(argc, argv);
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
