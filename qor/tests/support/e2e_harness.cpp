/*
 * Runs the `qor` client as a child process and captures its output, and on top of that gives
 * end-to-end tests their tunnel calls, daemon setup and clean-up. The `Client` calls go through
 * `run_qor_into`, which feeds stdin and drains stdout and stderr in one poll loop under a
 * deadline; the polling helpers repeat receives until enough bytes have gathered. Other helpers
 * start a daemon from this process, hook chosen faults into its tunnel hub, and write the adapter,
 * owner and token state a test needs. Clean-up works from the home's `daemon.pid` and checks a
 * process's identity and environment before killing it. Most failures are thrown as `E2eError`.
 */
#include "support/e2e_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/daemon/shell/shellhost.hpp"
#include "qor/platform/local_socket.hpp"
#include "qor/platform/process.hpp"
#include "qor/platform/process_identity.hpp"
#include "qor/proto/base64.hpp"
#include "qor/proto/identity.hpp"
#include "qor/proto/json.hpp"
#include "qor/runtime/registry.hpp"
#include "qor/store/info.hpp"
#include "qor/store/perch.hpp"

namespace qor::e2e {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 1 MiB, used twice: as the capacity asked of the stdin and stdout pipes, and as the free room
// wanted before each read of stdout, so one read can empty a full pipe.
constexpr int PIPE_BYTES = 1 << 20;

// Plain reads, never a stream: a /proc file whose process exits meanwhile fails its read, which
// a stream buffer would throw from. Unreadable reads as empty.
std::string read_file(const fs::path& p) {
  return platform::read_small_file(p.string()).value_or(std::string());
}

// /proc/<pid>/environ holds NUL-separated entries. Whole entries are compared, so a search for
// `QOR_HOME=/tmp/a` does not match a process whose home is `/tmp/ab`. An unreadable file gives no
// entries and so no match.
bool environment_names_home(int pid, const std::string& entry) {
  std::string env = read_file(fmt::format("/proc/{}/environ", pid));
  std::size_t pos = 0;
  while (pos < env.size()) {
    auto end = env.find('\0', pos);
    // The last entry may lack its NUL; it then runs to the end of the text, and the step past it
    // ends the loop.
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(pos, end - pos) == entry) return true;
    pos = end + 1;
  }
  return false;
}

