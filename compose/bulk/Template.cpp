/*
 * Compiles a message text into pieces once, so that filling it for a row is plain joining. Parse
 * scans the text from left to right and ends a piece at each placeholder, whose name it resolves
 * to a column index. Fill then puts out the literals and cells in that order. The indexes belong
 * to the header given to Parse, so the rows must come from the same table.
 */
#include "bulk/Template.h"

#include <algorithm>

#include "bulk/Spreadsheet.h"

namespace compose::bulk {

namespace {

// The position of byte `i` of UTF-8 text in characters, from 1.
std::size_t CharacterAt(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  for (std::size_t k = 0; k <= i && k < text.size(); ++k) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. In "手{" the brace is
    // byte 3, and the count gives character 2.
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::variant<Template, std::string> Template::Parse(std::string_view text,
                                                    const std::vector<std::string>& header) {
  Template t;
  Piece piece;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Doubled braces are tested before single ones. "{{{name}}}" thus gives a brace, the
    // placeholder and a brace.
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      piece.literal += '{';
      ++i;
    } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      piece.literal += '}';
      ++i;
    } else if (c == '{') {
      // The name runs to the next "}", whatever stands between.
      const std::size_t close = text.find('}', i + 1);
      if (close == std::string_view::npos) {
        return "the template's \"{\" at character " + std::to_string(CharacterAt(text, i)) +
               " is never closed (write \"{{\" for a brace)";
      }
      const std::string_view name = text.substr(i + 1, close - i - 1);
      const auto column = FindColumn(header, name);
      if (!column) {
        std::string known;
        for (const std::string& h : header) known += (known.empty() ? "" : ", ") + h;
        return "the template's placeholder {" + std::string(name) +
               "} names no column (columns: " + known + ")";
      }
      piece.column = *column;
      piece.hasColumn = true;
      t.pieces_.push_back(std::move(piece));
      // A fresh piece is needed: the old one has been moved from, and its hasColumn would still be
      // true.
      piece = Piece{};
      if (std::find(t.columns_.begin(), t.columns_.end(), *column) == t.columns_.end()) {
        t.columns_.push_back(*column);
      }
      // The loop's own ++i then steps past the closing brace.
      i = close;
    } else if (c == '}') {
      return "the template's \"}\" at character " + std::to_string(CharacterAt(text, i)) +
             " closes nothing (write \"}}\" for a brace)";
    } else {
      piece.literal += c;
    }
  }
  // The text after the last placeholder, added even when empty, so a parsed template has at least
  // one piece.
  t.pieces_.push_back(std::move(piece));
  return t;
}

std::string Template::Fill(const std::vector<std::string>& cells) const {
  std::string out;
  for (const Piece& p : pieces_) {
    out += p.literal;
    // Cells are inserted as they are; braces inside them are not read as placeholders.
    if (p.hasColumn && p.column < cells.size()) out += cells[p.column];
  }
  return out;
}

}  // namespace compose::bulk
