#pragma once
// Internal helpers around one prepared statement: binding, the reset guard and the mapping of
// SQLite result codes onto core::Error kinds. Only the database code includes this header.
#include <sqlite3.h>

#include <initializer_list>
#include <string_view>

#include "core/error.hpp"
#include "musicdb/database.hpp"

namespace musicdb::detail {

// errorFrom turns a failed result code into an error with SQLite's own message: constraint
// violations are Constraint, locks held elsewhere are Busy, file failures Io, the rest Other.
// A cancellation is not recognised here: only the caller knows whether its token fired.
core::Error errorFrom(sqlite3* db, int rc);

// The error of every call made after close().
core::Error closedError();

// StatementUse puts a cached statement back into its idle state however the call ends, so the
// next user finds no leftover bindings or half-read result set, and bound text that pointed
// into the caller's memory is released before the call returns.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* st) : st_(st) {}
  ~StatementUse() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

 private:
  sqlite3_stmt* st_;
};

// bindAll checks the number of parameters against the statement (a mismatch is a programming
// fault, returned as Invalid) and binds them in order. Text is bound without copying: the
// caller's values outlive the call and the bindings are cleared before it returns.
core::Status bindAll(sqlite3* db, sqlite3_stmt* st, std::initializer_list<Value> params);

}  // namespace musicdb::detail
