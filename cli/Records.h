// The gateway's multi-line replies read as records, only when every line
// matches the layout (otherwise nothing, and the raw text stands):
//   reports:  "100 N", then N lines messageId|mobile|status|YYYY-MM-DD HH:MM:SS
//   incoming: "100 N", then N lines mobile|subNumber|YYYY-MM-DD HH:MM:SS|text,
//             sub-number and text percent-encoded UTF-8 (MsgFormat 2)
//   submit:   "100 <id>", then one line per refused number: number, its
//             code, and the code's text
// A reply with a 1xx code and no lines ("101 no reports") has no records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CodePage.h"

namespace cli {

// The reply split at its line ends (CR LF or LF); a last empty line dropped.
std::vector<std::string> ReplyLines(std::string_view reply);

struct ReportRecord {
  std::string messageId, mobile, status, time;
};
struct IncomingRecord {
  std::string mobile, subNumber, time, text;  // decoded, valid UTF-8
};
struct RefusedRecord {
  std::string mobile, code, text;
};

std::optional<std::vector<ReportRecord>> ParseReports(std::string_view reply);
std::optional<std::vector<IncomingRecord>> ParseIncoming(std::string_view reply,
                                                         const UntTavrel::CodePage& codePage);
// The refused numbers of a submit whose first line is "100 <id>"; nullopt
// when a line after the first is not a refusal.
std::optional<std::vector<RefusedRecord>> ParseRefusals(std::string_view reply);

// The incoming field as the window decodes it: back into the code page,
// percent escapes undone, read as UTF-8 (a malformed byte as U+FFFD).
std::string DecodeIncomingField(std::string_view field, const UntTavrel::CodePage& codePage);

}  // namespace cli
