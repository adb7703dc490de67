// Spool throughput: 10,000 messages queued one call each, then drained and acknowledged one by
// one as the shell channel does, beside a bare SQLite loop that does the same work per call
// (open, busy timeout, journal mode, table statements, the statement itself, close). It runs on a
// memory file system when there is one (QOR_BENCH_DIR names another place).
//
// Prints: spool: <msgs/s> msgs/s; baseline <msgs/s> msgs/s; ratio <spool/baseline>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qor/store/spool.hpp"
#include "qor/testing/temp.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int MESSAGES = 10000;

void die(const char* what) {
  std::fprintf(stderr, "bench_spool: %s\n", what);
  std::exit(1);
}

sqlite3* bare_open(const fs::path& dir) {
  static const std::string messages_table(qor::store::SPOOL_MESSAGES_TABLE);
  static const std::string wan_seen_table(qor::store::SPOOL_WAN_SEEN_TABLE);
  fs::create_directories(dir);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(
          (dir / "spool.db").c_str(), &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
          nullptr) != SQLITE_OK) {
    die("open");
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db, messages_table.c_str(), nullptr, nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0", nullptr,
               nullptr, nullptr);
  sqlite3_exec(db, wan_seen_table.c_str(), nullptr, nullptr, nullptr);
  return db;
}

void bare_enqueue(const fs::path& dir, const std::string& body) {
  sqlite3* db = bare_open(dir);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                     "VALUES (?1, ?2, ?3, ?4, 0)",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, "", 0, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(time(nullptr)));
  sqlite3_bind_int64(st, 4, 0);
  if (sqlite3_step(st) != SQLITE_DONE) die("insert");
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  int fd = ::open((dir / ".has-messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

std::vector<sqlite3_int64> bare_drain(const fs::path& dir) {
  sqlite3* db = bare_open(dir);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(time(nullptr)));
  sqlite3_step(st);
  sqlite3_finalize(st);
  sqlite3_prepare_v2(
      db, "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
      -1, &st, nullptr);
  std::vector<sqlite3_int64> ids;
  std::string sink;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ids.push_back(sqlite3_column_int64(st, 0));
    sink.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sink.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
    (void)sqlite3_column_int64(st, 3);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return ids;
}

void bare_ack(const fs::path& dir, sqlite3_int64 id) {
  sqlite3* db = bare_open(dir);
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, id);
  if (sqlite3_step(st) != SQLITE_DONE) die("update");
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

double run_bare(const fs::path& dir) {
  const std::string body = "<EVENT type=\"shell_close\" from=\"owner\">bye</EVENT>";
  auto t0 = Clock::now();
  for (int i = 0; i < MESSAGES; ++i) bare_enqueue(dir, body);
  auto ids = bare_drain(dir);
  if (ids.size() != MESSAGES) die("bare drain count");
  for (auto id : ids) bare_ack(dir, id);
  if (!bare_drain(dir).empty()) die("bare left messages");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double run_spool(const fs::path& dir) {
  const std::string body = "<EVENT type=\"shell_close\" from=\"owner\">bye</EVENT>";
  auto t0 = Clock::now();
  for (int i = 0; i < MESSAGES; ++i) {
    if (!qor::store::spool_enqueue(dir, "", body)) die("enqueue");
  }
  auto msgs = qor::store::spool_drain(dir);
  if (!msgs || msgs->size() != MESSAGES) die("drain count");
  for (const auto& m : *msgs) {
    const std::int64_t one[] = {m.id};
    if (!qor::store::spool_ack(dir, one)) die("ack");
  }
  auto rest = qor::store::spool_drain(dir);
  if (!rest || !rest->empty()) die("spool left messages");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  // On a real disk every commit waits for the device and both sides measure the disk's flush
  // rate. A memory file system measures what the code costs; QOR_BENCH_DIR overrides.
  if (auto dir = qor::platform::env_var_nonempty("QOR_BENCH_DIR")) {
    qor::platform::set_env_var("TMPDIR", *dir);
  } else if (std::error_code ec; fs::is_directory("/dev/shm", ec)) {
    qor::platform::set_env_var("TMPDIR", "/dev/shm");
  }
  qor::testing::TempDir tmp;
  std::fprintf(stderr, "bench_spool: %d messages in %s\n", MESSAGES, tmp.path().c_str());
  qor::platform::unset_env_var("QOR_REGISTRY_BUSY_TIMEOUT_MS");
  // Alternate so that neither side always runs on a warmer cache; each gets a fresh database.
  double bare1 = run_bare(tmp / "bare1");
  double spool1 = run_spool(tmp / "spool1");
  double bare2 = run_bare(tmp / "bare2");
  double spool2 = run_spool(tmp / "spool2");
  double spool_rate = 2.0 * MESSAGES / (spool1 + spool2);
  double bare_rate = 2.0 * MESSAGES / (bare1 + bare2);
  std::printf("spool: %.0f msgs/s; baseline %.0f msgs/s; ratio %.3f\n", spool_rate, bare_rate,
              spool_rate / bare_rate);
  return 0;
}