std::string trim(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

ClientOutput run_qor(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& home, const std::optional<std::string>& input,
                     std::chrono::milliseconds bound) {
  ClientOutput result;
  run_qor_into(program, args, home, input ? std::optional<std::string_view>(*input) : std::nullopt,
               bound, result);
  return result;
}

void run_qor_into(const std::string& program, const std::vector<std::string>& args,
                  const fs::path& home, std::optional<std::string_view> input,
                  std::chrono::milliseconds bound, ClientOutput& result) {
  // If anything below throws, the caller's result keeps status -1 with whatever output had
  // arrived. The strings are cleared, not replaced, so a reused result keeps its buffers.
  result.status = -1;
  result.out.clear();
  result.err.clear();
  const std::string what =
      input ? "captured qor stdin call must complete" : "captured qor call must complete";
  const std::string run_what = input ? "run qor with stdin" : "run qor";
  // A client that exits without reading its input (as a refused command does) makes the write
  // below fail with EPIPE, which is handled; the signal would end the whole test process.
  platform::ignore_sigpipe();
  auto in = platform::make_pipe();
  auto out = platform::make_pipe();
  auto err = platform::make_pipe();
  if (!in || !out || !err) throw E2eError(run_what + ": pipe");
  // Bulk calls move megabytes: larger pipes take fewer wake-ups of either side (best effort).
  (void)::fcntl(in->write.get(), F_SETPIPE_SZ, PIPE_BYTES);
  (void)::fcntl(out->write.get(), F_SETPIPE_SZ, PIPE_BYTES);
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  spec.env = {{"QOR_HOME", home.string()}};
  spec.stdin_fd = in->read.get();
  spec.stdout_fd = out->write.get();
  spec.stderr_fd = err->write.get();
  auto child = platform::spawn_process(spec);
  if (!child) throw E2eError(run_what + ": " + child.error().message());
  // The child now has its own copies of these ends. If ours stayed open, stdout and stderr would
  // never reach end of file and the loop would run to the bound, and a write to a child that has
  // exited would not fail with EPIPE.
  in->read.reset();
  out->write.reset();
  err->write.reset();

  const std::string_view feed = input.value_or(std::string_view());
  std::size_t fed = 0;
  // With no input the child must see end of file at once, so stdin is closed here. Otherwise the
  // write end is made non-blocking: a blocking write of more than the pipe holds could stall while
  // the child itself waits for us to read its full stdout.
  if (feed.empty())
    in->write.reset();
  else
    ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool out_open = true, err_open = true;
  // The loop ends when both outputs reach end of file, not when the child exits. A descendant that
  // inherited either pipe therefore keeps it going, up to the bound.
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Past the bound: the child goes, and is reaped, before the failure is reported.
      child->killer().kill();
      (void)child->wait();
      throw E2eError(fmt::format("{}: timed out after {} ms (qor {})", what, bound.count(),
                                 fmt::join(args, " ")));
    }
    pollfd fds[3];
    int n = 0;
    // An index of -1 means the pipe is closed on our side and was not polled this round.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) fds[out_i = n++] = {out->read.get(), POLLIN, 0};
    if (err_open) fds[err_i = n++] = {err->read.get(), POLLIN, 0};
    if (in->write) fds[in_i = n++] = {in->write.get(), POLLOUT, 0};
    // The remaining time was rounded down to whole milliseconds, so one is added to wake past the
    // deadline and not just before it. After EINTR the `revents` are still zero, so the round
    // moves no data and the deadline is checked again.
    if (::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()) + 1) < 0 &&
        errno != EINTR)
      throw E2eError(run_what + ": poll");
    // Read straight into the text's own room, which grows by doubling (at least `step`) once
    // less than a pipe's worth is left: a kept buffer soon needs no growing at all.
    auto drain = [&](int i, int fd, std::string& to, bool& open, std::size_t step) {
      // A writer that has closed may report only POLLHUP, without POLLIN; the read must still
      // happen then, as it is what finds the end of file.
      if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const std::size_t have = to.size();
      // For stdout with 1,000,000 bytes held in a capacity of 1,048,576, only 48,576 are free, so
      // the text grows to the larger of 2,097,152 and 2,048,576.
      if (to.capacity() - have < step) to.reserve(std::max(to.capacity() * 2, have + step));
      ssize_t r = -1;
      int e = 0;
      // The callback returns the new length, so a failed or empty read leaves the text as it was.
      // `errno` is copied inside it, before any string code can change it.
      to.resize_and_overwrite(to.capacity(), [&](char* p, std::size_t room) {
        r = ::read(fd, p + have, room - have);
        e = errno;
        return have + (r > 0 ? static_cast<std::size_t>(r) : 0);
      });
      if (r == 0 || (r < 0 && e != EINTR)) open = false;
    };
    drain(out_i, out->read.get(), result.out, out_open, PIPE_BYTES);
    drain(err_i, err->read.get(), result.err, err_open, 4096);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in->write.get(), feed.data() + fed, feed.size() - fed);
      if (w > 0) fed += static_cast<std::size_t>(w);
      // A full pipe or a signal means trying again next round. Any other error, such as EPIPE,
      // gives up the rest of the input without failing the call, so the child's own status and
      // stderr still reach the test. Once all is fed, closing gives the child its end of file.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == feed.size()) in->write.reset();
    }
  }
  // The child may have closed both outputs while input was still pending. Closing stdin first
  // keeps it from waiting for more input while we wait for it.
  in->write.reset();
  auto code = child->wait();
  if (!code) throw E2eError(run_what + ": " + code.error().message());
  result.status = static_cast<int>(*code);
}

// Output gathers across calls until `wanted` bytes, the attempts or the window run out. Replies of
// 4, 0 and 6 bytes with 10 wanted take three calls. A failed call does not stop the polling, and
// the window is checked only after a pause, so it never cuts a call short.
Polled poll_until(const std::function<ClientOutput()>& call, std::size_t wanted, int attempts,
                  std::chrono::milliseconds pause, std::chrono::milliseconds window) {
  Polled got;
  const auto end = std::chrono::steady_clock::now() + window;
  for (int i = 0; i < attempts; ++i) {
    got.last = call();
    ++got.calls;
    got.bytes += got.last.out;
    if (got.bytes.size() >= wanted) break;
    std::this_thread::sleep_for(pause);
    if (std::chrono::steady_clock::now() >= end) break;
  }
  return got;
}

