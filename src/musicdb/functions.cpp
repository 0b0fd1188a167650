#include "musicdb/functions.hpp"

#include <string>
#include <string_view>

#include "core/unicode.hpp"

namespace musicdb {
namespace {

std::string_view textOf(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

void containsFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The function runs once per row and column of a search; one buffer per thread keeps the
  // fold from allocating each time. SQLite may run statements on any thread, one at a time
  // per connection.
  thread_local std::string scratch;
  const bool found = core::containsFolded(textOf(argv[0]), textOf(argv[1]), scratch);
  if (scratch.capacity() > 65536) std::string().swap(scratch);
  sqlite3_result_int(ctx, found ? 1 : 0);
}

}  // namespace

core::Status registerFunctions(sqlite3* db) {
  const int rc = sqlite3_create_function_v2(
      db, "qd_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
      containsFn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return core::fail(core::Error::io(std::string("register qd_contains: ") + sqlite3_errstr(rc)));
  }
  return core::ok();
}

}  // namespace musicdb
