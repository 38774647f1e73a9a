// The journal: every submission with its recipients and parts, every
// delivery report and incoming message fetched, kept in one SQLite file that
// the window and the command line share, also while both run.
//
// The file is created mode 600 in a folder created mode 700; it is opened in
// WAL mode with synchronous=NORMAL (a commit survives the process being
// killed; after a power loss the last commits may be gone; OFF while a bulk
// run holds the checkpoints, HoldCheckpoints), a busy time-out
// and BEGIN IMMEDIATE for every write, one short transaction per unit of
// work. Its schema version is PRAGMA user_version: a newer file is refused,
// an older one upgraded in place.
//
// The journal is kept per account: the gateway's address, the CorpID and the
// login name as typed. It never holds the password, the first stage of the
// digest or a digest: nothing here takes them.
//
// Error style: nothing is thrown to the caller. Every call gives a Result,
// a value or the reason there is none, naming the file. A Journal guards its
// one connection with a mutex, so threads may share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Correlation.h"

namespace journal {

// The schema version this build reads and writes.
inline constexpr int kSchemaVersion = 4;

// A value, or why there is none.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  static Result Failure(std::string why) {
    Result r;
    r.error_ = std::move(why);
    return r;
  }
  explicit operator bool() const noexcept { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // "" when there is a value; otherwise one sentence that names the file.
  const std::string& error() const noexcept { return error_; }

 private:
  Result() = default;
  std::optional<T> value_;
  std::string error_;
};

struct Done {};  // what a write that gives nothing back gives

// Milliseconds since 1970-01-01 UTC.
using Millis = std::int64_t;
Millis NowMillis();

// $XDG_DATA_HOME/morvix/journal.sqlite3, with XDG_DATA_HOME defaulting to
// $HOME/.local/share; empty when neither is set.
std::filesystem::path DefaultFile();

// The account a row belongs to. `login` is the login name as typed, before
// any conversion, so that two logins that reach the gateway alike stay apart.
struct Account {
  std::string gateway;  // the gateway's base address
  std::string corpId;
  std::string login;
  bool operator==(const Account&) const = default;
};

enum class SubmissionState {
  Sending,        // written before the request went; no answer yet
  Accepted,       // the gateway gave a message id
  Refused,        // the gateway refused it whole
  PartlyRefused,  // accepted, with some numbers refused
  NotSent,        // the request never went (refused connection, cancelled first, ...)
  Uncertain,      // sent and no reply; or sending, and its writer is gone
};

// "sending", "accepted", "refused", "partly refused", "not sent", "uncertain".
std::string_view StateName(SubmissionState state);
// As names in JSON and options: the same with "_" for the space.
std::string_view StateKey(SubmissionState state);
std::optional<SubmissionState> SubmissionStateKeyed(std::string_view key);

// The uploads of a multimedia message and its frame description.
struct Upload {
  std::string role;       // "sound", "picture", "text", "description"
  std::string source;     // the file or web address, "" for the text
  std::string reference;  // what the gateway gave back
};
struct Multimedia {
  std::string title;
  std::string frame;  // the frame description as uploaded
  std::vector<Upload> uploads;
};

// A submission as it is about to be sent.
struct NewSubmission {
  std::string kind;  // "normal", "long", "push", "multimedia"
  std::vector<std::string> recipients;
  std::string text;          // as typed (for multimedia, the frame's text)
  std::string codePage;      // the code page it travels in
  std::optional<int> parts;  // the parts the message check counts
  std::string subNumber;
  std::optional<Multimedia> multimedia;
};

struct Refusal {
  std::string mobile, code, text;
};

// How a submission ended.
struct SubmitOutcome {
  SubmissionState state = SubmissionState::Accepted;
  std::string messageId;          // for accepted and partly refused
  std::string reply;              // the reply text, or the failure's message
  std::vector<Refusal> refusals;  // the numbers a partly refused submit refused
};

