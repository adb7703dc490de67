// The client's commands and the daemon, as the module the `qor` front end loads (see main.cpp).
// Only this entry is exported: everything else binds inside the module, with no symbol lookups
// at load time.

#include <string>
#include <vector>

#include "qor/cli/cli.hpp"

extern "C" __attribute__((visibility("default"))) int qor_commands_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qor::cli::run(args);
}
