// The adapter registry on disk: registration in copy or pointer mode, the record file, the
// strings-pointer checks, and resolving a name with an optional profile.

#include "qor/runtime/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <system_error>

#include "qor/runtime/manifest_readers.hpp"
#include "qor/runtime/profile.hpp"
#include "qor/store/atomic.hpp"

namespace qor::runtime {

// Keeps adapters on disk, one directory for each under a root. `register_adapter` reads and
// validates a source manifest, checks its string pointers and its name, and only then creates the
// directory, copies what the mode calls for and writes the record. `resolve_adapter` goes the
// other way: it splits off the profile, loads the record, reads the manifest from the copy or the
// source directory and lays the profile over it. The files are the only state the two share.
// Manifests, records and profiles are all read through `read_text_file`, and both functions report
// failures as RegistryError, wrapping IoError and ManifestError.
template <>
struct TableReader<AdapterRecord> {
  static constexpr std::string_view NAME = "AdapterRecord";
  // All six fields are required, so a record lacking one fails to read. `record_text` writes the
  // same six keys by hand; the two must change together.
  static constexpr auto FIELDS = std::make_tuple(
      field<&AdapterRecord::name>(required), field<&AdapterRecord::kind>(required),
      field<&AdapterRecord::mode>(required), field<&AdapterRecord::source_dir>(required),
      field<&AdapterRecord::registered_at_ms>(required), field<&AdapterRecord::active>(required));
};

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoResult;

// ---- Errors ---------------------------------------------------------------------------------

RegistryError RegistryError::io(IoError e) {
  RegistryError r(Kind::Io);
  r.io_ = std::move(e);
  return r;
}

RegistryError RegistryError::manifest(ManifestError e) {
  RegistryError r(Kind::Manifest);
  r.manifest_ = std::move(e);
  return r;
}

// Accepts Io and Manifest as kinds too, without a wrapped error; `display` then prints the text.
RegistryError RegistryError::text(Kind kind, std::string text) {
  RegistryError r(kind);
  r.text_ = std::move(text);
  return r;
}

// Uses `text_` for the adapter and `dir_` for the place its manifest was expected, the two parts
// `display` prints.
RegistryError RegistryError::deferred_manifest(std::string adapter, std::string dir) {
  RegistryError r(Kind::DeferredManifest);
  r.text_ = std::move(adapter);
  r.dir_ = std::move(dir);
  return r;
}

namespace {

std::string_view kind_name(RegistryError::Kind kind) {
  using K = RegistryError::Kind;
  switch (kind) {
    case K::Io:
      return "Io";
    case K::Manifest:
      return "Manifest";
    case K::NotRegistered:
      return "NotRegistered";
    case K::BadRecord:
      return "BadRecord";
    case K::InvalidProfileName:
      return "InvalidProfileName";
    case K::ProfileShadowsShipped:
      return "ProfileShadowsShipped";
    case K::ProfileNotFound:
      return "ProfileNotFound";
    case K::ShippedProfileImmutable:
      return "ShippedProfileImmutable";
    case K::BadStringPointer:
      return "BadStringPointer";
    case K::DeferredManifest:
      return "DeferredManifest";
  }
  return "";
}

std::unexpected<RegistryError> fail(RegistryError::Kind kind, std::string text) {
  return std::unexpected(RegistryError::text(kind, std::move(text)));
}
std::unexpected<RegistryError> fail_io(IoError e) {
  return std::unexpected(RegistryError::io(std::move(e)));
}

// Passes the code's value on as an errno, which is what std::filesystem reports on POSIX systems.
IoError from_error_code(const std::error_code& ec, const fs::path& path) {
  return IoError::from_errno(ec.value(), path.string());
}

}  // namespace

std::string RegistryError::display() const {
  switch (kind_) {
    case Kind::Io:
      // With no wrapped error the case breaks out to the text form below the switch.
      if (io_) return fmt::format("Io({})", io_->message());
      break;
    case Kind::Manifest:
      if (manifest_) return fmt::format("Manifest({})", manifest_->display());
      break;
    case Kind::DeferredManifest:
      return fmt::format("DeferredManifest {{ adapter: {}, dir: {} }}", debug_quoted(text_),
                         debug_quoted(dir_));
    default:
      break;
  }
  // Every other variant, and an Io or Manifest error made from a text alone.
  return fmt::format("{}({})", kind_name(kind_), debug_quoted(text_));
}

// ---- Files ----------------------------------------------------------------------------------

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t len;
  char32_t cp;
  // Each test covers the marker bits and the 0 that ends them, and the second mask keeps the
  // payload: 0xC3 is a two-byte lead with payload 3.
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    cp = b & 0x07;
  } else {
    return 0;
  }
  // Guards the reads below against a sequence cut off by the end of the text.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The smallest code point that needs each length, indexed by `len`; it rules out overlong forms.
  // C0 AF decodes to 0x2F, below MIN[2] = 0x80, and is refused. The same test turns away
  // surrogates (ED A0 80 gives 0xD800) and values past 0x10FFFF.
  static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A path's bytes as text; a byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string lossy_text(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Advances by one byte only, so each bad byte gives its own U+FFFD and a good character
      // right after it is kept: 61 FF 62 becomes a, U+FFFD, b.
      ++i;
    } else {
      out.append(bytes, i, n);
      i += n;
    }
  }
  return out;
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  // Any error while looking counts as absent, and the check follows links, so a dangling link is
  // absent as well.
  return fs::exists(p, ec) && !ec;
}

}  // namespace

