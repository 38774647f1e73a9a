// morvix history: what the journal holds, newest first; and its purge.
#include <iostream>

#include "Commands.h"
#include "Export.h"
#include "JournalOutput.h"
#include "Shared.h"
#include "Times.h"

namespace cli {

namespace {

// Lists what the journal holds, sent or incoming, as lines, CSV, JSON lines or one JSON document,
// or purges it. RunHistory checks the option combinations, then branches to Purge, to ListIncoming
// or to its own query for sent messages. Both listings build the whole output as one string, which
// Write sends to stdout or a file, and SayWhenNothingFound explains an empty result afterwards.
// Bad options and journal failures leave as exceptions.
struct HistoryOptions {
  bool allAccounts = false;
  std::string since;
  std::string to;
  std::string status;
  std::string id;
  int limit = 50;
  bool incoming = false;
  std::string format;  // "", "csv" or "jsonl"
  bool excel = false;
  std::string output;
  // Kept as text and parsed by DurationOption only when sent messages are listed.
  std::string overdue = "1h";
  bool purge = false;
  std::string before;
};

// Used only in the error for --status. RunHistory tests the value against the journal's own names,
// so a new state has to be added here as well.
constexpr char kStates[] =
    "delivered, failed, expired, refused, pending, overdue (a recipient's), or accepted, "
    "partly_refused, not_sent, uncertain, sending (the message's)";

// A duration counts back from the moment of the call: at 12:00, "2h" means 10:00. `option` only
// names the culprit in the error.
journal::Millis TimeOption(const std::string& option, const std::string& text) {
  const auto when = journal::ParseTimeOrAgo(text, journal::NowMillis());
  if (!when) {
    throw UsageError(option + ": \"" + text +
                     "\" is neither a date (2026-12-22, 2026-12-22T10:00, with an offset or Z if "
                     "not local), a duration back from now (2h, 7d), nor now");
  }
  return *when;
}

// The export or the listing, to --output (created mode 600) or stdout.
// On a terminal the listing and a CSV export show control characters
// escaped (ForStdout); JSON is left as it is.
void Write(const HistoryOptions& options, const std::string& text, bool json) {
  if (options.output.empty()) {
    // --format outranks --json, so CSV asked for together with --json still goes through
    // ForStdout.
    const bool isJson = (json && options.format.empty()) || options.format == "jsonl";
    std::cout << (isJson ? text : ForStdout(text)) << std::flush;
    return;
  }
  // The file gets the text as built, without the escaping meant for terminals. An empty string
  // back means that it was written.
  const std::string error = journal::WritePrivateFile(options.output, text);
  if (!error.empty()) throw LocalFileError("--output: " + error);
}

int Purge(Session& session, const HistoryOptions& options) {
  // There is no default date, so --purge alone deletes nothing.
  if (options.before.empty()) throw UsageError("--purge needs --before DATE");
  const journal::Millis before = TimeOption("--before", options.before);
  // Only the time is passed on: the account options and the listing filters do not narrow what is
  // deleted.
  const auto purged = session.RequireJournal("history --purge").Purge(before);
  if (!purged) throw LocalFileError(purged.error());
  if (session.Options().json) {
    PrintJson({{"command", "history"},
               {"purged",
                {{"before", journal::IsoLocalTime(before)},
                 {"messages", purged->submissions},
                 {"reports", purged->reports},
                 {"incoming", purged->incoming}}},
               {"exit_code", kExitOk}});
  } else {
    std::cout << PurgedLine(*purged) << " from before " << journal::IsoLocalTime(before) << "\n";
  }
  return kExitOk;
}

// The account the listing is for (nullopt: every account); without one,
// the error names --all-accounts too.
std::optional<journal::Account> ListedAccount(Session& session, const HistoryOptions& options) {
  // With no account in the query, the session is not asked for one, so --all-accounts works
  // without --corp or --login.
  if (options.allAccounts) return std::nullopt;
  try {
    return session.JournalAccount();
  } catch (const UsageError& error) {
    // Thrown again as the same type, so it is still handled as a usage error, only with the hint
    // added.
    throw UsageError(std::string(error.what()) + " (or --all-accounts for every account's)");
  }
}

// An empty listing in lines says on stderr whose it was: the
// account is keyed by the gateway's address too, so another --gateway (or
// none, the build's own) finds nothing of what was sent.
void SayWhenNothingFound(const HistoryOptions& options, bool json, bool found,
                         const std::optional<journal::Account>& account, const char* what) {
  // Stays quiet where the output is meant for a program or a file; there the empty listing speaks
  // for itself.
  if (found || json || !options.format.empty() || !options.output.empty()) return;
  std::string message = std::string("no ") + what + " in the journal";
  if (account) {
    message += " for " + account->corpId + "/" + account->login + " at " + account->gateway +
               " (--all-accounts lists every account's)";
  }
  Complain(message);
}

// Uses --since, --to and --limit from the filters; --status, --id and --overdue have no part in
// this listing.
int ListIncoming(Session& session, const HistoryOptions& options,
                 const std::optional<journal::Account>& account) {
  journal::IncomingQuery q;
  q.account = account;
  if (!options.since.empty()) q.since = TimeOption("--since", options.since);
  // An incoming message is picked by its sender, so --to fills `from` here.
  q.from = options.to;
  q.limit = options.limit;
  const auto found = session.RequireJournal("history").Incoming(q);
  if (!found) throw LocalFileError(found.error());
  std::string text;
  const journal::CsvOptions csv{options.excel};
  // Written before the loop, so a CSV with no messages still has its header.
  if (options.format == "csv") text = journal::IncomingCsvHeader(csv);
  Json list = Json::array();
  for (const journal::IncomingView& m : *found) {
    if (options.format == "csv") {
      text += journal::IncomingCsvRow(m, csv);
    } else if (options.format == "jsonl") {
      text += IncomingJson(m).dump() + "\n";
    } else if (session.Options().json) {
      list.push_back(IncomingJson(m));
    } else {
      // A message that could not be parsed is shown raw, since its number and time fields cannot
      // be relied on.
      text += journal::IsoLocalTime(m.fetched) + "  " +
              (m.parsed ? m.mobile + "  " + (m.subNumber.empty() ? "-" : m.subNumber) + "  " +
                              m.time + "  " + m.text
                        : "(not parsed)  " + m.raw) +
              "\n";
    }
  }
  // A single document needs the complete list, so it is built after the loop; the other forms have
  // grown line by line.
  if (session.Options().json && options.format.empty()) {
    text =
        Json({{"command", "history"}, {"incoming", list}, {"exit_code", kExitOk}}).dump(2) + "\n";
  }
  Write(options, text, session.Options().json);
  SayWhenNothingFound(options, session.Options().json, !found->empty(), account,
                      "incoming messages");
  return kExitOk;
}

int RunHistory(Session& session, const HistoryOptions& options) {
  // Tested before anything else, so a stray --excel stops a purge as well.
  if (options.excel && options.format != "csv") throw UsageError("--excel goes with --format csv");
  // Branches off before ListedAccount, so a purge does not ask for an account.
  if (options.purge) return Purge(session, options);
  journal::Journal& journal = session.RequireJournal("history");
  const std::optional<journal::Account> account = ListedAccount(session, options);
  if (options.incoming) return ListIncoming(session, options, account);

  journal::MessageQuery q;
  q.account = account;
  if (!options.since.empty()) q.since = TimeOption("--since", options.since);
  q.to = options.to;
  q.status = options.status;
  // The value may name a recipient's state, "overdue" or a message's state, and one match is
  // enough. An empty value means no filter and skips the test.
  if (!q.status.empty() && !journal::RecipientStateNamed(q.status) && q.status != "overdue" &&
      !journal::SubmissionStateKeyed(q.status)) {
    throw UsageError("--status: \"" + q.status + "\" is none of " + kStates);
  }
  q.limit = options.limit;
  q.overdue = DurationOption("--overdue", options.overdue);
  // The plain lines show nothing of the parts, so these are asked for only by the forms that write
  // whole records.
  q.withParts = options.format == "csv" || options.format == "jsonl" || session.Options().json;
  if (!options.id.empty()) {
    // The account is passed as a function, so under --all-accounts the session is asked for one
    // only if resolving the id calls for it.
    const auto id = ResolveMessage(
        journal, [&] { return account ? *account : session.JournalAccount(); }, options.id);
    q.journalId = id.value_or(-1);  // an id that names nothing finds nothing
  }
  const auto found = journal.Messages(q);
  if (!found) throw LocalFileError(found.error());

  std::string text;
  const journal::CsvOptions csv{options.excel};
  if (options.format == "csv") text = journal::SentCsvHeader(csv);
  Json list = Json::array();
  for (const journal::MessageView& m : *found) {
    if (options.format == "csv") {
      text += journal::SentCsvRows(m, csv);
    } else if (options.format == "jsonl") {
      text += MessageJson(m).dump() + "\n";
    } else if (session.Options().json) {
      list.push_back(MessageJson(m));
    } else {
      std::string to;
      for (const journal::RecipientView& r : m.recipients)
        to += (to.empty() ? "" : ", ") + r.mobile;
      text += SummaryLine(m) + "\n    to " + to + "\n    " + TextStart(m.text) + "\n";
    }
  }
  if (session.Options().json && options.format.empty()) {
    text =
        Json({{"command", "history"}, {"messages", list}, {"exit_code", kExitOk}}).dump(2) + "\n";
  }
  Write(options, text, session.Options().json);
  // With no filter set the note reads "no messages in the journal", otherwise "no message that
  // matches in the journal". The limit does not count as a filter, since it cannot empty a listing
  // by itself.
  SayWhenNothingFound(options, session.Options().json, !found->empty(), account,
                      q.to.empty() && q.status.empty() && !q.since && options.id.empty()
                          ? "messages"
                          : "message that matches");
  return kExitOk;
}

}  // namespace

// The options live in a shared pointer that the callback holds too, because they are filled during
// parsing and read after it, when this function has long returned.
void RegisterHistory(CLI::App& app, Program& program) {
  auto options = std::make_shared<HistoryOptions>();
  auto* history = app.add_subcommand("history", "The journal: messages sent and their reports");
  history->add_flag("--all-accounts", options->allAccounts,
                    "Every account's messages, not only --corp/--login's at --gateway");
  history->add_option("--since", options->since, "Made at or after: a date, or a duration (2h)")
      ->option_text("WHEN");
  history->add_option("--to", options->to, "With this recipient (incoming: from this sender)")
      ->option_text("NUMBER");
  history
      ->add_option("--status", options->status, "Any recipient in this state, or the message in it")
      ->option_text("STATE");
  history->add_option("--id", options->id, "The gateway's message id, or J<n>")->option_text("ID");
  // The range turns down 0 and negative numbers while parsing, so the queries always get a limit
  // of at least 1.
  history->add_option("--limit", options->limit, "How many, newest first (50)")
      ->check(CLI::Range(1, 1'000'000))
      ->option_text("N");
  history->add_flag("--incoming", options->incoming, "The incoming messages instead");
  // With only these two values let through, RunHistory can take any other value to mean that no
  // format was given.
  history->add_option("--format", options->format, "csv or jsonl instead of lines")
      ->check(CLI::IsMember({"csv", "jsonl"}))
      ->option_text("FORMAT");
  history->add_flag("--excel", options->excel,
                    "With --format csv: a byte-order mark, and no cell read as a formula");
  history->add_option("-o,--output", options->output, "Write to FILE (created mode 600)")
      ->option_text("FILE");
  history->add_option("--overdue", options->overdue, "Pending longer than this is overdue (1h)")
      ->option_text("DURATION");
  history->add_flag("--purge", options->purge, "Delete what is older than --before");
  history
      ->add_option("--before", options->before,
                   "With --purge: a date, a duration back from now (7d), or now")
      ->option_text("DATE");
  history->footer(R"(
No password is needed: the journal is on this machine. Times are ISO 8601
with the offset from UTC.

Examples:
  morvix history --since 2h
  morvix history --to 13800138000 --status failed
  morvix history --format csv --excel -o sent.csv
  morvix history --purge --before 2026-01-01)");
  history->callback([&program, options] {
    RefuseEmit(program, "history");
    program.SetExitCode(RunHistory(program.StartSession(), *options));
  });
}

}  // namespace cli
