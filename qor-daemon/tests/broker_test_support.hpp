#pragma once
// A broker bound on a fresh home and run by its own thread, and clients that talk to it over real
// sockets: each reads on a thread of its own, so every wait for a frame has a bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qor/daemon/broker/broker.hpp"
#include "qor/daemon/ipc/msg.hpp"
#include "qor/daemon/ipc/transport.hpp"
#include "qor/platform/channel.hpp"
#include "qor/platform/diag.hpp"
#include "qor/proto/base64.hpp"
#include "qor/store/info.hpp"
#include "qor/store/perch.hpp"
#include "qor/testing/collector.hpp"
#include "qor/testing/temp.hpp"

namespace qor::daemon::testsupport {

using namespace std::chrono_literals;

inline constexpr auto WAIT = 20s;

// Polls `done` until it holds; false after `timeout`.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds timeout = WAIT) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One client connection; frames it receives are queued by its reader thread.
class Client {
 public:
  // A paused client reads nothing until resume(): its socket fills up as a stalled client's.
  explicit Client(const std::string& endpoint, bool hello = true, bool paused = false)
      : gate_(std::make_shared<Gate>()) {
    gate_->open = !paused;
    auto s = connect_pipe(endpoint);
    if (!s) throw std::runtime_error("connect: " + s.error().message());
    auto [reader, writer] = s->split();
    writer_ = writer;
    if (hello) {
      auto h = send_hello(*writer_, Role::Brain);
      if (!h) throw std::runtime_error("hello: " + h.error().message());
    }
    auto [tx, rx] = platform::make_channel<Envelope>(platform::UNBOUNDED);
    rx_ = std::move(rx);
    reader_ = std::jthread(
        [r = std::move(reader), tx = std::move(tx), closed = closed_, gate = gate_]() mutable {
          {
            std::unique_lock lock(gate->mutex);
            gate->cv.wait(lock, [&] { return gate->open; });
          }
          while (auto e = read_frame(*r)) {
            std::size_t bytes = 0;
            if (e->kind == "output")
              bytes = e->payload["data_b64"].get<std::string>().size() / 4 * 3;
            (void)tx.try_send(std::move(*e));
            if (auto pace = gate->pace_ms.load(); pace > 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(pace));
            if (auto rate = gate->pace_bytes.load(); rate > 0 && bytes > 0)
              std::this_thread::sleep_for(std::chrono::microseconds(bytes * 1000000 / rate));
          }
          closed->store(true);
        });
  }
  ~Client() {
    writer_->shutdown_both();
    resume();
  }
  void resume() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->cv.notify_all();
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Reads one frame each `per_frame`: a client that keeps reading, slowly.
  void pace(std::chrono::milliseconds per_frame) { gate_->pace_ms.store(per_frame.count()); }
  // Takes about `bytes_per_s` of output a second, however the output is cut into frames.
  void pace_bytes(std::size_t bytes_per_s) { gate_->pace_bytes.store(bytes_per_s); }

