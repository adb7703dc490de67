#pragma once
// The adapter registry: one directory per installed adapter under a root (the home's adapters
// directory), holding its `record.toml` and, in copy mode, its own copy of `manifest.toml` and
// of the `strings` tree. In pointer mode the record points at the directory the adapter was
// registered from and each resolve reads the manifest there afresh. Nothing is kept in memory
// between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor/platform/io_error.hpp"
#include "qor/runtime/manifest.hpp"
#include "qor/runtime/toml_value.hpp"

namespace qor::runtime {

enum class RecordMode { Copy, Pointer };

template <>
struct EnumNames<RecordMode> {
  static constexpr std::array<std::string_view, 2> NAMES{"copy", "pointer"};
};

// The content of `record.toml`, written with its keys in this order.
struct AdapterRecord {
  static constexpr std::array<std::string_view, 6> KEYS{
      "name", "kind", "mode", "source_dir", "registered_at_ms", "active"};
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  // The directory the manifest was registered from, as given (never made absolute).
  std::string source_dir;
  std::uint64_t registered_at_ms = 0;
  bool active = true;
  friend bool operator==(const AdapterRecord&, const AdapterRecord&) = default;
};

// An adapter's record and its effective manifest (a requested profile applied).
struct ResolvedAdapter {
  AdapterRecord record;
  Manifest manifest;
};

// The error of every registry operation, shown in its structural form:
// `NotRegistered("x")`, `Manifest(Validation("..."))`,
// `DeferredManifest { adapter: "a", dir: "d" }`, `Io(<the OS error>)`.
class RegistryError {
 public:
  enum class Kind {
    Io,
    Manifest,
    NotRegistered,
    BadRecord,
    InvalidProfileName,
    ProfileShadowsShipped,
    ProfileNotFound,
    ShippedProfileImmutable,
    BadStringPointer,
    DeferredManifest,
  };

  static RegistryError io(platform::IoError e);
  static RegistryError manifest(ManifestError e);
  // Any of the variants whose payload is one text.
  static RegistryError text(Kind kind, std::string text);
  static RegistryError deferred_manifest(std::string adapter, std::string dir);

  Kind kind() const { return kind_; }
  // The inner error of an Io or Manifest error made by `io` or `manifest`.
  const platform::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const ManifestError* manifest_error() const { return manifest_ ? &*manifest_ : nullptr; }
  // The text payload; for DeferredManifest the adapter name.
  const std::string& text() const { return text_; }
  // DeferredManifest only: the record's source directory.
  const std::string& dir() const { return dir_; }

  std::string display() const;
  std::string message() const { return display(); }

 private:
  explicit RegistryError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<platform::IoError> io_;
  std::optional<ManifestError> manifest_;
  std::string text_;
  std::string dir_;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// Installs the adapter whose manifest is `source` (the file itself, or a directory holding
// `manifest.toml`). An adapter whose updates arrive by "delegated" or "gh_release" is recorded
// in pointer mode; every other in copy mode.
RegistryResult<ResolvedAdapter> register_adapter(const std::filesystem::path& root,
                                                 const std::filesystem::path& source,
                                                 std::uint64_t registered_at_ms);

// Resolves "name" or "name:profile" (split at the first colon). A profile is looked up among the
// manifest's shipped profiles first, then as `profiles/<profile>.toml` in the adapter directory.
RegistryResult<ResolvedAdapter> resolve_adapter(const std::filesystem::path& root,
                                                std::string_view spec);

// ---- The steps beneath the two operations ---------------------------------------------------

// True when `name` can stand as one directory name directly under a root: no slash or
// backslash, no drive prefix ("C:"), no NUL, and neither "." nor "..".
bool is_single_component(std::string_view name);
// True when `profile` can stand as the stem of one file name in a profiles directory: no slash
// or backslash, no NUL, and neither "." nor "..". A colon is allowed.
bool is_profile_stem(std::string_view profile);

// `path`/manifest.toml when `path` is an existing directory, else `path` itself.
std::filesystem::path manifest_file(const std::filesystem::path& path);
std::filesystem::path adapter_dir(const std::filesystem::path& root, std::string_view name);
std::filesystem::path record_path(const std::filesystem::path& root, std::string_view name);
std::filesystem::path copied_manifest_path(const std::filesystem::path& root,
                                           std::string_view name);
std::filesystem::path profiles_dir(const std::filesystem::path& root, std::string_view name);
std::filesystem::path profile_path(const std::filesystem::path& root, std::string_view name,
                                   std::string_view profile);
// The adapter directory in copy mode, the source directory in pointer mode.
std::filesystem::path content_dir(const std::filesystem::path& root, const AdapterRecord& record);
std::filesystem::path strings_dir(const std::filesystem::path& root, const AdapterRecord& record);

// `record.toml` text: the six keys, one a line, in their fixed order. Fails with the writer's
// message for a time stamp TOML cannot hold.
std::expected<std::string, std::string> record_text(const AdapterRecord& record);
RegistryResult<AdapterRecord> load_record(const std::filesystem::path& root, std::string_view name);
RegistryResult<void> save_record(const std::filesystem::path& root, const AdapterRecord& record);
RegistryResult<Manifest> load_manifest_for(const std::filesystem::path& root,
                                           const AdapterRecord& record);
RegistryResult<Manifest> apply_profile(const Manifest& manifest, const std::filesystem::path& root,
                                       std::string_view name,
                                       const std::optional<std::string>& profile);
RegistryResult<TomlValue> load_profile_file(const std::filesystem::path& root,
                                            std::string_view name, std::string_view profile);

// A table `{file = "..."}` (exactly that one key, holding a string) names a file inside the
// adapter's strings directory. Gives the pointed-to path, or the operator message.
std::expected<std::filesystem::path, std::string> check_string_pointer(
    const std::filesystem::path& strings_dir, std::string_view pointer);
// Walks `table` depth first in key order and checks every pointer; the first failure is
// `BadStringPointer`.
RegistryResult<void> check_string_pointers(const TomlTable& table,
                                           const std::filesystem::path& strings_dir);

// Copies a directory tree; symbolic links are recreated as links, never followed.
platform::IoResult<void> copy_tree(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Far above any honest manifest, record or profile.
inline constexpr std::size_t MAX_TEXT_FILE_BYTES = 16u << 20;

// The whole file as UTF-8 text. A file that is not a regular file (a device, a FIFO) or that
// holds more than MAX_TEXT_FILE_BYTES is an invalid-data error.
platform::IoResult<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace qor::runtime
