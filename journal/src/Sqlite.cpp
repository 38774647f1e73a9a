/*
 * Runs SQL through SQLite's C API and turns failures of opening, preparing, binding, stepping and
 * executing into a thrown SqliteError. A Connection opens the file and makes Query objects, either
 * fresh through Prepare or kept in its map through Reuse. A Query is bound, stepped with Next and
 * then read by column, in that order. A Transaction runs its BEGIN and COMMIT through kept
 * statements, while its destructor rolls back with a direct call whose result is dropped.
 */
#include "Sqlite.h"

namespace journal::detail {
namespace {

// Must directly follow the failing call, since a later SQLite call on the connection may replace
// the message. The mask keeps the primary code: 517 becomes 5.
[[noreturn]] void Fail(sqlite3* db, int code) {
  throw SqliteError(db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code & 0xff);
}

}  // namespace

Query::Query(sqlite3* db, std::string_view sql) : db_(db), statement_(nullptr) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  statement_.reset(raw);
  if (rc != SQLITE_OK) Fail(db, rc);
}

Query& Query::Text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before Next().
  const int rc = sqlite3_bind_text(statement_.get(), index, value.data(),
                                   static_cast<int>(value.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

Query& Query::Int(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_.get(), index, value);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

Query& Query::MaybeInt(int index, std::optional<std::int64_t> value) {
  if (value) return Int(index, *value);
  const int rc = sqlite3_bind_null(statement_.get(), index);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

Query& Query::MaybeText(int index, const std::optional<std::string>& value) {
  if (value) return Text(index, *value);
  const int rc = sqlite3_bind_null(statement_.get(), index);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

bool Query::Next() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, rc);
}

void Query::Run() {
  while (Next()) {
  }
}

void Query::Rewind() noexcept {
  // A reset keeps the bound values, so they are cleared separately.
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

std::int64_t Query::IntAt(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::int64_t> Query::MaybeIntAt(int column) const {
  // Asked first because sqlite3_column_int64 gives 0 for NULL, which would look like a stored 0.
  if (NullAt(column)) return std::nullopt;
  return IntAt(column);
}

std::string Query::TextAt(int column) const {
  // Fetched before the size, since this call may convert the value to UTF-8 and change its byte
  // count.
  const auto* text = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size))
              : std::string();
}

bool Query::NullAt(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

Connection::Connection(const std::string& file) : db_(nullptr) {
  sqlite3* raw = nullptr;
  // The journal guards its connection with a mutex of its own, so SQLite's
  // per-connection mutex is not needed.
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_.reset(raw);  // owned even when the open failed: sqlite3_open_v2 hands one back
  if (rc != SQLITE_OK) Fail(raw, rc);
  sqlite3_extended_result_codes(raw, 0);
}

void Connection::Run(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message);
  std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, &sqlite3_free);
  if (rc != SQLITE_OK) {
    throw SqliteError(owned ? owned.get() : sqlite3_errstr(rc), rc & 0xff);
  }
}

Reused Connection::Reuse(std::string_view sql) {
  // The exact SQL text is the key. If preparing throws, nothing is stored.
  auto found = prepared_.find(std::string(sql));
  if (found == prepared_.end()) {
    found = prepared_.emplace(std::string(sql), std::make_unique<Query>(db_.get(), sql)).first;
  }
  return Reused(*found->second);
}

std::int64_t Connection::Number(std::string_view sql) const {
  Query query = Prepare(sql);
  if (!query.Next()) return 0;
  return query.IntAt(0);
}

std::string ValuesOfRows(int each, std::size_t rows) {
  std::string sql;
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(?1" : ",(?1";
    for (int i = 0; i < each; ++i) {
      // ?1 and ?2 are shared, so row values start at ?3: with each = 3, row 1 takes ?6 to ?8. Zero
      // rows give an empty string.
      sql += ",?" + std::to_string(3 + static_cast<std::size_t>(each) * row + i);
    }
    sql += ",?2)";
  }
  return sql;
}

// If BEGIN throws, the object was never built, so its destructor does not run.
Transaction::Transaction(Connection& db, Kind kind) : db_(db) {
  db_.Reuse(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN")->Run();
}

Transaction::~Transaction() {
  if (!open_) return;
  // Nothing to report from here: a failed rollback leaves SQLite to roll
  // the transaction back when the connection closes.
  sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  db_.Reuse("COMMIT")->Run();
  // Reached only once COMMIT succeeded; after a throw open_ stays true and the destructor rolls
  // back.
  open_ = false;
}

}  // namespace journal::detail
