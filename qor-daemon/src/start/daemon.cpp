// Starting the daemon for a client: the liveness check over the seed pipe, the detached command
// line, the launch ladder and its rungs, and the wait until the started daemon answers.

#include "qor/daemon/start/daemon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/ipc/utf16.hpp"
#include "qor/daemon/start/deelevate.hpp"
#include "qor/daemon/start/seedmap.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/platform/text.hpp"
#include "qor/proto/base64.hpp"

namespace qor::daemon {
using platform::IoError;
using platform::IoKind;
using platform::IoResult;

namespace {

IoError other(std::string text) {
  return IoError::make(IoKind::Other, std::move(text));
}

// Decodes as UTF-8, replacing what is not.
std::string lossy_utf8(std::string_view bytes) {
  return utf16_to_utf8(utf8_to_utf16(bytes));
}

std::string trimmed_stderr(const platform::ProgramRun& run) {
  return std::string(platform::trim_blanks(lossy_utf8(run.err)));
}

// A run without an exit code counts as a failure.
bool succeeded(const platform::ProgramRun& run) {
  return run.exit_code && *run.exit_code == 0;
}

// Best effort: the marker is for whoever asked for it, never a reason to fail a launch.
void write_marker(const std::string& path, std::string_view name) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = name.data();
  std::size_t left = name.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// ---- Start client.

IoResult<void> NoServiceControl::start() {
  return platform::io_fail(
      other("no controllable service on Windows (the logon task is boot-only)"));
}

// Both operations fail with the same message, so this one reuses the error from start().
IoResult<void> NoServiceControl::stop() {
  return start();
}

// Only the exit status of the query matters: its output is discarded, and a failed run or nonzero
// exit means there is no note to show.
std::optional<std::string> NoServiceControl::autostart_note() {
  auto run =
      platform::run_program("schtasks", {"/Query", "/TN", "qor-core daemon"},
                            platform::Stdio::Inherit, platform::Stdio::Null, platform::Stdio::Null);
  if (!run || !succeeded(*run)) return std::nullopt;
  return "at-logon task 'qor-core daemon' registered (auto-starts at logon)";
}

bool daemon_alive() {
  return daemon_alive_within(PROBE_TIMEOUT);
}

// Without an endpoint name there is nothing to ping, so that case reports not alive instead of an
// error.
bool daemon_alive_within(std::chrono::milliseconds timeout) {
  auto name = seed_endpoint_name();
  if (!name) return false;
  return ping_seed_within(*name, timeout).has_value();
}

StartPlan plan_daemon_start(bool alive, bool service_available) {
  if (alive) return StartPlan::AlreadyUp;
  return service_available ? StartPlan::StartService : StartPlan::LaunchManual;
}

std::unique_ptr<ServiceControl> service_control() {
  return std::make_unique<NoServiceControl>();
}

// Binds the real probe, service, launcher and sleep. The _with functions reach the system only
// through this table, so a caller can hand them replacements.
DaemonStartOps system_daemon_start_ops() {
  DaemonStartOps ops;
  ops.alive = [] { return daemon_alive(); };
  ops.alive_within = [](std::chrono::milliseconds t) { return daemon_alive_within(t); };
  ops.service = [] { return service_control(); };
  ops.launch = [] { return launch_daemon_detached(); };
  ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return ops;
}

IoResult<void> ensure_daemon() {
  return ensure_daemon_with(system_daemon_start_ops());
}

// Probes once, starts the daemon by service or launch, then waits for it to answer. A daemon that
// is already up returns at once, without a launch or a wait.
IoResult<void> ensure_daemon_with(const DaemonStartOps& ops) {
  if (ops.alive()) return {};
  auto service = ops.service();
  // The alive case has returned above, so false is passed here and only the two starting plans can
  // come back.
  switch (plan_daemon_start(false, service->is_available())) {
    case StartPlan::AlreadyUp:
      return {};
    case StartPlan::StartService:
      // A service that fails to start is not final. Its error goes to the diagnostic, and the
      // caller sees an error only if the manual launch or the wait fails too.
      if (auto started = service->start(); !started) {
        platform::diag("DAEMON_SERVICE_START_FALLBACK",
                       fmt::format("{} — starting a manual daemon", started.error().message()));
        if (auto launched = ops.launch(); !launched) return launched;
      }
      break;
    case StartPlan::LaunchManual:
      if (auto launched = ops.launch(); !launched) return launched;
      break;
  }
  // A successful start only says that the request was accepted. The daemon counts as up when it
  // answers a probe.
  return wait_for_daemon_with(ops);
}

IoResult<void> launch_daemon_detached() {
  auto exe = platform::current_exe();
  if (!exe) return platform::io_fail(std::move(exe.error()));
  return launch_daemon_detached_from(lossy_utf8(exe->string()));
}

// Tries to start the daemon as the unelevated user first. Started ends the work, Failed is
// returned as an error, and only NotApplicable goes on to the launch ladder.
IoResult<void> launch_daemon_detached_from(const std::string& exe) {
  const auto& args = DAEMON_LAUNCH_ARGS;
  DeelevatedSpawn d = spawn_deelevated(exe, args);
  switch (d.kind) {
    case DeelevatedSpawn::Kind::Failed:
      // Falling through to the ladder here would start the daemon with the client's elevated
      // rights, so the failure is returned instead.
      return platform::io_fail(other(fmt::format(
          "DEELEVATE_FAIL: {} — refusing to start an ELEVATED daemon (it would deny unelevated "
          "clients); run qor from an unelevated shell",
          d.error ? d.error->message() : std::string())));
    case DeelevatedSpawn::Kind::Started:
      return {};
    case DeelevatedSpawn::Kind::NotApplicable:
      break;
  }
  // An elevated client gets here only when there was no unelevated identity to drop to. The launch
  // still goes ahead, with a diagnostic.
  if (is_elevated()) {
    platform::diag("ELEVATED_DAEMON", ELEVATED_DAEMON_TEXT);
  }
  auto pid = launch_via_ladder(exe, args);
  if (!pid) return platform::io_fail(std::move(pid.error()));
  return {};
}

IoResult<void> wait_for_daemon() {
  return wait_for_daemon_with(system_daemon_start_ops());
}

IoResult<void> wait_for_daemon_with(const DaemonStartOps& ops) {
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + START_WINDOW;
  // The sleeps count, so the window holds at most 200 probes; the clock ends it too, so slow
  // probes cannot stretch it.
  for (std::chrono::milliseconds waited{0}; waited < START_WINDOW; waited += PROBE_INTERVAL) {
    // Rounding up keeps a remainder below one millisecond usable: 0.4 ms left gives a 1 ms probe,
    // where truncation would give 0 and end the loop early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now());
    if (left.count() <= 0) break;
    // alive_within may be left unset in the table. The plain probe then stands in, and the
    // remaining time does not limit it.
    if (ops.alive_within ? ops.alive_within(std::min(left, PROBE_TIMEOUT)) : ops.alive()) return {};
    // Skips the sleep when the probe itself has used up the window.
    if (clock::now() >= end) break;
    ops.sleep(PROBE_INTERVAL);
  }
  return platform::io_fail(
      IoError::make(IoKind::TimedOut, "daemon did not come up within the start window"));
}

// ---- Launch ladder.

std::string_view rung_marker_name(LaunchRung r) {
  switch (r) {
    case LaunchRung::Wmi:
      return "WMI";
    case LaunchRung::Schtasks:
      return "SCHTASKS";
    case LaunchRung::Breakaway:
      return "BREAKAWAY";
    case LaunchRung::InJob:
      return "IN_JOB";
  }
  return "";
}

// Matches the exact lower-case words only. An unset variable or another spelling, such as "WMI",
// gives nullopt and so the default ladder.
std::optional<LaunchRung> forced_rung(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (*value == "wmi") return LaunchRung::Wmi;
  if (*value == "schtasks") return LaunchRung::Schtasks;
  if (*value == "breakaway") return LaunchRung::Breakaway;
  if (*value == "injob") return LaunchRung::InJob;
  return std::nullopt;
}

// Order matters because the first rung that succeeds wins. WMI and the task scheduler have a
// system service create the process, while the last two spawn it directly. InJob comes last
// because its daemon may end with the terminal.
Ladder default_ladder() {
  return {LaunchRung::Wmi, LaunchRung::Schtasks, LaunchRung::Breakaway, LaunchRung::InJob};
}

Ladder choose_ladder(const std::optional<std::string>& forced) {
  // A forced rung fills all four slots, so a failing one is tried four times and no other rung
  // takes over.
  if (auto r = forced_rung(forced)) return {*r, *r, *r, *r};
  return default_ladder();
}

IoResult<std::uint32_t> launch_via_ladder(const std::string& program,
                                          const std::vector<std::string>& args) {
  return launch_via_ladder_with(run_rung, program, args);
}

// Picks the ladder, runs it, then reports the winning rung through a diagnostic and, if asked for,
// a marker file. The returned pid may be 0, since the schtasks rung cannot learn it.
IoResult<std::uint32_t> launch_via_ladder_with(const RungFn& run, const std::string& program,
                                               const std::vector<std::string>& args) {
  const Ladder ladder = choose_ladder(platform::env_var("QOR_FORCE_LAUNCH_RUNG"));
  auto started = run_ladder(ladder, run, program, args);
  if (!started) return platform::io_fail(std::move(started.error()));
  const auto [rung, pid] = *started;
  platform::diag(fmt::format("DAEMON_LAUNCH_VIA_{}", rung_marker_name(rung)),
                 fmt::format("pid {}", pid));
  if (auto marker = platform::env_var("QOR_LAUNCH_RUNG_MARKER")) {
    write_marker(*marker, rung_marker_name(rung));
  }
  if (rung == LaunchRung::InJob) {
    platform::diag("DETACH_IN_JOB",
                   "daemon launched IN the terminal's Job Object (may be reaped if the launching "
                   "terminal/tab closes)");
  }
  return pid;
}

// Stops at the first rung that succeeds. Errors of earlier rungs are overwritten, so a total
// failure reports only the last one.
IoResult<std::pair<LaunchRung, std::uint32_t>> run_ladder(const Ladder& ladder, const RungFn& run,
                                                          const std::string& program,
                                                          const std::vector<std::string>& args) {
  std::optional<IoError> last;
  for (LaunchRung rung : ladder) {
    auto pid = run(program, args, rung);
    if (pid) return std::pair{rung, *pid};
    last = std::move(pid.error());
  }
  // Each failed rung sets last, so it holds a value here as long as the ladder has at least one
  // rung.
  return platform::io_fail(std::move(*last));
}

IoResult<std::uint32_t> run_rung(const std::string& program, const std::vector<std::string>& args,
                                 LaunchRung rung) {
  switch (rung) {
    case LaunchRung::Wmi:
      return launch_via_wmi(program, args);
    case LaunchRung::Schtasks:
      return launch_via_schtasks(program, args);
    case LaunchRung::Breakaway:
      return spawn_detached(program, args, true);
    case LaunchRung::InJob:
      return spawn_detached(program, args, false);
  }
  return platform::io_fail(other("unknown launch rung"));
}

void append_quoted_arg(std::string& line, std::string_view arg) {
  // An argument without blanks, tabs or quotes is passed as it is. An empty one must still be
  // quoted, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    line.append(arg);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes before a quote are doubled and one more escapes the quote itself: one
      // backslash and a quote become three backslashes and a quote.
      line.append(2 * backslashes + 1, '\\');
      line.push_back('"');
      backslashes = 0;
    } else {
      // These backslashes turned out not to precede a quote, so they are written unchanged.
      line.append(backslashes, '\\');
      line.push_back(c);
      backslashes = 0;
    }
  }
  // Trailing backslashes are doubled because the closing quote follows them; a single one would
  // escape it and leave the argument open.
  line.append(2 * backslashes, '\\');
  line.push_back('"');
}