  bool send(const std::string& kind, json::Value payload = nullptr) {
    return write_frame(*writer_, Envelope::make(kind, std::move(payload))).has_value();
  }
  bool send_raw(std::string_view bytes) {
    return writer_->write_all(platform::as_bytes(bytes)).has_value();
  }
  // The next frame, or nothing within `timeout` (also once the broker ended the connection).
  std::optional<Envelope> next(std::chrono::milliseconds timeout = WAIT) {
    std::optional<Envelope> e;
    auto st = rx_.recv_for(timeout, e);
    if (st != platform::RecvStatus::Ok) return std::nullopt;
    return e;
  }
  // The next frame of `kind`; the others on the way are kept (see keep).
  std::optional<Envelope> next_of(std::string_view kind, std::chrono::milliseconds timeout = WAIT) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = next(left);
      if (!e) return std::nullopt;
      if (e->kind == kind) return e;
      keep(*e);  // skipped frames stay visible to wait_output and the checks
    }
  }
  // As next_of, but a frame of `kind` already kept on the way (by wait_output or another next_of)
  // counts too: "exit" may come before the last "output" frames.
  std::optional<Envelope> seen_or_next_of(std::string_view kind,
                                          std::chrono::milliseconds timeout = WAIT) {
    for (auto it = others.begin(); it != others.end(); ++it) {
      if (it->kind != kind) continue;
      Envelope e = std::move(*it);
      others.erase(it);
      return e;
    }
    return next_of(kind, timeout);
  }
  // Sends and waits for the "error" answer's message.
  std::optional<std::string> error_of(const std::string& kind, json::Value payload) {
    if (!send(kind, std::move(payload))) return std::nullopt;
    auto e = next_of("error");
    if (!e) return std::nullopt;
    return e->payload["message"].get<std::string>();
  }
  // True when nothing arrives within `quiet`.
  bool silent(std::chrono::milliseconds quiet = 300ms) { return !next(quiet); }
  // True once the broker ended this connection.
  bool wait_closed(std::chrono::milliseconds timeout = WAIT) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (closed_->load()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Spawns /bin/sh -c `script`; the "spawned" session id.
  std::optional<std::uint64_t> spawn(const std::string& script, const std::string& endpoint = "",
                                     json::Value extra = json::Value::object()) {
    json::Value p = {{"program", "/bin/sh"}, {"args", {"-c", script}}, {"rows", 24}, {"cols", 80}};
    if (!endpoint.empty()) p["endpoint"] = endpoint;
    for (auto& [k, v] : extra.items()) p[k] = v;
    if (!send("spawn", p)) return std::nullopt;
    auto e = next_of("spawned");
    if (!e) return std::nullopt;
    return e->payload["session_id"].get<std::uint64_t>();
  }
  // Waits for the session's output to hold `needle`; output frames are kept in `seen`.
  bool wait_output(std::uint64_t session, std::string_view needle,
                   std::chrono::milliseconds timeout = WAIT) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t searched = 0;  // only the new tail is searched each time
    for (;;) {
      const std::string& t = texts_[session];
      auto from = searched >= needle.size() ? searched - needle.size() + 1 : 0;
      if (t.find(needle, from) != std::string::npos) return true;
      searched = t.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto e = next(left);
      if (!e) return false;
      keep(*e);
    }
  }
  // Reads frames until the session's "exit": how many of the output bytes before it are `byte`;
  // nothing when no "exit" comes within `timeout`. The frames read stay kept.
  std::optional<std::size_t> count_before_exit(std::uint64_t session, char byte,
                                               std::chrono::milliseconds timeout = WAIT) {
    auto until = std::chrono::steady_clock::now() + timeout;
    std::size_t count = 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto e = next(left);
      if (!e) return std::nullopt;
      keep(*e);
      if (e->kind == "exit" && e->payload["session_id"] == session) return count;
      if (e->kind == "output" && outputs.back().session == session)
        count += std::count(outputs.back().data.begin(), outputs.back().data.end(), byte);
    }
  }
  void keep(const Envelope& e) {
    if (e.kind == "output") {
      auto b = proto::decode_b64(e.payload["data_b64"].get<std::string>());
      Out o{e.payload["session_id"].get<std::uint64_t>(), e.payload["seq"].get<std::uint64_t>(),
            b ? std::string(b->begin(), b->end()) : std::string()};
      texts_[o.session] += o.data;
      outputs.push_back(std::move(o));
    } else {
      others.push_back(e);
    }
  }
  std::string text(std::uint64_t session) const {
    auto it = texts_.find(session);
    return it == texts_.end() ? std::string() : it->second;
  }
  std::vector<std::uint64_t> seqs(std::uint64_t session) const {
    std::vector<std::uint64_t> out;
    for (const auto& o : outputs)
      if (o.session == session) out.push_back(o.seq);
    return out;
  }

  struct Out {
    std::uint64_t session;
    std::uint64_t seq;
    std::string data;
  };
  std::vector<Out> outputs;
  std::vector<Envelope> others;

 private:
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = true;
    std::atomic<std::int64_t> pace_ms{0};
    std::atomic<std::size_t> pace_bytes{0};
  };
  std::shared_ptr<Gate> gate_;
  std::map<std::uint64_t, std::string> texts_;
  std::shared_ptr<platform::LocalWriteHalf> writer_;
  platform::Receiver<Envelope> rx_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread reader_;
};

