#include "Recipients.h"

#include "Errors.h"
#include "Numbers.h"
#include "Text.h"

namespace cli {

namespace {

void Add(Recipients& into, const std::string& text, const std::string& where) {
  std::string problem;
  const auto number = compose::NormalizeNumber(text, &problem);
  if (!number) throw UsageError(where + ": " + problem);
  if (!into.seen.insert(*number).second) {
    into.warnings.push_back(where + ": " + *number + " is there already; sent once");
    return;
  }
  into.numbers.push_back(*number);
}

}  // namespace

void AddNumbers(Recipients& into, const std::string& text, const std::string& where) {
  std::string number;
  auto flush = [&] {
    if (!number.empty()) Add(into, number, where);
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
  std::size_t start = 0;
  int line = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++line;
    const std::string trimmed = compose::TrimControlText(text.substr(start, end - start));
    if (!trimmed.empty() && trimmed[0] != '#') {
      Add(into, trimmed, fileName + ":" + std::to_string(line));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
}

std::string JoinNumbers(const std::vector<std::string>& numbers) {
  std::string joined;
  for (const std::string& n : numbers) {
    if (!joined.empty()) joined += ",";
    joined += n;
  }
  return joined;
}

}  // namespace cli
