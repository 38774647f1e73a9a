#include "Checkpoints.h"

#include <optional>
#include <system_error>

#include "Sqlite.h"

namespace journal::detail {

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  if (db_ != nullptr && lastLog_ >= kShortLog) Truncate();
}

void Checkpointer::Truncate() noexcept {
  // Waits for no other process: one that is writing or reading leaves
  // what it needs in the log (SQLite then copies back what it can), and
  // a later closing empties it.
  sqlite3_busy_timeout(db_, 0);
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, busyTimeout_);
  if (rc == SQLITE_OK) lastLog_ = 0;  // emptied: a closing has nothing to do
}

void Checkpointer::Watch(sqlite3* db, int busyTimeoutMs) {
  db_ = db;
  busyTimeout_ = busyTimeoutMs;
  sqlite3_wal_hook(db, &Checkpointer::OnCommit, this);
}

void Checkpointer::Hold() noexcept {
  if (holds_++ > 0 || db_ == nullptr) return;
  // A kill still loses nothing committed (the pages are the system's once
  // written), nor does a clean reboot (the system writes them out first);
  // a power loss during the hold may cost the file. Failing, the run is
  // as fast as the disk lets it be, no less safe.
  sqlite3_exec(db_, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
}

void Checkpointer::Release() noexcept {
  if (--holds_ > 0 || db_ == nullptr) return;
  const auto normal = [this] {
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  };
  // The last copy back and emptying flush nothing either: the log is short.
  if (lastLog_ < kShortLog) return normal();
  // The thread's checkpoint, if one is running, ends first: two at once,
  // the second gives up.
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return !running_; });
  running_ = true;
  asked_ = false;
  lock.unlock();
  Truncate();
  normal();
  lock.lock();
  running_ = false;
  idle_.notify_all();
}

int Checkpointer::OnCommit(void* self, sqlite3* db, const char* name, int pages) {
  auto& c = *static_cast<Checkpointer*>(self);
  c.lastLog_ = pages;
  const bool held = c.holds_.load() > 0;
  if (pages < kPages) return SQLITE_OK;
  // Held, the checkpoint flushes nothing (Hold): the writer copies the log
  // back at once, and the next write starts it again from its beginning.
  if (held || pages >= kCeiling) {
    // Copies back what is left itself, once the thread's checkpoint (if one
    // is running) has ended: two checkpoints at once, the second gives up.
    std::unique_lock<std::mutex> lock(c.mutex_);
    c.idle_.wait(lock, [&c] { return !c.running_; });
    c.running_ = true;
    c.asked_ = false;
    lock.unlock();
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    c.running_ = false;
    c.idle_.notify_all();
    return SQLITE_OK;
  }
  try {
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.asked_ = true;
    if (!c.thread_.joinable()) c.thread_ = std::thread([&c] { c.Loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: the checkpoint is run here, as SQLite's own
    // would have been.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  c.wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::Loop() {
  std::optional<Connection> db;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return (asked_ && !running_) || (ending_ && !running_); });
    if (!asked_) return;  // ending, with nothing asked
    asked_ = false;
    running_ = true;
    lock.unlock();
    try {
      if (!db) {
        db.emplace(file_);
        // Closing this connection must not copy the whole log back itself.
        sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      }
      // A connection finds the file in WAL mode only once it has read it:
      // before, a checkpoint on it does nothing.
      db->Number("PRAGMA schema_version");
      // Passive: copies what no reader still needs and never waits for a
      // lock; what it could not copy is asked for again by the next commit
      // that finds the log long.
      sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } catch (const SqliteError&) {
      // The file could not be opened: the next long commit asks again.
    }
    lock.lock();
    running_ = false;
    idle_.notify_all();
  }
}

}  // namespace journal::detail
