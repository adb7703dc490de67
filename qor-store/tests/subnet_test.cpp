/*
 * Checks a store of subnet records that is saved as JSON in identity/subnet.json under the home
 * directory, with each seed written as hex text. Tests either build a SubnetStore in memory, save
 * it and compare the bytes, or write a file by hand and load it. load_from turns any unusable file
 * into an empty store, read_from reports a file that exists but cannot be read, and save_to
 * refuses to replace a file whose content does not load. The last tests cover adding and finding
 * by name, hex conversion and the text form of timestamps.
 */
#include "qor/store/subnet.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;

// The leading 00 and the small values show up a lost zero in the hex form, and the bytes with
// letters show its case.
const SubnetSeed SEED = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                         0x0a, 0xab, 0xcd, 0xef, 0x10, 0x20, 0x30, 0x40, 0x50, 0xff};

TEST(SubnetStore, golden_file_is_byte_exact_and_private) {
  qor::testing::TempHome home;
  SubnetStore s;
  auto r = s.add_subnet("home", SEED, 7);
  ASSERT_TRUE(r);
  // add_subnet stamps the current time, so a fixed value is needed for a byte-exact comparison.
  // The reference points into s.subnets and must be used before the push_back below, which may
  // move the elements.
  r->get().created = "1700000000";
  // The epoch is the largest u64. It has to be written and read as an integer, since a double
  // cannot hold it exactly.
  SubnetRecord other{"work",
                     "ffffffffffffffffffffffffffffffffffffffff",
                     18446744073709551615u,
                     "0000000000000000000000000000000000000000",
                     "ann \"a\"",
                     "5",
                     true};
  s.subnets.push_back(other);
  ASSERT_TRUE(s.save());
  auto path = home.path() / "identity" / "subnet.json";
  EXPECT_EQ(slurp(path), R"({
  "subnets": [
    {
      "name": "home",
      "seed_hex": "000102030405060708090aabcdef1020304050ff",
      "epoch": 7,
      "created": "1700000000",
      "hide_new_endpoints": false
    },
    {
      "name": "work",
      "seed_hex": "ffffffffffffffffffffffffffffffffffffffff",
      "epoch": 18446744073709551615,
      "prev_seed_hex": "0000000000000000000000000000000000000000",
      "user": "ann \"a\"",
      "created": "5",
      "hide_new_endpoints": true
    }
  ]
})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds seeds in plain hex, so only its owner may
  // read it or enter its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(SubnetStore::load(), s);
}

TEST(SubnetStore, empty_store_saves_an_empty_array) {
  qor::testing::TempHome home;
  SubnetStore s = SubnetStore::load();
  EXPECT_TRUE(s.subnets.empty());
  ASSERT_TRUE(s.save());
  EXPECT_EQ(slurp(home.path() / "identity" / "subnet.json"), "{\n  \"subnets\": []\n}");
}

TEST(SubnetStore, malformed_files_read_as_empty) {
  const char* rec = R"({"name":"a","seed_hex":"x","epoch":1,"created":"1"})";
  // One bad record empties the whole store, not just that entry. The seed x is not what fails, as
  // loading does not check the hex; the faults are in the structure, such as a byte order mark,
  // trailing text, a repeated key, an invalid UTF-8 byte or an epoch of 2^64, one past the u64
  // range.
  const std::string cases[] = {
      "",
      "{}",
      "null",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":1}]})",  // no created
      std::string("\xEF\xBB\xBF") + "{\"subnets\":[]}",
      R"({"subnets":[]} x)",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":-1,"created":"1"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":1.5,"created":"1"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":18446744073709551616,"created":"1"}]})",
      R"({"subnets":[{"name":null,"seed_hex":"x","epoch":1,"created":"1"}]})",
      R"({"subnets":[{"name":"a","seed_hex":"x","epoch":1,"created":"1","hide_new_endpoints":"no"}]})",
      R"({"subnets":[{"name":"a","name":"b","seed_hex":"x","epoch":1,"created":"1"}]})",
      std::string(R"({"subnets":[)") + rec + "], \"subnets\": []}",
      R"({"subnets":[["a","x",1,null,null]]})",  // array form without created
      "{\"subnets\":[{\"name\":\"\xff\",\"seed_hex\":\"x\",\"epoch\":1,\"created\":\"1\"}]}",
  };
  qor::testing::TempDir dir;
  for (const auto& text : cases) {
    put(dir / "subnet.json", text);
    EXPECT_TRUE(SubnetStore::load_from(dir / "subnet.json").subnets.empty()) << text;
  }
  EXPECT_TRUE(SubnetStore::load_from(dir / "missing.json").subnets.empty());
}

