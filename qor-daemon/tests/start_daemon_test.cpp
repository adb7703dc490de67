/*
 * Checks how the daemon is started, mostly against fakes, so that no test here has to bring up a
 * real daemon. The first half pins the text handed to other programs: quoted arguments, the
 * cmd.exe wrapper, the PowerShell script and the schtasks calls. The middle runs the ladder of
 * launch rungs against a table of answers, and the rest drives ensure_daemon_with through recorded
 * callbacks that count probes, sleeps, service starts and launches. Environment variables and
 * captured diagnostics are shared by the whole process, so tests set them through scoped guards,
 * declared before the call they are to affect.
 */
#include "qor/daemon/start/daemon.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/ipc/utf16.hpp"
#include "qor/daemon/start/seedmap.hpp"
#include "qor/platform/diag.hpp"
#include "qor/platform/env.hpp"
#include "qor/proto/base64.hpp"
#include "qor/testing/capture.hpp"
#include "qor/testing/mute_server.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon {
namespace {

using platform::IoError;
using platform::IoKind;
using platform::IoResult;
using platform::ProgramRun;
using qor::testing::DiagLines;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;

// Unsets every QOR_ variable for one scope, so that wrappers built from our environment are
// known exactly.
class NoQorEnv {
 public:
  NoQorEnv() {
    for (const std::string& entry : platform::environment_entries()) {
      // An entry without '=' makes find return npos, and substr then takes the whole entry as the
      // name.
      const std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("QOR_"))
        guards_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  // One guard for each variable found, held until this object goes. They sit behind pointers so
  // that growing the vector moves only the pointers and leaves the guards where they are.
  std::vector<std::unique_ptr<ScopedEnv>> guards_;
};

TEST(QuotingRule, arguments_are_quoted_only_when_they_must_be) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\plain\\path", "C:\\plain\\path"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"x\\\\\"y", "\"x\\\\\\\\\\\"y\""},  // two backslashes and a quote: five and the quote
      {"a\\b c", "\"a\\b c\""},
      {"trail\\ ", "\"trail\\ \""},
  };
  for (const auto& k : cases) {
    std::string line = "pre ";
    // The line starts out non-empty to show that the function appends: it keeps what is there and
    // puts no separator of its own in front.
    append_quoted_arg(line, k.arg);
    EXPECT_EQ(line, "pre " + k.quoted) << k.arg;
  }
  // The program path goes through the same rule as the arguments, and single spaces join the
  // parts.
  EXPECT_EQ(quoted_command_line("C:\\Program Files\\q.exe", {"daemon", "", "a b"}),
            "\"C:\\Program Files\\q.exe\" daemon \"\" \"a b\"");
}

// A variable that fails the check is left out whole, neither escaped nor cut, and its neighbours
// still go through: of QOR_Q and QOR_OK only the second is set. The prefix match is
// case-sensitive. In the expected tail, the empty pair of quotes after start is the window title;
// without it, start would take the quoted program path for the title.
TEST(CommandWrapper, carries_only_plain_qor_variables) {
  const std::string tail = "start \"\" /b \"C:\\Program Files\\q.exe\" daemon run --detached";
  struct Case {
    const char* what;
    EnvList env;
    std::string sets;
  } cases[] = {
      {"none", {}, ""},
      {"in environment order",
       {{"QOR_B", "2"}, {"PATH", "/bin"}, {"QOR_A", "C:\\h x"}},
       "set \"QOR_B=2\" & set \"QOR_A=C:\\h x\" & "},
      {"lower-case name", {{"qor_home", "D:\\x"}, {"Qor_X", "1"}}, ""},
      {"double quote", {{"QOR_Q", "a\"b"}, {"QOR_OK", "y"}}, "set \"QOR_OK=y\" & "},
      {"ampersand", {{"QOR_X", "a & calc"}}, ""},
      {"pipe", {{"QOR_X", "a|b"}}, ""},
      {"redirections", {{"QOR_X", "<in"}, {"QOR_Y", "out>"}}, ""},
      {"caret", {{"QOR_X", "^"}}, ""},
      {"percent expansion", {{"QOR_X", "%PATH%"}}, ""},
      {"metacharacter in the name", {{"QOR_A&B", "1"}}, ""},
      {"not UTF-8", {{"QOR_X", "\xff"}}, ""},
      {"empty value", {{"QOR_E", ""}}, "set \"QOR_E=\" & "},
      {"single quote stays", {{"QOR_S", "it's"}}, "set \"QOR_S=it's\" & "},
  };
  for (const auto& k : cases) {
    // The environment comes in as a list here, so the variables of the test process play no part
    // and no guard is needed.
    EXPECT_EQ(detached_command_line_from(k.env, "C:\\Program Files\\q.exe",
                                         {"daemon", "run", "--detached"}),
              "cmd.exe /c " + k.sets + tail)
        << k.what;
  }
}

