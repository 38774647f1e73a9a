/*
 * Turns journal entries into CSV text, and writes bytes to a file of mode 600. The header and row
 * functions pass their cells through Row, which quotes each with Cell and ends the line, so a
 * caller puts the header first and appends rows after it. The excel option guards cells in both
 * but adds the byte order mark to the header alone.
 */
#include "Export.h"

#include <csv.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Times.h"

namespace journal {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// One cell quoted by libcsv (a quote inside doubled), guarded for a
// spreadsheet when asked.
std::string Cell(const std::string& value, const CsvOptions& options) {
  std::string text = value;
  // A spreadsheet may take a cell that starts with one of these as a formula; the apostrophe makes
  // it text, so +123 is written as '+123.
  if (options.excel && !text.empty() &&
      std::string_view("=+-@").find(text[0]) != std::string::npos) {
    text.insert(text.begin(), '\'');
  }
  // csv_write gives the size it needs; a quote per character at most, and two around.
  std::string quoted(text.size() * 2 + 2, '\0');
  // For a"b the buffer is 8 bytes and csv_write uses 6, so the resize drops the rest; an empty
  // value still gives two quotes.
  quoted.resize(csv_write(quoted.data(), quoted.size(), text.data(), text.size()));
  return quoted;
}

std::string Row(const std::vector<std::string>& cells, const CsvOptions& options) {
  std::string row;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) row += ',';
    row += Cell(cells[i], options);
  }
  return row + "\r\n";
}

std::string PartStates(const RecipientView& r) {
  std::string text;
  // Two parts read as "1 delivered DELIVRD; 2 pending": a part with no word yet ends at its state.
  for (const PartView& p : r.parts) {
    if (!text.empty()) text += "; ";
    text += std::to_string(p.part) + " " + std::string(StateName(p.state));
    if (!p.statusWord.empty()) text += " " + p.statusWord;
  }
  return text;
}

std::string LatestReport(const RecipientView& r) {
  std::string latest;
  // Compared as text, which finds the latest only among times of one fixed-width format, year
  // first; an empty time loses to any other.
  for (const PartView& p : r.parts) latest = std::max(latest, p.reportTime);
  return latest;
}

// Same order as the cells in IncomingCsvRow; a column added here needs its cell there.
const std::vector<std::string> kIncomingColumns = {
    "id", "fetched", "gateway", "corp_id", "login", "mobile", "sub_number", "time", "text", "raw"};

}  // namespace

std::string WritePrivateFile(const std::filesystem::path& file, std::string_view bytes) {
  // Reads errno, so it must come straight after the call that failed; the message is made before
  // closer closes the file.
  const auto fail = [&] { return file.string() + ": " + std::strerror(errno); };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail();
  // The descriptor's one owner is this scope: closed on every path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A file that was there keeps its mode unless it is made private again.
  if (::fchmod(fd, 0600) != 0) return fail();
  while (!bytes.empty()) {
    // write may take fewer bytes than offered, so the loop goes on with what is left.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return "";
}

// The order must match the cells SentCsvCells builds for each recipient.
std::vector<std::string> SentCsvColumns() {
  return {"journal_id", "created",    "gateway",     "corp_id",      "login",
          "kind",       "message_id", "state",       "recipient",    "recipient_state",
          "status",     "parts",      "report_time", "refusal_code", "refusal_text",
          "text"};
}

std::vector<std::vector<std::string>> SentCsvCells(const MessageView& m) {
  std::vector<std::vector<std::string>> rows;
  for (const RecipientView& r : m.recipients) {
    std::string state(StateName(r.state));
    // Overdue is a flag beside the state, and its word replaces the state's in this column.
    if (r.overdue) state = "overdue";
    rows.push_back({"J" + std::to_string(m.journalId), IsoLocalTime(m.created), m.account.gateway,
                    m.account.corpId, m.account.login, m.kind, m.messageId,
                    std::string(StateKey(m.state)), r.mobile, state, r.statusWord, PartStates(r),
                    LatestReport(r), r.refusalCode, r.refusalText, m.text});
  }
  return rows;
}

std::string SentCsvHeader(const CsvOptions& options) {
  return (options.excel ? kByteOrderMark : "") + Row(SentCsvColumns(), options);
}

std::string SentCsvRows(const MessageView& message, const CsvOptions& options) {
  std::string rows;
  for (const auto& cells : SentCsvCells(message)) rows += Row(cells, options);
  return rows;
}

std::string IncomingCsvHeader(const CsvOptions& options) {
  return (options.excel ? kByteOrderMark : "") + Row(kIncomingColumns, options);
}

std::string IncomingCsvRow(const IncomingView& m, const CsvOptions& options) {
  return Row({std::to_string(m.id), IsoLocalTime(m.fetched), m.account.gateway, m.account.corpId,
              m.account.login, m.mobile, m.subNumber, m.time, m.text, m.raw},
             options);
}

}  // namespace journal
