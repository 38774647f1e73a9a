// Run: a bulk plan sent through the text job's road to the gateway (Submit,
// Jobs.h), every row's state kept in the journal under the plan's id, so
// that a run stopped in any way (Ctrl+C, a crash, a kill, a clean reboot)
// can be started again and sends only what was never sent.
//
//   planned    not sent yet (also after a failure that sent nothing)
//   sending    written, with its submission's journal id, just before the
//              request goes
//   accepted   the gateway gave a message id
//   refused    the gateway refused it (the code and text in the detail)
//   uncertain  sent and no reply came; never sent again unless asked
//   skipped    never sent: the plan refused it, or the same row of the same
//              input was accepted under another plan
//
// A row left sending by a run that ended without writing its outcome takes
// its submission's state when the journal knows it (accepted, refused, or
// planned again when the request never went), and is uncertain otherwise.
//
// Results are values; nothing is thrown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Gateway.h"
#include "Jobs.h"
#include "Journal.h"
#include "Replies.h"
#include "bulk/Plan.h"

namespace compose::bulk {

// The detail of a row skipped because the same row of the same input was
// accepted under another plan.
inline constexpr std::string_view kAcceptedElsewhere =
    "accepted under another plan of the same input";

// ---- The plan file, locked --------------------------------------------------

// A plan file held open with an exclusive lock (flock) for as long as the
// value lives, so that a second run of the same file, from this process or
// another, is refused. Move-only.
class PlanLock {
 public:
  PlanLock() = default;
  explicit PlanLock(int fd) : fd_(fd) {}
  PlanLock(PlanLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PlanLock& operator=(PlanLock&& other) noexcept;
  PlanLock(const PlanLock&) = delete;
  PlanLock& operator=(const PlanLock&) = delete;
  ~PlanLock();

  bool Held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LockedPlan {
  PlanLock lock;
  Plan plan;
  std::string id;  // PlanId(plan)
};

// Why a plan cannot be run: the file cannot be read, another run holds it,
// or it is not a plan or was edited (ReadPlanFile).
struct PlanRefusal {
  enum class Kind { Unreadable, Locked, NotAPlan };
  Kind kind = Kind::Unreadable;
  std::string message;  // names the file
};

// Opens the file, takes its lock without waiting, and reads the plan from
// the descriptor it locked.
std::variant<LockedPlan, PlanRefusal> LockPlanFile(const std::string& path);

// Writes the plan file mode 600 (through a temporary file beside it,
// renamed over it, so that no reader ever sees half a plan); "" or why not.
std::string WritePlanFile(const std::string& path, const Plan& plan);

// ---- The run ------------------------------------------------------------------

// The run's time: the pace and the back-off wait on it, so a test moves
// time itself.
class RunClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~RunClock() = default;
  virtual Clock::time_point Now() = 0;
  // Waits until `until`, or until `stop` gives true (asked at least every
  // 20 ms while waiting).
  virtual void WaitUntil(Clock::time_point until, const std::function<bool()>& stop) = 0;
};

// The steady clock, waiting for real.
RunClock& SteadyRunClock();

// The plan's rows counted by their state in the journal.
struct RowCounts {
  std::size_t planned = 0, sending = 0, accepted = 0, refused = 0, uncertain = 0, skipped = 0;
  // Counts one more row in `state`.
  void Add(journal::PlanRowState state);
};

// Where a run is, after each submit ends.
struct RunProgress {
  std::size_t rowsToSend = 0, rowsDone = 0;    // of this run: all, and ended
  std::size_t partsToSend = 0, partsDone = 0;  // the same in parts
  std::size_t accepted = 0, refused = 0, uncertain = 0;
  std::chrono::steady_clock::duration elapsed{};
};

// What one journal write of a run holds (a worker's last submit's end and
// its next submit's beginning; the journal may commit it together with
// other workers' writes): the rows it writes as sending (their request
// waits for its commit) and the rows whose outcome it writes; `committed`
// false just before its commit, true just after it (before the request
// goes).
struct JournalGroup {
  std::vector<int> sending, ended;
  bool committed = false;
};

struct RunJob : JobHooks {
  // The plan's id (PlanId); the journal keys its rows by it.
  std::string planId;
  double rate = 0;      // parts a second at most; <= 0: no limit
  int concurrency = 1;  // exchanges at once, 1 to 8
  // Tries after the first of a submit that sent nothing for a passing cause:
  // a refused connection, a name not found, a connect time-out, the
  // gateway's throttle (310).
  int retries = 3;
  // The wait before the first retry; each further one waits twice as long.
  std::chrono::milliseconds backoff{1000};
  bool resendUncertain = false;  // send uncertain rows again
  bool again = false;            // send rows accepted under another plan
  // After a cancel (hooks.cancel), the exchanges in flight are given this
  // long to end before they are cut (a cut one that had gone is uncertain).
  std::chrono::milliseconds cancelGrace{3000};
  RunClock* clock = nullptr;  // null: SteadyRunClock()
  // Called after each submit ends, on the thread that made it, one call at
  // a time.
  std::function<void(const RunProgress&)> progress;
  // A test's look into the run's journal writes: each one's rows, just
  // before and just after its commit.
  std::function<void(const JournalGroup&)> onJournalGroup;
};

struct RunResult {
  enum class Ending {
    Finished,        // every row that could be sent was
    Cancelled,       // hooks.cancel: resumable
    AccountRefused,  // a 2xx refusal of the account or the challenge stopped it
    Throttled,       // the gateway's throttle outlasted the retries
    Transport,       // nothing could be sent: a transport failure outlasted the retries
    Failed,          // the journal could not be written
    NotStarted,      // refused before sending: no journal, another gateway or account
  };
  Ending ending = Ending::Finished;
  std::string message;  // for every ending but Finished: why, one sentence
  RowCounts rows;       // the whole plan once the run ended
  std::vector<int> uncertainRows;
  // The journal ids of the submissions the uncertain rows went in, each
  // once, in the order of the rows.
  std::vector<std::int64_t> uncertainIn;
  // This run's own figures.
  std::size_t submits = 0;                  // submits that went (or may have), retries included
  std::size_t rowsSent = 0, partsSent = 0;  // rows of those exchanges, and their parts
  std::size_t retried = 0;                  // exchanges tried again
  std::size_t skippedElsewhere = 0;         // rows skipped now as kAcceptedElsewhere
  std::size_t settled = 0;                  // rows left sending by an earlier run, settled now
  std::chrono::steady_clock::duration elapsed{};
};

// "finished", "cancelled", "account refused", "throttled", "transport",
// "failed", "not started".
std::string_view EndingName(RunResult::Ending ending);

// What a run makes of one submit's result.
enum class SubmitVerdict {
  Accepted,        // a 100 with an id (some numbers may be refused)
  Refused,         // any other reply code, or a 4xx status after sending
  Uncertain,       // sent, and no reply (or a status that says nothing)
  Retry,           // nothing went, for a passing cause: try again after a wait
  Throttled,       // the gateway's 310: nothing taken, try again after a wait
  NotSent,         // nothing went, and trying again would not help
  AccountRefused,  // 201 to 215: the account or the challenge refused
  LocalFailure,    // the journal could not be written; nothing went
};
SubmitVerdict JudgeSubmit(const SendResult& result);

// Sends the plan's rows that are planned (uncertain ones too with
// resendUncertain), writing each row's state to job.journal, which is
// required. The plan's gateway, CorpID and login name must be the run's,
// and its code page the gateway's.
RunResult RunPlan(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                  const Plan& plan, const RunJob& job);

// The rows of the plan as the journal has them, counted.
RowCounts CountRows(const std::vector<journal::PlanRowView>& rows);

}  // namespace compose::bulk
