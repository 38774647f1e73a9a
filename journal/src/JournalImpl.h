// What Journal.cpp (opening, writing) and Reading.cpp share: the state
// behind a Journal and the one place where a failure becomes a Result.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "Checkpoints.h"
#include "Journal.h"
#include "Process.h"
#include "Sqlite.h"

namespace journal {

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
