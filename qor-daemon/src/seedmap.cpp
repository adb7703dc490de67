#include "qor/daemon/seedmap.hpp"

#include "qor/daemon/transport.hpp"
#include "qor/platform/detached.hpp"

namespace qor::daemon {
using platform::IoError;
using platform::IoResult;

void SeedMap::put(Seed seed) {
  std::lock_guard lock(mutex_);
  const std::uint32_t key = seed.parent_pid;
  seeds_.insert_or_assign(key, std::move(seed));
}

std::optional<Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard lock(mutex_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end()) return std::nullopt;
  Seed out = std::move(it->second);
  seeds_.erase(it);
  return out;
}

Envelope seed_result_envelope(std::optional<Seed> seed) {
  return Envelope::make("seed_result", json::to_value(SeedResult{std::move(seed)}));
}

IoResult<void> serve_seed_map(std::string_view endpoint, std::shared_ptr<SeedMap> map) {
  auto listener = listen_pipe(endpoint);
  if (!listener) return platform::io_fail(std::move(listener.error()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    auto conn = listener->accept();
    if (!conn) return platform::io_fail(std::move(conn.error()));
    if (stop->load()) {
      // Normally the stop handler's own wake-up; nobody is served after a stop. The socket file
      // goes before we return, so later clients fail to connect.
      listener->remove_file();
      return {};
    }
    // A connection whose thread cannot be started closes unserved; the service goes on.
    auto client = std::make_shared<platform::LocalStream>(std::move(*conn));
    (void)platform::start_detached([client, map, stop, name = std::string(endpoint)] {
      (void)handle_seed_client(std::move(*client), map, stop, name);
    });
  }
}

IoResult<void> handle_seed_client(platform::LocalStream conn, std::shared_ptr<SeedMap> map,
                                  std::shared_ptr<std::atomic<bool>> stop, std::string endpoint) {
  auto hello = accept_hello(conn, Role::Brain);
  if (!hello) return platform::io_fail(std::move(hello.error()));
  for (;;) {
    auto env = read_frame(conn);
    if (!env) return {};  // end of input or an unreadable frame ends the connection quietly
    if (env->kind == "seed_put") {
      auto seed = json::from_value<Seed>(env->payload);
      if (!seed)
        return platform::io_fail(IoError::invalid_data("bad seed_put payload: " + seed.error()));
      Seed copy = *seed;
      map->put(std::move(*seed));
      auto w = write_frame(conn, seed_result_envelope(std::move(copy)));
      if (!w) return w;
    } else if (env->kind == "seed_take") {
      auto req = json::from_value<TakeReq>(env->payload);
      if (!req)
        return platform::io_fail(IoError::invalid_data("bad seed_take payload: " + req.error()));
      auto w = write_frame(conn, seed_result_envelope(map->take(req->parent_pid)));
      if (!w) return w;
    } else if (env->kind == "stop") {
      auto w = write_frame(conn, Envelope::make("stopping", nullptr));
      if (!w) return w;
      stop->store(true);
      // The accept loop only looks at the flag after a connection arrives: give it one.
      (void)connect_pipe(endpoint);
      return {};
    } else if (env->kind == "ping") {
      auto w = write_frame(conn, Envelope::make("pong", nullptr));
      if (!w) return w;
    }
  }
}

IoResult<platform::LocalStream> connect_seed_client(std::string_view endpoint) {
  auto conn = connect_pipe(endpoint);
  if (!conn) return conn;
  auto h = send_hello(*conn, Role::Brain);
  if (!h) return platform::io_fail(std::move(h.error()));
  return conn;
}

IoResult<void> ping_seed(std::string_view endpoint) {
  return ping_seed_within(endpoint, SEED_PING_TIMEOUT);
}

IoResult<void> ping_seed_within(std::string_view endpoint, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto conn = platform::connect_local_within(endpoint, timeout);
  if (!conn) return platform::io_fail(std::move(conn.error()));
  conn->set_read_deadline(deadline);
  // Two small frames fit the socket buffer of a fresh connection, so the writes never wait.
  if (auto h = send_hello(*conn, Role::Brain); !h) return h;
  auto w = write_frame(*conn, Envelope::make("ping", nullptr));
  if (!w) return w;
  auto reply = read_frame(*conn);
  if (!reply) return platform::io_fail(std::move(reply.error()));
  if (reply->kind != "pong") return platform::io_fail(IoError::invalid_data("expected pong"));
  return {};
}

}  // namespace qor::daemon
