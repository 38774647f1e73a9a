// morvix report: fetch the delivery reports; with --wait ID, until every
// recipient of the message has a final state.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "Commands.h"
#include "Jobs.h"
#include "JournalOutput.h"
#include "Results.h"
#include "Shared.h"

namespace cli {

namespace {

// Fetches reports once, or keeps fetching until one message is settled. RegisterReport binds the
// flags to a ReportOptions; an empty wait goes to RunQuery, anything else to RunWait. RunWait
// resolves the id, then repeats fetch, journal read and pause until the message is settled, the
// deadline passes or Ctrl+C is seen. It judges progress by the message as read from the journal,
// not by the fetched reply; a refused reply, or one the journal could not keep, ends the wait at
// once.
struct ReportOptions {
  std::string wait;  // the message waited for; "" for a plain fetch
  double timeout = 600;
  double interval = 5;
  std::string overdue = "1h";
};

// An empty recipient list gives false, so a settled message without recipients ends in
// kExitRefused, not kExitOk.
bool AllDelivered(const journal::MessageView& m) {
  for (const journal::RecipientView& r : m.recipients) {
    if (r.state != journal::RecipientState::Delivered) return false;
  }
  return !m.recipients.empty();
}

// Seconds as given: "0.5", "5", "600" (std::to_string gives "5.000000").
std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The recipients still pending, named: "1 recipient still pending: 13800000003".
std::string StillPending(const journal::MessageView& m) {
  std::string numbers;
  std::size_t count = 0;
  for (const journal::RecipientView& r : m.recipients) {
    if (journal::IsFinal(r.state)) continue;
    // Counts every pending recipient but names only the first ten: with 12 pending, ten numbers
    // are listed and " and 2 more" follows.
    if (++count <= 10) numbers += (numbers.empty() ? "" : ", ") + r.mobile;
  }
  if (count > 10) numbers += " and " + std::to_string(count - 10) + " more";
  return std::to_string(count) + (count == 1 ? " recipient" : " recipients") +
         " still pending: " + numbers;
}

// Waits until `until` or Ctrl+C, whichever comes first.
void Pause(const Session& session, std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until && !session.Interruption().Interrupted()) {
    // Sleeps in slices of at most 100 ms, so Ctrl+C is noticed soon even within a long interval;
    // the last slice shrinks to the time left.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), until - std::chrono::steady_clock::now()));
  }
}

int RunWait(Session& session, const ReportOptions& options) {
  using Clock = std::chrono::steady_clock;
  journal::Journal& journal = session.RequireJournal("report --wait");
  const journal::Account account = session.JournalAccount();
  const auto overdue = DurationOption("--overdue", options.overdue);
  const auto id = ResolveMessage(
      journal, [&] { return account; }, options.wait);
  if (!id) {
    throw UsageError("--wait: no message " + options.wait + " in the journal for " +
                     account.corpId + "/" + account.login + " at " + account.gateway);
  }
  const auto& gateway = session.Gateway();
  const AccountWithPassword credentials = session.Account();
  // The clock starts once the account is in hand, so time spent obtaining the password does not
  // use up the time-out.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.timeout));
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));

  // The journal is read each round: reports another process fetched count.
  journal::MessageView m = ReadMessage(journal, *id, overdue);
  int fetches = 0;
  // Settled is tested before the first fetch: a message already final in the journal costs no
  // request and gives fetches 0. A time-out of 0 also skips the loop, so the journal's present
  // state is shown.
  while (!journal::Settled(m) && Clock::now() < deadline && !session.Interruption().Interrupted()) {
    compose::FetchJob job;
    job.journal = &journal;
    job.hooks = session.Hooks();
    const compose::ReportsResult result = compose::FetchReports(gateway, credentials, job);
    ++fetches;
    // Tested before the result is looked at, so a fetch cut short by Ctrl+C is not reported as a
    // failed one.
    if (session.Interruption().Interrupted()) break;
    if (!result.journalError.empty()) {
      // Fetched and not kept: the lines are shown, since the gateway will
      // not hand them out again.
      PrintLines(result.reply.text);
      throw LocalFileError("the reports were not kept in the journal: " + result.journalError);
    }
    if (result.reply.outcome == UntTavrel::Outcome::Replied && !result.succeeded) {
      // A refusal (the account, the digest) would come every round.
      ExplainFailure(result.reply, false);
      PrintLines(result.reply.text);
      return ExitFor(result.reply);
    }
    if (result.reply.outcome != UntTavrel::Outcome::Replied) {
      Complain("reports not fetched (tried again in " + SecondsText(options.interval) +
               " s): " + result.reply.text);
    }
    m = ReadMessage(journal, *id, overdue);
    // The interval runs from the end of a round, not its start, and never past the deadline: with
    // 2 s left and an interval of 5, it waits 2 s and the loop then ends without another fetch.
    if (!journal::Settled(m)) Pause(session, std::min(deadline, Clock::now() + interval));
  }
  // Comes before the states are judged: Ctrl+C gives kExitInterrupted and no summary, even if the
  // last read found the message settled.
  if (session.Interruption().Interrupted()) {
    Complain("interrupted");
    return kExitInterrupted;
  }
  const bool settled = journal::Settled(m);
  const int exitCode = !settled ? kExitTimedOut : AllDelivered(m) ? kExitOk : kExitRefused;
  if (session.Options().json) {
    PrintJson({{"command", "report"},
               {"wait", options.wait},
               {"message", MessageJson(m)},
               {"fetches", fetches},
               {"timed_out", !settled},
               {"exit_code", exitCode}});
  } else {
    std::cout << ForStdout(SummaryLine(m) + "\n" + PartLines(m)) << std::flush;
  }
  // Said after the states, so that it is the last line a terminal shows.
  if (settled && m.state != journal::SubmissionState::Accepted &&
      m.state != journal::SubmissionState::PartlyRefused &&
      m.state != journal::SubmissionState::Refused) {
    Complain("J" + std::to_string(m.journalId) + " was " +
             std::string(journal::StateName(m.state)) +
             ": the gateway gave it no message id, so no report can be tied to it");
  } else if (!settled) {
    Complain("timed out after " + SecondsText(options.timeout) + " s with " + StillPending(m) +
             "; \"morvix report --wait " + options.wait + "\" again waits longer");
  }
  return exitCode;
}

}  // namespace

