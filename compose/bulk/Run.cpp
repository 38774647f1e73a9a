#include "bulk/Run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "Recording.h"
#include "bulk/Pace.h"

namespace compose::bulk {

namespace {

using Clock = RunClock::Clock;
using journal::PlanRowState;
using Ending = RunResult::Ending;

std::string Errno() { return std::strerror(errno); }

// "1 retry", "3 retries".
std::string Retries(int count) {
  return std::to_string(count) + (count == 1 ? " retry" : " retries");
}

class SteadyClock final : public RunClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void WaitUntil(Clock::time_point until, const std::function<bool()>& stop) override {
    using namespace std::chrono_literals;
    while (!stop()) {
      const auto now = Clock::now();
      if (now >= until) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, 20ms));
    }
  }
};

// An exclusive lock on a file, taken without waiting: the descriptor, or
// -1 with errno set.
int LockedDescriptor(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The reply's first line: "203 wrong password".
std::string FirstLine(std::string_view text) {
  const std::vector<std::string> lines = ReplyLines(text);
  return lines.empty() ? std::string() : lines.front();
}

bool IsAccountCode(std::string_view code) {
  if (code.size() != 3) return false;
  const int n = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return n >= 201 && n <= 215;
}

// Holds one exchange's trace and hands it whole to the run's observer when
// the exchange ends, so that exchanges made at once do not interleave.
class HeldObserver final : public UntTavrel::WireObserver {
 public:
  HeldObserver(UntTavrel::WireObserver& target, std::mutex& mutex)
      : target_(target), mutex_(mutex) {}
  void OnDigest(const UntTavrel::DigestSteps& s) noexcept override {
    Hold([s](UntTavrel::WireObserver& o) { o.OnDigest(s); });
  }
  void OnRequest(const UntTavrel::TracedRequest& r) noexcept override {
    Hold([r](UntTavrel::WireObserver& o) { o.OnRequest(r); });
  }
  void OnReply(const UntTavrel::TracedReply& r) noexcept override {
    Hold([r](UntTavrel::WireObserver& o) { o.OnReply(r); });
  }
  void OnTimings(const UntTavrel::TracedTimings& t) noexcept override {
    Hold([t](UntTavrel::WireObserver& o) { o.OnTimings(t); });
  }
  void OnEnd(const UntTavrel::Reply& reply) noexcept override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& event : held_) event(target_);
    held_.clear();
    target_.OnEnd(reply);
  }

 private:
  void Hold(std::function<void(UntTavrel::WireObserver&)> event) noexcept {
    try {
      held_.push_back(std::move(event));
    } catch (...) {  // out of memory: that event is not traced
    }
  }
  UntTavrel::WireObserver& target_;
  std::mutex& mutex_;
  std::vector<std::function<void(UntTavrel::WireObserver&)>> held_;
};

// One submit of this run: the plan's rows (indexes) still to send in it.
struct Work {
  std::vector<std::size_t> rows;
  std::size_t parts = 0;
};

// A state to write for some rows of the plan.
struct RowWrite {
  std::vector<int> rows;
  PlanRowState state = PlanRowState::Planned;
  std::string detail;
};

class Run {
 public:
  Run(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account, const Plan& plan,
      const RunJob& job, std::string planId)
      : gateway_(gateway),
        account_(account),
        plan_(plan),
        job_(job),
        journal_(*job.journal),
        planId_(std::move(planId)),
        clock_(job.clock ? *job.clock : SteadyRunClock()),
        who_(JournalAccount(gateway, account)),
        pace_(job.rate) {}

  RunResult Go();

