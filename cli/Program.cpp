/*
 * Registers the options that all subcommands share, runs the parse, and turns its outcome into the
 * process's exit code. RegisterProgram binds each common option to a field of the Program's
 * CommonOptions, so parsing fills them in place. Run then parses, which calls the chosen
 * subcommand's callback; the callback gets its session from StartSession and leaves its result
 * with SetExitCode, which Run returns when nothing was thrown. RegisterProgram has to come before
 * Run, because Run looks up --json by name after a failure.
 */
#include "Program.h"

#include <iostream>

#include "Codegen.h"
#include "Output.h"
#include "UsageErrors.h"

namespace cli {

namespace {

// Help text written out by hand: a change to one of the kExit constants has to be repeated here.
constexpr char kExitCodes[] = R"(Exit codes:
  0  the gateway replied with a 1xx code (100 success, 101 nothing new)
  1  any other reply, or a submit refused for some of its recipients
  2  bad usage or input refused before sending
  3  transport failure, or an HTTP status outside 2xx
  4  a local file could not be read, the --trace-json or --trace-har file
     not written, or the journal not opened or written
  5  report --wait: the time-out came with a recipient still pending
  130  interrupted (Ctrl+C); a submit already sent may have been accepted)";

// Starts with a line break on purpose: with the "\n" that RegisterProgram puts before it, a blank
// line separates it from the exit codes.
constexpr char kMainFooter[] = R"(
Example:
  export MORVIX_GATEWAY=http://127.0.0.1:8765
  export MORVIX_CORP=1001 MORVIX_LOGIN=demo MORVIX_PASSWORD=demo123
  morvix send --to 13800138000 --text 'Hello'
  morvix --emit python send --to 13800138000 --text 'Hello' > send.py

The password never comes from an argument: --password-file, MORVIX_PASSWORD,
or a prompt on the terminal. Each command has its own help: morvix send --help
)";

}  // namespace

Program::Program() = default;
// Members are destroyed in reverse order of declaration, so session_ goes before the interrupt_ it
// was made with.
Program::~Program() = default;

// Later calls return the same session, and common_ is handed over as it stands at the first call,
// so a call before the options are stored would pass on the defaults.
Session& Program::StartSession() {
  if (!session_) {
    interrupt_ = std::make_unique<Interrupt>();
    session_ = std::make_unique<Session>(common_, *interrupt_);
  }
  return *session_;
}

