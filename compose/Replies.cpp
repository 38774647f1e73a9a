/*
 * Turns the gateway's text replies into typed results. Each Read...Reply function takes the reply
 * over, decides success and then parses. A fetch is read twice: ReadFetch is tolerant and sorts
 * lines into records and unparsed ones, while EveryLine is strict and gives all records or
 * nullopt. With "100 2" and one bad line of two, there is one record, one unparsed line and no
 * `lines`.
 */
#include "Replies.h"

#include <regex>
#include <type_traits>

#include "Text.h"
#include "UntTavrel.h"

namespace compose {

namespace {

// Keeps empty fields, so n separators always give n + 1 fields: "a||b" gives "a", "", "b". The
// line parsers depend on this when they check the field count.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find(separator, start);
    fields.push_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return fields;
    start = end + 1;
  }
}

// Checks the shape only, not whether the date exists. The pattern is static because building a
// regex costs far more than matching one.
bool IsTime(const std::string& text) {
  static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  return std::regex_match(text, time);
}

// "1xx N" with N the count of the lines that follow; or a 1xx code alone
// with no lines ("101 no reports").
bool CountLineFits(const std::vector<std::string>& lines) {
  if (lines.empty()) return false;
  static const std::regex counted(R"(1\d\d (\d+))");
  static const std::regex codeOnly(R"(1\d\d(\D.*)?)");
  std::smatch m;
  if (std::regex_match(lines[0], m, counted)) {
    // Compared as text, so a huge count cannot overflow. "100 2" needs three lines in all; "100 3"
    // standing alone fails here and does not fall through to the code-only form.
    return m[1].str() == std::to_string(lines.size() - 1);
  }
  return lines.size() == 1 && std::regex_match(lines[0], codeOnly);
}

bool Replied(const UntTavrel::Reply& reply) { return reply.outcome == UntTavrel::Outcome::Replied; }

// Every line after the count line read by `parse`, when the count fits and
// every line parses; nullopt otherwise.
template <typename Parse>
auto EveryLine(std::string_view reply, Parse&& parse) -> std::optional<
    std::vector<typename std::invoke_result_t<Parse, std::string_view>::value_type>> {
  const std::vector<std::string> lines = ReplyLines(reply);
  if (!CountLineFits(lines)) return std::nullopt;
  std::vector<typename std::invoke_result_t<Parse, std::string_view>::value_type> records;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto record = parse(lines[i]);
    // One line that does not parse discards the whole reading. A code-only reply gives an empty
    // vector instead, so callers can tell "none" from "not understood".
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

// What every query's reading shares: success by the code, the first line,
// and, of a reply with a 1xx code, each line after the first as a record
// or as unparsed.
template <typename Line, typename Parse>
void ReadFetch(FetchResult<Line>& result, Parse&& parse) {
  result.succeeded = Replied(result.reply) && IsSuccessCode(result.reply.code);
  if (!Replied(result.reply)) return;
  const std::vector<std::string> lines = ReplyLines(result.reply.text);
  if (!lines.empty()) result.firstLine = lines[0];
  // Under any other code the further lines are not records, so both lists stay empty; the journal
  // functions rely on that.
  if (!result.succeeded) return;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto record = parse(lines[i])) {
      result.records.push_back(std::move(*record));
    } else {
      result.unparsed.push_back(lines[i]);
    }
  }
}

}  // namespace