// One line of a reports reply, with its fields when it parses.
struct FetchedReport {
  std::string raw;
  bool parsed = false;
  std::string messageId, mobile, status, time;
  std::optional<int> part, parts;
};

// One line of an incoming-messages reply, with its fields when it parses.
struct FetchedIncoming {
  std::string raw;
  bool parsed = false;
  std::string mobile, subNumber, time, text;  // text decoded
};

// ---- What reading gives --------------------------------------------------------

struct PartView {
  int part = 1;
  RecipientState state = RecipientState::Pending;
  std::string statusWord;
  std::string reportTime;  // as the gateway wrote it; "" while unreported
};

struct RecipientView {
  std::string mobile;
  RecipientState state = RecipientState::Pending;
  bool overdue = false;  // pending, and older than the overdue time
  std::string statusWord;
  std::string refusalCode, refusalText;  // when the submit refused it
  std::vector<PartView> parts;           // filled when asked for
};

struct MessageView {
  std::int64_t journalId = 0;  // "J<n>"
  Account account;
  Millis created = 0;
  std::string kind, text, codePage, subNumber;
  std::optional<int> parts;  // the message check's count
  SubmissionState state = SubmissionState::Sending;
  std::string messageId;  // the gateway's, "" when it gave none
  std::string reply;
  std::vector<RecipientView> recipients;
  std::optional<Multimedia> multimedia;
};

// The recipients counted by state: "3 delivered, 1 failed, 1 pending" (an
// overdue one as "overdue"); for a submission that was not accepted, its
// state ("not sent", "uncertain", "sending").
std::string Summary(const MessageView& message);

// Whether no report can change the message any more: every recipient final,
// or nothing was accepted.
bool Settled(const MessageView& message);

struct IncomingView {
  std::int64_t id = 0;
  Account account;
  Millis fetched = 0;
  std::string raw;
  bool parsed = false;
  std::string mobile, subNumber, time, text;
};

// Which messages to read, newest first.
struct MessageQuery {
  std::optional<Account> account;  // nullopt: every account
  std::optional<Millis> since;     // created at or after
  std::string to;                  // with this recipient
  // A recipient state ("delivered", "overdue", ...; any recipient in it) or
  // a submission state key ("accepted", "not_sent", "uncertain", ...).
  std::string status;
  std::string search;  // a number or a piece of the text
  std::optional<std::int64_t> journalId;
  std::optional<std::int64_t> before;  // journal ids below this: the next page
  int limit = 50;
  bool withParts = false;  // fill each recipient's parts
  Millis now = 0;          // 0: the clock's time
  std::chrono::milliseconds overdue = std::chrono::hours(1);
};

struct IncomingQuery {
  std::optional<Account> account;
  std::optional<Millis> since;
  std::string from;  // the sender's number
  std::string search;
  std::optional<std::int64_t> before;
  int limit = 50;
};

// ---- Bulk sendings ---------------------------------------------------------------

// Where a row of a bulk plan stands.
enum class PlanRowState {
  Planned,    // not sent yet
  Sending,    // its submit was written and may have gone
  Accepted,   // the gateway gave a message id
  Refused,    // the gateway refused it (code and text in the detail)
  Uncertain,  // sent and no reply, or sending when its run ended
  Skipped,    // never sent (the reason in the detail)
};
// "planned", "sending", "accepted", "refused", "uncertain", "skipped".
std::string_view PlanRowStateName(PlanRowState state);
std::optional<PlanRowState> PlanRowStateNamed(std::string_view name);

struct PlanRowEntry {
  int row = 0;  // as the spreadsheet numbers it
  std::string mobile;
  PlanRowState state = PlanRowState::Planned;
  std::string detail;
};

// A state for some rows of a plan, written in the same transaction as a
// submission's own writes (BeginSubmission, FinishSubmission): the rows
// take that submission as the one they went in.
struct PlanRowsWrite {
  std::string planId;
  std::vector<int> rows;  // as the spreadsheet numbers them
  PlanRowState state = PlanRowState::Planned;
  std::string detail;
};

