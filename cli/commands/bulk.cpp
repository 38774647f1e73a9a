// morvix bulk: a spreadsheet's rows as messages. `plan` works out and
// prices every row before anything is sent and writes the plan file;
// `run` sends what the plan holds, every row's state kept in the journal,
// so that a run started again sends only what was never sent; `status`
// shows each row's state and delivery, or writes the input back as CSV
// with the outcome beside each row. The work is compose's (bulk/).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>

#include "Commands.h"
#include "Journal.h"
#include "Shared.h"
#include "bulk/Plan.h"
#include "bulk/Run.h"
#include "bulk/Sheet.h"
#include "bulk/Status.h"

namespace cli {

namespace {

namespace bulk = compose::bulk;
using journal::PlanRowState;

// Rows of each refused group shown.
constexpr std::size_t kFirstRows = 5;
// Characters that force UCS-2 listed by name before "and N more".
constexpr std::size_t kForcingShown = 10;

// The plan command's options as typed. The defaults stand for options not given, and an empty
// string means not given; RunBulkPlan turns the words into settings and refuses bad combinations.
struct PlanOptions {
  std::string file;
  std::string output;
  std::string toColumn;
  // Optional, unlike its neighbours, so that --template "" still counts as a text given when the
  // sources are counted.
  std::optional<std::string> templateText;
  std::string templateFile;
  std::string textColumn;
  std::string delimiter;
  std::string encoding;
  std::string skipFile;
  bool allowSubstitution = false;
  // One of normal, long or push; the option's check lets nothing else through.
  std::string kind = "normal";
  std::string subNumber;
  std::size_t batch = 100;
};

// The run command's options, copied field by field into the RunJob; only the plan's path is used
// here, to lock and to name it.
struct RunOptions {
  std::string plan;
  // Parts a second. 0 stands for no limit and is only ever the default: the option's check takes
  // positive numbers alone.
  double rate = 0;
  int concurrency = 1;
  int retries = 3;
  bool resendUncertain = false;
  bool again = false;
};

// The status command's options. The input, output and excel fields matter only when the format is
// csv.
struct StatusOptions {
  std::string plan;
  std::string format = "text";
  std::string input;
  std::string output;
  bool excel = false;
};

// The journal a bulk command keeps its rows in: the session's, chosen as
// for every command (--journal, --no-journal, MORVIX_JOURNAL). Bulk sending
// needs it (it is how a run started again knows what was sent): off is bad
// usage.
journal::Journal& BulkJournal(Session& session, const std::string& command) {
  // Null means the journal is off. It is turned into bad usage here, so callers get a reference
  // and need no test of their own.
  journal::Journal* journal = session.Journal();
  if (journal == nullptr) {
    throw UsageError(command +
                     " needs the journal, which is off (--no-journal or MORVIX_JOURNAL=off): it "
                     "is how a run started again knows which rows were sent");
  }
  return *journal;
}

// Turns the word of --delimiter into the one byte between cells. A tab may be typed as the word,
// as backslash and t (which a shell often passes on unchanged) or as itself. The length is counted
// in bytes, so a full-width comma, three bytes in UTF-8, is refused. A quote and line breaks are
// refused because they have their own meaning in CSV.
char DelimiterNamed(const std::string& name) {
  if (name == "tab" || name == "\\t" || name == "\t") return '\t';
  if (name.size() == 1 && name != "\"" && name != "\r" && name != "\n") return name[0];
  throw UsageError("--delimiter: \"" + name + "\" is not one character (or tab)");
}

// The count with its noun: 1 gives "1 row", 0 and 2 give "0 rows" and "2 rows".
std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "%8zu" of a count, for the summaries' columns.
std::string Column(const std::string& label, std::size_t n) {
  // The label is padded to 10 characters and the count set right in 7, so the numbers line up
  // under each other as long as labels stay within 10 characters.
  char line[64];
  std::snprintf(line, sizeof line, "%-10s %7zu", label.c_str(), n);
  return line;
}

// Labels a character by its code point, for the plan's list of what forces UCS-2. It expects
// exactly one well-formed UTF-8 character and does not check the bytes; an empty string or one
// over four bytes leaves the code point at 0.
std::string HexOfCodePoint(const std::string& character) {
  // The character's code point, read from its UTF-8 bytes.
  char32_t cp = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(character.data());
  if (character.size() == 1) {
    cp = b[0];
  } else if (character.size() == 2) {
    cp = ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu);
  } else if (character.size() == 3) {
    // The lead byte gives its low 4 bits and each following byte its low 6. For 您, bytes E6 82 A8:
    // 6 shifted by 12 is 6000, 2 shifted by 6 is 80, and 28 is added, which makes 60A8 (all in
    // hex).
    cp = ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu);
  } else if (character.size() == 4) {
    cp = ((b[0] & 0x07u) << 18) | ((b[1] & 0x3Fu) << 12) | ((b[2] & 0x3Fu) << 6) | (b[3] & 0x3Fu);
  }
  return UntTavrel::CodePointLabel(cp);
}