// The adjacent literals form one line of script. The command line sits inside a single-quoted
// PowerShell string, hence the doubled quote in "it''s". The last statement prints the return
// value and the process id separated by a space, which is the form wmi_launch_result takes apart.
const char* const EXPECTED_SCRIPT =
    "$ProgressPreference='SilentlyContinue'; $si = New-CimInstance -ClassName "
    "Win32_ProcessStartup -ClientOnly -Property @{CreateFlags=[uint32]8; ShowWindow=[uint16]0}; "
    "$r = Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
    "@{CommandLine='cmd.exe /c set \"QOR_HOME=C:\\h\" & start \"\" /b \"C:\\it''s "
    "dir\\q.exe\" daemon run --detached'; ProcessStartupInformation=$si}; Write-Output "
    "\"$($r.ReturnValue) $($r.ProcessId)\"";

// The same script as UTF-16 code units, low byte first, in base64. Any change to EXPECTED_SCRIPT,
// even one space, has to be made here too, since the test below compares both.
const char* const EXPECTED_ENCODED =
    "JABQAHIAbwBnAHIAZQBzAHMAUAByAGUAZgBlAHIAZQBuAGMAZQA9ACcAUwBpAGwAZQBuAHQAbAB5AEMAbwBuAHQAaQBuAH"
    "UAZQAnADsAIAAkAHMAaQAgAD0AIABOAGUAdwAtAEMAaQBtAEkAbgBzAHQAYQBuAGMAZQAgAC0AQwBsAGEAcwBzAE4AYQBt"
    "AGUAIABXAGkAbgAzADIAXwBQAHIAbwBjAGUAcwBzAFMAdABhAHIAdAB1AHAAIAAtAEMAbABpAGUAbgB0AE8AbgBsAHkAIA"
    "AtAFAAcgBvAHAAZQByAHQAeQAgAEAAewBDAHIAZQBhAHQAZQBGAGwAYQBnAHMAPQBbAHUAaQBuAHQAMwAyAF0AOAA7ACAA"
    "UwBoAG8AdwBXAGkAbgBkAG8AdwA9AFsAdQBpAG4AdAAxADYAXQAwAH0AOwAgACQAcgAgAD0AIABJAG4AdgBvAGsAZQAtAE"
    "MAaQBtAE0AZQB0AGgAbwBkACAALQBDAGwAYQBzAHMATgBhAG0AZQAgAFcAaQBuADMAMgBfAFAAcgBvAGMAZQBzAHMAIAAt"
    "AE0AZQB0AGgAbwBkAE4AYQBtAGUAIABDAHIAZQBhAHQAZQAgAC0AQQByAGcAdQBtAGUAbgB0AHMAIABAAHsAQwBvAG0AbQ"
    "BhAG4AZABMAGkAbgBlAD0AJwBjAG0AZAAuAGUAeABlACAALwBjACAAcwBlAHQAIAAiAFEATwBSAF8ASABPAE0ARQA9AEMA"
    "OgBcAGgAIgAgACYAIABzAHQAYQByAHQAIAAiACIAIAAvAGIAIAAiAEMAOgBcAGkAdAAnACcAcwAgAGQAaQByAFwAcQAuAG"
    "UAeABlACIAIABkAGEAZQBtAG8AbgAgAHIAdQBuACAALQAtAGQAZQB0AGEAYwBoAGUAZAAnADsAIABQAHIAbwBjAGUAcwBz"
    "AFMAdABhAHIAdAB1AHAASQBuAGYAbwByAG0AYQB0AGkAbwBuAD0AJABzAGkAfQA7ACAAVwByAGkAdABlAC0ATwB1AHQAcA"
    "B1AHQAIAAiACQAKAAkAHIALgBSAGUAdAB1AHIAbgBWAGEAbAB1AGUAKQAgACQAKAAkAHIALgBQAHIAbwBjAGUAcwBzAEkA"
    "ZAApACIA";

