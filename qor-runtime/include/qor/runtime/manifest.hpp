#pragma once
// The adapter manifest (`manifest.toml`) as a typed value: every table as a plain record with its
// key list in declaration order, the enumerations with their exact spellings, the default values
// of absent keys, the cross-key validation and the writer back to a TOML value tree.
//
// Each record's KEYS is the list the table readers recognise, byte for byte, and the order of the
// table's array form; `field_index` gives a key's position, or KEYS.size() for a key the table
// does not know (which the readers skip).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/runtime/table_reader.hpp"
#include "qor/runtime/toml_value.hpp"

namespace qor::runtime {

// ---- Enumerations (enumerators in declaration order; the ordinal ranks them) ----------------

enum class AdapterKind { Harness, Shell };
enum class OverCap { Reject, Approve };
enum class ShellApproval { None, Remembered, Always };
enum class Broadcast { Subnet, SameNode, None };
enum class CommandReceipt { Http, Stdin, Relay };
enum class EnvDirection { Inject, Read };
enum class InjectMethod { Pty, Hook, Relay, Http };
enum class UpdateAvenue { Delegated, FilePull, GhRelease };
enum class HistoryStrategy { Fetcher, LocateNormalize, Native };
enum class SessionIdSource { PostSpawn, UuidInject };

template <>
struct EnumNames<AdapterKind> {
  static constexpr std::array<std::string_view, 2> NAMES{"harness", "shell"};
};
template <>
struct EnumNames<OverCap> {
  static constexpr std::array<std::string_view, 2> NAMES{"reject", "approve"};
};
template <>
struct EnumNames<ShellApproval> {
  static constexpr std::array<std::string_view, 3> NAMES{"none", "remembered", "always"};
};
template <>
struct EnumNames<Broadcast> {
  static constexpr std::array<std::string_view, 3> NAMES{"subnet", "same-node", "none"};
};
template <>
struct EnumNames<CommandReceipt> {
  static constexpr std::array<std::string_view, 3> NAMES{"http", "stdin", "relay"};
};
template <>
struct EnumNames<EnvDirection> {
  static constexpr std::array<std::string_view, 2> NAMES{"inject", "read"};
};
template <>
struct EnumNames<InjectMethod> {
  static constexpr std::array<std::string_view, 4> NAMES{"pty", "hook", "relay", "http"};
};
template <>
struct EnumNames<UpdateAvenue> {
  static constexpr std::array<std::string_view, 3> NAMES{"delegated", "file_pull", "gh_release"};
};
template <>
struct EnumNames<HistoryStrategy> {
  static constexpr std::array<std::string_view, 3> NAMES{"fetcher", "locate_normalize", "native"};
};
template <>
struct EnumNames<SessionIdSource> {
  static constexpr std::array<std::string_view, 2> NAMES{"post_spawn", "uuid_inject"};
};

// The capitalised names used in the consent-floor message ("Reject", "Approve"; "None",
// "Remembered", "Always").
std::string_view display_name(OverCap v);
std::string_view display_name(ShellApproval v);

// ---- Records --------------------------------------------------------------------------------

// `KEYS` and `field_index` for one record.
#define QOR_MANIFEST_KEYS(N, ...)                                     \
  static constexpr std::array<std::string_view, N> KEYS{__VA_ARGS__}; \
  static std::size_t field_index(std::string_view key) {              \
    return key_index(KEYS, key);                                      \
  }

// The table `adapter`.
struct Adapter {
  QOR_MANIFEST_KEYS(7, "name", "kind", "version", "min_qor_core_version", "hostable_types",
                    "shortcut_basename", "host_binaries")
  std::string name;
  AdapterKind kind = AdapterKind::Harness;
  std::string version;
  std::string min_qor_core_version;
  std::vector<std::string> hostable_types;
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// One entry of `capabilities` under `shell`.
struct ShellCapability {
  QOR_MANIFEST_KEYS(3, "args", "require_approval", "class_key")
  std::vector<std::string> args;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::string> class_key;
  friend bool operator==(const ShellCapability&, const ShellCapability&) = default;
};

// The table `sensory` under `shell`.
struct Sensory {
  QOR_MANIFEST_KEYS(1, "types")
  std::vector<std::string> types;
  friend bool operator==(const Sensory&, const Sensory&) = default;
};

// The table `drive` under `shell`.
struct Drive {
  QOR_MANIFEST_KEYS(1, "types")
  std::vector<std::string> types;
  friend bool operator==(const Drive&, const Drive&) = default;
};

// The table `tunnel` under `shell`: whether shells of this adapter carry a byte tunnel, and a
// label describing its wire.
struct Tunnel {
  QOR_MANIFEST_KEYS(2, "enable", "protocol")
  bool enable = false;
  std::optional<std::string> protocol;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// The table `shell`: how shells of a "shell" adapter start, and what a link break does to them.
struct Shell {
  QOR_MANIFEST_KEYS(16, "spawn", "ephemeral", "broadcast", "command_receipt", "pre_close",
                    "close_timeout_ms", "persistent", "wake_command", "can_shutdown",
                    "require_approval", "max_instances_per_owner", "over_cap", "capabilities",
                    "sensory", "drive", "tunnel")
  std::string spawn;
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;
  std::optional<std::uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::Reject;
  std::map<std::string, ShellCapability> capabilities;
  Sensory sensory;
  Drive drive;
  Tunnel tunnel;
  friend bool operator==(const Shell&, const Shell&) = default;
};

// Each element of `hints`.
struct Hint {
  QOR_MANIFEST_KEYS(3, "keywords", "text", "regex")
  std::vector<std::string> keywords;
  std::string text;
  bool regex = false;
  friend bool operator==(const Hint&, const Hint&) = default;
};

// Each entry of `hooks`.
struct Hook {
  QOR_MANIFEST_KEYS(3, "fires", "reads", "can_inject")
  std::string fires;
  std::vector<std::string> reads;
  bool can_inject = false;
  friend bool operator==(const Hook&, const Hook&) = default;
};

// The table `digest`.
struct Digest {
  QOR_MANIFEST_KEYS(5, "extractor", "source", "window_turns", "arg_truncation", "sprint_collapse")
  std::string extractor;
  std::optional<std::string> source;
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// Each entry of `env`.
struct EnvVar {
  QOR_MANIFEST_KEYS(3, "direction", "value", "channel")
  EnvDirection direction = EnvDirection::Inject;
  std::optional<std::string> value;
  std::optional<std::string> channel;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// The table `inject`.
struct Inject {
  QOR_MANIFEST_KEYS(2, "activity", "idle")
  std::vector<InjectMethod> activity;
  std::vector<InjectMethod> idle;
  friend bool operator==(const Inject&, const Inject&) = default;
};

// The table `update`. Carried and checked only: nothing in this system fetches or runs updates.
struct Update {
  QOR_MANIFEST_KEYS(9, "avenue", "command", "repo", "path_regex", "asset", "signing_key",
                    "self_verifies", "version_check", "uninstall")
  UpdateAvenue avenue = UpdateAvenue::Delegated;
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;
  bool self_verifies = false;
  bool version_check = false;
  std::optional<std::string> uninstall;
  friend bool operator==(const Update&, const Update&) = default;
};

// The table `history`.
struct History {
  QOR_MANIFEST_KEYS(4, "strategy", "fetcher", "locate_template", "normalize_command")
  HistoryStrategy strategy = HistoryStrategy::Fetcher;
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
  friend bool operator==(const History&, const History&) = default;
};

// Each role table under `session`.
struct SessionRole {
  QOR_MANIFEST_KEYS(6, "command", "cwd", "recursion_guard_env", "detach", "env_remove", "keys")
  std::string command;
  std::optional<std::string> cwd;
  std::optional<std::string> recursion_guard_env;
  bool detach = false;
  std::vector<std::string> env_remove;
  std::vector<std::string> keys;
  friend bool operator==(const SessionRole&, const SessionRole&) = default;
};

// The table `session`: two directories and up to seven roles, all optional.
struct Session {
  QOR_MANIFEST_KEYS(9, "commune_dir", "signoff_dir", "self", "resume", "psyche_init",
                    "psyche_resume", "echo_commune", "signoff", "notif")
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;
  bool empty() const { return *this == Session{}; }
  friend bool operator==(const Session&, const Session&) = default;
};

// The table `identity`.
struct Identity {
  QOR_MANIFEST_KEYS(2, "session_id_source", "parent_ancestor_name")
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;
  std::optional<std::string> parent_ancestor_name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The table `message-idle-translation-binary`.
struct IdleTranslationBinary {
  QOR_MANIFEST_KEYS(1, "path")
  std::string path;
  friend bool operator==(const IdleTranslationBinary&, const IdleTranslationBinary&) = default;
};

class ManifestError;

// The whole manifest. Maps hold their entries in byte order of the names; `profiles` and
// `strings` hold TOML values as they were read.
struct Manifest {
  QOR_MANIFEST_KEYS(14, "adapter", "hooks", "session", "env", "history", "digest", "inject",
                    "message-idle-translation-binary", "identity", "update", "shell", "profiles",
                    "strings", "hints")
  Adapter adapter;
  std::map<std::string, Hook> hooks;
  Session session;
  std::map<std::string, EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  TomlTable profiles;
  TomlTable strings;
  std::vector<Hint> hints;
  friend bool operator==(const Manifest&, const Manifest&) = default;

