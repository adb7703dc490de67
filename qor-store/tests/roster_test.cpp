/*
 * Tests the roster of subnet members and of tombstones, which mark a key as removed from a subnet.
 * The store is a plain value: it is loaded whole, changed in memory through upsert, put_member and
 * the tombstone calls, and saved whole. Loading turns a missing or unusable file into an empty
 * roster, so save_to has to look at the file again and refuse if it could not be read, or the
 * empty roster would wipe it. Further tests save from several threads and pin down which entry
 * wins when a key is added twice.
 */
#include "qor/store/roster.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;

// Takes the subnet before the key, while RosterEntry itself begins with the key. The entry has no
// address, and its other fields are fixed so that tests differ only in what they pass.
RosterEntry entry(std::string subnet, std::string key, std::uint64_t epoch,
                  std::string label = "l") {
  return RosterEntry{std::move(key), std::move(subnet), std::move(label), "m", std::nullopt, "1",
                     epoch};
}

TEST(RosterStore, golden_file_is_byte_exact) {
  qor::testing::TempHome home;
  RosterStore r;
  r.put_member("home", "ab", "box", "mid",
               json::parse(R"({"id":"ab","addrs":[{"Ip":"127.0.0.1:1"}],"z":null})")->value,
               "1700000000", 3);
  r.put_member("home", "cd", "", "", std::nullopt, "2", 0);
  r.add_tombstone("home", "ef", "99");
  ASSERT_TRUE(r.save());
  // A member without an address has no "address" key, but a null inside an address is kept as
  // data. Empty strings and an epoch of 0 are written out, since a reader rejects a member that
  // lacks them.
  EXPECT_EQ(slurp(home.path() / "identity" / "roster.json"), R"({
  "members": [
    {
      "pubkey_hex": "ab",
      "subnet": "home",
      "label": "box",
      "machine_id": "mid",
      "address": {
        "id": "ab",
        "addrs": [
          {
            "Ip": "127.0.0.1:1"
          }
        ],
        "z": null
      },
      "last_seen": "1700000000",
      "lease_epoch": 3
    },
    {
      "pubkey_hex": "cd",
      "subnet": "home",
      "label": "",
      "machine_id": "",
      "last_seen": "2",
      "lease_epoch": 0
    }
  ],
  "tombstones": [
    {
      "pubkey_hex": "ef",
      "subnet": "home",
      "stamp": "99"
    }
  ]
})");
  EXPECT_EQ(RosterStore::load(), r);
}

TEST(RosterStore, empty_and_malformed_files_read_as_empty) {
  qor::testing::TempDir dir;
  auto p = dir / "roster.json";
  EXPECT_EQ(RosterStore::load_from(p), RosterStore{});
  ASSERT_TRUE(RosterStore{}.save_to(p));
  EXPECT_EQ(slurp(p), "{\n  \"members\": [],\n  \"tombstones\": []\n}");
  // One bad entry empties the whole roster; it is not skipped on its own. Missing fields, wrong
  // types, a null label, a negative epoch and repeated keys all count as bad, and so do a byte
  // order mark and text after the object.
  const std::string cases[] = {
      std::string("\xEF\xBB\xBF{}"),
      "{} {}",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","last_seen":"1"}]})",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","last_seen":1,"lease_epoch":1}]})",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":null,"machine_id":"m","last_seen":"1","lease_epoch":1}]})",
      R"({"members":[{"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","last_seen":"1","lease_epoch":-2}]})",
      R"({"tombstones":[{"pubkey_hex":"a","subnet":"s","stamp":5}]})",
      R"({"tombstones":[{"pubkey_hex":"a","subnet":"s","subnet":"t","stamp":"5"}]})",
      R"({"members":[["a","s","l","m","1",1]]})",  // array form must give the address too
  };
  for (const auto& text : cases) {
    put(p, text);
    EXPECT_EQ(RosterStore::load_from(p), RosterStore{}) << text;
  }
  put(p, "{}");
  EXPECT_EQ(RosterStore::load_from(p), RosterStore{});
}

