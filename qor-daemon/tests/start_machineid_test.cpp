/*
 * Checks how the machine id is made: a text is trimmed, hashed with SHA-256 behind a prefix and
 * written as 64 hex digits. machine_id_from uses the operating system's identifier when there is a
 * usable one and otherwise the file identity/machine-id in the home, which it creates or replaces
 * as needed. The tests that can reach this file set up a TempHome first, so that they work on a
 * home of their own.
 */
#include "qor/daemon/start/machineid.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using qor::testing::TempHome;
namespace fs = std::filesystem;

// The digest of the text abc behind the prefix, which is why it differs from the plain SHA-256 of
// abc.
const std::string ABC = "7e9e6caa45ad49b260267c8e0197a4bcfbb7fc34666841ca698be19d0edd5d48";

// Binary mode keeps line ends as they are stored. A missing file reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MachineIdDigest, hashes_the_trimmed_text_behind_the_prefix) {
  struct Case {
    std::string text, digest;
  } cases[] = {
      {"abc", ABC},
      {"  abc\r\n", ABC},
      {"\t\xC2\xA0"
       "abc\xE3\x80\x80",
       ABC},  // Unicode white space too
      {"a bc", ""},
      {"", "d630cad1e90b012e25c48f18fece9337b47b7c65e9d2a12f8770575b5a19e45f"},
      {"0123456789abcdef0123456789abcdef",
       "ee36dfc0d9c21809f01cefbbca6e3c162a0d9ce83b1b318d5a6e0ee5b4b0e8d3"},
      {"C:\\h x", "ad5d0cbe6ab731a58fa3f0b0a02e1fc0275b8515b4c34b9a20390201a7fe5b6b"},
  };
  for (const auto& k : cases) {
    const std::string d = machine_id_digest(k.text);
    EXPECT_EQ(d.size(), 64u);
    // A case without a digest of its own need only differ from ABC.
    if (k.digest.empty()) {
      EXPECT_NE(d, ABC) << "inner white space counts";
    } else {
      EXPECT_EQ(d, k.digest) << k.text;
    }
  }
  // sha256_hex adds no prefix, so this is the standard digest of no bytes. The empty text in the
  // table has another digest because the prefix is still hashed.
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 0x00 and 0x0f need their leading zero; without it the text would be shorter than two digits a
  // byte.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex_lower(bytes), "000fa0ff");
}

TEST(MachineId, an_operating_system_identifier_wins_and_leaves_the_home_alone) {
  TempHome home;
  EXPECT_EQ(machine_id_from(std::string(" abc ")), ABC);
  EXPECT_EQ(machine_id_from(std::string("abc")), ABC);
  EXPECT_FALSE(fs::exists(home.path() / "identity"));
}

TEST(MachineId, without_one_the_home_keeps_a_stable_random_identifier) {
  TempHome home;
  const auto file = home.path() / "identity" / "machine-id";
  auto first = machine_id_from(std::nullopt);
  ASSERT_TRUE(first);
  const std::string stored = read_all(file);
  ASSERT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The stored text goes through the same digest as an operating system identifier, so the id
  // handed out is not the file's content.
  EXPECT_EQ(*first, machine_id_digest(stored));
  EXPECT_NE(*first, stored);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto mtime = fs::last_write_time(file);
  EXPECT_EQ(machine_id_from(std::string(" \n")), *first);  // a blank OS value counts as none
  // The same time and content show that the second call read the file and did not write it again.
  EXPECT_EQ(fs::last_write_time(file), mtime);
  EXPECT_EQ(read_all(file), stored);
}

TEST(MachineId, the_home_file_is_read_trimmed_and_replaced_when_unusable) {
  struct Case {
    std::string content;
    // Whether the file must stay byte for byte as it was. Surrounding white space is trimmed for
    // the digest but left in the file, while blank content and invalid UTF-8 are replaced by a new
    // identifier.
    bool kept;
  } cases[] = {{"abc", true}, {"abc\n", true},  {"  abc \r\n", true},
               {"", false},   {" \n\t", false}, {"ab\xff", false}};
  for (const auto& k : cases) {
    TempHome home;
    const auto dir = home.path() / "identity";
    fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before machine_id_from reads it.
    std::ofstream(dir / "machine-id", std::ios::binary) << k.content;
    auto id = machine_id_from(std::nullopt);
    ASSERT_TRUE(id);
    if (k.kept) {
      EXPECT_EQ(*id, ABC);
      EXPECT_EQ(read_all(dir / "machine-id"), k.content);
    } else {
      const std::string fresh = read_all(dir / "machine-id");
      EXPECT_EQ(fresh.size(), 64u) << "replacing " << k.content;
      EXPECT_EQ(*id, machine_id_digest(fresh));
    }
  }
}

TEST(MachineId, an_unwritable_home_gives_no_id) {
  TempHome home;
  // A file where the identity directory should be: nothing can be created below it.
  std::ofstream(home.path() / "identity") << "not a directory";
  EXPECT_FALSE(machine_id_from(std::nullopt));
  EXPECT_FALSE(file_machine_id());
}

TEST(MachineId, this_machine_has_one) {
  TempHome home;
  auto id = machine_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 64u);
  EXPECT_EQ(machine_id(), id);
  // A machine whose system offers no identifier skips this comparison; its id then comes from the
  // temporary home.
  if (auto os = registry_machine_guid()) {
    EXPECT_EQ(*id, machine_id_digest(*os));
  }
}

}  // namespace
}  // namespace qor::daemon
