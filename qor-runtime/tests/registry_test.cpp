// The adapter registry on real files in a temporary directory: registration in copy and pointer
// modes, the record file, strings pointers, resolving names and profiles, and names that would
// reach outside the registry root.

#include "qor/runtime/registry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qor/testing/files.hpp"
#include "qor/testing/temp.hpp"
#include "support/manifest_corpus.hpp"

namespace qor::runtime {
namespace {

namespace fs = std::filesystem;
using Kind = RegistryError::Kind;

using testing::MOCK_SHELL;

// Gives a manifest text without a `kind` key, relying on harness being the default. The name is
// inserted as it stands, so a caller must already have escaped it for a TOML basic string. `rest`
// follows the adapter table and normally opens a table of its own.
std::string harness(const std::string& name, const std::string& rest = "") {
  return "[adapter]\nname = \"" + name + "\"\nversion = \"1\"\nmin_qor_core_version = \"0\"\n" +
         rest;
}

// Creates parent directories on demand; a bare file name has none, hence the check. An existing
// file is replaced, and binary mode keeps the bytes exactly as given, which the tests with invalid
// UTF-8 and the byte comparisons need.
void write_file(const fs::path& p, const std::string& text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using qor::testing::slurp;

// Every test gets a fresh fixture and so its own temporary directory. `tmp` must be declared
// before `root`, because `root` is initialised from it.
class Registry : public ::testing::Test {
 protected:
  qor::testing::TempDir tmp;
  // Just a path at this point. The directory is not created, so a test can tell whether a failed
  // registration made anything.
  fs::path root = tmp / "adapters";

  // Writes an adapter source directory holding `manifest.toml`.
  fs::path source(const std::string& dir, const std::string& manifest) {
    // Sources live beside the registry root and not below it, so what appears under the root came
    // from registration or was placed there by the test.
    fs::path d = tmp / "src" / dir;
    write_file(d / "manifest.toml", manifest);
    return d;
  }

  // A root that does not exist and a root that is empty both count as nothing created.
  bool root_is_empty() const { return !fs::exists(root) || fs::is_empty(root); }
};

TEST_F(Registry, mock_shell_registers_in_copy_mode_and_resolves_with_its_tunnel) {
  fs::path src = source("mock", MOCK_SHELL);
  auto reg = register_adapter(root, src, 1000);
  ASSERT_TRUE(reg.has_value()) << reg.error().display();
  // The mock manifest is recorded in copy mode. The 1000 passed in becomes the time stamp, and a
  // new record starts out active.
  EXPECT_EQ(reg->record, (AdapterRecord{"mock-shell", AdapterKind::Shell, RecordMode::Copy,
                                        src.string(), 1000, true}));
  // The copy is compared as text, so the manifest has to be carried over unchanged and not
  // rewritten from the parsed model.
  EXPECT_EQ(slurp(root / "mock-shell" / "manifest.toml"), MOCK_SHELL);
  // Pins the exact record text, including key order and single quotes.
  EXPECT_EQ(slurp(root / "mock-shell" / "record.toml"),
            "name = 'mock-shell'\nkind = 'shell'\nmode = 'copy'\nsource_dir = '" + src.string() +
                "'\nregistered_at_ms = 1000\nactive = true\n");

  // Resolving works from the files just written, so equality with the registration result covers
  // both saving and loading.
  auto res = resolve_adapter(root, "mock-shell");
  ASSERT_TRUE(res.has_value()) << res.error().display();
  EXPECT_EQ(res->record, reg->record);
  EXPECT_EQ(res->manifest, reg->manifest);
  ASSERT_TRUE(res->manifest.shell.has_value());
  EXPECT_EQ(res->manifest.shell->spawn, "cmd /c exit 0 {link_token} {id}");
  EXPECT_EQ(res->manifest.shell->tunnel, (Tunnel{true, "usbip-urb"}));
}

TEST_F(Registry, file_and_directory_sources_give_the_same_record) {
  fs::path src = source("h", harness("h"));
  auto by_dir = register_adapter(root, src, 5);
  // Registers the same adapter a second time by naming the manifest file. The recorded source must
  // be the directory holding that file, otherwise the two records would differ.
  auto by_file = register_adapter(root, src / "manifest.toml", 5);
  ASSERT_TRUE(by_dir && by_file);
  EXPECT_EQ(by_dir->record, by_file->record);
  EXPECT_EQ(by_file->record.source_dir, src.string());
}

// Restores the working directory on leaving the scope.
struct ScopedCwd {
  // Read during member initialisation, which happens before the constructor body changes the
  // directory. Setting it in the body after the change would store the new directory instead.
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& to) { fs::current_path(to); }
  // Runs on an early return from a failed ASSERT as well, so later tests do not start in a removed
  // directory.
  ~ScopedCwd() { fs::current_path(old); }
};

TEST_F(Registry, source_dir_is_kept_as_given_and_made_text) {
  {
    // Relative paths need the working directory inside `tmp`. The inner block ends the change
    // before the temporary directory is removed.
    ScopedCwd cwd(tmp.path());
    write_file("rel/manifest.toml", harness("rel"));
    write_file("manifest.toml", harness("here"));
    auto rel = register_adapter("adapters", "rel", 1);
    ASSERT_TRUE(rel.has_value()) << rel.error().display();
    // The relative path is kept as given and not made absolute, so its meaning depends on the
    // working directory at registration.
    EXPECT_EQ(rel->record.source_dir, "rel");
    // A bare file name has no parent part, and the recorded directory becomes "." and not empty
    // text.
    auto here = register_adapter("adapters", "manifest.toml", 1);
    ASSERT_TRUE(here.has_value()) << here.error().display();
    EXPECT_EQ(here->record.source_dir, ".");
  }
  // A directory name that is not UTF-8 is recorded with U+FFFD in its place.
  fs::path odd = tmp / "caf\xE9";
  // The byte E9 alone is not valid UTF-8. The record holds text, so it gets the three bytes of
  // U+FFFD instead and no longer names the real directory. Resolving still works because in copy
  // mode the manifest is read from the registry.
  write_file(odd / "manifest.toml", harness("odd"));
  auto r = register_adapter(root, odd, 1);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->record.source_dir, (tmp / "caf\xEF\xBF\xBD").string());
  EXPECT_TRUE(resolve_adapter(root, "odd").has_value());
}

TEST_F(Registry, a_strings_entry_that_is_no_directory_is_not_copied) {
  fs::path src = source("f", harness("f"));
  // Puts a regular file where the strings directory would be. Registration succeeds and simply
  // leaves it out.
  write_file(src / "strings", "a file, not a directory");
  ASSERT_TRUE(register_adapter(root, src, 1).has_value());
  EXPECT_FALSE(fs::exists(root / "f" / "strings"));
}

TEST_F(Registry, unreadable_or_invalid_sources_fail_and_create_nothing) {
  fs::create_directories(tmp / "empty");
  write_file(tmp / "bad" / "manifest.toml", "[adapter]\nname = 1\n");
  // The name holds a byte that is not valid UTF-8. This fails as Io and not as Manifest, because
  // the text is refused on reading, before TOML is parsed.
  write_file(tmp / "latin" / "manifest.toml", harness("caf\xE9"));
  // Well-formed TOML with a blank name, so it fails in validation, a later stage than the mistyped
  // name in `bad`.
  write_file(tmp / "blank" / "manifest.toml", harness(" "));
  struct Case {
    fs::path src;
    Kind kind;
  } cases[] = {{tmp / "nowhere", Kind::Io},
               {tmp / "empty", Kind::Io},
               {tmp / "latin", Kind::Io},
               {tmp / "bad", Kind::Manifest},
               {tmp / "blank", Kind::Manifest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src.string());
    auto r = register_adapter(root, c.src, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    // Reading, parsing and validating must all come before the first write, or a failed row would
    // leave a directory behind.
    EXPECT_TRUE(root_is_empty());
  }
  auto bad = register_adapter(root, tmp / "bad", 1);
  // The typed accessors return a pointer that is null for other kinds of error, so it is checked
  // before it is followed.
  ASSERT_NE(bad.error().manifest_error(), nullptr);
  EXPECT_EQ(bad.error().manifest_error()->read_error().dotted_path(), "adapter.name");
  auto missing = register_adapter(root, tmp / "nowhere", 1);
  ASSERT_NE(missing.error().io_error(), nullptr);
  EXPECT_EQ(missing.error().io_error()->kind, platform::IoKind::NotFound);
  auto blank = register_adapter(root, tmp / "blank", 1);
  EXPECT_EQ(blank.error().display(), "Manifest(Validation(\"adapter.name must not be empty\"))");
}

TEST_F(Registry, names_that_are_not_one_directory_are_refused_before_anything_is_made) {
  for (const char* name : {"..", ".", "a/b", "..\\x", "C:x", "../../escape"}) {
    SCOPED_TRACE(name);
    fs::path src = tmp / "named";
    // The rows share one source directory, so it is cleared before each manifest is written.
    fs::remove_all(src);
    // The name goes into a TOML basic string, where a backslash must be doubled. The literal here
    // puts two backslashes in the file, which TOML reads back as the single one in `..\x`. The
    // other names need no escaping.
    write_file(src / "manifest.toml",
               harness(std::string(name).find('\\') != std::string::npos ? "..\\\\x" : name));
    auto r = register_adapter(root, src, 1);
    ASSERT_FALSE(r.has_value());
    // These manifests read well; it is the name that is refused, because it becomes a directory
    // below the root. Backslash and drive forms are refused too, although POSIX would take them as
    // ordinary file names.
    EXPECT_EQ(r.error().kind(), Kind::BadRecord) << r.error().display();
    EXPECT_TRUE(root_is_empty());
    EXPECT_FALSE(fs::exists(tmp / "escape"));
  }
}

TEST_F(Registry, pointer_mode_keeps_only_the_record_and_defers_a_missing_manifest) {
  // The `gh_release` avenue is what selects pointer mode for this adapter.
  fs::path src = source("gh", harness("gh", "[update]\navenue = \"gh_release\"\nrepo = \"u/r\"\n"));
  fs::create_directories(src / "strings");
  write_file(src / "strings" / "a.txt", "a");
  auto reg = register_adapter(root, src, 7);
  ASSERT_TRUE(reg.has_value()) << reg.error().display();
  EXPECT_EQ(reg->record.mode, RecordMode::Pointer);
  std::vector<std::string> entries;
  // Lists the whole directory, so a stray copy of the manifest or the strings would be noticed.
  // Iteration order does not matter, as one entry is expected.
  for (const auto& e : fs::directory_iterator(root / "gh")) entries.push_back(e.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{"record.toml"});
  // For a pointer record the strings are looked up in the source directory, since none were
  // copied.
  EXPECT_EQ(strings_dir(root, reg->record), src / "strings");

  // The source is read afresh on every resolve.
  write_file(src / "manifest.toml",
             harness("gh", "[update]\navenue = \"gh_release\"\nrepo = \"u/other\"\n"));
  auto fresh = resolve_adapter(root, "gh");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_EQ(fresh->manifest.update->repo, "u/other");

  // With the source manifest gone, the record alone remains. The error is DeferredManifest, which
  // carries the adapter name and the source directory, and not a plain Io error.
  fs::remove(src / "manifest.toml");
  auto gone = resolve_adapter(root, "gh");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), Kind::DeferredManifest);
  EXPECT_EQ(gone.error().display(),
            "DeferredManifest { adapter: \"gh\", dir: \"" + src.string() + "\" }");

