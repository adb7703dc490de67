// The home and the names of its directories and files, resolved from the environment on every
// call. Every name component from outside is checked before it becomes a path.

#include "qor/store/perch.hpp"

#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "qor/platform/env.hpp"
#include "qor/platform/runtime_dir.hpp"
#include "qor/platform/text.hpp"
#include "qor/proto/json.hpp"
#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using platform::env_var;
using platform::env_var_nonempty;

// Only the Unresolved kind gets the fixed lead-in; for InvalidName, detail is already a whole
// sentence built by validate_component.
std::string HomeError::message() const {
  if (kind == Kind::Unresolved)
    return fmt::format("LOCALAPPDATA or USERPROFILE must be set on Windows: {}", detail);
  return detail;
}

// Gatekeeper for every outside name that the functions below append to a path. The what argument
// only labels the error text. Names such as ".x" or "..." pass, since just the exact "." and ".."
// are refused.
std::expected<void, HomeError> validate_component(std::string_view what, std::string_view name) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(HomeError{HomeError::Kind::InvalidName,
                                     fmt::format("invalid {} name \"{}\": {}", what, name, why)});
  };
  if (name.empty()) return bad("empty");
  if (name == "." || name == "..") return bad("not a single path component");
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop after the two slashes. A NUL inside a name would cut the path short in C calls such
  // as open.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return bad("not a single path component");
  }
  return {};
}

namespace {
// A variable counts only when it is set and is valid Unicode (and, where asked, not empty).
std::optional<std::string> env_text(std::string_view name, bool allow_empty) {
  auto v = env_var(name);
  if (!v || !json::is_valid_utf8(*v) || (!allow_empty && v->empty())) return std::nullopt;
  return v;
}
}  // namespace

// Tries the sources in order and stops at the first usable one. An empty or non-UTF-8 LOCALAPPDATA
// is skipped, not reported, so an error arises only when all the sources fail.
HomeResult<fs::path> default_home_dir() {
  if (auto v = env_text("LOCALAPPDATA", false)) return fs::path(*v) / "qor-core";
  if (auto v = env_text("USERPROFILE", true))
    return fs::path(*v) / "AppData" / "Local" / "qor-core";
  // The per-user data directory of this platform, in place of LOCALAPPDATA (under sudo the
  // user's own, so an elevated client finds the user's daemon).
  if (auto v = platform::per_user_data_dir()) return *v / "qor-core";
  // An empty USERPROFILE was accepted above, so a value still present here can only have failed
  // the UTF-8 check. That is what separates the two error texts.
  const bool profile_not_text = env_var("USERPROFILE").has_value();
  return std::unexpected(HomeError{HomeError::Kind::Unresolved,
                                   profile_not_text ? "environment variable was not valid unicode"
                                                    : "environment variable not found"});
}

// QOR_HOME is taken as the home itself, with no "qor-core" added. When it is unset, empty or not
// UTF-8, the default is used silently.
HomeResult<fs::path> home_dir() {
  if (auto v = env_text("QOR_HOME", false)) return fs::path(*v);
  return default_home_dir();
}

namespace {
// Joins the parts without validating them, so pass fixed names only. With QOR_HOME=/h, the parts
// "identity" and "epoch" give /h/identity/epoch; nothing is created on disk.
HomeResult<fs::path> below_home(std::initializer_list<const char*> parts) {
  auto h = home_dir();
  if (!h) return h;
  fs::path p = *h;
  for (const char* part : parts) p /= part;
  return p;
}
}  // namespace

HomeResult<fs::path> identity_dir() {
  return below_home({"identity"});
}
HomeResult<fs::path> owlery_dir() {
  return below_home({"owlery"});
}
HomeResult<fs::path> adapters_dir() {
  return below_home({"adapters"});
}
HomeResult<fs::path> epoch_path() {
  return below_home({"identity", "epoch"});
}
HomeResult<fs::path> node_key_path() {
  return below_home({"identity", "node.key"});
}
HomeResult<fs::path> roster_path() {
  return below_home({"identity", "roster.json"});
}
HomeResult<fs::path> subnet_path() {
  return below_home({"identity", "subnet.json"});
}
HomeResult<fs::path> peer_addrs_path() {
  return below_home({"identity", "peer-addrs.json"});
}
HomeResult<fs::path> attachment_path() {
  return below_home({"identity", "attachment.json"});
}

// Classifies by suffix alone. The last "-w" must be followed by digits up to the end: "a-w12" is
// Numbered, while "a-w2-psyche" leaves "2-psyche", fails the digit test and falls through to
// Psyche. A bare "-psyche" is None because nothing stands before the suffix.
ChildKind child_kind(std::string_view name) {
  if (auto w = name.rfind("-w"); w != std::string_view::npos) {
    std::string_view rest = name.substr(w + 2);
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) {
      return ChildKind::Numbered;
    }
  }
  constexpr std::string_view suffix = "-psyche";
  if (name.size() > suffix.size() && name.ends_with(suffix)) return ChildKind::Psyche;
  return ChildKind::None;
}