std::string poll_difference(const Polled& got, const std::string& want) {
  std::string text = describe_difference(got.bytes, want);
  // Enough bytes but wrong ones need only the difference. When bytes are missing, the last call's
  // status and stderr are added, since they may say why.
  if (got.bytes.size() >= want.size()) return text;
  std::string err = trim(got.last.err);
  return fmt::format("{}; the last of {} calls exited {}, stderr: {}", text, got.calls,
                     got.last.status, err.empty() ? std::string("(empty)") : err);
}

ClientOutput Client::call(const std::vector<std::string>& args) const {
  return run_qor(program_, args, home_, std::nullopt, bound_);
}
ClientOutput Client::call_with_stdin(const std::vector<std::string>& args,
                                     std::string_view in) const {
  ClientOutput result;
  run_qor_into(program_, args, home_, in, bound_, result);
  return result;
}
void Client::call_into(const std::vector<std::string>& args, std::optional<std::string_view> in,
                       ClientOutput& into) const {
  run_qor_into(program_, args, home_, in, bound_, into);
}

// The owner's end names the shell by alias and owner, while the shell's end uses adapter, shell id
// and link token. Sends throw on a nonzero status; receives hand the status back, so that polling
// can go on past a failure.
void Client::owner_send(std::string_view bytes) const {
  auto r = call_with_stdin({"shell", "tunnel", ALIAS, "send", "--owner", OWNER}, bytes);
  if (r.status != 0) throw E2eError("owner tunnel send: " + r.err);
}
void Client::shell_send(const std::string& token, std::string_view bytes) const {
  auto r = call_with_stdin(
      {"api", "--adapter", ADAPTER, "tunnel", SHELL_ID, "send", "--link", token}, bytes);
  if (r.status != 0) throw E2eError("shell tunnel send: " + r.err);
}
ClientOutput Client::owner_recv() const {
  return call({"shell", "tunnel", ALIAS, "recv", "--owner", OWNER});
}
ClientOutput Client::shell_recv(const std::string& token) const {
  ClientOutput result;
  shell_recv(token, result);
  return result;
}
void Client::shell_recv(const std::string& token, ClientOutput& into) const {
  call_into({"api", "--adapter", ADAPTER, "tunnel", SHELL_ID, "recv", "--link", token},
            std::nullopt, into);
}
Polled Client::owner_recv_until(std::size_t wanted) const {
  return poll_until([&] { return owner_recv(); }, wanted);
}
Polled Client::shell_recv_until(const std::string& token, std::size_t wanted) const {
  return poll_until([&] { return shell_recv(token); }, wanted);
}
void Client::bind_shell(const std::string& token) const {
  auto r = call({"api", "--adapter", ADAPTER, "bind-shell", "--link", token});
  if (r.status != 0) throw E2eError("bind-shell: " + r.err);
  // A zero exit is not enough: stderr must also report the tunnel as open.
  if (r.err.find("SHELL_TUNNEL_OPEN") == std::string::npos)
    throw E2eError("bind-shell opens the tunnel for a [shell.tunnel] adapter: " + r.err);
}

cli::ComposedDaemon start_in_process_daemon(const fs::path& home, daemon::TunnelServeOptions hub) {
  auto key = identity::generate_signing_key();
  auto d = cli::start_services(home, cli::loopback_net_config(key.secret(), home), std::move(hub));
  if (!d) throw E2eError(d.error());
  return std::move(*d);
}

