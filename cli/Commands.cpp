#include "Commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "Errors.h"
#include "MessageCheck.h"
#include "Multimedia.h"
#include "Output.h"
#include "OwnedFd.h"
#include "Password.h"
#include "Preflight.h"
#include "Recipients.h"
#include "Records.h"
#include "Text.h"
#include "UntTavrel.h"
#include "WorkingFiles.h"

namespace cli {

namespace {

using UntTavrel::Outcome;
using UntTavrel::Reply;

// ---- inputs -------------------------------------------------------------------

std::string ReadAll(int fd, const std::string& name, const Interrupt& interrupt) {
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      if (interrupt.Interrupted()) throw Interrupted{};
      continue;
    }
    if (n < 0) throw LocalFileError("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

// A file's bytes, "-" standard input.
std::string ReadInput(const std::string& path, const Interrupt& interrupt) {
  if (path == "-") return ReadAll(STDIN_FILENO, "standard input", interrupt);
  OwnedFd fd(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (*fd < 0) throw LocalFileError("cannot read \"" + path + "\": " + std::strerror(errno));
  return ReadAll(*fd, "\"" + path + "\"", interrupt);
}

std::string RequireUtf8(std::string text, const std::string& where) {
  if (compose::ValidUtf8(text) != text)
    throw UsageError(where + " is not UTF-8 text (convert it first, e.g. with iconv)");
  return text;
}

std::string ReadText(const TextSource& source, const Interrupt& interrupt) {
  const int given =
      (source.text ? 1 : 0) + (source.file.empty() ? 0 : 1) + (source.input.empty() ? 0 : 1);
  if (given != 1)
    throw UsageError("give the text once: --text TEXT, --text-file FILE, or - for standard input");
  if (source.text) return RequireUtf8(*source.text, "--text");
  if (!source.file.empty())
    return RequireUtf8(ReadInput(source.file, interrupt), "\"" + source.file + "\"");
  return RequireUtf8(ReadInput("-", interrupt), "standard input");
}

Recipients ReadRecipients(const RecipientOptions& options, const Interrupt& interrupt) {
  Recipients recipients;
  for (const std::string& to : options.to) AddNumbers(recipients, to, "--to");
  if (!options.toFile.empty()) {
    const std::string text = ReadInput(options.toFile, interrupt);
    AddNumberLines(recipients, text, options.toFile == "-" ? "stdin" : options.toFile);
  }
  for (const std::string& warning : recipients.warnings) Complain("warning: " + warning);
  if (recipients.numbers.empty())
    throw UsageError("no recipients: give --to NUMBERS or --to-file FILE");
  return recipients;
}

// ---- output -------------------------------------------------------------------

Json Document(Session& session, const std::string& command, const Reply& reply) {
  Json j;
  j["command"] = command;
  const Json fields = ReplyFields(reply);
  for (const auto& [key, value] : fields.items()) j[key] = value;
  j["records"] = nullptr;
  j["elapsed_ms"] = session.ElapsedMs();
  j["gateway"] = session.Gateway().BaseAddress();
  return j;
}

// The trace file is written after the exchange: a failure there is told on
// stderr once the reply is out, and sets exit 4 only when the command itself
// succeeded (its own failure says more about what happened to the message).
int Finish(Session& session, Json document, int exitCode) {
  const std::optional<std::string> traceFailure = session.Finish();
  if (traceFailure && exitCode == kExitOk) exitCode = kExitLocalFile;
  if (session.Options().json) {
    document["exit_code"] = exitCode;
    PrintJson(document);
  }
  if (traceFailure) Complain(*traceFailure);
  if (session.Interruption().Interrupted()) return kExitInterrupted;
  return exitCode;
}

// The readable form of a text field on one line: line breaks as "\n".
std::string OneLine(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      out += "\\n";
    } else if (text[i] == '\\') {
      out += "\\\\";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The submit's reply read for refusals: exit 1 when any recipient was
// refused although the submit was accepted.
struct SubmitReading {
  std::optional<std::vector<RefusedRecord>> refused;
  bool partial = false;
};

SubmitReading ReadSubmit(const Reply& reply) {
  SubmitReading reading;
  if (reply.outcome != Outcome::Replied) return reading;
  reading.refused = ParseRefusals(reply.text);
  reading.partial = reply.code == "100" && ReplyLines(reply.text).size() > 1;
  return reading;
}

void AddSubmitFields(Json& j, const Reply& reply, const SubmitReading& reading) {
  j["message_id"] = nullptr;
  if (reply.code == "100") {
    const std::string first = ReplyLines(reply.text).empty() ? "" : ReplyLines(reply.text)[0];
    j["message_id"] = compose::TrimControlText(first.substr(3));
  }
  if (reading.refused) {
    Json list = Json::array();
    for (const auto& r : *reading.refused)
      list.push_back({{"mobile", r.mobile}, {"code", r.code}, {"text", JsonText(r.text)}});
    j["records"] = list;
  }
  j["partial"] = reading.partial;
}

int SubmitExit(const Reply& reply, const SubmitReading& reading) {
  const int code = ExitFor(reply);
  return code == kExitOk && reading.partial ? kExitRefused : code;
}

void ShowSubmit(const Reply& reply, const SubmitReading& reading, bool json) {
  if (!json && reply.outcome == Outcome::Replied) PrintLines(reply.text);
  ExplainFailure(reply, true);
  if (reading.partial) Complain("accepted for some recipients and refused for others");
}

// ---- digest -------------------------------------------------------------------

// Control bytes made visible: "\r", "\n", "\t", other bytes below 20 hex
// and 7F as "\xNN".
std::string Visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ParseHex(const std::string& text) {
  std::string bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0)
      throw UsageError("--challenge-hex: \"" + std::string(1, c) + "\" is not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw UsageError("--challenge-hex: an odd number of hex digits");
  return bytes;
}

// ---- check ---------------------------------------------------------------------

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
  if (text.text || !text.file.empty() || !text.input.empty())
    m.text = ReadText(text, session.Interruption());
  m.title = options.message.title;
  m.playTime = std::to_string(options.message.playTime);
  const std::uint64_t budget = options.budget == 0 ? compose::kDefaultSizeBudget : options.budget;
  const compose::PreflightReport report = compose::CheckMultimedia(m, codePage, budget);
  const int exitCode = report.Ok() ? kExitOk : kExitRefused;
  if (session.Options().json) {
    Json parts = Json::array();
    for (const auto& p : report.parts) {
      Json part;
      part["part"] = std::string(compose::StepName(p.kind));
      part["source"] = JsonText(p.source);
      part["web_address"] = p.webAddress;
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
    Json j;
    j["command"] = "check";
    j["mms"] = true;
    j["code_page"] = codePage.Name();
    j["parts"] = parts;
    j["total"] = report.total;
    j["budget"] = report.budget;
    j["problems"] = problems;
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

}  // namespace

// ---- the commands -----------------------------------------------------------------

int RunSend(Session& session, const SendOptions& options) {
  const Recipients recipients = ReadRecipients(options.recipients, session.Interruption());
  compose::TextMessage message;
  message.mobs = JoinNumbers(recipients.numbers);
  message.text = ReadText(options.text, session.Interruption());
  message.subNumber = options.subNumber;
  message.level = options.level;
  if (options.kind == "long") message.kind = compose::TextKind::Long;
  if (options.kind == "push") message.kind = compose::TextKind::Push;
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();

  const Reply reply =
      gateway.PutMt(account, compose::PrepareTextSubmission(message), session.Hooks());
  const SubmitReading reading = ReadSubmit(reply);
  Json j = Document(session, "send", reply);
  AddSubmitFields(j, reply, reading);
  j["recipients"] = recipients.numbers;
  ShowSubmit(reply, reading, session.Options().json);
  return Finish(session, j, SubmitExit(reply, reading));
}

int RunMms(Session& session, const MmsOptions& options) {
  const Recipients recipients = ReadRecipients(options.recipients, session.Interruption());
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();

  compose::MultimediaJob job;
  job.message.mobs = JoinNumbers(recipients.numbers);
  job.message.title = options.title;
  job.message.playTime = std::to_string(options.playTime);
  job.message.sound = options.sound;
  job.message.picture = options.picture;
  job.message.text = options.text;
  job.message.subNumber = options.subNumber;
  job.workingFiles = {compose::CommandLineWorkingDirectory(),
                      compose::WorkingFiles::Naming::Exclusive};
  job.hooks = session.Hooks(true);
  std::vector<std::chrono::steady_clock::time_point> starts;
  job.onStep = [&](const compose::MultimediaStep& step) {
    starts.push_back(std::chrono::steady_clock::now());
    if (step.kind == compose::MultimediaStep::Kind::Submit) {
      session.SetProgressLabel("submitting");
    } else {
      session.SetProgressLabel("uploading " + std::string(compose::StepName(step.kind)) + " " +
                               std::to_string(step.upload) + "/" + std::to_string(step.uploads));
    }
  };
  const compose::MultimediaResult result = compose::SendMultimedia(gateway, account, job);
  session.EndProgress();

  using Ending = compose::MultimediaResult::Ending;
  Reply last;
  if (!result.steps.empty()) last = result.steps.back().reply;
  if (result.ending == Ending::LocalFileError) {
    last = Reply{};
    last.outcome = Outcome::LocalFailure;
    last.text = result.error;
  }
  SubmitReading reading;
  int exitCode = kExitOk;
  switch (result.ending) {
    case Ending::Submitted:
      reading = ReadSubmit(last);
      exitCode = SubmitExit(last, reading);
      break;
    case Ending::UploadFailed:
      exitCode = last.outcome == Outcome::Replied ? kExitRefused : ExitFor(last);
      break;
    case Ending::Cancelled:
      exitCode = kExitInterrupted;
      break;
    case Ending::LocalFileError:
      exitCode = kExitLocalFile;
      break;
  }

  Json j = Document(session, "mms", last);
  static const char* const kEndings[] = {"submitted", "upload-failed", "cancelled",
                                         "local-file-error"};
  j["ending"] = kEndings[static_cast<int>(result.ending)];
  if (result.ending == Ending::Submitted) AddSubmitFields(j, last, reading);
  Json notices = Json::array();
  for (const auto& item : result.log) {
    if (item.kind == compose::LogItem::Kind::Notice) notices.push_back(item.text);
  }
  j["notices"] = notices;
  Json steps = Json::array();
  for (std::size_t i = 0; i < result.steps.size(); ++i) {
    const auto& s = result.steps[i];
    Json step;
    step["step"] = std::string(compose::StepName(s.step.kind));
    step["upload"] = s.step.upload;
    step["uploads"] = s.step.uploads;
    step["file"] = s.step.file.empty() ? Json(nullptr) : Json(JsonText(s.step.file));
    const Json fields = ReplyFields(s.reply);
    for (const auto& [key, value] : fields.items()) step[key] = value;
    const auto end = i + 1 < starts.size() ? starts[i + 1] : session.LastEnd();
    step["elapsed_ms"] =
        i < starts.size()
            ? std::chrono::duration_cast<std::chrono::milliseconds>(end - starts[i]).count()
            : 0;
    steps.push_back(step);
  }
  j["steps"] = steps;
  j["frame_description"] =
      result.frameDescription.empty() ? Json(nullptr) : Json(JsonText(result.frameDescription));
  j["working_files"] = result.files;

  if (!session.Options().json) {
    for (const auto& item : result.log) {
      if (item.kind == compose::LogItem::Kind::Notice) {
        std::cout << item.text << "\n";
      } else if (last.outcome == Outcome::Replied) {
        PrintLines(item.text);
      }
    }
  }
  switch (result.ending) {
    case Ending::Submitted:
      ExplainFailure(last, true);
      if (reading.partial) Complain("accepted for some recipients and refused for others");
      break;
    case Ending::UploadFailed:
      Complain("the " + std::string(compose::StepName(result.steps.back().step.kind)) +
               " upload failed: " + last.text);
      break;
    case Ending::Cancelled:
      ExplainFailure(last, !result.steps.empty() && result.steps.back().step.kind ==
                                                        compose::MultimediaStep::Kind::Submit);
      break;
    case Ending::LocalFileError:
      Complain(result.error);
      break;
  }
  return Finish(session, j, exitCode);
}

int RunMo(Session& session) {
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  const Reply reply = gateway.GetMo(account, "2", session.Hooks());
  Json j = Document(session, "mo", reply);
  std::optional<std::vector<IncomingRecord>> records;
  if (reply.outcome == Outcome::Replied) records = ParseIncoming(reply.text, gateway.CodePage());
  if (records) {
    Json list = Json::array();
    for (const auto& r : *records) {
      list.push_back(
          {{"mobile", r.mobile}, {"sub_number", r.subNumber}, {"time", r.time}, {"text", r.text}});
    }
    j["records"] = list;
  }
  const std::string decoded = compose::DecodeIncoming(gateway.CodePage(), reply.text);
  j["decoded"] = JsonText(decoded);
  if (!session.Options().json && reply.outcome == Outcome::Replied) {
    if (records) {
      std::cout << ReplyLines(reply.text)[0] << "\n";
      for (const auto& r : *records) {
        std::cout << r.time << "  " << r.mobile << "  " << (r.subNumber.empty() ? "-" : r.subNumber)
                  << "  " << OneLine(r.text) << "\n";
      }
    } else {
      PrintLines(compose::ValidUtf8(decoded));
    }
  }
  ExplainFailure(reply, false);
  return Finish(session, j, ExitFor(reply));
}

int RunReport(Session& session) {
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  const Reply reply = gateway.GetReport(account, session.Hooks());
  Json j = Document(session, "report", reply);
  std::optional<std::vector<ReportRecord>> records;
  if (reply.outcome == Outcome::Replied) records = ParseReports(reply.text);
  if (records) {
    Json list = Json::array();
    for (const auto& r : *records) {
      list.push_back({{"message_id", r.messageId},
                      {"mobile", r.mobile},
                      {"status", JsonText(r.status)},
                      {"time", r.time}});
    }
    j["records"] = list;
  }
  if (!session.Options().json && reply.outcome == Outcome::Replied) {
    if (records) {
      std::cout << ReplyLines(reply.text)[0] << "\n";
      for (const auto& r : *records) {
        std::cout << r.time << "  message " << r.messageId << "  " << r.mobile << "  " << r.status
                  << "\n";
      }
    } else {
      PrintLines(reply.text);
    }
  }
  ExplainFailure(reply, false);
  return Finish(session, j, ExitFor(reply));
}

int RunUpload(Session& session, const std::string& file) {
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  session.SetProgressLabel("uploading");
  const Reply reply = gateway.UploadFile(account, file, session.Hooks(true));
  session.EndProgress();
  Json j = Document(session, "upload", reply);
  const bool stored = reply.outcome == Outcome::Replied && reply.text.compare(0, 3, "100") == 0;
  const std::string reference =
      stored ? compose::TrimControlText(std::string_view(reply.text).substr(3)) : "";
  j["reference"] = stored ? Json(JsonText(reference)) : Json(nullptr);
  if (!session.Options().json) {
    if (stored) {
      std::cout << reference << "\n";
    } else if (reply.outcome == Outcome::Replied) {
      PrintLines(reply.text);
    }
  }
  ExplainFailure(reply, false);
  return Finish(session, j, ExitFor(reply));
}

int RunDigest(Session& session, const DigestOptions& options) {
  const int given = (options.challenge ? 1 : 0) + (options.challengeHex.empty() ? 0 : 1) +
                    (options.challengeFile.empty() ? 0 : 1);
  if (given != 1) {
    throw UsageError(
        "give the challenge once: --challenge TEXT, --challenge-hex HEX or --challenge-file FILE");
  }
  std::string challenge;
  if (options.challenge) challenge = *options.challenge;
  if (!options.challengeHex.empty()) challenge = ParseHex(options.challengeHex);
  if (!options.challengeFile.empty())
    challenge = ReadInput(options.challengeFile, session.Interruption());

  const UntTavrel::Credentials account = session.Account();
  std::string upper = account.LoginName;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string digest =
      UntTavrel::MakePasswordDigest(account.CorpID, account.LoginName, account.Password, challenge);
  // The first stage is as good as the password: never shown.
  const std::string firstStage = "(hidden)";
  if (session.Options().json) {
    Json j;
    j["command"] = "digest";
    j["corp_id"] = JsonText(account.CorpID);
    j["login"] = JsonText(upper);
    j["password"] = "(hidden)";
    j["first_stage"] = firstStage;
    j["challenge"] = JsonText(challenge);
    j["challenge_hex"] = SpacedHex(challenge);
    j["digest"] = digest;
    j["exit_code"] = kExitOk;
    PrintJson(j);
  } else {
    std::cout << "CorpID       " << account.CorpID << "\n"
              << "LOGIN        " << upper << "\n"
              << "password     (hidden)\n"
              << "first stage  " << firstStage << "  md5(CorpID + LOGIN + password)\n"
              << "challenge    " << Visible(challenge) << "\n"
              << "bytes        " << SpacedHex(challenge) << "\n"
              << "digest       " << digest << "  md5(first stage + challenge)\n";
  }
  return kExitOk;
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

}  // namespace cli