 private:
  bool Stopped() const { return stopping_.load(); }
  void Stop(Ending ending, std::string message);
  bool Write(const RowWrite& write, std::optional<std::int64_t> submission = std::nullopt);
  // Follows the rows' states written (with the mutex held).
  void Follow(const std::vector<int>& rows, PlanRowState state,
              std::optional<std::int64_t> submission);
  // The plan's rows at the run's end into result_: from what the run
  // followed, or read back from the journal when a write of the run failed
  // (the journal then holds less than the run did).
  void Summarize();
  // Settles the rows left sending, skips or unskips the rows accepted under
  // another plan, and gives the submits of this run.
  std::optional<std::vector<Work>> Prepare();
  void Worker();
  // Sends one submit. `ended` is the end of this worker's last submit, not
  // written yet: it goes in one transaction with this submit's beginning
  // (or alone, before any wait), and this submit's end takes its place.
  void Send(const Work& work, std::optional<journal::SubmissionStep>& ended);
  // The rows a journal write holds, for the test's look at it (RunJob::
  // onJournalGroup); nothing when there is no look.
  JournalGroup GroupOf(const std::vector<journal::SubmissionStep>& steps) const;
  // Shows the look the write, one call at a time.
  void Look(JournalGroup group, bool committed);
  // Writes the end held back, if any.
  void WriteEnded(std::optional<journal::SubmissionStep>& ended);
  // What a submit's result makes of its rows: the states written with its
  // end, in the same transaction.
  std::vector<journal::PlanRowsWrite> RowsAfter(const Work& work, const SendResult& sent,
                                                SubmitVerdict verdict) const;
  // Counts what became of a submit (`written`: its rows' states), and stops
  // the run where it must; true when it is to be tried again.
  bool Record(const Work& work, const SendResult& sent, SubmitVerdict verdict, int attempt,
              const std::vector<journal::PlanRowsWrite>& written);

  const UntTavrel::Gateway& gateway_;
  const UntTavrel::Credentials& account_;
  const Plan& plan_;
  const RunJob& job_;
  journal::Journal& journal_;
  const std::string planId_;
  RunClock& clock_;
  const journal::Account who_;

  std::mutex mutex_;  // guards everything below but the atomics
  PartsPace pace_;
  std::vector<Work> work_;
  std::size_t next_ = 0;
  std::optional<std::pair<Ending, std::string>> stop_;
  // Every row of the plan as the journal has it (the run's own writes
  // followed as it makes them), and the submission it went in: the summary
  // is made from it, not read back.
  struct RowNow {
    PlanRowState state = PlanRowState::Planned;
    std::optional<std::int64_t> submission;
  };
  std::map<int, RowNow> rows_;
  RunProgress progress_;
  RunResult result_;
  Clock::time_point started_{};

  std::atomic<bool> stopping_{false};
  UntTavrel::CancelToken cut_;  // every exchange's token
  std::mutex traceMutex_;
  std::mutex doneMutex_;
  std::condition_variable done_;
  std::size_t running_ = 0;

  std::mutex lookMutex_;  // one call of job_.onJournalGroup at a time
};

void Run::Stop(Ending ending, std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stop_) stop_.emplace(ending, std::move(message));
  stopping_.store(true);
}

