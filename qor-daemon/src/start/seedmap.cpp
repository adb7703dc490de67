// The seed map service: its table bounded in entries and bytes, and the seed pipe's accept
// loop and connections ("seed_put", "seed_take", "ping", "stop") with their deadlines.

#include "qor/daemon/start/seedmap.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <thread>

#include "qor/daemon/ipc/transport.hpp"
#include "qor/platform/detached.hpp"
#include "qor/platform/diag.hpp"

namespace qor::daemon {
using platform::IoError;
using platform::IoResult;

void SeedMap::forget(Slot it) {
  total_bytes_ -= it->second.bytes;
  entries_held_.give_back(it->second.owner);
  bytes_held_.give_back(it->second.owner, it->second.bytes);
  seeds_.erase(it);
}

std::optional<std::vector<SeedMap::Slot>> SeedMap::evictions_for(pid_t owner, std::size_t bytes,
                                                                 std::optional<Slot> replaced,
                                                                 bool& for_entries) {
  // Played out on copies of the counts first: a put that the evictions would not make room for
  // evicts nobody. Each step, in what is short (entries or bytes), a putter under its fair split
  // takes from the process holding the most, down to the split and no further.
  std::size_t count = seeds_.size();
  std::size_t total = total_bytes_;
  if (replaced) {
    count -= 1;
    total -= (*replaced)->second.bytes;
  }
  for_entries = count + 1 > limits_.max_entries;
  if (!for_entries && total + bytes <= limits_.max_total_bytes) return std::vector<Slot>();
  ProcessShares entries = entries_held_, held_bytes = bytes_held_;
  if (replaced) {
    entries.give_back((*replaced)->second.owner);
    held_bytes.give_back((*replaced)->second.owner, (*replaced)->second.bytes);
  }
  // Each process's seeds oldest first, gathered once the process is first picked.
  std::map<pid_t, std::pair<std::vector<Slot>, std::size_t>> oldest_of;
  std::vector<Slot> out;
  for (;;) {
    for_entries = count + 1 > limits_.max_entries;
    if (!for_entries && total + bytes <= limits_.max_total_bytes) return out;
    const ProcessShares& short_of = for_entries ? entries : held_bytes;
    if (!short_of.under_split(owner)) return std::nullopt;
    const auto victim = short_of.gives_way_for(owner);
    if (!victim) return std::nullopt;
    auto [at, fresh] = oldest_of.try_emplace(*victim);
    auto& [seeds, next] = at->second;
    if (fresh) {
      for (auto it = seeds_.begin(); it != seeds_.end(); ++it)
        if (it->second.owner == *victim && (!replaced || it != *replaced)) seeds.push_back(it);
      std::ranges::sort(seeds, {}, [](Slot s) { return s->second.order; });
    }
    if (next == seeds.size()) return std::nullopt;
    const Slot gone = seeds[next];
    const std::size_t cost = for_entries ? 1 : gone->second.bytes;
    if (short_of.held_by(*victim) - std::min(cost, short_of.held_by(*victim)) <
        short_of.split_for(owner))
      return std::nullopt;
    ++next;
    out.push_back(gone);
    entries.give_back(*victim);
    held_bytes.give_back(*victim, gone->second.bytes);
    count -= 1;
    total -= gone->second.bytes;
  }
}

std::expected<void, std::string> SeedMap::put(Seed seed, pid_t owner) {
  // The value is counted as what it costs to hand back: its JSON text.
  const std::size_t bytes = json::to_text(seed).size();
  if (bytes > limits_.max_value_bytes)
    return std::unexpected(fmt::format("a seed of {} bytes is over the {}-byte limit of one value",
                                       bytes, limits_.max_value_bytes));
  std::lock_guard lock(mutex_);
  const std::uint32_t key = seed.parent_pid;
  // A seed replaced is given up (unless the put is refused, when it stays as it was).
  std::optional<Slot> replaced;
  if (auto it = seeds_.find(key); it != seeds_.end()) replaced = it;
  bool for_entries = false;
  auto evictions = evictions_for(owner, bytes, replaced, for_entries);
  if (!evictions) {
    if (for_entries)
      return std::unexpected(fmt::format("the map holds {} seeds, its limit", limits_.max_entries));
    return std::unexpected(
        fmt::format("the map would hold {} bytes, over its {}-byte limit",
                    total_bytes_ - (replaced ? (*replaced)->second.bytes : 0) + bytes,
                    limits_.max_total_bytes));
  }
  if (replaced) forget(*replaced);
  for (const Slot gone : *evictions) forget(gone);
  total_bytes_ += bytes;
  entries_held_.take(owner);
  bytes_held_.take(owner, bytes);
  seeds_.emplace(key, Stored{std::move(seed), bytes, owner, next_order_++});
  return {};
}

std::optional<Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard lock(mutex_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end()) return std::nullopt;
  Seed out = std::move(it->second.seed);
  forget(it);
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
    auto next = pacer.next_client(*listener, [&] { return stop->load(); });
    if (!next) return platform::io_fail(std::move(next.error()));
    if (!*next || stop->load()) {
      // After a stop nobody is served (normally the stop handler's own wake-up is the last
      // client). The socket file goes before we return, so later clients fail to connect.
      listener->remove_file();
      return {};
    }
    // A connection whose thread cannot be started closes unserved; the service goes on.
    auto client = std::make_shared<platform::LocalStream>(std::move((*next)->stream));
    (void)platform::start_detached([client, map, stop, name = std::string(endpoint), options,
                                    place = (*next)->place]() mutable {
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
  // Seeds count for the process that put them, however many connections it used.
  const pid_t owner = conn.peer_pid().value_or(0);
  for (;;) {
    auto env = read_frame(conn);
    if (!env) return {};  // end of input or an unreadable frame ends the connection quietly
    if (env->kind == "seed_put") {
      auto seed = json::from_value<Seed>(env->payload);
      if (!seed)
        return platform::io_fail(IoError::invalid_data("bad seed_put payload: " + seed.error()));
      Seed copy = *seed;
      if (auto put = map->put(std::move(*seed), owner); !put) {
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
