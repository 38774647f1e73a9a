/*
 * Wraps one SQLite connection and turns its error codes into DatabaseError throws. A Statement is
 * bound, stepped until no row is left, and reset before it is bound again; column values are read
 * between steps. A Transaction holds the write lock from its construction until Commit or the end
 * of its scope.
 */
#include "store/Database.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace gatewaysim {
namespace {

// Must come straight after the failed call, since the message is the connection's latest. The mask
// keeps the primary code: 266 becomes 10.
[[noreturn]] void Fail(sqlite3* db, int rc) { throw DatabaseError(sqlite3_errmsg(db), rc & 0xFF); }

// In place of sqlite3_busy_timeout(5000): the same 5 s in all, in short
// steps. SQLite's own waits grow to 25, 50 and 100 ms each, so a writer
// held up by a checkpoint's 20-40 ms restart of the log slept on for up
// to 20 ms after it ended, with every submit of the batch behind it.
int WaitWhileBusy(void*, int tries) {
  using namespace std::chrono_literals;
  constexpr int kShortTries = 100;  // 100 x 0.1 ms, then 1 ms a try
  constexpr auto kLongest = 5s;
  // Adds up the sleeps asked for so far, not measured time. 100 tries make 10 ms, and at 5090 the
  // sum is 10 + 4990 ms, so 0 is returned and SQLite gives up as busy.
  const auto waited = std::min(tries, kShortTries) * 100us + std::max(0, tries - kShortTries) * 1ms;
  if (waited >= kLongest) return 0;
  std::this_thread::sleep_for(tries < kShortTries ? 100us : 1ms);
  return 1;
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql)
    : db_(db), statement_(nullptr, &sqlite3_finalize) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  statement_.reset(raw);
  if (rc != SQLITE_OK) Fail(db, rc);
}

// Indexes start at 1. SQLite copies the text, so the caller's buffer may go at once.
Statement& Statement::Bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text(statement_.get(), index, text.data(),
                                   static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

Statement& Statement::BindBlobNoCopy(int index, std::string_view bytes) {
  const int rc =
      sqlite3_bind_blob64(statement_.get(), index, bytes.data(), bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

Statement& Statement::BindTextNoCopy(int index, std::string_view text) {
  const int rc = sqlite3_bind_text(statement_.get(), index, text.data(),
                                   static_cast<int>(text.size()), SQLITE_STATIC);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

Statement& Statement::Bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(statement_.get(), index, value);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  const int rc = sqlite3_bind_double(statement_.get(), index, value);
  if (rc != SQLITE_OK) Fail(db_, rc);
  return *this;
}

bool Statement::Step() {
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Fail(db_, rc);
}

// The code sqlite3_reset returns repeats the last step's error, which Step has already thrown.
// Clearing the bindings lets go of buffers bound without a copy.
void Statement::Reset() noexcept {
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
}

// The size is used, so zero bytes inside the value survive. NULL gives an empty string; IsNull
// tells them apart.
std::string Statement::Text(int column) const {
  const void* data = sqlite3_column_blob(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
}

Database::Database(const std::string& path) : db_(nullptr, &sqlite3_close_v2) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // Owned before the check, because a failed open can still leave a handle to close.
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    throw DatabaseError(
        "cannot open database \"" + path + "\": " + (raw ? sqlite3_errmsg(raw) : "out of memory"),
        rc);
  }
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_handler(raw, &WaitWhileBusy, nullptr);
}

void Database::Execute(std::string_view sql) {
  char* error = nullptr;
  // sqlite3_exec needs a terminated string, which a view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : "unknown SQLite error";
    sqlite3_free(error);
    throw DatabaseError(message, rc & 0xFF);
  }
}

// Takes the write lock now, so waiting for another writer happens here and not midway through the
// writes.
Database::Transaction::Transaction(Database& db) : db_(db) { db_.Execute("BEGIN IMMEDIATE"); }

Database::Transaction::~Transaction() {
  if (!done_) {
    // A rollback can fail when SQLite has already undone the transaction, and a destructor must
    // not throw during unwinding.
    try {
      db_.Execute("ROLLBACK");
    } catch (...) {
    }
  }
}

void Database::Transaction::Commit() {
  db_.Execute("COMMIT");
  // Set after COMMIT succeeds; if it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace gatewaysim
