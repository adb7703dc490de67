#pragma once
// `qor daemon run` processes for the benches that measure whole daemons: each with a home of its
// own holding one subnet, ended (and its home removed) when the bench ends or dies, and a broker
// client of its pipe.
//
// QOR_BENCH_DAEMON=<path of a qor client> starts that build's daemons instead of this one's.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qor/daemon/ipc/b64_frame.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/platform/process.hpp"
#include "qor/store/subnet.hpp"
#include "qor/testing/temp.hpp"

namespace qor::bench {

using namespace qor::daemon;
namespace fs = std::filesystem;

// Ends every daemon started (see `started`) and exits 1, naming the bench: each bench defines it.
[[noreturn]] void die(const std::string& what);

// The daemons started, so a failure on any thread still ends them (and removes their homes)
// before the process exits.
inline std::mutex started_mu;
inline std::vector<std::pair<platform::ProcessKiller, fs::path>> started;

inline void end_started_daemons() {
  std::lock_guard lock(started_mu);
  for (auto& [killer, home] : started) {
    killer.kill();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
}

// A broker client: its connection split, so one thread sends while another reads.
struct BrokerClient {
  std::unique_ptr<platform::LocalReadHalf> in;
  std::shared_ptr<platform::LocalWriteHalf> out;

  explicit BrokerClient(const std::string& broker) {
    auto s = connect_pipe(broker);
    if (!s) throw std::runtime_error("connect: " + s.error().message());
    if (!send_hello(*s, Role::Brain)) throw std::runtime_error("hello");
    std::tie(in, out) = s->split();
    in->set_read_timeout(std::chrono::seconds(30));
  }
  void send(const std::string& kind, json::Value payload) {
    if (!write_frame(*out, Envelope::make(kind, std::move(payload))))
      throw std::runtime_error("send " + kind);
  }
  // The next frame of `kind`, passing over others; an error frame fails.
  Envelope reply(const std::string& kind) {
    for (;;) {
      auto e = read_frame(*in);
      if (!e) throw std::runtime_error("read: " + e.error().message());
      if (e->kind == "error") throw std::runtime_error("error: " + e->payload.dump());
      if (e->kind == kind) return std::move(*e);
    }
  }
  // A stream opened on connection `conn`.
  std::uint64_t open(std::uint64_t conn) {
    send("net-stream-open", {{"conn_id", conn}});
    return reply("net-stream-opened").payload["stream_id"].get<std::uint64_t>();
  }
  // One "net-stream-send" without an op_id: nothing comes back unless it fails.
  void send_piece(std::uint64_t sid, std::span<const std::uint8_t> piece, bool finish) {
    if (!write_b64_frame(*out, "net-stream-send", NetStreamSendReq{sid, {}, std::nullopt, finish},
                         piece))
      throw std::runtime_error("send net-stream-send");
  }
  json::Value streams() {
    send("net-streams", nullptr);
    return reply("net-streams-reply").payload["streams"];
  }
};

void hold_subnet(const fs::path& home, const std::string& name, const store::SubnetSeed& seed) {
  const fs::path file = home / "identity" / "subnet.json";
  auto s = store::SubnetStore::load_from(file);
  if (!s.add_subnet(name, seed, 1) || !s.save_to(file)) die("cannot write " + file.string());
}

// `qor daemon run` for a home of its own, ended at the end of the bench.
struct Daemon {
  qor::testing::TempDir dir;
  fs::path home;
  std::string broker, tunnel;
  std::vector<std::string> names;  // its four pipes
  fs::path log;
  platform::ChildProcess child;
  json::Value addr;

  Daemon(const std::string& subnet, const store::SubnetSeed& seed)
      : home(fs::canonical(dir.path())) {
    hold_subnet(home, subnet, seed);
    {
      qor::testing::ScopedEnv env("QOR_HOME", home.string());
      for (auto name : {seed_endpoint_name(), drive_endpoint_name(), broker_endpoint_name(),
                        tunnel_endpoint_name()}) {
        if (!name) die("pipe name: " + name.error().message());
        names.push_back(*name);
      }
      broker = names[2];
      tunnel = names[3];
    }
    platform::ProcessSpec spec;
    // QOR_BENCH_DAEMON names another build's client, so two builds' daemons can be compared.
    const char* program = std::getenv("QOR_BENCH_DAEMON");
    spec.program = program != nullptr ? program : QOR_CLIENT_PATH;
    spec.args = {"daemon", "run"};
    spec.env = {{"QOR_HOME", home.string()}};
    // Its lines go to a file of its home, shown when it fails to come up.
    log = home / "daemon.err";
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) die("cannot create " + log.string());
    spec.stdout_fd = spec.stderr_fd = err;
    auto c = platform::spawn_process(spec);
    ::close(err);
    if (!c) die("start the daemon: " + c.error().message());
    child = std::move(*c);
    {
      std::lock_guard lock(started_mu);
      started.emplace_back(child.killer(), home);
    }
    // Its broker answers once its network host is up (bounded).
    for (int i = 0; i < 400; ++i) {
      try {
        BrokerClient cl(broker);
        cl.send("net-status", nullptr);
        addr = cl.reply("net-status-reply").payload["addr"];
        if (!addr.is_null()) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(log);
    std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    die("the daemon's broker did not answer within 20 s");
  }
  ~Daemon() {
    if (child) {
      ::kill(child.pid(), SIGCONT);  // a bench may have stopped it
      child.killer().kill();
      (void)child.wait();
    }
    // Killed, it leaves its pipes' socket files (and their lock files) behind.
    for (const auto& name : names) {
      if (auto path = platform::local_socket_path(name)) {
        std::error_code ec;
        fs::remove(*path, ec);
        fs::remove(path->string() + ".lock", ec);
      }
    }
  }
  pid_t pid() const { return child.pid(); }
};

}  // namespace qor::bench
