// Status: where each row of a bulk plan stands, as the journal has it
// (with the delivery reports tied to its number), and the input's rows
// written back as CSV with their outcome beside them.
//
// Results are values; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Journal.h"
#include "bulk/Plan.h"
#include "bulk/Run.h"

namespace compose::bulk {

struct RowStatus {
  int row = 0;
  std::string number, text;
  std::size_t parts = 0;
  journal::PlanRowState state = journal::PlanRowState::Planned;
  std::string detail;
  std::string messageId;
  std::optional<std::int64_t> submission;  // its journal id ("J<n>")
  // From the delivery reports (or the submit's refusal) of its number.
  std::optional<journal::RecipientState> delivery;
  std::string statusWord;
};

// Each row of the plan, in the plan's order: as the journal has it, or
// (for a plan the journal does not know: never run) planned, or skipped
// with its problem.
std::vector<RowStatus> StatusOf(const Plan& plan, const std::vector<journal::PlanRowView>& rows);

// The rows counted by their state.
RowCounts CountStatus(const std::vector<RowStatus>& rows);

// The outcome columns appended to the input's: state, message_id,
// delivery, status_word, detail.
const std::vector<std::string>& StatusColumns();

struct StatusCsvFailure {
  std::string message;
};

// The input's header and rows (as the plan read them: its encoding and
// delimiter) with the outcome columns appended, as UTF-8 CSV with every
// cell quoted and rows ended by CR LF. `excel`: a byte-order mark first,
// and a cell that begins with "=", "+", "-" or "@" given a leading "'" so
// that a spreadsheet never runs it. Refused when the bytes are not the
// input the plan was made from (their SHA-256 differs).
std::variant<std::string, StatusCsvFailure> StatusCsv(const Plan& plan,
                                                      const std::vector<RowStatus>& rows,
                                                      std::string_view inputBytes, bool excel);

}  // namespace compose::bulk
