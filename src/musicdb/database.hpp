#pragma once
// The library database: one SQLite connection for the whole process behind one mutex.
// A statement holds the mutex while it binds, steps and reads its rows, then releases it; so a
// row callback must never issue another statement on the same Database (it would deadlock).
// Prepared statements are cached by SQL text. Every call takes a std::stop_token: a fired
// token interrupts the running statement and the call returns core::Error::canceled().
//
// Error kinds: Canceled, Constraint (SQLITE_CONSTRAINT*), Busy (SQLITE_BUSY/LOCKED after the
// busy time-out), NotFound (queryRow with no row), Other/Io for everything else. Messages are
// SQLite's own text.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace musicdb {

// A bound parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// Helpers so that callers can pass ints, bools, strings and optionals directly.
inline Value val(std::nullptr_t) { return nullptr; }
inline Value val(bool b) { return std::int64_t{b ? 1 : 0}; }
inline Value val(int v) { return std::int64_t{v}; }
inline Value val(long v) { return std::int64_t{v}; }
inline Value val(long long v) { return std::int64_t{v}; }
inline Value val(double v) { return v; }
inline Value val(std::string_view v) { return v; }
inline Value val(const std::string& v) { return std::string_view(v); }
inline Value val(const char* v) { return std::string_view(v); }
template <class T>
Value val(const std::optional<T>& v) {
  return v ? val(*v) : Value(nullptr);
}

// A view of the current result row, valid only inside the row callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int columns() const;
  bool isNull(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::string_view textView(int col) const;  // valid until the next step
  int type(int col) const;                   // SQLITE_INTEGER, SQLITE_FLOAT, ...

 private:
  sqlite3_stmt* st_;
};

struct ExecResult {
  std::int64_t changes = 0;       // rows changed by this statement
  std::int64_t lastInsertId = 0;  // rowid of the last insert on the connection
};

// RowFn returns a Status; an error stops stepping and is returned by query as it is.
using RowFn = std::function<core::Status(const Row&)>;

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // exec runs one statement with the given parameters (the count must match the statement).
  core::Result<ExecResult> exec(std::stop_token stop, std::string_view sql,
                                std::initializer_list<Value> params = {});
  // query runs one statement and calls fn for each row, holding the connection throughout.
  core::Status query(std::stop_token stop, std::string_view sql,
                     std::initializer_list<Value> params, const RowFn& fn);
  // queryRow calls fn for the first row only; no row is a NotFound error ("sql: no rows in
  // result set").
  core::Status queryRow(std::stop_token stop, std::string_view sql,
                        std::initializer_list<Value> params, const RowFn& fn);
  // execScript runs several statements in one call (no parameters, no cache).
  core::Status execScript(std::stop_token stop, std::string_view sql);

  // transaction runs fn between BEGIN IMMEDIATE and COMMIT (ROLLBACK when fn fails) while
  // holding the connection; fn must use the Tx it is given, never the Database.
  class Tx;
  core::Status transaction(std::stop_token stop, const std::function<core::Status(Tx&)>& fn);

  // close finalizes every cached statement and closes the connection; later calls fail.
  core::Status close();

  // The raw handle, for the few places that need SQLite directly (tests only).
  sqlite3* raw() { return db_; }

 private:
  friend core::Result<std::unique_ptr<Database>> Open(const std::string& path);
  explicit Database(sqlite3* db) : db_(db) {}

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  // (implementation details may add members)
  friend class Tx;
};

// Tx gives the statements of a transaction; it is only valid inside transaction()'s callback.
class Database::Tx {
 public:
  core::Result<ExecResult> exec(std::string_view sql, std::initializer_list<Value> params = {});
  core::Status query(std::string_view sql, std::initializer_list<Value> params, const RowFn& fn);

 private:
  friend class Database;
  explicit Tx(Database& db, std::stop_token stop) : db_(db), stop_(std::move(stop)) {}
  Database& db_;
  std::stop_token stop_;
};

// Open creates the folder of path (0755), opens the SQLite file at exactly that path, applies
// "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;" (its error
// returned unchanged) and the schema (errors wrapped "migrate music database: ").
core::Result<std::unique_ptr<Database>> Open(const std::string& path);

}  // namespace musicdb
