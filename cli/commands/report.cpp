// morvix report: fetch the delivery reports.
#include "Commands.h"
#include "Jobs.h"
#include "Results.h"
#include "Shared.h"

namespace cli {

void RegisterReport(CLI::App& app, Program& program) {
  auto* reportCommand = app.add_subcommand("report", "Fetch delivery reports");
  reportCommand->footer(R"(
One line per report: time, message id, recipient, status.

Example:
  morvix report)");
  reportCommand->callback([&program] {
    program.SetExitCode(RunQuery(program.StartSession(), "report", compose::FetchReports,
                                 ShowReports, codegen::Reports{}));
  });
}

}  // namespace cli