bool Run::Write(const RowWrite& write, std::optional<std::int64_t> submission) {
  if (write.rows.empty()) return true;
  auto done = journal_.SetPlanRows(planId_, write.rows, write.state, write.detail, submission);
  if (!done) {
    Stop(Ending::Failed, done.error());
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Follow(write.rows, write.state, submission);
  return true;
}

void Run::Follow(const std::vector<int>& rows, PlanRowState state,
                 std::optional<std::int64_t> submission) {
  for (int row : rows) {
    RowNow& now = rows_[row];
    now.state = state;
    if (submission) now.submission = submission;
  }
}

void Run::Summarize() {
  const bool failed = stop_ && stop_->first == Ending::Failed;
  if (failed) {
    auto views = journal_.PlanRows(planId_);
    if (views) {
      rows_.clear();
      for (const journal::PlanRowView& v : *views) rows_[v.row] = {v.state, v.submission};
    }
  }
  for (const auto& [row, now] : rows_) {
    result_.rows.Add(now.state);
    if (now.state != PlanRowState::Uncertain) continue;
    result_.uncertainRows.push_back(row);
    if (now.submission && std::find(result_.uncertainIn.begin(), result_.uncertainIn.end(),
                                    *now.submission) == result_.uncertainIn.end()) {
      result_.uncertainIn.push_back(*now.submission);
    }
  }
}

std::optional<std::vector<Work>> Run::Prepare() {
  const journal::Account who = JournalAccount(gateway_, account_);
  std::vector<journal::PlanRowEntry> entries;
  entries.reserve(plan_.rows.size());
  for (const PlannedRow& r : plan_.rows) {
    if (r.problem == RowProblem::None) {
      entries.push_back({r.row, r.number, PlanRowState::Planned, ""});
    } else {
      entries.push_back({r.row, r.number, PlanRowState::Skipped,
                         std::string(ProblemName(r.problem)) + ": " + r.detail});
    }
  }
  auto added = journal_.AddPlan(who, planId_, plan_.input.sha256, entries);
  if (!added) {
    Stop(Ending::Failed, added.error());
    return std::nullopt;
  }
  // A plan written just now holds its entries as they are: they are not
  // read back (2,000 rows, two joins each).
  std::vector<journal::PlanRowView> rows;
  if (*added) {
    rows.reserve(entries.size());
    for (journal::PlanRowEntry& e : entries) {
      journal::PlanRowView& v = rows.emplace_back();
      v.row = e.row;
      v.mobile = std::move(e.mobile);
      v.state = e.state;
      v.detail = std::move(e.detail);
    }
  } else {
    auto read = journal_.PlanRows(planId_);
    if (!read) {
      Stop(Ending::Failed, read.error());
      return std::nullopt;
    }
    rows = std::move(*read);
  }
  std::map<int, PlanRowState> state;
  for (const journal::PlanRowView& v : rows) {
    state[v.row] = v.state;
    rows_[v.row] = {v.state, v.submission};
  }

  // Rows left sending: their submission says what became of them.
  for (const journal::PlanRowView& v : rows) {
    if (v.state != PlanRowState::Sending) continue;
    RowWrite write{
        {v.row}, PlanRowState::Uncertain, "sending when its run ended, and no reply was written"};
    using S = journal::SubmissionState;
    switch (v.submissionState.value_or(S::Uncertain)) {
      case S::Accepted:
        write.state = PlanRowState::Accepted;
        write.detail.clear();
        break;
      case S::PartlyRefused:
        if (v.delivery == journal::RecipientState::Refused) {
          write.state = PlanRowState::Refused;
          write.detail = v.refusalCode + " " + v.refusalText;
        } else {
          write.state = PlanRowState::Accepted;
          write.detail.clear();
        }
        break;
      case S::NotSent:
        write.state = PlanRowState::Planned;
        write.detail.clear();
        break;
      case S::Refused: {
        journal::MessageQuery query;
        query.journalId = v.submission;
        query.account = who;
        query.limit = 1;
        const auto message = journal_.Messages(query);
        const std::string reply =
            message && !message->empty() ? FirstLine(message->front().reply) : std::string();
        write.state =
            IsAccountCode(reply.substr(0, 3)) ? PlanRowState::Planned : PlanRowState::Refused;
        write.detail = reply;
        break;
      }
      case S::Sending:
      case S::Uncertain:
        break;
    }
    if (!Write(write)) return std::nullopt;
    state[v.row] = write.state;
    ++result_.settled;
  }

  // Rows of the same input accepted under another plan.
  if (job_.again) {
    RowWrite unskip{{}, PlanRowState::Planned, ""};
    for (const journal::PlanRowView& v : rows) {
      if (v.state == PlanRowState::Skipped && v.detail == kAcceptedElsewhere) {
        unskip.rows.push_back(v.row);
        state[v.row] = PlanRowState::Planned;
      }
    }
    if (!Write(unskip)) return std::nullopt;
  } else if (!plan_.input.sha256.empty()) {
    auto elsewhere = journal_.RowsAcceptedElsewhere(who, plan_.input.sha256, planId_);
    if (!elsewhere) {
      Stop(Ending::Failed, elsewhere.error());
      return std::nullopt;
    }
    RowWrite skip{{}, PlanRowState::Skipped, std::string(kAcceptedElsewhere)};
    for (int row : *elsewhere) {
      if (state[row] != PlanRowState::Planned) continue;
      skip.rows.push_back(row);
      state[row] = PlanRowState::Skipped;
    }
    if (!Write(skip)) return std::nullopt;
    result_.skippedElsewhere = skip.rows.size();
  }

  std::vector<Work> work;
  for (const PlannedSubmit& submit : plan_.submits) {
    Work w;
    for (std::size_t index : submit.rows) {
      const PlanRowState s = state[plan_.rows[index].row];
      if (s == PlanRowState::Planned || (job_.resendUncertain && s == PlanRowState::Uncertain)) {
        w.rows.push_back(index);
        w.parts += plan_.rows[index].parts;
      }
    }
    if (!w.rows.empty()) work.push_back(std::move(w));
  }
  return work;
}

void Run::Worker() {
  std::optional<journal::SubmissionStep> ended;
  for (;;) {
    const Work* work = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (Stopped() || next_ >= work_.size()) break;
      work = &work_[next_++];
    }
    Send(*work, ended);
  }
  WriteEnded(ended);
  std::lock_guard<std::mutex> lock(doneMutex_);
  --running_;
  done_.notify_all();
}

