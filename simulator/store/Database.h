// A small owner layer over SQLite: one connection, prepared statements with
// bound parameters, both freed on every path.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gatewaysim {

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code = SQLITE_ERROR)
      : std::runtime_error(message), code_(code) {}
  // SQLite's primary result code (SQLITE_FULL when the database cannot grow).
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);

  Statement& Bind(int index, std::string_view text);
  // Bytes bound without a copy: they must outlive the statement's next
  // Step() or Reset().
  Statement& BindBlobNoCopy(int index, std::string_view bytes);
  Statement& BindTextNoCopy(int index, std::string_view text);
  Statement& Bind(int index, std::int64_t value);
  Statement& Bind(int index, double value);

  // Advances to the next row; false when there is none left.
  bool Step();
  // Runs a statement that gives no rows.
  void Run() {
    while (Step()) {
    }
  }
  // Ready to run again with new bindings; a statement kept for reuse is
  // reset after every use.
  void Reset() noexcept;

  std::int64_t Int(int column) const { return sqlite3_column_int64(statement_.get(), column); }
  double Real(int column) const { return sqlite3_column_double(statement_.get(), column); }
  std::string Text(int column) const;
  bool IsNull(int column) const {
    return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
  }

 private:
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement_;
};

class Database {
 public:
  // Opens (creating) the file, or a private in-memory database for "".
  explicit Database(const std::string& path);

  void Execute(std::string_view sql);
  Statement Prepare(std::string_view sql) { return Statement(db_.get(), sql); }
  std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_.get()); }
  sqlite3* handle() const { return db_.get(); }

  // BEGIN IMMEDIATE ... COMMIT, rolled back when the scope is left by a throw.
  class Transaction {
   public:
    explicit Transaction(Database& db);
    ~Transaction();
    void Commit();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

   private:
    Database& db_;
    bool done_ = false;
  };

 private:
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db_;
};

}  // namespace gatewaysim
