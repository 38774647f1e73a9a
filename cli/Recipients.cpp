#include "Recipients.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "Errors.h"
#include "Numbers.h"
#include "Text.h"

namespace cli {

namespace {

// Adds one number; `where` names its place in a message, and is asked only
// when there is one to give (10,000 lines of a file each built the name of
// their line for nothing).
template <typename Where>
void Add(Recipients& into, std::string_view text, const Where& where) {
  std::string problem;
  auto number = compose::NormalizeNumber(text, &problem);
  if (!number) throw UsageError(where() + ": " + problem);
  if (!into.seen.emplace(*number).second) {
    into.warnings.push_back(where() + ": " + *number + " is there already; sent once");
    return;
  }
  into.numbers.push_back(std::move(*number));
}

}  // namespace

void AddNumbers(Recipients& into, const std::string& text, const std::string& where) {
  std::string number;
  auto flush = [&] {
    if (!number.empty()) Add(into, number, [&] { return where; });
    number.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush();
    } else {
      number.push_back(c);
    }
  }
  flush();
}

void AddNumberLines(Recipients& into, const std::string& text, const std::string& fileName) {
  const std::string_view all(text);
  // Room for a number a line, made once rather than as the lines come.
  const auto lines = static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1;
  into.numbers.reserve(into.numbers.size() + lines);
  into.seen.reserve(into.seen.size() + lines);
  std::size_t start = 0;
  int line = 0;
  while (start <= all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    ++line;
    const std::string trimmed = compose::TrimControlText(all.substr(start, end - start));
    if (!trimmed.empty() && trimmed[0] != '#') {
      Add(into, trimmed, [&] { return fileName + ":" + std::to_string(line); });
    }
    if (end == all.size()) break;
    start = end + 1;
  }
}

std::string JoinNumbers(const std::vector<std::string>& numbers) {
  std::size_t size = numbers.size();
  for (const std::string& n : numbers) size += n.size();
  std::string joined;
  joined.reserve(size);
  for (const std::string& n : numbers) {
    if (!joined.empty()) joined += ",";
    joined += n;
  }
  return joined;
}

}  // namespace cli
