// A shell's info.json, and the finding and deletion of shell directories. Reading never fails:
// a directory without a readable record is no shell.

#include "qor/store/shellinfo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "qor/store/atomic.hpp"
#include "qor/store/perch.hpp"
#include "record_file.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

bool refuse_duplicate_shell(std::size_t depth, std::string_view key) {
  return depth == 1 && detail::is_field_of<ShellInfo>(key);
}

std::string kind_name(platform::IoKind k) {
  using K = platform::IoKind;
  switch (k) {
    case K::NotFound:
      return "NotFound";
    case K::PermissionDenied:
      return "PermissionDenied";
    case K::AlreadyExists:
      return "AlreadyExists";
    case K::InvalidInput:
      return "InvalidInput";
    case K::InvalidData:
      return "InvalidData";
    default:
      return "Other";
  }
}

// Names that are not valid UTF-8 are shown with U+FFFD for every invalid byte.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && n > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      if ((n == 2 && c < 0xC2) || (n == 3 && c == 0xE0 && c1 < 0xA0) ||
          (n == 3 && c == 0xED && c1 >= 0xA0) || (n == 4 && c == 0xF0 && c1 < 0x90) ||
          (n == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90)))) {
        ok = false;
      }
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ShellInfoError::message() const {
  switch (kind) {
    case Kind::AliasTaken:
      return "AliasTaken(" + json::quoted_debug(name) + ")";
    case Kind::NotFound:
      return "NotFound(" + json::quoted_debug(name) + ")";
    case Kind::Io:
      if (io.os_code != 0) {
        return fmt::format("Io(Os {{ code: {}, kind: {}, message: {} }})", io.os_code,
                           kind_name(io.kind), json::quoted_debug(std::strerror(io.os_code)));
      }
      return fmt::format("Io(Custom {{ kind: {}, error: {} }})", kind_name(io.kind),
                         json::quoted_debug(io.text));
  }
  return {};
}

std::optional<ShellInfo> read_shell_info(const fs::path& dir) {
  detail::FileText f = detail::read_file_text(info_json_path(dir));
  if (f.state != detail::FileState::Text) return std::nullopt;
  auto r = detail::decode_record_text<ShellInfo>(f.text, refuse_duplicate_shell);
  if (!r || r->type != "Shell") return std::nullopt;
  return r;
}

platform::IoResult<void> write_shell_info(const fs::path& dir, const ShellInfo& info) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return platform::io_fail_errno(ec.value());
  return detail::write_record_text(info_json_path(dir), json::record_pretty_text(info));
}

namespace {

// A shell directory as found on disk: its name as stored (the bytes the deletion needs) and the
// record it holds.
struct FoundShell {
  std::string raw_name;
  ShellInfo info;
};

std::vector<FoundShell> find_shells(const fs::path& base, std::string_view owner) {
  std::vector<FoundShell> out;
  auto dir = shells_dir(base, owner);
  if (!dir) return out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // symlink_status: a link to a directory is not a shell of this owner.
    auto st = it->symlink_status(sec);
    if (sec || !fs::is_directory(st)) continue;
    if (auto info = read_shell_info(it->path())) {
      out.push_back(FoundShell{it->path().filename().string(), std::move(*info)});
    }
  }
  // Sorted by the name as shown, so the listing and an alias lookup agree on "the first".
  std::stable_sort(out.begin(), out.end(), [](const FoundShell& a, const FoundShell& b) {
    return lossy_utf8(a.raw_name) < lossy_utf8(b.raw_name);
  });
  return out;
}

// Resolves as resolve_shell does, keeping the directory's name as stored.
std::optional<FoundShell> find_shell(const fs::path& base, std::string_view owner,
                                     std::string_view name) {
  // A name that is not one path component names no shell directory; it may still be an alias.
  if (auto dir = shell_dir(base, owner, name)) {
    if (auto info = read_shell_info(*dir)) return FoundShell{std::string(name), std::move(*info)};
  }
  for (auto& found : find_shells(base, owner)) {
    if (found.info.alias && *found.info.alias == name) return std::move(found);
  }
  return std::nullopt;
}

ShellInfoError shell_io_error(platform::IoError e) {
  return ShellInfoError{ShellInfoError::Kind::Io, {}, std::move(e)};
}

// Deletes base/<owner>/shells/<dir_name> with everything in it. Deleting nothing (the directory
// went away meanwhile) is a failure: the caller asked for a shell to be gone and cannot tell
// otherwise that it removed nothing.
std::expected<void, ShellInfoError> delete_shell_dir(const fs::path& base, std::string_view owner,
                                                     std::string_view dir_name) {
  auto dir = shell_dir(base, owner, dir_name);
  if (!dir) {
    return std::unexpected(shell_io_error(
        platform::IoError::make(platform::IoKind::InvalidInput, dir.error().message())));
  }
  std::error_code ec;
  const std::uintmax_t removed = fs::remove_all(*dir, ec);
  if (ec) return std::unexpected(shell_io_error(platform::IoError::from_errno(ec.value())));
  if (removed == 0) return std::unexpected(shell_io_error(platform::IoError::from_errno(ENOENT)));
  return {};
}

}  // namespace

std::vector<ShellEntry> list_shells(const fs::path& base, std::string_view owner) {
  std::vector<ShellEntry> out;
  for (auto& found : find_shells(base, owner)) {
    out.emplace_back(lossy_utf8(found.raw_name), std::move(found.info));
  }
  return out;
}

std::optional<ShellEntry> resolve_shell(const fs::path& base, std::string_view owner,
                                        std::string_view name) {
  auto found = find_shell(base, owner, name);
  if (!found) return std::nullopt;
  return ShellEntry{lossy_utf8(found->raw_name), std::move(found->info)};
}

std::expected<std::string, ShellInfoError> remove_shell(const fs::path& base,
                                                        std::string_view owner,
                                                        std::string_view name) {
  auto found = find_shell(base, owner, name);
  if (!found) {
    return std::unexpected(ShellInfoError{ShellInfoError::Kind::NotFound, std::string(name), {}});
  }
  // The directory is deleted by its name as stored: a name that is not valid UTF-8 is shown
  // with U+FFFD, which names no directory.
  if (auto ok = delete_shell_dir(base, owner, found->raw_name); !ok) {
    return std::unexpected(ok.error());
  }
  return lossy_utf8(found->raw_name);
}

std::expected<void, ShellInfoError> remove_shell_dir(const fs::path& base, std::string_view owner,
                                                     std::string_view shell_id) {
  auto dir = shell_dir(base, owner, shell_id);
  if (dir) {
    std::error_code ec;
    auto st = fs::symlink_status(*dir, ec);
    if (ec || !fs::is_directory(st)) {
      return std::unexpected(
          ShellInfoError{ShellInfoError::Kind::NotFound, std::string(shell_id), {}});
    }
  }
  return delete_shell_dir(base, owner, shell_id);
}

}  // namespace qor::store