JournalGroup Run::GroupOf(const std::vector<journal::SubmissionStep>& steps) const {
  JournalGroup group;
  if (!job_.onJournalGroup) return group;
  for (const journal::SubmissionStep& step : steps) {
    for (const journal::PlanRowsWrite& w : step.planRows) {
      auto& into = step.outcome ? group.ended : group.sending;
      into.insert(into.end(), w.rows.begin(), w.rows.end());
    }
  }
  return group;
}

void Run::Look(JournalGroup group, bool committed) {
  if (!job_.onJournalGroup) return;
  const std::lock_guard<std::mutex> lock(lookMutex_);
  group.committed = committed;
  job_.onJournalGroup(group);
}

void Run::WriteEnded(std::optional<journal::SubmissionStep>& ended) {
  if (!ended) return;
  std::vector<journal::SubmissionStep> steps;
  steps.push_back(std::move(*ended));
  ended.reset();
  const JournalGroup group = GroupOf(steps);
  const auto written = journal_.WriteSubmissionSteps(steps, [&] { Look(group, false); });
  // An end not written: the journal cannot follow the run.
  if (!written) {
    Stop(Ending::Failed, written.error());
    return;
  }
  Look(group, true);
}

void Run::Send(const Work& work, std::optional<journal::SubmissionStep>& ended) {
  std::vector<int> rows;
  std::string mobs;
  for (std::size_t index : work.rows) {
    rows.push_back(plan_.rows[index].row);
    if (!mobs.empty()) mobs += ",";
    mobs += plan_.rows[index].number;
  }
  UntTavrel::Submission submission;
  submission.MsgFormat = "2";
  submission.Mobs = mobs;
  submission.Msg = plan_.rows[work.rows.front()].text;
  submission.SubNumber = plan_.settings.subNumber;
  submission.LinkID = std::string(LinkIdFor(plan_.settings.kind));
  const journal::NewSubmission entry = JournalEntryFor(gateway_, submission);

  for (int attempt = 0;; ++attempt) {
    Clock::time_point at;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      at = pace_.Take(work.parts, clock_.Now());
    }
    // The last outcome is not held back over a wait.
    if (at > clock_.Now()) WriteEnded(ended);
    clock_.WaitUntil(at, [this] { return Stopped(); });
    if (Stopped()) return;

    std::optional<HeldObserver> held;
    UntTavrel::CallHooks hooks;
    hooks.cancel = &cut_;
    hooks.observer = job_.hooks.observer;
    if (job_.hooks.observer && job_.concurrency > 1) {
      held.emplace(*job_.hooks.observer, traceMutex_);
      hooks.observer = &*held;
    }
    // The journal written as Submit writes it (Recording.h): the rows as
    // sending with the submission's beginning, committed before the request
    // goes (with the last submit's end: one commit for both); their states
    // with its end, held back for the next one.
    std::vector<journal::SubmissionStep> steps;
    if (ended) steps.push_back(std::move(*ended));
    ended.reset();
    journal::SubmissionStep& begin = steps.emplace_back();
    begin.account = who_;
    begin.submission = entry;
    begin.planRows = {{planId_, rows, PlanRowState::Sending, ""}};
    // The write goes on the journal's writer thread while the challenge is
    // fetched (it has no effect on the gateway); the submit itself waits
    // for the commit in the exchange's beforeRequest hook.
    const JournalGroup group = GroupOf(steps);
    auto underWay =
        journal_.WriteSubmissionStepsSoon(steps, [this, &group] { Look(group, false); });
    bool looked = false;
    const auto committed = [&]() -> std::string {
      const journal::Result<journal::Done>& done = underWay.Wait();
      if (!done) return done.error();
      if (!looked) Look(group, true);
      looked = true;
      return {};
    };
    hooks.beforeRequest = committed;
    const UntTavrel::Reply reply = gateway_.PutMt(account_, submission, hooks);
    SendResult sent;
    std::vector<journal::PlanRowsWrite> written;
    if (std::string why = committed(); !why.empty()) {
      // Nothing went (the hook kept the submit back); an end not written
      // means the journal cannot follow the run.
      if (steps.front().outcome) Stop(Ending::Failed, why);
      sent.reply.outcome = UntTavrel::Outcome::LocalFailure;
      sent.reply.text = why;
      sent.journalError = why;
    } else {
      sent = ReadSubmitReply(reply);
      sent.journalId = steps.back().journalId;
      written = RowsAfter(work, sent, JudgeSubmit(sent));
      journal::SubmissionStep& end = ended.emplace();
      end.journalId = *sent.journalId;
      end.outcome = OutcomeOf(sent);
      end.planRows = written;
    }
    if (!Record(work, sent, JudgeSubmit(sent), attempt, written)) return;
    WriteEnded(ended);  // before the back-off's wait
    const auto wait = job_.backoff * (1 << std::min(attempt, 20));
    clock_.WaitUntil(clock_.Now() + wait, [this] { return Stopped(); });
    if (Stopped()) return;
  }
}