  // The `file_pull` avenue uses copy mode. Once the registry's copy is deleted, resolving fails
  // with Io even though the source manifest is still there, so there is no falling back to the
  // source.
  fs::path copy_src = source("cp", harness("cp",
                                           "[update]\navenue = \"file_pull\"\nrepo = "
                                           "\"u/r\"\nsigning_key = \"k\"\n"));
  ASSERT_TRUE(register_adapter(root, copy_src, 7).has_value());
  fs::remove(root / "cp" / "manifest.toml");
  auto lost = resolve_adapter(root, "cp");
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind(), Kind::Io);
}

TEST_F(Registry, copy_mode_copies_strings_and_keeps_links_as_links) {
  // The strings table points at `deep/t.txt`, which must exist when the adapter is registered
  // because pointers are checked then.
  fs::path src = source("s", harness("s", "[strings]\ntitle = { file = \"deep/t.txt\" }\n"));
  write_file(src / "strings" / "deep" / "t.txt", "title");
  write_file(tmp / "secret.txt", "outside");
  // One link has an absolute target outside the source and the next a relative target inside it.
  // Both must arrive as links with their target text unchanged, so the content of `secret.txt` is
  // not copied.
  fs::create_symlink(tmp / "secret.txt", src / "strings" / "leak");
  fs::create_symlink("deep/t.txt", src / "strings" / "alias");
  ASSERT_TRUE(register_adapter(root, src, 1).has_value());
  fs::path copied = root / "s" / "strings";
  EXPECT_EQ(slurp(copied / "deep" / "t.txt"), "title");
  ASSERT_TRUE(fs::is_symlink(copied / "leak"));
  EXPECT_EQ(fs::read_symlink(copied / "leak"), tmp / "secret.txt");
  ASSERT_TRUE(fs::is_symlink(copied / "alias"));
  // A relative target keeps its text and so refers to the copied `deep/t.txt` once it stands in
  // the registry.
  EXPECT_EQ(fs::read_symlink(copied / "alias"), "deep/t.txt");

  // A second registration replaces what it copies and leaves the rest.
  write_file(copied / "old.txt", "old");
  write_file(src / "strings" / "deep" / "t.txt", "new title");
  // The second run meets files and links left by the first, so it has to replace existing entries,
  // links included. `old.txt` has no counterpart in the source and stays.
  ASSERT_TRUE(register_adapter(root, src, 2).has_value());
  EXPECT_EQ(slurp(copied / "deep" / "t.txt"), "new title");
  EXPECT_TRUE(fs::exists(copied / "old.txt"));
  EXPECT_TRUE(fs::is_symlink(copied / "leak"));
}

