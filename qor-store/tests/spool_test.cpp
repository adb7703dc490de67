/*
 * Drives a message spool kept in an SQLite file, spool.db, inside a shell's directory. An enqueue
 * stores a row and leaves an empty marker file, a drain returns the undelivered, unexpired rows in
 * id order, and an ack marks rows as delivered. A drain alone marks nothing, so the same messages
 * come back until they are acknowledged. Several tests open a raw connection to inspect or alter
 * the rows directly; the others cover lock contention, the busy timeout read from the environment
 * and the bounded retries of the journal-mode switch.
 */
#include "qor/store/spool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "qor/testing/temp.hpp"
#include "support/files.hpp"

namespace qor::store {
namespace {
namespace fs = std::filesystem;
using test::put;
using test::slurp;
using namespace std::chrono_literals;

// Keeps the order of the drain, so comparing the result checks the order as well as the set of
// ids.
std::vector<std::int64_t> ids_of(const std::vector<SpoolMessage>& ms) {
  std::vector<std::int64_t> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// A second, raw connection to look at and shape what the spool stored.
Db raw(const fs::path& dir) {
  // value() throws if the open failed, which ends the test here instead of letting it go on
  // without a database.
  return std::move(Db::open(dir / "spool.db").value());
}
// For queries that give one integer. The step has to report a row before the column can be read.
std::int64_t count(Db& db, const char* sql) {
  auto st = db.prepare(sql).value();
  EXPECT_TRUE(st.step().value());
  return st.column_int(0).value();
}

TEST(Spool, draining_a_missing_directory_creates_an_empty_spool) {
  qor::testing::TempDir tmp;
  // None of these nested directories exist yet, so the drain has to create the parents as well as
  // the database.
  auto dir = tmp / "owlery" / "o" / "shells" / "s";
  auto r = spool_drain(dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(fs::exists(dir / "spool.db"));
  // Nothing was enqueued, so no marker may announce messages.
  EXPECT_FALSE(fs::exists(dir / ".has-messages"));
  Db db = raw(dir);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('messages','wan_seen')"),
            2);
  // Write-ahead mode is recorded in the database file itself, which is why a fresh connection can
  // see what the spool set.
  auto mode = db.prepare("PRAGMA journal_mode").value();
  ASSERT_TRUE(mode.step().value());
  EXPECT_EQ(mode.column_text(0).value(), "wal");
}

// Each call opens its own connection; whatever the closing one leaves of the write-ahead log
// must hold nothing, or every later open would read the whole history back in.
TEST(Spool, write_ahead_log_holds_nothing_between_calls) {
  qor::testing::TempDir dir;
  // 200 bodies of 3000 bytes come to 600,000 bytes, enough that a log left behind would be plain
  // to see.
  const std::string body(3000, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(spool_enqueue(dir.path(), "", body));
  auto msgs = spool_drain(dir.path());
  ASSERT_TRUE(msgs) << msgs.error().message();
  ASSERT_EQ(msgs->size(), 200u);
  ASSERT_TRUE(spool_ack(dir.path(), ids_of(*msgs)));
  std::error_code ec;
  // SQLite normally deletes the log when the last connection closes, so a missing file passes as
  // well as an empty one.
  if (fs::exists(dir / "spool.db-wal", ec)) {
    EXPECT_EQ(fs::file_size(dir / "spool.db-wal"), 0u);
  }
  auto rest = spool_drain(dir.path());
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty()) << "the acknowledgements reached the database";
  Db db = raw(dir.path());
  // Acknowledged rows stay in the table with delivered set to 1; they are not deleted by the ack.
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages WHERE delivered = 1"), 200);
}

TEST(Spool, enqueue_drain_ack_in_queue_order) {
  qor::testing::TempDir dir;
  { std::ofstream(dir / ".has-messages") << "old text"; }
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "first"));
  ASSERT_TRUE(spool_enqueue(dir.path(), "peer", "second\nline"));
  EXPECT_EQ(slurp(dir / ".has-messages"), "") << "the marker is truncated on enqueue";
  auto d1 = spool_drain(dir.path());
  ASSERT_TRUE(d1);
  ASSERT_EQ(d1->size(), 2u);
  EXPECT_EQ((*d1)[0].body, "first");
  EXPECT_EQ((*d1)[0].from_id, "");
  EXPECT_EQ((*d1)[1].from_id, "peer");
  EXPECT_LT((*d1)[0].id, (*d1)[1].id);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // created_at is in Unix seconds; the margin of 5 allows for a slow run.
  EXPECT_LE(std::llabs(now - (*d1)[0].created_at), 5);

  // Acknowledging the second alone leaves the first to the next drain.
  const std::int64_t second[] = {(*d1)[1].id};
  ASSERT_TRUE(spool_ack(dir.path(), second));
  auto d2 = spool_drain(dir.path());
  ASSERT_TRUE(d2);
  EXPECT_EQ(ids_of(*d2), std::vector<std::int64_t>{(*d1)[0].id});