std::vector<journal::PlanRowsWrite> Run::RowsAfter(const Work& work, const SendResult& sent,
                                                   SubmitVerdict verdict) const {
  std::vector<int> rows;
  for (std::size_t index : work.rows) rows.push_back(plan_.rows[index].row);
  const std::string reply = FirstLine(sent.reply.text);
  const auto all = [&](PlanRowState state, std::string detail) {
    return std::vector<journal::PlanRowsWrite>{{planId_, rows, state, std::move(detail)}};
  };
  switch (verdict) {
    case SubmitVerdict::Accepted: {
      std::map<std::string, std::string> refusedNumbers;
      for (const Refusal& r : sent.refused.value_or(std::vector<Refusal>{})) {
        refusedNumbers[r.mobile] = r.code + " " + r.text;
      }
      journal::PlanRowsWrite ok{planId_, {}, PlanRowState::Accepted, ""};
      std::map<std::string, journal::PlanRowsWrite> no;
      for (std::size_t index : work.rows) {
        const PlannedRow& row = plan_.rows[index];
        const auto r = refusedNumbers.find(row.number);
        if (r == refusedNumbers.end()) {
          ok.rows.push_back(row.row);
        } else {
          journal::PlanRowsWrite& w = no[r->second];
          w.planId = planId_;
          w.state = PlanRowState::Refused;
          w.detail = r->second;
          w.rows.push_back(row.row);
        }
      }
      std::vector<journal::PlanRowsWrite> writes;
      if (!ok.rows.empty()) writes.push_back(std::move(ok));
      for (auto& [detail, w] : no) writes.push_back(std::move(w));
      return writes;
    }
    case SubmitVerdict::Refused:
      return all(PlanRowState::Refused,
                 reply.empty() ? "HTTP status " + std::to_string(sent.reply.httpStatus) : reply);
    case SubmitVerdict::Uncertain:
      return all(PlanRowState::Uncertain, "sent, and no reply: " + sent.reply.text);
    case SubmitVerdict::Retry:
    case SubmitVerdict::Throttled:
    case SubmitVerdict::NotSent:
      return all(PlanRowState::Planned, "not sent: " + sent.reply.text);
    case SubmitVerdict::AccountRefused:
      return all(PlanRowState::Planned, "not sent: " + reply);
    case SubmitVerdict::LocalFailure:
      break;
  }
  return {};
}

