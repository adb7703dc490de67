/*
 * Compile-time tables that tell the generic reader how to fill each manifest record. Reading
 * starts at Manifest and recurses by member type, so a nested record is read through its own
 * binding here. Entries present in a table are read first; absent ones are then handled in FIELDS
 * order by failing, calling a function or keeping the member's initial value. Keys that a record
 * does not list are skipped without an error. The bindings must be visible wherever these records
 * are read, because the primary template has no definition.
 */
#pragma once
// The reader bindings of every manifest table: which member each key fills, which keys are
// required, and which take a default function. The keys themselves, their order and the records
// are in manifest.hpp; the rules of reading are the engine's (table_reader.hpp).

#include "qor/runtime/manifest.hpp"
#include "qor/runtime/table_reader.hpp"

namespace qor::runtime {

template <>
struct TableReader<Adapter> {
  // Goes into operator messages, as "struct Adapter" for a value of the wrong type and in the
  // length error of the array form.
  static constexpr std::string_view NAME = "Adapter";
  // Entries pair with Adapter::KEYS by position. The build checks only that the counts match, so
  // two swapped entries would compile and fill the wrong members. For a table holding just `name`,
  // `kind` gets its default and the read then fails on `version`, the first required key still
  // absent.
  static constexpr auto FIELDS = std::make_tuple(
      field<&Adapter::name>(required), field<&Adapter::kind>(default_adapter_kind),
      field<&Adapter::version>(required), field<&Adapter::min_qor_core_version>(required),
      field<&Adapter::hostable_types>(), field<&Adapter::shortcut_basename>(),
      field<&Adapter::host_binaries>());
};

template <>
struct TableReader<ShellCapability> {
  static constexpr std::string_view NAME = "ShellCapability";
  // An absent `require_approval` gets the same default function as in Shell; the value set on an
  // enclosing shell is not passed down.
  static constexpr auto FIELDS =
      std::make_tuple(field<&ShellCapability::args>(),
                      field<&ShellCapability::require_approval>(default_require_approval),
                      field<&ShellCapability::class_key>());
};

template <>
struct TableReader<Sensory> {
  static constexpr std::string_view NAME = "Sensory";
  // In the array form the outer array is the field list, so its first element is read as the whole
  // of `types`.
  static constexpr auto FIELDS = std::make_tuple(field<&Sensory::types>());
};

template <>
struct TableReader<Drive> {
  static constexpr std::string_view NAME = "Drive";
  static constexpr auto FIELDS = std::make_tuple(field<&Drive::types>());
};

template <>
struct TableReader<Tunnel> {
  static constexpr std::string_view NAME = "Tunnel";
  static constexpr auto FIELDS =
      std::make_tuple(field<&Tunnel::enable>(), field<&Tunnel::protocol>());
};

template <>
struct TableReader<Shell> {
  static constexpr std::string_view NAME = "Shell";
  // A default function runs only when its key is absent. A `sensory`, `drive` or `tunnel` that is
  // present but incomplete is not topped up from it; the missing inner keys follow that record's
  // own binding.
  static constexpr auto FIELDS = std::make_tuple(
      field<&Shell::spawn>(required), field<&Shell::ephemeral>(), field<&Shell::broadcast>(),
      field<&Shell::command_receipt>(), field<&Shell::pre_close>(),
      field<&Shell::close_timeout_ms>(), field<&Shell::persistent>(), field<&Shell::wake_command>(),
      field<&Shell::can_shutdown>(), field<&Shell::require_approval>(default_require_approval),
      field<&Shell::max_instances_per_owner>(), field<&Shell::over_cap>(default_over_cap),
      field<&Shell::capabilities>(), field<&Shell::sensory>(default_sensory),
      field<&Shell::drive>(default_drive), field<&Shell::tunnel>(default_tunnel));
};

template <>
struct TableReader<Hint> {
  static constexpr std::string_view NAME = "Hint";
  // The required key is second, so a one-element array fails at index 1 of 3, while an empty one
  // fails at index 1 too, since `keywords` may be absent.
  static constexpr auto FIELDS = std::make_tuple(
      field<&Hint::keywords>(), field<&Hint::text>(required), field<&Hint::regex>());
};

template <>
struct TableReader<Hook> {
  static constexpr std::string_view NAME = "Hook";
  // With the required key first, a one-element array is enough. A fourth element is refused on the
  // tree path only.
  static constexpr auto FIELDS = std::make_tuple(field<&Hook::fires>(required),
                                                 field<&Hook::reads>(), field<&Hook::can_inject>());
};

template <>
struct TableReader<Digest> {
  static constexpr std::string_view NAME = "Digest";
  static constexpr auto FIELDS = std::make_tuple(
      field<&Digest::extractor>(required), field<&Digest::source>(), field<&Digest::window_turns>(),
      field<&Digest::arg_truncation>(), field<&Digest::sprint_collapse>());
};

template <>
struct TableReader<EnvVar> {
  static constexpr std::string_view NAME = "EnvVar";
  // Each key is judged alone: nothing here ties `value` or `channel` to `direction`.
  static constexpr auto FIELDS = std::make_tuple(
      field<&EnvVar::direction>(required), field<&EnvVar::value>(), field<&EnvVar::channel>());
};

template <>
struct TableReader<Inject> {
  static constexpr std::string_view NAME = "Inject";
  // No key is required, so an empty table reads successfully, and on the text path so does a
  // date-time, which is treated as one.
  static constexpr auto FIELDS =
      std::make_tuple(field<&Inject::activity>(), field<&Inject::idle>());
};

template <>
struct TableReader<Update> {
  static constexpr std::string_view NAME = "Update";
  // In a table, an unreadable value is reported ahead of a missing `avenue`, because absent keys
  // are looked at only after every entry has been read.
  static constexpr auto FIELDS =
      std::make_tuple(field<&Update::avenue>(required), field<&Update::command>(),
                      field<&Update::repo>(), field<&Update::path_regex>(), field<&Update::asset>(),
                      field<&Update::signing_key>(), field<&Update::self_verifies>(),
                      field<&Update::version_check>(), field<&Update::uninstall>());
};

template <>
struct TableReader<History> {
  static constexpr std::string_view NAME = "History";
  static constexpr auto FIELDS =
      std::make_tuple(field<&History::strategy>(required), field<&History::fetcher>(),
                      field<&History::locate_template>(), field<&History::normalize_command>());
};

template <>
struct TableReader<SessionRole> {
  static constexpr std::string_view NAME = "SessionRole";
  static constexpr auto FIELDS =
      std::make_tuple(field<&SessionRole::command>(required), field<&SessionRole::cwd>(),
                      field<&SessionRole::recursion_guard_env>(), field<&SessionRole::detach>(),
                      field<&SessionRole::env_remove>(), field<&SessionRole::keys>());
};

template <>
struct TableReader<Session> {
  static constexpr std::string_view NAME = "Session";
  // An empty session table is accepted and keeps the initial values; `default_session` is not
  // called for it, only for a manifest without the key.
  static constexpr auto FIELDS = std::make_tuple(
      field<&Session::commune_dir>(), field<&Session::signoff_dir>(), field<&Session::self>(),
      field<&Session::resume>(), field<&Session::psyche_init>(), field<&Session::psyche_resume>(),
      field<&Session::echo_commune>(), field<&Session::signoff>(), field<&Session::notif>());
};

template <>
struct TableReader<Identity> {
  static constexpr std::string_view NAME = "Identity";
  static constexpr auto FIELDS = std::make_tuple(field<&Identity::session_id_source>(required),
                                                 field<&Identity::parent_ancestor_name>());
};

template <>
struct TableReader<IdleTranslationBinary> {
  static constexpr std::string_view NAME = "IdleTranslationBinary";
  static constexpr auto FIELDS = std::make_tuple(field<&IdleTranslationBinary::path>(required));
};

template <>
struct TableReader<Manifest> {
  static constexpr std::string_view NAME = "Manifest";
  // Only `adapter` must be present. A profile overlay may still omit it, since the overlay is
  // merged over the parent's tree before this binding is applied.
  static constexpr auto FIELDS = std::make_tuple(
      field<&Manifest::adapter>(required), field<&Manifest::hooks>(),
      field<&Manifest::session>(default_session), field<&Manifest::env>(),
      field<&Manifest::history>(), field<&Manifest::digest>(), field<&Manifest::inject>(),
      field<&Manifest::idle_translation_binary>(), field<&Manifest::identity>(),
      field<&Manifest::update>(), field<&Manifest::shell>(), field<&Manifest::profiles>(),
      field<&Manifest::strings>(), field<&Manifest::hints>());
};

// Reads a manifest from a value tree (the path a profile overlay takes), without validating it.
std::expected<Manifest, ReadError> read_manifest_tree(const TomlValue& tree);

// The free-function spellings of `Manifest::parse` and `Manifest::validate` (the latter hands
// the manifest back when every check passes).
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text);
// Taken by value, so move the manifest in to avoid a copy. Keep another copy if it is needed after
// a failure, as the result then holds the error in its place.
std::expected<Manifest, ManifestError> validate_manifest(Manifest manifest);

}  // namespace qor::runtime
