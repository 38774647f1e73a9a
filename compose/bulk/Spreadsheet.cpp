/*
 * Turns a file's raw bytes into a header and rows of UTF-8 cells, in two stages that the caller
 * runs in order. DecodeSpreadsheetText picks the encoding and converts through iconv, refusing
 * bytes that do not fit. ReadTable then feeds the UTF-8 text to libcsv, whose callbacks gather
 * cells into a Collector, and shapes the records into a Table. FindColumn and FindNumberColumn
 * turn names into indexes into that header, and these hold for the rows too, since ReadTable gives
 * them the header's width.
 */
#include "bulk/Spreadsheet.h"

#include <csv.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "Text.h"

namespace compose::bulk {

namespace {

struct IconvCloser {
  void operator()(iconv_t cd) const noexcept { iconv_close(cd); }
};
using Iconv = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// The bytes read strictly as `from` into UTF-8: nullopt, with the offset of
// the first byte that is not a whole character, when they are not.
std::optional<std::string> Convert(std::string_view bytes, const char* from, std::size_t* bad) {
  Iconv cd(iconv_open("UTF-8", from));
  // iconv_open reports failure as -1 cast to iconv_t, not as null, so a null test on the pointer
  // would miss it.
  if (cd.get() == reinterpret_cast<iconv_t>(-1)) {
    *bad = 0;
    return std::nullopt;
  }
  // A first guess that usually saves a second pass: 6 bytes of UTF-16 need at most 9 in UTF-8, and
  // the buffer has 28. The loop grows it should it ever be too small.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t done = 0;
  while (inLeft > 0) {
    // Worked out anew on each pass, because the resize below may move the buffer. iconv itself
    // advances `in` and `inLeft`, so the next call goes on where the last one stopped.
    char* outPtr = out.data() + done;
    std::size_t outLeft = out.size() - done;
    const std::size_t r = iconv(cd.get(), &in, &inLeft, &outPtr, &outLeft);
    done = out.size() - outLeft;
    if (r != static_cast<std::size_t>(-1)) break;
    // Only a full output buffer can be mended here; what was written so far is kept by resize and
    // counted in `done`.
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    *bad = bytes.size() - inLeft;  // EILSEQ or EINVAL (cut off at the end)
    return std::nullopt;
  }
  // Cuts off the unused zero bytes. Empty input never enters the loop and gives an empty string.
  out.resize(done);
  return out;
}

// Changes ASCII letters only and ignores the locale, so the bytes of a UTF-8 name such as "手机"
// pass through unharmed.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A byte-order mark, the encoding name iconv is given for it, and the name reported to the caller.
// The two names differ for UTF-8 only, where the report also tells that a mark was there.
struct Mark {
  std::string_view bytes;
  const char* iconvName;
  const char* name;
};
constexpr Mark kMarks[] = {
    {"\xEF\xBB\xBF", "UTF-8", "UTF-8 with byte-order mark"},
    {"\xFF\xFE", "UTF-16LE", "UTF-16LE"},
    {"\xFE\xFF", "UTF-16BE", "UTF-16BE"},
};

// Converts what follows the first `skip` bytes. The skip is added back to the failing offset, so
// messages count from the start of the file: a bad byte 5 after a 3-byte mark is reported at 8.
std::variant<DecodedText, DecodeFailure> Read(std::string_view bytes, std::size_t skip,
                                              const char* iconvName, std::string name) {
  std::size_t bad = 0;
  auto text = Convert(bytes.substr(skip), iconvName, &bad);
  if (!text) {
    return DecodeFailure{"not " + name + ": the bytes at offset " + std::to_string(skip + bad) +
                             " are not a character",
                         skip + bad};
  }
  return DecodedText{std::move(*text), std::move(name)};
}

}  // namespace

// These spellings are also given to iconv and compared with the marks' iconv names. The "unknown
// encoding" message below repeats the list by hand, so a change here needs one there.
const std::vector<std::string>& KnownEncodings() {
  static const std::vector<std::string> kNames{"UTF-8", "UTF-16LE", "UTF-16BE", "GB18030"};
  return kNames;
}

std::variant<DecodedText, DecodeFailure> DecodeSpreadsheetText(std::string_view bytes,
                                                               std::string_view forced) {
  if (!forced.empty()) {
    for (const std::string& name : KnownEncodings()) {
      if (Lower(name) != Lower(forced)) continue;
      std::size_t skip = 0;
      for (const Mark& mark : kMarks) {
        // Only the forced encoding's own mark is dropped. GB18030 has none in the table, so its
        // skip stays 0.
        if (mark.iconvName == name && bytes.starts_with(mark.bytes)) skip = mark.bytes.size();
      }
      // The result carries the list's spelling whatever case the caller used, and plain "UTF-8"
      // even when a mark was skipped.
      return Read(bytes, skip, name.c_str(), name);
    }
    return DecodeFailure{"unknown encoding \"" + std::string(forced) +
                             "\" (known: UTF-8, UTF-16LE, UTF-16BE, GB18030)",
                         0};
  }
  // A mark is final: if the bytes after it do not convert, that failure is returned and no other
  // encoding is tried.
  for (const Mark& mark : kMarks) {
    if (bytes.starts_with(mark.bytes)) {
      return Read(bytes, mark.bytes.size(), mark.iconvName, mark.name);
    }
  }
  // UTF-8 has to come first, since many UTF-8 sequences also form valid GB18030 characters and
  // would be accepted as the wrong text.
  auto utf8 = Read(bytes, 0, "UTF-8", "UTF-8");
  if (std::holds_alternative<DecodedText>(utf8)) return utf8;
  const std::size_t utf8Offset = std::get<DecodeFailure>(utf8).offset;
  auto gb = Read(bytes, 0, "GB18030", "GB18030");
  if (std::holds_alternative<DecodedText>(gb)) return gb;
  const std::size_t gbOffset = std::get<DecodeFailure>(gb).offset;
  // The message gives both offsets, while the field keeps that of the reading that got further: 10
  // for UTF-8 and 40 for GB18030 leaves 40.
  return DecodeFailure{"neither UTF-8 (the bytes at offset " + std::to_string(utf8Offset) +
                           " are not a character) nor GB18030 (offset " + std::to_string(gbOffset) +
                           "); name the encoding with --encoding",
                       std::max(utf8Offset, gbOffset)};
}

char DelimiterForFile(std::string_view path) {
  const std::string lower = Lower(path);
  return lower.ends_with(".tsv") || lower.ends_with(".tab") ? '\t' : ',';
}

namespace {

// Collects what libcsv hands over: a cell at a time, then the end of a row.
struct Collector {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> current;
};

// Copies the cell, as libcsv reuses its buffer for the next one. The given size decides the
// length, not the null that CSV_APPEND_NULL puts after it.
void OnCell(void* data, std::size_t size, void* self) {
  auto* c = static_cast<Collector*>(self);
  c->current.emplace_back(static_cast<const char*>(data), size);
}

// The unnamed argument is the character that ended the row. The clear() after the move matters,
// because a moved-from vector has no promised content and the next row's cells are appended to it.
void OnRow(int, void* self) {
  auto* c = static_cast<Collector*>(self);
  c->records.push_back(std::move(c->current));
  c->current.clear();
}

// csv_free releases only the buffer inside the parser; the struct came from new and needs its own
// delete.
struct ParserCloser {
  void operator()(csv_parser* p) const noexcept {
    csv_free(p);
    delete p;
  }
};

}  // namespace

std::variant<Table, TableFailure> ReadTable(std::string_view utf8, char delimiter) {
  // libcsv (Debian's libcsv3): quotes, doubled quotes, line breaks inside
  // quoted cells and CR LF rows as spreadsheet programs write them.
  std::unique_ptr<csv_parser, ParserCloser> parser(new csv_parser);
  // Strict, as spreadsheet programs write: a quote inside an unquoted cell,
  // or one left open at the end of the file, is an error.
  if (csv_init(parser.get(), CSV_APPEND_NULL | CSV_STRICT | CSV_STRICT_FINI) != 0) {
    return TableFailure{"out of memory"};
  }
  csv_set_delim(parser.get(), static_cast<unsigned char>(delimiter));
  // Cells are kept as written: no space or tab around a cell is dropped
  // (libcsv's default), so a tab-separated file reads right as well.
  csv_set_space_func(parser.get(), [](unsigned char) { return 0; });
  Collector collector;
  // csv_parse stops short of the full size on an error. csv_fini then delivers a last row that has
  // no line break after it, which would otherwise be lost, and reports a quote still open.
  if (csv_parse(parser.get(), utf8.data(), utf8.size(), OnCell, OnRow, &collector) != utf8.size() ||
      csv_fini(parser.get(), OnCell, OnRow, &collector) != 0) {
    // The rows already finished plus the one being read: after 4 whole records the message says
    // row 5.
    return TableFailure{"the file's row " + std::to_string(collector.records.size() + 1) +
                        " is not a row of separated values: a quote is out of place or left "
                        "open (" +
                        csv_strerror(csv_error(parser.get())) + ")"};
  }
  if (collector.records.empty()) return TableFailure{"the file is empty: no header row"};
  Table table;
  table.header = std::move(collector.records.front());
  for (std::size_t i = 1; i < collector.records.size(); ++i) {
    std::vector<std::string>& cells = collector.records[i];
    const int number = static_cast<int>(i) + 1;
    // Tested before the width, so a blank row with too many cells is no failure. A row left out
    // still uses up its number: if record 2 is blank, the rows are numbered 2, 4 and so on.
    if (std::all_of(cells.begin(), cells.end(),
                    [](const std::string& cell) { return IsBlank(cell); })) {
      continue;
    }
    if (cells.size() > table.header.size()) {
      return TableFailure{"row " + std::to_string(number) + " has " + std::to_string(cells.size()) +
                          " cells, the header " + std::to_string(table.header.size())};
    }
    // Fills short rows with empty cells, so that an index found in the header is valid in the row
    // as well.
    cells.resize(table.header.size());
    table.rows.push_back({number, std::move(cells)});
  }
  return table;
}

std::optional<std::size_t> FindColumn(const std::vector<std::string>& header,
                                      std::string_view name) {
  const std::string wanted = Lower(TrimControlText(name));
  for (std::size_t i = 0; i < header.size(); ++i) {
    // When two columns share a name, the first one is returned.
    if (Lower(TrimControlText(header[i])) == wanted) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> FindNumberColumn(const std::vector<std::string>& header) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string name = Lower(TrimControlText(header[i]));
    // The known names are tried within one column before the next column is looked at, so position
    // decides and not the order of this list: the header "number, mobile" gives 0.
    for (const char* known : {"mobile", "phone", "number", "手机", "手机号", "号码"}) {
      if (name == known) return i;
    }
  }
  return std::nullopt;
}

}  // namespace compose::bulk
