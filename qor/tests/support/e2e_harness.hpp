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
#include <vector>

#include "qor/cli/compose.hpp"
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

// Makes up to `attempts` calls of `call`, appending their output, until `wanted` bytes are in;
// pauses after every call that leaves the poll short.
std::string poll_until(const std::function<ClientOutput()>& call, std::size_t wanted,
                       int attempts = POLL_ATTEMPTS, std::chrono::milliseconds pause = POLL_PAUSE);

// The client bound to one home.
class Client {
 public:
  Client(std::string program, std::filesystem::path home,
         std::chrono::milliseconds bound = CLIENT_CALL_BOUND)
      : program_(std::move(program)), home_(std::move(home)), bound_(bound) {}

  ClientOutput call(const std::vector<std::string>& args) const;
  ClientOutput call_with_stdin(const std::vector<std::string>& args, const std::string& in) const;

  void owner_send(const std::string& bytes) const;
  void shell_send(const std::string& token, const std::string& bytes) const;
  ClientOutput owner_recv() const;
  ClientOutput shell_recv(const std::string& token) const;
  std::string owner_recv_until(std::size_t wanted) const;
  std::string shell_recv_until(const std::string& token, std::size_t wanted) const;
  void bind_shell(const std::string& token) const;

  const std::filesystem::path& home() const { return home_; }

 private:
  std::string program_;
  std::filesystem::path home_;
  std::chrono::milliseconds bound_;
};

// The services for `home` (QOR_HOME must already name it), with a fresh signing key and the
// loopback configuration; waits until they answer.
cli::ComposedDaemon start_in_process_daemon(const std::filesystem::path& home);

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
