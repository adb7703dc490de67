#pragma once
// Starting programs: detached starts that outlive the caller (in place of detached and
// job-breakaway process creation), short runs whose output is captured, privilege drops for an
// elevated caller, and the path of the running executable.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/platform/io_error.hpp"

namespace qor::platform {

// The running executable (/proc/self/exe resolved).
IoResult<std::filesystem::path> current_exe();

// Whether this process runs with the administrator's rights (effective uid 0).
bool process_is_elevated();

// A user as the password database knows it, with the groups a login of theirs would get.
struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  std::string shell;
  std::vector<gid_t> groups;
};

// The account of `uid`; `gid` replaces its primary group when given. A uid without an entry
// fails with IoKind::NotFound.
IoResult<UserAccount> lookup_user(uid_t uid, std::optional<gid_t> gid = std::nullopt);

// How a detached process is set apart from the caller.
enum class DetachMode {
  NewSession,  // its own session: no controlling terminal, not in the caller's process groups
  NewGroup,    // a new process group inside the caller's session
};

struct DetachedStart {
  // A name without "/" is looked up on PATH before anything is started.
  std::string program;
  std::vector<std::string> args;
  DetachMode mode = DetachMode::NewSession;
  // NAME=VALUE entries for the new program; the caller's environment when absent.
  std::optional<std::vector<std::string>> env;
  // Drop to this identity before the program starts. Every step is checked and the result
  // verified; any failure stops the start with its error.
  std::optional<UserAccount> run_as;
};

// Starts the program detached: forked twice so that it is nobody's child here, with stdin,
// stdout and stderr on /dev/null, every other descriptor closed, SIGPIPE and the signal mask
// back at their defaults. Returns the started program's pid once it has been executed; a
// program that cannot be executed returns the error of that step (ENOENT: IoKind::NotFound).
IoResult<pid_t> spawn_detached(const DetachedStart& start);

enum class Stdio { Inherit, Null, Capture };

// The end of a program run to completion.
struct ProgramRun {
  // The exit status; absent when a signal ended the program.
  std::optional<int> exit_code;
  int signal = 0;
  std::string out;
  std::string err;
  // A bounded run whose deadline came first: the program (and its process group) was killed.
  bool timed_out = false;
};

// Runs the program to its end, standard input and output as asked (Capture is for stdout and
// stderr only; for stdin it means Null).
IoResult<ProgramRun> run_program(const std::string& program, const std::vector<std::string>& args,
                                 Stdio in, Stdio out, Stdio err);

// Runs the program with `input` on its standard input while its standard output and error are
// captured, in a process group of its own. At `timeout` the group is killed, the program reaped
// and the run returned with timed_out set and what it had written so far; nothing waits longer.
IoResult<ProgramRun> run_program_bounded(const std::string& program,
                                         const std::vector<std::string>& args,
                                         std::string_view input, std::chrono::milliseconds timeout);

// PATH lookup as exec would do it; a name holding "/" is returned as it is.
IoResult<std::string> resolve_program(const std::string& program);

}  // namespace qor::platform
