#pragma once
// Reading whole files in tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qor::testing {

// The whole file as bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qor::testing
