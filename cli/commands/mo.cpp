// morvix mo: fetch the incoming messages.
#include "Commands.h"
#include "Jobs.h"
#include "ProgramCommands.h"
#include "Results.h"
#include "Shared.h"

namespace cli {

// Adds the subcommand to the parser. Nothing is fetched until its callback runs, which gives
// RunQuery the fetch, the display and the command for the same query, then stores the exit code in
// program.
void RegisterMo(CLI::App& app, Program& program) {
  auto* moCommand = app.add_subcommand("mo", "Fetch incoming messages");
  moCommand->footer(R"(
One line per message: time, sender, sub-number, text (line breaks as \n).

Example:
  morvix mo --json | jq -r '.records[] | .mobile + ": " + .text')");
  moCommand->callback([&program] {
    program.SetExitCode(RunQuery(program.StartSession(), "mo", compose::FetchIncoming, ShowIncoming,
                                 compose::IncomingCommand()));
  });
}

}  // namespace cli