  // An id without a row is passed over; the others are marked.
  const std::int64_t mixed[] = {999, (*d1)[0].id};
  ASSERT_TRUE(spool_ack(dir.path(), mixed));
  EXPECT_TRUE(spool_drain(dir.path())->empty());
  Db db = raw(dir.path());
  // Both real rows are marked, so the unknown id 999 neither stopped the call nor added a row.
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages WHERE delivered = 1"), 2);
  EXPECT_TRUE(fs::exists(dir / ".has-messages")) << "draining leaves the marker";
}

TEST(Spool, ack_of_nothing_creates_nothing) {
  qor::testing::TempDir tmp;
  auto dir = tmp / "never";
  // An empty id list has to succeed without even making the directory.
  ASSERT_TRUE(spool_ack(dir, {}));
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Spool, ids_are_never_reused) {
  qor::testing::TempDir dir;
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "a"));
  auto first = spool_drain(dir.path()).value();
  {
    Db db = raw(dir.path());
    // With the table empty, a plain integer key would start again at 1. The next id must still be
    // higher, otherwise a late ack for the first message could mark the second one.
    ASSERT_TRUE(db.exec("DELETE FROM messages"));
  }
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "b"));
  auto second = spool_drain(dir.path()).value();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GT(second[0].id, first[0].id);
}

TEST(Spool, expired_messages_are_purged_and_ttl_zero_stays) {
  qor::testing::TempDir dir;
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "forever"));
  {
    Db db = raw(dir.path());
    // The two expiring rows were created 20 seconds ago with a lifetime of 10, so they ran out 10
    // seconds ago. A ttl of 0 means no expiry, which keeps even the row dated to second 0.
    ASSERT_TRUE(
        db.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
                "('', 'expired', strftime('%s','now') - 20, 10), "
                "('', 'old but forever', 0, 0), "
                "('', 'delivered and expired', strftime('%s','now') - 20, 10)"));
    ASSERT_TRUE(db.exec("UPDATE messages SET delivered = 1 WHERE body = 'delivered and expired'"));
  }
  auto d = spool_drain(dir.path());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].body, "forever");
  EXPECT_EQ((*d)[1].body, "old but forever");
  Db db = raw(dir.path());
  // Four rows went in and two are left: the purge deletes expired rows whether or not they were
  // delivered, rather than just hiding them.
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages"), 2);
}

TEST(Spool, an_old_table_gains_the_missing_columns) {
  qor::testing::TempDir dir;
  {
    Db db = raw(dir.path());
    // This table lacks the delivered and deferred columns. Its ttl_seconds defaults to 0, so the
    // row survives the purge despite a created_at of 1.
    ASSERT_TRUE(db.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
        "0); INSERT INTO messages (from_id, body, created_at) VALUES ('x', 'kept', 1)"));
  }
  auto d = spool_drain(dir.path());
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].body, "kept");
  Db db = raw(dir.path());
  // The query would fail if either column were still missing, and the row that was already there
  // must have 0 in both.
  EXPECT_EQ(count(db, "SELECT count(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 1);
}

TEST(Spool, a_row_of_the_wrong_type_fails_the_drain) {
  qor::testing::TempDir dir;
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "ok"));
  {
    Db db = raw(dir.path());
    // x'00ff' is a blob literal, and SQLite keeps a blob as it is even in a text column. One such
    // row fails the whole drain, so the good message is not returned either.
    ASSERT_TRUE(
        db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('', x'00ff', 1)"));
  }
  auto d = spool_drain(dir.path());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, DbError::Kind::Type);
}

TEST(Spool, a_directory_that_cannot_be_made_is_an_error) {
  qor::testing::TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  // A regular file stands where a parent directory is needed, so creation fails whatever
  // permissions the test runs with.
  auto r = spool_enqueue(dir / "file" / "sub", "", "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DbError::Kind::Io);
  EXPECT_FALSE(r.error().message().empty());
}

// Two connections at once: while one holds the write lock, the other waits inside the busy
// timeout and then succeeds; a failed ack leaves every id of its call undelivered.
TEST(Spool, two_connections_share_the_spool) {
  qor::testing::TempDir dir;
  qor::testing::ScopedEnv timeout("QOR_REGISTRY_BUSY_TIMEOUT_MS", "5000");
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "a"));
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "b"));
  auto msgs = spool_drain(dir.path()).value();
  auto holder = open_spool(dir.path());
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes the write lock at once, not at the first write, so the lock is held
  // before the enqueue below starts.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  // The lock is freed after 100 ms, well inside the 5000 ms timeout. The main thread leaves holder
  // alone until the join, so the connection is not used by two threads at once.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(holder->exec("COMMIT"));
  });
  ASSERT_TRUE(spool_enqueue(dir.path(), "", "c")) << "waits for the other writer";
  releaser.join();
  EXPECT_EQ(spool_drain(dir.path())->size(), 3u);

  // With a short timeout and the lock held throughout, the ack fails and marks nothing.
  qor::testing::ScopedEnv short_timeout("QOR_REGISTRY_BUSY_TIMEOUT_MS", "50");
  // Nothing releases the lock this time, so the ack has to run into its 50 ms timeout.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  auto ids = ids_of(msgs);
  auto r = spool_ack(dir.path(), ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().primary_code(), SQLITE_BUSY);
  // Frees the write lock before the drain; the count of 3 then shows that neither a nor b was
  // marked.
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(spool_drain(dir.path())->size(), 3u);
}

