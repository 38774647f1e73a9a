#include "store/GroupCommit.h"

#include <utility>

namespace gatewaysim {
namespace {

// A commit takes at most this many writes; the rest go in the next.
constexpr std::size_t kMostPerCommit = 256;

}  // namespace

GroupCommit::GroupCommit(Database& db, std::mutex& mutex, std::function<void()> committed)
    : db_(db),
      dbMutex_(mutex),
      committed_(std::move(committed)),
      begin_(db.Prepare("BEGIN IMMEDIATE")),
      commit_(db.Prepare("COMMIT")),
      rollback_(db.Prepare("ROLLBACK")),
      savepoint_(db.Prepare("SAVEPOINT one_write")),
      release_(db.Prepare("RELEASE one_write")),
      rollbackTo_(db.Prepare("ROLLBACK TO one_write")),
      thread_([this] { Run(); }) {}

GroupCommit::~GroupCommit() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

void GroupCommit::Add(Write write, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{std::move(write), std::move(done), nullptr});
  }
  queued_.notify_one();
}

void GroupCommit::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    std::deque<Job> batch;
    while (!queue_.empty() && batch.size() < kMostPerCommit) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    CommitBatch(batch);
    for (Job& job : batch) {
      try {
        job.done(job.error);
      } catch (...) {
        // A reply that could not be handed on; the others still are.
      }
    }
    batch.clear();  // what the writes held goes before the lock is taken again
    lock.lock();
  }
}

namespace {

// Runs a prepared statement once, leaving it ready for the next run.
void Step(Statement& statement) {
  struct Reset {
    Statement& statement;
    ~Reset() { statement.Reset(); }
  } reset{statement};
  statement.Run();
}

}  // namespace

void GroupCommit::CommitBatch(std::deque<Job>& batch) {
  std::lock_guard<std::mutex> lock(dbMutex_);
  if (!CommitTogether(batch)) CommitOneByOne(batch);
}

bool GroupCommit::CommitTogether(std::deque<Job>& batch) {
  bool begun = false;
  try {
    Step(begin_);
    begun = true;
    for (Job& job : batch) job.write();
    Step(commit_);
  } catch (...) {
    if (begun) {
      try {
        Step(rollback_);
      } catch (...) {
        // SQLite rolled it back already (a full disk, say).
      }
    }
    return false;
  }
  if (committed_) committed_();
  return true;
}

void GroupCommit::CommitOneByOne(std::deque<Job>& batch) {
  try {
    Database::Transaction transaction(db_);
    for (Job& job : batch) {
      Step(savepoint_);
      try {
        job.write();
        Step(release_);
      } catch (...) {
        job.error = std::current_exception();
        // The write's own changes go; the transaction goes on.
        Step(rollbackTo_);
        Step(release_);
      }
    }
    transaction.Commit();
  } catch (...) {
    // Nothing of this batch was kept.
    const std::exception_ptr failed = std::current_exception();
    for (Job& job : batch) {
      if (!job.error) job.error = failed;
    }
    return;
  }
  if (committed_) committed_();
}

}  // namespace gatewaysim
