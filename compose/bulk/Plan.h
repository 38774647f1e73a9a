// Plan: a bulk sending worked out before anything is sent. Every row of a
// spreadsheet is checked as a send would be (number, text, code page,
// handset encoding, parts) and either planned or refused with its reason;
// rows with the same text are grouped into submits of up to `batch`
// recipients. The plan is self-contained (the gateway, the account, the
// settings, every row's number and text, the input's SHA-256) and is
// identified by the SHA-256 of its content, so that an edited plan is
// known as such.
//
// Results are values; nothing is thrown.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CodePage.h"
#include "MessageCheck.h"
#include "Text.h"
#include "bulk/Spreadsheet.h"
#include "bulk/Template.h"

namespace compose::bulk {

// Why a row is not sent.
enum class RowProblem {
  None,
  BadNumber,   // not a phone number, or a spreadsheet's number form
  EmptyText,   // nothing left of the text once trimmed
  Duplicate,   // the same number with the same text in an earlier row
  SkipList,    // the number is on the skip list
  NotCarried,  // characters the code page cannot carry (unless substitution is allowed)
};

// "bad number", "empty text", "duplicate", "skip list", "not carried".
std::string_view ProblemName(RowProblem problem);
std::optional<RowProblem> ProblemFromName(std::string_view name);

struct PlannedRow {
  int row = 0;         // as a spreadsheet numbers it (the header is row 1)
  std::string number;  // normalized when it is one, else as written
  std::string text;    // as it is submitted (line breaks CR LF, trimmed)
  UntTavrel::HandsetEncoding encoding = UntTavrel::HandsetEncoding::Gsm7;
  std::size_t parts = 0;             // what the gateway charges for this recipient
  std::vector<std::string> forcing;  // the distinct characters that make it UCS-2
  RowProblem problem = RowProblem::None;
  std::string detail;  // what is wrong, for a refused row
};

// What the plan's run needs to know besides the rows.
struct PlanSettings {
  std::string gateway;  // the gateway's base address
  std::string corpId;
  std::string loginName;  // as typed
  std::string codePage;   // the code page's iconv name
  TextKind kind = TextKind::Normal;
  std::string subNumber;
  std::size_t batch = 100;  // recipients of one submit at most
  bool allowSubstitution = false;
};

struct PlanInput {
  std::string file;      // as given
  std::string sha256;    // of the file's bytes
  std::string encoding;  // as it was read
  std::string numberColumn;
  std::string textSource;  // "template" or "column"
  std::string text;        // the template, or the text column's name
  char delimiter = ',';    // the file's cell separator
};

// One submit of the run: the rows (indexes into Plan::rows) that share it.
struct PlannedSubmit {
  std::vector<std::size_t> rows;
};

struct Plan {
  PlanSettings settings;
  PlanInput input;
  std::vector<PlannedRow> rows;
  std::vector<PlannedSubmit> submits;  // the rows to send, grouped
};

// The figures a plan is judged by.
struct PlanTotals {
  std::size_t rows = 0;      // data rows read
  std::size_t planned = 0;   // rows that will be sent
  std::size_t messages = 0;  // submits
  std::size_t parts = 0;     // what the gateway charges: parts of every planned row
  std::size_t ucs2Rows = 0;  // planned rows that go as UCS-2
  // The characters that force UCS-2, each with the planned rows it is in.
  std::map<std::string, std::size_t> forcing;
  std::map<RowProblem, std::size_t> refused;
};

// Where a row's number and text come from.
struct RowSource {
  std::size_t numberColumn = 0;
  std::optional<Template> text;           // a template, or
  std::optional<std::size_t> textColumn;  // a column
};

// Checks every row; `skip` holds normalized numbers not to send to.
Plan MakePlan(const Table& table, const RowSource& source, const std::set<std::string>& skip,
              PlanSettings settings, PlanInput input, const UntTavrel::CodePage& codePage);

PlanTotals Totals(const Plan& plan);

// The plan as the file holds it: JSON of the plan and the SHA-256 of that
// JSON's text, which is the plan's id.
std::string PlanFileText(const Plan& plan);

// The plan's id: the SHA-256 (hex) of its content.
std::string PlanId(const Plan& plan);

struct ReadPlanFailure {
  std::string message;
};

// Reads a plan file back; a failure when it is not one, or when its content
// no longer has the SHA-256 it was written with (it was edited).
std::variant<Plan, ReadPlanFailure> ReadPlanFile(std::string_view text);

// SHA-256 of the bytes, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

}  // namespace compose::bulk