// Strips the suffix that kind stands for, testing it again so that a mismatched kind yields
// nothing. Only the last suffix goes: "a-w1-w2" gives "a-w1".
std::optional<std::string> child_parent_name(std::string_view name, ChildKind kind) {
  switch (kind) {
    case ChildKind::Psyche:
      if (!name.ends_with("-psyche")) return std::nullopt;
      // 7 is the length of "-psyche"; keep it in step with the suffix in child_kind.
      return std::string(name.substr(0, name.size() - 7));
    case ChildKind::Numbered: {
      auto w = name.rfind("-w");
      // "-w3" counts as Numbered in child_kind but has no text before the suffix, so it has no
      // parent and perch_dir_in places it directly under base.
      if (w == std::string_view::npos || w == 0) return std::nullopt;
      std::string_view rest = name.substr(w + 2);
      if (rest.empty() || rest.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      return std::string(name.substr(0, w));
    }
    case ChildKind::None:
      return std::nullopt;
  }
  return std::nullopt;
}

// Ordinary names live at base/name, children at base/parent/nested/name. Nesting is one level
// deep: "a-w1-psyche" goes to base/a-w1/nested/a-w1-psyche, not below "a".
HomeResult<fs::path> perch_dir_in(const fs::path& base, std::string_view name,
                                  std::optional<std::string_view> parent) {
  if (auto ok = validate_component("agent", name); !ok) return std::unexpected(ok.error());
  ChildKind kind = child_kind(name);
  // A parent passed for a name without a child suffix is ignored.
  if (kind == ChildKind::None) return base / std::string(name);
  std::optional<std::string> p;
  // An explicit parent wins over the one spelled in the name.
  if (parent) {
    p = std::string(*parent);
  } else {
    p = child_parent_name(name, kind);
  }
  if (!p) return base / std::string(name);
  // A derived parent needs the check as much as a given one: "..-w1" is a valid component, yet its
  // parent is "..", which would lead out of base.
  if (auto ok = validate_component("parent", *p); !ok) return std::unexpected(ok.error());
  return base / *p / "nested" / std::string(name);
}

HomeResult<fs::path> perch_dir(std::string_view name, std::optional<std::string_view> parent) {
  auto base = owlery_dir();
  if (!base) return base;
  return perch_dir_in(*base, name, parent);
}

HomeResult<fs::path> shells_dir(const fs::path& base, std::string_view owner) {
  if (auto ok = validate_component("owner", owner); !ok) return std::unexpected(ok.error());
  return base / std::string(owner) / "shells";
}

// The owner is checked first, through shells_dir, so its error wins when both names are bad.
HomeResult<fs::path> shell_dir(const fs::path& base, std::string_view owner,
                               std::string_view shell) {
  auto dir = shells_dir(base, owner);
  if (!dir) return dir;
  if (auto ok = validate_component("shell", shell); !ok) return std::unexpected(ok.error());
  return *dir / std::string(shell);
}

fs::path info_json_path(const fs::path& dir) {
  return dir / "info.json";
}

std::optional<std::string> machine_name() {
  std::string raw;
  // Once COMPUTERNAME is set it decides the result: an invalid or blank value gives nothing,
  // without falling back to gethostname.
  if (auto v = env_var("COMPUTERNAME")) {
    if (!json::is_valid_utf8(*v)) return std::nullopt;
    raw = *v;
  } else {
    // The zeroed buffer and the size one short guarantee a terminator even if gethostname
    // truncates a long name without writing one.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
    raw = buf;
  }
  if (!json::is_valid_utf8(raw)) return std::nullopt;
  std::string_view t = platform::trim_unicode_space(raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Every failure returns value 0 with the path kept, so a caller cannot tell a missing or malformed
// file from a stored 0.
EpochFile EpochFile::load_from(const fs::path& path) {
  EpochFile out{path, 0};
  detail::FileText f = detail::read_file_text(path);
  if (f.state != detail::FileState::Text || !json::is_valid_utf8(f.text)) return out;
  std::string_view t = platform::trim_unicode_space(f.text);
  // from_chars takes no plus sign, so one is dropped here: "+7" reads as 7, while "++7" fails the
  // digit test.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return out;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // With only digits left, overflow is the one way to fail: 18446744073709551616 leaves the value
  // at 0.
  if (ec == std::errc() && p == t.data() + t.size()) out.value = v;
  return out;
}

EpochFile EpochFile::load() {
  auto p = epoch_path();
  if (!p) return EpochFile{};
  return load_from(*p);
}

}  // namespace qor::store