bool Run::Record(const Work& work, const SendResult& sent, SubmitVerdict verdict, int attempt,
                 const std::vector<journal::PlanRowsWrite>& written) {
  const std::string reply = FirstLine(sent.reply.text);
  bool again = false;
  std::size_t accepted = 0, refused = 0, uncertain = 0;
  for (const journal::PlanRowsWrite& w : written) {
    if (w.state == PlanRowState::Accepted) accepted += w.rows.size();
    if (w.state == PlanRowState::Refused) refused += w.rows.size();
    if (w.state == PlanRowState::Uncertain) uncertain += w.rows.size();
  }
  const std::size_t ended = accepted + refused + uncertain;
  // The rows' states go with the submission's end, written with the next
  // beginning (Send and WriteEnded stop the run when it cannot be: the journal
  // could not follow it); a beginning not written is a LocalFailure here.
  switch (verdict) {
    case SubmitVerdict::Retry:
    case SubmitVerdict::Throttled: {
      const bool throttled = verdict == SubmitVerdict::Throttled;
      if (attempt < job_.retries) {
        again = true;
      } else if (throttled) {
        Stop(Ending::Throttled,
             "the gateway still throttled after " + Retries(job_.retries) + ": " + reply);
      } else {
        Stop(Ending::Transport,
             "nothing could be sent after " + Retries(job_.retries) + ": " + sent.reply.text);
      }
      break;
    }
    case SubmitVerdict::NotSent:
      // A cut exchange that had not gone: the cancel already stopped the run.
      if (!cut_.Cancelled()) Stop(Ending::Transport, sent.reply.text);
      break;
    case SubmitVerdict::AccountRefused:
      Stop(Ending::AccountRefused, "the gateway refused the account (" + reply +
                                       "); every later row would be refused alike");
      break;
    case SubmitVerdict::LocalFailure:
      Stop(Ending::Failed, sent.reply.text);
      break;
    case SubmitVerdict::Accepted:
    case SubmitVerdict::Refused:
    case SubmitVerdict::Uncertain:
      break;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const journal::PlanRowsWrite& w : written) Follow(w.rows, w.state, sent.journalId);
  // A try that sent nothing (a refused connection, a challenge that
  // failed) is no submit.
  if (OutcomeOf(sent).state != journal::SubmissionState::NotSent) ++result_.submits;
  if (attempt > 0) ++result_.retried;
  if (ended > 0) {
    result_.rowsSent += work.rows.size();
    result_.partsSent += work.parts;
    progress_.rowsDone += ended;
    progress_.partsDone += work.parts;
    progress_.accepted += accepted;
    progress_.refused += refused;
    progress_.uncertain += uncertain;
  }
  progress_.elapsed = clock_.Now() - started_;
  if (job_.progress) job_.progress(progress_);
  return again && !Stopped();
}

