// The gateway's replies read: every rule for what a reply says lives here,
// so that the window, the command line and the tests read them alike.
//
//   success:  a 1xx code (100, or 101 "nothing new to fetch")
//   submit:   "100 <id>", then one line per refused number: number, its
//             code, and the code's text
//   upload:   a reply beginning "100"; the rest, trimmed, is the stored
//             file's reference
//   reports:  "100 N", then N lines messageId|mobile|status|YYYY-MM-DD HH:MM:SS
//   incoming: "100 N", then N lines mobile|subNumber|YYYY-MM-DD HH:MM:SS|text,
//             sub-number and text percent-encoded UTF-8 (MsgFormat 2); and
//             the whole reply as the window shows it (DecodeIncoming)
//
// Lines are read as records only when every line matches its layout
// (otherwise nothing, and the raw text stands); a reply with a 1xx code and
// no lines ("101 no reports") has no records. Nothing here throws.
#pragma once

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
  bool operator==(const ReportLine&) const = default;
};
struct IncomingLine {
  std::string mobile, subNumber, time, text;  // decoded, valid UTF-8
  bool operator==(const IncomingLine&) const = default;
};
struct Refusal {
  std::string mobile, code, text;
  bool operator==(const Refusal&) const = default;
};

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
