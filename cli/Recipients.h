// The recipients of a send: numbers from --to (separated by commas, spaces
// or line breaks) and from --to-file (one a line, blank lines and "#"
// comments skipped), each checked before anything is sent.
#pragma once

#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_set>
#include <vector>

namespace cli {

struct Recipients {
  std::vector<std::string> numbers;   // in order, each once
  std::vector<std::string> warnings;  // one per duplicate dropped
  // The numbers, for the duplicate check. Its entries come from one block of
  // memory, given back whole: 10,000 of them each allocated and freed on its
  // own took about as long as the checks.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> memory =
      std::make_unique<std::pmr::monotonic_buffer_resource>();
  std::pmr::unordered_set<std::pmr::string> seen{memory.get()};
};

// Each number is read by compose's one rule (NormalizeNumber, Numbers.h):
// hyphens (and, on a file's line, spaces) inside are removed, a
// spreadsheet's "1.38E+10" or "13800138000.0" refused.

// Adds the numbers of one --to value; `where` names it in messages. Throws
// UsageError naming the first number that is not one.
void AddNumbers(Recipients& into, const std::string& text, const std::string& where);

// Adds the numbers of a file's text, one a line; messages name FILE:LINE.
void AddNumberLines(Recipients& into, const std::string& text, const std::string& fileName);

// The Mobs field: the numbers joined by commas.
std::string JoinNumbers(const std::vector<std::string>& numbers);

}  // namespace cli
