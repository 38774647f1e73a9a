// Spreadsheet: a CSV or TSV file exported from a spreadsheet program, read
// as a header row and data rows of UTF-8 cells.
//
// Results are values: a failure is a message, nothing is thrown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace compose::bulk {

// The file's text in UTF-8 and the encoding it was read as.
struct DecodedText {
  std::string utf8;
  std::string encoding;  // "UTF-8", "UTF-8 with byte-order mark", "UTF-16LE", "UTF-16BE", "GB18030"
};

struct DecodeFailure {
  std::string message;  // names the byte offset where reading failed
  std::size_t offset = 0;
};

// The encodings `--encoding` may name, in the spelling DecodedText uses
// for them (without the mark).
const std::vector<std::string>& KnownEncodings();

// The text of a spreadsheet's export. With `forced` empty: a byte-order
// mark decides (UTF-8, UTF-16LE, UTF-16BE); otherwise strict UTF-8;
// otherwise GB18030, as Chinese spreadsheet programs save. `forced` (one of
// KnownEncodings(), case aside) reads the bytes as that encoding only (a
// mark of that encoding is skipped). A file that is none of these is a
// failure naming the byte offset.
std::variant<DecodedText, DecodeFailure> DecodeSpreadsheetText(std::string_view bytes,
                                                               std::string_view forced = {});

// One data row: its number as a spreadsheet shows it (the header is row 1,
// the first data row 2; a cell with a line break in it is still one row)
// and its cells, as many as the header has (missing cells are empty).
struct Row {
  int number = 0;
  std::vector<std::string> cells;
};

struct Table {
  std::vector<std::string> header;  // the column names as written
  std::vector<Row> rows;            // rows whose cells are all empty are left out
};

struct TableFailure {
  std::string message;
};

// The delimiter of a file by its name: tab for ".tsv" and ".tab", comma
// otherwise.
char DelimiterForFile(std::string_view path);

// Reads the text as comma- (or `delimiter`-) separated values with quotes
// as spreadsheet programs write them (RFC 4180). A row with more cells than
// the header is a failure naming the row; an empty file is one too.
std::variant<Table, TableFailure> ReadTable(std::string_view utf8, char delimiter);

// The index of the column whose name, trimmed, equals `name` (case aside
// for ASCII letters); nullopt when there is none.
std::optional<std::size_t> FindColumn(const std::vector<std::string>& header,
                                      std::string_view name);

// The number column when none is named: the first column whose trimmed
// name is, case aside, "mobile", "phone", "number", "手机", "手机号" or "号码".
std::optional<std::size_t> FindNumberColumn(const std::vector<std::string>& header);

}  // namespace compose::bulk
