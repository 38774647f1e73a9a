// morvix: the gateway's protocol from a terminal, for scripts, CI jobs and
// integrators. Subcommands with their own --help, the reply on stdout, the
// conversation (-v) on stderr, exit codes a script can act on.
#include <CLI/CLI.hpp>

#include "Commands.h"
#include "CoreDumps.h"
#include "Output.h"
#include "Program.h"

int main(int argc, char** argv) {
  // First: the password must never reach a core file.
  if (const std::string failure = compose::SwitchOffCoreDumps(); !failure.empty())
    cli::Complain("warning: " + failure);
  CLI::App app;
  cli::Program program;
  cli::RegisterProgram(app, program);
  cli::RegisterCommands(app, program);
  return cli::Run(app, program, argc, argv);
}