IoResult<std::string> read_text_file(const fs::path& path) {
  // O_NONBLOCK: a FIFO in a manifest's or record's place must not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return platform::io_fail(IoError::from_errno(errno, path.string()));
  // Closes `fd` itself, so its result has to be returned at once and `fd` not touched again.
  auto refuse = [&](std::string why) {
    ::close(fd);
    return platform::io_fail(IoError::invalid_data(path.string() + ": " + why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because `close` may overwrite errno.
    int err = errno;
    ::close(fd);
    return platform::io_fail(IoError::from_errno(err, path.string()));
  }
  // Only a regular file of a sane size is an adapter's file: a device would be read for ever.
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so trying again loses nothing.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return platform::io_fail(IoError::from_errno(err, path.string()));
    }
    if (n == 0) break;
    // Counts the bytes actually read instead of relying on `st_size`, since a file can grow while
    // it is read. Testing before the append keeps `out` within the limit; a file of exactly
    // MAX_TEXT_FILE_BYTES passes.
    if (out.size() + static_cast<std::size_t>(n) > MAX_TEXT_FILE_BYTES) {
      return refuse(fmt::format("file larger than {} bytes", MAX_TEXT_FILE_BYTES));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, as a character may straddle two reads.
  if (!valid_utf8(out))
    return platform::io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  return out;
}

// ---- Paths ----------------------------------------------------------------------------------

namespace {

bool has_drive_prefix(std::string_view s) {
  // A letter and a colon, as in `C:` or `c:x`; the size test comes first so that both characters
  // exist.
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

bool is_single_component(std::string_view name) {
  if (name == "." || name == "..") return false;
  if (has_drive_prefix(name)) return false;
  // The explicit length 3 keeps the NUL in the set; without it the literal would end at that NUL
  // and a name holding one would pass.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_profile_stem(std::string_view profile) {
  // The rule of `is_single_component` minus the drive prefix test, so `t:y` passes here and fails
  // there.
  if (profile == "." || profile == "..") return false;
  return profile.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path manifest_file(const fs::path& path) {
  std::error_code ec;
  // An error in the test, such as a missing path, gives false; the path then comes back unchanged
  // and the later read reports the problem.
  if (fs::is_directory(path, ec)) return path / "manifest.toml";
  return path;
}

fs::path adapter_dir(const fs::path& root, std::string_view name) {
  // Joining does not confine: an absolute `name` would replace `root` altogether, so a name has to
  // pass `is_single_component` before it is used here.
  return root / fs::path(std::string(name));
}
fs::path record_path(const fs::path& root, std::string_view name) {
  return adapter_dir(root, name) / "record.toml";
}
fs::path copied_manifest_path(const fs::path& root, std::string_view name) {
  return adapter_dir(root, name) / "manifest.toml";
}
fs::path profiles_dir(const fs::path& root, std::string_view name) {
  return adapter_dir(root, name) / "profiles";
}
fs::path profile_path(const fs::path& root, std::string_view name, std::string_view profile) {
  // Profile `dev` of adapter `foo` is `foo/profiles/dev.toml` under the root.
  return profiles_dir(root, name) / fmt::format("{}.toml", profile);
}
fs::path content_dir(const fs::path& root, const AdapterRecord& record) {
  // A copied adapter is read from the registry, a pointer one from the directory noted when it was
  // registered.
  return record.mode == RecordMode::Copy ? adapter_dir(root, record.name)
                                         : fs::path(record.source_dir);
}
fs::path strings_dir(const fs::path& root, const AdapterRecord& record) {
  return content_dir(root, record) / "strings";
}

// ---- The record -----------------------------------------------------------------------------

std::expected<std::string, std::string> record_text(const AdapterRecord& r) {
  // Integers are read back as signed 64-bit, so a larger time could be written but not loaded
  // again.
  if (r.registered_at_ms > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(std::string("u64 value was too large"));
  }
  auto quoted = [](const std::string& s) {
    // Goes through the TOML writer so that quotes and backslashes are escaped. Trailing newlines
    // are cut because the format string sets its own line ends.
    std::string t = toml_value_text(TomlValue(s));
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  };
  return fmt::format(
      "name = {}\nkind = {}\nmode = {}\nsource_dir = {}\nregistered_at_ms = {}\n"
      "active = {}\n",
      quoted(r.name), quoted(std::string(enum_name(r.kind))),
      quoted(std::string(enum_name(r.mode))), quoted(r.source_dir), r.registered_at_ms,
      r.active ? "true" : "false");
}

RegistryResult<void> save_record(const fs::path& root, const AdapterRecord& record) {
  auto text = record_text(record);
  if (!text) {
    return fail(RegistryError::Kind::BadRecord, fmt::format("{}: {}", record.name, text.error()));
  }
  auto w = store::write_atomic(record_path(root, record.name), *text);
  if (!w) return fail_io(std::move(w.error()));
  return {};
}

RegistryResult<AdapterRecord> load_record(const fs::path& root, std::string_view name) {
  fs::path path = record_path(root, name);
  // Told apart from a read failure: no file means not registered, while a file that exists but
  // cannot be read is an Io error.
  if (!exists_here(path)) return fail(RegistryError::Kind::NotRegistered, std::string(name));
  auto text = read_text_file(path);
  if (!text) return fail_io(std::move(text.error()));
  auto doc = parse_toml(*text);
  // The parser's message and position are dropped; malformed TOML and a wrong field both come out
  // as BadRecord with the name asked for.
  if (!doc) return fail(RegistryError::Kind::BadRecord, std::string(name));
  auto record = read_document<AdapterRecord>(*doc);
  if (!record) return fail(RegistryError::Kind::BadRecord, std::string(name));
  // The record's name builds paths (the copied manifest, the strings): it must stay one
  // directory name under the root.
  if (!is_single_component(record->name)) {
    return fail(RegistryError::Kind::BadRecord, std::string(name));
  }
  return std::move(*record);
}

// ---- Strings pointers -----------------------------------------------------------------------

namespace {

// The pointer as a path below the strings directory ("a/b", "" for the directory itself), or
// the operator message when it is empty, absolute or climbs out with "..".
std::expected<std::string, std::string> pointer_below(std::string_view pointer) {
  auto refuse = [&] {
    return std::unexpected(fmt::format(
        "pointer '{}' must be a relative path inside the strings/ dir (no absolute paths, no `..` "
        "traversal)",
        pointer));
  };
  // Refused whole, before any splitting: an absolute right-hand path would replace the strings
  // directory when the two are joined.
  if (pointer.empty() || pointer.front() == '/' || pointer.front() == '\\' ||
      has_drive_prefix(pointer) || pointer.find('\0') != std::string_view::npos) {
    return refuse();
  }
  // Both separators split components here, as they do where adapters are written.
  std::string joined_rel;
  std::size_t start = 0;
  // After the last component `start` becomes size + 1, which ends the loop. A trailing separator
  // leaves `start` equal to the size and gives one more, empty part.
  while (start <= pointer.size()) {
    std::size_t end = pointer.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = pointer.size();
    std::string_view part = pointer.substr(start, end - start);
    // Compares whole components: `a..b` passes, while `a/../b` is refused even though it would
    // stay inside.
    if (part == "..") return refuse();
    // Empty parts vanish and separators become `/`, so `a//b\c` comes out as `a/b/c`.
    if (!part.empty()) {
      if (!joined_rel.empty()) joined_rel += '/';
      joined_rel += part;
    }
    start = end + 1;
  }
  return joined_rel;
}

}  // namespace

std::expected<fs::path, std::string> check_string_pointer(const fs::path& strings_dir,
                                                          std::string_view pointer) {
  auto rel = pointer_below(pointer);
  if (!rel) return std::unexpected(std::move(rel.error()));
  fs::path joined = rel->empty() ? strings_dir : strings_dir / *rel;
  if (!exists_here(joined)) {
    return std::unexpected(fmt::format("pointer '{}' names a file that does not exist at {}",
                                       pointer, joined.string()));
  }
  return joined;
}

namespace {

const std::string* pointer_of(const TomlValue& v) {
  if (!v.is_table()) return nullptr;
  const TomlTable& t = v.as_table();
  // A table counts as a pointer only with `file` as its single key. `{file = "x", note = "y"}` is
  // an ordinary table, whose texts are then checked one by one.
  if (t.size() != 1) return nullptr;
  auto it = t.find("file");
  if (it == t.end() || !it->second.is_string()) return nullptr;
  return &it->second.as_string();
}

}  // namespace

RegistryResult<void> check_string_pointers(const TomlTable& table, const fs::path& strings_dir) {
  // Walks nested tables to any depth and stops at the first failure, in byte order of the keys.
  // Arrays, numbers and the other kinds are passed over.
  for (const auto& [key, value] : table) {
    // Has to come before the plain table case: a pointer is a table too and would otherwise lose
    // its existence check.
    if (const std::string* pointer = pointer_of(value)) {
      auto r = check_string_pointer(strings_dir, *pointer);
      if (!r) return fail(RegistryError::Kind::BadStringPointer, std::move(r.error()));
    } else if (value.is_table()) {
      auto r = check_string_pointers(value.as_table(), strings_dir);
      if (!r) return r;
    } else if (value.is_string()) {
      // A plain text is read as a path below the strings directory too: it may not leave it.
      // (Only the table form promises a file, so only there is the file's existence checked.)
      auto r = pointer_below(value.as_string());
      if (!r) return fail(RegistryError::Kind::BadStringPointer, std::move(r.error()));
    }
  }
  return {};
}

// ---- Copying --------------------------------------------------------------------------------

namespace {

bool is_link(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself, not at its target. A path that does not exist is no link, so a
  // fresh target passes.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// Nothing under the registry is reached through a symbolic link: a link in the source would pull
// in files from outside the adapter, one planted in the registry would send writes elsewhere.
IoError link_refused(const fs::path& p, const char* what) {
  return IoError::make(platform::IoKind::InvalidInput,
                       fmt::format("{}: is a symbolic link; the registry does not {} through links",
                                   p.string(), what));
}

IoResult<void> refuse_links(const fs::path& from, const fs::path& to) {
  if (is_link(from)) return platform::io_fail(link_refused(from, "copy"));
  if (is_link(to)) return platform::io_fail(link_refused(to, "write"));
  return {};
}

}  // namespace

// Lays the source tree over the target: files of the same name are overwritten and entries found
// only in `to` stay. The first failure ends the copy and leaves in place what was copied before
// it. Subdirectories go through this function again, so the refusal of a linked target directory
// holds at each level.
IoResult<void> copy_tree(const fs::path& from, const fs::path& to) {
  if (auto ok = refuse_links(from, to); !ok) return ok;
  std::error_code ec;
  // An existing directory is no error, so a second registration can copy over the first.
  fs::create_directories(to, ec);
  if (ec) return platform::io_fail(from_error_code(ec, to));
  fs::directory_iterator it(from, ec);
  if (ec) return platform::io_fail(from_error_code(ec, from));
  // A failed `increment` turns `it` into the end iterator, so the loop stops as if it were done
  // and the check of `ec` after it tells the difference. `increment` sets `ec` afresh, so
  // leftovers from calls in the body do not reach that check.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path source = it->path();
    const fs::path target = to / source.filename();
    // Does not follow links, so a link to a directory lands in the link case instead of being
    // walked.
    fs::file_status st = fs::symlink_status(source, ec);
    if (ec) return platform::io_fail(from_error_code(ec, source));
    if (fs::is_directory(st)) {
      auto r = copy_tree(source, target);
      if (!r) return r;
    } else if (fs::is_symlink(st)) {
      // A link is recreated as a link: copying what it points to could pull files from
      // outside the adapter's tree into the registry.
      fs::path link = fs::read_symlink(source, ec);
      if (ec) return platform::io_fail(from_error_code(ec, source));
      // `create_symlink` fails on an existing name, so the old entry goes first. `remove` takes a
      // file, a link or an empty directory; a filled directory ends the copy with an error.
      if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) {
        fs::remove(target, ec);
        if (ec) return platform::io_fail(from_error_code(ec, target));
      }
      fs::create_symlink(link, target, ec);
      if (ec) return platform::io_fail(from_error_code(ec, target));
    } else {
      // A link standing at the target is replaced, not written through.
      if (fs::is_symlink(fs::symlink_status(target, ec))) fs::remove(target, ec);
      fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
      if (ec) return platform::io_fail(from_error_code(ec, source));
    }
  }
  if (ec) return platform::io_fail(from_error_code(ec, from));
  return {};
}

// ---- Register and resolve -------------------------------------------------------------------

namespace {

RegistryResult<Manifest> parse_manifest(const std::string& text) {
  auto m = Manifest::parse(text);
  // Covers syntax, field and cross-key failures alike, since `Manifest::parse` also validates.
  if (!m) return std::unexpected(RegistryError::manifest(std::move(m.error())));
  return std::move(*m);
}

}  // namespace

// Reading, the strings checks and the name check all come before the first write, so a source they
// refuse leaves the registry as it was. The adapter is stored under the name in its manifest, not
// under that of the source directory.
RegistryResult<ResolvedAdapter> register_adapter(const fs::path& root, const fs::path& source,
                                                 std::uint64_t registered_at_ms) {
  const fs::path manifest_path = manifest_file(source);
  auto text = read_text_file(manifest_path);
  if (!text) return fail_io(std::move(text.error()));
  auto manifest = parse_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  // An adapter without [update], or with FilePull, is copied. Delegated and GhRelease keep a
  // pointer to the source directory, and `load_manifest_for` reads the manifest there each time.
  RecordMode mode = RecordMode::Copy;
  if (manifest->update && (manifest->update->avenue == UpdateAvenue::Delegated ||
                           manifest->update->avenue == UpdateAvenue::GhRelease)) {
    mode = RecordMode::Pointer;
  }
  std::string source_dir = manifest_path.parent_path().string();
  // The parent of a bare `manifest.toml` is empty and becomes `.`. The text is made well-formed
  // UTF-8 because the record holding it is loaded through `read_text_file`, which refuses anything
  // else.
  source_dir = source_dir.empty() ? "." : lossy_text(source_dir);
  const fs::path source_strings = fs::path(source_dir) / "strings";

  auto checked = check_string_pointers(manifest->strings, source_strings);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // A shipped profile may bring its own `strings`, held to the same source directory. A profile
  // that is no table, or has no `strings` table, is skipped.
  for (const auto& [profile, value] : manifest->profiles) {
    if (!value.is_table()) continue;
    auto it = value.as_table().find("strings");
    if (it == value.as_table().end() || !it->second.is_table()) continue;
    auto r = check_string_pointers(it->second.as_table(), source_strings);
    if (!r) return std::unexpected(std::move(r.error()));
  }

  AdapterRecord record{
      manifest->adapter.name, manifest->adapter.kind, mode, source_dir, registered_at_ms, true};
  // Validation only required the name not to be blank, so `../x` gets this far; it is refused
  // here, before a path is built from it.
  if (!is_single_component(record.name)) {
    return fail(RegistryError::Kind::BadRecord,
                fmt::format("{}: an adapter name must be one directory name under the registry "
                            "root",
                            record.name));
  }

  std::error_code ec;
  const fs::path dir = adapter_dir(root, record.name);
  // Tested before the directory is made: `create_directories` accepts a link to a directory, and
  // the writes would then land in its target.
  if (is_link(dir)) return fail_io(link_refused(dir, "write"));
  fs::create_directories(dir, ec);
  if (ec) return fail_io(from_error_code(ec, dir));

  if (mode == RecordMode::Copy) {
    // Stores the text that was read, not a rewritten tree, so comments and layout survive.
    auto w = store::write_atomic(copied_manifest_path(root, record.name), *text);
    if (!w) return fail_io(std::move(w.error()));
    // A link named `strings` is not followed: copy_tree refuses it.
    const auto st = fs::symlink_status(source_strings, ec);
    // An adapter without a `strings` directory is accepted, and nothing is copied for it.
    if (fs::is_directory(st) || fs::is_symlink(st)) {
      auto c = copy_tree(source_strings, dir / "strings");
      if (!c) return fail_io(std::move(c.error()));
    }
  }
  // Written last: `load_record` takes a missing record as not registered, so a first registration
  // that fails midway does not show up as an adapter.
  auto saved = save_record(root, record);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return ResolvedAdapter{std::move(record), std::move(*manifest)};
}

RegistryResult<Manifest> load_manifest_for(const fs::path& root, const AdapterRecord& record) {
  const bool pointer = record.mode == RecordMode::Pointer;
  const fs::path path =
      pointer ? manifest_file(record.source_dir) : copied_manifest_path(root, record.name);
  auto text = read_text_file(path);
  if (!text) {
    // The source directory lies outside the registry and may be gone or not filled yet, so a
    // pointer adapter gets an error of its own. In copy mode the same absence is an Io error.
    if (pointer && text.error().kind == platform::IoKind::NotFound) {
      return std::unexpected(RegistryError::deferred_manifest(record.name, record.source_dir));
    }
    return fail_io(std::move(text.error()));
  }
  return parse_manifest(*text);
}

RegistryResult<TomlValue> load_profile_file(const fs::path& root, std::string_view name,
                                            std::string_view profile) {
  // The profile is only the stem of one file name inside the profiles directory: what must not
  // pass is a name that climbs out of it or names a folder. A colon is an ordinary character of
  // a file name here ("t:y" is no drive prefix once ".toml" follows it in that directory), so
  // such a profile is read where its file exists and is not found where it does not.
  if (!is_profile_stem(profile)) {
    return fail(RegistryError::Kind::InvalidProfileName, std::string(profile));
  }
  const fs::path path = profile_path(root, name, profile);
  if (!exists_here(path)) return fail(RegistryError::Kind::ProfileNotFound, std::string(profile));
  auto text = read_text_file(path);
  if (!text) return fail_io(std::move(text.error()));
  auto doc = parse_toml(*text);
  // Worded as `profiles/dev` for profile `dev`, which tells it from a bad record of the adapter
  // itself.
  if (!doc) return fail(RegistryError::Kind::BadRecord, fmt::format("profiles/{}", profile));
  // Only the syntax has been checked so far; the contents are judged once `apply_overlay` has
  // merged them.
  return std::move(doc->root);
}

RegistryResult<Manifest> apply_profile(const Manifest& manifest, const fs::path& root,
                                       std::string_view name,
                                       const std::optional<std::string>& profile) {
  if (!profile) return manifest;
  // Starts out holding a default Manifest; both branches replace it before it is read.
  std::expected<Manifest, ManifestError> result;
  // A profile shipped in the manifest wins, and a file of the same name is then not looked for.
  if (manifest.profiles.contains(*profile)) {
    result = apply_shipped_profile(manifest, *profile);
  } else {
    auto overlay = load_profile_file(root, name, *profile);
    if (!overlay) return std::unexpected(std::move(overlay.error()));
    result = apply_overlay(manifest, *overlay);
  }
  if (!result) return std::unexpected(RegistryError::manifest(std::move(result.error())));
  return std::move(*result);
}

RegistryResult<ResolvedAdapter> resolve_adapter(const fs::path& root, std::string_view spec) {
  std::string_view name = spec;
  std::optional<std::string> profile;
  // Splits at the first colon: `a:b:c` is adapter `a` with profile `b:c`. Without a colon
  // `profile` stays empty and the manifest is returned as loaded.
  if (auto colon = spec.find(':'); colon != std::string_view::npos) {
    name = spec.substr(0, colon);
    profile = std::string(spec.substr(colon + 1));
  }
  // A name that could reach outside the root names no adapter; no path is built from it.
  if (!is_single_component(name))
    return fail(RegistryError::Kind::NotRegistered, std::string(name));
  auto record = load_record(root, name);
  if (!record) return std::unexpected(std::move(record.error()));
  // An inactive adapter gets the same answer as an unknown one.
  if (!record->active) return fail(RegistryError::Kind::NotRegistered, std::string(name));
  auto manifest = load_manifest_for(root, *record);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto effective = apply_profile(*manifest, root, name, profile);
  if (!effective) return std::unexpected(std::move(effective.error()));
  return ResolvedAdapter{std::move(*record), std::move(*effective)};
}

}  // namespace qor::runtime
