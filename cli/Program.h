// The program around the subcommands: the CLI11 app's description, version,
// footer and common options; the session a subcommand runs with; and the run
// that parses the arguments (which calls the chosen subcommand's callback)
// and turns every failure into the program's exit code.
//
// Errors inside cli are exceptions (UsageError, LocalFileError,
// Interrupted), caught here, at the one edge.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>

#include "Errors.h"
#include "Interrupt.h"
#include "Session.h"

namespace cli {

class Program {
 public:
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  CommonOptions& Common() { return common_; }
  const CommonOptions& Common() const { return common_; }

  // The session of the subcommand being run, made when first asked for
  // (after the arguments have been read): Ctrl+C is a cancel from then on.
  Session& StartSession();

  // A subcommand's callback gives its exit code here.
  void SetExitCode(int code) { exitCode_ = code; }
  int ExitCode() const { return exitCode_; }

 private:
  CommonOptions common_;
  std::unique_ptr<Interrupt> interrupt_;
  std::unique_ptr<Session> session_;
  int exitCode_ = kExitUsage;
};

// The app's description, version flag, footer and common options.
void RegisterProgram(CLI::App& app, Program& program);

// Parses the arguments and so runs the subcommand's callback; gives its
// exit code, or the one of the failure that ended it (2 bad usage, 4 a local
// file, 130 interrupted).
int Run(CLI::App& app, Program& program, int argc, const char* const* argv);

}  // namespace cli