// Links are never followed into or under the registry: a source whose `strings` is a link, and a
// registry holding a planted link where the copy would go, are refused and nothing outside is
// read into the registry or written.
TEST_F(Registry, links_at_the_strings_tree_or_adapter_directory_are_refused) {
  write_file(tmp / "outside" / "secret.txt", "outside");
  fs::path linked = source("l", harness("l"));
  // First case: the source's whole `strings` entry is a link to a directory. Links inside the tree
  // are copied as links, but the tree itself must be a real directory.
  fs::create_directory_symlink(tmp / "outside", linked / "strings");
  auto r = register_adapter(root, linked, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_NE(r.error().display().find("is a symbolic link"), std::string::npos)
      << r.error().display();
  EXPECT_FALSE(fs::exists(root / "l" / "strings" / "secret.txt"));

  fs::path src = source("p", harness("p"));
  write_file(src / "strings" / "t.txt", "title");
  // The adapter directory is made in advance so that a link can stand where the strings copy would
  // go. Following it would write `t.txt` into `outside`.
  fs::create_directories(root / "p");
  fs::create_directory_symlink(tmp / "outside", root / "p" / "strings");
  auto planted = register_adapter(root, src, 1);
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error().kind(), Kind::Io);
  EXPECT_FALSE(fs::exists(tmp / "outside" / "t.txt")) << "written through the planted link";

  fs::path whole = source("w", harness("w"));
  fs::create_directories(tmp / "elsewhere");
  // Third case: the adapter's own directory is the link. The root already exists at this point
  // from the previous case, so the link can be created.
  fs::create_directory_symlink(tmp / "elsewhere", root / "w");
  auto dir_link = register_adapter(root, whole, 1);
  ASSERT_FALSE(dir_link.has_value());
  EXPECT_EQ(dir_link.error().kind(), Kind::Io);
  // The target stays empty, so neither the manifest nor the record was written through the link.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST_F(Registry, files_that_are_no_regular_file_or_too_big_are_not_read) {
  // One byte over the limit, so the largest accepted size is `MAX_TEXT_FILE_BYTES` itself or less.
  write_file(tmp / "big.toml", std::string(MAX_TEXT_FILE_BYTES + 1, ' '));
  // A link to a device that yields bytes without end; reading until the end of the file would not
  // finish.
  fs::create_symlink("/dev/zero", tmp / "zero.toml");
  // A named pipe with no writer. A plain blocking open for reading would wait here, so the test
  // also hangs if the file type is not dealt with first.
  ASSERT_EQ(::mkfifo((tmp / "fifo.toml").c_str(), 0600), 0);
  for (const char* name : {"big.toml", "zero.toml", "fifo.toml"}) {
    auto r = read_text_file(tmp / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().kind, platform::IoKind::InvalidData) << name;
    // The same refusal seen through registration: the InvalidData failure of the read comes out as
    // a registry error of kind Io.
    auto reg = register_adapter(root, tmp / name, 1);
    ASSERT_FALSE(reg.has_value()) << name;
    EXPECT_EQ(reg.error().kind(), Kind::Io) << name;
  }
  // A planted record that never ends is a failed read, not an endless one.
  fs::create_directories(root / "z");
  fs::create_symlink("/dev/zero", root / "z" / "record.toml");
  auto z = resolve_adapter(root, "z");
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().kind(), Kind::Io);
}