TEST(WmiRung, script_and_its_encoding_are_exact) {
  // The order matters: the guard clears the QOR_ variables first, and then QOR_HOME is set. The
  // other way round, QOR_HOME would be unset again and the script would carry no set command.
  NoQorEnv clean;
  ScopedEnv home("QOR_HOME", "C:\\h");
  auto args = wmi_powershell_args("C:\\it's dir\\q.exe", {"daemon", "run", "--detached"});
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-NoProfile");
  EXPECT_EQ(args[1], "-NonInteractive");
  EXPECT_EQ(args[2], "-EncodedCommand");
  EXPECT_EQ(args[3], EXPECTED_ENCODED);
  // The single quote is doubled for the script and single again in what WMI is asked to run.
  auto bytes = proto::decode_b64(args[3]);
  ASSERT_TRUE(bytes);
  std::u16string units;
  // Joins each pair of bytes into one unit, the second byte being the high one. The bound i + 1
  // keeps the read inside the buffer should the byte count be odd.
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
    units.push_back(static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  }
  EXPECT_EQ(utf16_to_utf8(units), EXPECTED_SCRIPT);
  // Covers characters of two, three and four UTF-8 bytes. The last lies beyond U+FFFF and becomes
  // the surrogate pair D83D DE00, so the input gives four units, eight bytes, and twelve base64
  // characters including one of padding.
  EXPECT_EQ(encode_powershell_command("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), "6QCsID3YAN4=");
}

// The exit code is judged first: with code 1, the output "0 1" is ignored although it looks like a
// success. Next comes the first word, which must be the number 0, and then the second, which must
// fit 32 bits; 4294967296 is one too many and counts as no process id. Words after the second are
// ignored. Error output is quoted trimmed, with invalid UTF-8 replaced, whereas unparseable
// standard output is quoted as it came.
TEST(WmiRung, powershell_output_decides_the_outcome) {
  struct Case {
    std::optional<int> code;
    std::string out, err;
    std::optional<std::uint32_t> pid;
    std::string error;
  } cases[] = {
      {0, "0 4242\r\n", "", 4242, ""},
      {0, "  0\t17  trailing words", "", 17, ""},
      {0, "9 0\n", "", std::nullopt, "WMI launch: Win32_Process.Create ReturnValue=9"},
      {0, "-1 55", "", std::nullopt, "WMI launch: Win32_Process.Create ReturnValue=-1"},
      {0, "0\n", "", std::nullopt, "WMI launch: ReturnValue=0 but no ProcessId parsed"},
      {0, "0 x", "", std::nullopt, "WMI launch: ReturnValue=0 but no ProcessId parsed"},
      {0, "0 4294967296", "", std::nullopt, "WMI launch: ReturnValue=0 but no ProcessId parsed"},
      {0, "", "", std::nullopt, "WMI launch: unparseable result "},
      {0, " x 1\n", "", std::nullopt, "WMI launch: unparseable result  x 1\n"},
      {1, "0 1", "  access denied\r\n", std::nullopt,
       "WMI launch: powershell exited Some(1): access denied"},
      {std::nullopt, "", "bad \xff", std::nullopt,
       "WMI launch: powershell exited None: bad \xEF\xBF\xBD"},
  };
  for (const auto& k : cases) {
    ProgramRun run{k.code, 0, k.out, k.err};
    auto pid = wmi_launch_result(run);
    if (k.pid) {
      ASSERT_TRUE(pid) << k.out << ": " << pid.error().message();
      EXPECT_EQ(*pid, *k.pid);
    } else {
      ASSERT_FALSE(pid) << k.out;
      // A helper that ran and reported failure gives Other; the next test expects NotFound when
      // the helper itself cannot be found.
      EXPECT_EQ(pid.error().kind, IoKind::Other);
      EXPECT_EQ(pid.error().message(), k.error);
    }
  }
}

// The missing program is the helper each rung runs, not the target. The test therefore relies on a
// machine where neither helper can be found.
TEST(LaunchRungs, wmi_and_schtasks_fail_here_as_missing_programs) {
  auto wmi = launch_via_wmi("/bin/true", {});
  ASSERT_FALSE(wmi);
  EXPECT_EQ(wmi.error().kind, IoKind::NotFound);
  auto tasks = launch_via_schtasks("/bin/true", {});
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().kind, IoKind::NotFound);
}

TEST(SchtasksRung, creates_runs_and_deletes_a_one_shot_task) {
  NoQorEnv clean;
  // The process id in the task name keeps launches from different processes apart. The fake runner
  // is called within this process, so the id matches.
  const std::string task = fmt::format("qor-daemon-launch-{}", ::getpid());
  const std::string wrapper = "cmd.exe /c start \"\" /b C:\\q.exe daemon";
  struct Case {
    const char* what;
    int create_code, run_code;
    std::string error;  // empty: success with pid 0
    std::size_t calls;
  } cases[] = {
      {"all succeed", 0, 0, "", 3},
      {"create refused", 1, 0, "schtasks /create failed: denied", 1},
      {"run refused, task still deleted", 0, 2, "schtasks /run failed: denied", 3},
  };
  for (const auto& k : cases) {
    std::vector<std::vector<std::string>> calls;
    auto pid = launch_via_schtasks_with(
        [&](const std::vector<std::string>& args) -> IoResult<ProgramRun> {
          calls.push_back(args);
          // Only creating and running can be made to fail; the delete call gets code 0 in each
          // case.
          int code = args[0] == "/create" ? k.create_code : args[0] == "/run" ? k.run_code : 0;
          return ProgramRun{code, 0, "", code == 0 ? "" : " denied\n"};
        },
        "C:\\q.exe", {"daemon"});
    // Stops the test on a wrong count before the indexed reads below, which would otherwise run
    // past the end of the list.
    ASSERT_EQ(calls.size(), k.calls) << k.what;
    // A task of kind "once" must have a start time, but it is the /run call that starts it, not
    // the clock.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"/create", "/f", "/sc", "once", "/tn", task,
                                                  "/tr", wrapper, "/st", "23:59"}));
    // Three calls are expected whether or not /run succeeded, so a failed run leaves no task
    // behind. When /create is refused there is nothing to delete, and the first call is the last.
    if (k.calls == 3) {
      EXPECT_EQ(calls[1], (std::vector<std::string>{"/run", "/tn", task}));
      EXPECT_EQ(calls[2], (std::vector<std::string>{"/delete", "/f", "/tn", task}));
    }
    if (k.error.empty()) {
      ASSERT_TRUE(pid) << k.what;
      // The rung learns no process id, so 0 stands for "started, id unknown" and must not be read
      // as a failure.
      EXPECT_EQ(*pid, 0u);
    } else {
      ASSERT_FALSE(pid) << k.what;
      EXPECT_EQ(pid.error().message(), k.error);
    }
  }
}

