/*
 * Wraps the SQLite C API so that each Connection is one unit of work. A Statement is prepared on a
 * Connection, bound by position, then stepped. Before every step the Connection checks whether it
 * is still in autocommit and the statement writes data; if so, it issues BEGIN first. As a result,
 * read-only queries never open a transaction, and all writes in a scope share one transaction.
 * That transaction is committed explicitly or rolled back by the destructor. Every non-success
 * result code is turned into a SqliteError by Connection::check.
 */
#include "store/database.h"

#include <cctype>
#include <memory>

namespace vu::store {

namespace {

constexpr int kBusyTimeoutMs = 30000;

bool is_transaction_control_or_pragma(sqlite3_stmt* statement) {
  const char* sql = sqlite3_sql(statement);
  std::string_view text(sql ? sql : "");
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t')) text.remove_prefix(1);
  auto starts = [&](std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return true;
  };
  return starts("PRAGMA") || starts("BEGIN") || starts("COMMIT") || starts("ROLLBACK") || starts("END") ||
         starts("SAVEPOINT") || starts("RELEASE");
}

}  // namespace

SqliteError::SqliteError(int code, const std::string& what, errors::SourceLocation where)
    : errors::LocalError(what, where), code_(code) {}

std::string_view SqliteError::kind() const noexcept {
  // Extended codes are enabled when the connection opens, so the low byte holds the primary code.
  // For example, SQLITE_BUSY_SNAPSHOT (517) & 0xFF = 5 = SQLITE_BUSY, which gives
  // "OperationalError".
  switch (code_ & 0xFF) {
    case SQLITE_CONSTRAINT: return "IntegrityError";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL: return "OperationalError";
    default: return "DatabaseError";
  }
}

Statement::Statement(Connection& connection, std::string_view sql) : connection_(connection) {
  // The explicit length means the view need not be null-terminated. The tail is discarded, so only
  // the first statement of the text is prepared.
  connection_.check(sqlite3_prepare_v2(connection_.db_, sql.data(), static_cast<int>(sql.size()), &statement_, nullptr),
                    "prepare");
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Statement& Statement::bind(int index, const text::Json& value) {
  int rc = SQLITE_OK;
  switch (value.type()) {
    case text::Json::value_t::null: rc = sqlite3_bind_null(statement_, index); break;
    case text::Json::value_t::boolean: rc = sqlite3_bind_int64(statement_, index, value.get<bool>() ? 1 : 0); break;
    case text::Json::value_t::number_integer:
      rc = sqlite3_bind_int64(statement_, index, value.get<std::int64_t>());
      break;
    case text::Json::value_t::number_unsigned:
      rc = sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(value.get<std::uint64_t>()));
      break;
    case text::Json::value_t::number_float: rc = sqlite3_bind_double(statement_, index, value.get<double>()); break;
    case text::Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the Json value need not outlive the
      // statement.
      rc = sqlite3_bind_text(statement_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    // Arrays, objects and binary values cannot be bound.
    default: throw errors::LocalError("value cannot be stored in the database");
  }
  connection_.check(rc, "bind");
  return *this;
}

Statement& Statement::bind_all(const std::vector<text::Json>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
  return *this;
}

bool Statement::step() {
  // Called on every step. It begins a transaction at most once, because after BEGIN the connection
  // is no longer in autocommit.
  connection_.before_statement(statement_);
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  connection_.check(rc, "step");
  return false;
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(statement_);
  // Parameters return to NULL, so a reused statement does not keep values from its previous run.
  sqlite3_clear_bindings(statement_);
}

int Statement::column_count() const { return sqlite3_column_count(statement_); }

std::string Statement::column_name(int index) const { return sqlite3_column_name(statement_, index); }

text::Json Statement::column(int index) const {
  switch (sqlite3_column_type(statement_, index)) {
    case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
    case SQLITE_FLOAT: return sqlite3_column_double(statement_, index);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
      // The byte count keeps embedded NUL characters that a C-string copy would cut off.
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(statement_, index));
      // A zero-length blob can come back as a null pointer, which is why the empty-string fallback
      // is used. BLOBs are returned as strings.
      return std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(statement_, index)));
    }
    default: return nullptr;
  }
}

text::Json Statement::column(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i)
    if (name == sqlite3_column_name(statement_, i)) return column(i);
  throw errors::LocalError("no column " + std::string(name));
}

text::Json Statement::row() const {
  text::Json out = text::Json::object();
  // When two columns share a name, the later column overwrites the earlier one in the object.
  for (int i = 0; i < column_count(); ++i) out[sqlite3_column_name(statement_, i)] = column(i);
  return out;
}

Connection::Connection(const std::filesystem::path& path, Begin begin) {
  // No create flag is passed, so the file must already exist. NOFOLLOW refuses a path whose file
  // is a symbolic link.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc != SQLITE_OK) {
    // The message is read before closing, because SQLite may allocate a handle even when opening
    // fails.
    std::string message = db_ ? sqlite3_errmsg(db_) : "cannot open database";
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  try {
    exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
    if (begin == Begin::immediate) exec("BEGIN IMMEDIATE");
  } catch (...) {
    // A throwing constructor does not run the destructor, so the handle is closed here.
    sqlite3_close(db_);
    throw;
  }
}

Connection::~Connection() {
  rollback();
  sqlite3_close(db_);
}

void Connection::check(int result, const char* what) const {
  if (result == SQLITE_OK || result == SQLITE_ROW || result == SQLITE_DONE) return;
  throw SqliteError(result, std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Connection::before_statement(sqlite3_stmt* statement) {
  // For example, in a scope that runs a SELECT and then an UPDATE, the SELECT runs without a
  // transaction and BEGIN is issued just before the UPDATE.
  if (sqlite3_get_autocommit(db_) && !sqlite3_stmt_readonly(statement) && !is_transaction_control_or_pragma(statement))
    check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr), "begin");
}

void Connection::exec(std::string_view sql) {
  // The copy supplies the terminator that preparing with length -1 relies on. Tail then walks
  // through each statement in turn.
  std::string rest(sql);
  const char* tail = rest.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    check(sqlite3_prepare_v2(db_, tail, -1, &raw, &next), "prepare");
    tail = next;
    // Whitespace or comment segments prepare to null; tail has already advanced past them.
    if (raw == nullptr) continue;  // blank or comment
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned(raw, &sqlite3_finalize);
    before_statement(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    check(rc, "exec");
  }
}

int Connection::execute(std::string_view sql, const std::vector<text::Json>& params) {
  Statement statement(*this, sql);
  statement.bind_all(params).run();
  // Counts the rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
  return sqlite3_changes(db_);
}

std::vector<text::Json> Connection::query(std::string_view sql, const std::vector<text::Json>& params) {
  Statement statement(*this, sql);
  statement.bind_all(params);
  std::vector<text::Json> rows;
  while (statement.step()) rows.push_back(statement.row());
  return rows;
}

text::Json Connection::query_one(std::string_view sql, const std::vector<text::Json>& params) {
  Statement statement(*this, sql);
  statement.bind_all(params);
  if (statement.step()) return statement.row();
  return nullptr;
}

void Connection::commit() {
  // A scope that only read never began a transaction, so commit does nothing for it.
  if (!sqlite3_get_autocommit(db_)) check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), "commit");
}

void Connection::rollback() noexcept {
  // Errors are ignored, so the destructor can call this safely.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Connection::in_transaction() const { return !sqlite3_get_autocommit(db_); }

}  // namespace vu::store
