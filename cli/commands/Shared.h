// What several subcommands share: the options of recipients, of a text and
// of a multimedia message's parts, and the end of a command that made
// exchanges (the trace written, the JSON document printed).
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "Codegen.h"
#include "Gateway.h"
#include "Input.h"
#include "Jobs.h"
#include "MessageCheck.h"
#include "Output.h"
#include "Preflight.h"
#include "Program.h"
#include "Session.h"

namespace cli {

struct MmsOptions {
  RecipientOptions recipients;
  std::string title;
  int playTime = 5;
  std::string picture;
  std::string sound;
  std::string text;
  std::string subNumber;
  std::uint64_t budget = 0;  // --budget; 0: compose::kDefaultSizeBudget
};

// --to and --to-file.
void AddRecipients(CLI::App* sub, RecipientOptions& r);
// --text, --text-file and "-".
void AddTextSource(CLI::App* sub, TextSource& t);
// --picture, --sound, --title and --play-time; `required`: the first and
// the third must be given.
void AddMmsParts(CLI::App* sub, MmsOptions& m, bool required);

// --budget SIZE ("300KiB"), the size limit of a multimedia message.
void AddBudget(CLI::App* sub, MmsOptions& m, const std::string& description);

// A multimedia pre-flight as JSON fields: parts, total, budget, problems.
void AddPreflightFields(Json& document, const compose::PreflightReport& report);

// What becomes of a normal message of the checked text when it does not fit
// its one part, and what to send instead; "" when it fits.
std::string NormalKindNote(const UntTavrel::TextCheck& check);

// The document's common fields, with the session's time and gateway.
Json SessionDocument(Session& session, const std::string& command, const UntTavrel::Reply& reply);

// The end of a command that made exchanges: the trace written (a failure
// there is told on stderr once the reply is out, and sets exit 4 only when
// the command itself succeeded: its own failure says more about what
// happened to the message), the document printed with its exit code under
// --json. Gives the exit code (130 once Ctrl+C came).
int Conclude(Session& session, Json document, int exitCode);

// --emit LANG: the command printed as a program of its own instead of
// sent. No password is read and nothing is journalled; gives the exit code.
int EmitProgram(Session& session, const codegen::Command& command);

// --emit with a command that makes no exchange: a UsageError (exit 2).
void RefuseEmit(const Program& program, const std::string& command);

// A query (mo, report): its job run with the session's gateway, account,
// hooks and journal (the lines written there before they are shown), its
// result shown, the command concluded; under --emit the query as
// `asProgram`.
template <typename Result>
int RunQuery(Session& session, const std::string& command,
             Result (*fetch)(const UntTavrel::Gateway&, const UntTavrel::Credentials&,
                             const compose::FetchJob&),
             int (*show)(const Result&, Json&, bool), const codegen::Command& asProgram) {
  if (!session.Options().emit.empty()) return EmitProgram(session, asProgram);
  const auto& gateway = session.Gateway();
  compose::FetchJob job;
  job.journal = session.Journal();  // before the password is asked for
  const AccountWithPassword account = session.Account();
  job.hooks = session.Hooks();
  const Result result = fetch(gateway, account, job);
  Json j = SessionDocument(session, command, result.reply);
  const int exitCode = show(result, j, session.Options().json);
  return Conclude(session, j, exitCode);
}

}  // namespace cli
