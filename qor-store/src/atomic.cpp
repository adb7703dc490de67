// Whole-file replacement: a private temporary, fsync, then a rename that is retried on a
// transient error. A save also removes its target's temporaries left by writers that are gone.

#include "qor/store/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "qor/platform/fd.hpp"
#include "qor/store/temporary.hpp"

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
// it: each save removes those whose writers are gone. A live writer's temporary, ours included
// and one in another pid namespace or on another machine, is never touched.
void remove_dead_writers_temporaries(const fs::path& target) {
  sweep_abandoned_temporaries(target.parent_path(),
                              atomic_temp_path(target).filename().string() + ".", "",
                              is_unique_suffix);
}

}  // namespace

IoResult<void> write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  remove_dead_writers_temporaries(target);
  // Each write gets a temporary file of its own, created exclusively: two writers of one target
  // never share (or truncate) each other's file, each renames a whole file, the last one wins.
  // The writer named in it tells a later save whether the file was abandoned.
  std::string tmpl = fmt::format("{}.{}.XXXXXX", atomic_temp_path(target).string(), writer_tag());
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
