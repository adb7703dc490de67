#pragma once
// A shell's message spool: "spool.db" (SQLite, write-ahead log) in the shell's directory. Every
// operation opens its own connection and closes it; ids grow with every insert and are never
// reused, so id order is queue order. ".has-messages" beside it marks that something was queued.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/store/db.hpp"

namespace qor::store {

struct SpoolMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  friend bool operator==(const SpoolMessage&, const SpoolMessage&) = default;
};

DbResult<void> spool_enqueue(const std::filesystem::path& dir, std::string_view from_id,
                             std::string_view body);
// Deletes expired messages, then returns every undelivered one, oldest first.
DbResult<std::vector<SpoolMessage>> spool_drain(const std::filesystem::path& dir);
// Marks the messages delivered, all or none; an empty list touches nothing.
DbResult<void> spool_ack(const std::filesystem::path& dir, std::span<const std::int64_t> ids);

// Creates the directory, database and tables when missing; busy timeout; write-ahead log.
DbResult<Db> open_spool(const std::filesystem::path& dir);
DbResult<void> tune_connection(Db& db);
// QOR_REGISTRY_BUSY_TIMEOUT_MS when it is a decimal number (one leading "+" allowed) above 0
// that fits 64 bits; otherwise 5 s. Values past SQLite's limit (2147483647 ms) are held there.
std::chrono::milliseconds busy_timeout_from_env();
DbResult<void> purge_expired(Db& db);
void mark_has_messages(const std::filesystem::path& dir);
// Whole seconds since 1970; fails with "system clock before UNIX epoch".
DbResult<std::uint64_t> now_unix_secs();

// The journal-mode switch's retry schedule: tries `attempt` while it reports busy or locked, up to
// 200 tries, sleeping (try % 10) + 5 ms after each, and gives up (successfully: the connection
// keeps its journal mode) once `timeout` has passed in all. Clock and sleep are injectable.
struct WalSwitchHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
DbResult<void> switch_to_wal(const std::function<DbResult<void>()>& attempt,
                             std::chrono::milliseconds timeout, const WalSwitchHooks& hooks);

inline constexpr int WAL_SWITCH_TRIES = 200;

// The tables every open creates when missing.
inline constexpr std::string_view SPOOL_MESSAGES_TABLE =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";
inline constexpr std::string_view SPOOL_WAN_SEEN_TABLE =
    "CREATE TABLE IF NOT EXISTS wan_seen (\n"
    "            op_id TEXT PRIMARY KEY,\n"
    "            at_ms INTEGER NOT NULL\n"
    "        )";

}  // namespace qor::store
