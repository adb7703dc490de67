/*
 * Writes up to two candidate files into a fresh temporary directory and checks which identifier
 * comes back when their paths are given in order of preference.
 */
#include "qor/platform/machine_guid.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"

namespace qor::platform {
namespace {

using qor::testing::TempDir;

TEST(OsMachineGuid, takes_the_first_file_that_holds_an_identifier) {
  struct Case {
    const char* first;  // nullptr: missing
    const char* second;
    std::optional<std::string> id;
  } cases[] = {
      {"0123abcd\n", "ffff", "0123abcd"}, {nullptr, " dbus-id \n", "dbus-id"},
      {"\n", "dbus-id", "dbus-id"},       {"uninitialized\n", "dbus-id", "dbus-id"},
      {nullptr, nullptr, std::nullopt},   {"", "", std::nullopt},
  };
  for (const auto& k : cases) {
    TempDir dir;
    std::filesystem::path paths[] = {dir / "machine-id", dir / "dbus-machine-id"};
    // A null entry creates no file and "" creates an empty one, so missing and blank are tried
    // separately.
    if (k.first) std::ofstream(paths[0]) << k.first;
    if (k.second) std::ofstream(paths[1]) << k.second;
    EXPECT_EQ(os_machine_guid_from(paths), k.id);
  }
  TempDir dir;
  std::filesystem::path long_one[] = {dir / "id"};
  // One candidate of 129 characters: refusing it leaves nothing to return.
  std::ofstream(long_one[0]) << std::string(129, 'a');
  EXPECT_FALSE(os_machine_guid_from(long_one));
}

}  // namespace
}  // namespace qor::platform
