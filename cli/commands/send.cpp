// morvix send: a text message to one or more recipients.
#include <utility>

#include "Commands.h"
#include "Jobs.h"
#include "ProgramCommands.h"
#include "Results.h"
#include "Shared.h"
#include "Text.h"

namespace cli {

namespace {

struct SendOptions {
  RecipientOptions recipients;
  TextSource text;
  std::string kind = "normal";
  std::string subNumber;
  std::string level;
};

int RunSend(Session& session, const SendOptions& options) {
  const Recipients recipients = ReadRecipients(options.recipients, session.Interruption());
  compose::TextJob job;
  job.message.mobs = JoinNumbers(recipients.numbers);
  job.message.text = ReadText(options.text, session.Interruption());
  job.message.subNumber = options.subNumber;
  job.message.level = options.level;
  if (options.kind == "long") job.message.kind = compose::TextKind::Long;
  if (options.kind == "push") job.message.kind = compose::TextKind::Push;
  if (!session.Options().emit.empty())
    return EmitProgram(session, compose::TextCommand(job.message));
  session.PrepareExchangesWhileTheJournalOpens();
  const auto& gateway = session.Gateway();
  // The journal first: one that cannot be opened stops the command before
  // a password is asked for or anything is sent.
  job.journal = session.Journal();
  if (job.message.kind == compose::TextKind::Normal) {
    // Said before the password is asked for, and the message still goes:
    // the gateway decides.
    // The text as it is submitted (PrepareTextSubmission's Msg), without
    // the rest of the submission: its Mobs field is every number again.
    const std::string note = NormalKindNote(
        UntTavrel::CheckText(compose::PrepareLines(job.message.text), gateway.CodePage()));
    if (!note.empty()) Complain("warning: " + note);
  }
  const AccountWithPassword account = session.Account();
  job.hooks = session.Hooks();

  const compose::SendResult result = compose::SendText(gateway, account, job);
  Json j = SessionDocument(session, "send", result.reply);
  const int exitCode = ShowSend(result, j, session.Options().json);
  // After the command's fields, as the document always had it; only when
  // the document is printed (10,000 numbers made into JSON, and copied, for
  // nothing cost more than reading the gateway's reply).
  if (session.Options().json) j["recipients"] = recipients.numbers;
  return Conclude(session, std::move(j), exitCode);
}

}  // namespace

void RegisterSend(CLI::App& app, Program& program) {
  auto send = std::make_shared<SendOptions>();
  auto* sendCommand = app.add_subcommand("send", "Send a text message");
  AddRecipients(sendCommand, send->recipients);
  AddTextSource(sendCommand, send->text);
  sendCommand->add_option("--kind", send->kind, "normal, long or push (default normal)")
      ->check(CLI::IsMember({"normal", "long", "push"}))
      ->option_text("KIND");
  sendCommand->add_option("--sub-number", send->subNumber, "Sub-number sent from")->type_name("N");
  sendCommand->add_option("--level", send->level, "Priority level")->type_name("N");
  sendCommand->footer(R"(
The text is sent trimmed, line breaks as CR LF: what `morvix check` counts.

Examples:
  morvix send --to 13800138000,13900139000 --text '会议改到三点'
  morvix send --to-file numbers.txt --kind long --text-file notice.txt
  echo 'Build 42 passed' | morvix send --to 13800138000 -)");
  sendCommand->callback(
      [&program, send] { program.SetExitCode(RunSend(program.StartSession(), *send)); });
}

}  // namespace cli
