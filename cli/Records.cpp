/*
 * Reads gateway replies into records, all or nothing: ReplyLines cuts the text into lines, the
 * first line is checked, and one later line that does not fit makes the whole result nullopt. An
 * empty list is different: the reply fitted and had no records. Reports and incoming messages
 * share the count check and the cut at '|', while refusals have patterns of their own, because
 * their first line carries an id and not a count.
 */
#include "Records.h"

#include <regex>

#include "Text.h"
#include "UntTavrel.h"

namespace cli {

namespace {

// Empty fields are kept, "a||b" giving three and "" giving one, so a test for four fields is a
// test for exactly three separators.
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

// Checks the shape only: "2024-99-99 99:99:99" passes.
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
    // Compared as text, so a long run of digits cannot overflow; "100 02" before two lines does
    // not fit.
    return m[1].str() == std::to_string(lines.size() - 1);
  }
  return lines.size() == 1 && std::regex_match(lines[0], codeOnly);
}

}  // namespace

std::vector<std::string> ReplyLines(std::string_view reply) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With "<" a final line break adds no empty line: "a\n" gives one line, "a\n\n" gives two.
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

std::optional<std::vector<ReportRecord>> ParseReports(std::string_view reply) {
  const std::vector<std::string> lines = ReplyLines(reply);
  if (!CountLineFits(lines)) return std::nullopt;
  std::vector<ReportRecord> records;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = Split(lines[i], '|');
    if (f.size() != 4 || f[0].empty() || f[1].empty() || f[2].empty() || !IsTime(f[3]))
      return std::nullopt;
    records.push_back({f[0], f[1], f[2], f[3]});
  }
  return records;
}

std::string DecodeIncomingField(std::string_view field, const UntTavrel::CodePage& codePage) {
  return compose::ValidUtf8(UntTavrel::DecodeUrl(codePage.Encode(field)));
}

std::optional<std::vector<IncomingRecord>> ParseIncoming(std::string_view reply,
                                                         const UntTavrel::CodePage& codePage) {
  const std::vector<std::string> lines = ReplyLines(reply);
  if (!CountLineFits(lines)) return std::nullopt;
  std::vector<IncomingRecord> records;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Cut before decoding, so an escaped "%7C" in the text becomes a '|' without splitting the
    // record.
    const std::vector<std::string> f = Split(lines[i], '|');
    // Sub-number and text may be empty, unlike a report's fields.
    if (f.size() != 4 || f[0].empty() || !IsTime(f[2])) return std::nullopt;
    records.push_back(
        {f[0], DecodeIncomingField(f[1], codePage), f[2], DecodeIncomingField(f[3], codePage)});
  }
  return records;
}

std::optional<std::vector<RefusedRecord>> ParseRefusals(std::string_view reply) {
  const std::vector<std::string> lines = ReplyLines(reply);
  static const std::regex accepted(R"(100 \S+)");
  if (lines.empty() || !std::regex_match(lines[0], accepted)) return std::nullopt;
  // A refused number, its code, and the code's text, separated by "|",
  // ":", spaces or tabs.
  static const std::regex refused(R"((\+?\d{1,21})[|:\s]+(\d+)[|:\s]*(.*))");
  std::vector<RefusedRecord> records;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    // ReplyLines drops one final line break; this lets a second one pass. An empty line anywhere
    // else fails the pattern.
    if (lines[i].empty() && i + 1 == lines.size()) break;
    if (!std::regex_match(lines[i], m, refused)) return std::nullopt;
    records.push_back({m[1].str(), m[2].str(), compose::TrimControlText(m[3].str())});
  }
  return records;
}

}  // namespace cli