// The characters that force UCS-2, the most rows first.
std::vector<std::pair<std::string, std::size_t>> ByRows(
    const std::map<std::string, std::size_t>& forcing) {
  // The map hands over its entries in the order of the characters' bytes. The stable sort keeps
  // that order among characters with equal row counts, so the same sheet lists them the same way
  // each time.
  std::vector<std::pair<std::string, std::size_t>> list(forcing.begin(), forcing.end());
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return list;
}

// ---- plan -----------------------------------------------------------------------

int RunBulkPlan(Session& session, const PlanOptions& options) {
  // Works in the order: text source, skip list, sheet, plan, plan file, summary. Each failure
  // before the write throws, so a refused option or an unreadable sheet leaves no plan file
  // behind. Only the account's names are taken from the session here, as nothing is sent.
  const Interrupt& interrupt = session.Interruption();
  const UntTavrel::Gateway& gateway = session.Gateway();
  const UntTavrel::Credentials names = session.Names();

  bulk::SheetChoice choice;
  choice.numberColumn = options.toColumn;
  // Counts the sources given rather than taking the first, so that two of them are refused like
  // none at all. With --template and --text-column both given the count is 2 and the command
  // stops.
  const int texts = (options.templateText ? 1 : 0) + (options.templateFile.empty() ? 0 : 1) +
                    (options.textColumn.empty() ? 0 : 1);
  if (texts != 1) {
    throw UsageError(
        "give the text once: --template TEXT, --template-file FILE or --text-column NAME");
  }
  if (options.templateText) {
    choice.templateText = ReadText({options.templateText, "", ""}, interrupt);
  } else if (!options.templateFile.empty()) {
    // A file's last line break is not the template's.
    std::string text = ReadText({std::nullopt, options.templateFile, ""}, interrupt);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Every trailing CR and LF has been taken off by now, so a file ending in CRLF or in several
    // blank lines gives the same template as one with no line break at its end. Breaks inside the
    // text stay.
    choice.templateText = text;
  } else {
    choice.textColumn = options.textColumn;
  }
  if (!options.skipFile.empty()) {
    // The result holds either a message saying why the list could not be used or the set of
    // numbers. A bad list stops the command: going on without it would plan messages to numbers
    // that were to be left out.
    auto skip = bulk::ReadSkipList(ReadInput(options.skipFile, interrupt), options.skipFile);
    if (auto* why = std::get_if<std::string>(&skip)) throw UsageError(*why);
    choice.skip = std::move(std::get<std::set<std::string>>(skip));
  }

  // The file is read once and the same bytes are parsed and hashed, so the SHA-256 in the plan is
  // that of exactly what the rows came from. Reading it again for the hash could catch a changed
  // file.
  const std::string bytes = ReadInput(options.file, interrupt);
  std::optional<char> delimiter;
  // Left unset when the option is absent, which leaves the choice of separator to ReadSheet.
  if (!options.delimiter.empty()) delimiter = DelimiterNamed(options.delimiter);
  auto read = bulk::ReadSheet(bytes, options.file, options.encoding, delimiter);
  if (auto* failure = std::get_if<bulk::SheetFailure>(&read)) {
    throw UsageError(options.file + ": " + failure->message);
  }
  const bulk::Sheet& sheet = std::get<bulk::Sheet>(read);

  bulk::PlanSettings settings;
  // The gateway, account and code page go into the plan along with the rows, because the parts and
  // the refusals worked out here hold for that code page, and the run is meant for that account.
  settings.gateway = gateway.BaseAddress();
  settings.corpId = names.CorpID;
  settings.loginName = names.LoginName;
  settings.codePage = gateway.CodePage().Name();
  // "normal" has no line of its own: it leaves the kind that PlanSettings starts with.
  if (options.kind == "long") settings.kind = compose::TextKind::Long;
  if (options.kind == "push") settings.kind = compose::TextKind::Push;
  settings.subNumber = compose::TrimControlText(options.subNumber);
  settings.batch = options.batch;
  settings.allowSubstitution = options.allowSubstitution;
  // Rows that cannot be sent do not make this fail; they stay in the plan with their problem set.
  // A SheetFailure is for the sheet or the choice of columns and text as a whole.
  auto planned = bulk::PlanSheet(sheet, choice, options.file, bulk::Sha256Hex(bytes), settings,
                                 gateway.CodePage());
  if (auto* failure = std::get_if<bulk::SheetFailure>(&planned)) {
    throw UsageError(failure->message);
  }
  const bulk::Plan& plan = std::get<bulk::Plan>(planned);
  // The default name is added to the full input name: customers.csv gives customers.csv.plan.json,
  // in the same directory.
  const std::string output = options.output.empty() ? options.file + ".plan.json" : options.output;
  // An empty string means the file was written. The summary comes after this, so a plan is not
  // announced that is not on disk.
  if (const std::string why = bulk::WritePlanFile(output, plan); !why.empty()) {
    throw LocalFileError(why);
  }
  const bulk::PlanTotals totals = bulk::Totals(plan);
  const std::string id = bulk::PlanId(plan);

  // The refused rows by their reason, the first few of each.
  std::map<bulk::RowProblem, std::vector<const bulk::PlannedRow*>> refused;
  // Keeps pointers into plan.rows, which is not changed afterwards. A group holds samples only, at
  // most kFirstRows; the full counts come from the totals. The map puts the groups in the order of
  // the enum's values.
  for (const bulk::PlannedRow& r : plan.rows) {
    if (r.problem == bulk::RowProblem::None) continue;
    auto& group = refused[r.problem];
    if (group.size() < kFirstRows) group.push_back(&r);
  }
  const auto forcing = ByRows(totals.forcing);

  if (session.Options().json) {
    Json refusedJson = Json::array();
    for (const auto& [problem, first] : refused) {
      Json rows = Json::array();
      for (const bulk::PlannedRow* r : first) {
        rows.push_back(
            {{"row", r->row}, {"number", JsonText(r->number)}, {"detail", JsonText(r->detail)}});
      }
      // "rows" is the full count for the reason and "first" only the samples: with 12 rows refused
      // for one reason, it reads 12 beside a list of 5.
      refusedJson.push_back({{"reason", std::string(bulk::ProblemName(problem))},
                             {"rows", totals.refused.at(problem)},
                             {"first", std::move(rows)}});
    }
    Json forcingJson = Json::array();
    for (const auto& [character, rows] : forcing) {
      forcingJson.push_back(
          {{"char", character}, {"codepoint", HexOfCodePoint(character)}, {"rows", rows}});
    }
    std::size_t refusedRows = 0;
    for (const auto& [problem, n] : totals.refused) refusedRows += n;
    Json j = {{"command", "bulk plan"},
              {"file", options.file},
              {"encoding", sheet.encoding},
              {"number_column", plan.input.numberColumn},
              {"text_source", plan.input.textSource},
              {"text", plan.input.text},
              {"rows", totals.rows},
              {"planned", totals.planned},
              {"messages", totals.messages},
              {"parts", totals.parts},
              {"ucs2_rows", totals.ucs2Rows},
              {"forces_ucs2", std::move(forcingJson)},
              {"refused_rows", refusedRows},
              {"refused", std::move(refusedJson)},
              {"plan", output},
              {"plan_id", id},
              {"exit_code", kExitOk}};
    // Printed directly and not through Conclude, as planning makes no exchange and has no trace to
    // write. Refused rows do not change the exit code: a plan that was written is a success, and
    // callers read refused_rows.
    PrintJson(j);
    return kExitOk;
  }

  std::ostringstream out;
  // For a template only its presence is named, since its text may be long; for a text column,
  // input.text is the column's name and is shown.
  out << options.file << ": read as " << sheet.encoding << "; numbers from \""
      << plan.input.numberColumn << "\", the text from "
      << (plan.input.textSource == "template" ? "the template" : "\"" + plan.input.text + "\"")
      << "\n";
  out << Column("rows", totals.rows) << "\n";
  out << Column("to send", totals.planned) << "  in "
      << Plural(totals.messages, "message", "messages") << "\n";
  out << Column("parts", totals.parts) << "  what the gateway charges\n";
  out << Column("UCS-2", totals.ucs2Rows) << "  rows";
  if (!forcing.empty()) {
    out << ", made so by";
    // Stops at the list's end or at kForcingShown, whichever comes first. With 13 such characters
    // the 10 that touch the most rows are named, then "and 3 more".
    for (std::size_t i = 0; i < forcing.size() && i < kForcingShown; ++i) {
      out << (i ? ", " : " ") << forcing[i].first << " " << HexOfCodePoint(forcing[i].first) << " ("
          << Plural(forcing[i].second, "row", "rows") << ")";
    }
    if (forcing.size() > kForcingShown) out << " and " << forcing.size() - kForcingShown << " more";
  }
  out << "\n";
  std::size_t refusedRows = 0;
  for (const auto& [problem, n] : totals.refused) refusedRows += n;
  out << Column("refused", refusedRows) << "  rows\n";
  for (const auto& [problem, first] : refused) {
    out << "  " << bulk::ProblemName(problem) << ": " << totals.refused.at(problem) << "\n";
    for (const bulk::PlannedRow* r : first) {
      out << "    row " << r->row << ": " << Visible(r->detail) << "\n";
    }
    // Tells how many rows the samples leave out: 12 refused with 5 shown gives "and 7 more".
    // Nothing is added when the samples are the whole group.
    if (totals.refused.at(problem) > first.size()) {
      out << "    and " << totals.refused.at(problem) - first.size() << " more\n";
    }
  }
  // Twelve characters of the id are enough for a person to tell plans apart; the JSON document
  // carries it whole.
  out << "plan " << output << " (id " << id.substr(0, 12) << ")\n";
  out << "send it with: morvix bulk run " << output << "\n";
  std::cout << out.str() << std::flush;
  return kExitOk;
}