// The options write through references into program, so program must outlive the parse.
void RegisterProgram(CLI::App& app, Program& program) {
  app.description("morvix: send and fetch messages through the SMS/MMS gateway");
  app.name("morvix");
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", std::string("morvix ") + MORVIX_VERSION);
  app.require_subcommand(1);
  // An option the subcommand does not know is tried on the main app, so "morvix send --json" works
  // as well as "morvix --json send". Subcommands take this setting over when they are created, so
  // it has to be set before they are added.
  app.fallthrough();
  app.footer(std::string(kExitCodes) + "\n" + kMainFooter);

  CommonOptions& common = program.Common();
  // option_text: the help shows the value's name only; the environment
  // variable and the range are in the description.
  app.add_option("--gateway", common.gateway, "Gateway address; MORVIX_GATEWAY")
      ->envname("MORVIX_GATEWAY")
      ->option_text("URL");
  app.add_option("--corp", common.corp, "Account's CorpID; MORVIX_CORP")
      ->envname("MORVIX_CORP")
      ->option_text("ID");
  app.add_option("--login", common.login, "Login name; MORVIX_LOGIN")
      ->envname("MORVIX_LOGIN")
      ->option_text("NAME");
  // Not bound with envname, since MORVIX_PASSWORD holds the password itself and not a file's name.
  // ReadPassword looks at the file first, so the option wins when both are given.
  app.add_option("--password-file", common.passwordFile,
                 "Password file (mode 600), else MORVIX_PASSWORD")
      ->option_text("FILE");
  app.add_option("--code-page", common.codePage, "Gateway's code page (default CP936)")
      ->type_name("NAME");
  app.add_option("--connect-timeout", common.connectTimeout, "Seconds to connect (15)")
      ->check(CLI::PositiveNumber)
      ->option_text("S");
  app.add_option("--stall-timeout", common.stallTimeout, "Seconds with no byte moving (30)")
      ->check(CLI::PositiveNumber)
      ->option_text("S");
  // Unlike the two time-outs above, 0 passes the check here.
  app.add_option("--max-time", common.maxTime, "Seconds for a whole transfer (no limit)")
      ->check(CLI::NonNegativeNumber)
      ->option_text("S");
  app.add_option("--cacert", common.cacert, "CA file to verify the gateway with")
      ->type_name("FILE");
  app.add_flag("--insecure", common.insecure, "Do not verify the gateway's TLS certificate");
  app.add_option("--proxy", common.proxy, "Proxy to use, or none (default: environment)")
      ->type_name("URL|none");
  app.add_flag("--json", common.json, "One JSON object on stdout");
  app.add_flag("-v,--verbose", common.verbose, "The wire trace on stderr");
  app.add_option("--trace-json", common.traceJson, "Write the wire trace as JSON")
      ->type_name("FILE");
  app.add_option("--trace-har", common.traceHar,
                 "Write the wire trace as HAR 1.2, for a browser's developer tools")
      ->type_name("FILE");
  app.add_flag("--curl", common.curl,
               "What was sent as curl commands on stderr (runnable: --emit shell)");
  // The accepted values come from codegen's table, but the list in the help text below is typed by
  // hand and has to follow it.
  std::vector<std::string> languages;
  for (const codegen::Language language : codegen::kLanguages)
    languages.emplace_back(codegen::LanguageName(language));
  app.add_option("--emit", common.emit,
                 "Print the command as a program instead: shell, python, node, java, go, php")
      ->check(CLI::IsMember(languages))
      ->option_text("LANG");
  app.add_option("--journal", common.journal,
                 "The journal's file; MORVIX_JOURNAL=FILE|off (default "
                 "$XDG_DATA_HOME/morvix/journal.sqlite3)")
      ->option_text("FILE");
  app.add_flag("--no-journal", common.noJournal, "Keep nothing in the journal");
}

int Run(CLI::App& app, Program& program, int argc, const char* const* argv) {
  std::string error;
  // Holds for both kinds of bad usage, so their handlers leave it alone; the other handlers
  // replace it.
  int code = kExitUsage;
  bool usage = false;  // a parse error: where the options are listed follows
  try {
    app.parse(argc, argv);
    // Still kExitUsage if the callback returned without calling SetExitCode.
    return program.ExitCode();
  } catch (const CLI::ParseError& e) {
    // --help and --version end the parse with a "success" CLI11 prints.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    error = DescribeParseError(app, e);
    usage = true;
  } catch (const UsageError& e) {
    // Thrown by a callback after the arguments were parsed: exit 2 as for a parse error, but
    // without the "Try" line.
    error = e.what();
  } catch (const LocalFileError& e) {
    error = e.what();
    code = kExitLocalFile;
  } catch (const Interrupted&) {
    error = "interrupted";
    code = kExitInterrupted;
  } catch (const std::exception& e) {
    // Has to stay the last handler: CLI11's ParseError is a std::exception too and would be taken
    // here first. Anything not foreseen above, such as std::bad_alloc, ends with exit 4.
    error = e.what();
    code = kExitLocalFile;
  }
  Complain(error);
  if (usage) std::cerr << "Try '" << HelpHint(app) << "'.\n";
  // The flag is counted as it is read, so it is known even when the parse
  // stopped before the options were stored.
  if (program.Common().json || app.get_option("--json")->count() > 0)
    PrintJson(FailureDocument(CommandOf(app), error, code));
  return code;
}

}  // namespace cli