TEST(RosterStore, null_address_unknown_keys_and_array_form) {
  qor::testing::TempDir dir;
  auto p = dir / "roster.json";
  // A member may also be an array of its seven values in field order, and a tombstone one of
  // three. A null address reads the same as none.
  put(p, R"({"members":[
      {"pubkey_hex":"a","subnet":"s","label":"l","machine_id":"m","address":null,"last_seen":"1","lease_epoch":1,"x":2},
      ["b","s","l","m",{"k":1,"k":2},"1",1]],
    "tombstones":[["c","s","7"]]})");
  RosterStore r = RosterStore::load_from(p);
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_FALSE(r.members[0].address);
  // Inside an address a repeated key keeps its last value.
  EXPECT_EQ(json::dump(*r.members[1].address), R"({"k":2})");
  ASSERT_EQ(r.tombstones.size(), 1u);
  // Saving writes the normal form: arrays become objects, and the null address and the unknown key
  // are gone.
  ASSERT_TRUE(r.save_to(p));
  std::string text = slurp(p);
  EXPECT_EQ(text.find("\"address\": null"), std::string::npos);
  EXPECT_EQ(text.find("\"x\""), std::string::npos);
}

TEST(RosterStore, a_save_never_replaces_a_file_it_could_not_read) {
  qor::testing::TempDir dir;
  auto p = dir / "identity" / "roster.json";
  // The tombstone lacks its stamp, so the file is valid JSON but no valid roster. Loading it gives
  // an empty store, and saving that would lose whatever the file holds.
  const std::string damaged = R"({"members":[],"tombstones":[{"pubkey_hex":"a","subnet":"s"}]})";
  put(p, damaged);
  RosterStore r = RosterStore::load_from(p);
  r.add_tombstone("s", "b", "1");
  auto res = r.save_to(p);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("roster store io: " + p.string()));
  EXPECT_EQ(slurp(p), damaged);
}