TEST(SubnetStore, a_strict_read_names_a_file_it_cannot_read) {
  qor::testing::TempDir dir;
  // Missing and malformed read as empty, as load_from has them.
  auto missing = SubnetStore::read_from(dir / "subnet.json");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->subnets.empty());
  put(dir / "subnet.json", "{");
  auto malformed = SubnetStore::read_from(dir / "subnet.json");
  ASSERT_TRUE(malformed);
  EXPECT_TRUE(malformed->subnets.empty());
  // save_to would refuse to replace the malformed text, so it has to go before the next save.
  fs::remove(dir / "subnet.json");
  SubnetStore held;
  ASSERT_TRUE(held.add_subnet("home", SEED, 7));
  ASSERT_TRUE(held.save_to(dir / "subnet.json"));
  auto read = SubnetStore::read_from(dir / "subnet.json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->subnets.size(), 1u);
  // A file that is there and cannot be read is its error, where load_from reads it as empty.
  fs::remove(dir / "subnet.json");
  // A directory at this path exists but cannot be read as a file, even by a user whom permission
  // bits would not stop.
  fs::create_directory(dir / "subnet.json");
  EXPECT_FALSE(SubnetStore::read_from(dir / "subnet.json"));
  EXPECT_TRUE(SubnetStore::load_from(dir / "subnet.json").subnets.empty());
}

TEST(SubnetStore, optional_keys_unknown_keys_and_array_form) {
  qor::testing::TempDir dir;
  // The array form lists the fields in a fixed order: name, seed_hex, epoch, prev_seed_hex, user,
  // created, hide_new_endpoints. Only the last may be left out, and then it reads as false.
  put(dir / "subnet.json",
      R"({"subnets":[{"name":"a","seed_hex":"s","epoch":1,"user":null,"created":"9","extra":{"x":1}},
                     ["b","t",2,"p","u","3"],
                     ["c","t",2,null,null,"3",true]], "other": 1})");
  SubnetStore s = SubnetStore::load_from(dir / "subnet.json");
  ASSERT_EQ(s.subnets.size(), 3u);
  EXPECT_FALSE(s.subnets[0].user);
  EXPECT_FALSE(s.subnets[0].hide_new_endpoints);
  EXPECT_EQ(s.subnets[1].prev_seed_hex, "p");
  EXPECT_TRUE(s.subnets[2].hide_new_endpoints);
  // The file loaded, so saving over it is allowed. Unknown keys vanish at both levels and absent
  // optional values are left out, but hide_new_endpoints is written even when false.
  ASSERT_TRUE(s.save_to(dir / "subnet.json"));
  std::string text = slurp(dir / "subnet.json");
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  EXPECT_EQ(text.find("null"), std::string::npos);
  EXPECT_NE(text.find("\"hide_new_endpoints\": false"), std::string::npos);
}

