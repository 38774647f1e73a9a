// morvix status: one message, per recipient and part, from the journal.
#include <iostream>

#include "Commands.h"
#include "JournalOutput.h"
#include "Shared.h"

namespace cli {

namespace {

struct StatusOptions {
  std::string id;
  std::string overdue = "1h";
};

// A message the gateway gave no id: why, and for an uncertain one what to
// look at before sending it again (its reports cannot be tied to it).
std::string WhyNoId(const journal::MessageView& m) {
  if (m.state != journal::SubmissionState::Uncertain &&
      m.state != journal::SubmissionState::NotSent) {
    return "";
  }
  std::string line = "    " + (m.reply.empty() ? std::string("no reply") : m.reply);
  if (m.state == journal::SubmissionState::Uncertain) {
    line +=
        "; the gateway may have accepted it: look for reports to its numbers (morvix "
        "report) before sending it again";
  }
  return line + "\n";
}

int RunStatus(Session& session, const StatusOptions& options) {
  journal::Journal& journal = session.RequireJournal("status");
  const auto overdue = DurationOption("--overdue", options.overdue);
  // A J<n> names an entry of any account: no --corp or --login needed.
  std::optional<journal::Account> account;
  const auto id = ResolveMessage(
      journal, [&] { return *(account = session.JournalAccount()); }, options.id);
  if (!id && !account) {
    throw UsageError("no entry " + options.id +
                     " in the journal (morvix history --all-accounts lists them)");
  }
  if (!id) {
    throw UsageError("no message " + options.id + " in the journal for " + account->corpId + "/" +
                     account->login + " at " + account->gateway + " (morvix history lists them)");
  }
  const journal::MessageView m = ReadMessage(journal, *id, overdue);
  if (session.Options().json) {
    PrintJson({{"command", "status"}, {"message", MessageJson(m)}, {"exit_code", kExitOk}});
  } else {
    std::cout << ForStdout(SummaryLine(m) + "\n" + WhyNoId(m) + PartLines(m)) << std::flush;
  }
  return kExitOk;
}

}  // namespace

void RegisterStatus(CLI::App& app, Program& program) {
  auto options = std::make_shared<StatusOptions>();
  auto* status = app.add_subcommand("status", "One message's state, per recipient and part");
  status->add_option("ID", options->id, "The gateway's message id (the newest such), or J<n>")
      ->required();
  status->add_option("--overdue", options->overdue, "Pending longer than this is overdue (1h)")
      ->option_text("DURATION");
  status->footer(R"(
From the journal alone: nothing is fetched (morvix report fetches, and
morvix report --wait ID fetches until every recipient's state is final).

Examples:
  morvix status 1000123
  morvix status J12 --json)");
  status->callback([&program, options] {
    RefuseEmit(program, "status");
    program.SetExitCode(RunStatus(program.StartSession(), *options));
  });
}

}  // namespace cli
