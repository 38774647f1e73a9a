// What a usage error says. CLI11 stops at whatever it meets first, so an
// unknown command reads "A subcommand is required" and an unknown option's
// value ends up in a positional ("input: N not in {-}"); here the argument
// that nothing took is named instead, with the nearest known name when one
// is a slip of the keys away, and under --json the failure is one object,
// so that a script's JSON reader always gets one.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "Output.h"

namespace cli {

// The names among `known` nearest to `typed`: those at the fewest edits (a
// character added, dropped or changed, or two neighbours swapped), when
// that is at most one edit for every three characters typed (at least
// one). Leading dashes are not counted. Empty when none is that near.
std::vector<std::string> NearestNames(const std::string& typed,
                                      const std::vector<std::string>& known);

// What a parse error of `app` (already thrown by its parse) says: an
// argument that no command took ("unknown command \"sned\"; did you mean
// \"send\"?"), else an option that no option matched ("send: unknown option
// \"--too\"; did you mean \"--to\"?"), else CLI11's own message.
std::string DescribeParseError(const CLI::App& app, const CLI::ParseError& error);

// The subcommand the arguments named ("" when none did).
std::string CommandOf(const CLI::App& app);

// Where its options are listed: "morvix send --help", or "morvix --help".
std::string HelpHint(const CLI::App& app);

// The document --json prints for a command that failed before its own
// could be made: {"command": the command or null, "error", "exit_code"}.
Json FailureDocument(const std::string& command, const std::string& error, int exitCode);

}  // namespace cli