RunResult Run::Go() {
  started_ = clock_.Now();
  // The log copied back once, when the run's writes are over.
  std::optional<journal::Journal::CheckpointHold> hold(journal_.HoldCheckpoints());
  auto prepared = Prepare();
  if (prepared) {
    work_ = std::move(*prepared);
    for (const Work& w : work_) {
      progress_.rowsToSend += w.rows.size();
      progress_.partsToSend += w.parts;
    }
    if (job_.progress) job_.progress(progress_);
    const std::size_t workers =
        std::min<std::size_t>(std::clamp(job_.concurrency, 1, 8), work_.size());
    running_ = workers;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { Worker(); });
    const UntTavrel::CancelToken* cancel = job_.hooks.cancel;
    std::optional<std::chrono::steady_clock::time_point> cutAt;
    {
      std::unique_lock<std::mutex> lock(doneMutex_);
      while (running_ > 0) {
        done_.wait_for(lock, std::chrono::milliseconds(20));
        if (cancel && cancel->Cancelled() && !cutAt) {
          Stop(Ending::Cancelled, "cancelled; the run can be started again for the rest");
          cutAt = std::chrono::steady_clock::now() + job_.cancelGrace;
        }
        if (cutAt && std::chrono::steady_clock::now() >= *cutAt) cut_.Cancel();
      }
    }
    for (std::thread& t : threads) t.join();
  }
  hold.reset();
  Summarize();
  if (stop_) {
    result_.ending = stop_->first;
    result_.message = stop_->second;
  }
  result_.elapsed = clock_.Now() - started_;
  return result_;
}

}  // namespace

PlanLock& PlanLock::operator=(PlanLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PlanLock::~PlanLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<LockedPlan, PlanRefusal> LockPlanFile(const std::string& path) {
  using Kind = PlanRefusal::Kind;
  const int fd = LockedDescriptor(path, O_RDONLY);
  if (fd < 0) {
    if (errno == EWOULDBLOCK) {
      return PlanRefusal{Kind::Locked, path +
                                           ": another run of this plan is under way (it holds "
                                           "the plan's lock); wait for it to end"};
    }
    return PlanRefusal{Kind::Unreadable, path + ": cannot open: " + Errno()};
  }
  PlanLock lock(fd);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PlanRefusal{Kind::Unreadable, path + ": cannot read: " + Errno()};
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto read = ReadPlanFile(text);
  if (auto* failure = std::get_if<ReadPlanFailure>(&read)) {
    return PlanRefusal{Kind::NotAPlan, path + ": " + failure->message};
  }
  LockedPlan locked{std::move(lock), std::move(std::get<Plan>(read)), {}};
  locked.id = PlanId(locked.plan);
  return locked;
}

std::string WritePlanFile(const std::string& path, const Plan& plan) {
  const std::string text = PlanFileText(plan);
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // created mode 600
  if (fd < 0) return path + ": cannot write: " + Errno();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string why = Errno();
      ::close(fd);
      ::unlink(temporary.c_str());
      return path + ": cannot write: " + why;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = Errno();
    ::unlink(temporary.c_str());
    return path + ": cannot write: " + why;
  }
  return {};
}

RunClock& SteadyRunClock() {
  static SteadyClock clock;
  return clock;
}

std::string_view EndingName(RunResult::Ending ending) {
  switch (ending) {
    case Ending::Finished:
      return "finished";
    case Ending::Cancelled:
      return "cancelled";
    case Ending::AccountRefused:
      return "account refused";
    case Ending::Throttled:
      return "throttled";
    case Ending::Transport:
      return "transport";
    case Ending::Failed:
      return "failed";
    case Ending::NotStarted:
      return "not started";
  }
  return "failed";
}

