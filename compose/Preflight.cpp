/*
 * Judges a composed multimedia message before any upload and gathers the findings in one report.
 * CheckMultimedia sends the sound and picture boxes through a shared lambda, which lists a web
 * address unread and has ProbeFile look at a local file; the text is measured after encoding. A
 * problem does not stop the check, so one report can hold several. The budget comes last because
 * it needs the sizes of the parts already listed.
 */
#include "Preflight.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "Text.h"

namespace compose {

namespace {

std::string KindName(MultimediaStep::Kind kind) { return std::string(StepName(kind)); }

std::string Bytes(std::uint64_t n) { return std::to_string(n) + " bytes"; }

// The file's size and first bytes, or the reason it cannot be read.
struct Probe {
  // Set only when the whole probe succeeded, so a size and an error are not both present.
  std::optional<std::uint64_t> size;
  std::string head;
  std::string error;
};

Probe ProbeFile(const std::string& path) {
  Probe probe;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    probe.error = std::strerror(errno);
    return probe;
  }
  // Refused before the open: opening a FIFO for reading would block until something writes to it.
  if (!S_ISREG(info.st_mode)) {
    probe.error = "not a regular file";
    return probe;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    probe.error = std::strerror(errno);
    return probe;
  }
  char head[16];
  in.read(head, sizeof head);
  // A file shorter than 16 bytes sets eofbit and failbit but not badbit, so it is no error here;
  // gcount() then tells how many bytes of `head` are real (0 for an empty file).
  if (in.bad()) {
    probe.error = "read error";
    return probe;
  }
  probe.head.assign(head, static_cast<std::size_t>(in.gcount()));
  probe.size = static_cast<std::uint64_t>(info.st_size);
  return probe;
}

}  // namespace

std::string_view ProblemName(PreflightProblem::Kind kind) {
  switch (kind) {
    case PreflightProblem::Kind::Unreadable:
      return "unreadable";
    case PreflightProblem::Kind::TypeMismatch:
      return "type-mismatch";
    case PreflightProblem::Kind::UnknownType:
      return "unknown-type";
    case PreflightProblem::Kind::OverBudget:
      break;
  }
  return "over-budget";
}

// substr(0, n) clips to what is there, so a head of two bytes is compared as two bytes and nothing
// is read past its end.
std::string PictureTypeOfBytes(std::string_view b) {
  if (b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a") return "image/gif";
  if (b.substr(0, 2) == "BM") return "image/bmp";
  return "";
}

PreflightReport CheckMultimedia(const MultimediaMessage& message,
                                const UntTavrel::CodePage& codePage, std::uint64_t budget) {
  using Kind = MultimediaStep::Kind;
  PreflightReport report;
  report.budget = budget;

  auto file = [&](Kind kind, const std::string& box) {
    PreflightPart part;
    part.kind = kind;
    part.source = box;
    if (IsWebAddress(box)) {
      part.webAddress = true;
      report.parts.push_back(std::move(part));
      return;
    }
    part.contentType = UntTavrel::ContentTypeFor(box);
    const Probe probe = ProbeFile(box);
    part.size = probe.size;
    const std::string name = KindName(kind);
    if (!probe.error.empty()) {
      report.problems.push_back(
          {PreflightProblem::Kind::Unreadable, name,
           "the " + name + " \"" + box + "\" cannot be read: " + probe.error});
    } else {
      // Reached only for a file that was read: an unreadable one gets its Unreadable problem and
      // no type problems.
      if (part.contentType == "application/octet-stream") {
        report.problems.push_back(
            {PreflightProblem::Kind::UnknownType, name,
             "the " + name + " \"" + box +
                 "\" has an extension the upload does not know: it is sent as "
                 "application/octet-stream"});
      }
      if (kind == Kind::Picture) {
        part.detectedType = PictureTypeOfBytes(probe.head);
        const bool isPictureType = part.contentType.rfind("image/", 0) == 0;
        // WBMP is left out because PictureTypeOfBytes has no signature for it and would make each
        // such file a mismatch. A file sent as image/png that starts FF D8 FF is detected as
        // image/jpeg and reported.
        if (isPictureType && part.contentType != "image/vnd.wap.wbmp" &&
            part.detectedType != part.contentType) {
          report.problems.push_back(
              {PreflightProblem::Kind::TypeMismatch, name,
               "the picture \"" + box + "\" is named as " + part.contentType +
                   " but its first bytes are " +
                   (part.detectedType.empty() ? std::string("of no picture type known here")
                                              : "those of " + part.detectedType)});
        }
      }
    }
    report.parts.push_back(std::move(part));
  };

  if (!IsBlank(message.sound)) file(Kind::Sound, message.sound);
  // No blank test here: a blank box fails in stat() and is reported as Unreadable.
  file(Kind::Picture, message.picture);
  const std::string text = PrepareLines(message.text);
  if (!text.empty()) {
    PreflightPart part;
    part.kind = Kind::Text;
    part.size = codePage.Encode(text).size();
    part.contentType = "text/plain";
    report.parts.push_back(std::move(part));
  }

  for (const PreflightPart& part : report.parts) report.total += part.size.value_or(0);
  // A total equal to the budget passes: with the default, 307200 bytes fit and 307201 do not.
  if (report.total > budget) {
    report.problems.push_back(
        {PreflightProblem::Kind::OverBudget, "",
         "the message takes " + Bytes(report.total) + ", over the budget of " + Bytes(budget)});
  }
  return report;
}

}  // namespace compose
