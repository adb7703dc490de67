/*
 * Checks how detached subnet names are read from JSON and then used to filter a list of records. A
 * test writes the file, loads an AttachmentStore from it and hands a list to retain_attached,
 * which edits that list in place. Input that cannot be used ends as an empty set, so filtering
 * then removes nothing.
 */
#include "qor/store/attachment.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;

std::vector<SubnetRecord> records(std::initializer_list<const char*> names) {
  std::vector<SubnetRecord> out;
  for (const char* n : names) out.push_back(SubnetRecord{n, "", 0, {}, {}, "0", false});
  return out;
}

TEST(Attachment, detached_names_form_a_case_sensitive_set) {
  qor::testing::TempHome home;
  // The unknown key does not spoil the load, and the repeated "work" collapses: three array items
  // give a set of 2.
  put(home.path() / "identity" / "attachment.json",
      "{\n \"other\": 1, \"detached\": [\"work\", \"work\", \"lab\"]}");
  AttachmentStore a = AttachmentStore::load();
  EXPECT_EQ(a.detached.size(), 2u);
  EXPECT_TRUE(a.is_detached("work"));
  EXPECT_FALSE(a.is_detached("Work"));
  auto list = records({"home", "work", "x", "lab"});
  a.retain_attached(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "home");
  EXPECT_EQ(list[1].name, "x");
}

TEST(Attachment, empty_missing_or_malformed_means_everything_attached) {
  qor::testing::TempDir dir;
  auto path = dir / "attachment.json";
  EXPECT_TRUE(AttachmentStore::load_from(path).detached.empty());
  // A repeated "detached" key voids the file instead of letting one of the two arrays win, so
  // neither a nor b is filtered out.
  for (const char* text : {"{}", R"({"detached":"work"})", R"({"detached":[1]})",
                           R"({"detached":["a"],"detached":["b"]})", "nope"}) {
    put(path, text);
    AttachmentStore a = AttachmentStore::load_from(path);
    EXPECT_TRUE(a.detached.empty()) << text;
    auto list = records({"a", "b"});
    a.retain_attached(list);
    EXPECT_EQ(list.size(), 2u);
  }
  put(path, R"({"detached":["a","b"]})");
  auto list = records({"a", "b"});
  AttachmentStore::load_from(path).retain_attached(list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace qor::store
