// The journal's owner layer over SQLite's C API: a connection and each
// prepared statement have exactly one owner and are freed on every path.
// Failures are thrown as SqliteError inside the journal and become result
// values at its public edge (Journal.cpp).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace journal::detail {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const noexcept { return code_; }  // SQLite's primary result code

 private:
  int code_;
};

struct CloseConnection {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// One prepared statement. Bind by 1-based index; read columns by 0-based
// index after Next() gave true.
class Query {
 public:
  Query(sqlite3* db, std::string_view sql);

  Query& Text(int index, std::string_view value);
  Query& Int(int index, std::int64_t value);
  Query& MaybeInt(int index, std::optional<std::int64_t> value);  // nullopt binds NULL
  Query& MaybeText(int index, const std::optional<std::string>& value);

  // The next row; false when there is none left.
  bool Next();
  // Runs a statement that gives no rows.
  void Run();
  // Ready to run again: the row position and the bindings cleared.
  void Rewind() noexcept;

  std::int64_t IntAt(int column) const;
  std::optional<std::int64_t> MaybeIntAt(int column) const;
  std::string TextAt(int column) const;
  bool NullAt(int column) const;

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
};

// A statement the connection keeps prepared, lent for one use: rewound
// (its row position and bindings cleared) when the use ends, on every path.
class Reused {
 public:
  explicit Reused(Query& query) : query_(query) {}
  ~Reused() { query_.Rewind(); }
  Reused(const Reused&) = delete;
  Reused& operator=(const Reused&) = delete;
  Query* operator->() const { return &query_; }
  Query& operator*() const { return query_; }

 private:
  Query& query_;
};

class Connection {
 public:
  // Opens the file read-write, creating it when missing.
  explicit Connection(const std::string& file);

  // Runs one or more statements that give no rows.
  void Run(const char* sql);
  Query Prepare(std::string_view sql) const { return Query(db_.get(), sql); }
  // The statement prepared once for the connection's life and lent for this
  // use: a journal's writes run the same few statements again and again,
  // and preparing them is most of their cost. One use of a statement at a
  // time.
  Reused Reuse(std::string_view sql);
  // The single integer a statement such as a PRAGMA gives.
  std::int64_t Number(std::string_view sql) const;
  std::int64_t LastId() const { return sqlite3_last_insert_rowid(db_.get()); }
  sqlite3* handle() const noexcept { return db_.get(); }

 private:
  std::unique_ptr<sqlite3, CloseConnection> db_;
  // After db_, so that the statements are finalized before it closes.
  std::unordered_map<std::string, std::unique_ptr<Query>> prepared_;
};

// The VALUES of an INSERT of `rows` rows at once, each row its own `each`
// parameters between two bound once for all: "(?1,?3,?4,?2),(?1,?5,?6,?2)"
// for each = 2, rows = 2. Each statement run costs its own step through
// SQLite's machine: many rows to a statement take far less CPU than one.
std::string ValuesOfRows(int each, std::size_t rows);

// A transaction for the scope: BEGIN IMMEDIATE (takes the write lock at once,
// waiting up to the busy time-out, so it never fails half way for a lock) or
// a plain BEGIN for a consistent read. Rolled back unless committed.
class Transaction {
 public:
  enum class Kind { Write, Read };
  Transaction(Connection& db, Kind kind);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit();

 private:
  Connection& db_;
  bool open_ = true;
};

}  // namespace journal::detail