// A ladder always has four places. Forcing a rung fills them all with that rung instead of
// shortening the ladder, so a forced rung gets four tries. A value that does not match exactly,
// the empty one included, is treated as if the variable were unset.
TEST(LaunchLadder, only_the_exact_lower_case_names_force_a_rung) {
  using R = LaunchRung;
  struct Case {
    std::optional<std::string> value;
    Ladder ladder;
  } cases[] = {
      {std::nullopt, {R::Wmi, R::Schtasks, R::Breakaway, R::InJob}},
      {"wmi", {R::Wmi, R::Wmi, R::Wmi, R::Wmi}},
      {"schtasks", {R::Schtasks, R::Schtasks, R::Schtasks, R::Schtasks}},
      {"breakaway", {R::Breakaway, R::Breakaway, R::Breakaway, R::Breakaway}},
      {"injob", {R::InJob, R::InJob, R::InJob, R::InJob}},
      {"WMI", default_ladder()},
      {" wmi", default_ladder()},
      {"injob ", default_ladder()},
      {"in_job", default_ladder()},
      {"", default_ladder()},
  };
  for (const auto& k : cases) EXPECT_EQ(choose_ladder(k.value), k.ladder) << k.value.value_or("-");
}

// A ladder whose rungs answer from a table, recording the order they were tried in.
struct FakeRungs {
  // A rung without an entry fails with NotFound and its own marker name as the message, so a test
  // can tell from the error which rung's failure was passed on.
  std::map<LaunchRung, IoResult<std::uint32_t>> answers;
  std::vector<LaunchRung> tried;
  // The returned function points back to this object, which must stay in place and outlive the
  // ladder call.
  RungFn fn() {
    return [this](const std::string&, const std::vector<std::string>&, LaunchRung r) {
      tried.push_back(r);
      auto it = answers.find(r);
      if (it == answers.end()) {
        // Named in full because the lambda's return type is deduced: both return statements must
        // yield exactly the same type.
        return IoResult<std::uint32_t>(
            platform::io_fail(IoError::make(IoKind::NotFound, std::string(rung_marker_name(r)))));
      }
      return it->second;
    };
  }
};

