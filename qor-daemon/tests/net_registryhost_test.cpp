// The subnet registry format and the re-keyed machine repair on real files.

#include "qor/daemon/net/registryhost.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qor/testing/files.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

// Distinct 64-character node keys. The repair tests present C as the machine's current key, which
// makes entries under A and B the candidates for eviction, and their first eight characters are
// enough to tell them apart in a printed line.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

using qor::testing::slurp;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next read. Binary mode keeps them exact, which the later comparisons with `slurp` rely on.
void put(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Nothing is escaped, so arguments must hold no quotes or backslashes, and `extra` must bring its
// own leading comma. An empty label or machine id leaves the field out instead of writing an empty
// string.
std::string inst(const std::string& node, const std::string& label, const std::string& mid,
                 const std::string& extra = "") {
  std::string s = "{\"node\":\"" + node + "\",\"status\":\"Active\",\"epoch\":1";
  if (!label.empty()) s += ",\"node_label\":\"" + label + "\"";
  if (!mid.empty()) s += ",\"machine_id\":\"" + mid + "\"";
  return s + extra + "}";
}

TEST(SubnetRegistryFormat, reads_both_forms_and_writes_sorted_objects_without_empty_values) {
  // Labels and instances each appear once as an object and once as a positional array. The ids
  // come in the order k2, k1, k0 and the labels before the ids, so the order checks below can't
  // pass by merely echoing the input.
  std::string text = R"({"node_labels":{"z":{"label":"box","epoch":2},"a":["lab",1]},
    "by_id":{"k2":[[")" +
                     A + R"(","Offline",3,null,null,[]]],
             "k1":[{"node":")" +
                     B + R"(","status":"Dormant","epoch":4,"resources":null,
                    "shell_adapters":["pwsh"],"unknown":7}],
             "k0":[]}})";
  auto r = read_subnet_registry(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->by_id.size(), 3u);
  EXPECT_EQ(r->by_id["k2"][0].status, InstanceStatus::Offline);
  EXPECT_EQ(r->node_labels["a"].label, "lab");
  std::string out = write_subnet_registry(*r);
  EXPECT_EQ(out.back(), '}');
  EXPECT_LT(out.find("\"by_id\""), out.find("\"node_labels\""));
  EXPECT_LT(out.find("\"k0\""), out.find("\"k1\""));
  EXPECT_EQ(out.find("unknown"), std::string::npos);
  EXPECT_EQ(out.find("resources"), std::string::npos);
  EXPECT_EQ(out.find("null"), std::string::npos);
  EXPECT_NE(out.find("\"shell_adapters\": [\n"), std::string::npos);
  // Reading the output back gives an equal registry, so leaving out nulls and empty lists loses
  // nothing.
  EXPECT_EQ(read_subnet_registry(out), r);
}

TEST(SubnetRegistryFormat, unreadable_documents) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Repeating a fixed field, such as `node` or `by_id`, fails the read, while repeating an id or a
  // node name inside the maps does not.
  const Case cases[] = {
      {R"({"by_id":{"k":[)" + inst(A, "", "") + "]}}", true},
      {R"({"by_id":{"k":[{"node":"x","status":"offline","epoch":1}]}})", false},
      {R"({"by_id":{"k":[{"node":"x","status":"Active","epoch":-1}]}})", false},
      {R"({"by_id":{"k":[{"node":"x","status":"Active","epoch":1.5}]}})", false},
      {R"({"by_id":{"k":[{"node":null,"status":"Active","epoch":1}]}})", false},
      {R"({"by_id":{"k":[{"status":"Active","epoch":1}]}})", false},
      {R"({"by_id":{"k":[{"node":"x","node":"y","status":"Active","epoch":1}]}})", false},
      {R"({"by_id":{},"by_id":{}})", false},
      {R"({"node_labels":{"n":{"label":"a","label":"b","epoch":1}}})", false},
      // A key repeated inside the maps keeps its last value.
      {R"({"by_id":{"k":[],"k":[]},"node_labels":{"n":["a",1],"n":["b",2]}})", true},
      {"{", false},
      {"[]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_subnet_registry(c.text).has_value(), c.ok) << c.text;
  }
}