void RegisterReport(CLI::App& app, Program& program) {
  // The options are bound by reference and read in the callback, after this function has returned;
  // the callback's copy of the pointer keeps them alive.
  auto options = std::make_shared<ReportOptions>();
  auto* reportCommand = app.add_subcommand("report", "Fetch delivery reports");
  reportCommand
      ->add_option("--wait", options->wait,
                   "Fetch until every recipient of this message (its id, or J<n>) is final")
      ->option_text("ID");
  reportCommand->add_option("--timeout", options->timeout, "With --wait: give up after S (600)")
      ->check(CLI::NonNegativeNumber)
      ->option_text("S");
  // Zero is refused here, though --timeout takes it: without a pause the loop would send one fetch
  // straight after another.
  reportCommand->add_option("--interval", options->interval, "With --wait: S between fetches (5)")
      ->check(CLI::PositiveNumber)
      ->option_text("S");
  reportCommand
      ->add_option("--overdue", options->overdue, "Pending longer than this is overdue (1h)")
      ->option_text("DURATION");
  reportCommand->footer(R"(
One line per report: time, message id, recipient, status, and "part 2/3" for
a part of a long message. Every report is kept in the journal before it is
shown. With --wait the exit code is 0 when every recipient got the message,
1 when all are final and any failed, expired or was refused, 5 when the
time-out came first.

Examples:
  morvix report
  id=$(morvix send --to 13800138000 --text hi --json | jq -r .message_id)
  morvix report --wait "$id" --timeout 120)");
  reportCommand->callback([&program, options] {
    if (options->wait.empty()) {
      program.SetExitCode(RunQuery(program.StartSession(), "report", compose::FetchReports,
                                   ShowReports, codegen::Reports{}));
      return;
    }
    RefuseEmit(program, "report --wait");
    program.SetExitCode(RunWait(program.StartSession(), *options));
  });
}

}  // namespace cli