// The first rung has no answer and fails, the second answers 0, and the climb ends there with the
// later rungs untried. The failed rung leaves no diagnostic line; only the one that worked is
// reported, to the diagnostics and to the marker file.
TEST(LaunchLadder, reports_the_rung_that_started_the_process) {
  TempDir dir;
  const auto marker = dir / "marker";
  ScopedEnv marker_env("QOR_LAUNCH_RUNG_MARKER", marker.string());
  ScopedEnv force("QOR_FORCE_LAUNCH_RUNG", std::nullopt);
  DiagLines diag;
  FakeRungs rungs;
  rungs.answers.emplace(LaunchRung::Schtasks, 0u);
  auto pid = launch_via_ladder_with(rungs.fn(), "p", {});
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, 0u);
  EXPECT_EQ(rungs.tried, (std::vector<LaunchRung>{LaunchRung::Wmi, LaunchRung::Schtasks}));
  EXPECT_EQ(diag.lines, (std::vector<std::string>{"DAEMON_LAUNCH_VIA_SCHTASKS: pid 0"}));
  std::ifstream in(marker);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "SCHTASKS");
}

// On success the first try is enough, and the warning about the Job Object follows the usual line.
// On failure all four places of the forced ladder are used up, and nothing is announced.
TEST(LaunchLadder, forced_in_job_is_announced_and_retried_four_times) {
  ScopedEnv force("QOR_FORCE_LAUNCH_RUNG", "injob");
  ScopedEnv marker_env("QOR_LAUNCH_RUNG_MARKER", std::nullopt);
  {
    DiagLines diag;
    FakeRungs rungs;
    rungs.answers.emplace(LaunchRung::InJob, 77u);
    auto pid = launch_via_ladder_with(rungs.fn(), "p", {});
    ASSERT_TRUE(pid);
    EXPECT_EQ(*pid, 77u);
    ASSERT_EQ(diag.lines.size(), 2u);
    EXPECT_EQ(diag.lines[0], "DAEMON_LAUNCH_VIA_IN_JOB: pid 77");
    EXPECT_EQ(diag.lines[1],
              "DETACH_IN_JOB: daemon launched IN the terminal's Job Object (may be reaped if the "
              "launching terminal/tab closes)");
  }
  DiagLines diag;
  FakeRungs failing;
  auto pid = launch_via_ladder_with(failing.fn(), "p", {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "IN_JOB");
  EXPECT_EQ(failing.tried.size(), 4u);
  EXPECT_TRUE(diag.lines.empty());
}

// The marker's parent directory does not exist, so it cannot be written. That must not turn a
// launch that worked into a failure. When all rungs fail, the caller gets the error of the last
// one tried, which is the in-job rung in the default ladder.
TEST(LaunchLadder, the_last_failure_leaves_and_a_bad_marker_path_is_ignored) {
  ScopedEnv force("QOR_FORCE_LAUNCH_RUNG", std::nullopt);
  TempDir dir;
  const auto marker = dir / "missing" / "marker";
  ScopedEnv marker_env("QOR_LAUNCH_RUNG_MARKER", marker.string());
  FakeRungs none;
  auto failed = launch_via_ladder_with(none.fn(), "p", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "IN_JOB");
  const Ladder d = default_ladder();
  EXPECT_EQ(none.tried, std::vector<LaunchRung>(d.begin(), d.end()));

  // Capturing starts only here, so the comparison below covers the second climb alone.
  DiagLines diag;
  FakeRungs breakaway;
  breakaway.answers.emplace(LaunchRung::Breakaway, 5u);
  auto pid = launch_via_ladder_with(breakaway.fn(), "p", {});
  ASSERT_TRUE(pid);
  EXPECT_EQ(diag.lines, (std::vector<std::string>{"DAEMON_LAUNCH_VIA_BREAKAWAY: pid 5"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// ---- Start client.

class FakeService final : public ServiceControl {
 public:
  bool available = false;
  bool start_ok = false;
  // Points at the recorder's counter, because the code under test owns the service object and may
  // have destroyed it by the time the test looks. It must be set before start(), which writes
  // through it unchecked.
  int* starts = nullptr;
  bool is_available() override { return available; }
  bool is_enabled() override { return available; }
  IoResult<void> start() override {
    ++*starts;
    if (start_ok) return {};
    return platform::io_fail(IoError::make(IoKind::Other, "unit failed"));
  }
  IoResult<void> stop() override { return {}; }
  std::string_view start_mode() override { return "auto"; }
  std::optional<std::string> autostart_note() override { return std::nullopt; }
};

// Stands in for the outside world of ensure_daemon_with: the fields above the counters choose how
// each step answers, and the counters tell what was called. The callbacks from ops() keep a
// pointer to the recorder, so it must outlive them.
struct StartRecorder {
  int alive_after = -1;  // probes answered false before the first true; -1: never alive
  bool service_available = false;
  bool service_start_ok = false;
  bool launch_ok = true;
  int probes = 0, services = 0, starts = 0, launches = 0, sleeps = 0;

  DaemonStartOps ops() {
    DaemonStartOps o;
    o.alive = [this] {
      // Probes are numbered from 0: with alive_after at 4, probes 0 to 3 answer false and the
      // fifth one true.
      const int n = probes++;
      return alive_after >= 0 && n >= alive_after;
    };
    o.service = [this]() -> std::unique_ptr<ServiceControl> {
      ++services;
      auto s = std::make_unique<FakeService>();
      s->available = service_available;
      s->start_ok = service_start_ok;
      s->starts = &starts;
      return s;
    };
    o.launch = [this]() -> IoResult<void> {
      ++launches;
      if (launch_ok) return {};
      return platform::io_fail(IoError::make(IoKind::NotFound, "no exe"));
    };
    // Checks the length of the pause but returns at once, so a full start window passes here
    // without waiting.
    o.sleep = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(25));
      ++sleeps;
    };
    return o;
  }
};

TEST(EnsureDaemon, a_daemon_that_answers_needs_nothing_else) {
  StartRecorder r;
  r.alive_after = 0;
  EXPECT_TRUE(ensure_daemon_with(r.ops()));
  // The service is not even looked up once the first probe has answered.
  EXPECT_EQ(r.services, 0);
  EXPECT_EQ(r.launches, 0);
  EXPECT_EQ(r.sleeps, 0);
}

TEST(EnsureDaemon, launches_manually_without_a_service_and_waits) {
  DiagLines diag;
  StartRecorder r;
  r.alive_after = 4;  // the first probe before launching, three more while waiting
  EXPECT_TRUE(ensure_daemon_with(r.ops()));
  EXPECT_EQ(r.launches, 1);
  EXPECT_EQ(r.starts, 0);
  // Waiting probes before it pauses: probes 1 to 3 fail and each is followed by a sleep, then
  // probe 4 succeeds and ends the wait.
  EXPECT_EQ(r.sleeps, 3);
  EXPECT_TRUE(diag.lines.empty());
}

// The first probe fails and the second succeeds, so both cases end well and differ only in the way
// there. A service that starts makes the manual launch unnecessary; one that fails costs a
// diagnostic line, and its error does not reach the caller.
TEST(EnsureDaemon, a_failed_service_start_falls_back_to_a_manual_launch) {
  struct Case {
    bool start_ok;
    int launches;
    std::size_t lines;
  } cases[] = {{false, 1, 1}, {true, 0, 0}};
  for (const auto& k : cases) {
    DiagLines diag;
    StartRecorder r;
    r.alive_after = 1;
    r.service_available = true;
    r.service_start_ok = k.start_ok;
    EXPECT_TRUE(ensure_daemon_with(r.ops()));
    EXPECT_EQ(r.starts, 1);
    EXPECT_EQ(r.launches, k.launches);
    ASSERT_EQ(diag.lines.size(), k.lines);
    if (k.lines == 1) {
      EXPECT_EQ(diag.lines[0],
                "DAEMON_SERVICE_START_FALLBACK: unit failed — starting a manual daemon");
    }
  }
}

TEST(EnsureDaemon, a_launch_failure_returns_at_once_without_probing) {
  StartRecorder r;
  r.launch_ok = false;
  auto res = ensure_daemon_with(r.ops());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "no exe");
  EXPECT_EQ(r.probes, 1);  // the first look only
  EXPECT_EQ(r.sleeps, 0);
}

TEST(EnsureDaemon, a_daemon_that_never_answers_times_out_after_200_probes) {
  StartRecorder r;
  int probes = 0;
  auto ops = r.ops();
  // Replaces the recorder's own probe, so the count is kept in the local variable and r.probes
  // stays 0.
  ops.alive = [&] {
    ++probes;
    return false;
  };
  auto res = ensure_daemon_with(ops);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, IoKind::TimedOut);
  EXPECT_EQ(res.error().message(), "daemon did not come up within the start window");
  // One look before launching, then 200 while waiting. With 25 ms after each of these, the pauses
  // add up to the 5 s window.
  EXPECT_EQ(probes, 1 + 200);
  EXPECT_EQ(r.sleeps, 200);
}

// Uses the real probe and the real clock, calling the waiting step directly so that nothing is
// launched. Counting probes would not be enough here, since each one can block for its own
// timeout; the wait has to be bounded by elapsed time.
TEST(EnsureDaemon, a_daemon_that_accepts_and_never_answers_ends_the_wait_with_the_window) {
  qor::testing::TempHome home;
  auto name = seed_endpoint_name();
  ASSERT_TRUE(name);
  qor::testing::MuteServer mute(*name);
  ASSERT_TRUE(mute.listening());
  const auto start = std::chrono::steady_clock::now();
  auto res = wait_for_daemon();
  // The upper limit checked below leaves room for one probe begun just before the window closes,
  // which may still run to its full timeout, and a second of slack.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, IoKind::TimedOut);
  EXPECT_EQ(res.error().message(), "daemon did not come up within the start window");
  EXPECT_GT(mute.held(), 0u);  // the probes did reach it
  // The window is 5 s; the server would hold every probe for 12 s.
  EXPECT_LT(took, START_WINDOW + PROBE_TIMEOUT + std::chrono::seconds(1));
}

TEST(ServiceControlHere, offers_no_service_and_no_autostart) {
  auto s = service_control();
  EXPECT_FALSE(s->is_available());
  EXPECT_FALSE(s->is_enabled());
  EXPECT_EQ(s->start_mode(), "manual");
  auto started = s->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, IoKind::Other);
  EXPECT_EQ(started.error().message(),
            "no controllable service on Windows (the logon task is boot-only)");
  // The result is an error, as for start(): stopping a service that does not exist is not passed
  // off as done.
  EXPECT_FALSE(s->stop());
  EXPECT_FALSE(s->autostart_note());
  // The first argument says whether a daemon answers, the second whether a service is available.
  // An answering daemon wins even if a service could be started.
  EXPECT_EQ(plan_daemon_start(true, true), StartPlan::AlreadyUp);
  EXPECT_EQ(plan_daemon_start(false, true), StartPlan::StartService);
  EXPECT_EQ(plan_daemon_start(false, false), StartPlan::LaunchManual);
}

}  // namespace
}  // namespace qor::daemon
