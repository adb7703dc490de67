/*
 * Keeps a table of tunnels, each pairing an owner stream with a shell stream under one key, and
 * holds per-stream leftovers: the first send error and bytes not yet delivered. insert registers a
 * pair and hands back the one it displaced, and the lookups and removals work by key or by stream
 * id. entries_ and current_ describe the same pairs and change together under mutex_, while error
 * marks and kept bytes are accepted only for a stream in current_ and go when its pair does. The
 * client half connects, says hello, sends a clear request and waits for the peer to close.
 */
#include "qor/daemon/tunnelhub.hpp"

#include "qor/daemon/transport.hpp"

namespace qor::json {

Decoded<std::array<std::uint64_t, 2>> Codec<std::array<std::uint64_t, 2>>::decode(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "an array of length 2");
  // The length is checked before any element is read, so the loop's v[0] and v[1] exist.
  if (v.size() != 2) return invalid_length(v.size(), "an array of length 2");
  std::array<std::uint64_t, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    auto x = Codec<std::uint64_t>::decode(v[i]);
    if (!x) return std::unexpected(std::move(x.error()));
    out[i] = *x;
  }
  return out;
}

Value Codec<std::array<std::uint64_t, 2>>::encode(const std::array<std::uint64_t, 2>& a) {
  Value arr = Value::array();
  arr.push_back(a[0]);
  arr.push_back(a[1]);
  return arr;
}

}  // namespace qor::json

namespace qor::daemon {

using platform::IoError;
using platform::IoResult;

std::string tunnel_key(std::string_view owner, std::string_view shell_id) {
  std::string key;
  key.reserve(owner.size() + 1 + shell_id.size());
  key.append(owner).append("/").append(shell_id);
  return key;
}

std::shared_ptr<TunnelHub> TunnelHub::create() {
  return std::make_shared<TunnelHub>();
}

// The caller holds mutex_ and deals with entries_ itself; this clears only the maps keyed by
// stream id.
void TunnelHub::forget_pair_locked(const TunnelEntry& e) {
  current_.erase(e.owner_stream_id);
  current_.erase(e.shell_stream_id);
  // A cleared pair is never served again: what it kept aside goes with it.
  unsent_.erase(e.owner_stream_id);
  unsent_.erase(e.shell_stream_id);
  send_failed_.erase(e.owner_stream_id);
  send_failed_.erase(e.shell_stream_id);
}

std::optional<TunnelEntry> TunnelHub::insert(std::string_view owner, std::string_view shell_id,
                                             std::string token, std::uint64_t owner_stream_id,
                                             std::uint64_t shell_stream_id) {
  std::lock_guard lock(mutex_);
  std::optional<TunnelEntry> replaced;
  TunnelEntry fresh{std::move(token), owner_stream_id, shell_stream_id};
  auto key = tunnel_key(owner, shell_id);
  if (auto it = entries_.find(key); it != entries_.end()) {
    replaced = std::move(it->second);
    // The old ids go before the new ones are recorded. If pair (4, 5) is replaced by (5, 6),
    // forgetting it afterwards would erase the fresh mapping of 5.
    forget_pair_locked(*replaced);
    it->second = std::move(fresh);
  } else {
    entries_.emplace(std::move(key), std::move(fresh));
  }
  // Both directions are stored so that peer_of works from either end: owner 8 and shell 9 give 8
  // to 9 and 9 to 8.
  current_[owner_stream_id] = shell_stream_id;
  current_[shell_stream_id] = owner_stream_id;
  return replaced;
}

// An unknown key and a wrong token give the same nullopt, so the caller cannot tell them apart.
std::optional<std::uint64_t> TunnelHub::resolve(std::string_view owner, std::string_view shell_id,
                                                TunnelEnd end, std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end() || it->second.token != token) return std::nullopt;
  return end == TunnelEnd::Owner ? it->second.owner_stream_id : it->second.shell_stream_id;
}

std::optional<TunnelEntry> TunnelHub::remove(std::string_view owner, std::string_view shell_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end()) return std::nullopt;
  TunnelEntry e = std::move(it->second);
  entries_.erase(it);
  forget_pair_locked(e);
  return e;
}