std::string quoted_command_line(const std::string& program, const std::vector<std::string>& args) {
  std::string line;
  append_quoted_arg(line, program);
  for (const auto& a : args) {
    line.push_back(' ');
    append_quoted_arg(line, a);
  }
  return line;
}

// The listed characters have a meaning to cmd.exe: a quote would end the quoted set argument, a
// percent sign can start an expansion, and the others chain, redirect or escape. A variable whose
// name or value contains one is left out of the wrapper.
bool wrapper_can_carry(std::string_view name, std::string_view value) {
  constexpr std::string_view unsafe = "\"&|<>^%";
  return is_valid_utf8(name) && is_valid_utf8(value) &&
         name.find_first_of(unsafe) == std::string_view::npos &&
         value.find_first_of(unsafe) == std::string_view::npos;
}

std::string detached_command_line_from(const EnvList& env, const std::string& program,
                                       const std::vector<std::string>& args) {
  std::string line = "cmd.exe /c ";
  for (const auto& [name, value] : env) {
    if (!name.starts_with("QOR_") || !wrapper_can_carry(name, value)) continue;
    line.append("set \"").append(name).append("=").append(value).append("\" & ");
  }
  // The empty quotes are the window title. Without them, start would take a quoted program path as
  // the title.
  line.append("start \"\" /b ");
  line.append(quoted_command_line(program, args));
  return line;
}

