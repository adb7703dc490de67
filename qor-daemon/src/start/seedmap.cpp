// The seed map service: its table bounded in entries and bytes, and the seed pipe's accept
// loop and connections ("seed_put", "seed_take", "ping", "stop") with their deadlines.

#include "qor/daemon/start/seedmap.hpp"

#include <fmt/format.h>

#include <thread>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/diag.hpp"

namespace qor::daemon {
using platform::IoError;
using platform::IoResult;

std::expected<void, std::string> SeedMap::put(Seed seed) {
  // The value is counted as what it costs to hand back: its JSON text.
  const std::size_t bytes = json::to_text(seed).size();
  if (bytes > limits_.max_value_bytes)
    return std::unexpected(fmt::format("a seed of {} bytes is over the {}-byte limit of one value",
                                       bytes, limits_.max_value_bytes));
  std::lock_guard lock(mutex_);
  const std::uint32_t key = seed.parent_pid;
  auto it = seeds_.find(key);
  const std::size_t replaced = it == seeds_.end() ? 0 : it->second.bytes;
  if (it == seeds_.end() && seeds_.size() >= limits_.max_entries)
    return std::unexpected(fmt::format("the map holds {} seeds, its limit", limits_.max_entries));
  const std::size_t total = total_bytes_ - replaced + bytes;
  if (total > limits_.max_total_bytes)
    return std::unexpected(fmt::format("the map would hold {} bytes, over its {}-byte limit", total,
                                       limits_.max_total_bytes));
  total_bytes_ = total;
  if (it == seeds_.end())
    seeds_.emplace(key, Stored{std::move(seed), bytes});
  else
    it->second = Stored{std::move(seed), bytes};
  return {};
}

std::optional<Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard lock(mutex_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end()) return std::nullopt;
  Seed out = std::move(it->second.seed);
  total_bytes_ -= it->second.bytes;
  seeds_.erase(it);
  return out;
}

std::size_t SeedMap::size() const {
  std::lock_guard lock(mutex_);
  return seeds_.size();
}

std::size_t SeedMap::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

Envelope seed_result_envelope(std::optional<Seed> seed) {
  return Envelope::make("seed_result", json::to_value(SeedResult{std::move(seed)}));
}

IoResult<void> serve_seed_map(std::string_view endpoint, std::shared_ptr<SeedMap> map,
                              SeedServeOptions options) {
  auto listener = listen_pipe(endpoint);
  if (!listener) return platform::io_fail(std::move(listener.error()));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Out of descriptors or memory, or full of clients, is a bad moment, not the end: this pipe
  // is how every client tells that the daemon lives.
  AcceptPacer pacer("SEED_ACCEPT", options.max_clients, options.accept_retry_pause);
  for (;;) {
    auto place = pacer.wait_for_place(*listener, [&] { return stop->load(); });
    if (!place) {
      listener->remove_file();
      return {};
    }
    auto conn = listener->accept();
    if (!conn) {
      if (!pacer.pause_after(conn.error())) return platform::io_fail(std::move(conn.error()));
      continue;
    }
    pacer.accepted();
    if (stop->load()) {
      // Normally the stop handler's own wake-up; nobody is served after a stop. The socket file
      // goes before we return, so later clients fail to connect.
      listener->remove_file();
      return {};
    }
    // A connection whose thread cannot be started closes unserved; the service goes on.
    auto client = std::make_shared<platform::LocalStream>(std::move(*conn));
    (void)platform::start_detached(
        [client, map, stop, name = std::string(endpoint), options, place]() mutable {
          (void)handle_seed_client(std::move(*client), map, stop, name, options);
          place.reset();
        });
  }
}

IoResult<void> handle_seed_client(platform::LocalStream conn, std::shared_ptr<SeedMap> map,
                                  std::shared_ptr<std::atomic<bool>> stop, std::string endpoint,
                                  SeedServeOptions options) {
  // A client that connects and says nothing does not hold its thread for ever.
  conn.set_read_deadline(std::chrono::steady_clock::now() + options.hello_deadline);
  auto hello = accept_hello(conn, Role::Brain);
  if (!hello) return platform::io_fail(std::move(hello.error()));
  conn.set_read_deadline(std::nullopt);
  for (;;) {
    auto env = read_frame(conn);
    if (!env) return {};  // end of input or an unreadable frame ends the connection quietly
    if (env->kind == "seed_put") {
      auto seed = json::from_value<Seed>(env->payload);
      if (!seed)
        return platform::io_fail(IoError::invalid_data("bad seed_put payload: " + seed.error()));
      Seed copy = *seed;
      if (auto put = map->put(std::move(*seed)); !put) {
        // The seed pipe has no error reply: the putter learns it from the closed connection.
        platform::diag("SEED_PUT_REFUSED", put.error());
        return platform::io_fail(IoError::invalid_data("seed_put refused: " + put.error()));
      }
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