// Removes the tunnel only while it still holds the pair the caller knows. If (8, 9) has been
// replaced by (12, 13), a late call with 8 returns nullopt and leaves the new pair in place.
std::optional<TunnelEntry> TunnelHub::remove_if_pair(std::string_view owner,
                                                     std::string_view shell_id,
                                                     std::uint64_t owner_stream_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end() || it->second.owner_stream_id != owner_stream_id) return std::nullopt;
  TunnelEntry e = std::move(it->second);
  entries_.erase(it);
  forget_pair_locked(e);
  return e;
}

std::optional<TunnelEntry> TunnelHub::find(std::string_view owner,
                                           std::string_view shell_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(tunnel_key(owner, shell_id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool TunnelHub::is_current(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  return current_.contains(stream_id);
}

std::optional<std::uint64_t> TunnelHub::peer_of(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = current_.find(stream_id);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

void TunnelHub::mark_send_failed(std::uint64_t stream_id, std::string error) {
  std::lock_guard lock(mutex_);
  // A mark for a stream already forgotten would stay behind, because forget_pair_locked has run
  // for it.
  if (!current_.contains(stream_id)) return;
  // try_emplace keeps the first error; later ones for the same stream are dropped.
  send_failed_.try_emplace(stream_id, std::move(error));
}

// Reading leaves the mark in place, unlike take_unsent, so repeated calls give the same error
// until the pair is forgotten.
std::optional<std::string> TunnelHub::send_failure(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  auto it = send_failed_.find(stream_id);
  if (it == send_failed_.end()) return std::nullopt;
  return it->second;
}

void TunnelHub::keep_unsent(std::uint64_t stream_id, std::vector<std::uint8_t> bytes,
                            bool finished) {
  std::lock_guard lock(mutex_);
  if (!current_.contains(stream_id)) return;
  auto& slot = unsent_[stream_id];
  // Taken bytes always come before anything still in the network host; a second failed reply
  // can only hold bytes taken after the first.
  slot.bytes.insert(slot.bytes.end(), bytes.begin(), bytes.end());
  // Once set, the end mark stays, even if a later call passes false.
  slot.finished = slot.finished || finished;
}

// Hands the kept bytes and end mark over once: a second call gives nullopt unless keep_unsent has
// stored more.
std::optional<TunnelHub::Unsent> TunnelHub::take_unsent(std::uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  auto it = unsent_.find(stream_id);
  if (it == unsent_.end()) return std::nullopt;
  Unsent out = std::move(it->second);
  unsent_.erase(it);
  return out;
}

std::size_t TunnelHub::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- Client side.

IoResult<platform::LocalStream> connect_tunnel(std::string_view endpoint) {
  auto conn = connect_pipe(endpoint);
  if (!conn) return conn;
  if (auto h = send_hello(*conn, Role::Brain); !h) return platform::io_fail(std::move(h.error()));
  return conn;
}

namespace {

// Waits until the peer closes (end of input) or `wait` passes; whatever it sends is dropped.
void wait_for_close(platform::LocalStream& conn, std::chrono::milliseconds wait) {
  // One deadline covers the whole loop, so a peer that keeps sending cannot stretch the wait: with
  // 200 ms, data at 50 and 150 ms still leaves the end at 200.
  conn.set_read_deadline(std::chrono::steady_clock::now() + wait);
  std::uint8_t buf[512];
  for (;;) {
    auto got = conn.read_some(buf);
    if (!got || *got == 0) return;
  }
}

}  // namespace

// Success means the request was written, not that the tunnel was removed: how the wait ends is not
// reported.
IoResult<void> send_tunnel_clear(std::string_view endpoint, std::string_view owner,
                                 std::string_view shell_id, std::chrono::milliseconds wait) {
  auto conn = connect_tunnel(endpoint);
  if (!conn) return platform::io_fail(std::move(conn.error()));
  TunnelClearReq req{std::string(owner), std::string(shell_id)};
  auto w = write_frame(*conn, Envelope::make(std::string(TUNNEL_CLEAR), json::to_value(req)));
  if (!w) return w;
  // Only the write side is closed: the peer sees the end of the requests while this side can still
  // read until the peer closes.
  conn->shutdown_write();
  wait_for_close(*conn, wait);
  return {};
}

}  // namespace qor::daemon