std::string detached_command_line(const std::string& program,
                                  const std::vector<std::string>& args) {
  EnvList env;
  for (const std::string& entry : platform::environment_entries()) {
    // Splits at the first equals sign, so a value may contain more of them. An entry that begins
    // with one gets an empty name, which the QOR_ filter then drops.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return detached_command_line_from(env, program, args);
}

// The command line lands inside a single-quoted PowerShell string, so its single quotes must
// already be doubled. Doubled braces are how fmt writes a literal brace. The script prints the
// return value and the process id, which wmi_launch_result parses.
std::string wmi_launch_script(std::string_view escaped_command_line) {
  return fmt::format(
      "$ProgressPreference='SilentlyContinue'; "
      "$si = New-CimInstance -ClassName Win32_ProcessStartup -ClientOnly -Property "
      "@{{CreateFlags=[uint32]8; ShowWindow=[uint16]0}}; "
      "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
      "@{{CommandLine='{}'; ProcessStartupInformation=$si}}; "
      "Write-Output \"$($r.ReturnValue) $($r.ProcessId)\"",
      escaped_command_line);
}

// PowerShell's -EncodedCommand takes base64 over UTF-16LE text, which spares the script another
// round of command-line quoting.
std::string encode_powershell_command(std::string_view script) {
  return proto::encode_b64(utf16le_bytes(utf8_to_utf16(script)));
}

std::vector<std::string> wmi_powershell_args(const std::string& program,
                                             const std::vector<std::string>& args) {
  std::string escaped;
  for (char c : detached_command_line(program, args)) {
    escaped.push_back(c);
    // Doubling is PowerShell's escape inside single quotes: it's becomes it''s.
    if (c == '\'') escaped.push_back('\'');
  }
  return {"-NoProfile", "-NonInteractive", "-EncodedCommand",
          encode_powershell_command(wmi_launch_script(escaped))};
}

// Expects output such as "0 4242", a return value and then a pid. A failed exit, an unreadable
// return value, a nonzero one and a missing pid each give their own error.
IoResult<std::uint32_t> wmi_launch_result(const platform::ProgramRun& run) {
  if (!succeeded(run)) {
    const std::string code = run.exit_code ? fmt::format("Some({})", *run.exit_code) : "None";
    return platform::io_fail(
        other(fmt::format("WMI launch: powershell exited {}: {}", code, trimmed_stderr(run))));
  }
  const std::string out = lossy_utf8(run.out);
  std::vector<std::string_view> tokens;
  std::string_view rest = out;
  constexpr std::string_view ws = " \t\r\n\v\f";
  while (!rest.empty()) {
    auto b = rest.find_first_not_of(ws);
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    auto e = rest.find_first_of(ws);
    // When no blank follows, e is npos and substr takes the whole remainder as the last token.
    tokens.push_back(rest.substr(0, e));
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  // from_chars does not accept a leading plus sign, so it is removed first. The whole token must
  // be consumed and fit the target type, so "12x" fails, and so does 4294967296 for the 32-bit
  // pid.
  auto parse = [](std::string_view t, auto& v) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  std::int64_t ret = 0;
  if (tokens.empty() || !parse(tokens[0], ret)) {
    return platform::io_fail(other(fmt::format("WMI launch: unparseable result {}", out)));
  }
  std::uint32_t pid = 0;
  // A bad pid is not reported yet, because a failed Create may print none. For "9" alone, the
  // error below then names ReturnValue=9 instead of a missing pid.
  if (tokens.size() < 2 || !parse(tokens[1], pid)) pid = 0;
  if (ret != 0) {
    return platform::io_fail(
        other(fmt::format("WMI launch: Win32_Process.Create ReturnValue={}", ret)));
  }
  if (pid == 0)
    return platform::io_fail(other("WMI launch: ReturnValue=0 but no ProcessId parsed"));
  return pid;
}

IoResult<std::uint32_t> launch_via_wmi(const std::string& program,
                                       const std::vector<std::string>& args) {
  auto run = platform::run_program(std::string(POWERSHELL_PATH), wmi_powershell_args(program, args),
                                   platform::Stdio::Null, platform::Stdio::Capture,
                                   platform::Stdio::Capture);
  if (!run) return platform::io_fail(std::move(run.error()));
  return wmi_launch_result(*run);
}

IoResult<platform::ProgramRun> run_schtasks(const std::vector<std::string>& args) {
  return platform::run_program("schtasks", args, platform::Stdio::Null, platform::Stdio::Capture,
                               platform::Stdio::Capture);
}

IoResult<std::uint32_t> launch_via_schtasks(const std::string& program,
                                            const std::vector<std::string>& args) {
  return launch_via_schtasks_with(run_schtasks, program, args);
}

// Registers a one-time task, runs it at once and deletes it again. Success means that the
// scheduler accepted the run, and the returned pid is 0.
IoResult<std::uint32_t> launch_via_schtasks_with(const SchtasksFn& run, const std::string& program,
                                                 const std::vector<std::string>& args) {
  const std::string wrapper = detached_command_line(program, args);
  // The client's pid keeps the tasks of clients running at the same time apart, and /f replaces a
  // leftover task of the same name.
  const std::string task = fmt::format("qor-daemon-launch-{}", ::getpid());
  auto created = run({"/create", "/f", "/sc", "once", "/tn", task, "/tr", wrapper, "/st", "23:59"});
  if (!created) return platform::io_fail(std::move(created.error()));
  if (!succeeded(*created)) {
    return platform::io_fail(
        other(fmt::format("schtasks /create failed: {}", trimmed_stderr(*created))));
  }
  // The result is kept but not examined until the task has been deleted, so a failed run does not
  // leave the task registered.
  auto ran = run({"/run", "/tn", task});
  (void)run({"/delete", "/f", "/tn", task});
  if (!ran) return platform::io_fail(std::move(ran.error()));
  if (!succeeded(*ran)) {
    return platform::io_fail(other(fmt::format("schtasks /run failed: {}", trimmed_stderr(*ran))));
  }
  // The scheduler does not tell which process it started.
  return 0u;
}

// The flag selects how far the child is detached: a new session for the breakaway rung, only a new
// process group for the in-job rung.
IoResult<std::uint32_t> spawn_detached(const std::string& program,
                                       const std::vector<std::string>& args, bool breakaway) {
  platform::DetachedStart start;
  start.program = program;
  start.args = args;
  start.mode = breakaway ? platform::DetachMode::NewSession : platform::DetachMode::NewGroup;
  auto pid = platform::spawn_detached(start);
  if (!pid) return platform::io_fail(std::move(pid.error()));
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace qor::daemon