inline json::Value input_payload(std::uint64_t session, std::string_view bytes) {
  return {{"session_id", session}, {"data_b64", proto::encode_b64(bytes)}};
}

// Diagnostic lines of any thread, each followed by a line feed.
class DiagCapture {
 public:
  DiagCapture() {
    prev_ = platform::set_diag_sink([l = lines_](const std::string& line) { l->add(line + "\n"); });
  }
  ~DiagCapture() { platform::set_diag_sink(prev_); }
  qor::testing::OutputCollector& lines() { return *lines_; }

 private:
  std::shared_ptr<qor::testing::OutputCollector> lines_ = qor::testing::OutputCollector::make();
  platform::DiagSink prev_;
};

// A clock that stands still until the test moves it, however slowly the machine runs.
struct ManualClock {
  SteadyClock::time_point base = SteadyClock::now();
  std::shared_ptr<std::atomic<std::int64_t>> offset_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  ClockFn fn() const {
    return [b = base, o = offset_ms] { return b + std::chrono::milliseconds(o->load()); };
  }
  void advance(std::chrono::milliseconds d) const { offset_ms->fetch_add(d.count()); }
};

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start(BrokerOptions options = {}) {
    auto name = broker_endpoint_name();
    ASSERT_TRUE(name);
    endpoint_ = *name;
    auto b = Broker::bind(endpoint_, home_.path() / "effects.log", nullptr, std::move(options));
    ASSERT_TRUE(b) << b.error().message();
    broker_ = *b;
    std::thread([b = broker_] { (void)Broker::run(b); }).detach();
  }
  // Ends every session's program and waits for the table to empty.
  void stop() {
    if (!broker_) return;
    kill_all();
    broker_->remove_socket_file();
    broker_.reset();
  }
  void kill_all() {
    {
      std::lock_guard lock(broker_->sessions().mutex);
      for (auto& [id, e] : broker_->sessions().rows) e->pty->kill();
    }
    wait_until([&] { return session_count() == 0; });
  }
  std::size_t session_count() {
    std::lock_guard lock(broker_->sessions().mutex);
    return broker_->sessions().rows.size();
  }
  std::shared_ptr<SessionState> state_of(std::uint64_t id) {
    std::lock_guard lock(broker_->sessions().mutex);
    auto it = broker_->sessions().rows.find(id);
    return it == broker_->sessions().rows.end() ? nullptr : it->second->state;
  }
  std::unique_ptr<Client> client(bool hello = true, bool paused = false) {
    return std::make_unique<Client>(endpoint_, hello, paused);
  }
  std::unique_ptr<Client> stalled_client() { return client(true, true); }
  // A perch directory with a fresh info.json for `agent`.
  std::filesystem::path make_perch(const std::string& agent) {
    auto dir = store::perch_dir(agent);
    EXPECT_TRUE(dir);
    std::filesystem::create_directories(*dir);
    EXPECT_TRUE(store::write_info_json(*dir, store::InfoJson::fresh(agent, "t0", 1, "s", "idle")));
    return *dir;
  }
  // Waits until the agent's info.json satisfies `check`.
  template <class F>
  bool wait_info(const std::filesystem::path& dir, F&& check) {
    return wait_until([&] {
      auto info = store::read_info_json(dir);
      return info && check(*info);
    });
  }

  qor::testing::TempHome home_;
  std::string endpoint_;
  std::shared_ptr<Broker> broker_;
};

}  // namespace qor::daemon::testsupport