TEST(RekeyedLine, shows_eight_characters_never_a_split_one) {
  // An id shorter than eight characters is shown whole and still gets the ellipsis.
  MachineIntro m{"box", "12345"};
  EXPECT_EQ(rekeyed_line("lab", m, A, B),
            "MACHINE_REKEYED:lab machine 'box' (id 12345\u2026): last seen as aaaaaaaa\u2026, now "
            "presents bbbbbbbb\u2026 (roster tombstoned \u2014 awareness only, not a block)");
  // Each of these characters takes two bytes in UTF-8, so a cut at eight bytes would show four of
  // them; the expected text has eight, which is 16 bytes.
  MachineIntro wide{"box", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"};
  std::string eight;
  for (int k = 0; k < 8; ++k) eight += "\u00e9";
  EXPECT_NE(rekeyed_line("lab", wide, A, B).find("(id " + eight + "\u2026)"), std::string::npos);
}

struct RepairCase {
  const char* name;
  std::string registry;  // file content; empty: no file
  std::string subnet = "lab";
  std::vector<std::string> evicted;
  bool rewritten;
  // Any value above zero makes every rename fail; it is not counted down.
  int failing_renames = 0;
};

TEST(EvictRekeyedMachine, table_of_registries) {
  const MachineIntro m{"box", "mid-1"};
  const std::string other_id = inst(B, "box", "mid-2");
  // In the first case A sits under i1 and i2 but is reported once, i1 keeps only C, and i2 is left
  // with no instance. A match needs both label and machine id, compared exactly, so "Box" does not
  // match "box".
  const RepairCase cases[] = {
      {"two old keys under several ids, each once; the new key's own stays",
       R"({"by_id":{"i1":[)" + inst(A, "box", "mid-1") + "," + inst(C, "box", "mid-1") +
           R"(],"i2":[)" + inst(A, "box", "mid-1") + "," + inst(B, "box", "mid-1") +
           R"(],"i3":[]}})",
       "lab",
       {A, B},
       true},
      {"label without machine id, other machine id, other case",
       R"({"by_id":{"i":[)" + inst(A, "box", "") + "," + other_id + "," + inst(B, "Box", "mid-1") +
           R"(],"e":[]}})",
       "lab",
       {},
       false},
      {"lower-case status: unreadable, nothing done",
       R"({"by_id":{"i":[{"node":")" + A +
           R"(","status":"offline","epoch":1,"node_label":"box","machine_id":"mid-1"}]}})",
       "lab",
       {},
       false},
      {"no registry file", "", "lab", {}, false},
      {"a subnet name that is not one path component", R"({"by_id":{}})", "../lab", {}, false},
      {"a rename that keeps failing leaves the old file",
       R"({"by_id":{"i":[)" + inst(A, "box", "mid-1") + "]}}",
       "lab",
       {A},
       false,
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qor::testing::TempDir dir;
    auto reg = dir.path() / "lab.json";
    if (!c.registry.empty()) put(reg, c.registry);
    store::RosterStore roster;
    std::vector<std::string> lines;
    std::vector<std::chrono::milliseconds> sleeps;
    int fails = c.failing_renames;
    // The hooks record into this iteration's locals, and the recorded sleeps return at once, so
    // the retry case costs no real waiting.
    RegistryIo io;
    io.print = [&](std::string_view l) { lines.emplace_back(l); };
    io.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
    io.now_unix_ms = [] { return std::uint64_t{1234}; };
    if (fails > 0) {
      io.rename = [&](const std::filesystem::path&,
                      const std::filesystem::path&) -> platform::IoResult<void> {
        return platform::io_fail(
            platform::IoError::make(platform::IoKind::PermissionDenied, "busy"));
      };
    }
    evict_rekeyed_machine(roster, c.subnet, C, m, dir.path(), io);
    // These counts hold for the failing rename too: the key is announced and tombstoned even
    // though the registry file stays as it was.
    EXPECT_EQ(lines.size(), c.evicted.size());
    EXPECT_EQ(roster.tombstones.size(), c.evicted.size());
    // The second bound matters because a failed EXPECT_EQ above does not stop the test.
    for (std::size_t i = 0; i < c.evicted.size() && i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find("last seen as " + c.evicted[i].substr(0, 8)), std::string::npos);
    }
    if (c.rewritten) {
      auto after = read_subnet_registry(slurp(reg));
      ASSERT_TRUE(after.has_value());
      EXPECT_TRUE(find_rekeyed_nodes(*after, C, m).empty());
      EXPECT_FALSE(after->by_id.contains("i3"));
      EXPECT_EQ(after->by_id["i1"].size(), 1u);  // C's own instance
      auto meta = slurp(dir.path() / "repair-evict.meta");
      EXPECT_EQ(meta, "[\n  \"" + A + "\",\n  \"" + B + "\"\n]");
      // A second repair appends to the meta file (nothing more to evict here, so rewrite it).
      put(reg, R"({"by_id":{"i":[)" + inst(A, "box", "mid-1") + "]}}");
      // The roster already holds A's tombstone from the first repair, yet A is appended to the
      // meta file again: entries are not deduplicated across repairs.
      evict_rekeyed_machine(roster, c.subnet, C, m, dir.path(), io);
      EXPECT_EQ(slurp(dir.path() / "repair-evict.meta"),
                "[\n  \"" + A + "\",\n  \"" + B + "\",\n  \"" + A + "\"\n]");
    } else if (!c.registry.empty()) {
      // Byte equality also shows that an untouched registry is not reformatted, since these inputs
      // are not laid out as the writer would.
      EXPECT_EQ(slurp(reg), c.registry);
    }
    if (c.failing_renames > 0) {
      // The waits double from 20 to 160 ms, and the second run starts over at 20 instead of going
      // on to 320.
      EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{
                            std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                            std::chrono::milliseconds(80), std::chrono::milliseconds(160),
                            std::chrono::milliseconds(20), std::chrono::milliseconds(40),
                            std::chrono::milliseconds(80), std::chrono::milliseconds(160)}));
      // The temporary file stays behind with the repaired content. A was the only instance under
      // "i", so the id went with it and the map is empty.
      auto tmp = read_subnet_registry(slurp(dir.path() / "lab.json.tmp"));
      ASSERT_TRUE(tmp.has_value());
      EXPECT_TRUE(tmp->by_id.empty());
    }
  }
}

TEST(RegistryFilePath, only_one_plain_component) {
  std::filesystem::path d = "/r";
  EXPECT_EQ(registry_file_path(d, "lab"), d / "lab.json");
  // The explicit length of 3 keeps the NUL inside the string; without it the literal would end at
  // "a", a plain name.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(registry_file_path(d, bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qor::daemon
