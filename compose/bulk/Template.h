// Template: a message text with "{column}" placeholders filled from a
// spreadsheet row; "{{" and "}}" stand for braces.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace compose::bulk {

class Template {
 public:
  // The template read against the header's column names (a placeholder
  // names a column by its trimmed name, case aside for ASCII letters). A
  // failure message names the placeholder that has no column, or says where
  // a brace is left open or a lone "}" stands.
  static std::variant<Template, std::string> Parse(std::string_view text,
                                                   const std::vector<std::string>& header);

  // The text for one row's cells (as many as the header has).
  std::string Fill(const std::vector<std::string>& cells) const;

  // The columns the template uses, by index, each once, in order of use.
  const std::vector<std::size_t>& Columns() const { return columns_; }

 private:
  struct Piece {
    std::string literal;     // the text before the placeholder
    std::size_t column = 0;  // the placeholder's column
    bool hasColumn = false;  // false for the last piece
  };
  std::vector<Piece> pieces_;
  std::vector<std::size_t> columns_;
};

}  // namespace compose::bulk
