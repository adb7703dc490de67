// The writer of a temporary file as its name records it, and the one rule by which saves sweep
// temporaries left by writers that are gone.

#include "qor/store/temporary.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include <fmt/format.h>

#include "qor/platform/no_destroy.hpp"
#include "qor/platform/process_identity.hpp"

namespace qor::store {
namespace fs = std::filesystem;

namespace {

template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, err] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (err != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_boot_text(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The kernel's boot id with its dashes taken out, read afresh; absent when it is unreadable or
// not the kernel's form.
std::optional<std::string> read_boot_id() {
  auto text = platform::read_small_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string out;
  for (char c : *text)
    if (c != '-' && c != '\n') out.push_back(c);
  if (!is_boot_text(out)) return std::nullopt;
  return out;
}

// The boot id, read once; the same for every process of this boot, in any namespace. Never
// destroyed: a detached thread may still save a file while the process's statics are torn down.
std::optional<std::string> boot_id() {
  static const platform::NoDestroy<std::optional<std::string>> boot(read_boot_id());
  return *boot;
}

// Whether the /proc this process sees lists the pids of its own pid namespace: a process that
// entered a new namespace without mounting its own /proc sees its parent's, and a pid read there
// is not the pid its own kind would write.
bool proc_shows_own_pids() {
  char buf[32];
  const ssize_t n = ::readlink("/proc/self", buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return false;
  return parse_decimal<pid_t>(std::string_view(buf, static_cast<std::size_t>(n))) == ::getpid();
}

// The writer gone for sure: the pid is free, a zombie, or another process than the one that
// wrote. Any doubt keeps the temporary.
bool writer_gone(const TemporaryWriter& w) {
  if (w.pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  auto p = platform::read_process_identity(static_cast<pid_t>(w.pid));
  if (!p) return p.error().kind == platform::IoKind::NotFound;
  return p->state == 'Z' || p->start_ticks != w.start_ticks;
}

bool abandoned(std::string_view tag, fs::file_time_type written,
               const std::optional<TemporaryWriter>& me, bool own_pids) {
  if (fs::file_time_type::clock::now() - written > ABANDONED_TEMPORARY_AGE) return true;
  const auto w = parse_writer_tag(tag);
  if (!w || !me || !own_pids) return false;
  if (w->boot != me->boot || w->pid_namespace != me->pid_namespace) return false;
  return writer_gone(*w);
}

}  // namespace

std::optional<TemporaryWriter> this_writer() {
  auto boot = boot_id();
  if (!boot) return std::nullopt;
  struct stat ns {};
  if (::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
  // /proc/self is this process whichever namespace /proc belongs to.
  auto stat_text = platform::read_small_file("/proc/self/stat");
  if (!stat_text) return std::nullopt;
  auto id = platform::parse_proc_stat(*stat_text);
  if (!id) return std::nullopt;
  return TemporaryWriter{static_cast<std::uint32_t>(::getpid()), id->start_ticks,
                         static_cast<std::uint64_t>(ns.st_ino), *boot};
}

std::string writer_tag() {
  auto me = this_writer();
  if (!me) return fmt::format("{}", ::getpid());
  return format_writer_tag(*me);
}

std::string format_writer_tag(const TemporaryWriter& w) {
  return fmt::format("{}.{}.{}.{}", w.pid, w.start_ticks, w.pid_namespace, w.boot);
}

std::optional<TemporaryWriter> parse_writer_tag(std::string_view tag) {
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto dot = tag.find('.');
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    parts[i] = tag.substr(0, dot);
    if (dot != std::string_view::npos) tag.remove_prefix(dot + 1);
  }
  auto pid = parse_decimal<std::uint32_t>(parts[0]);
  auto ticks = parse_decimal<std::uint64_t>(parts[1]);
  auto ns = parse_decimal<std::uint64_t>(parts[2]);
  if (!pid || *pid == 0 || !ticks || !ns || !is_boot_text(parts[3])) return std::nullopt;
  return TemporaryWriter{*pid, *ticks, *ns, std::string(parts[3])};
}

bool temporary_abandoned(std::string_view tag, fs::file_time_type written) {
  return abandoned(tag, written, this_writer(), proc_shows_own_pids());
}

void sweep_abandoned_temporaries(const fs::path& dir, std::string_view prefix,
                                 std::string_view ending,
                                 const std::function<bool(std::string_view)>& is_unique) {
  const auto me = this_writer();
  const bool own_pids = proc_shows_own_pids();
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + ending.size() || !name.starts_with(prefix) ||
        !name.ends_with(ending))
      continue;
    std::string_view middle(name);
    middle = middle.substr(prefix.size(), middle.size() - prefix.size() - ending.size());
    const auto dot = middle.rfind('.');
    const std::string_view tag = dot == std::string_view::npos ? "" : middle.substr(0, dot);
    const std::string_view unique = dot == std::string_view::npos ? middle : middle.substr(dot + 1);
    if (!is_unique(unique)) continue;
    std::error_code tec;
    const auto written = fs::last_write_time(it->path(), tec);
    if (tec) continue;
    if (abandoned(tag, written, me, own_pids)) ::unlink(it->path().c_str());
  }
}

}  // namespace qor::store
