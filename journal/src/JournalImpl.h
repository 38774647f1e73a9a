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
#include <type_traits>
#include <vector>

#include "Checkpoints.h"
#include "Journal.h"
#include "Process.h"
#include "Sqlite.h"

namespace journal {

namespace detail {

// One caller's write waiting to go in a grouped transaction (GroupedWrite).
struct PendingWrite {
  std::function<void()> run;  // the work; keeps its own value
  std::string error;          // why it failed; "" when it did not
  bool done = false;          // its transaction has ended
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
  // one of their callers is writing a group now (GroupedWrite).
  std::mutex queueMutex;
  std::condition_variable groupDone;
  std::vector<detail::PendingWrite*> queue;
  bool writingGroup = false;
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

// Runs the writes in one write transaction under the journal's mutex, each
// in a savepoint of its own, so that one that fails (its error set) leaves
// the others whole; when the transaction itself fails, every write has
// that error.
void WriteGroup(Journal::Impl& impl, const std::vector<PendingWrite*>& group);

// Runs one write, given the journal's connection inside a write
// transaction, grouped with the writes of other threads that arrive while
// one is being written: the caller that finds no group being written
// writes the waiting ones, its own among them, in one transaction, and
// every caller gets its result only once the commit that holds its write
// is done. Threads writing at once (a bulk run's submits) so share commits,
// the step that costs a write most, and wait for each other less. Anything
// thrown becomes a Result as in Guarded.
template <typename Work>
auto GroupedWrite(Journal::Impl& impl, const char* doing, Work&& work)
    -> Result<std::invoke_result_t<Work>> {
  using Value = std::invoke_result_t<Work>;
  std::optional<Value> value;
  PendingWrite mine;
  mine.run = [&] { value.emplace(work()); };
  std::unique_lock<std::mutex> lock(impl.queueMutex);
  impl.queue.push_back(&mine);
  while (!mine.done) {
    if (impl.writingGroup) {
      impl.groupDone.wait(lock);
      continue;
    }
    impl.writingGroup = true;
    std::vector<PendingWrite*> group;
    group.swap(impl.queue);
    lock.unlock();
    WriteGroup(impl, group);
    lock.lock();
    for (PendingWrite* pending : group) pending->done = true;
    impl.writingGroup = false;
    impl.groupDone.notify_all();
  }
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
