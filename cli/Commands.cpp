/*
 * Carries out the command line's commands and turns each outcome into an exit code. The five that
 * talk to the gateway share one path: they take Gateway() and Account() from the Session, fill a
 * compose job with its hooks, run it, build a document from the reply, let a Show function settle
 * the exit code and end in Finish. Finish comes last because it adds exit_code and prints the
 * finished document. RunDigest and RunCheck make no exchange, so they print their own results and
 * skip Finish. Bad options and unreadable files leave as exceptions, which the caller has to turn
 * into messages and codes.
 */
#include "Commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "Errors.h"
#include "Jobs.h"
#include "MessageCheck.h"
#include "Multimedia.h"
#include "Output.h"
#include "OwnedFd.h"
#include "Password.h"
#include "Preflight.h"
#include "Recipients.h"
#include "Results.h"
#include "Text.h"
#include "UntTavrel.h"
#include "WorkingFolder.h"

namespace cli {

namespace {

using UntTavrel::Reply;

// ---- inputs -------------------------------------------------------------------

std::string ReadAll(int fd, const std::string& name, const Interrupt& interrupt) {
  // Collects the bytes in memory until end of file, so an endless input never returns. The name is
  // used only in the error message, and the caller adds the quotes a path needs.
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal can cut read short without any fault in the file. The read is repeated unless the
    // signal was the user's interruption; then Interrupted is thrown and the bytes gathered so far
    // are dropped.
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
  // OwnedFd holds a pointer to the descriptor, hence the new int, and keeps it for the whole of
  // ReadAll, also when that throws. The -1 of a failed open is stored too, so it is tested before
  // the first read.
  OwnedFd fd(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  if (*fd < 0) throw LocalFileError("cannot read \"" + path + "\": " + std::strerror(errno));
  return ReadAll(*fd, "\"" + path + "\"", interrupt);
}

// Text passes only when compose::ValidUtf8 gives it back unchanged; otherwise the command stops
// instead of sending altered text. "where" names the source in the message.
std::string RequireUtf8(std::string text, const std::string& where) {
  if (compose::ValidUtf8(text) != text)
    throw UsageError(where + " is not UTF-8 text (convert it first, e.g. with iconv)");
  return text;
}

// Returns the text from exactly one of three sources. --text is an optional, so an empty --text ""
// still counts as given, while an empty file name counts as absent.
std::string ReadText(const TextSource& source, const Interrupt& interrupt) {
  const int given =
      (source.text ? 1 : 0) + (source.file.empty() ? 0 : 1) + (source.input.empty() ? 0 : 1);
  // Both none and several are refused: --text together with --text-file makes given 2, and no
  // option at all makes it 0.
  if (given != 1)
    throw UsageError("give the text once: --text TEXT, --text-file FILE, or - for standard input");
  if (source.text) return RequireUtf8(*source.text, "--text");
  if (!source.file.empty())
    return RequireUtf8(ReadInput(source.file, interrupt), "\"" + source.file + "\"");
  // With the count at 1 and the other two ruled out, only source.input is left, and that means
  // standard input.
  return RequireUtf8(ReadInput("-", interrupt), "standard input");
}

// Gathers the --to values first and the file's lines after them into one Recipients, so the
// numbers are added in that order.
Recipients ReadRecipients(const RecipientOptions& options, const Interrupt& interrupt) {
  Recipients recipients;
  for (const std::string& to : options.to) AddNumbers(recipients, to, "--to");
  if (!options.toFile.empty()) {
    const std::string text = ReadInput(options.toFile, interrupt);
    AddNumberLines(recipients, text, options.toFile == "-" ? "stdin" : options.toFile);
  }
  // Warnings go out before the check for an empty list, so a user whose entries gave no numbers
  // still sees them ahead of the usage error.
  for (const std::string& warning : recipients.warnings) Complain("warning: " + warning);
  if (recipients.numbers.empty())
    throw UsageError("no recipients: give --to NUMBERS or --to-file FILE");
  return recipients;
}

// The trace file is written after the exchange: a failure there is told on
// stderr once the reply is out, and sets exit 4 only when the command itself
// succeeded (its own failure says more about what happened to the message).
int Finish(Session& session, Json document, int exitCode) {
  // The trace has to be finished before the document is printed, because its failure can change
  // exit_code. For example, kExitOk with a failed trace becomes kExitLocalFile, while a
  // kExitRefused stays as it is.
  const std::optional<std::string> traceFailure = session.Finish();
  if (traceFailure && exitCode == kExitOk) exitCode = kExitLocalFile;
  if (session.Options().json) {
    document["exit_code"] = exitCode;
    PrintJson(document);
  }
  if (traceFailure) Complain(*traceFailure);
  // An interruption outranks the command's own code and a trace failure in what the process
  // returns.
  if (session.Interruption().Interrupted()) return kExitInterrupted;
  return exitCode;
}

// Fills in the session's elapsed time and base address. Call it after the exchange, since
// ElapsedMs is read here. The cli:: prefix is needed: without it, lookup would stop at this
// three-argument function and not reach the one from Output.h.
Json Document(Session& session, const std::string& command, const Reply& reply) {
  return cli::Document(command, reply, session.ElapsedMs(), session.Gateway().BaseAddress());
}

// ---- digest -------------------------------------------------------------------

// Control bytes made visible: "\r", "\n", "\t", other bytes below 20 hex
// and 7F as "\xNN".
std::string Visible(std::string_view bytes) {
  std::string out;
  // The bytes are taken as unsigned: where char is signed, the bytes of UTF-8 letters would be
  // negative and fall into the c < 0x20 branch. As it stands, bytes from 80 hex up pass through,
  // so such letters stay readable.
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

// Reads pairs of hex digits into bytes, in either case. Blanks, colons, tabs and line ends are
// skipped wherever they stand, even between the two digits of one byte. "0a:FF" gives the two
// bytes 0A and FF.
std::string ParseHex(const std::string& text) {
  std::string bytes;
  // The first digit of a pair waits here; -1 means none is waiting. It can't be 0, which is itself
  // a digit.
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
      // For "FF" this is 15 * 16 + 15 = 255. Resetting high afterwards makes the next digit start
      // a new byte.
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // A digit still waiting at the end has no partner: "abc" yields AB and leaves c over.
  if (high >= 0) throw UsageError("--challenge-hex: an odd number of hex digits");
  return bytes;
}

// ---- check ---------------------------------------------------------------------

UntTavrel::CodePage CheckCodePage(const Session& session) {
  // No name given means the build's own code page. A name that can't be opened is a usage error,
  // so the check never falls back to another page unnoticed.
  const std::string& name = session.Options().codePage;
  if (name.empty()) return UntTavrel::CodePage::BuildDefault();
  auto codePage = UntTavrel::CodePage::Open(name);
  if (!codePage) throw UsageError("--code-page: iconv does not know \"" + name + "\"");
  return *codePage;
}

Json CharacterList(const std::vector<UntTavrel::CheckedCharacter>& list) {
  // Starting from array() keeps an empty list as [] in the output, where a default Json would
  // print null.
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
  // index counts code points and next walks through marks, only ever forward. So marks must be
  // strictly ascending: a repeated or smaller index would never match, and every mark after it
  // would be lost.
  std::size_t index = 0, next = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The first byte tells how long the character is. With "aé€" and marks {1}, a takes one byte
    // as index 0, é two as index 1 and € three as index 2, giving "a[é]€". A stray continuation
    // byte counts as one character.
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
    // Visible runs on the character alone, so the escape codes around it reach the terminal
    // unchanged.
    out += Visible(character);
    if (mark) out += colour ? "\x1b[0m" : "]";
    i += length;
    ++index;
  }
  return out;
}

// Fills a message from the options and has compose::CheckMultimedia judge it against the code page
// and the size budget. It asks the session for neither gateway nor account, so it works without a
// login.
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
  // A budget of 0 stands for "not given" and selects the default.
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
      // A part without a size is written as null, which keeps it apart from a file of 0 bytes. An
      // empty detected type becomes null in the same way.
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
    // Pads the name to nine columns, the width of "total    " and "problem  " below. A name longer
    // than nine would be cut.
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
  // Recipients and text are read and checked before the account is asked for, so a usage error
  // ends the command before any exchange.
  const Recipients recipients = ReadRecipients(options.recipients, session.Interruption());
  compose::TextJob job;
  job.message.mobs = JoinNumbers(recipients.numbers);
  job.message.text = ReadText(options.text, session.Interruption());
  job.message.subNumber = options.subNumber;
  job.message.level = options.level;
  // Any other kind leaves the TextJob at its default.
  if (options.kind == "long") job.message.kind = compose::TextKind::Long;
  if (options.kind == "push") job.message.kind = compose::TextKind::Push;
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  job.hooks = session.Hooks();

  const compose::SendResult result = compose::SendText(gateway, account, job);
  Json j = Document(session, "send", result.reply);
  const int exitCode = ShowSend(result, j, session.Options().json);
  // After the command's fields, as the document always had it.
  j["recipients"] = recipients.numbers;
  return Finish(session, j, exitCode);
}

// Sends one multimedia message, noting when each step begins so that the single exchanges can be
// timed afterwards.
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
  job.workingFiles = {CommandLineWorkingDirectory(), compose::WorkingFiles::Naming::Exclusive};
  job.hooks = session.Hooks(true);
  std::vector<std::chrono::steady_clock::time_point> starts;
  // The callback holds references to starts and session, so it may run only while this function
  // does. It adds one time per step, and upload steps show their place in the label, such as 1/3.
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
  // The progress display ends before anything is printed, so that the two don't mix.
  session.EndProgress();