TEST(SubnetStore, a_save_never_replaces_a_file_it_could_not_read) {
  qor::testing::TempDir dir;
  auto path = dir / "identity" / "subnet.json";
  // Well-formed JSON that lacks only created. It loads as empty although it still holds a seed,
  // which a save from that empty store would destroy.
  const std::string damaged =
      R"({"subnets":[{"name":"home","seed_hex":"000102030405060708090aabcdef1020304050ff","epoch":1}]})";
  put(path, damaged);
  SubnetStore s = SubnetStore::load_from(path);
  EXPECT_TRUE(s.subnets.empty());
  ASSERT_TRUE(s.add_subnet("new", SEED, 1));
  // The refusal comes from the file on disk, not from the store, which is valid and holds a
  // record.
  auto r = s.save_to(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SubnetError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("subnet store io: "));
  EXPECT_NE(r.error().message().find(path.string()), std::string::npos);
  EXPECT_EQ(r.error().message().find("000102"), std::string::npos) << "never shows a seed";
  EXPECT_EQ(slurp(path), damaged);
  // Once the operator removes the bad file, saving goes through.
  fs::remove(path);
  // The same store saves now, so the failed attempt did no harm to its records.
  EXPECT_TRUE(s.save_to(path));
}

TEST(SubnetStore, add_and_find) {
  SubnetStore s;
  auto a = s.add_subnet("home", SEED, 3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get().seed_hex, "000102030405060708090aabcdef1020304050ff");
  EXPECT_FALSE(a->get().prev_seed_hex);
  EXPECT_FALSE(a->get().user);
  EXPECT_FALSE(a->get().hide_new_endpoints);
  auto created = std::stoll(a->get().created);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LE(std::llabs(now - created), 5);

  // Seed and epoch differ from the first call, so a duplicate that overwrote the record would show
  // in the checks below.
  SubnetSeed other{};
  auto again = s.add_subnet("home", other, 9);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "subnet already exists: home");
  ASSERT_EQ(s.subnets.size(), 1u);
  EXPECT_EQ(s.subnets[0].epoch, 3u);
  EXPECT_EQ(s.subnets[0].seed_bytes(), SEED);

  ASSERT_TRUE(s.add_subnet("b", SEED, 1));
  EXPECT_EQ(s.subnets.back().name, "b");
  EXPECT_NE(s.find("home"), nullptr);
  // Names are compared with case, so Home is not home.
  EXPECT_EQ(s.find("Home"), nullptr);
  EXPECT_EQ((SubnetError{SubnetError::Kind::NotFound, "x"}).message(), "subnet not found: x");
}

TEST(SubnetSeedHex, parse_and_encode) {
  const std::string lower = "000102030405060708090aabcdef1020304050ff";
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(parse_seed_hex(lower), SEED);
  EXPECT_EQ(parse_seed_hex(upper), SEED);
  // Both cases are accepted on input, but encoding gives lower case, so a parsed upper-case seed
  // does not come back as it was typed.
  EXPECT_EQ(encode_seed_hex(*parse_seed_hex(upper)), lower);
  // These have 39 digits, 41 digits, 40 characters with one that is not hex, and none: the length
  // must be exactly 40.
  for (std::string bad : {lower.substr(1), lower + "0", "g" + lower.substr(1), std::string()}) {
    EXPECT_FALSE(parse_seed_hex(bad)) << bad;
  }
  SubnetRecord r;
  // A record can hold text that is no seed, so callers of seed_bytes have to handle an empty
  // result.
  r.seed_hex = "zz";
  EXPECT_FALSE(r.seed_bytes());
}

TEST(UnixSecondsText, whole_seconds_and_zero_before_1970) {
  using namespace std::chrono;
  // 999 ms past the second are cut off, not rounded up to 1700000001.
  EXPECT_EQ(unix_seconds_text(system_clock::time_point(seconds(1700000000) + milliseconds(999))),
            "1700000000");
  // Times before 1970 are clamped to 0, so the text never carries a minus sign.
  EXPECT_EQ(unix_seconds_text(system_clock::time_point(seconds(-5))), "0");
  EXPECT_EQ(unix_seconds_text(system_clock::time_point{}), "0");
}

}  // namespace
}  // namespace qor::store
