#include <string>
#include <vector>

#include "qor/cli/cli.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qor::cli::run(args);
}