namespace {

// The hub's view of the relink: the first ensure's token is the first link's; an ensure with
// any other token is the relinked tunnel's.
struct RelinkSeen {
  // Guards both fields below. `relinked` is never reset: tokens a, a, b set it at the third
  // ensure, and a later a leaves it set.
  std::mutex mu;
  std::optional<std::string> first_token;
  bool relinked = false;
  void on(daemon::Envelope& env) {
    if (env.kind != daemon::TUNNEL_ENSURE) return;
    auto req = json::from_value<daemon::TunnelEnsureReq>(env.payload);
    if (!req) return;
    std::lock_guard lock(mu);
    if (!first_token)
      first_token = req->token;
    else if (*first_token != req->token)
      relinked = true;
  }
  bool after_relink() {
    std::lock_guard lock(mu);
    return relinked;
  }
};

}  // namespace

// Each known fault installs a hook that returns false for the requests it picks out, or rewrites
// one and lets it pass. An unknown name returns the default options, so a misspelt fault raises no
// error here.
daemon::TunnelServeOptions hub_fault_options(std::string_view fault) {
  daemon::TunnelServeOptions o;
  if (fault == "hub-loses-stale-send") {
    // Payloads carry base64, so the comparison is made in that form. Only a send of exactly these
    // bytes matches, not a longer one containing them, and a payload that does not parse passes.
    const std::string stale = proto::encode_b64(std::string_view("STALE-PRE-BREAK-BYTES"));
    o.before_request = [stale](daemon::Envelope& env) {
      if (env.kind != daemon::TUNNEL_SEND) return true;
      auto req = json::from_value<daemon::TunnelSendReq>(env.payload);
      return !(req && req->data_b64 == stale);
    };
  } else if (fault == "hub-keeps-cleared-tunnel") {
    o.before_request = [](daemon::Envelope& env) { return env.kind != daemon::TUNNEL_CLEAR; };
  } else if (fault == "hub-hides-relinked-tunnel") {
    // The record is held by shared pointer because it contains a mutex, which cannot be copied;
    // copies of the hook then share one record.
    auto seen = std::make_shared<RelinkSeen>();
    o.before_request = [seen](daemon::Envelope& env) {
      seen->on(env);
      if (env.kind != daemon::TUNNEL_RESOLVE || !seen->after_relink()) return true;
      auto req = json::from_value<daemon::TunnelResolveReq>(env.payload);
      // Only the owner's end gets a token that differs from the real one; a resolve for the other
      // end passes unchanged.
      if (req && req->end == daemon::TunnelEnd::Owner) {
        req->token = "not-the-parked-token";
        env.payload = json::to_value(*req);
      }
      return true;
    };
  } else if (fault == "hub-mutes-relinked-shell") {
    auto seen = std::make_shared<RelinkSeen>();
    o.before_request = [seen](daemon::Envelope& env) {
      seen->on(env);
      return !(env.kind == daemon::TUNNEL_SEND && seen->after_relink());
    };
  }
  return o;
}

void install_adapter(const fs::path& home, const std::string& name,
                     const std::string& manifest_text) {
  const fs::path src = home / "srcs" / name;
  std::error_code ec;
  fs::create_directories(src, ec);
  if (ec) throw E2eError(fmt::format("{}: {}", src.string(), ec.message()));
  {
    // The end of this block closes the stream and flushes the manifest before the directory is
    // registered.
    std::ofstream out(src / "manifest.toml", std::ios::binary);
    out << manifest_text;
    if (!out) throw E2eError("manifest.toml: write failed");
  }
  // This lookup is not given `home`, so the caller must already have set this process up for the
  // same home.
  auto root = store::adapters_dir();
  if (!root) throw E2eError(root.error().message());
  auto reg = runtime::register_adapter(*root, src, 1000);
  if (!reg) throw E2eError(reg.error().message());
}

std::string parked_token(const fs::path& shell_dir) {
  auto t = daemon::read_link_token(shell_dir);
  if (!t) throw E2eError("a link token is parked");
  return *t;
}

void make_owner(const std::string& owner) {
  auto dir = store::perch_dir(owner);
  if (!dir) throw E2eError("owner directory: " + dir.error().message());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) throw E2eError("owner directory: " + ec.message());
  // The owner is recorded under this test process's own pid, which is alive for as long as the
  // test runs.
  auto info = store::InfoJson::fresh(owner, "0", static_cast<std::uint32_t>(::getpid()), "sid",
                                     "live_agent");
  if (auto ok = store::write_info_json(*dir, info); !ok)
    throw E2eError("owner info.json: " + ok.error().message());
}