// One step of a submission for WriteSubmissionSteps: without `outcome`,
// its beginning, written as BeginSubmission writes it (journalId is set to
// the id it is given); with `outcome`, the end of the submission journalId,
// written as FinishSubmission writes it. `planRows` are tied to it as
// there.
struct SubmissionStep {
  Account account;           // for a beginning
  NewSubmission submission;  // for a beginning
  std::optional<SubmitOutcome> outcome;
  std::int64_t journalId = 0;
  std::vector<PlanRowsWrite> planRows;
};

struct PlanRowView {
  int row = 0;
  std::string mobile;
  PlanRowState state = PlanRowState::Planned;
  std::string detail;
  std::optional<std::int64_t> submission;  // the journal id it went in
  std::string messageId;                   // the submission's, once accepted
  Millis updated = 0;
  // The submission's state now (a sending one whose writer is gone as
  // uncertain); nullopt when the row names none.
  std::optional<SubmissionState> submissionState;
  // The row's number as a recipient of that submission: its state (refused
  // by the submit, or by the delivery reports), the deciding status word,
  // and the code and text of a refusal; nullopt when it is not one.
  std::optional<RecipientState> delivery;
  std::string statusWord;
  std::string refusalCode, refusalText;
};

struct Purged {
  std::int64_t submissions = 0, reports = 0, incoming = 0;
};

struct OpenOptions {
  // How long a write waits for another process's write to end.
  std::chrono::milliseconds busyTimeout{10'000};
  // The clock for the times written; a test sets its own.
  std::function<Millis()> clock;
};

namespace detail {
struct PendingWrite;
}  // namespace detail

class Journal {
 public:
  // Opens the file, creating it (and its missing folders) when there is none.
  static Result<Journal> Open(const std::filesystem::path& file, OpenOptions options = {});

  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  ~Journal();

  const std::filesystem::path& file() const noexcept;

  // ---- Writing -------------------------------------------------------------------

  // While one is held, a long run of writes (a bulk run) waits for the
  // disk nowhere (synchronous=OFF: what is committed survives the process
  // being killed and a clean reboot, and a power loss meanwhile may cost the
  // file), and the log is copied back by the writer every 1000 pages and
  // started again, never growing past 4 MB. When the last hold ends,
  // synchronous=NORMAL is back. The journal outlives its holds.
  class CheckpointHold;
  [[nodiscard]] CheckpointHold HoldCheckpoints() noexcept;

  // Writes the submission as sending, with this process as its writer,
  // before its request goes. Gives the journal id. `planRows` are written
  // in the same transaction, tied to it: a bulk run's rows never say
  // sending without their submission, and a submit costs one commit here.
  Result<std::int64_t> BeginSubmission(const Account& account, const NewSubmission& submission,
                                       const std::vector<PlanRowsWrite>& planRows = {});
  // Writes how it ended; a message id written ties to it the reports of that
  // id and its recipients fetched since it was begun and not tied yet (or
  // tied to an older submission with the same id). `planRows` are written
  // in the same transaction, tied to it.
  Result<Done> FinishSubmission(std::int64_t journalId, const SubmitOutcome& outcome,
                                const std::vector<PlanRowsWrite>& planRows = {});
  // The steps in order, in one write transaction, all or none (a bulk run
  // writes the steps of its exchanges that arrive together, each submit's
  // end with the beginning of the next: one commit for them all). No step
  // has a savepoint of its own: a savepoint makes SQLite copy every page
  // the step changes to a statement journal first, which a group of
  // submits spills to a temporary file. `beforeCommit`, when given, is
  // called once the steps are written, before the commit.
  Result<Done> WriteSubmissionSteps(std::vector<SubmissionStep>& steps,
                                    const std::function<void()>& beforeCommit = {});
  // As WriteSubmissionSteps, but written by the journal's own writer
  // thread (with the writes of other threads that come meanwhile), while
  // the caller goes on: a bulk run fetches a submit's challenge while its
  // beginning is committed. StepsUnderWay::Wait gives the result once the
  // commit that holds the steps has ended; `steps` stay the caller's, not
  // to be touched or let go until then (the destructor waits too).
  class StepsUnderWay;
  [[nodiscard]] StepsUnderWay WriteSubmissionStepsSoon(std::vector<SubmissionStep>& steps,
                                                       std::function<void()> beforeCommit = {});
  // Both at once, for a submission whose request never went.
  Result<std::int64_t> RecordSubmission(const Account& account, const NewSubmission& submission,
                                        const SubmitOutcome& outcome);