// A line break at the end adds no empty line: "100 1\r\nabc\r\n" gives two lines. CountLineFits
// counts on this, while an empty line in between is kept.
std::vector<std::string> ReplyLines(std::string_view reply) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string line(reply.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool IsSuccessCode(std::string_view code) { return code.size() == 3 && code[0] == '1'; }

std::optional<ReportLine> ParseReportLine(std::string_view line) {
  const std::vector<std::string> f = Split(std::string(line), '|');
  if (f.size() != 4 && f.size() != 5) return std::nullopt;
  if (f[0].empty() || f[1].empty() || f[2].empty() || !IsTime(f[3])) return std::nullopt;
  ReportLine r{f[0], f[1], f[2], f[3], std::nullopt, std::nullopt, std::string(line)};
  if (f.size() == 5) {
    // PART/PARTS: at most three digits each, as no message has more parts.
    static const std::regex ofParts(R"(([1-9]\d{0,2})/([1-9]\d{0,2}))");
    std::smatch m;
    if (!std::regex_match(f[4], m, ofParts)) return std::nullopt;
    // The pattern allows one to three digits, so stoi cannot throw. "2/3" gives part 2 of 3; "0/3"
    // fails the pattern and "3/2" the check below.
    r.part = std::stoi(m[1].str());
    r.parts = std::stoi(m[2].str());
    if (*r.part > *r.parts) return std::nullopt;
  }
  return r;
}

std::optional<IncomingLine> ParseIncomingLine(std::string_view line,
                                              const UntTavrel::CodePage& codePage) {
  // Split before decoding, so a "|" that the sender's text carries as %7C does not count as a
  // separator. The sub-number and the text may be empty; the number and the time may not.
  const std::vector<std::string> f = Split(std::string(line), '|');
  if (f.size() != 4 || f[0].empty() || !IsTime(f[2])) return std::nullopt;
  return IncomingLine{f[0], DecodeIncomingField(f[1], codePage), f[2],
                      DecodeIncomingField(f[3], codePage), std::string(line)};
}

std::optional<std::vector<ReportLine>> ParseReports(std::string_view reply) {
  return EveryLine(reply, [](std::string_view line) { return ParseReportLine(line); });
}

std::string DecodeIncomingField(std::string_view field, const UntTavrel::CodePage& codePage) {
  // The field is turned back into code page bytes before its URL escapes are decoded, and
  // ValidUtf8 comes last so that it also covers what the escapes produced.
  return ValidUtf8(UntTavrel::DecodeUrl(codePage.Encode(field)));
}

std::optional<std::vector<IncomingLine>> ParseIncoming(std::string_view reply,
                                                       const UntTavrel::CodePage& codePage) {
  return EveryLine(reply, [&](std::string_view line) { return ParseIncomingLine(line, codePage); });
}

std::optional<std::vector<Refusal>> ParseRefusals(std::string_view reply) {
  const std::vector<std::string> lines = ReplyLines(reply);
  static const std::regex accepted(R"(100 \S+)");
  // nullopt means the reply is not an acceptance with an id; an empty vector means it is one and
  // refuses no one.
  if (lines.empty() || !std::regex_match(lines[0], accepted)) return std::nullopt;
  std::vector<Refusal> records;
  // Most replies refuse no one: the refusals' pattern (about 0.2 ms to
  // build, more than the whole reply's reading) is made only for a reply
  // with more than its first line (and an empty last one, as below).
  if (lines.size() == 1 || (lines.size() == 2 && lines[1].empty())) return records;
  // A refused number, its code, and the code's text, separated by "|",
  // ":", spaces or tabs.
  static const std::regex refused(R"((\+?\d{1,21})[|:\s]+(\d+)[|:\s]*(.*))");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    // Only the last line may be empty; an empty line further up fails the pattern and makes the
    // whole result nullopt.
    if (lines[i].empty() && i + 1 == lines.size()) break;
    if (!std::regex_match(lines[i], m, refused)) return std::nullopt;
    // "13800138000:201 black list" gives the number 13800138000, the code 201 and the text "black
    // list".
    records.push_back({m[1].str(), m[2].str(), TrimControlText(m[3].str())});
  }
  return records;
}

std::string DecodeIncoming(const UntTavrel::CodePage& codePage, std::string_view reply) {
  // Line feeds are expanded before the escapes are decoded, so one that comes out of a %0A is left
  // alone.
  return UntTavrel::DecodeUrl(codePage.Encode(ExpandLineFeeds(reply)));
}

SendResult ReadSubmitReply(UntTavrel::Reply reply) {
  SendResult result;
  result.reply = std::move(reply);
  const UntTavrel::Reply& r = result.reply;
  result.succeeded = Replied(r) && IsSuccessCode(r.code);
  result.mayHaveBeenAccepted = r.MayHaveBeenAccepted();
  const std::vector<std::string> lines = ReplyLines(r.text);
  // substr(3) needs a first line of at least three characters, which holds as long as `code` was
  // read from its start. "100 8613" gives the id "8613"; a bare "100" gives an empty id, not
  // nullopt.
  if (r.code == "100") result.messageId = TrimControlText(lines.empty() ? "" : lines[0].substr(3));
  if (Replied(r)) {
    result.refused = ParseRefusals(r.text);
    // Goes by the number of lines, not by ParseRefusals, so lines that fit no refusal pattern
    // still mark the submit as partly refused.
    result.partlyRefused = r.code == "100" && lines.size() > 1;
  }
  return result;
}

ReportsResult ReadReportsReply(UntTavrel::Reply reply) {
  ReportsResult result;
  result.reply = std::move(reply);
  ReadFetch(result, [](std::string_view line) { return ParseReportLine(line); });
  if (Replied(result.reply)) result.lines = ParseReports(result.reply.text);
  return result;
}

IncomingResult ReadIncomingReply(UntTavrel::Reply reply, const UntTavrel::CodePage& codePage) {
  IncomingResult result;
  result.reply = std::move(reply);
  ReadFetch(result, [&](std::string_view line) { return ParseIncomingLine(line, codePage); });
  if (Replied(result.reply)) result.lines = ParseIncoming(result.reply.text, codePage);
  // Made whatever the outcome, so the text of a failed query can be shown decoded too.
  result.decoded = DecodeIncoming(codePage, result.reply.text);
  return result;
}

UploadResult ReadUploadReply(UntTavrel::Reply reply) {
  UploadResult result;
  result.reply = std::move(reply);
  // compare() clips to the text's length, so a short or empty reply is just unequal; once it
  // matches, the substr(3) below is within range.
  result.succeeded = Replied(result.reply) && result.reply.text.compare(0, 3, "100") == 0;
  if (result.succeeded)
    result.reference = TrimControlText(std::string_view(result.reply.text).substr(3));
  return result;
}

}  // namespace compose
