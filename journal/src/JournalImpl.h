// What Journal.cpp (opening, writing) and Reading.cpp share: the state
// behind a Journal and the one place where a failure becomes a Result.
#pragma once

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Checkpoints.h"
#include "Journal.h"
#include "Process.h"
#include "Sqlite.h"

namespace journal {

namespace detail {

// One caller's write waiting to go in a grouped transaction (GroupedWrite,
// Journal::WriteSubmissionStepsSoon).
struct PendingWrite {
  std::function<void()> run;  // the work; keeps its own value; may run twice
  // Called once `run` has run, just before the commit that holds it.
  std::function<void()> beforeCommit;
  std::string error;  // why it failed; "" when it did not
  bool done = false;  // its transaction has ended
};

}  // namespace detail

struct Journal::Impl {
  Impl(const std::filesystem::path& path, const OpenOptions& options)
      : file(path),
        db(path.string()),
        checkpoints(path.string()),
        clock(options.clock),
        self(detail::ThisProcess()) {}

  Millis Now() const { return clock ? clock() : NowMillis(); }

  std::filesystem::path file;
  detail::Connection db;
  // After db, so that its thread has ended before db closes.
  detail::Checkpointer checkpoints;
  std::function<Millis()> clock;
  detail::ProcessIdentity self;
  std::mutex mutex;  // one call on the connection at a time

  // The writes waiting to be grouped into the next transaction, and whether
  // one of their callers (or the writer thread) is writing a group now
  // (GroupedWrite).
  std::mutex queueMutex;
  std::condition_variable groupDone;
  std::vector<detail::PendingWrite*> queue;
  bool writingGroup = false;
  // The thread that writes what WriteSubmissionStepsSoon leaves, started
  // with the first such write; it writes what is queued before it ends.
  std::condition_variable writerWake;
  bool writerEnding = false;
  std::thread writer;

  // Ends the writer thread before the connection closes.
  ~Impl();
};

namespace detail {

// Runs one call under the journal's mutex; anything thrown becomes a
// Result whose error names the file and what was being done.
template <typename Work>
auto Guarded(Journal::Impl& impl, const char* doing, Work&& work)
    -> Result<std::invoke_result_t<Work>> {
  using Value = std::invoke_result_t<Work>;
  std::lock_guard<std::mutex> lock(impl.mutex);
  try {
    return Result<Value>(work());
  } catch (const std::exception& e) {
    return Result<Value>::Failure("journal " + impl.file.string() + ": cannot " + doing + ": " +
                                  e.what());
  }
}

// Runs the writes in one write transaction under the journal's mutex, with
// no savepoint between them (a savepoint makes SQLite copy every page a
// write changes to a statement journal first, which a group of bulk
// submits spilled to a temporary file); when it fails, each write is run
// again in a transaction of its own, so that one that cannot be written
// fails alone and the others are written.
void WriteGroup(Journal::Impl& impl, const std::vector<PendingWrite*>& group);

// With impl.queueMutex held by `lock`, no group being written and writes
// queued: takes them, writes them as one group (the lock let go
// meanwhile), marks them done and wakes their callers.
void WriteQueued(Journal::Impl& impl, std::unique_lock<std::mutex>& lock);

// Queues the write for the writer thread (started if it is not yet).
void QueueForWriter(Journal::Impl& impl, PendingWrite& pending);

// Waits, with impl.queueMutex held by `lock`, until the write is done,
// writing the queued group itself whenever no one else is writing one.
void WaitForWrite(Journal::Impl& impl, std::unique_lock<std::mutex>& lock,
                  const PendingWrite& pending);

// Runs one write, given the journal's connection inside a write
// transaction, grouped with the writes of other threads that arrive while
// one is being written: the caller that finds no group being written
// writes the waiting ones, its own among them, in one transaction, and
// every caller gets its result only once the commit that holds its write
// is done. Threads writing at once (a bulk run's submits) so share commits,
// the step that costs a write most, and wait for each other less. Anything
// thrown becomes a Result as in Guarded.
template <typename Work>
auto GroupedWrite(Journal::Impl& impl, const char* doing, Work&& work,
                  std::function<void()> beforeCommit = {}) -> Result<std::invoke_result_t<Work>> {
  using Value = std::invoke_result_t<Work>;
  std::optional<Value> value;
  PendingWrite mine;
  mine.run = [&] { value.emplace(work()); };
  mine.beforeCommit = std::move(beforeCommit);
  std::unique_lock<std::mutex> lock(impl.queueMutex);
  impl.queue.push_back(&mine);
  WaitForWrite(impl, lock, mine);
  if (!mine.error.empty()) {
    return Result<Value>::Failure("journal " + impl.file.string() + ": cannot " + doing + ": " +
                                  mine.error);
  }
  return Result<Value>(std::move(*value));
}

// The account's id, or nullopt when the journal has never seen it.
std::optional<std::int64_t> FindAccount(Connection& db, const Account& account);

// The account's id, written now when the journal has never seen it.
std::int64_t EnsureAccount(Connection& db, const Account& account);

// Sets the rows' state, inside the caller's write transaction, with the
// submission they went in when given (a row keeps its own when not).
void WritePlanRows(Journal::Impl& impl, const PlanRowsWrite& write,
                   std::optional<std::int64_t> submission);

// A submission state as stored ("partly_refused"), and back.
SubmissionState StoredState(const std::string& key);

// The state a stored submission is in now, from the row's columns `state`,
// writer_pid, writer_started and writer_boot (from `stateColumn` on): one
// still "sending" whose writer is gone is uncertain.
SubmissionState EffectiveState(const Query& row, int stateColumn);

}  // namespace detail
}  // namespace journal
