// Every test process gets a per-user runtime directory of its own.
//
// Endpoints publish their addresses under the runtime directory so that this user's other
// processes can find them by id, and meet endpoints of one subnet and time step share an id by
// design. Test processes that run side by side would otherwise find each other's endpoints.
// Child processes inherit the variable, so a test and the programs it starts still share one.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class IsolatedRuntimeDir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-test-rt-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;  // the shared directory then serves
    dir_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};

[[maybe_unused]] const auto* const runtime_dir_registered =
    ::testing::AddGlobalTestEnvironment(new IsolatedRuntimeDir);

}  // namespace
