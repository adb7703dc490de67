#pragma once
// A thin owner of SQLite connections and statements for the message spool, with one error type
// that carries SQLite's result code and message.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qor::store {

struct DbError {
  enum class Kind { Sqlite, Type, Io, Clock };
  Kind kind = Kind::Sqlite;
  int code = 0;  // SQLite's extended result code for Kind::Sqlite
  std::string text;

  // The failure's text: SQLite's message, the type mismatch, the I/O error's text, or
  // "system clock before UNIX epoch".
  std::string message() const { return text; }
  // SQLite's primary result code (busy, locked, ...).
  int primary_code() const { return code & 0xFF; }
};

template <class T>
using DbResult = std::expected<T, DbError>;

class Statement;

// One connection, closed on destruction. Used by one thread only.
class Db {
 public:
  static DbResult<Db> open(const std::filesystem::path& file);
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  ~Db();

  DbResult<void> exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  DbResult<void> set_busy_timeout(std::chrono::milliseconds timeout);
  sqlite3* handle() const { return db_; }

  // The error of the connection's last failed call.
  DbError last_error(int rc) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// A prepared statement, finalised on destruction.
class Statement {
 public:
  Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  DbResult<void> bind(int index, std::int64_t v);
  DbResult<void> bind(int index, std::string_view v);
  // True when a row is ready, false when done.
  DbResult<bool> step();
  DbResult<void> reset();

  DbResult<std::int64_t> column_int(int index) const;
  DbResult<std::string> column_text(int index) const;

 private:
  friend class Db;
  Statement(const Db* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  const Db* db_;
  sqlite3_stmt* st_;
};

}  // namespace qor::store
