#pragma once
// A thin RAII layer over the SQLite C API, with the connection settings every
// scope of the system uses.
//
// A `Connection` is one scope: it is opened with a 30 s busy timeout,
// foreign keys on and synchronous=FULL; it stays in autocommit until the
// first data-changing statement, which begins the scope's transaction (or the
// scope starts with BEGIN IMMEDIATE). `with_connection` commits when the work
// returns and rolls back when it throws; the connection is closed either way.
// Reads therefore never hold a transaction open between operations.
//
// Values: INTEGER columns read as integers, REAL as doubles, TEXT as text,
// NULL as null (`text::Json`). Failures throw `SqliteError`, a local error
// whose kind is "IntegrityError" (constraints), "OperationalError" (busy,
// locked, I/O, full, cannot open) or "DatabaseError".
// Thread-safety: a Connection belongs to one thread and one scope.

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "text/json_text.h"

namespace vu::store {

class SqliteError : public errors::LocalError {
 public:
  SqliteError(int code, const std::string& what, errors::SourceLocation where = errors::SourceLocation::current());
  int code() const noexcept { return code_; }
  std::string_view kind() const noexcept override;

 private:
  int code_;
};

class Connection;

// One prepared statement. Values are bound by position (from 1) or as a list.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, const text::Json& value);
  Statement& bind_all(const std::vector<text::Json>& values);
  // Advances to the next row; false when done.
  bool step();
  // Runs to completion, ignoring rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  text::Json column(int index) const;
  text::Json column(std::string_view name) const;
  // The current row as an object keyed by column name, in column order.
  text::Json row() const;

 private:
  Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

class Connection {
 public:
  enum class Begin { on_first_write, immediate };

  explicit Connection(const std::filesystem::path& path, Begin begin = Begin::on_first_write);
  ~Connection();  // rolls back what was not committed, then closes
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without results.
  void exec(std::string_view sql);
  // Runs one statement with parameters; returns the number of changed rows.
  int execute(std::string_view sql, const std::vector<text::Json>& params = {});
  // All rows of one query as objects keyed by column name.
  std::vector<text::Json> query(std::string_view sql, const std::vector<text::Json>& params = {});
  // The first row, or null when there is none.
  text::Json query_one(std::string_view sql, const std::vector<text::Json>& params = {});

  void commit();
  void rollback() noexcept;
  bool in_transaction() const;
  sqlite3* handle() const noexcept { return db_; }

  // Throws SqliteError for a result code that is not OK/ROW/DONE.
  void check(int result, const char* what) const;

 private:
  friend class Statement;
  // Begins the scope's transaction before its first data-changing statement.
  void before_statement(sqlite3_stmt* statement);

  sqlite3* db_ = nullptr;
};

// Runs `work` in a scope: commit on return, rollback on a throw.
template <typename Work>
auto with_connection(const std::filesystem::path& path, Connection::Begin begin, Work&& work) {
  Connection connection(path, begin);
  if constexpr (std::is_void_v<decltype(work(connection))>) {
    work(connection);
    connection.commit();
  } else {
    auto result = work(connection);
    connection.commit();
    return result;
  }
}

template <typename Work>
auto with_connection(const std::filesystem::path& path, Work&& work) {
  return with_connection(path, Connection::Begin::on_first_write, std::forward<Work>(work));
}

}  // namespace vu::store
