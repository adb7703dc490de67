#include "qor/store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "qor/platform/fd.hpp"
#include "qor/platform/liveness.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using platform::IoError;
using platform::IoResult;

fs::path atomic_temp_path(const fs::path& target) {
  fs::path name = target.filename();
  if (name.empty()) return target / "epoch.tmp";
  return target.parent_path() / (name.string() + ".tmp");
}

bool is_transient_rename_error(const IoError& e) {
  if (e.os_code != 0) return e.os_code == EBUSY || e.os_code == ETXTBSY;
  return e.kind == platform::IoKind::PermissionDenied;
}

IoResult<void> rename_with_retry_using(const fs::path& from, const fs::path& to,
                                       const RenameFn& rename, const SleepFn& sleep) {
  for (int attempt = 0;;) {
    auto r = rename(from, to);
    if (r) return r;
    ++attempt;
    if (attempt >= RENAME_ATTEMPTS || !is_transient_rename_error(r.error())) return r;
    sleep(std::chrono::milliseconds(std::min(2 * attempt, 50)));
  }
}

IoResult<void> rename_with_retry(const fs::path& from, const fs::path& to) {
  return rename_with_retry_using(
      from, to,
      [](const fs::path& a, const fs::path& b) -> IoResult<void> {
        if (::rename(a.c_str(), b.c_str()) != 0) return platform::io_fail_errno(errno);
        return {};
      },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

namespace {

IoResult<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::io_fail_errno(errno);
    }
    if (n == 0) return platform::io_fail(IoError::write_zero());
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// mkostemp's suffix: six letters or digits.
bool is_unique_suffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// A temporary whose writer was killed mid-save holds a whole copy of the file (for subnet.json
// and node.key a secret, maybe one that was rotated away since) and nothing else ever removes
// it. Its name carries its writer's pid: one whose writer is gone is removed here. A live
// writer's temporary, ours included, is never touched. Temporaries of the earlier naming (no
// pid) are removed once they are older than any save takes.
void remove_dead_writers_temporaries(const fs::path& target) {
  const std::string prefix = atomic_temp_path(target).filename().string() + ".";
  const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const auto own = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) {
      if (!is_unique_suffix(rest)) continue;
      std::error_code tec;
      const auto written = fs::last_write_time(it->path(), tec);
      if (tec || fs::file_time_type::clock::now() - written < LEGACY_TEMPORARY_AGE) continue;
      ::unlink(it->path().c_str());
      continue;
    }
    if (dot == 0 || !is_unique_suffix(rest.substr(dot + 1))) continue;
    std::uint32_t pid = 0;
    auto [p, perr] = std::from_chars(rest.data(), rest.data() + dot, pid);
    if (perr != std::errc() || p != rest.data() + dot) continue;
    if (pid == own || platform::pid_alive(pid)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

IoResult<void> write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  remove_dead_writers_temporaries(target);
  // Each write gets a temporary file of its own, created exclusively: two writers of one target
  // never share (or truncate) each other's file, each renames a whole file, the last one wins.
  // The writer's pid in the name tells a later save whether the file was abandoned.
  std::string tmpl = fmt::format("{}.{}.XXXXXX", atomic_temp_path(target).string(), ::getpid());
  platform::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return platform::io_fail_errno(errno);
  const fs::path tmp = tmpl;
  auto fail = [&](IoResult<void> r) {
    fd.reset();
    ::unlink(tmp.c_str());
    return r;
  };
  // mkostemp creates the file 0600; give it the mode asked for.
  if (::fchmod(fd.get(), mode) != 0) return fail(platform::io_fail_errno(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return fail(w);
  // On disk before the rename: a crash then leaves the old file or the new one, never an
  // empty one.
  if (::fsync(fd.get()) != 0) return fail(platform::io_fail_errno(errno));
  if (::close(fd.release()) != 0) return fail(platform::io_fail_errno(errno));
  auto r = rename_with_retry(tmp, target);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

}  // namespace qor::store
