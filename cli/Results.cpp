/*
 * Turns a finished command's result into output and an exit code. Document makes the JSON fields
 * that commands have in common, and a Show function then adds its own to that object, prints the
 * readable form on stdout unless json is set, explains a failure, and returns the exit code. The
 * Show functions only fill the document; printing it is left to the caller. Where a result has a
 * journal error, it goes into the document, and it changes the exit code only if the command would
 * otherwise have returned 0.
 */
#include "Results.h"

#include <iostream>

#include "Errors.h"

namespace cli {

namespace {

// The readable form of a text field on one line: line breaks as "\n".
std::string OneLine(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The LF that follows writes the break, so CR LF comes out as one "\n" and not two; a lone CR
    // still gets its own.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      out += "\\n";
    } else if (text[i] == '\\') {
      // Doubled so that a backslash followed by an n in the message stays distinct from a line
      // break.
      out += "\\\\";
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

constexpr char kPartlyRefused[] = "accepted for some recipients and refused for others";

// Told on stderr when the journal did not keep what the command sent or
// fetched; the JSON says it too.
void AddJournalFields(Json& j, const std::optional<std::int64_t>& journalId,
                      const std::string& journalError, const char* what) {
  // The id and the error are independent: an entry may have an id and still carry an error from a
  // later write.
  if (journalId) j["journal_id"] = "J" + std::to_string(*journalId);
  if (journalError.empty()) return;
  j["journal_error"] = JsonText(journalError);
  // The text in what has to lead into "not kept in the journal", as "the reports were" does.
  Complain(std::string(what) + " not kept in the journal: " + journalError);
}

// Exit 4 for a command that otherwise succeeded but whose result the
// journal did not keep.
int JournalExit(int exitCode, const std::string& journalError) {
  // A failure of the command itself wins: 0 with a journal error becomes 4, but 1 stays 1.
  return exitCode == kExitOk && !journalError.empty() ? kExitLocalFile : exitCode;
}

// "2/3" for a report of one part of a message sent in parts.
std::string PartText(const compose::ReportLine& r) {
  return r.part ? std::to_string(*r.part) + "/" + std::to_string(r.parts.value_or(0)) : "";
}

Json Unparsed(const std::vector<std::string>& lines) {
  // Made an array at once, so that no lines give [] and not null.
  Json list = Json::array();
  for (const std::string& line : lines) list.push_back(JsonText(line));
  return list;
}

void AddSubmitFields(Json& j, const compose::SendResult& result) {
  j["message_id"] = result.messageId ? Json(*result.messageId) : Json(nullptr);
  // Without a list of refusals, the null that Document put in "records" stays; an empty list
  // becomes [].
  if (result.refused) {
    Json list = Json::array();
    for (const auto& r : *result.refused)
      list.push_back({{"mobile", r.mobile}, {"code", r.code}, {"text", JsonText(r.text)}});
    j["records"] = list;
  }
  j["partial"] = result.partlyRefused;
}

// Exit 1 when any recipient was refused although the submit was accepted.
int SubmitExit(const compose::SendResult& result) {
  const int code = ExitFor(result.reply);
  return code == kExitOk && result.partlyRefused ? kExitRefused : code;
}

void ExplainSubmit(const compose::SendResult& result) {
  ExplainFailure(result.reply, result.mayHaveBeenAccepted);
  if (result.partlyRefused) Complain(kPartlyRefused);
}

}  // namespace

Json Document(const std::string& command, const UntTavrel::Reply& reply, std::int64_t elapsedMs,
              const std::string& gateway) {
  Json j;
  j["command"] = command;
  // Kept in a variable because items() only refers to the object: called on a temporary in the
  // loop's head, it could be left pointing at a destroyed one.
  const Json fields = ReplyFields(reply);
  for (const auto& [key, value] : fields.items()) j[key] = value;
  // Set after the reply's fields are copied, so it starts as null whatever they hold, until a Show
  // function replaces it.
  j["records"] = nullptr;
  j["elapsed_ms"] = elapsedMs;
  j["gateway"] = gateway;
  return j;
}

// The switch has no default, so a compiler can warn when a new ending is not handled.
// LocalFileError leaves through the last return, which also covers a value outside the enum.
std::string_view EndingName(compose::MultimediaResult::Ending ending) {
  using Ending = compose::MultimediaResult::Ending;
  switch (ending) {
    case Ending::Submitted:
      return "submitted";
    case Ending::UploadFailed:
      return "upload-failed";
    case Ending::Cancelled:
      return "cancelled";
    case Ending::LocalFileError:
      break;
  }
  return "local-file-error";
}

int ShowSend(const compose::SendResult& result, Json& document, bool json) {
  AddSubmitFields(document, result);
  if (!json && result.reply.outcome == UntTavrel::Outcome::Replied) PrintLines(result.reply.text);
  // A journal that could not be written before the request stopped it:
  // its message is the reply's text, told once.
  const bool stopped = !result.journalError.empty() && !result.reply.requestSent &&
                       result.reply.outcome == UntTavrel::Outcome::LocalFailure;
  // Here the error goes into the JSON without a Complain, since ExplainSubmit below tells the same
  // text; AddJournalFields would say it twice, and would claim that the message was sent.
  if (stopped) {
    document["journal_error"] = JsonText(result.journalError);
  } else {
    AddJournalFields(document, result.journalId, result.journalError, "the message was sent but");
  }
  ExplainSubmit(result);
  return JournalExit(SubmitExit(result), result.journalError);
}

int ShowIncoming(const compose::IncomingResult& result, Json& document, bool json) {
  // Every line that parses, also when others do not; those beside.
  Json list = Json::array();
  for (const auto& r : result.records) {
    list.push_back({{"mobile", r.mobile},
                    {"sub_number", r.subNumber},
                    {"time", r.time},
                    {"text", r.text},
                    {"raw", JsonText(r.raw)}});
  }
  document["records"] = list;
  document["unparsed"] = Unparsed(result.unparsed);
  document["decoded"] = JsonText(result.decoded);
  if (!json && result.reply.outcome == UntTavrel::Outcome::Replied) {
    // The table needs result.lines; without it the whole decoded reply is printed, while the JSON
    // above still has the records that parsed and the lines that did not.
    if (result.lines) {
      std::cout << ForStdout(result.firstLine) << "\n";
      for (const auto& r : *result.lines) {
        // The "-" keeps the number of columns the same when there is no sub-number, and OneLine
        // keeps a message with line breaks on a single row.
        std::cout << ForStdout(r.time + "  " + r.mobile + "  " +
                               (r.subNumber.empty() ? "-" : r.subNumber) + "  " + OneLine(r.text))
                  << "\n";
      }
    } else {
      PrintLines(compose::ValidUtf8(result.decoded));
    }
  }
  // A fetch submits nothing, so the argument that a submit fills with mayHaveBeenAccepted is
  // false.
  ExplainFailure(result.reply, false);
  AddJournalFields(document, std::nullopt, result.journalError, "the incoming messages were");
  return JournalExit(ExitFor(result.reply), result.journalError);
}

int ShowReports(const compose::ReportsResult& result, Json& document, bool json) {
  // Every line that parses, also when others do not; those beside.
  Json list = Json::array();
  for (const auto& r : result.records) {
    list.push_back({{"message_id", r.messageId},
                    {"mobile", r.mobile},
                    {"status", JsonText(r.status)},
                    {"time", r.time},
                    {"part", r.part ? Json(*r.part) : Json(nullptr)},
                    {"parts", r.parts ? Json(*r.parts) : Json(nullptr)},
                    {"raw", JsonText(r.raw)}});
  }
  document["records"] = list;
  document["unparsed"] = Unparsed(result.unparsed);
  // Same choice as in ShowIncoming: rows when result.lines is there, otherwise the reply's text as
  // it came.
  if (!json && result.reply.outcome == UntTavrel::Outcome::Replied) {
    if (result.lines) {
      std::cout << ForStdout(result.firstLine) << "\n";
      for (const auto& r : *result.lines) {
        std::string line = r.time + "  message " + r.messageId + "  " + r.mobile + "  " + r.status;
        // Only for a message sent in parts: part 2 of 3 adds "  part 2/3".
        if (r.part) line += "  part " + PartText(r);
        std::cout << ForStdout(line) << "\n";
      }
    } else {
      PrintLines(result.reply.text);
    }
  }
  ExplainFailure(result.reply, false);
  AddJournalFields(document, std::nullopt, result.journalError, "the reports were");
  return JournalExit(ExitFor(result.reply), result.journalError);
}

int ShowUpload(const compose::UploadResult& result, Json& document, bool json) {
  // Null tells a failed upload apart from a reference; on stdout a successful one prints the
  // reference alone, so a script can capture it.
  document["reference"] = result.succeeded ? Json(JsonText(result.reference)) : Json(nullptr);
  if (!json) {
    if (result.succeeded) {
      std::cout << ForStdout(result.reference) << "\n";
    } else if (result.reply.outcome == UntTavrel::Outcome::Replied) {
      PrintLines(result.reply.text);
    }
  }
  ExplainFailure(result.reply, false);
  return ExitFor(result.reply);
}

// stepElapsedMs runs parallel to result.steps: entry i is the time of step i. The document gets
// its fields for each ending, and the switch at the end picks the message on stderr together with
// the exit code.
int ShowMultimedia(const compose::MultimediaResult& result,
                   const std::vector<std::int64_t>& stepElapsedMs, Json& document, bool json) {
  using Ending = compose::MultimediaResult::Ending;
  const UntTavrel::Reply& last = result.reply;
  // A submitted message always has its submit read.
  const bool submitted = result.ending == Ending::Submitted;

  document["ending"] = std::string(EndingName(result.ending));
  // Sets "message_id", "partial" and perhaps "records"; for the other endings the first two are
  // absent, and "records" keeps the value it came with.
  if (submitted) AddSubmitFields(document, *result.submit);
  Json notices = Json::array();
  for (const auto& item : result.log) {
    if (item.kind == compose::LogItem::Kind::Notice) notices.push_back(item.text);
  }
  document["notices"] = notices;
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
    // A step with no measured time gets 0 instead of a read past the end.
    step["elapsed_ms"] = i < stepElapsedMs.size() ? stepElapsedMs[i] : 0;
    steps.push_back(step);
  }
  document["steps"] = steps;
  document["frame_description"] =
      result.frameDescription.empty() ? Json(nullptr) : Json(JsonText(result.frameDescription));
  document["working_files"] = result.files;