TEST_F(Registry, strings_pointers_are_checked_against_the_strings_directory) {
  // The check takes the strings directory directly, so no adapter needs to be registered for it.
  fs::path strings = tmp / "strings";
  write_file(strings / "a.txt", "a");
  write_file(strings / "sub" / "b.txt", "b");
  const std::string outside =
      "must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)";
  // A backslash separates parts just like a slash: `sub\b.txt` finds `sub/b.txt`. A `..` part is
  // refused even where the path would stay inside, as in `sub\..\a.txt`. Drive prefixes are
  // refused in both cases of letter. For the rest existence is enough, so the directory `sub`
  // passes.
  struct Case {
    const char* pointer;
    std::string message;  // "" when the pointer passes
  } cases[] = {
      {"a.txt", ""},
      {"./a.txt", ""},
      {"sub/b.txt", ""},
      {"sub\\b.txt", ""},
      {"sub", ""},
      {"", "pointer '' " + outside},
      {"../a.txt", "pointer '../a.txt' " + outside},
      {"sub/../../a.txt", "pointer 'sub/../../a.txt' " + outside},
      {"sub\\..\\a.txt", "pointer 'sub\\..\\a.txt' " + outside},
      {"/etc/passwd", "pointer '/etc/passwd' " + outside},
      {"\\\\server\\share", "pointer '\\\\server\\share' " + outside},
      {"C:\\x", "pointer 'C:\\x' " + outside},
      {"c:x", "pointer 'c:x' " + outside},
      {"sub/missing.txt", "pointer 'sub/missing.txt' names a file that does not exist at " +
                              (strings / "sub/missing.txt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    auto r = check_string_pointer(strings, c.pointer);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST_F(Registry, only_one_key_file_tables_are_pointers_and_the_first_bad_one_is_reported) {
  // A pointer is a table whose single key `file` holds text, and its target must exist. With a
  // second key, as in `{ file = "nope", lang = "en" }`, the values are plain texts: they may not
  // leave the strings directory, but need not exist. Arrays are not searched, so the "nope" under
  // `z` passes.
  struct Case {
    std::string strings;  // TOML after the adapter table
    std::string display;  // "" when registration succeeds
  } cases[] = {
      {"[strings]\nx = { file = \"nope\", lang = \"en\" }\n", ""},
      {"[strings]\nx = { file = 3 }\ny = \"plain\"\nz = [{ file = \"nope\" }]\n", ""},
      {"[strings]\nb = { file = \"../b\" }\na = { nested = { file = \"missing\" } }\n",
       "BadStringPointer(\"pointer 'missing' names a file that does not exist at {S}/missing\")"},
      {"[profiles.strict.strings]\nt = { file = \"/abs\" }\n",
       "BadStringPointer(\"pointer '/abs' must be a relative path inside the strings/ dir (no "
       "absolute paths, no `..` traversal)\")"},
      {"[profiles]\nodd = 3\n[profiles.other]\nstrings = \"not a table\"\n", ""},
      // A plain text is a path below the strings directory as well: it may not leave it.
      {"[strings]\ngreeting = \"../../../etc/passwd\"\n",
       "BadStringPointer(\"pointer '../../../etc/passwd' must be a relative path inside the "
       "strings/ dir (no absolute paths, no `..` traversal)\")"},
      {"[strings.menu.deep]\ntitle = \"/etc/passwd\"\n",
       "BadStringPointer(\"pointer '/etc/passwd' must be a relative path inside the strings/ dir "
       "(no absolute paths, no `..` traversal)\")"},
      {"[strings]\nx = { file = \"nope\", lang = \"C:\\\\x\" }\n",
       "BadStringPointer(\"pointer 'C:\\\\x' must be a relative path inside the strings/ dir (no "
       "absolute paths, no `..` traversal)\")"},
      {"[profiles.strict.strings]\nt = \"a\\\\..\\\\..\\\\b\"\n",
       "BadStringPointer(\"pointer 'a\\\\..\\\\..\\\\b' must be a relative path inside the "
       "strings/ dir (no absolute paths, no `..` traversal)\")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strings);
    // Each row gets its own source directory through the counter, while the adapter name stays "p"
    // throughout.
    fs::path src = source("p" + std::to_string(n++), harness("p", c.strings));
    auto r = register_adapter(root, src, 1);
    if (c.display.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      std::string expected = c.display;
      // `{S}` stands for the source's strings directory, which is known only at run time; 3 is the
      // length of that mark. In the row that uses it, `a` is reported although `b` is written
      // first, so tables are walked in name order.
      if (auto at = expected.find("{S}"); at != std::string::npos) {
        expected.replace(at, 3, (src / "strings").string());
      }
      EXPECT_EQ(r.error().display(), expected);
      // Pointers are checked before the adapter directory is made, so a refused adapter leaves
      // none.
      EXPECT_FALSE(fs::exists(root / "p"));
    }
    // Clears the registry so that a directory left by a passing row is not mistaken for the work
    // of a later failing one.
    fs::remove_all(root);
  }
}

TEST_F(Registry, record_files_read_by_their_rules) {
  // The keys most rows share. `active` is not among them, so a row that forgets it tests a missing
  // key.
  const std::string good_tail = "mode = \"copy\"\nsource_dir = \"/s\"\nregistered_at_ms = 3\n";
  // The first row shows what is tolerated: keys in another order and an unknown key. A missing
  // key, a wrong type, a negative time, an unknown spelling or a repeated key makes the whole
  // record bad. An inactive record is well formed, and so gives NotRegistered instead.
  struct Case {
    std::string text;
    const char* display;  // "" when the record reads and resolves
  } cases[] = {
      {"active = true\nextra = [1]\nkind = \"harness\"\n" + good_tail + "name = \"r\"\n", ""},
      {"name = 'r'\nkind = 'harness'\n" + good_tail, "BadRecord(\"r\")"},
      {"name = \"r\"\nkind = \"harness\"\nmode = \"link\"\nsource_dir = \"/s\"\n"
       "registered_at_ms = 3\nactive = true\n",
       "BadRecord(\"r\")"},
      {"name = \"r\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/s\"\n"
       "registered_at_ms = -3\nactive = true\n",
       "BadRecord(\"r\")"},
      {"name = \"r\"\nkind = \"tool\"\n" + good_tail + "active = true\n", "BadRecord(\"r\")"},
      {"name = \"r\"\nkind = \"harness\"\n" + good_tail + "active = \"yes\"\n", "BadRecord(\"r\")"},
      {"name = \"r\"\nname = \"r\"\nkind = \"harness\"\n" + good_tail + "active = true\n",
       "BadRecord(\"r\")"},
      {"not toml at all", "BadRecord(\"r\")"},
      // A name that is not one directory name would build paths outside the root.
      {"name = \"../../outside\"\nkind = \"harness\"\n" + good_tail + "active = true\n",
       "BadRecord(\"r\")"},
      {"name = \"/abs\"\nkind = \"harness\"\n" + good_tail + "active = true\n", "BadRecord(\"r\")"},
      {"name = \"..\"\nkind = \"harness\"\n" + good_tail + "active = true\n", "BadRecord(\"r\")"},
      {"name = \"r\"\nkind = \"harness\"\n" + good_tail + "active = false\n",
       "NotRegistered(\"r\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(root / "r" / "record.toml", c.text);
    // A valid manifest is present in every row, so a failure can come from the record alone.
    write_file(root / "r" / "manifest.toml", harness("r"));
    auto r = resolve_adapter(root, "r");
    if (*c.display == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->record,
                (AdapterRecord{"r", AdapterKind::Harness, RecordMode::Copy, "/s", 3, true}));
    } else {
      ASSERT_FALSE(r.has_value());
      // The error names the adapter that was asked for, "r", even where the record itself claims
      // another name such as `/abs`.
      EXPECT_EQ(r.error().display(), c.display);
    }
  }
}

TEST_F(Registry, record_text_round_trips_awkward_texts) {
  // The source directory holds a backslash, both kinds of quote and a line break. A single-quoted
  // TOML string cannot hold its own quote, so the writer needs an escaped form for this text.
  AdapterRecord rec{"r", AdapterKind::Shell, RecordMode::Pointer, "C:\\dir \"q\"\n'x'", 9, true};
  auto text = record_text(rec);
  ASSERT_TRUE(text.has_value());
  fs::create_directories(root / "r");
  // Goes through the file and not just the text, so saving and loading are both covered.
  ASSERT_TRUE(save_record(root, rec).has_value());
  auto back = load_record(root, "r");
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, rec);
}

TEST_F(Registry, a_time_stamp_beyond_toml_integers_fails_at_the_record_write) {
  fs::path src = source("big", harness("big"));
  // 2^63 is one more than a TOML integer can hold, so the record cannot be written as text.
  auto r = register_adapter(root, src, std::uint64_t{1} << 63);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "BadRecord(\"big: u64 value was too large\")");
  // The manifest is copied before the record is written, so this failure leaves a manifest without
  // a record. The record comes last, and its absence marks the registration as incomplete.
  EXPECT_TRUE(fs::exists(root / "big" / "manifest.toml"));
  EXPECT_FALSE(fs::exists(root / "big" / "record.toml"));
}

TEST_F(Registry, spec_forms_and_names_that_leave_the_root) {
  // A record planted outside the registry root must stay out of reach.
  write_file(tmp / "record.toml",
             "name = \"x\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"/\"\n"
             "registered_at_ms = 1\nactive = true\n");
  // Lies where `../../../outside` leads from `adapters/a/profiles`: up past `profiles`, `a` and
  // `adapters` into `tmp`. If the profile name were used as a path, this file would be found.
  write_file(tmp / "outside.toml", "[adapter]\nversion = \"9\"\n");
  ASSERT_TRUE(register_adapter(root, source("a", harness("a")), 1).has_value());
  // The spec is cut at the first colon, so `a:st:rict` asks for the profile `st:rict`. Bad adapter
  // names give NotRegistered, the same as unknown ones. In the profile part, slashes, backslashes
  // and `..` give InvalidProfileName, while a colon is allowed and merely finds no file.
  struct Case {
    const char* spec;
    const char* display;
  } cases[] = {
      {"missing", "NotRegistered(\"missing\")"},
      {"..", "NotRegistered(\"..\")"},
      {"../adapters/a", "NotRegistered(\"../adapters/a\")"},
      {"..\\a", "NotRegistered(\"..\\\\a\")"},
      {"A", "NotRegistered(\"A\")"},
      {"a:", "ProfileNotFound(\"\")"},
      {"a:strict", "ProfileNotFound(\"strict\")"},
      {"a:st:rict", "ProfileNotFound(\"st:rict\")"},
      {"a:s:x", "ProfileNotFound(\"s:x\")"},
      {"a:C:x", "ProfileNotFound(\"C:x\")"},
      {"a:../../../outside", "InvalidProfileName(\"../../../outside\")"},
      {"a:..", "InvalidProfileName(\"..\")"},
      {"a:sub\\x", "InvalidProfileName(\"sub\\\\x\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = resolve_adapter(root, c.spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
  // The plain name resolves, so the failures above are due to the specs and not to a broken
  // registration.
  EXPECT_TRUE(resolve_adapter(root, "a").has_value());
}

// A profile whose name holds a colon is read from its file when the file is there (the spec is
// cut at its first colon only), and is not found when it is not.
TEST_F(Registry, profiles_with_a_colon_are_read_where_their_file_exists) {
  ASSERT_TRUE(register_adapter(root, source("sh", MOCK_SHELL), 1).has_value());
  // Each file turns on a different flag, so the result shows which of the two was applied.
  write_file(root / "mock-shell" / "profiles" / "t:y.toml", "[shell]\nephemeral = true\n");
  write_file(root / "mock-shell" / "profiles" / "C:x.toml", "[shell]\npersistent = true\n");
  // Cutting at the first colon leaves `mock-shell` as the adapter and `t:y` as the profile.
  // Cutting at the last one would look for an adapter called `mock-shell:t`.
  auto ty = resolve_adapter(root, "mock-shell:t:y");
  ASSERT_TRUE(ty.has_value()) << ty.error().display();
  EXPECT_TRUE(ty->manifest.shell->ephemeral);
  auto cx = resolve_adapter(root, "mock-shell:C:x");
  ASSERT_TRUE(cx.has_value()) << cx.error().display();
  EXPECT_TRUE(cx->manifest.shell->persistent);
  // A trailing colon belongs to the name, so `t:y:` is not `t:y`. With two colons in a row the
  // profile is named ":". A slash makes the name invalid whether or not a colon is present.
  struct Case {
    const char* spec;
    const char* display;
  } missing[] = {
      {"mock-shell:t:z", "ProfileNotFound(\"t:z\")"},
      {"mock-shell:t:y:", "ProfileNotFound(\"t:y:\")"},
      {"mock-shell::", "ProfileNotFound(\":\")"},
      {"mock-shell:t:y/x", "InvalidProfileName(\"t:y/x\")"},
  };
  for (const Case& c : missing) {
    SCOPED_TRACE(c.spec);
    auto r = resolve_adapter(root, c.spec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST_F(Registry, shipped_profiles_win_over_files_and_files_overlay_the_manifest) {
  // The appended table ships a `strict` profile inside the manifest itself, so it travels with the
  // copied manifest.
  fs::path src = source("sh", std::string(MOCK_SHELL) +
                                  "[profiles.strict.shell]\n"
                                  "require_approval = \"always\"\n");
  ASSERT_TRUE(register_adapter(root, src, 1).has_value());
  // A file with the same name as the shipped profile but a different approval. The outcome tells
  // which was used: Always comes from the manifest, Remembered would come from this file.
  write_file(root / "mock-shell" / "profiles" / "strict.toml",
             "[shell]\nrequire_approval = \"remembered\"\n");
  write_file(root / "mock-shell" / "profiles" / "quiet.toml", "[shell]\nephemeral = true\n");
  write_file(root / "mock-shell" / "profiles" / "lax.toml", "[shell]\nover_cap = \"approve\"\n");
  write_file(root / "mock-shell" / "profiles" / "broken.toml", "[shell\n");
  // This is the file for the profile with the empty name, which a spec ending in a colon asks for.
  // Without it the same spec gives ProfileNotFound, as shown in the test of spec forms.
  write_file(root / "mock-shell" / "profiles" / ".toml", "[shell]\npersistent = true\n");

  auto strict = resolve_adapter(root, "mock-shell:strict");
  ASSERT_TRUE(strict.has_value()) << strict.error().display();
  EXPECT_EQ(strict->manifest.shell->require_approval, ShellApproval::Always);
  EXPECT_TRUE(strict->manifest.profiles.contains("strict"));

  auto quiet = resolve_adapter(root, "mock-shell:quiet");
  ASSERT_TRUE(quiet.has_value()) << quiet.error().display();
  EXPECT_TRUE(quiet->manifest.shell->ephemeral);
  // The overlay sets one flag, so the tunnel has to come from the registered manifest.
  EXPECT_EQ(quiet->manifest.shell->tunnel, (Tunnel{true, "usbip-urb"}));

  auto empty = resolve_adapter(root, "mock-shell:");
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->manifest.shell->persistent);

  // Profiles read from files are held to the same consent floor as shipped ones. The validation
  // error is wrapped in a registry error of kind Manifest.
  auto lax = resolve_adapter(root, "mock-shell:lax");
  ASSERT_FALSE(lax.has_value());
  EXPECT_EQ(lax.error().display(),
            "Manifest(Validation(\"profile loosens a consent floor: over_cap Approve is laxer "
            "than parent Reject (tighten-only)\"))");

  auto broken = resolve_adapter(root, "mock-shell:broken");
  ASSERT_FALSE(broken.has_value());
  // A profile file that is not TOML is reported as BadRecord with its place below the adapter
  // directory, and not as a Manifest error.
  EXPECT_EQ(broken.error().display(), "BadRecord(\"profiles/broken\")");
}

TEST(RegistryError, shows_its_structural_form) {
  using platform::IoError;
  EXPECT_EQ(RegistryError::text(Kind::ProfileShadowsShipped, "p").display(),
            "ProfileShadowsShipped(\"p\")");
  EXPECT_EQ(RegistryError::text(Kind::ShippedProfileImmutable, "a\"b").display(),
            "ShippedProfileImmutable(\"a\\\"b\")");
  EXPECT_EQ(RegistryError::manifest(ManifestError::unknown_profile("x")).display(),
            "Manifest(UnknownProfile(\"x\"))");
  // The expected text is built from `message()`, so the test does not depend on the system's
  // wording for ENOENT.
  IoError io = IoError::from_errno(ENOENT);
  EXPECT_EQ(RegistryError::io(io).display(), "Io(" + io.message() + ")");
  // The same kind built from plain text is shown in quotes, unlike the one above that carries a
  // real I/O error.
  EXPECT_EQ(RegistryError::text(Kind::Io, "x").display(), "Io(\"x\")");
  // Both fields are escaped on display, so the single backslash in the directory comes out
  // doubled.
  EXPECT_EQ(RegistryError::deferred_manifest("a", "d\\e").display(),
            "DeferredManifest { adapter: \"a\", dir: \"d\\\\e\" }");
}

}  // namespace
}  // namespace qor::runtime
