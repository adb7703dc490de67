// The client side of daemon start: is a daemon answering for this home, and if not, launch one
// detached ("daemon", "run", "--detached" on the running executable) and wait for it. A
// launch goes de-elevated when the caller is elevated, else through the launch ladder: ordered
// ways (rungs) of starting a detached process, tried until one starts it.
//
// The WMI and scheduled-task rungs build the exact command lines of the target system; here
// their programs are absent, so they fail as missing programs do and the ladder moves on. The
// break-away rung is a start in a session of its own, the in-job rung one in a new process
// group of the caller's session.

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/platform/io_error.hpp"
#include "qor/platform/launch.hpp"

namespace qor::daemon {

// ---- Start client.

enum class StartPlan { AlreadyUp, StartService, LaunchManual };

// A controllable service that can start the daemon.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  virtual bool is_available() = 0;
  virtual bool is_enabled() = 0;
  virtual platform::IoResult<void> start() = 0;
  virtual platform::IoResult<void> stop() = 0;
  virtual std::string_view start_mode() = 0;
  virtual std::optional<std::string> autostart_note() = 0;
};

// There is no service to control here: every start is a manual launch.
class NoServiceControl final : public ServiceControl {
 public:
  bool is_available() override { return false; }
  bool is_enabled() override { return false; }
  platform::IoResult<void> start() override;
  platform::IoResult<void> stop() override;
  std::string_view start_mode() override { return "manual"; }
  // Asks the scheduler whether the at-logon task "qor-core daemon" exists.
  std::optional<std::string> autostart_note() override;
};

inline constexpr std::chrono::milliseconds PROBE_INTERVAL{25};
inline constexpr std::chrono::milliseconds START_WINDOW{5000};
inline const std::vector<std::string> DAEMON_LAUNCH_ARGS{"daemon", "run", "--detached"};
// What an elevated caller with nobody to drop to is told: the daemon it starts runs as root, for
// root's home and runtime directory, and how to start the user's own instead.
inline constexpr std::string_view ELEVATED_DAEMON_TEXT =
    "no unelevated identity to drop to — daemon inherits the elevated token (root outside sudo: "
    "the daemon runs as root, with root's home and runtime directory, out of reach of other "
    "users' clients); to avoid it, run qor as your own user, or start that user's daemon first "
    "with `sudo -u USER qor daemon run`";

// The longest one probe may take; the wait gives each probe at most this and never more than
// the time left of the start window.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{1000};

bool daemon_alive();
// The same probe, given up after `timeout`.
bool daemon_alive_within(std::chrono::milliseconds timeout);
StartPlan plan_daemon_start(bool alive, bool service_available);
std::unique_ptr<ServiceControl> service_control();

// The steps of ensure_daemon, replaceable in tests.
struct DaemonStartOps {
  std::function<bool()> alive;
  // The probe with a bound; when set, the wait uses it in place of `alive`.
  std::function<bool(std::chrono::milliseconds)> alive_within;
  std::function<std::unique_ptr<ServiceControl>()> service;
  std::function<platform::IoResult<void>()> launch;
  std::function<void(std::chrono::milliseconds)> sleep;
};
DaemonStartOps system_daemon_start_ops();

platform::IoResult<void> ensure_daemon();
platform::IoResult<void> ensure_daemon_with(const DaemonStartOps& ops);

// Starts the running executable detached with DAEMON_LAUNCH_ARGS.
platform::IoResult<void> launch_daemon_detached();
// The same for a given executable.
platform::IoResult<void> launch_daemon_detached_from(const std::string& exe);

// Probes every 25 ms until the daemon answers; "daemon did not come up within the start window"
// (IoKind::TimedOut) after 200 probes, or sooner once the window has passed on the clock: each
// probe is bounded by the time left, so a daemon that accepts and never answers cannot stretch
// the wait.
platform::IoResult<void> wait_for_daemon();
platform::IoResult<void> wait_for_daemon_with(const DaemonStartOps& ops);