  if (!json) {
    // Notices are printed whatever happened. For the other entries, the outcome of the last reply
    // decides for all of them: if it is not Replied, none is printed.
    for (const auto& item : result.log) {
      if (item.kind == compose::LogItem::Kind::Notice) {
        std::cout << ForStdout(item.text) << "\n";
      } else if (last.outcome == UntTavrel::Outcome::Replied) {
        PrintLines(item.text);
      }
    }
  }
  // Ended before its submit: kept as not sent, unless the journal failed.
  if (!result.submit) AddJournalFields(document, std::nullopt, result.journalError, "it was");
  switch (result.ending) {
    case Ending::Submitted:
      // The journal id and error come from the submit's own result here, not from
      // result.journalError as for a message that ended earlier.
      AddJournalFields(document, result.submit->journalId, result.submit->journalError,
                       "the message was sent but");
      ExplainSubmit(*result.submit);
      return JournalExit(SubmitExit(*result.submit), result.submit->journalError);
    case Ending::UploadFailed:
      // Reads lastStep without a test, so a result with this ending must have it set.
      Complain("the " + std::string(compose::StepName(result.lastStep->kind)) +
               " upload failed: " + FailureText(last));
      // When the gateway replied, the code is 1 without asking ExitFor, so a failed upload cannot
      // end with 0 whatever code the reply carried.
      return last.outcome == UntTavrel::Outcome::Replied ? kExitRefused : ExitFor(last);
    case Ending::Cancelled:
      ExplainFailure(last, result.mayHaveBeenAccepted);
      // Fixed at 130, whatever the last reply was; only the explanation depends on whether the
      // submit may have gone through.
      return kExitInterrupted;
    case Ending::LocalFileError:
      Complain(result.error);
      break;
  }
  return kExitLocalFile;
}

}  // namespace cli