  // Reads manifest text through the table readers, then validates it. A reading failure is
  // `ManifestError` Parse, a failed rule is returned as `validate` gives it.
  static std::expected<Manifest, ManifestError> parse(std::string_view text);

  // Checks the cross-key rules in their fixed order and reports the first that fails as
  // `ManifestError` Validation.
  std::expected<void, ManifestError> validate() const;

  // Writes the manifest as a TOML table: absent optionals, empty lists and maps, and a few
  // values equal to their defaults are left out, so that reading the value back gives an equal
  // manifest. Fails with "u64 value was too large" for a number TOML cannot hold.
  std::expected<TomlValue, std::string> to_value() const;
};

#undef QOR_MANIFEST_KEYS

// ---- Defaults of absent keys ----------------------------------------------------------------

AdapterKind default_adapter_kind();
ShellApproval default_require_approval();
OverCap default_over_cap();
Sensory default_sensory();
Drive default_drive();
Tunnel default_tunnel();
Session default_session();

// ---- Errors ---------------------------------------------------------------------------------

// The error of parsing, validating and resolving a shipped profile. Shown in its structural
// form: the variant name and its payload, as in `Validation("adapter.name must not be empty")`.
class ManifestError {
 public:
  enum class Kind { Parse, Validation, UnknownProfile };

  static ManifestError parse(ReadError error);
  static ManifestError validation(std::string message);
  static ManifestError unknown_profile(std::string name);

  Kind kind() const { return kind_; }
  // The reading failure of a Parse error.
  const ReadError& read_error() const { return *read_; }
  // The message of a Validation error, or the profile name of UnknownProfile; for Parse, the
  // reader's message.
  const std::string& text() const { return kind_ == Kind::Parse ? read_->message : text_; }

  std::string display() const;

 private:
  ManifestError(Kind kind, std::optional<ReadError> read, std::string text)
      : kind_(kind), read_(std::move(read)), text_(std::move(text)) {}

  Kind kind_;
  std::optional<ReadError> read_;
  std::string text_;
};

// True when `text` is empty once Unicode White_Space is taken off both ends.
bool is_blank(std::string_view text);

}  // namespace qor::runtime