// ---- run ------------------------------------------------------------------------

std::string Seconds(std::chrono::steady_clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

// Turns the run's counters into a bar and a line of figures. The fraction goes by parts, not rows,
// since a long text takes several parts. With 30 of 120 parts done in 10 s the bar stands at 0.25,
// the rate is 3.0 parts/s and the 90 parts left give "30 s left".
void DrawRunProgress(ProgressBar& bar, const bulk::RunProgress& p) {
  const double seconds = std::chrono::duration<double>(p.elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(p.partsDone) / seconds : 0;
  // With no parts to send the bar is full at once, and there is no division by zero.
  const double fraction =
      p.partsToSend > 0 ? static_cast<double>(p.partsDone) / static_cast<double>(p.partsToSend) : 1;
  char figures[160];
  const std::size_t left = p.partsToSend - p.partsDone;
  // The time left needs a rate to divide by and something left to send. Before the first part is
  // done, and after the last, the shorter line is shown.
  if (rate > 0 && left > 0) {
    std::snprintf(figures, sizeof figures, "%zu/%zu rows  %zu/%zu parts  %.1f parts/s  %.0f s left",
                  p.rowsDone, p.rowsToSend, p.partsDone, p.partsToSend, rate,
                  std::ceil(static_cast<double>(left) / rate));
  } else {
    std::snprintf(figures, sizeof figures, "%zu/%zu rows  %zu/%zu parts  %.1f parts/s", p.rowsDone,
                  p.rowsToSend, p.partsDone, p.partsToSend, rate);
  }
  // The last argument turns true once every row to send is done, so the end is judged by rows
  // while the fraction goes by parts.
  bar.Show(fraction, figures, p.rowsDone >= p.rowsToSend);
}

// The exit code of a run. An ending that stopped the run early decides alone; the rows' outcomes
// count only for a run that finished. Conclude may still replace the result, as on Ctrl+C.
int ExitForRun(const bulk::RunResult& result) {
  using Ending = bulk::RunResult::Ending;
  switch (result.ending) {
    case Ending::NotStarted:
      return kExitUsage;
    case Ending::Failed:
      return kExitLocalFile;
    case Ending::Cancelled:
      return kExitInterrupted;
    case Ending::Transport:
      return kExitTransport;
    case Ending::AccountRefused:
    case Ending::Throttled:
      return kExitRefused;
    case Ending::Finished:
      break;
  }
  // Refused comes before uncertain: a finished run with 2 rows refused and 1 uncertain exits with
  // the code for a refusal. The uncertain row is still told in the messages and the document.
  if (result.rows.refused > 0) return kExitRefused;
  if (result.rows.uncertain > 0) return kExitTransport;
  return kExitOk;
}

// Locks the plan, checks the journal, then gets the account, in that order, so that a plan in use
// or a journal that is off is told before a password is asked for. After the run it builds the
// JSON document in either mode, prints the text summary unless --json is given, and leaves the end
// to Conclude.
int RunBulkRun(Session& session, const RunOptions& options) {
  auto locked = bulk::LockPlanFile(options.plan);
  if (auto* refusal = std::get_if<bulk::PlanRefusal>(&locked)) {
    // A file that could not be read is a local file error; every other refusal is bad usage, and
    // the two exit with different codes.
    if (refusal->kind == bulk::PlanRefusal::Kind::Unreadable)
      throw LocalFileError(refusal->message);
    throw UsageError(refusal->message);
  }
  // Refers into the variant above, which must live until the run is over: it is what holds the
  // locked plan.
  const bulk::LockedPlan& held = std::get<bulk::LockedPlan>(locked);
  journal::Journal& journal = BulkJournal(session, "bulk run");
  const UntTavrel::Gateway& gateway = session.Gateway();
  const AccountWithPassword account = session.Account();

  bulk::RunJob job;
  job.hooks = session.Hooks();
  job.journal = &journal;
  job.planId = held.id;
  job.rate = options.rate;
  job.concurrency = options.concurrency;
  job.retries = options.retries;
  job.resendUncertain = options.resendUncertain;
  job.again = options.again;
  // The bar redraws its line, so it is used only when stderr is a terminal, and not with
  // --verbose, whose own output would be mixed up with it. Without it job.progress stays unset.
  const bool bar = StderrIsTerminal() && !session.Options().verbose;
  if (bar) {
    session.Progress().Start("sending");
    job.progress = [&session](const bulk::RunProgress& p) {
      DrawRunProgress(session.Progress(), p);
    };
  }
  // Blocks until the run ends. The way it ended is in the result, so a stop halfway still comes
  // back with the figures for what was sent.
  const bulk::RunResult result = bulk::RunPlan(gateway, account, held.plan, job);
  session.Progress().End();
  const int exitCode = ExitForRun(result);
  // A run that never started has no figures to show, so its message is thrown as bad usage before
  // the document is built. The progress line has been ended by then and does not run into the
  // message.
  if (result.ending == bulk::RunResult::Ending::NotStarted) throw UsageError(result.message);

  std::vector<std::string> uncertainIn;
  // Journal numbers are written with a J in front, as the status command's JSON has them: 17
  // becomes J17.
  for (std::int64_t id : result.uncertainIn) uncertainIn.push_back("J" + std::to_string(id));
  const bulk::RowCounts& rows = result.rows;
  Json j = {
      {"command", "bulk run"},
      {"plan", options.plan},
      {"plan_id", held.id},
      {"ending", std::string(bulk::EndingName(result.ending))},
      {"message", JsonText(result.message)},
      {"rows",
       {{"planned", rows.planned},
        {"sending", rows.sending},
        {"accepted", rows.accepted},
        {"refused", rows.refused},
        {"uncertain", rows.uncertain},
        {"skipped", rows.skipped}}},
      {"uncertain_rows", result.uncertainRows},
      {"uncertain_in", uncertainIn},
      {"submits", result.submits},
      {"rows_sent", result.rowsSent},
      {"parts_sent", result.partsSent},
      {"retried", result.retried},
      {"skipped_elsewhere", result.skippedElsewhere},
      {"settled", result.settled},
      {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count()},
      {"gateway", gateway.BaseAddress()}};
  // Only the summary is left out under --json, where Conclude prints the document. The messages
  // further down are given in both modes.
  if (!session.Options().json) {
    std::ostringstream out;
    out << options.plan << ": " << bulk::EndingName(result.ending) << "\n";
    out << Column("accepted", rows.accepted) << "\n";
    out << Column("refused", rows.refused) << "\n";
    out << Column("uncertain", rows.uncertain) << "\n";
    out << Column("skipped", rows.skipped) << "\n";
    out << Column("planned", rows.planned) << "  not sent yet\n";
    const double seconds = std::chrono::duration<double>(result.elapsed).count();
    char rate[64] = "";
    // The figure is left empty when nothing was submitted or no time passed, which also avoids
    // dividing by zero. 40 submits in 8 s add ", 5.0 submits/s".
    if (seconds > 0 && result.submits > 0) {
      std::snprintf(rate, sizeof rate, ", %.1f submits/s",
                    static_cast<double>(result.submits) / seconds);
    }
    out << "this run: " << Plural(result.rowsSent, "row", "rows") << " ("
        << Plural(result.partsSent, "part", "parts") << ") in "
        << Plural(result.submits, "submit", "submits") << ", " << result.retried << " retried, "
        << Seconds(result.elapsed) << rate << "\n";
    std::cout << out.str() << std::flush;
  }
  if (result.skippedElsewhere > 0) {
    Complain(Plural(result.skippedElsewhere, "row was", "rows were") +
             " skipped: accepted under another plan of the same input (--again sends them)");
  }
  // Ctrl+C with rows left: the line below says what to do, exactly.
  const bool interruptedWithRowsLeft =
      result.ending == bulk::RunResult::Ending::Cancelled && rows.planned > 0;
  // A finished run needs no reason. Ctrl+C with no rows left still gets its message here, because
  // the line about unsent rows will not be printed then.
  if (result.ending != bulk::RunResult::Ending::Finished && !interruptedWithRowsLeft) {
    Complain(result.message);
  }
  if (rows.uncertain > 0) {
    // Joins the journal numbers as "J3, J7" for the hint. When there are none, the hint names the
    // bulk status command alone.
    std::string where;
    for (const std::string& id : uncertainIn) where += (where.empty() ? "" : ", ") + id;
    Complain(Plural(rows.uncertain, "row is", "rows are") +
             " uncertain: sent, and no reply came, so the gateway may have them. Check with "
             "\"morvix bulk status " +
             options.plan + "\"" + (where.empty() ? "" : " and \"morvix status\" (" + where + ")") +
             "; --resend-uncertain sends them again");
  }
  // Given for any early stop that leaves rows planned, not for Ctrl+C only; the word "interrupted"
  // is put in front just for that case. The same command sends the rest, as the journal knows the
  // rows that went.
  if (rows.planned > 0 && result.ending != bulk::RunResult::Ending::Finished) {
    Complain(std::string(interruptedWithRowsLeft ? "interrupted: " : "") +
             Plural(rows.planned, "row is", "rows are") + " not sent yet: run \"morvix bulk run " +
             options.plan + "\" again to send them");
  }
  // The code worked out from the rows is passed on, not returned as it is: Conclude can change it
  // for an interrupt or for a trace that could not be written.
  return Conclude(session, j, exitCode);
}

// ---- status ---------------------------------------------------------------------

// The input file of a plan: as it was given, else beside the plan.
std::string InputOf(const bulk::Plan& plan, const std::string& planFile) {
  namespace fs = std::filesystem;
  // The plan keeps the path as it was typed, and a relative one is first tried from the current
  // directory. If data/customers.csv is not found there and the plan is /tmp/out/p.json,
  // /tmp/out/customers.csv is tried next. When neither exists the typed path is given back, so
  // that an error names the path the user knows.
  const fs::path given = plan.input.file;
  std::error_code ignored;
  // The error code overload keeps a directory that cannot be searched from throwing; such a path
  // counts as not found. An absolute path is taken without a look, since it does not depend on the
  // current directory.
  if (given.is_absolute() || fs::exists(given, ignored)) return given.string();
  const fs::path beside = fs::path(planFile).parent_path() / given.filename();
  return fs::exists(beside, ignored) ? beside.string() : given.string();
}

// Writes the whole text to a file or throws a LocalFileError with the system's reason. The file is
// emptied first and written in place, so a failure partway leaves the part already written.
void WritePrivate(const std::string& path, const std::string& bytes) {
  // The mode is given with the creation, so a new file holding numbers and texts is not open to
  // others even for a moment before a chmod.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw LocalFileError("cannot write \"" + path + "\": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked: of 10000 it may take 4096, and the next round then
    // starts at 4096 with 5904 left. An interrupted call has written nothing and is made again
    // from the same place.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The reason is saved before the close, which may set errno itself.
      const std::string why = std::strerror(errno);
      ::close(fd);
      throw LocalFileError("cannot write \"" + path + "\": " + why);
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so the text counts as written only
  // after this succeeds.
  if (::close(fd) != 0)
    throw LocalFileError("cannot write \"" + path + "\": " + std::strerror(errno));
}

// The delivery cell of the text table: the state's name, then the gateway's status word when there
// is one. It is empty for a row with no delivery known, where the JSON has null.
std::string DeliveryText(const bulk::RowStatus& s) {
  if (!s.delivery) return "";
  std::string text(journal::StateName(*s.delivery));
  if (!s.statusWord.empty()) text += " " + s.statusWord;
  return text;
}

// Joins the plan's rows with what the journal holds under the plan's id, and shows them as CSV,
// JSON or a table. It makes no exchange and asks for no password. The plan is read here without
// taking the lock, so the state can be looked at while a run is under way.
int RunBulkStatus(Session& session, const StatusOptions& options) {
  const std::string text = ReadInput(options.plan, session.Interruption());
  auto read = bulk::ReadPlanFile(text);
  if (auto* failure = std::get_if<bulk::ReadPlanFailure>(&read)) {
    throw UsageError(options.plan + ": " + failure->message);
  }
  const bulk::Plan& plan = std::get<bulk::Plan>(read);
  // The id is worked out from the plan's content and is the key to its rows in the journal.
  const std::string id = bulk::PlanId(plan);
  journal::Journal& journal = BulkJournal(session, "bulk status");
  const auto views = journal.PlanRows(id);
  if (!views) throw LocalFileError(views.error());
  const std::vector<bulk::RowStatus> rows = bulk::StatusOf(plan, *views);

  // Tested before --json, so --format csv gives the CSV even when both are asked for.
  if (options.format == "csv") {
    const std::string input = options.input.empty() ? InputOf(plan, options.plan) : options.input;
    const std::string bytes = ReadInput(input, session.Interruption());
    // Takes the input's bytes as well as the plan, since the CSV is the input's own rows with
    // columns added; an input that does not match the plan is refused, and the message names the
    // input file.
    auto csv = bulk::StatusCsv(plan, rows, bytes, options.excel);
    if (auto* failure = std::get_if<bulk::StatusCsvFailure>(&csv)) {
      throw UsageError(input + ": " + failure->message);
    }
    if (options.output.empty()) {
      std::cout << std::get<std::string>(csv) << std::flush;
    } else {
      WritePrivate(options.output, std::get<std::string>(csv));
    }
    return kExitOk;
  }

  const bulk::RowCounts counts = bulk::CountStatus(rows);
  std::size_t delivered = 0, failed = 0, pending = 0;
  for (const bulk::RowStatus& s : rows) {
    // Only accepted rows with a known delivery are counted, and whatever is neither delivered nor
    // pending counts as failed. The three need not add up to the accepted rows: of 10 accepted, 6
    // delivered, 1 failed and 2 pending leave 1 with no delivery known.
    if (!s.delivery || s.state != PlanRowState::Accepted) continue;
    if (*s.delivery == journal::RecipientState::Delivered) {
      ++delivered;
    } else if (*s.delivery == journal::RecipientState::Pending) {
      ++pending;
    } else {
      ++failed;
    }
  }

  if (session.Options().json) {
    Json list = Json::array();
    for (const bulk::RowStatus& s : rows) {
      // An absent journal number or delivery becomes null, not an empty string, so a reader can
      // tell "none yet" from a value.
      Json row = {
          {"row", s.row},
          {"number", JsonText(s.number)},
          {"state", std::string(journal::PlanRowStateName(s.state))},
          {"message_id", JsonText(s.messageId)},
          {"journal_id", s.submission ? Json("J" + std::to_string(*s.submission)) : Json()},
          {"delivery", s.delivery ? Json(std::string(journal::StateName(*s.delivery))) : Json()},
          {"status_word", JsonText(s.statusWord)},
          {"detail", JsonText(s.detail)}};
      list.push_back(std::move(row));
    }
    // "run" is false when the journal has no row for this plan, which tells a plan never started
    // from one whose rows are all still unsent.
    Json j = {{"command", "bulk status"},
              {"plan", options.plan},
              {"plan_id", id},
              {"run", !views->empty()},
              {"counts",
               {{"planned", counts.planned},
                {"sending", counts.sending},
                {"accepted", counts.accepted},
                {"refused", counts.refused},
                {"uncertain", counts.uncertain},
                {"skipped", counts.skipped}}},
              {"delivery", {{"delivered", delivered}, {"failed", failed}, {"pending", pending}}},
              {"rows", std::move(list)},
              {"exit_code", kExitOk}};
    PrintJson(j);
    return kExitOk;
  }
  std::ostringstream out;
  out << options.plan << (views->empty() ? ": not run yet\n" : "\n");
  out << "row\tnumber\tstate\tmessage id\tdelivery\tdetail\n";
  for (const bulk::RowStatus& s : rows) {
    out << s.row << "\t" << Visible(s.number) << "\t" << journal::PlanRowStateName(s.state) << "\t"
        << Visible(s.messageId) << "\t" << DeliveryText(s) << "\t" << Visible(s.detail) << "\n";
  }
  out << Plural(rows.size(), "row", "rows") << ": " << counts.accepted << " accepted (" << delivered
      << " delivered, " << failed << " failed, " << pending << " pending), " << counts.refused
      << " refused, " << counts.uncertain << " uncertain, " << counts.skipped << " skipped, ";
  // A row sending may have gone: it is not counted as not sent.
  if (counts.sending > 0) out << counts.sending << " sending, ";
  out << counts.planned << " not sent\n";
  // The journal alone cannot tell a run still going from one that was cut off, so the note names
  // both and says what a new run does with such rows.
  if (counts.sending > 0) {
    out << "the rows sending went, or were about to, when this was read: a run is under way, or "
           "one ended before their replies came; a run started again marks them uncertain and "
           "does not send them again\n";
  }
  std::cout << out.str() << std::flush;
  return kExitOk;
}

}  // namespace

// Declares the three subcommands and ties each to its function. The values are filled in while the
// command line is parsed, after this function has returned, so the option structs are shared
// pointers that the callbacks hold by value. The program is held by reference and must outlive the
// app.
void RegisterBulk(CLI::App& app, Program& program) {
  auto* bulkCommand =
      app.add_subcommand("bulk", "A spreadsheet's rows as messages: plan, run, status");
  // Exactly one subcommand must be given; a bare "morvix bulk" is a usage error.
  bulkCommand->require_subcommand(1);
  bulkCommand->footer(R"(
Example:
  morvix bulk plan customers.csv --template '{name}您好，您的订单{order}今天发货'
  morvix bulk run customers.csv.plan.json --rate 20
  morvix bulk status customers.csv.plan.json --format csv -o outcome.csv)");

  auto plan = std::make_shared<PlanOptions>();
  auto* planCommand = bulkCommand->add_subcommand(
      "plan", "Check and price every row; write the plan; send nothing");
  planCommand->add_option("file", plan->file, "The CSV or TSV file, a header first")
      ->required()
      ->type_name("FILE");
  planCommand->add_option("-o,--output", plan->output, "The plan file (default FILE.plan.json)")
      ->type_name("PLAN");
  planCommand->add_option("--to-column", plan->toColumn, "The number column (default: mobile...)")
      ->type_name("NAME");
  planCommand->add_option("--template", plan->templateText, "The text, {column} filled per row")
      ->type_name("TEXT");
  planCommand->add_option("--template-file", plan->templateFile, "The template from a UTF-8 file")
      ->type_name("FILE");
  planCommand->add_option("--text-column", plan->textColumn, "Each row's text from this column")
      ->type_name("NAME");
  planCommand->add_option("--delimiter", plan->delimiter, "Cell separator (default by extension)")
      ->type_name("CHAR|tab");
  planCommand
      ->add_option("--encoding", plan->encoding, "UTF-8, UTF-16LE, UTF-16BE or GB18030 (found)")
      ->type_name("NAME");
  planCommand->add_option("--skip-file", plan->skipFile, "Numbers not to send to, one a line")
      ->type_name("FILE");
  planCommand->add_flag("--allow-substitution", plan->allowSubstitution,
                        "Send texts whose characters the code page turns into ?");
  // The set behind this check must match the words RunBulkPlan compares with: a word added only
  // here would be planned as a normal message without a complaint.
  planCommand->add_option("--kind", plan->kind, "normal, long or push (default normal)")
      ->check(CLI::IsMember({"normal", "long", "push"}))
      ->option_text("KIND");
  planCommand->add_option("--sub-number", plan->subNumber, "Sub-number sent from")->type_name("N");
  // Both ends are allowed. The lower one keeps a batch from being 0, which would hold no recipient
  // at all.
  planCommand->add_option("--batch", plan->batch, "Recipients of one text per submit (100)")
      ->check(CLI::Range(1, 10000))
      ->option_text("N");
  planCommand->footer(R"(
Rows are numbered as a spreadsheet shows them (the header is row 1). Rows
refused: a bad number (1.38E+10 and 13800138000.0 too), an empty text, the
same number and text again, a number of --skip-file, characters the code
page cannot carry. The plan holds the gateway, the account, every row and
the input's SHA-256; it is written mode 600.

Example:
  morvix bulk plan customers.csv --to-column 手机号 \
      --template '{name}您好，您的订单{order}今天发货' --skip-file unsubscribed.txt)");
  // The refusal of --emit comes before the session is started, so it fails without any of the
  // session's work. The exit code is left with the program, as a parser callback returns nothing.
  planCommand->callback([&program, plan] {
    RefuseEmit(program, "bulk plan");
    program.SetExitCode(RunBulkPlan(program.StartSession(), *plan));
  });

  auto run = std::make_shared<RunOptions>();
  auto* runCommand =
      bulkCommand->add_subcommand("run", "Send what a plan holds; safe to run again");
  runCommand->add_option("plan", run->plan, "The plan file")->required()->type_name("PLAN");
  runCommand->add_option("--rate", run->rate, "Parts a second at most (no limit)")
      ->check(CLI::PositiveNumber)
      ->option_text("PARTS/S");
  runCommand->add_option("--concurrency", run->concurrency, "Exchanges at once, 1 to 8 (1)")
      ->check(CLI::Range(1, 8))
      ->option_text("N");
  // 0 is allowed and means that a failed submit is not tried again.
  runCommand->add_option("--retries", run->retries, "Tries again of a submit that sent nothing (3)")
      ->check(CLI::Range(0, 100))
      ->option_text("N");
  runCommand->add_flag("--resend-uncertain", run->resendUncertain,
                       "Send again rows sent with no reply");
  runCommand->add_flag("--again", run->again,
                       "Send rows accepted under another plan of the same input");
  runCommand->footer(R"(
Every row's state is kept in the journal: a run started again after Ctrl+C,
a crash, a kill or a reboot sends only rows never sent. Exit 0 when every
row sent was accepted, 1 when some were refused (or the gateway refused the
account), 2 for a plan that was edited, is being run, or is another
account's, 3 when stopped by the transport or rows are uncertain, 130 when
interrupted (run it again to resume).

Example:
  morvix bulk run customers.csv.plan.json --rate 20 --concurrency 4)");
  // Holds its own share of the options, like the plan command's callback, and runs only when this
  // subcommand was the one given.
  runCommand->callback([&program, run] {
    RefuseEmit(program, "bulk run");
    program.SetExitCode(RunBulkRun(program.StartSession(), *run));
  });

  auto status = std::make_shared<StatusOptions>();
  auto* statusCommand =
      bulkCommand->add_subcommand("status", "Each row's state and delivery; or the input as CSV");
  statusCommand->add_option("plan", status->plan, "The plan file")->required()->type_name("PLAN");
  // With only these two words possible, RunBulkStatus tests for csv and takes anything else as
  // text.
  statusCommand->add_option("--format", status->format, "text or csv (default text)")
      ->check(CLI::IsMember({"text", "csv"}))
      ->option_text("FORMAT");
  statusCommand->add_option("--input", status->input, "The input for csv (default the plan's)")
      ->type_name("FILE");
  statusCommand->add_option("-o,--output", status->output, "Write the csv here (mode 600)")
      ->type_name("FILE");
  statusCommand->add_flag("--excel", status->excel,
                          "For a spreadsheet: a byte-order mark, formulas defused");
  statusCommand->footer(R"(
Delivery comes from the reports in the journal: fetch them with morvix report.
The csv is the input's rows with state, message_id, delivery, status_word
and detail appended; refused when the input changed since the plan.

Example:
  morvix bulk status customers.csv.plan.json --format csv --excel -o outcome.csv)");
  // --emit is refused here too, although status only reads: there is no exchange that a printed
  // program could make.
  statusCommand->callback([&program, status] {
    RefuseEmit(program, "bulk status");
    program.SetExitCode(RunBulkStatus(program.StartSession(), *status));
  });
}

}  // namespace cli
