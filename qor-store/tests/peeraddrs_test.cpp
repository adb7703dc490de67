/*
 * Checks the file that maps a peer's key to its last known address, kept as free-form JSON.
 * remember_peer_addr loads the file, compares the stored value with the new one and rewrites the
 * file only if they differ. A file that cannot be parsed loads as an empty store, but remembering
 * an address then fails rather than overwrite it.
 */
#include "qor/store/peeraddrs.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;

using test::v;

TEST(PeerAddrs, remember_creates_the_file_in_key_order_byte_exact) {
  qor::testing::TempHome home;
  auto path = peer_addrs_path();
  ASSERT_TRUE(path);
  // "bb" is stored first, yet "aa" comes first in the file: peers are sorted by key. Inside an
  // address the caller's order stays, so "z" is still before "a".
  ASSERT_TRUE(remember_peer_addr(*path, "bb", v(R"({"id":"bb","addrs":[{"Ip":"127.0.0.1:5"}]})")));
  ASSERT_TRUE(remember_peer_addr(*path, "aa", v(R"({"z":1,"a":[]})")));
  EXPECT_EQ(slurp(home.path() / "identity" / "peer-addrs.json"), R"({
  "addrs": {
    "aa": {
      "z": 1,
      "a": []
    },
    "bb": {
      "id": "bb",
      "addrs": [
        {
          "Ip": "127.0.0.1:5"
        }
      ]
    }
  }
})");
}

TEST(PeerAddrs, rewrites_only_on_a_real_change) {
  qor::testing::TempDir dir;
  auto path = dir / "identity" / "peer-addrs.json";
  ASSERT_TRUE(remember_peer_addr(path, "p", v(R"({"a":1,"b":[1,2]})")));
  auto mtime = [&] { return fs::last_write_time(path); };
  auto before = mtime();
  // Puts some time between the writes, so that a needless rewrite would show up as a different
  // modification time.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(remember_peer_addr(path, "p", v(R"({"b":[1,2],"a":1})")));
  EXPECT_EQ(mtime(), before) << "key order inside an object does not count";
  ASSERT_TRUE(remember_peer_addr(path, "p", v(R"({"a":1,"b":[2,1]})")));
  EXPECT_NE(mtime(), before) << "array order does";
  EXPECT_EQ(PeerAddrStore::load(path).addrs.at("p"), v(R"({"a":1,"b":[2,1]})"));
}

TEST(PeerAddrs, value_equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers compare by kind as well as by value, so 1 and 1.0 differ. Arrays and objects of
  // different sizes are unequal even if the shorter one matches as far as it goes.
  const Case cases[] = {
      {"1", "1", true},         {"1", "1.0", false},
      {"-1", "-1", true},       {"1.5", "1.5", true},
      {"\"x\"", "\"x\"", true}, {"null", "null", true},
      {"[1]", "[1,1]", false},  {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"true", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_values_equal(v(c.a), v(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  // A caller's signed integer equals the reader's unsigned one.
  EXPECT_TRUE(json_values_equal(json::Value(std::int64_t{7}), v("7")));
}

TEST(PeerAddrs, loading_orders_keys_drops_unknown_and_keeps_last_repeat) {
  qor::testing::TempDir dir;
  auto path = dir / "peer-addrs.json";
  // The repeated "c" inside addrs keeps its last value, 3. A repeated "addrs" itself, as in the
  // list below, makes the file unreadable.
  put(path, R"({"x":1,"addrs":{"c":1,"b":2,"c":3}})");
  PeerAddrStore s = PeerAddrStore::load(path);
  ASSERT_EQ(s.addrs.size(), 2u);
  EXPECT_EQ(s.addrs.begin()->first, "b");
  EXPECT_EQ(s.addrs.at("c"), v("3"));
  for (const char* bad : {R"({"addrs":{},"addrs":{}})", "[]]", R"({"addrs":[]})"}) {
    put(path, bad);
    EXPECT_TRUE(PeerAddrStore::load(path).addrs.empty()) << bad;
  }
}

TEST(PeerAddrs, a_file_it_could_not_read_is_not_replaced) {
  qor::testing::TempDir dir;
  auto path = dir / "peer-addrs.json";
  put(path, "garbage");
  auto r = remember_peer_addr(path, "p", v("1"));
  ASSERT_FALSE(r);
  // The error has to name the file, so that the damaged one can be found.
  EXPECT_NE(r.error().message().find(path.string()), std::string::npos);
  EXPECT_EQ(slurp(path), "garbage");
}

}  // namespace
}  // namespace qor::store
