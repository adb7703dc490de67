// Spool throughput: messages queued one call each, then drained and acknowledged one by one as
// the shell channel does, beside two bare SQLite loops doing the same statements and commits:
// one opening a connection per call as the spool does (open, busy timeout, journal mode, table
// statements, the statement itself, close), and one connection kept open for the whole run. It
// runs on the file system of the home (every commit waits for the device: a short run) and on a
// memory file system (what the code costs; QOR_BENCH_DIR names another place for it), and says
// which line is which.
//
// Prints last: spool: <msgs/s> msgs/s; baseline <msgs/s> msgs/s; ratio <spool/baseline>, for the
// memory run against the one open connection.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "qor/store/perch.hpp"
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

// The insert and the marker file, as one enqueue does them.
void bare_enqueue_on(sqlite3* db, const fs::path& dir, const std::string& body) {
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
  int fd = ::open((dir / ".has-messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void bare_enqueue(const fs::path& dir, const std::string& body) {
  sqlite3* db = bare_open(dir);
  bare_enqueue_on(db, dir, body);
  sqlite3_close_v2(db);
}

std::vector<sqlite3_int64> bare_drain_on(sqlite3* db) {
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
  return ids;
}

std::vector<sqlite3_int64> bare_drain(const fs::path& dir) {
  sqlite3* db = bare_open(dir);
  auto ids = bare_drain_on(db);
  sqlite3_close_v2(db);
  return ids;
}

void bare_ack_on(sqlite3* db, sqlite3_int64 id) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE id = ?1", -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, id);
  if (sqlite3_step(st) != SQLITE_DONE) die("update");
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void bare_ack(const fs::path& dir, sqlite3_int64 id) {
  sqlite3* db = bare_open(dir);
  bare_ack_on(db, id);
  sqlite3_close_v2(db);
}

// One open connection doing the same statements and commits, with nothing opened per call: what
// the commits themselves cost on this file system.
class KeptOpen {
 public:
  explicit KeptOpen(const fs::path& dir) : dir_(dir), db_(bare_open(dir)) {}
  KeptOpen(const KeptOpen&) = delete;
  KeptOpen& operator=(const KeptOpen&) = delete;
  ~KeptOpen() { sqlite3_close_v2(db_); }

  void enqueue(const std::string& body) { bare_enqueue_on(db_, dir_, body); }

  std::vector<sqlite3_int64> drain() { return bare_drain_on(db_); }

  void ack(sqlite3_int64 id) { bare_ack_on(db_, id); }

 private:
  fs::path dir_;
  sqlite3* db_;
};

const std::string BODY = "<EVENT type=\"shell_close\" from=\"owner\">bye</EVENT>";

// The spool's own calls, each opening and closing its connection as the shell channel does.
struct SpoolCalls {
  fs::path dir;
  void enqueue(const std::string& body) {
    if (!qor::store::spool_enqueue(dir, "", body)) die("enqueue");
  }
  std::vector<sqlite3_int64> drain() {
    auto msgs = qor::store::spool_drain(dir);
    if (!msgs) die("drain");
    std::vector<sqlite3_int64> ids;
    for (const auto& m : *msgs) ids.push_back(m.id);
    return ids;
  }
  void ack(sqlite3_int64 id) {
    const std::int64_t one[] = {id};
    if (!qor::store::spool_ack(dir, one)) die("ack");
  }
};

// The same statements on a bare connection opened and closed per call.
struct BareCalls {
  fs::path dir;
  void enqueue(const std::string& body) { bare_enqueue(dir, body); }
  std::vector<sqlite3_int64> drain() { return bare_drain(dir); }
  void ack(sqlite3_int64 id) { bare_ack(dir, id); }
};

// Queues `count` messages one call each, drains them, acknowledges them one by one and checks
// that nothing is left. Returns messages per second.
template <class Ops>
double run(Ops& ops, int count) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) ops.enqueue(BODY);
  auto ids = ops.drain();
  if (ids.size() != static_cast<std::size_t>(count)) die("drain count");
  for (auto id : ids) ops.ack(id);
  if (!ops.drain().empty()) die("messages left");
  return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Figures {
  double spool = 0, per_call = 0, kept_open = 0;
};

// All three on fresh databases under `root`, alternately, `passes` times; the mean rate of each.
Figures measure(const fs::path& root, int count, int passes) {
  Figures f;
  for (int p = 0; p < passes; ++p) {
    const std::string n = std::to_string(p);
    BareCalls bare{root / ("bare" + n)};
    SpoolCalls spool{root / ("spool" + n)};
    KeptOpen open(root / ("open" + n));
    f.per_call += run(bare, count) / passes;
    f.spool += run(spool, count) / passes;
    f.kept_open += run(open, count) / passes;
  }
  return f;
}

void print_place(const char* what, const fs::path& dir, int count, const Figures& f) {
  std::printf(
      "%s (%s, %d messages): spool %.0f msgs/s; connection per call %.0f msgs/s (ratio %.3f); "
      "one open connection %.0f msgs/s (ratio %.3f)\n",
      what, dir.c_str(), count, f.spool, f.per_call, f.spool / f.per_call, f.kept_open,
      f.spool / f.kept_open);
}

// A fresh directory on the file system of the home (its nearest existing ancestor).
fs::path home_side_root() {
  fs::path at;
  if (auto home = qor::store::home_dir()) at = *home;
  std::error_code ec;
  while (!at.empty() && !fs::is_directory(at, ec)) at = at.parent_path();
  if (at.empty()) at = fs::current_path();
  return at;
}

}  // namespace

int main() {
  qor::platform::unset_env_var("QOR_REGISTRY_BUSY_TIMEOUT_MS");
  // A memory file system measures what the code costs: on a real disk every commit waits for the
  // device, so the disk run is shorter and shows the device's flush rate beside it.
  // QOR_BENCH_DIR names another place for the first run.
  fs::path memory_dir = "/dev/shm";
  if (auto dir = qor::platform::env_var_nonempty("QOR_BENCH_DIR")) memory_dir = *dir;
  std::error_code ec;
  if (!fs::is_directory(memory_dir, ec)) memory_dir = fs::temp_directory_path();
  const fs::path disk_dir = home_side_root();

  constexpr int MEMORY_MESSAGES = 800;
  constexpr int DISK_MESSAGES = 80;
  Figures memory, disk;
  {
    qor::platform::set_env_var("TMPDIR", disk_dir.string());
    qor::testing::TempDir tmp;
    disk = measure(tmp.path(), DISK_MESSAGES, 1);
    print_place("home disk", tmp.path(), DISK_MESSAGES, disk);
  }
  {
    qor::platform::set_env_var("TMPDIR", memory_dir.string());
    qor::testing::TempDir tmp;
    memory = measure(tmp.path(), MEMORY_MESSAGES, 2);
    print_place("memory", tmp.path(), MEMORY_MESSAGES, memory);
  }
  std::printf("(last line: the memory run against one open connection)\n");
  std::printf("spool: %.0f msgs/s; baseline %.0f msgs/s; ratio %.3f\n", memory.spool,
              memory.kept_open, memory.spool / memory.kept_open);
  return 0;
}
