// morvix check: what a message costs and what arrives; sends nothing.
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "Commands.h"
#include "Input.h"
#include "MessageCheck.h"
#include "Preflight.h"
#include "Shared.h"
#include "Text.h"

namespace cli {

namespace {

struct CheckOptions {
  TextSource text;
  bool mms = false;
  MmsOptions message;  // for --mms
};

UntTavrel::CodePage CheckCodePage(const Session& session) {
  const std::string& name = session.Options().codePage;
  if (name.empty()) return UntTavrel::CodePage::BuildDefault();
  auto codePage = UntTavrel::CodePage::Open(name);
  if (!codePage) throw UsageError("--code-page: iconv does not know \"" + name + "\"");
  return *codePage;
}

Json CharacterList(const std::vector<UntTavrel::CheckedCharacter>& list) {
  Json out = Json::array();
  for (const auto& c : list) {
    out.push_back({{"index", c.index},
                   {"char", JsonText(c.character)},
                   {"codepoint", UntTavrel::CodePointLabel(c.codePoint)}});
  }
  return out;
}

// The text with each of the marked characters (by code-point index) set
// off: in reverse video on a colour terminal, in brackets otherwise.
std::string Marked(const std::string& text, const std::vector<std::size_t>& marks, bool colour) {
  std::string out;
  std::size_t index = 0, next = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    length = std::min(length, text.size() - i);
    const std::string character = text.substr(i, length);
    const bool mark = next < marks.size() && marks[next] == index;
    if (mark) ++next;
    if (mark) out += colour ? "\x1b[7m" : "[";
    out += Visible(character);
    if (mark) out += colour ? "\x1b[0m" : "]";
    i += length;
    ++index;
  }
  return out;
}

int CheckMms(Session& session, const CheckOptions& options) {
  const UntTavrel::CodePage codePage = CheckCodePage(session);
  compose::MultimediaMessage m;
  m.picture = options.message.picture;
  m.sound = options.message.sound;
  const TextSource& text = options.text;
  // The frame's text is optional here; given, it is read as the plain check reads it.
  if (text.Given()) m.text = ReadText(text, session.Interruption());
  m.title = options.message.title;
  m.playTime = std::to_string(options.message.playTime);
  const std::uint64_t budget =
      options.message.budget == 0 ? compose::kDefaultSizeBudget : options.message.budget;
  const compose::PreflightReport report = compose::CheckMultimedia(m, codePage, budget);
  const int exitCode = report.Ok() ? kExitOk : kExitRefused;
  if (session.Options().json) {
    Json j;
    j["command"] = "check";
    j["mms"] = true;
    j["code_page"] = codePage.Name();
    AddPreflightFields(j, report);
    j["ok"] = report.Ok();
    j["exit_code"] = exitCode;
    PrintJson(j);
    return exitCode;
  }
  for (const auto& p : report.parts) {
    std::string line = std::string(compose::StepName(p.kind));
    line.resize(9, ' ');
    if (p.webAddress) {
      line += p.source + "  (web address, sent as it stands)";
    } else {
      line += (p.source.empty() ? std::string("(text)") : p.source) + "  " + p.contentType;
      line += p.size ? "  " + std::to_string(*p.size) + " bytes" : "  (cannot be read)";
    }
    std::cout << line << "\n";
  }
  std::cout << "total    " << report.total << " bytes of " << report.budget << "\n";
  for (const auto& p : report.problems) std::cout << "problem  " << p.message << "\n";
  if (report.Ok()) std::cout << "ok       nothing found that would stop it\n";
  return exitCode;
}

int RunCheck(Session& session, const CheckOptions& options) {
  if (options.mms) return CheckMms(session, options);
  const UntTavrel::CodePage codePage = CheckCodePage(session);
  const std::string text = compose::PrepareLines(ReadText(options.text, session.Interruption()));
  const UntTavrel::TextCheck check = UntTavrel::CheckText(text, codePage);
  const int exitCode = check.notCarried.empty() ? kExitOk : kExitRefused;
  if (session.Options().json) {
    Json j;
    j["command"] = "check";
    j["characters"] = check.characters;
    j["encoding"] = UntTavrel::EncodingName(check.encoding);
    j["units"] = check.units;
    j["parts"] = check.parts;
    j["left"] = check.left;
    j["part_starts"] = check.partStarts;
    j["code_page"] = check.codePage;
    j["code_page_bytes"] = check.codePageBytes;
    j["not_carried"] = CharacterList(check.notCarried);
    j["forces_ucs2"] = CharacterList(check.forcesUcs2);
    j["received"] = JsonText(check.received);
    j["normal_fits_one_part"] = check.normalFitsOnePart;
    j["long_parts"] = check.longParts;
    j["exit_code"] = exitCode;
    PrintJson(j);
    return exitCode;
  }
  const bool gsm = check.encoding == UntTavrel::HandsetEncoding::Gsm7;
  const bool colour = ColourOn(STDOUT_FILENO);
  std::cout << "encoding     " << UntTavrel::EncodingName(check.encoding) << "\n"
            << "characters   " << check.characters << " (" << check.units
            << (gsm ? " septets" : " UTF-16 units") << ")\n"
            << "parts        " << check.parts << ", " << check.left << " left in the last\n"
            << "code page    " << check.codePage << ", " << check.codePageBytes << " bytes sent\n";
  if (!check.forcesUcs2.empty()) {
    std::vector<std::size_t> marks;
    for (const auto& c : check.forcesUcs2) marks.push_back(c.index);
    std::cout << "forces UCS-2 " << check.forcesUcs2.size() << ":";
    for (const auto& c : check.forcesUcs2)
      std::cout << " " << c.character << " " << UntTavrel::CodePointLabel(c.codePoint) << " at "
                << c.index << ";";
    std::cout << "\n             " << Marked(check.received, marks, colour) << "\n";
  }
  if (check.notCarried.empty()) {
    std::cout << "arrives      as typed\n";
  } else {
    std::vector<std::size_t> marks;
    for (const auto& c : check.notCarried) marks.push_back(c.index);
    std::cout << "not carried  " << check.notCarried.size() << ", each arrives as \"?\":";
    for (const auto& c : check.notCarried)
      std::cout << " " << c.character << " " << UntTavrel::CodePointLabel(c.codePoint) << " at "
                << c.index << ";";
    std::cout << "\n             " << Marked(text, marks, colour) << "\n"
              << "arrives as   " << Visible(check.received) << "\n";
  }
  std::cout << "kinds        normal: "
            << (check.normalFitsOnePart ? "one part" : "more than one part")
            << "; long: " << check.longParts << " part" << (check.longParts == 1 ? "" : "s")
            << "\n";
  return exitCode;
}

}  // namespace

void RegisterCheck(CLI::App& app, Program& program) {
  auto check = std::make_shared<CheckOptions>();
  auto* checkCommand =
      app.add_subcommand("check", "What a message costs and what arrives; sends nothing");
  AddTextSource(checkCommand, check->text);
  checkCommand->add_flag("--mms", check->mms, "Check a multimedia message's parts instead");
  AddMmsParts(checkCommand, check->message, false);
  AddRecipients(checkCommand, check->message.recipients);
  AddBudget(checkCommand, check->message, "Size limit for --mms (default 300KiB)");
  checkCommand->footer(R"(
Exit 0 when everything arrives as typed, 1 when something will not, 2 on bad
input. --json gives characters, encoding, units, parts, left, part_starts,
code_page, code_page_bytes, not_carried and forces_ucs2.

Examples:
  morvix check --text 'Price: 5€ “special”'
  morvix check --mms --picture photo.png --text '早上好' --budget 100KiB)");
  checkCommand->callback([&program, check] {
    RefuseEmit(program, "check");
    program.SetExitCode(RunCheck(program.StartSession(), *check));
  });
}

}  // namespace cli
