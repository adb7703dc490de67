// A shell's message spool over SQLite: each call opens its own connection in write-ahead-log
// mode, and a busy or locked database is waited for within the busy timeout.

#include "qor/store/spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <thread>

#include "qor/platform/env.hpp"
#include "qor/platform/io_error.hpp"

namespace qor::store {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Keeps messages in a table of spool.db and hands them out in two steps: draining purges expired
// rows and reads the undelivered ones without marking them, and acknowledging sets their delivered
// flag. A message drained but not acknowledged therefore comes back on the next drain, unless its
// lifetime ends first. Enqueue, drain and acknowledge all go through open_spool, which prepares
// the directory, the connection and the tables before their own statements run. Failures travel
// back as DbError values.
bool busy_or_locked(const DbError& e) {
  return e.kind == DbError::Kind::Sqlite &&
         (e.primary_code() == SQLITE_BUSY || e.primary_code() == SQLITE_LOCKED);
}

}  // namespace

// Accepts plain decimal digits with one optional leading plus, so "+250" gives 250 ms. An unset
// variable, an empty value, "0", "-5", "1.5" or a number too big for 64 bits gives 5000 ms, while
// 3000000000 parses and is held at 2147483647.
std::chrono::milliseconds busy_timeout_from_env() {
  constexpr auto fallback = 5000ms;
  auto v = platform::env_var("QOR_REGISTRY_BUSY_TIMEOUT_MS");
  if (!v) return fallback;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
  std::uint64_t ms = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  if (ec != std::errc() || p != s.data() + s.size() || ms == 0) return fallback;
  // SQLite counts its timeout in a signed 32-bit int; longer ones are held at its maximum (about
  // 24.8 days), which also keeps the journal switch's deadline arithmetic in range.
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, INT32_MAX));
}

// The cast truncates toward zero, so a clock less than one second before 1970 still yields 0; from
// one full second before, the result is a Clock error.
DbResult<std::uint64_t> now_unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  if (secs < 0) {
    return std::unexpected(DbError{DbError::Kind::Clock, 0, "system clock before UNIX epoch"});
  }
  return static_cast<std::uint64_t>(secs);
}

// Only busy and locked errors are tried again; any other error goes back to the caller at once.
// The deadline is checked after an attempt, so even a zero timeout gets one try.
DbResult<void> switch_to_wal(const std::function<DbResult<void>()>& attempt,
                             std::chrono::milliseconds timeout, const WalSwitchHooks& hooks) {
  const auto start = hooks.now();
  for (int attempt_no = 0; attempt_no < WAL_SWITCH_TRIES; ++attempt_no) {
    auto r = attempt();
    if (r) return r;
    if (!busy_or_locked(r.error())) return r;
    // The pauses grow from 5 to 14 ms over ten tries, then start again at 5.
    hooks.sleep(std::chrono::milliseconds(attempt_no % 10 + 5));
    // The whole switch stays within one busy timeout, however many tries that allows.
    if (hooks.now() - start >= timeout) break;
  }
  return {};
}

DbResult<void> tune_connection(Db& db) {
  const auto timeout = busy_timeout_from_env();
  if (auto r = db.set_busy_timeout(timeout); !r) return r;
  WalSwitchHooks hooks{[] { return std::chrono::steady_clock::now(); },
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return switch_to_wal([&] { return db.exec("PRAGMA journal_mode = WAL"); }, timeout, hooks);
}

// This runs in full on every call, so each step has to work on a spool that already exists as well
// as on a new one. The messages table must come before the ALTER statements that extend it.
DbResult<Db> open_spool(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(
          DbError{DbError::Kind::Io, 0, platform::IoError::from_errno(ec.value()).message()});
    }
  }
  auto db = Db::open(dir / "spool.db");
  if (!db) return db;
  if (auto r = tune_connection(*db); !r) return std::unexpected(r.error());
  if (auto r = db->exec(SPOOL_MESSAGES_TABLE); !r) return std::unexpected(r.error());
  // Older spools lack these columns; on a current one the statements fail and that is fine.
  (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  if (auto r = db->exec(SPOOL_WAN_SEEN_TABLE); !r) return std::unexpected(r.error());
  return db;
}

// A lifetime of 0 or less means the row does not expire. The comparison is strict: a row created
// at 1000 with a lifetime of 60 survives at 1060 and goes at 1061, delivered or not.
DbResult<void> purge_expired(Db& db) {
  auto now = now_unix_secs();
  if (!now) return std::unexpected(now.error());
  auto st =
      db.prepare("DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(1, static_cast<std::int64_t>(*now)); !r) return r;
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  return {};
}

// Creates or truncates an empty marker file. A failure is ignored, since the message is already
// stored by then.
void mark_has_messages(const fs::path& dir) {
  int fd = ::open((dir / ".has-messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

DbResult<void> spool_enqueue(const fs::path& dir, std::string_view from_id, std::string_view body) {
  // The time first: on a clock before 1970 nothing is written.
  auto now = now_unix_secs();
  if (!now) return std::unexpected(now.error());
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  auto st = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, "
      "?3, ?4, 0)");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind(1, from_id); !r) return r;
  if (auto r = st->bind(2, body); !r) return r;
  if (auto r = st->bind(3, static_cast<std::int64_t>(*now)); !r) return r;
  // Lifetime 0: purge_expired leaves messages from this call alone.
  if (auto r = st->bind(4, std::int64_t{0}); !r) return r;
  if (auto r = st->step(); !r) return std::unexpected(r.error());
  // The marker follows the insert, so a failed insert does not touch it.
  mark_has_messages(dir);
  return {};
}

// Returns the undelivered messages in ascending id order. An error partway drops what was
// collected, but no row has been marked, so a later drain can read them again.
DbResult<std::vector<SpoolMessage>> spool_drain(const fs::path& dir) {
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  if (auto r = purge_expired(*db); !r) return std::unexpected(r.error());
  auto st = db->prepare(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC");
  if (!st) return std::unexpected(st.error());
  std::vector<SpoolMessage> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A false value from step means there are no more rows.
    if (!*row) break;
    auto id = st->column_int(0);
    if (!id) return std::unexpected(id.error());
    auto from = st->column_text(1);
    if (!from) return std::unexpected(from.error());
    auto body = st->column_text(2);
    if (!body) return std::unexpected(body.error());
    auto created = st->column_int(3);
    if (!created) return std::unexpected(created.error());
    out.push_back(SpoolMessage{*id, std::move(*from), std::move(*body), *created});
  }
  return out;
}

// Marks all the ids or none. An id without a row updates nothing and is no error, and a repeated
// id is harmless.
DbResult<void> spool_ack(const fs::path& dir, std::span<const std::int64_t> ids) {
  // Returning here keeps an empty call from creating or locking the database.
  if (ids.empty()) return {};
  auto db = open_spool(dir);
  if (!db) return std::unexpected(db.error());
  // IMMEDIATE takes the write lock up front, so contention with another writer shows here and not
  // midway through the updates.
  if (auto r = db->exec("BEGIN IMMEDIATE"); !r) return r;
  auto st = db->prepare("UPDATE messages SET delivered = 1 WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  for (std::int64_t id : ids) {
    // Without a COMMIT, closing the connection rolls every update of this call back.
    if (auto r = st->reset(); !r) return r;
    if (auto r = st->bind(1, id); !r) return r;
    if (auto r = st->step(); !r) return std::unexpected(r.error());
  }
  if (auto r = db->exec("COMMIT"); !r) return r;
  return {};
}

}  // namespace qor::store
