// The --to-file reader (cli::AddNumberLines): any file's bytes, read as
// one number a line. Whatever the bytes, it either refuses with a message
// naming a line that holds no number, or gives numbers that are each once
// and each in the gateway's form; every line is accounted for. The lines
// are split and trimmed here on their own, apart from the reader.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Errors.h"
#include "FuzzCheck.h"
#include "Numbers.h"
#include "Recipients.h"

namespace {

// The file's lines that hold a number or should: split at LF, trimmed of
// bytes up to 20 hex at both ends, blank ones and "#" comments left out;
// each with its line number, from 1.
struct Line {
  int number = 0;
  std::string text;
};
std::vector<Line> ContentLines(std::string_view file) {
  std::vector<Line> lines;
  int number = 1;
  std::string current;
  const auto keep = [&] {
    std::size_t start = 0, end = current.size();
    while (start < end && static_cast<unsigned char>(current[start]) <= 0x20) ++start;
    while (end > start && static_cast<unsigned char>(current[end - 1]) <= 0x20) --end;
    const std::string trimmed = current.substr(start, end - start);
    if (!trimmed.empty() && trimmed[0] != '#') lines.push_back({number, trimmed});
  };
  for (char c : file) {
    if (c == '\n') {
      keep();
      current.clear();
      ++number;
    } else {
      current.push_back(c);
    }
  }
  keep();
  return lines;
}

// A number in the gateway's form: an optional "+", then 1 to 21 digits.
bool GatewayForm(const std::string& number) {
  const std::size_t digits = number.size() - (number.rfind('+', 0) == 0 ? 1 : 0);
  if (digits < 1 || digits > 21) return false;
  for (std::size_t i = number.size() - digits; i < number.size(); ++i)
    if (number[i] < '0' || number[i] > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(fuzzsupport::Bytes(data, size));
  const std::vector<Line> lines = ContentLines(file);
  cli::Recipients recipients;
  std::optional<std::string> refusal;
  try {
    cli::AddNumberLines(recipients, file, "f");
  } catch (const cli::UsageError& e) {
    refusal = e.what();
  }

  // Every line before the one refused gave a number or a duplicate's warning.
  const std::size_t read = recipients.numbers.size() + recipients.warnings.size();
  if (refusal) {
    FUZZ_CHECK(read < lines.size());
    const Line& refused = lines[read];
    FUZZ_CHECK(refusal->rfind("f:" + std::to_string(refused.number) + ": ", 0) == 0);
    FUZZ_CHECK(!compose::NormalizeNumber(refused.text));
  } else {
    FUZZ_CHECK(read == lines.size());
  }
  std::unordered_set<std::string> distinct;
  for (const std::string& number : recipients.numbers) {
    FUZZ_CHECK(GatewayForm(number));
    FUZZ_CHECK(distinct.insert(number).second);
    FUZZ_CHECK(recipients.seen.count(std::pmr::string(number)) == 1);
  }
  FUZZ_CHECK(recipients.seen.size() == recipients.numbers.size());
  constexpr std::string_view kAgain = " is there already; sent once";
  for (const std::string& warning : recipients.warnings) {
    FUZZ_CHECK(warning.rfind("f:", 0) == 0);
    FUZZ_CHECK(warning.size() > kAgain.size() &&
               std::string_view(warning).substr(warning.size() - kAgain.size()) == kAgain);
  }
  // The Mobs field splits back into the numbers.
  std::vector<std::string> split;
  const std::string joined = cli::JoinNumbers(recipients.numbers);
  std::size_t start = 0;
  while (!joined.empty()) {
    const std::size_t comma = joined.find(',', start);
    split.push_back(joined.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  FUZZ_CHECK(split == recipients.numbers);
  return 0;
}
