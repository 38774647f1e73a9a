/*
 * Chains decoding, table reading and planning, and turns the failure of a stage into a
 * SheetFailure whose kind tells which stage it was. ReadSheet returns the rows with the encoding
 * and delimiter that were really used. PlanSheet looks up the caller's column names in that
 * sheet's header, then passes the rows, the column indexes and a record of the input to MakePlan.
 * ReadSkipList runs apart from these, and its set has the type of the choice's skip list, so it is
 * read before planning.
 */
#include "bulk/Sheet.h"

#include "Numbers.h"
#include "Text.h"

namespace compose::bulk {

std::string ColumnList(const std::vector<std::string>& header) {
  std::string list;
  for (const std::string& name : header) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

std::variant<Sheet, SheetFailure> ReadSheet(std::string_view bytes, std::string_view fileName,
                                            std::string_view encoding,
                                            std::optional<char> delimiter) {
  using Kind = SheetFailure::Kind;
  auto decoded = DecodeSpreadsheetText(bytes, encoding);
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
    return SheetFailure{Kind::Encoding, failure->message};
  }
  // Not const, because the encoding's name is moved out of it below; ReadTable only gets a view of
  // the text.
  DecodedText& text = std::get<DecodedText>(decoded);
  // A delimiter given by the caller wins over the file's name: ';' for "a.tsv" reads with ';', not
  // with a tab.
  const char separator = delimiter.value_or(DelimiterForFile(fileName));
  auto table = ReadTable(text.utf8, separator);
  if (auto* failure = std::get_if<TableFailure>(&table)) {
    return SheetFailure{Kind::Table, failure->message};
  }
  return Sheet{std::move(std::get<Table>(table)), std::move(text.encoding), separator};
}

std::variant<Plan, SheetFailure> PlanSheet(const Sheet& sheet, const SheetChoice& choice,
                                           const std::string& file, const std::string& sha256,
                                           PlanSettings settings,
                                           const UntTavrel::CodePage& codePage) {
  using Kind = SheetFailure::Kind;
  const std::vector<std::string>& header = sheet.table.header;
  const auto refuse = [](std::string why) { return SheetFailure{Kind::Choice, std::move(why)}; };
  RowSource source;
  if (choice.numberColumn.empty()) {
    const auto found = FindNumberColumn(header);
    if (!found) {
      return refuse(
          "no column is named mobile, phone, number, 手机, 手机号 or 号码; name the number "
          "column (columns: " +
          ColumnList(header) + ")");
    }
    source.numberColumn = *found;
  } else {
    const auto found = FindColumn(header, choice.numberColumn);
    if (!found) {
      return refuse("no column \"" + choice.numberColumn + "\" (columns: " + ColumnList(header) +
                    ")");
    }
    source.numberColumn = *found;
  }
  // Equal has_value() results mean both or neither were given, so this one test refuses both cases
  // and the code below can rely on exactly one.
  if (choice.templateText.has_value() == choice.textColumn.has_value()) {
    return refuse("give the text as a template or as a column, one of the two");
  }
  PlanInput input;
  input.file = file;
  input.sha256 = sha256;
  input.encoding = sheet.encoding;
  // The header's own spelling is recorded, not the caller's, which may differ in case or in the
  // space around it.
  input.numberColumn = header[source.numberColumn];
  input.delimiter = sheet.delimiter;
  if (choice.templateText) {
    auto parsed = Template::Parse(*choice.templateText, header);
    if (auto* why = std::get_if<std::string>(&parsed)) return refuse(*why);
    source.text = std::move(std::get<Template>(parsed));
    input.textSource = "template";
    input.text = *choice.templateText;
  } else {
    const auto found = FindColumn(header, *choice.textColumn);
    if (!found) {
      return refuse("no text column \"" + *choice.textColumn +
                    "\" (columns: " + ColumnList(header) + ")");
    }
    source.textColumn = *found;
    input.textSource = "column";
    input.text = header[*found];
  }
  return MakePlan(sheet.table, source, choice.skip, std::move(settings), std::move(input),
                  codePage);
}

std::variant<std::set<std::string>, std::string> ReadSkipList(std::string_view text,
                                                              std::string_view name) {
  std::set<std::string> numbers;
  std::size_t start = 0;
  int line = 0;
  // The test is <= so that empty text still makes one pass; the break below ends the loop. For
  // "a\nb" the lines are [0,1) and [2,3), and the second has its end at text.size().
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Counted before blank lines and comments are passed over, so the number in a failure is the
    // line's place in the whole text.
    ++line;
    const std::string trimmed = TrimControlText(text.substr(start, end - start));
    if (!trimmed.empty() && trimmed[0] != '#') {
      std::string problem;
      const auto number = NormalizeNumber(trimmed, &problem);
      if (!number) return std::string(name) + ":" + std::to_string(line) + ": " + problem;
      // The set holds the normalized form, so two spellings that normalize alike become one entry.
      numbers.insert(*number);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return numbers;
}

}  // namespace compose::bulk
