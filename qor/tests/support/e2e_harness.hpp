#pragma once
// The end-to-end harness: the daemon's services in this process, the client run as real child
// processes under a bound, and the tunnel operations of the scenario built on those calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qor/cli/compose.hpp"
#include "qor/daemon/shell/tunnelhub.hpp"
#include "qor/testing/mock_shell.hpp"

namespace qor::e2e {

// A failed step: the harness throws it, the test case reports its message.
struct E2eError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The scenario's names.
inline constexpr const char* ADAPTER = "mock-shell";
inline constexpr const char* OWNER = "quill";
inline constexpr const char* ALIAS = "Scout";
inline constexpr const char* SHELL_ID = "mock-shell-0";

inline constexpr std::chrono::seconds CLIENT_CALL_BOUND{60};
inline constexpr int POLL_ATTEMPTS = 400;
inline constexpr std::chrono::milliseconds POLL_PAUSE{10};
// A poll also ends once this much time has passed: where every client start is slow (a
// sanitizer build on a small machine) a poll that never gets its bytes still ends in bounded time.
inline constexpr std::chrono::milliseconds POLL_WINDOW{20000};

struct ClientOutput {
  int status = -1;
  std::string out;
  std::string err;  // as text, for markers and messages
};

// Runs `program args…` with QOR_HOME=home on top of our environment; stdin gets `input` (closed,
// empty, when there is none) while stdout and stderr drain. Past `bound` the child is killed and
// reaped and the call fails with "captured qor call must complete: …" ("captured qor stdin call
// …" with input); a client that cannot start fails with "run qor: …".
ClientOutput run_qor(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& home, const std::optional<std::string>& input,
                     std::chrono::milliseconds bound);

// The same call, its result in `into`, which the caller may keep from call to call: its `out`
// and `err` are emptied first but keep their room, and the child's output is read straight into
// them (no buffer of the call's own between). `input` is written from the caller's bytes, not
// copied. Fails as run_qor.
void run_qor_into(const std::string& program, const std::vector<std::string>& args,
                  const std::filesystem::path& home, std::optional<std::string_view> input,
                  std::chrono::milliseconds bound, ClientOutput& into);

// What a poll gathered, with the last call it made: a poll that comes up short is explained by
// that call's exit status and standard error (a dead tunnel's "NO_TUNNEL").
struct Polled {
  std::string bytes;
  int calls = 0;
  ClientOutput last;  // its standard output is already part of `bytes`
};

// Makes up to `attempts` calls of `call`, appending their output, until `wanted` bytes are in;
// pauses after every call that leaves the poll short. No call starts once `window` has passed
// since the first (which is always made).
Polled poll_until(const std::function<ClientOutput()>& call, std::size_t wanted,
                  int attempts = POLL_ATTEMPTS, std::chrono::milliseconds pause = POLL_PAUSE,
                  std::chrono::milliseconds window = POLL_WINDOW);

// describe_difference of the poll's bytes and `want`; when the poll came up short, followed by
// "; the last of N calls exited S, stderr: TEXT".
std::string poll_difference(const Polled& got, const std::string& want);

// The client bound to one home.
class Client {
 public:
  Client(std::string program, std::filesystem::path home,
         std::chrono::milliseconds bound = CLIENT_CALL_BOUND)
      : program_(std::move(program)), home_(std::move(home)), bound_(bound) {}

  ClientOutput call(const std::vector<std::string>& args) const;
  ClientOutput call_with_stdin(const std::vector<std::string>& args, std::string_view in) const;
  // A call whose result goes into the caller's `into` (see run_qor_into).
  void call_into(const std::vector<std::string>& args, std::optional<std::string_view> in,
                 ClientOutput& into) const;

  void owner_send(std::string_view bytes) const;
  void shell_send(const std::string& token, std::string_view bytes) const;
  ClientOutput owner_recv() const;
  ClientOutput shell_recv(const std::string& token) const;
  // shell_recv into the caller's `into`, whose room is kept from call to call.
  void shell_recv(const std::string& token, ClientOutput& into) const;
  Polled owner_recv_until(std::size_t wanted) const;
  Polled shell_recv_until(const std::string& token, std::size_t wanted) const;
  void bind_shell(const std::string& token) const;

  const std::filesystem::path& home() const { return home_; }

 private:
  std::string program_;
  std::filesystem::path home_;
  std::chrono::milliseconds bound_;
};

// The services for `home` (QOR_HOME must already name it), with a fresh signing key and the
// loopback configuration, the tunnel hub with `hub` settings; waits until they answer.
cli::ComposedDaemon start_in_process_daemon(const std::filesystem::path& home,
                                            daemon::TunnelServeOptions hub = {});

// Faults the harness can plant in the tunnel hub itself, so that the scenario's checks around
// the break and the relink are shown to catch a fault of the system, not only one the test made:
// "hub-loses-stale-send" (the shell's "STALE-PRE-BREAK-BYTES" send is dropped),
// "hub-keeps-cleared-tunnel" (the link break's "tunnel_clear" is ignored),
// "hub-hides-relinked-tunnel" (after the relink, owner resolves name a token that is not parked),
// "hub-mutes-relinked-shell" (after the relink, every send is dropped).
// The hub settings that plant `fault`; the daemon's defaults for any other name.
daemon::TunnelServeOptions hub_fault_options(std::string_view fault);

// Writes the manifest under home/srcs/<name> and registers it at registration time 1000.
void install_adapter(const std::filesystem::path& home, const std::string& name,
                     const std::string& manifest_text);

// The shell directory's parked link token; fails with "a link token is parked".
std::string parked_token(const std::filesystem::path& shell_dir);

using qor::testing::MOCK_SHELL_MANIFEST;

// The owner's directory with its info.json: a live agent, this process.
void make_owner(const std::string& owner);

// Ends the daemon that home/daemon.pid names, only while that pid still is this home's daemon:
// a positive pid, of our uid, not this process or an ancestor, whose start time matches
// daemon.pid.start and whose environment names the home (re-checked just before the signal).
// True when one was signalled.
bool end_recorded_daemon(const std::filesystem::path& home);

// The socket files of the home that QOR_HOME names (its four pipes) and their lock files.
std::vector<std::filesystem::path> home_socket_files();

struct CleanUpReport {
  bool ended_daemon = false;                   // the recorded daemon was signalled and is gone
  std::vector<std::filesystem::path> removed;  // socket and lock files removed
};

// The clean-up of a run, pass or fail, before the home goes: ends the recorded daemon and waits
// (at most 10 s) until it is gone, then removes the home's socket files. QOR_HOME names `home`.
CleanUpReport clean_up_home(const std::filesystem::path& home);

// Pids of live processes (other than this one) whose environment holds QOR_HOME=home.
std::vector<int> processes_of_home(const std::filesystem::path& home);

// "lengths A and B; first difference at offset N: <16 hex bytes> vs <16 hex bytes>".
std::string describe_difference(const std::string& got, const std::string& want);

}  // namespace qor::e2e
