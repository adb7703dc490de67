// `scripts/make-member`, the helper that makes a home a subnet member for the pairing example:
// the record it writes is one the store reads (with a seed of the right length, private to the
// user), the code it prints is the subnet's current pairing code, a second run keeps the seed,
// and a file that is no subnet store is left as it was.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "qor/net/pairing/totp.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/temp.hpp"
#include "support/e2e_harness.hpp"

namespace qor::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Run by the system's own Python (setup installs it), not whichever a PATH finds first.
const std::string PYTHON = "/usr/bin/python3";
const std::string HELPER = std::string(QOR_SCRIPTS_DIR) + "/make-member";

ClientOutput make_member(std::vector<std::string> args, const fs::path& home) {
  args.insert(args.begin(), HELPER);
  return run_qor(PYTHON, args, home, std::nullopt, 60s);
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(MakeMember, writes_a_record_the_store_reads_and_prints_its_current_code) {
  qor::testing::TempHome home;
  const fs::path file = home.path() / "identity" / "subnet.json";
  const auto before = unix_now();
  auto made = make_member({"lab"}, home.path());
  const auto after = unix_now();
  ASSERT_EQ(made.status, 0) << made.err;
  auto store = store::SubnetStore::load_from(file);
  ASSERT_EQ(store.subnets.size(), 1u);
  const auto* lab = store.find("lab");
  ASSERT_NE(lab, nullptr);
  auto seed = lab->seed_bytes();
  ASSERT_TRUE(seed);
  EXPECT_EQ(lab->epoch, 0u);
  EXPECT_EQ(made.out.find(lab->seed_hex), std::string::npos) << "the seed was printed";
  EXPECT_EQ(made.err.find(lab->seed_hex), std::string::npos) << "the seed was printed";
  // The code of the step the helper ran in.
  const auto code_at = [&](std::uint64_t t) {
    return net::pairing::code_text(*seed, net::pairing::totp_step(t)) + "\n";
  };
  EXPECT_TRUE(made.out == code_at(before) || made.out == code_at(after)) << made.out;
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // No temporary is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // Again, and with a second subnet: the first record stays byte for byte, the code is its own.
  auto again = make_member({"--code", "lab"}, home.path());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.size(), 7u) << again.out;
  auto other = make_member({"other"}, home.path());
  EXPECT_EQ(other.status, 0) << other.err;
  auto both = store::SubnetStore::load_from(file);
  ASSERT_EQ(both.subnets.size(), 2u);
  EXPECT_EQ(both.subnets[0], *lab);
  EXPECT_NE(both.subnets[1].seed_hex, lab->seed_hex);
}

TEST(MakeMember, leaves_a_file_that_is_no_subnet_store_as_it_was_and_fails) {
  qor::testing::TempHome home;
  const fs::path file = home.path() / "identity" / "subnet.json";
  fs::create_directories(file.parent_path());
  const std::string foreign = "{\"subnets\": 7, \"kept\": true}";
  std::ofstream(file) << foreign;
  for (const auto& args : std::vector<std::vector<std::string>>{{"lab"}, {"--code", "lab"}}) {
    auto r = make_member(args, home.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(r.err.starts_with("make-member: ")) << r.err;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), foreign);
  }
  // A member home asked for the code of a subnet it does not have.
  qor::testing::TempHome member;
  ASSERT_EQ(make_member({"lab"}, member.path()).status, 0);
  auto missing = make_member({"--code", "elsewhere"}, member.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
}

}  // namespace
}  // namespace qor::e2e
