// The subcommands, a file each: each adds its options and its callback to
// the app. main() calls the registrations; the callback of the subcommand
// given runs it with the program's session and sets the exit code.
#pragma once

#include <CLI/CLI.hpp>

#include "Program.h"

namespace cli {

void RegisterSend(CLI::App& app, Program& program);
void RegisterMms(CLI::App& app, Program& program);
void RegisterMo(CLI::App& app, Program& program);
void RegisterReport(CLI::App& app, Program& program);
void RegisterUpload(CLI::App& app, Program& program);
void RegisterDigest(CLI::App& app, Program& program);
void RegisterCheck(CLI::App& app, Program& program);
void RegisterHistory(CLI::App& app, Program& program);
void RegisterStatus(CLI::App& app, Program& program);
void RegisterBulk(CLI::App& app, Program& program);

// All of the above, in the order the help lists them.
void RegisterCommands(CLI::App& app, Program& program);

}  // namespace cli
