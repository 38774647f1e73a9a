// Sheet: from a spreadsheet file's bytes to a plan, the steps every front
// takes alike: the encoding found (or named), the rows read, the number
// column and the text chosen, the skip list applied, every row checked.
// The window reads the sheet first (to offer its columns) and plans it
// after; the command line does both at once.
//
// Results are values; nothing is thrown.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "CodePage.h"
#include "bulk/Plan.h"
#include "bulk/Spreadsheet.h"

namespace compose::bulk {

struct SheetFailure {
  enum class Kind {
    Encoding,  // none of the encodings reads the bytes (the offset is named)
    Table,     // not rows of separated values
    Choice,    // a column or a placeholder that the header does not have, no text given
  };
  Kind kind = Kind::Table;
  std::string message;
};

// A sheet read: its rows and the encoding it was read in.
struct Sheet {
  Table table;
  std::string encoding;  // as DecodedText names it
  char delimiter = ',';
};

// Decodes the bytes (`encoding` "" finds it; see DecodeSpreadsheetText) and
// reads the rows with `delimiter` (nullopt: by the file's name).
std::variant<Sheet, SheetFailure> ReadSheet(std::string_view bytes, std::string_view fileName,
                                            std::string_view encoding = {},
                                            std::optional<char> delimiter = std::nullopt);

// What to plan of a sheet.
struct SheetChoice {
  std::string numberColumn;  // "": the first column named like one (FindNumberColumn)
  // The text: a template, or the name of a column; exactly one is given.
  std::optional<std::string> templateText;
  std::optional<std::string> textColumn;
  std::set<std::string> skip;  // numbers not to send to, normalized
};

// The plan of a sheet read from `file` (its bytes' SHA-256 in `sha256`).
// A failure of the kind Choice names the column or placeholder, listing
// the header's columns.
std::variant<Plan, SheetFailure> PlanSheet(const Sheet& sheet, const SheetChoice& choice,
                                           const std::string& file, const std::string& sha256,
                                           PlanSettings settings,
                                           const UntTavrel::CodePage& codePage);

// A skip list's numbers: one a line, blank lines and "#" comments left out,
// each read by the number rule (NormalizeNumber); a failure names the line
// ("NAME:LINE: ...").
std::variant<std::set<std::string>, std::string> ReadSkipList(std::string_view text,
                                                              std::string_view name);

// The header's columns as a failure message lists them: "mobile, name".
std::string ColumnList(const std::vector<std::string>& header);

}  // namespace compose::bulk