// ---- Launch ladder.

enum class LaunchRung { Wmi, Schtasks, Breakaway, InJob };
using Ladder = std::array<LaunchRung, 4>;

// "WMI", "SCHTASKS", "BREAKAWAY", "IN_JOB".
std::string_view rung_marker_name(LaunchRung r);
// The rung that QOR_FORCE_LAUNCH_RUNG names exactly ("wmi", "schtasks", "breakaway", "injob").
std::optional<LaunchRung> forced_rung(const std::optional<std::string>& value);
// The forced rung four times, else the default ladder.
Ladder choose_ladder(const std::optional<std::string>& forced);
Ladder default_ladder();

using RungFn = std::function<platform::IoResult<std::uint32_t>(
    const std::string& program, const std::vector<std::string>& args, LaunchRung rung)>;

platform::IoResult<std::uint32_t> launch_via_ladder(const std::string& program,
                                                    const std::vector<std::string>& args);
platform::IoResult<std::uint32_t> launch_via_ladder_with(const RungFn& run,
                                                         const std::string& program,
                                                         const std::vector<std::string>& args);
platform::IoResult<std::pair<LaunchRung, std::uint32_t>> run_ladder(
    const Ladder& ladder, const RungFn& run, const std::string& program,
    const std::vector<std::string>& args);
platform::IoResult<std::uint32_t> run_rung(const std::string& program,
                                           const std::vector<std::string>& args, LaunchRung rung);

// Appends one argument under the command-line quoting rule of the target system.
void append_quoted_arg(std::string& line, std::string_view arg);
// The program and its arguments, each quoted, separated by single spaces.
std::string quoted_command_line(const std::string& program, const std::vector<std::string>& args);

using EnvList = std::vector<std::pair<std::string, std::string>>;
// Whether a QOR_ variable may be re-created by the command interpreter's wrapper: valid UTF-8,
// and nothing that ends the quoting or that the interpreter acts on ('"', '&', '|', '<', '>',
// '^', '%'), so a value can never run as a command.
bool wrapper_can_carry(std::string_view name, std::string_view value);
// `cmd.exe /c set "QOR_X=v" & ... start "" /b <command line>`, from the given environment.
std::string detached_command_line_from(const EnvList& env, const std::string& program,
                                       const std::vector<std::string>& args);
std::string detached_command_line(const std::string& program, const std::vector<std::string>& args);

inline constexpr std::string_view POWERSHELL_PATH =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

// The script that asks WMI to create the process; `escaped` has its single quotes doubled.
std::string wmi_launch_script(std::string_view escaped_command_line);
// The script as -EncodedCommand takes it: UTF-16LE bytes in standard base64.
std::string encode_powershell_command(std::string_view script);
// The arguments of the PowerShell run for the wrapper of program and args.
std::vector<std::string> wmi_powershell_args(const std::string& program,
                                             const std::vector<std::string>& args);
// The pid that a finished PowerShell run reports, or the rung's error.
platform::IoResult<std::uint32_t> wmi_launch_result(const platform::ProgramRun& run);
platform::IoResult<std::uint32_t> launch_via_wmi(const std::string& program,
                                                 const std::vector<std::string>& args);

using SchtasksFn =
    std::function<platform::IoResult<platform::ProgramRun>(const std::vector<std::string>&)>;
platform::IoResult<platform::ProgramRun> run_schtasks(const std::vector<std::string>& args);
platform::IoResult<std::uint32_t> launch_via_schtasks(const std::string& program,
                                                      const std::vector<std::string>& args);
platform::IoResult<std::uint32_t> launch_via_schtasks_with(const SchtasksFn& run,
                                                           const std::string& program,
                                                           const std::vector<std::string>& args);

// A detached start: a session of its own with break-away, a new group in ours without.
platform::IoResult<std::uint32_t> spawn_detached(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 bool breakaway);

}  // namespace qor::daemon