SubmitVerdict JudgeSubmit(const SendResult& result) {
  using UntTavrel::Outcome;
  using UntTavrel::TransportKind;
  const UntTavrel::Reply& reply = result.reply;
  const bool went = OutcomeOf(result).state != journal::SubmissionState::NotSent;
  switch (reply.outcome) {
    case Outcome::Replied:
      if (reply.code == "100") return SubmitVerdict::Accepted;
      if (reply.code == "310") return SubmitVerdict::Throttled;
      if (IsAccountCode(reply.code)) return SubmitVerdict::AccountRefused;
      return SubmitVerdict::Refused;
    case Outcome::HttpError:
      if (!reply.requestSent) {
        // The challenge had the status: a server error may pass.
        return reply.httpStatus >= 500 ? SubmitVerdict::Retry : SubmitVerdict::NotSent;
      }
      return reply.httpStatus >= 400 && reply.httpStatus < 500 ? SubmitVerdict::Refused
                                                               : SubmitVerdict::Uncertain;
    case Outcome::Transport:
      if (went) return SubmitVerdict::Uncertain;
      return reply.transport == TransportKind::Tls || reply.transport == TransportKind::Proxy
                 ? SubmitVerdict::NotSent
                 : SubmitVerdict::Retry;
    case Outcome::Cancelled:
      return went ? SubmitVerdict::Uncertain : SubmitVerdict::NotSent;
    case Outcome::LocalFailure:
      return SubmitVerdict::LocalFailure;
  }
  return SubmitVerdict::NotSent;
}

void RowCounts::Add(journal::PlanRowState state) {
  switch (state) {
    case PlanRowState::Planned:
      ++planned;
      break;
    case PlanRowState::Sending:
      ++sending;
      break;
    case PlanRowState::Accepted:
      ++accepted;
      break;
    case PlanRowState::Refused:
      ++refused;
      break;
    case PlanRowState::Uncertain:
      ++uncertain;
      break;
    case PlanRowState::Skipped:
      ++skipped;
      break;
  }
}

RowCounts CountRows(const std::vector<journal::PlanRowView>& rows) {
  RowCounts counts;
  for (const journal::PlanRowView& v : rows) counts.Add(v.state);
  return counts;
}

RunResult RunPlan(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                  const Plan& plan, const RunJob& job) {
  auto refuse = [](std::string why) {
    RunResult result;
    result.ending = Ending::NotStarted;
    result.message = std::move(why);
    return result;
  };
  if (!job.journal) {
    return refuse(
        "a bulk run needs the journal: it is how a run started again knows what was sent");
  }
  const PlanSettings& s = plan.settings;
  if (s.gateway != gateway.BaseAddress()) {
    return refuse("the plan was made for the gateway " + s.gateway + ", not " +
                  gateway.BaseAddress());
  }
  if (s.corpId != account.CorpID || s.loginName != account.LoginName) {
    return refuse("the plan was made for the account " + s.corpId + " " + s.loginName + ", not " +
                  account.CorpID + " " + account.LoginName);
  }
  if (s.codePage != gateway.CodePage().Name()) {
    return refuse("the plan was checked in the code page " + s.codePage +
                  ", and this gateway's is " + gateway.CodePage().Name() + "; make it again");
  }
  const std::string id = job.planId.empty() ? PlanId(plan) : job.planId;
  // The plan's own lock, beside the journal and named by the plan's id, so
  // that two copies of one plan file cannot run at once either.
  const std::filesystem::path locks = job.journal->file().parent_path() / "bulk-runs";
  // Private as the journal's own folder (the lock files name the plans).
  if (::mkdir(locks.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse("cannot lock the plan in " + locks.string() + ": " + Errno());
  }
  const int fd = LockedDescriptor((locks / (id + ".lock")).string(), O_RDWR | O_CREAT);
  if (fd < 0) {
    return refuse(errno == EWOULDBLOCK
                      ? "another run of this plan is under way (it holds the plan's lock)"
                      : "cannot lock the plan in " + locks.string() + ": " + Errno());
  }
  PlanLock held(fd);
  Run run(gateway, account, plan, job, id);
  return run.Go();
}

}  // namespace compose::bulk
