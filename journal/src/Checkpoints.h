// The journal's log (its WAL) copied back into the file on a thread of its
// own, so that no writer waits for the disk.
//
// SQLite's automatic checkpoint runs inside the commit that finds the log
// past 1,000 pages, and with synchronous=NORMAL it is the only step of a
// write that waits for the disk (it flushes the log, then the file). The
// writer holds the journal's mutex meanwhile, so every thread of a bulk run
// waits with it: measured on a shared virtual disk, a run of 2,000 submits
// at --concurrency 8 went about half as fast with its journal on the disk
// as on a memory file system, the difference those flushes. Here a commit
// that finds the log long only asks (SQLite's WAL hook, which takes the
// automatic checkpoint's place on this connection), and a thread with a
// connection of its own runs a passive checkpoint, which never holds up a
// writer. The thread starts on the first checkpoint asked for; one asked
// for and not run yet when the journal closes is run before it closes.
//
// A log that writers keep adding to is never found copied back whole by a
// checkpoint of another thread, and SQLite starts the log again from its
// beginning only after one that was: left to the thread alone, it grew by
// every write of a long run (80 MB after 2,000 submits). So a commit that
// finds it past kCeiling pages copies the rest back itself, as SQLite's
// own checkpoint would (little is left by then), after waiting for a
// checkpoint of the thread that is still running, and the log starts again.
//
// A process that opens the journal when no other has it open rebuilds
// SQLite's index of the log (the -shm file) by reading the whole log; and
// since that index then says nothing was copied back yet, a log that a
// short-lived process (`morvix send`) left long is read whole by every
// later one and copied back again by each that finds it past kPages, at
// the cost of two flushes each time. So a journal whose last commit left
// the log past kShortLog pages copies it back whole and empties it as it
// closes (a truncating checkpoint, that waits for no one): one process in
// about ten pays the flushes, and the next to write pays one more (SQLite
// flushes a log's new header), instead of every one reading 4,000 pages.
//
// A long run of writes by one process (a bulk run: ten or so pages a
// submit) holds the checkpoints (Hold): the connection then writes with
// synchronous=OFF, so that neither a commit nor a checkpoint waits for the
// disk, and the committing writer copies the log back itself once it is
// kPages long (the pages a run rewrites are few, a few hundred a time, and
// no flush): the next write starts the log again from its beginning, so
// it stays 4 MB, its pages kept by the system, rather than growing by
// every write of the run (35 to 50 MB for 2,000 submits, once copied back
// on a thread of its own with two flushes each time), and the last
// Release empties no long log (emptying 30 MB took 30 ms). The last
// Release puts synchronous=NORMAL back, after copying the log back whole
// and emptying it when the last commit left it past kShortLog pages.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace journal::detail {

class Checkpointer {
 public:
  // The log's length, in pages, from which a commit asks for a checkpoint
  // (the automatic checkpoint's own).
  static constexpr int kPages = 1000;
  // The length from which the committing writer copies it back itself.
  static constexpr int kCeiling = 4 * kPages;
  // The length from which the journal, when it closes, copies the log back
  // whole and empties it.
  static constexpr int kShortLog = 128;
  explicit Checkpointer(std::string file) : file_(std::move(file)) {}
  // Ends the thread; then empties the log when this connection's last
  // commit left it past kShortLog pages. The watched connection must still
  // be open.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Takes the place of the connection's automatic checkpoint.
  // Takes the busy time-out the connection was given, to put it back.
  void Watch(sqlite3* db, int busyTimeoutMs);

  // Holds the checkpoints until as many Release calls as Hold calls (the
  // first one sets synchronous=OFF on the watched connection). The watched
  // connection must be free: the caller holds what guards it.
  void Hold() noexcept;
  // Ends one hold; the last one copies the log back whole and empties it
  // when this connection's last commit left it past kShortLog pages,
  // waiting for no other process (one that reads keeps what it needs; its
  // pages are copied back later). The watched connection must be free:
  // the caller holds what guards it.
  void Release() noexcept;

 private:
  static int OnCommit(void* self, sqlite3* db, const char* name, int pages);
  void Loop();
  // A truncating checkpoint on the watched connection that waits for no
  // other process; the connection's busy time-out is put back after it.
  void Truncate() noexcept;

  const std::string file_;
  sqlite3* db_ = nullptr;  // the watched connection
  int lastLog_ = 0;        // the log's length after this connection's last commit
  int busyTimeout_ = 0;    // the watched connection's, in milliseconds (Watch)
  std::atomic<int> holds_{0};
  std::mutex mutex_;
  std::condition_variable wake_;  // the thread: a checkpoint asked for, or the end
  std::condition_variable idle_;  // a writer: the checkpoint running has ended
  bool asked_ = false;
  bool running_ = false;  // a checkpoint of the thread or of a writer
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace journal::detail
