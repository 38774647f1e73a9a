// Writes that arrive together share one commit: each write is queued with
// what to call once it is durable; a thread of its own takes everything
// queued, runs the writes one after the other inside one transaction,
// commits once, and only then tells each write how it went. When a write
// fails, the transaction is rolled back and the batch is run again with
// each write in a savepoint of its own, so that the failed write is rolled
// back alone; a commit that fails fails every write in it. (A savepoint per
// write on every batch made SQLite copy each page a write changed into its
// statement journal: the savepoints are paid only when a write fails.)
// While one commit is being made the next writes queue up, so the number of
// commits follows the disk, not the number of requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "store/Database.h"

namespace gatewaysim {

class GroupCommit {
 public:
  // Runs inside the transaction, holding `mutex`; may throw. It may run a
  // second time, after its first run was rolled back with the rest of its
  // batch: it changes nothing but the database.
  using Write = std::function<void()>;
  // Called once on the committing thread, after the commit: with null, or
  // with what the write or the commit threw.
  using Done = std::function<void(std::exception_ptr)>;

  // `mutex` guards `db` for everyone who uses it; `committed` is called
  // after each commit made.
  GroupCommit(Database& db, std::mutex& mutex, std::function<void()> committed);
  // Commits what is still queued, then stops.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  void Add(Write write, Done done);

 private:
  struct Job {
    Write write;
    Done done;
    std::exception_ptr error;
  };
  void Run();
  void CommitBatch(std::deque<Job>& batch);
  // The batch's writes in one transaction, committed; false, with nothing
  // kept, when one of them threw.
  bool CommitTogether(std::deque<Job>& batch);
  // Each write in a savepoint of its own: a write that throws is rolled
  // back alone.
  void CommitOneByOne(std::deque<Job>& batch);

  Database& db_;
  std::mutex& dbMutex_;
  std::function<void()> committed_;
  Statement begin_, commit_, rollback_, savepoint_, release_, rollbackTo_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace gatewaysim
