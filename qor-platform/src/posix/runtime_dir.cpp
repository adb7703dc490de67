// The per-user runtime directory on Linux: XDG_RUNTIME_DIR when it is the user's, else
// /run/user/UID, else /tmp/qor-UID. Under sudo, the invoking user's directory is meant. An
// XDG_RUNTIME_DIR that does not count is named in one diagnostic line.

#include "qor/platform/runtime_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/launch.hpp"

namespace qor::platform {
namespace {

std::optional<unsigned long> env_number(const char* name) {
  auto v = env_var_nonempty(name);
  if (!v) return std::nullopt;
  unsigned long out = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<uid_t> sudo_uid() {
  if (::geteuid() != 0) return std::nullopt;
  auto v = env_number("SUDO_UID");
  if (!v) return std::nullopt;
  return static_cast<uid_t>(*v);
}

std::optional<gid_t> sudo_gid() {
  if (::geteuid() != 0) return std::nullopt;
  auto v = env_number("SUDO_GID");
  if (!v) return std::nullopt;
  return static_cast<gid_t>(*v);
}

uid_t effective_user_uid() {
  if (auto s = sudo_uid()) return *s;
  return ::geteuid();
}

namespace {
bool directory_of(const std::string& path, uid_t uid) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// Why XDG_RUNTIME_DIR does not count for `uid`.
std::string not_counted(const std::string& path, uid_t uid) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fmt::format("cannot be used ({})", IoError::from_errno(errno).message());
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  return fmt::format("belongs to uid {}, not {}", st.st_uid, uid);
}

// A mistyped or foreign XDG_RUNTIME_DIR moves every pipe to the fall-back, where a daemon started
// with the right one is not seen: said once per process and value, by client and daemon alike.
// Under sudo root's own variable never counts, and that is no mistake.
void say_not_counted(const std::string& xdg, uid_t uid, const std::filesystem::path& used) {
  if (sudo_uid()) return;
  static std::mutex mu;
  static std::string said;
  {
    std::lock_guard lock(mu);
    if (said == xdg) return;
    said = xdg;
  }
  diag("RUNTIME_DIR",
       fmt::format("XDG_RUNTIME_DIR={} {} — using {} instead; a daemon started with another "
                   "runtime directory is not seen from here",
                   xdg, not_counted(xdg, uid), used.string()));
}
}  // namespace

std::filesystem::path runtime_dir_path() {
  const uid_t uid = effective_user_uid();
  auto xdg = env_var_nonempty("XDG_RUNTIME_DIR");
  if (xdg && directory_of(*xdg, uid)) return std::filesystem::path(*xdg) / "qor";
  std::filesystem::path used = fmt::format("/tmp/qor-{}", uid);
  if (std::string run = fmt::format("/run/user/{}", uid); directory_of(run, uid))
    used = std::filesystem::path(run) / "qor";
  if (xdg) say_not_counted(*xdg, uid, used);
  return used;
}

std::optional<std::filesystem::path> per_user_data_dir() {
  if (auto uid = sudo_uid()) {
    auto account = lookup_user(*uid);
    if (!account || account->home.empty()) return std::nullopt;
    return std::filesystem::path(account->home) / ".local" / "share";
  }
  if (auto v = env_var_nonempty("XDG_DATA_HOME")) return std::filesystem::path(*v);
  if (auto v = env_var_nonempty("HOME")) return std::filesystem::path(*v) / ".local" / "share";
  return std::nullopt;
}

IoResult<std::filesystem::path> runtime_dir() {
  const uid_t uid = effective_user_uid();
  const std::filesystem::path dir = runtime_dir_path();
  const std::string p = dir.string();
  if (::mkdir(p.c_str(), 0700) == 0) {
    // Under sudo the directory belongs to the user whose daemon lives there.
    if (::geteuid() != uid && ::chown(p.c_str(), uid, static_cast<gid_t>(-1)) != 0) {
      return io_fail(IoError::from_errno(errno, fmt::format("runtime directory {}", p)));
    }
  } else if (errno != EEXIST) {
    return io_fail(IoError::from_errno(errno, fmt::format("runtime directory {}", p)));
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    return io_fail(IoError::from_errno(errno, fmt::format("runtime directory {}", p)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return io_fail(IoError::make(IoKind::PermissionDenied,
                                 fmt::format("runtime directory {} is not a directory", p)));
  }
  if (st.st_uid != uid) {
    return io_fail(IoError::make(
        IoKind::PermissionDenied,
        fmt::format("runtime directory {} belongs to uid {}, not {}", p, st.st_uid, uid)));
  }
  if ((st.st_mode & 077) != 0) {
    return io_fail(
        IoError::make(IoKind::PermissionDenied,
                      fmt::format("runtime directory {} is open to other users (mode {:o})", p,
                                  st.st_mode & 0777)));
  }
  return dir;
}

}  // namespace qor::platform
