#pragma once
// Owning wrappers of SQLite handles, move-only.

#include <sqlite3.h>

#include <utility>

namespace kv_store {

// One thread at a time (the store uses its connection only under its lock).
// Owns one connection; closes it when destroyed.
class SqliteDb {
 public:
  SqliteDb() = default;
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  SqliteDb(SqliteDb&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteDb& operator=(SqliteDb&& o) noexcept {
    if (this != &o) {
      reset();
      db_ = std::exchange(o.db_, nullptr);
    }
    return *this;
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;
  ~SqliteDb() { reset(); }

  sqlite3* get() const { return db_; }
  // Where sqlite3_open_v2 writes the handle (it may hand one back on failure).
  sqlite3** out() {
    reset();
    return &db_;
  }
  void reset() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// One thread at a time. Owns one prepared statement; finalizes it when destroyed.
class SqliteStmt {
 public:
  SqliteStmt() = default;
  SqliteStmt(SqliteStmt&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  SqliteStmt& operator=(SqliteStmt&& o) noexcept {
    if (this != &o) {
      reset();
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt() { reset(); }

  sqlite3_stmt* get() const { return stmt_; }
  sqlite3_stmt** out() {
    reset();
    return &stmt_;
  }
  void reset() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kv_store
