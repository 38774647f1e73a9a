/*
 * Ties each submit and fetch to the journal named in the job's hooks. A submit opens an entry,
 * goes out, and closes that entry with the state OutcomeOf derives from the reply; a fetch has its
 * reply lines read again and stored in one call. Without a journal the submit still goes and
 * nothing is recorded. A journal failure after the exchange is reported in journalError and leaves
 * the reply as it was.
 */
#include "Recording.h"

#include <algorithm>

#include "MessageCheck.h"
#include "Text.h"

namespace compose {

namespace {

using UntTavrel::Outcome;
using State = journal::SubmissionState;

// Decides between Uncertain (true) and NotSent (false) for a submit that ended in a transport
// error or a cancel. Returning true too rarely would invite sending a message twice.
bool SentWhole(const UntTavrel::Reply& reply) {
  using Kind = UntTavrel::TransportKind;
  // These end before the request can have gone, whatever else is said.
  switch (reply.transport) {
    case Kind::Refused:
    case Kind::NameNotFound:
    case Kind::ConnectTimeout:
    case Kind::Tls:
    case Kind::Proxy:
      return false;
    default:
      return reply.requestSent;
  }
}

// Each line after the first of the reply, as it came and, where `fill`
// reads it, with its fields.
template <typename Fetched, typename Fill>
std::vector<Fetched> FetchedLines(const UntTavrel::Reply& reply, Fill&& fill) {
  const std::vector<std::string> replyLines = ReplyLines(reply.text);
  std::vector<Fetched> lines;
  for (std::size_t i = 1; i < replyLines.size(); ++i) {
    Fetched line;
    line.raw = replyLines[i];
    line.parsed = fill(replyLines[i], line);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

journal::Account JournalAccount(const UntTavrel::Gateway& gateway,
                                const UntTavrel::Credentials& account) {
  return {gateway.BaseAddress(), account.CorpID, account.LoginName};
}

std::vector<std::string> RecipientsOf(std::string_view mobs) {
  std::vector<std::string> numbers;
  // Counts commas only; numbers parted by line breaks can exceed it, and the vector then simply
  // grows.
  numbers.reserve(static_cast<std::size_t>(std::count(mobs.begin(), mobs.end(), ',')) + 1);
  // A separator found by a comparison a byte, not a look-up of each byte
  // among the three (find_first_of): a field of 10,000 numbers is 120 KB.
  const auto separator = [](char c) { return c == ',' || c == '\r' || c == '\n'; };
  std::size_t start = 0;
  // With `<=` a field that ends in a separator gets one last empty piece, which is dropped, and
  // substr at the very end is still valid. "138,,139\r\n" splits into 138, empty, 139, empty,
  // empty, and gives two numbers.
  while (start <= mobs.size()) {
    const std::size_t end = static_cast<std::size_t>(
        std::find_if(mobs.begin() + static_cast<std::ptrdiff_t>(start), mobs.end(), separator) -
        mobs.begin());
    std::string number = TrimControlText(mobs.substr(start, end - start));
    if (!number.empty()) numbers.push_back(std::move(number));
    start = end + 1;
  }
  return numbers;
}

std::string KindOfLinkId(std::string_view linkId) {
  if (linkId.empty()) return "normal";
  if (linkId == "2000") return "long";
  if (linkId == "3000") return "multimedia";
  if (linkId == "4000") return "push";
  return std::string(linkId);
}

journal::NewSubmission JournalEntryFor(const UntTavrel::Gateway& gateway,
                                       const UntTavrel::Submission& submission) {
  journal::NewSubmission entry;
  entry.kind = KindOfLinkId(submission.LinkID);
  entry.recipients = RecipientsOf(submission.Mobs);
  entry.text = submission.Msg;
  entry.codePage = gateway.CodePage().Name();
  entry.parts =
      entry.kind == "long"
          ? static_cast<int>(UntTavrel::CheckText(submission.Msg, gateway.CodePage()).longParts)
          : 1;
  entry.subNumber = submission.SubNumber;
  return entry;
}

journal::SubmitOutcome OutcomeOf(const SendResult& result) {
  const UntTavrel::Reply& reply = result.reply;
  journal::SubmitOutcome outcome;
  outcome.reply = reply.text;
  switch (reply.outcome) {
    case Outcome::Replied:
      // Stricter than IsSuccessCode: only 100 itself means the message was taken, so a 101 is kept
      // as Refused.
      if (reply.code != "100") {
        outcome.state = State::Refused;
        break;
      }
      outcome.state = result.partlyRefused ? State::PartlyRefused : State::Accepted;
      outcome.messageId = result.messageId.value_or("");
      // `refused` is nullopt when the lines did not fit the refusal pattern, so a PartlyRefused
      // outcome can have an empty list. The range-for keeps the vector value_or returns alive for
      // the whole loop.
      for (const Refusal& r : result.refused.value_or(std::vector<Refusal>{})) {
        outcome.refusals.push_back({r.mobile, r.code, r.text});
      }
      break;
    case Outcome::HttpError:
      if (!reply.requestSent) {
        outcome.state = State::NotSent;  // the challenge failed: the submit never went
      } else {
        // A 4xx rejects the request itself, so 403 becomes Refused; a 502 may come after the
        // message was taken on, so it stays Uncertain.
        outcome.state =
            reply.httpStatus >= 400 && reply.httpStatus < 500 ? State::Refused : State::Uncertain;
      }
      break;
    case Outcome::Transport:
    case Outcome::Cancelled:
      outcome.state = SentWhole(reply) ? State::Uncertain : State::NotSent;
      break;
    case Outcome::LocalFailure:
      outcome.state = State::NotSent;
      break;
  }
  return outcome;
}

// The order is what makes the journal reliable: the entry exists before the request goes, so a
// crash in between leaves a trace. Without a journal neither `beforeSending` nor the row hooks
// take effect.
SendResult SubmitRecorded(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                          const UntTavrel::Submission& submission, const JobHooks& job,
                          const journal::NewSubmission& entry) {
  std::optional<std::int64_t> id;
  if (job.journal) {
    auto begun =
        job.journal->BeginSubmission(JournalAccount(gateway, account), entry, job.rowsWithBegin);
    // No entry was made, so the result carries no journalId, and returning here keeps an
    // unrecorded message from going out.
    if (!begun) {
      SendResult stopped;
      stopped.reply.outcome = Outcome::LocalFailure;
      stopped.reply.text = begun.error();
      stopped.journalError = begun.error();
      return stopped;
    }
    id = *begun;
    if (job.beforeSending) {
      // A non-empty answer is a veto. The entry already exists, so it must be closed as NotSent or
      // it would stay marked as sending; if closing fails too, journalError says so while the
      // reply keeps the veto's reason.
      if (std::string why = job.beforeSending(*id); !why.empty()) {
        SendResult stopped;
        stopped.reply.outcome = Outcome::LocalFailure;
        stopped.reply.text = why;
        stopped.journalId = id;
        journal::SubmitOutcome notSent;
        notSent.state = State::NotSent;
        notSent.reply = why;
        if (auto done = job.journal->FinishSubmission(*id, notSent); !done) {
          stopped.journalError = done.error();
        }
        return stopped;
      }
    }
  }
  SendResult result = ReadSubmitReply(gateway.PutMt(account, submission, job.hooks));
  if (id) {
    // Set before `rowsWithEnd` is called, so that the hook can read the id from the result it is
    // given.
    result.journalId = id;
    const std::vector<journal::PlanRowsWrite> rows =
        job.rowsWithEnd ? job.rowsWithEnd(result) : std::vector<journal::PlanRowsWrite>{};
    // The plan rows travel in the same call as the outcome. A failure here does not touch the
    // reply, since the exchange has already happened.
    if (auto done = job.journal->FinishSubmission(*id, OutcomeOf(result), rows); !done) {
      result.journalError = done.error();
    }
  }
  return result;
}

void RecordReports(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                   const JobHooks& job, ReportsResult& result) {
  // ReadFetch fills both lists only for a 1xx reply, so this test also passes over failed queries
  // and replies with no lines.
  if (!job.journal || (result.records.empty() && result.unparsed.empty())) return;
  // Read again from the reply text because `records` and `unparsed` are separate lists and no
  // longer tell the order in which the lines came.
  const auto lines = FetchedLines<journal::FetchedReport>(
      result.reply, [](std::string_view text, journal::FetchedReport& line) {
        const auto r = ParseReportLine(text);
        if (!r) return false;
        line.messageId = r->messageId;
        line.mobile = r->mobile;
        line.status = r->status;
        line.time = r->time;
        line.part = r->part;
        line.parts = r->parts;
        return true;
      });
  if (auto done = job.journal->AddReports(JournalAccount(gateway, account), lines); !done) {
    result.journalError = done.error();
  }
}

void RecordIncoming(const UntTavrel::Gateway& gateway, const UntTavrel::Credentials& account,
                    const JobHooks& job, IncomingResult& result) {
  if (!job.journal || (result.records.empty() && result.unparsed.empty())) return;
  // Works as RecordReports does, but the parser needs the code page: `text` and `subNumber` are
  // stored decoded while `raw` keeps the line undecoded.
  const auto lines = FetchedLines<journal::FetchedIncoming>(
      result.reply, [&](std::string_view text, journal::FetchedIncoming& line) {
        const auto m = ParseIncomingLine(text, gateway.CodePage());
        if (!m) return false;
        line.mobile = m->mobile;
        line.subNumber = m->subNumber;
        line.time = m->time;
        line.text = m->text;
        return true;
      });
  if (auto done = job.journal->AddIncoming(JournalAccount(gateway, account), lines); !done) {
    result.journalError = done.error();
  }
}

}  // namespace compose
