// The gateway's replies read: every rule for what a reply says lives here,
// so that the window, the command line and the tests read them alike.
//
//   success:  a 1xx code (100, or 101 "nothing new to fetch")
//   submit:   "100 <id>", then one line per refused number: number, its
//             code, and the code's text
//   upload:   a reply beginning "100"; the rest, trimmed, is the stored
//             file's reference
//   reports:  "100 N", then N lines messageId|mobile|status|YYYY-MM-DD HH:MM:SS,
//             and for one part of a message sent in parts a fifth field
//             PART/PARTS ("2/3")
//   incoming: "100 N", then N lines mobile|subNumber|YYYY-MM-DD HH:MM:SS|text,
//             sub-number and text percent-encoded UTF-8 (MsgFormat 2); and
//             the whole reply as the window shows it (DecodeIncoming)
//
// A query's lines are read one by one: each that matches its layout is a
// record, each that does not is kept as it came (`unparsed`); `lines` holds
// the records only when every line matches and the count is right
// (otherwise nothing, and the raw text stands). A reply with a 1xx code and
// no lines ("101 no reports") has no records. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CodePage.h"
#include "Gateway.h"

namespace compose {

// The reply split at its line ends (CR LF or LF); a last empty line dropped.
std::vector<std::string> ReplyLines(std::string_view reply);

// A 1xx code: 100 success, 101 nothing new to fetch.
bool IsSuccessCode(std::string_view code);

struct ReportLine {
  std::string messageId, mobile, status, time;
  // The fifth field of one part of a message sent in parts; nullopt when
  // the line has none (a message of one part).
  std::optional<int> part, parts;
  std::string raw;  // the line as it came, without its line end
  bool operator==(const ReportLine&) const = default;
};
struct IncomingLine {
  std::string mobile, subNumber, time, text;  // decoded, valid UTF-8
  std::string raw;                            // the line as it came
  bool operator==(const IncomingLine&) const = default;
};
struct Refusal {
  std::string mobile, code, text;
  bool operator==(const Refusal&) const = default;
};

// One line of a reports reply; nullopt when it does not match the layout
// (four fields, none empty, the time as YYYY-MM-DD HH:MM:SS, and a fifth
// PART/PARTS with 1 <= PART <= PARTS when there is one).
std::optional<ReportLine> ParseReportLine(std::string_view line);
// One line of an incoming-messages reply, its fields decoded.
std::optional<IncomingLine> ParseIncomingLine(std::string_view line,
                                              const UntTavrel::CodePage& codePage);

std::optional<std::vector<ReportLine>> ParseReports(std::string_view reply);
std::optional<std::vector<IncomingLine>> ParseIncoming(std::string_view reply,
                                                       const UntTavrel::CodePage& codePage);
// The refused numbers of a submit whose first line is "100 <id>"; nullopt
// when a line after the first is not a refusal.
std::optional<std::vector<Refusal>> ParseRefusals(std::string_view reply);

// The incoming field as the window decodes it: back into the code page,
// percent escapes undone, read as UTF-8 (a malformed byte as U+FFFD).
std::string DecodeIncomingField(std::string_view field, const UntTavrel::CodePage& codePage);

// An incoming-messages reply as the window shows it: the reply rule
// applied, the text put back into the gateway's code page and its percent
// escapes undone (MsgFormat 2 carries UTF-8, percent-encoded). The result
// is the sender's bytes, meant as UTF-8 but not checked: malformed bytes
// stay as they are (see ValidUtf8).
std::string DecodeIncoming(const UntTavrel::CodePage& codePage, std::string_view reply);

// ---- A reply read as a command's result -------------------------------------

// A submit's reply read.
struct SendResult {
  UntTavrel::Reply reply;  // as the gateway gave it, the raw text kept
  // The gateway replied with a 1xx code.
  bool succeeded = false;
  // The rest of the first line after "100", trimmed, when the code is 100.
  std::optional<std::string> messageId;
  // The numbers refused after "100 <id>", when every line after the first
  // is a refusal (an empty list when there are none); nullopt otherwise.
  std::optional<std::vector<Refusal>> refused;
  // Accepted with code 100, and more lines after the first: refused for
  // some recipients.
  bool partlyRefused = false;
  // The request went out whole and no reply came (a transport failure or a
  // cancel after sending): the gateway may have accepted it.
  bool mayHaveBeenAccepted = false;
  // The journal's entry for it ("J<n>"), when a journal was given and took it.
  std::optional<std::int64_t> journalId;
  // Why the journal did not keep it, or not all of it; "" when it did (or
  // none was given). A journal that could not be written before the request
  // stops the job: nothing is sent, and the reply is a LocalFailure with
  // this text.
  std::string journalError;
};
SendResult ReadSubmitReply(UntTavrel::Reply reply);

// A query's reply read: its lines as records where every one parses.
template <typename Line>
struct FetchResult {
  UntTavrel::Reply reply;  // the raw text kept
  bool succeeded = false;  // a 1xx code
  // The first line of a reply ("100 2"); "" when there was no reply.
  std::string firstLine;
  // The records, when the gateway replied and every line parses.
  std::optional<std::vector<Line>> lines;
  // Of a reply with a 1xx code: every line after the first that parses, in
  // order, also when others do not; and those that do not, as they came.
  std::vector<Line> records;
  std::vector<std::string> unparsed;
  // Why the journal did not keep the lines; "" when it did (or none was
  // given). The lines are in the result all the same.
  std::string journalError;
};

using ReportsResult = FetchResult<ReportLine>;
ReportsResult ReadReportsReply(UntTavrel::Reply reply);

struct IncomingResult : FetchResult<IncomingLine> {
  // The whole reply text as the window shows it (DecodeIncoming), also for
  // a failure's text.
  std::string decoded;
};
IncomingResult ReadIncomingReply(UntTavrel::Reply reply, const UntTavrel::CodePage& codePage);

// An upload's reply read.
struct UploadResult {
  UntTavrel::Reply reply;  // the raw text kept
  // The gateway replied, and the reply begins with "100": the file is stored.
  bool succeeded = false;
  // The rest of the reply after "100", trimmed, when it succeeded (it may be
  // empty: a bare "100").
  std::string reference;
};
UploadResult ReadUploadReply(UntTavrel::Reply reply);

}  // namespace compose
