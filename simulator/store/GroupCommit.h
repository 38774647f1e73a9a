// Writes that arrive together share one commit: each write is queued with
// what to call once it is durable; a thread of its own takes everything
// queued, runs each write in a savepoint of its own inside one transaction,
// commits once, and only then tells each write how it went. A write that
// fails is rolled back alone; a commit that fails fails every write in it.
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
  // Runs inside the transaction, holding `mutex`; may throw.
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

  Database& db_;
  std::mutex& dbMutex_;
  std::function<void()> committed_;
  Statement savepoint_, release_, rollbackTo_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace gatewaysim
