/*
 * Joins a plan with what the journal knows of its rows, and writes the result beside the original
 * input as CSV. StatusOf builds the row statuses in plan order; CountStatus sums them and
 * StatusCsv takes them back in. StatusCsv first makes sure that the input bytes are those of the
 * plan, then reads them again through ReadSheet with the plan's encoding and delimiter. Rows are
 * matched by their row number throughout, not by their position.
 */
#include "bulk/Status.h"

#include <csv.h>

#include <map>

#include "bulk/Sheet.h"

namespace compose::bulk {

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// One cell quoted by libcsv (a quote inside doubled), guarded for a
// spreadsheet when asked.
std::string Cell(std::string text, bool excel) {
  if (excel && !text.empty() && std::string_view("=+-@").find(text[0]) != std::string::npos) {
    text.insert(text.begin(), '\'');
  }
  // csv_write gives the size it needs: a quote per character at most, and two around.
  std::string quoted(text.size() * 2 + 2, '\0');
  // csv_write returns the length of the quoted cell, and the spare room is cut off: a"b has 3
  // characters, gets a buffer of 8 and fills 6 as "a""b".
  quoted.resize(csv_write(quoted.data(), quoted.size(), text.data(), text.size()));
  return quoted;
}

std::string CsvLine(const std::vector<std::string>& cells, bool excel) {
  std::string row;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) row += ',';
    row += Cell(cells[i], excel);
  }
  return row + "\r\n";
}

// The encoding a plan names, as DecodeSpreadsheetText is told it.
std::string ForcedEncoding(const std::string& named) {
  // A plan may name "UTF-8 with byte-order mark", which KnownEncodings lacks and forced decoding
  // would refuse. Plain "UTF-8" reads the same bytes, as it skips the mark too.
  return named.starts_with("UTF-8") ? "UTF-8" : named;
}

}  // namespace

std::vector<RowStatus> StatusOf(const Plan& plan, const std::vector<journal::PlanRowView>& rows) {
  std::map<int, const journal::PlanRowView*> byRow;
  // The map points into `rows`, so it must not outlive them. If a row number occurs twice, the
  // later entry wins.
  for (const journal::PlanRowView& v : rows) byRow[v.row] = &v;
  std::vector<RowStatus> status;
  status.reserve(plan.rows.size());
  for (const PlannedRow& r : plan.rows) {
    RowStatus s;
    s.row = r.row;
    s.number = r.number;
    s.text = r.text;
    s.parts = r.parts;
    // The journal's entry goes before the plan's own problem. A row with neither keeps the default
    // state, Planned.
    if (const auto found = byRow.find(r.row); found != byRow.end()) {
      const journal::PlanRowView& v = *found->second;
      s.state = v.state;
      s.detail = v.detail;
      s.messageId = v.messageId;
      s.submission = v.submission;
      s.delivery = v.delivery;
      s.statusWord = v.statusWord;
    } else if (r.problem != RowProblem::None) {
      s.state = journal::PlanRowState::Skipped;
      s.detail = std::string(ProblemName(r.problem)) + ": " + r.detail;
    }
    status.push_back(std::move(s));
  }
  return status;
}

RowCounts CountStatus(const std::vector<RowStatus>& rows) {
  RowCounts counts;
  for (const RowStatus& s : rows) counts.Add(s.state);
  return counts;
}

const std::vector<std::string>& StatusColumns() {
  // StatusCsv appends its cells in this same order, so a column added or moved here must be added
  // or moved there.
  static const std::vector<std::string> kColumns{"state", "message_id", "delivery", "status_word",
                                                 "detail"};
  return kColumns;
}

std::variant<std::string, StatusCsvFailure> StatusCsv(const Plan& plan,
                                                      const std::vector<RowStatus>& rows,
                                                      std::string_view inputBytes, bool excel) {
  // Row numbers mean something only for the very same bytes. In an edited file they could put an
  // outcome beside another person's row, so this check comes before any reading.
  if (Sha256Hex(inputBytes) != plan.input.sha256) {
    return StatusCsvFailure{"the input is no longer the one the plan was made from (its SHA-256 " +
                            Sha256Hex(inputBytes) + " is not the plan's " + plan.input.sha256 +
                            ")"};
  }
  auto sheet = ReadSheet(inputBytes, plan.input.file, ForcedEncoding(plan.input.encoding),
                         plan.input.delimiter);
  if (auto* failure = std::get_if<SheetFailure>(&sheet)) {
    return StatusCsvFailure{failure->message};
  }
  // Refers into `sheet`, which has to stay alive until the rows are written.
  const Table& table = std::get<Sheet>(sheet).table;
  std::map<int, const RowStatus*> byRow;
  for (const RowStatus& s : rows) byRow[s.row] = &s;

  std::string csv = excel ? kByteOrderMark : "";
  std::vector<std::string> header = table.header;
  header.insert(header.end(), StatusColumns().begin(), StatusColumns().end());
  // The header goes through the same guard as the data, since its names also come from the input
  // file.
  csv += CsvLine(header, excel);
  for (const Row& row : table.rows) {
    std::vector<std::string> cells = row.cells;
    const auto found = byRow.find(row.number);
    if (found == byRow.end()) {
      // A row without a status gets one empty cell per outcome column, which keeps the lines
      // equally wide.
      cells.insert(cells.end(), StatusColumns().size(), "");
    } else {
      const RowStatus& s = *found->second;
      cells.push_back(std::string(journal::PlanRowStateName(s.state)));
      cells.push_back(s.messageId);
      cells.push_back(s.delivery ? std::string(journal::StateName(*s.delivery)) : "");
      cells.push_back(s.statusWord);
      cells.push_back(s.detail);
    }
    csv += CsvLine(cells, excel);
  }
  return csv;
}

}  // namespace compose::bulk
