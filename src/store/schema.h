#pragma once
// The task database's schema and its migration from every older layout.
// `migrate_database` runs the whole sequence on every start; each step
// detects its own need, so running it again changes nothing.
// Errors: SqliteError. Thread-safety: call with exclusive use of `path`
// during construction of a store (other processes may run it too; SQLite's
// locks serialise them).

#include <filesystem>

namespace vu::store {

// The value of PRAGMA user_version after migration.
inline constexpr int kSchemaVersion = 5;

void migrate_database(const std::filesystem::path& path);

}  // namespace vu::store
