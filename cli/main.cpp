// morvix: the gateway's protocol from a terminal, for scripts, CI jobs and
// integrators. Subcommands with their own --help, the reply on stdout, the
// conversation (-v) on stderr, exit codes a script can act on.
#include <CLI/CLI.hpp>
#include <iostream>

#include "Commands.h"
#include "Errors.h"
#include "Interrupt.h"
#include "Output.h"
#include "Session.h"

namespace {

constexpr char kExitCodes[] = R"(Exit codes:
  0  the gateway replied with a 1xx code (100 success, 101 nothing new)
  1  any other reply, or a submit refused for some of its recipients
  2  bad usage or input refused before sending
  3  transport failure, or an HTTP status outside 2xx
  4  a local file could not be read, or the --trace-json file not written
  130  interrupted (Ctrl+C); a submit already sent may have been accepted)";

constexpr char kMainFooter[] = R"(
Example:
  export MORVIX_GATEWAY=http://127.0.0.1:8765
  export MORVIX_CORP=1001 MORVIX_LOGIN=demo MORVIX_PASSWORD=demo123
  morvix send --to 13800138000 --text 'Hello'

The password never comes from an argument: --password-file, MORVIX_PASSWORD,
or a prompt on the terminal. Each command has its own help: morvix send --help
)";

void AddRecipients(CLI::App* sub, cli::RecipientOptions& r) {
  // One value per --to (it may be repeated), so "-" after it stays the text.
  sub->add_option("--to", r.to, "Recipients, separated by commas or spaces")
      ->allow_extra_args(false)
      ->option_text("NUMBERS");
  sub->add_option("--to-file", r.toFile, "One number a line; # comments; - stdin")
      ->type_name("FILE");
}

void AddTextSource(CLI::App* sub, cli::TextSource& t) {
  sub->add_option("--text", t.text, "The text")->type_name("TEXT");
  sub->add_option("--text-file", t.file, "The text from a UTF-8 file")->type_name("FILE");
  sub->add_option("input", t.input, "- reads the text from standard input")
      ->check(CLI::IsMember({"-"}))
      ->option_text("-");
}