TEST(Spool, two_processes_enqueue_into_one_spool) {
  qor::testing::TempDir dir;
  // Sets up the database before the fork, so the two processes compete over inserts and not over
  // creating tables. An SQLite connection must not be carried across a fork, and none is open
  // here.
  ASSERT_TRUE(spool_drain(dir.path()));
  constexpr int each = 20;
  pid_t child = ::fork();
  // The child reports through its exit status, because a test failure recorded in its memory would
  // not reach the parent. Leaving with _exit skips the destructors, so the child does not remove
  // the directory the parent still uses.
  if (child == 0) {
    bool ok = true;
    for (int i = 0; i < each; ++i) ok = ok && spool_enqueue(dir.path(), "child", "m").has_value();
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  for (int i = 0; i < each; ++i) ASSERT_TRUE(spool_enqueue(dir.path(), "parent", "m"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto d = spool_drain(dir.path()).value();
  // Twenty from each side make 40, so no insert was lost to the other writer.
  ASSERT_EQ(d.size(), 2u * each);
  for (std::size_t i = 1; i < d.size(); ++i) EXPECT_LT(d[i - 1].id, d[i].id);
}

TEST(SpoolBusyTimeout, read_from_the_environment) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds want;
  };
  // A leading plus is accepted; zero, signs, spaces, units, empty and unset give the default of
  // 5000 ms. 18446744073709551616 is 2^64 and overflows, so it also gives the default, while one
  // less still parses and is clamped to 2147483647, the largest 32-bit int.
  const Case cases[] = {
      {"250", 250ms},
      {"+250", 250ms},
      {"0", 5000ms},
      {"-1", 5000ms},
      {" 250", 5000ms},
      {"250ms", 5000ms},
      {"", 5000ms},
      {std::nullopt, 5000ms},
      {"18446744073709551616", 5000ms},
      {"18446744073709551615", 2147483647ms},
  };
  for (const auto& c : cases) {
    qor::testing::ScopedEnv env("QOR_REGISTRY_BUSY_TIMEOUT_MS", c.value);
    EXPECT_EQ(busy_timeout_from_env(), c.want) << c.value.value_or("(unset)");
  }
}

// The journal-mode switch on a database that stays busy: bounded by the busy timeout as a whole,
// and never more than 200 tries; other errors end it at once.
TEST(SpoolWalSwitch, retries_are_bounded_by_the_timeout_as_a_whole) {
  // Runs the switch on a fake clock: a sleep only moves the clock forward, so an hour's timeout
  // costs no real time and the total slept is exact. Each attempt fails with the given code.
  auto run = [](std::chrono::milliseconds timeout, int code, int& tries,
                std::chrono::milliseconds& slept) {
    auto clock = std::chrono::steady_clock::time_point{};
    tries = 0;
    slept = 0ms;
    WalSwitchHooks hooks{[&] { return clock; },
                         [&](std::chrono::milliseconds d) {
                           clock += d;
                           slept += d;
                         }};
    return switch_to_wal(
        [&]() -> DbResult<void> {
          ++tries;
          return std::unexpected(DbError{DbError::Kind::Sqlite, code, "database is locked"});
        },
        timeout, hooks);
  };
  int tries = 0;
  std::chrono::milliseconds slept{};
  EXPECT_TRUE(run(100ms, SQLITE_BUSY, tries, slept)) << "gives up successfully";
  EXPECT_EQ(tries, 11);  // 5+6+...+14 = 95 ms, then 5 more reach the timeout
  EXPECT_GE(slept, 100ms);
  // The eleventh wait is cut from 15 ms to the 5 ms that remain, so the total ends on the timeout
  // and does not overrun it.
  EXPECT_EQ(slept, 100ms);

  // With an hour allowed, the limit on tries ends the loop first. SQLITE_LOCKED is retried just
  // like SQLITE_BUSY.
  EXPECT_TRUE(run(std::chrono::hours(1), SQLITE_LOCKED, tries, slept));
  EXPECT_EQ(tries, WAL_SWITCH_TRIES);

  // Corruption does not pass with waiting, so the error comes back after one try and without a
  // sleep.
  auto other = run(100ms, SQLITE_CORRUPT, tries, slept);
  ASSERT_FALSE(other);
  EXPECT_EQ(tries, 1);
  EXPECT_EQ(slept, 0ms);
}

}  // namespace
}  // namespace qor::store