bool end_recorded_daemon(const fs::path& home) {
  std::string text = trim(read_file(home / "daemon.pid"));
  // At most ten digits also keeps `stoull` from overflowing.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long n = std::stoull(text);
  // 0 would name our own process group, and anything past the pid range every process.
  if (n == 0 || n > 4194304) return false;
  // The range check makes this cast exact: 4294967295 passes the digit check but would become -1
  // here.
  const auto pid = static_cast<pid_t>(n);
  auto recorded = platform::read_start_record(home / "daemon.pid");
  if (!recorded || !*recorded) return false;
  const std::string entry = "QOR_HOME=" + home.string();
  const std::uint64_t ticks = **recorded;
  // A pid can be reused after its daemon exits, so the number alone is not enough. The process is
  // also checked against our uid and the recorded start ticks, and its environment must name this
  // very home.
  auto killed = platform::kill_process_tree(pid, false, [&](const platform::ProcessIdentity& p) {
    return platform::safe_kill_target(p, ::getuid(), ticks) && environment_names_home(p.pid, entry);
  });
  return killed && !killed->killed.empty();
}

// Each endpoint gives two paths, the socket and its `.lock` neighbour. Names or paths that cannot
// be formed are skipped.
std::vector<fs::path> home_socket_files() {
  std::vector<fs::path> out;
  for (auto name : {daemon::seed_endpoint_name(), daemon::drive_endpoint_name(),
                    daemon::broker_endpoint_name(), daemon::tunnel_endpoint_name()}) {
    if (!name) continue;
    auto path = platform::local_socket_path(*name);
    if (!path) continue;
    out.push_back(*path);
    out.push_back(path->string() + ".lock");
  }
  return out;
}

CleanUpReport clean_up_home(const fs::path& home) {
  CleanUpReport report;
  // Read before the kill, since the file may be gone once the daemon has ended.
  auto pid_text = trim(read_file(home / "daemon.pid"));
  if (end_recorded_daemon(home)) {
    const auto pid = static_cast<pid_t>(std::stoul(pid_text));
    // Not our child: gone once /proc no longer lists it, or lists only its zombie.
    for (int i = 0; i < 1000; ++i) {
      // Up to 1000 tries 10 ms apart, about ten seconds. If the process is still there after that,
      // `ended_daemon` is not set here and the clean-up goes on.
      auto p = platform::read_process_identity(pid);
      if (!p || p->state == 'Z') {
        report.ended_daemon = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  for (const auto& f : home_socket_files()) {
    std::error_code ec;
    // The status is taken without following links, so a symbolic link at one of these paths is
    // left alone, as is a directory or a missing file.
    auto st = fs::symlink_status(f, ec);
    if (ec || !(fs::is_socket(st) || fs::is_regular_file(st))) continue;
    if (fs::remove(f, ec)) report.removed.push_back(f);
  }
  return report;
}

std::vector<int> processes_of_home(const fs::path& home) {
  std::vector<int> pids;
  const std::string entry = "QOR_HOME=" + home.string();
  std::error_code ec;
  // With the error code, a /proc that cannot be opened gives an empty walk and not an exception.
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (pid == ::getpid()) continue;
    std::string stat = read_file(d.path() / "stat");
    // The command name sits in parentheses and may itself contain `)`, so the last one is sought;
    // the state letter is two characters on. In `42 (a) b) Z 1` that finds Z, a zombie, which is
    // not counted.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    if (environment_names_home(pid, entry)) pids.push_back(pid);
  }
  return pids;
}

// For got `abX` and want `abcd` this reports lengths 3 and 4, offset 2, and `58 vs 6364`. At most
// 16 bytes are shown from each side, and a side that stops at the offset shows `(end)`.
std::string describe_difference(const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  auto hex = [&](const std::string& s) {
    std::string h;
    for (std::size_t i = at; i < s.size() && i < at + 16; ++i)
      h += fmt::format("{:02x}", static_cast<unsigned char>(s[i]));
    return h.empty() ? std::string("(end)") : h;
  };
  return fmt::format("lengths {} and {}; first difference at offset {}: {} vs {}", got.size(),
                     want.size(), at, hex(got), hex(want));
}

}  // namespace qor::e2e