void AddMmsParts(CLI::App* sub, cli::MmsOptions& m, bool required) {
  auto* picture = sub->add_option("--picture", m.picture, "Picture file or http:// address")
                      ->type_name("FILE|URL");
  if (required) picture->required();
  sub->add_option("--sound", m.sound, "Sound file or http:// address")->type_name("FILE|URL");
  auto* title = sub->add_option("--title", m.title, "The message's title")->type_name("TITLE");
  if (required) title->required();
  sub->add_option("--play-time", m.playTime, "Seconds the frame shows (default 5)")
      ->check(CLI::Range(0, 2147483647))
      ->option_text("SECONDS");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"morvix: send and fetch messages through the SMS/MMS gateway", "morvix"};
  app.get_formatter()->column_width(26);
  app.set_version_flag("--version", std::string("morvix ") + MORVIX_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.footer(std::string(kExitCodes) + "\n" + kMainFooter);

  cli::CommonOptions common;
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
  app.add_flag("--curl", common.curl, "Print what was sent as curl commands on stderr");

  cli::SendOptions send;
  auto* sendCommand = app.add_subcommand("send", "Send a text message");
  AddRecipients(sendCommand, send.recipients);
  AddTextSource(sendCommand, send.text);
  sendCommand->add_option("--kind", send.kind, "normal, long or push (default normal)")
      ->check(CLI::IsMember({"normal", "long", "push"}))
      ->option_text("KIND");
  sendCommand->add_option("--sub-number", send.subNumber, "Sub-number sent from")->type_name("N");
  sendCommand->add_option("--level", send.level, "Priority level")->type_name("N");
  sendCommand->footer(R"(
The text is sent trimmed, line breaks as CR LF: what `morvix check` counts.

Examples:
  morvix send --to 13800138000,13900139000 --text '会议改到三点'
  morvix send --to-file numbers.txt --kind long --text-file notice.txt
  echo 'Build 42 passed' | morvix send --to 13800138000 -)");

  cli::MmsOptions mms;
  auto* mmsCommand = app.add_subcommand("mms", "Upload the parts and send a multimedia message");
  AddRecipients(mmsCommand, mms.recipients);
  AddMmsParts(mmsCommand, mms, true);
  mmsCommand->add_option("--text", mms.text, "The frame's text")->type_name("TEXT");
  mmsCommand->add_option("--sub-number", mms.subNumber, "Sub-number sent from")->type_name("N");
  mmsCommand->footer(R"(
Uploads the sound, the picture, the text and the frame description, in that
order, then submits. Working files go to $XDG_CACHE_HOME/morvix/.

Example:
  morvix mms --to 13800138000 --title 'Hello' --picture photo.png \
      --sound http://example.com/ring.mid --text '早上好')");

  auto* moCommand = app.add_subcommand("mo", "Fetch incoming messages");
  moCommand->footer(R"(
One line per message: time, sender, sub-number, text (line breaks as \n).

Example:
  morvix mo --json | jq -r '.records[] | .mobile + ": " + .text')");

  auto* reportCommand = app.add_subcommand("report", "Fetch delivery reports");
  reportCommand->footer(R"(
One line per report: time, message id, recipient, status.

Example:
  morvix report)");

  std::string uploadFile;
  auto* uploadCommand = app.add_subcommand("upload", "Upload one file; print its reference");
  uploadCommand->add_option("file", uploadFile, "The file")->required()->type_name("FILE");
  uploadCommand->footer(R"(
Example:
  ref=$(morvix upload photo.png) && echo "$ref")");

  cli::DigestOptions digest;
  auto* digestCommand =
      app.add_subcommand("digest", "Compute the password digest offline, step by step");
  digestCommand->add_option("--challenge", digest.challenge, "The challenge as text")
      ->type_name("TEXT");
  digestCommand->add_option("--challenge-hex", digest.challengeHex, "The challenge's bytes in hex")
      ->type_name("HEX");
  digestCommand->add_option("--challenge-file", digest.challengeFile, "The challenge's bytes")
      ->type_name("FILE");
  digestCommand->footer(R"(
Uses --corp, --login and the password as the other commands do.

Example:
  MORVIX_PASSWORD=demo123 morvix digest --corp 1001 --login demo \
      --challenge 0123456789abcdef0123456789abcdef)");

  cli::CheckOptions check;
  auto* checkCommand =
      app.add_subcommand("check", "What a message costs and what arrives; sends nothing");
  AddTextSource(checkCommand, check.text);
  checkCommand->add_flag("--mms", check.mms, "Check a multimedia message's parts instead");
  AddMmsParts(checkCommand, check.message, false);
  AddRecipients(checkCommand, check.message.recipients);
  checkCommand->add_option("--budget", check.budget, "Size limit for --mms (default 300KiB)")
      ->transform(CLI::AsSizeValue(false))
      ->option_text("SIZE");
  checkCommand->footer(R"(
Exit 0 when everything arrives as typed, 1 when something will not, 2 on bad
input. --json gives characters, encoding, units, parts, left, part_starts,
code_page, code_page_bytes, not_carried and forces_ucs2.

Examples:
  morvix check --text 'Price: 5€ “special”'
  morvix check --mms --picture photo.png --text '早上好' --budget 100KiB)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : cli::kExitUsage;
  }

  cli::Interrupt interrupt;
  cli::Session session(common, interrupt);
  try {
    if (*sendCommand) return cli::RunSend(session, send);
    if (*mmsCommand) return cli::RunMms(session, mms);
    if (*moCommand) return cli::RunMo(session);
    if (*reportCommand) return cli::RunReport(session);
    if (*uploadCommand) return cli::RunUpload(session, uploadFile);
    if (*digestCommand) return cli::RunDigest(session, digest);
    if (*checkCommand) return cli::RunCheck(session, check);
  } catch (const cli::UsageError& e) {
    cli::Complain(e.what());
    return cli::kExitUsage;
  } catch (const cli::LocalFileError& e) {
    cli::Complain(e.what());
    return cli::kExitLocalFile;
  } catch (const cli::Interrupted&) {
    cli::Complain("interrupted");
    return cli::kExitInterrupted;
  } catch (const std::exception& e) {
    cli::Complain(e.what());
    return cli::kExitLocalFile;
  }
  return cli::kExitUsage;
}