// Two parties saving one roster at once: every save succeeds and the file always reads back as
// one of the saved rosters, never empty or mixed (which would then refuse every later save).
TEST(RosterStore, concurrent_saves_of_one_roster_all_land_whole) {
  qor::testing::TempDir dir;
  const auto p = dir / "roster.json";
  std::vector<RosterStore> versions(4);
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 40; ++i) {
      // The index at the end makes the keys differ: letters repeat after six entries, and without
      // it entry 6 would replace entry 0. The four rosters use different subnets, so a mixture of
      // two equals none of them.
      versions[w].upsert(entry("net" + std::to_string(w),
                               std::string(64, char('a' + i % 6)) + std::to_string(i), i));
    }
  }
  std::atomic<int> failed{0}, unknown_reads{0};
  std::vector<std::thread> savers;
  for (int w = 0; w < 4; ++w) {
    savers.emplace_back([&, w] {
      for (int n = 0; n < 60; ++n) {
        if (!versions[w].save_to(p)) ++failed;
        // Reads run while other threads save. An empty result also counts as unknown, because
        // load_from returns one for a file it finds half written.
        auto now = RosterStore::load_from(p);
        if (std::find(versions.begin(), versions.end(), now) == versions.end()) ++unknown_reads;
      }
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(unknown_reads.load(), 0);
  EXPECT_NE(std::find(versions.begin(), versions.end(), RosterStore::load_from(p)), versions.end());
}

// A roster file that is a device, a FIFO or far too big reads as unreadable at once (no endless
// read, no wait), and a save does not replace it.
TEST(RosterStore, files_that_are_no_roster_are_neither_read_nor_replaced) {
  qor::testing::TempDir dir;
  const auto p = dir / "identity" / "roster.json";
  for (auto k : test::PLANTED) {
    test::plant(p, k);
    EXPECT_EQ(RosterStore::load_from(p), RosterStore{}) << test::planted_name(k);
    // This roster has content of its own, so a save that went through would visibly replace the
    // planted file.
    RosterStore r;
    r.add_tombstone("s", "b", "1");
    auto res = r.save_to(p);
    ASSERT_FALSE(res) << test::planted_name(k);
    EXPECT_TRUE(res.error().message().starts_with("roster store io: " + p.string()))
        << res.error().message();
    EXPECT_TRUE(test::still_planted(p, k)) << test::planted_name(k);
  }
}

TEST(RosterStore, upsert_follows_the_lease_epoch) {
  RosterStore r;
  // Entries are identified by subnet and key together, so "k" in "s" and "k" in "t" are two
  // members, as are two keys in one subnet.
  EXPECT_EQ(r.upsert(entry("s", "k", 5)), UpsertOutcome::Inserted);
  EXPECT_EQ(r.upsert(entry("t", "k", 1)), UpsertOutcome::Inserted);
  EXPECT_EQ(r.upsert(entry("s", "z", 1)), UpsertOutcome::Inserted);
  struct Case {
    std::uint64_t epoch;
    UpsertOutcome want;
    const char* label_after;
  };
  // The stored epoch is 5. An equal or lower epoch keeps the old entry, so a repeated or late
  // message changes nothing; only 6 replaces it.
  const Case cases[] = {
      {5, UpsertOutcome::Kept, "l"},
      {4, UpsertOutcome::Kept, "l"},
      {6, UpsertOutcome::Replaced, "new"},
  };
  for (const auto& c : cases) {
    RosterEntry e = entry("s", "k", c.epoch, "new");
    e.address = json::Value("addr");
    EXPECT_EQ(r.upsert(e), c.want) << c.epoch;
    EXPECT_EQ(r.members[0].label, c.label_after) << c.epoch;
  }
  // Replacing takes over the whole entry, with the address and the epoch, not just the label.
  EXPECT_EQ(r.members[0].address, json::Value("addr"));
  EXPECT_EQ(r.members[0].lease_epoch, 6u);
  // The same key in another subnet is a separate entry, untouched.
  EXPECT_EQ(r.members[1].subnet, "t");
  EXPECT_EQ(r.members[1].label, "l");
  EXPECT_EQ(r.members.size(), 3u);

  // Unlike upsert, put_member ignores the epochs: it overwrites the entry at 6 with one at 0, in
  // the same position.
  r.put_member("s", "k", "forced", "m", std::nullopt, "2", 0);
  EXPECT_EQ(r.members[0].label, "forced");
  EXPECT_EQ(r.members[0].lease_epoch, 0u);
  EXPECT_EQ(r.members.size(), 3u);
  r.put_member("s", "new", "n", "m", std::nullopt, "2", 0);
  EXPECT_EQ(r.members.back().pubkey_hex, "new");
}

TEST(RosterStore, tombstones_and_subnet_view) {
  RosterStore r;
  r.upsert(entry("s", "k", 1));
  r.add_tombstone("s", "k", "first");
  r.add_tombstone("s", "k", "second");
  r.add_tombstone("t", "k", "other");
  // The second tombstone for the same subnet and key is dropped and the first stamp stays. The one
  // for "t" is separate, which makes two.
  ASSERT_EQ(r.tombstones.size(), 2u);
  EXPECT_EQ(r.tombstones[0].stamp, "first");
  EXPECT_EQ(r.members.size(), 1u) << "a tombstone leaves the member in place";
  EXPECT_TRUE(r.is_tombstoned("s", "k"));
  EXPECT_FALSE(r.is_tombstoned("s", "K"));

  // The view is a roster of its own, holding the members and the tombstones of one subnet.
  RosterStore view = r.for_subnet("s");
  EXPECT_EQ(view.members.size(), 1u);
  EXPECT_EQ(view.tombstones.size(), 1u);
  EXPECT_EQ(r.for_subnet("none"), RosterStore{});

  // The result says whether there was a tombstone to lift.
  EXPECT_FALSE(r.lift_tombstone("s", "nope"));
  // Pushing directly gets past the check for duplicates in add_tombstone. Lifting has to remove
  // both copies, or the key would still count as tombstoned.
  r.tombstones.push_back(Tombstone{"k", "s", "dup"});  // as a file may hold it
  EXPECT_TRUE(r.lift_tombstone("s", "k"));
  EXPECT_FALSE(r.is_tombstoned("s", "k"));
  EXPECT_TRUE(r.is_tombstoned("t", "k"));
}

}  // namespace
}  // namespace qor::store