  // Each exchange from its start to the next one's (the last: to its end).
  std::vector<std::int64_t> elapsed;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // Starts at 0, 120 and 300 ms with a last end at 450 give 120, 180 and 150. With no steps
    // begun, the list stays empty.
    const auto end = i + 1 < starts.size() ? starts[i + 1] : session.LastEnd();
    elapsed.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - starts[i]).count());
  }
  Json j = Document(session, "mms", result.reply);
  const int exitCode = ShowMultimedia(result, elapsed, j, session.Options().json);
  return Finish(session, j, exitCode);
}

// Fetches incoming messages. ShowIncoming gets the document before Finish does, because Finish
// prints it.
int RunMo(Session& session) {
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  compose::FetchJob job;
  job.hooks = session.Hooks();
  const compose::IncomingResult result = compose::FetchIncoming(gateway, account, job);
  Json j = Document(session, "mo", result.reply);
  const int exitCode = ShowIncoming(result, j, session.Options().json);
  return Finish(session, j, exitCode);
}

// Takes the same path as RunMo, with FetchReports and ShowReports in place of the incoming pair.
int RunReport(Session& session) {
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  compose::FetchJob job;
  job.hooks = session.Hooks();
  const compose::ReportsResult result = compose::FetchReports(gateway, account, job);
  Json j = Document(session, "report", result.reply);
  const int exitCode = ShowReports(result, j, session.Options().json);
  return Finish(session, j, exitCode);
}

