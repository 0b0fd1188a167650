#pragma once
// The one schema of the library database and the connection settings applied on every open.
#include <span>
#include <string_view>

namespace musicdb {

// Run as one batch right after the connection is made, on every open.
extern const std::string_view kConnectionSettings;

// Every statement is "IF NOT EXISTS": opening an existing library leaves its tables and indexes
// exactly as they are, so the same batch serves a fresh file and every later start.
extern const std::string_view kSchema;

// The changes made to the schema after its first release, in order: check counts what the
// step makes (0 when it is missing), statement makes it.
struct Migration {
  std::string_view check;
  std::string_view statement;
};
extern const std::span<const Migration> kMigrationSteps;

}  // namespace musicdb
