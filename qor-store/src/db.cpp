// The SQLite connection and statement owners of the spool, and their error type.

#include "qor/store/db.hpp"

#include <climits>
#include <utility>

#include <fmt/format.h>

namespace qor::store {

namespace {
// A null msg falls back to SQLite's fixed text for the code, for failures with no connection to
// ask.
DbError sqlite_error(int rc, const char* msg) {
  return DbError{DbError::Kind::Sqlite, rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}
}  // namespace

DbResult<Db> Db::open(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves it to callers never to use one connection from two threads at once. EXRESCODE
  // makes rc an extended code whose low byte is the primary one: 517 is 5 (busy) plus 2 * 256.
  int rc = sqlite3_open_v2(file.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // SQLite usually hands back a handle even when opening fails, so it gets its owner before rc is
  // checked and the error path closes it too.
  Db db(raw);
  if (rc != SQLITE_OK) {
    DbError e = raw != nullptr ? db.last_error(rc) : sqlite_error(rc, nullptr);
    return std::unexpected(std::move(e));
  }
  return db;
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // With statements still open, close_v2 puts off the real close until the last one is finalized.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

DbError Db::last_error(int rc) const {
  return sqlite_error(rc, db_ != nullptr ? sqlite3_errmsg(db_) : nullptr);
}

DbResult<void> Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

DbResult<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Only the first statement in sql is compiled; text after it is ignored. The Statement keeps a
  // pointer to this Db for its error texts, so the Db must stay in place while it is used.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return Statement(this, st);
}

// Zero or a negative timeout turns waiting off.
DbResult<void> Db::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite counts in a signed 32-bit int: longer timeouts are held at its maximum.
  auto ms = timeout.count();
  int v = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  int rc = sqlite3_busy_timeout(db_, v);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

Statement::~Statement() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

// Parameter indexes start at 1, while the column readers count from 0.
DbResult<void> Statement::bind(int index, std::int64_t v) {
  int rc = sqlite3_bind_int64(st_, index, v);
  if (rc != SQLITE_OK) return std::unexpected(db_->last_error(rc));
  return {};
}

DbResult<void> Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away before step().
  int rc = sqlite3_bind_text64(st_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(db_->last_error(rc));
  return {};
}

// True means a row is ready for the column readers, false that the statement has finished.
DbResult<bool> Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_->last_error(rc));
}

DbResult<void> Statement::reset() {
  // SQLite reports the last step's failure again here, so a reset after a failed step also fails.
  // Bound values stay.
  int rc = sqlite3_reset(st_);
  if (rc != SQLITE_OK) return std::unexpected(db_->last_error(rc));
  return {};
}

DbResult<std::int64_t> Statement::column_int(int index) const {
  int t = sqlite3_column_type(st_, index);
  // Checked first because SQLite would otherwise convert silently, reading the text "abc" as 0.
  if (t != SQLITE_INTEGER) {
    return std::unexpected(
        DbError{DbError::Kind::Type, 0,
                fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), index,
                            sqlite3_column_name(st_, index))});
  }
  return sqlite3_column_int64(st_, index);
}

DbResult<std::string> Statement::column_text(int index) const {
  int t = sqlite3_column_type(st_, index);
  if (t != SQLITE_TEXT) {
    return std::unexpected(
        DbError{DbError::Kind::Type, 0,
                fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), index,
                            sqlite3_column_name(st_, index))});
  }
  // The pointer dies at the next step or reset, hence the copy; taking the length from SQLite
  // keeps embedded NULs.
  const auto* p = sqlite3_column_text(st_, index);
  int n = sqlite3_column_bytes(st_, index);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace qor::store
