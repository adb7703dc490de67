// The shell host: link tokens and pid files in a shell's directory, killing a shell's process
// tree only when the recorded process is still the one we started, and the link break.

#include "qor/daemon/shell/shellhost.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <thread>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/fd.hpp"
#include "qor/platform/liveness.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/platform/text.hpp"
#include "qor/store/perch.hpp"
#include "qor/store/shellinfo.hpp"

namespace qor::daemon {

namespace fs = std::filesystem;
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

IoResult<std::optional<std::uint32_t>> read_pid_file(const fs::path& path) {
  // Ten digits and some blanks is all a pid file can hold.
  constexpr std::size_t LIMIT = 64;
  auto text = read_bounded_file(path, LIMIT);
  if (!text) {
    if (text.error().kind == IoKind::NotFound) return std::optional<std::uint32_t>();
    return platform::io_fail(std::move(text.error()));
  }
  if (text->size() > LIMIT) return std::optional<std::uint32_t>();
  auto digits = platform::trim_blanks(*text);
  if (digits.empty() || digits.size() > 10) return std::optional<std::uint32_t>();
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::optional<std::uint32_t>();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > std::numeric_limits<std::uint32_t>::max())
    return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

IoResult<void> send_drive_clear(std::string_view endpoint, std::string_view owner,
                                std::string_view shell_id) {
  auto conn = connect_pipe(endpoint);
  if (!conn) return platform::io_fail(std::move(conn.error()));
  if (auto h = send_hello(*conn, Role::Brain); !h) return h;
  DriveClearReq req{std::string(owner), std::string(shell_id)};
  return write_frame(*conn, Envelope::make(std::string(DRIVE_CLEAR), json::to_value(req)));
}

std::chrono::steady_clock::time_point saturated_deadline(std::chrono::steady_clock::time_point now,
                                                         std::uint64_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  if (room.count() < 0 || timeout_ms >= static_cast<std::uint64_t>(room.count()))
    return clock::time_point::max();
  return now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
}

// ---- Kills.

namespace {

void refuse_kill(std::uint32_t pid, const fs::path& pid_file, std::string_view why) {
  platform::diag("LINK_BREAK_KILL_REFUSED",
                 fmt::format("pid {} of {}: {}; not signalled", pid, pid_file.string(), why));
}

// Seconds since the epoch at which the system booted (the "btime" line of /proc/stat).
std::optional<std::int64_t> boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      try {
        return std::stoll(line.substr(6));
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Whether a process that started `ticks` after boot started no later than the file was last
// written (a second of slack for the boot time's whole seconds).
bool started_before_written(std::uint64_t ticks, const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  auto boot = boot_time();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || hz <= 0) return false;
  const double started = static_cast<double>(*boot) + static_cast<double>(ticks) / hz;
  const double written =
      static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return started <= written + 1.0;
}

uid_t our_uid() {
  return ::geteuid();
}

// The descendants and session members of a verified shell that its kill may take.
bool may_take_member(const platform::ProcessIdentity& p, const ShellProcess& shell) {
  if (!platform::safe_kill_target(p, our_uid())) return false;
  return p.start_ticks >= shell.start_ticks;
}

}  // namespace

std::optional<ShellProcess> verify_pid_target(const fs::path& pid_file, std::uint32_t pid) {
  if (pid == 0 || !platform::pid_alive(pid)) return std::nullopt;
  auto id = platform::read_process_identity(static_cast<pid_t>(pid));
  if (!id) return std::nullopt;
  if (!platform::safe_kill_target(*id, our_uid())) {
    refuse_kill(pid, pid_file, "not ours to signal (uid, pid 1, this process or an ancestor)");
    return std::nullopt;
  }
  auto recorded = platform::read_start_record(pid_file);
  if (!recorded) {
    refuse_kill(pid, pid_file, "unreadable start record");
    return std::nullopt;
  }
  if (*recorded && **recorded != id->start_ticks) {
    refuse_kill(pid, pid_file, "start time differs from the recorded one (pid reused)");
    return std::nullopt;
  }
  if (!started_before_written(id->start_ticks, pid_file)) {
    refuse_kill(pid, pid_file, "started after its pid file was written (pid reused)");
    return std::nullopt;
  }
  return ShellProcess{pid, id->start_ticks, id->session == id->pid};
}

void kill_process_tree(const ShellProcess& target) {
  const auto root = static_cast<pid_t>(target.pid);
  platform::KillCheck allow = [&](const platform::ProcessIdentity& p) {
    if (p.pid == root) return platform::safe_kill_target(p, our_uid(), target.start_ticks);
    return may_take_member(p, target);
  };
  // The tree first; a root already gone leaves its session's members to the sweep below.
  (void)platform::kill_process_tree(root, true, allow);
  if (!target.leads_session) return;
  for (const auto& p : platform::list_processes()) {
    if (p.session != root || p.pid == root) continue;
    platform::KillCheck member = [&](const platform::ProcessIdentity& q) {
      return q.session == root && may_take_member(q, target);
    };
    (void)platform::kill_process_tree(p.pid, true, member);
  }
}

IoResult<void> kill_shell_process(const fs::path& dir, const std::optional<ShellProcess>& seen) {
  auto pid = read_pid_file(dir / SHELL_PID_FILE);
  if (!pid) return platform::io_fail(std::move(pid.error()));
  if (!*pid || !seen) return {};
  if (**pid != seen->pid) {
    refuse_kill(**pid, dir / SHELL_PID_FILE, "pid file changed during the break");
    return {};
  }
  kill_process_tree(*seen);
  return {};
}

namespace {

// As root every process passes the uid check, so a root-owned waker is taken only when it
// belongs to the shell: one of its descendants or a member of the session it leads.
bool waker_belongs_to_shell(const ShellProcess& waker, const std::optional<ShellProcess>& shell) {
  auto id = platform::read_process_identity(static_cast<pid_t>(waker.pid));
  if (!id) return false;
  if (our_uid() != 0 || id->uid != 0) return true;
  if (!shell) return false;
  if (shell->leads_session && id->session == static_cast<pid_t>(shell->pid)) return true;
  for (pid_t d : platform::descendant_pids(static_cast<pid_t>(shell->pid)))
    if (d == id->pid) return true;
  return false;
}

}  // namespace

void stop_waker(const fs::path& dir, const std::optional<ShellProcess>& shell) {
  const auto file = dir / WAKER_PID_FILE;
  auto pid = read_pid_file(file);
  if (pid && *pid && platform::pid_alive(**pid)) {
    if (auto waker = verify_pid_target(file, **pid)) {
      if (waker_belongs_to_shell(*waker, shell)) {
        kill_process_tree(*waker);
      } else {
        refuse_kill(waker->pid, file, "a root process that is not the shell's");
      }
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  fs::remove(platform::start_record_path(file), ec);
}

// ---- Link break.

std::expected<bool, std::string> break_link(const fs::path& base, std::string_view owner,
                                            std::string_view shell_id, const runtime::Shell* shell,
                                            const BreakLinkOptions& options) {
  using clock = std::chrono::steady_clock;
  auto now = options.now ? options.now : [] { return clock::now(); };
  auto sleep = options.sleep ? options.sleep
                             : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  // 1. Names that are not one path component are refused before any path is made.
  auto dir_r = store::shell_dir(base, owner, shell_id);
  if (!dir_r) return std::unexpected("shell dir: " + dir_r.error().message());
  const fs::path dir = *dir_r;
  const fs::path pid_file = dir / SHELL_PID_FILE;

  // 2-4. The shell's process, as it is now; one that may not be signalled counts as none.
  auto pid_read = read_pid_file(pid_file);
  std::optional<std::uint32_t> pid = pid_read ? *pid_read : std::nullopt;
  std::optional<ShellProcess> seen;
  if (pid) {
    platform::reap_process(*pid);
    seen = verify_pid_target(pid_file, *pid);
  }
  auto alive = [&] {
    if (!seen) return false;
    platform::reap_process(seen->pid);
    if (!platform::pid_alive(seen->pid)) return false;
    auto id = platform::read_process_identity(static_cast<pid_t>(seen->pid));
    return id && id->start_ticks == seen->start_ticks && id->state != 'Z';
  };

  // 5. Close notice and close wait.
  if (alive()) {
    if (shell && shell->pre_close) {
      if (auto token = read_link_token(dir)) {
        (void)enqueue_close_notice(dir, *token, owner, *shell->pre_close);
        if (shell->command_receipt == runtime::CommandReceipt::Stdin) {
          if (options.deliver) {
            (void)options.deliver(base, owner, shell_id);
          } else {
            (void)deliver_shell_spool(base, owner, shell_id, options.delivery);
          }
        }
      }
    }
    const std::uint64_t timeout = shell && shell->close_timeout_ms ? *shell->close_timeout_ms : 0;
    const auto deadline = saturated_deadline(now(), timeout);
    while (now() < deadline && alive()) sleep(BREAK_POLL);
  }

  // 6-7. The kills run whatever came before.
  (void)kill_shell_process(dir, seen);
  stop_waker(dir, seen);

  // 8. Give the shell's process up to 2 s to disappear.
  if (seen) {
    for (int i = 0; i < BREAK_EXIT_PROBES; ++i) {
      if (!alive()) break;
      sleep(BREAK_POLL);
    }
  }

  // 9. The live link's files.
  std::error_code ec;
  fs::remove(pid_file, ec);
  fs::remove(platform::start_record_path(pid_file), ec);
  fs::remove(dir / LINK_TOKEN_FILE, ec);

  // 10-11. The clears; neither hub needs to be there.
  auto drive = options.drive_endpoint ? std::optional<std::string>(*options.drive_endpoint) : [] {
    auto n = drive_endpoint_name();
    return n ? std::optional<std::string>(*n) : std::nullopt;
  }();
  if (drive) (void)send_drive_clear(*drive, owner, shell_id);
  auto tunnel =
      options.tunnel_endpoint ? std::optional<std::string>(*options.tunnel_endpoint) : [] {
        auto n = tunnel_endpoint_name();
        return n ? std::optional<std::string>(*n) : std::nullopt;
      }();
  if (tunnel) (void)send_tunnel_clear(*tunnel, owner, shell_id);

  // 12. The record.
  if (shell && shell->ephemeral) {
    // Exactly this shell's directory: an alias never leads the teardown to another shell.
    auto removed = store::remove_shell_dir(base, owner, shell_id);
    if (!removed) return std::unexpected("ephemeral teardown: " + removed.error().message());
    return false;
  }
  auto info = store::read_shell_info(dir);
  if (!info) return std::unexpected(std::string(shell_id) + ": shell record unreadable at close");
  info->status = "offline";
  if (auto w = store::write_shell_info(dir, *info); !w)
    return std::unexpected("flip offline: " + w.error().message());
  return true;
}

}  // namespace qor::daemon
