/*
 * Holds what the subcommands have in common: groups of options, the preflight fields of the JSON
 * document, and the steps that end a command. The Add functions bind options to the caller's
 * structs by reference, so those must live until parsing is done. SessionDocument starts a
 * command's document and Conclude closes the session, settles the exit code and prints it. With
 * --emit, EmitProgram prints a program's source instead, and RefuseEmit turns the option down.
 */
#include "Shared.h"

#include <iostream>

#include "Errors.h"
#include "Results.h"

namespace cli {

void AddRecipients(CLI::App* sub, RecipientOptions& r) {
  // One value per --to (it may be repeated), so "-" after it stays the text.
  sub->add_option("--to", r.to, "Recipients, separated by commas or spaces")
      ->allow_extra_args(false)
      ->option_text("NUMBERS");
  sub->add_option("--to-file", r.toFile, "One number a line; # comments; - stdin")
      ->type_name("FILE");
}

void AddTextSource(CLI::App* sub, TextSource& t) {
  sub->add_option("--text", t.text, "The text")->type_name("TEXT");
  sub->add_option("--text-file", t.file, "The text from a UTF-8 file")->type_name("FILE");
  sub->add_option("input", t.input, "- reads the text from standard input")
      ->check(CLI::IsMember({"-"}))
      ->option_text("-");
}

// `required` concerns only the picture and the title; the sound and the play time stay optional
// either way.
void AddMmsParts(CLI::App* sub, MmsOptions& m, bool required) {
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

void AddBudget(CLI::App* sub, MmsOptions& m, const std::string& description) {
  // With false, CLI11 reads kb as 1024 bytes, the same as kib: 300kb becomes 307200.
  sub->add_option("--budget", m.budget, description)
      ->transform(CLI::AsSizeValue(false))
      ->option_text("SIZE");
}

void AddPreflightFields(Json& document, const compose::PreflightReport& report) {
  Json parts = Json::array();
  for (const auto& p : report.parts) {
    Json part;
    part["part"] = std::string(compose::StepName(p.kind));
    part["source"] = JsonText(p.source);
    part["web_address"] = p.webAddress;
    // null keeps a size that is not known apart from a size of 0.
    part["size"] = p.size ? Json(*p.size) : Json(nullptr);
    part["content_type"] = p.contentType;
    part["detected_type"] = p.detectedType.empty() ? Json(nullptr) : Json(p.detectedType);
    parts.push_back(part);
  }
  Json problems = Json::array();
  for (const auto& p : report.problems) {
    problems.push_back({{"kind", std::string(compose::ProblemName(p.kind))},
                        {"part", p.part},
                        {"message", JsonText(p.message)}});
  }
  document["parts"] = parts;
  document["total"] = report.total;
  document["budget"] = report.budget;
  document["problems"] = problems;
}

std::string NormalKindNote(const UntTavrel::TextCheck& check) {
  // An empty note means there is nothing to warn about. Otherwise, with Gsm7 and longParts at 2,
  // it names the limit of 160 septets and 2 linked parts; any other encoding gets the limit of 70
  // units.
  if (check.normalFitsOnePart) return "";
  const bool gsm = check.encoding == UntTavrel::HandsetEncoding::Gsm7;
  return std::string("a normal message is sent as one part (at most ") +
         (gsm ? "160 septets" : "70 UTF-16 units") + ") and this text takes " +
         std::to_string(check.longParts) +
         ": what does not fit may be lost; --kind long sends it whole, as " +
         std::to_string(check.longParts) + " linked parts";
}

Json SessionDocument(Session& session, const std::string& command, const UntTavrel::Reply& reply) {
  return Document(command, reply, session.ElapsedMs(), session.Gateway().BaseAddress());
}

int Conclude(Session& session, Json document, int exitCode) {
  // Must come before the document is printed, because a trace that could not be written changes
  // the exit code the document carries: kExitOk becomes kExitLocalFile, while a code that already
  // tells of a failure is kept.
  const std::optional<std::string> traceFailure = session.Finish();
  if (traceFailure && exitCode == kExitOk) exitCode = kExitLocalFile;
  if (session.Options().json) {
    document["exit_code"] = exitCode;
    PrintJson(document);
  }
  if (traceFailure) Complain(*traceFailure);
  // An interrupt decides the returned code, whatever the command or the trace ended with.
  if (session.Interruption().Interrupted()) return kExitInterrupted;
  return exitCode;
}

int EmitProgram(Session& session, const codegen::Command& command) {
  const auto language = codegen::LanguageNamed(session.Options().emit);
  if (!language) throw UsageError("--emit: no language \"" + session.Options().emit + "\"");
  const UntTavrel::Credentials names = session.Names();
  const codegen::Program program = codegen::Generate(
      *language, codegen::TargetFor(session.Gateway(), names.CorpID, names.LoginName), command);
  // Thrown before anything is printed, so stdout gets no part of a program that was refused.
  if (!program.Made()) throw UsageError("--emit: " + program.refusal);
  std::cout << program.source << std::flush;
  return kExitOk;
}

void RefuseEmit(const Program& program, const std::string& command) {
  // Without --emit this returns at once; with it the throw stops the command, so call it ahead of
  // the command's own work.
  if (program.Common().emit.empty()) return;
  throw UsageError(
      "--emit: " + command +
      " makes no exchange to write as a program (send, mms, mo, report and upload do)");
}

}  // namespace cli