// Uploads one file by itself. A single label serves the whole transfer, so no step callback is
// needed as in RunMms.
int RunUpload(Session& session, const std::string& file) {
  const auto& gateway = session.Gateway();
  const UntTavrel::Credentials account = session.Account();
  session.SetProgressLabel("uploading");
  compose::UploadJob job;
  job.file = file;
  job.hooks = session.Hooks(true);
  const compose::UploadResult result = compose::UploadOne(gateway, account, job);
  session.EndProgress();
  Json j = Document(session, "upload", result.reply);
  const int exitCode = ShowUpload(result, j, session.Options().json);
  return Finish(session, j, exitCode);
}

// Computes the login digest locally for a challenge given as text, hex or file, and shows its
// ingredients except the secret ones.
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
  // The file's bytes are used as they are, with no trimming and no UTF-8 check. A newline at its
  // end is part of the challenge and changes the digest.
  if (!options.challengeFile.empty())
    challenge = ReadInput(options.challengeFile, session.Interruption());

  const UntTavrel::Credentials account = session.Account();
  // This copy is for display only; MakePasswordDigest gets the login as the account holds it. Only
  // a to z are raised, and other bytes stay as they are.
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

// Checks a text without sending it. Only characters the code page can't carry make it fail;
// needing UCS-2 or several parts still returns kExitOk.
int RunCheck(Session& session, const CheckOptions& options) {
  if (options.mms) return CheckMms(session, options);
  const UntTavrel::CodePage codePage = CheckCodePage(session);
  // The lines are prepared first, so counts and character indices refer to the prepared text. The
  // same string has to be passed to Marked below.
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
  // Tells what units counts: septets in the GSM 7-bit encoding, UTF-16 units otherwise.
  const bool gsm = check.encoding == UntTavrel::HandsetEncoding::Gsm7;
  const bool colour = ColourOn(STDOUT_FILENO);
  std::cout << "encoding     " << UntTavrel::EncodingName(check.encoding) << "\n"
            << "characters   " << check.characters << " (" << check.units
            << (gsm ? " septets" : " UTF-16 units") << ")\n"
            << "parts        " << check.parts << ", " << check.left << " left in the last\n"
            << "code page    " << check.codePage << ", " << check.codePageBytes << " bytes sent\n";
  if (!check.forcesUcs2.empty()) {
    std::vector<std::size_t> marks;
    // These indices are laid over check.received, whereas those of notCarried further down are
    // laid over text. Swapping the strings could mark the wrong characters.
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
