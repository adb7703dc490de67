// The tunnel data commands alone, as the small module the `qor` front end loads for them (see
// main.cpp): the client's side of the tunnel pipe and of a shell's directory, without the
// services, the network stack or the launch ladder. Only this entry is exported.

#include <sodium.h>

#include <string>
#include <vector>

#include "client.hpp"

// Sets *handled when the line was one of the tunnel data commands and ran here; otherwise
// (another command, or no daemon serving the tunnel pipe yet, before anything was read or sent)
// the full commands run the line.
extern "C" __attribute__((visibility("default"))) int qor_tunnel_main(int argc, char** argv,
                                                                      int* handled) {
  using namespace qor::cli;
  *handled = 1;
  if (sodium_init() < 0) return finish(failure("CRYPTO", "libsodium failed to start"));
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = run_tunnel(args, nullptr);
  *handled = status.has_value();
  return status.value_or(EXIT_FAILED);
}