  // Keeps every line, parsed or not, and ties each parsed report to the
  // newest accepted submission of the account with its message id and
  // recipient; one that ties to none stays unmatched until one does.
  Result<Done> AddReports(const Account& account, const std::vector<FetchedReport>& reports);
  Result<Done> AddIncoming(const Account& account, const std::vector<FetchedIncoming>& messages);

  // Deletes the submissions made and the lines fetched before the time.
  Result<Purged> Purge(Millis before);
  // Deletes everything; journal ids are not given out again.
  Result<Done> Clear();

  // Writes a bulk plan's rows, each planned or skipped, unless the plan is
  // there already (a run started again); true when it was written now.
  Result<bool> AddPlan(const Account& account, std::string_view planId,
                       std::string_view inputSha256, const std::vector<PlanRowEntry>& rows);
  // Sets the state of rows of a plan, with the submission they went in
  // when given.
  Result<Done> SetPlanRows(std::string_view planId, const std::vector<int>& rows,
                           PlanRowState state, std::string_view detail,
                           std::optional<std::int64_t> submission = std::nullopt);

  // ---- Reading -------------------------------------------------------------------

  Result<std::vector<MessageView>> Messages(const MessageQuery& query);
  // The newest submission of the account with this gateway message id.
  Result<std::optional<std::int64_t>> FindMessageId(const Account& account,
                                                    std::string_view messageId);
  Result<std::vector<IncomingView>> Incoming(const IncomingQuery& query);
  // Lines of reports and incoming messages kept that did not parse, and
  // reports tied to no submission.
  struct Counts {
    std::int64_t submissions = 0, reports = 0, unmatchedReports = 0, unparsedReports = 0,
                 incoming = 0, unparsedIncoming = 0;
  };
  Result<Counts> Count(const std::optional<Account>& account);

  // The rows of a plan, in row order; empty when the journal has no such plan.
  Result<std::vector<PlanRowView>> PlanRows(std::string_view planId);
  // The rows of an input (by its SHA-256) already accepted for the account
  // under a plan other than `planId`.
  Result<std::vector<int>> RowsAcceptedElsewhere(const Account& account,
                                                 std::string_view inputSha256,
                                                 std::string_view planId);

  // Changes whenever another connection commits (PRAGMA data_version): a
  // reader polls it to learn that the file changed.
  Result<std::int64_t> DataVersion();

  struct Impl;  // the connection and its settings; opaque outside journal/

 private:
  explicit Journal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Journal::StepsUnderWay {
 public:
  StepsUnderWay(StepsUnderWay&&) noexcept;
  StepsUnderWay& operator=(StepsUnderWay&&) = delete;
  ~StepsUnderWay();

  // Waits for the commit that holds the steps (or their failure); the same
  // result at every call.
  const Result<Done>& Wait();

 private:
  friend class Journal;
  StepsUnderWay();
  Impl* impl_ = nullptr;
  std::unique_ptr<detail::PendingWrite> pending_;
  std::optional<Result<Done>> result_;
};

class Journal::CheckpointHold {
 public:
  CheckpointHold(CheckpointHold&& other) noexcept;
  CheckpointHold& operator=(CheckpointHold&&) = delete;
  ~CheckpointHold();

 private:
  friend class Journal;
  explicit CheckpointHold(Impl* impl) noexcept;
  Impl* impl_;
};

}  // namespace journal
