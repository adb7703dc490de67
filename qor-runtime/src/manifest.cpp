// The manifest model's defaults, its error, and the cross-key validation that runs after the
// readers have built a manifest.

#include "qor/runtime/manifest.hpp"

#include <fmt/format.h>

namespace qor::runtime {

// Names enum values for messages, supplies the defaults that the manifest writer compares against,
// builds and prints ManifestError, and judges a finished Manifest. `validate` walks the sections
// in a fixed order and returns at the first broken rule, wrapping its message through the local
// `fail`; it changes nothing in the manifest. Its emptiness checks go through `is_blank`, which
// decodes UTF-8 one code point at a time, so a name made of non-ASCII spaces counts as empty too.
// An error carries either a ReadError or a plain text, and `display` prints the one its kind calls
// for.
std::string_view display_name(OverCap v) {
  switch (v) {
    case OverCap::Reject:
      return "Reject";
    case OverCap::Approve:
      return "Approve";
  }
  // Reached only by a value outside the listed enumerators; without a `default` label the compiler
  // can still warn when a new one is not handled.
  return "";
}

std::string_view display_name(ShellApproval v) {
  switch (v) {
    case ShellApproval::None:
      return "None";
    case ShellApproval::Remembered:
      return "Remembered";
    case ShellApproval::Always:
      return "Always";
  }
  return "";
}

AdapterKind default_adapter_kind() {
  return AdapterKind::Harness;
}
// The writer omits a `require_approval` equal to this value, so changing it changes which
// manifests come out with the key.
ShellApproval default_require_approval() {
  return ShellApproval::None;
}
OverCap default_over_cap() {
  return OverCap::Reject;
}
Sensory default_sensory() {
  return Sensory{};
}
Drive default_drive() {
  return Drive{};
}
Tunnel default_tunnel() {
  return Tunnel{};
}
Session default_session() {
  return Session{};
}

ManifestError ManifestError::parse(ReadError error) {
  return ManifestError(Kind::Parse, std::move(error), {});
}

ManifestError ManifestError::validation(std::string message) {
  return ManifestError(Kind::Validation, std::nullopt, std::move(message));
}

ManifestError ManifestError::unknown_profile(std::string name) {
  return ManifestError(Kind::UnknownProfile, std::nullopt, std::move(name));
}

std::string ManifestError::display() const {
  switch (kind_) {
    case Kind::Parse:
      // The dereference relies on `parse` having set `read_`, which holds as long as errors of
      // this kind come from that factory.
      return fmt::format("Parse({})", read_->display());
    case Kind::Validation:
      return fmt::format("Validation({})", debug_quoted(text_));
    case Kind::UnknownProfile:
      return fmt::format("UnknownProfile({})", debug_quoted(text_));
  }
  return {};
}

namespace {

// Decodes one UTF-8 sequence at `i`; a malformed byte comes back as itself (never white space).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length: 0xE2 shifted right by 4 is 0xE, so three bytes. A stray
  // continuation byte such as 0x80 matches no pattern and gets 0.
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  // A sequence cut off by the end of the text is treated like a bad lead byte, which keeps the
  // reads below inside `s`.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Drops the length bits. For C2 A0 this leaves 2, and the loop makes (2 << 6) | 0x20 = 0xA0, the
  // no-break space.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Steps over the lead byte alone, so the byte that broke the sequence is decoded afresh on
      // the next call.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::unexpected<ManifestError> fail(std::string message) {
  return std::unexpected(ManifestError::validation(std::move(message)));
}

}  // namespace

bool is_blank(std::string_view text) {
  // Empty text never enters the loop and is blank.
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

std::expected<void, ManifestError> Manifest::validate() const {
  const std::string& name = adapter.name;
  // Checked first because the later adapter messages quote the name.
  if (is_blank(name)) return fail("adapter.name must not be empty");
  if (is_blank(adapter.version)) {
    return fail(fmt::format("adapter '{}': version must not be empty", name));
  }

  // This check and the next tie the kind to the section: past them a Harness has no `shell` and a
  // Shell has one.
  if (adapter.kind == AdapterKind::Harness && shell) {
    return fail(fmt::format(
        "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", name));
  }
  if (adapter.kind == AdapterKind::Shell && !shell) {
    return fail(fmt::format("shell adapter '{}' is missing its [shell] section", name));
  }

  if (shell) {
    if (shell->tunnel.protocol && !shell->tunnel.enable) {
      return fail(
          "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes "
          "an enabled tunnel's opaque wire");
    }
    for (const auto& [cap_name, cap] : shell->capabilities) {
      if (cap.class_key && cap.require_approval == ShellApproval::None) {
        return fail(
            fmt::format("[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
                        "(remembered|always) \u2014 a class key only scopes a grant",
                        cap_name));
      }
    }
  }

  if (history) {
    switch (history->strategy) {
      case HistoryStrategy::Fetcher:
        if (!history->fetcher) return fail("[history] strategy = \"fetcher\" requires `fetcher`");
        break;
      case HistoryStrategy::LocateNormalize:
        if (!history->locate_template || !history->normalize_command) {
          return fail(
              "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
              "`normalize_command`");
        }
        break;
      case HistoryStrategy::Native:
        break;
    }
  }

  if (digest) {
    if (is_blank(digest->extractor)) {
      return fail("[digest] requires a non-empty `extractor` command");
    }
    // A `locate_template` counts whatever the history strategy is, since only its presence is
    // tested.
    if (!digest->source && !(history && history->locate_template)) {
      return fail(
          "[digest] needs `source` (own-source) or a [history] `locate_template` to read from "
          "(a log-less adapter pushes via `api digest-entry` and declares no [digest])");
    }
    // An absent window passes; only a written 0 is refused.
    if (digest->window_turns && *digest->window_turns == 0) {
      return fail("[digest] `window_turns` must be greater than 0");
    }
  }

  if (idle_translation_binary && is_blank(idle_translation_binary->path)) {
    return fail(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
        "for no translation binary)");
  }

  for (const auto& [var_name, var] : env) {
    if (var.direction == EnvDirection::Inject && !var.value) {
      return fail(fmt::format("[env.{}] direction = \"inject\" requires a `value`", var_name));
    }
  }

  if (update) {
    switch (update->avenue) {
      case UpdateAvenue::Delegated:
        if (!update->command) return fail("[update] avenue = \"delegated\" requires `command`");
        break;
      case UpdateAvenue::FilePull:
        if (!update->repo) return fail("[update] avenue = \"file_pull\" requires `repo`");
        if (!update->signing_key) {
          return fail(
              "[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        }
        break;
      case UpdateAvenue::GhRelease:
        if (!update->repo) {
          return fail(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
              "releases ship updates)");
        }
        break;
    }
  }
  return {};
}

}  // namespace qor::runtime
