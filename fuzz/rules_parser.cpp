// Rules files (--rules) of any content: refused with std::runtime_error
// naming what is wrong, never with another exception, or read as rules
// that hold what a rules file may say (patterns of digits, statuses that
// cannot break a report line, codes from 101 to 999, delays within a year).
// What is read is what the file says, value for value; rules that are read
// then plan the outcomes of a few recipients.
#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "FuzzCheck.h"
#include "protocol/Rules.h"

namespace {

bool AllOf(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// "*", or digits (perhaps after "+") with at most one "*" at either end.
bool IsPattern(std::string_view pattern) {
  if (pattern == "*") return true;
  if (pattern.starts_with('*')) {
    pattern.remove_prefix(1);
  } else if (pattern.ends_with('*')) {
    pattern.remove_suffix(1);
  }
  if (pattern.starts_with('+')) pattern.remove_prefix(1);
  return !pattern.empty() && AllOf(pattern, "0123456789");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gatewaysim::Rules rules;
  try {
    rules = gatewaysim::Rules::FromJson(fuzzsupport::Bytes(data, size));
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  // What was read is what the file says, value for value (a code of
  // 4294967397 is not 101).
  const auto document = nlohmann::json::parse(fuzzsupport::Bytes(data, size));
  const auto& list = document.at("rules");
  FUZZ_CHECK(list.size() == rules.rules().size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    const auto& rule = rules.rules()[i];
    FUZZ_CHECK(item.at("recipient") == rule.pattern);
    if (item.contains("after")) FUZZ_CHECK(rule.after && item["after"] == *rule.after);
    if (item.contains("code")) FUZZ_CHECK(item["code"] == rule.code);
    if (item.contains("status")) {
      FUZZ_CHECK(rule.partStatuses == std::vector<std::string>{item["status"].get<std::string>()});
    }
    if (item.contains("parts")) FUZZ_CHECK(item["parts"] == rule.partStatuses);
  }

  using Outcome = gatewaysim::Rules::Outcome;
  for (const auto& rule : rules.rules()) {
    FUZZ_CHECK(IsPattern(rule.pattern));
    FUZZ_CHECK(!rule.partStatuses.empty());
    for (const std::string& status : rule.partStatuses) {
      FUZZ_CHECK(!status.empty() && status.size() <= 20);
      FUZZ_CHECK(AllOf(status, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"));
    }
    if (rule.after)
      FUZZ_CHECK(std::isfinite(*rule.after) && *rule.after >= 0 && *rule.after <= 31'536'000);
    if (rule.outcome == Outcome::kRefuse) {
      FUZZ_CHECK(rule.code >= 101 && rule.code <= 999);
      FUZZ_CHECK(rule.text.find_first_of("|\r\n") == std::string::npos);
    } else {
      FUZZ_CHECK(rule.code == 0);
    }
  }

  const std::vector<std::string> recipients{"13800000001", "+8613900000000", "13912345677", "1"};
  for (const int parts : {1, 3}) {
    const auto outcomes = rules.Plan(recipients, parts, 1'700'000'000, 5);
    FUZZ_CHECK(outcomes.size() == recipients.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      const auto& o = outcomes[i];
      FUZZ_CHECK(o.mobile == recipients[i]);
      if (o.outcome == "refused" || o.outcome == "unreported") {
        FUZZ_CHECK(o.reports.empty());
      } else {
        FUZZ_CHECK(o.outcome == "delivered" || o.outcome == "failed");
        FUZZ_CHECK(o.reports.size() == static_cast<std::size_t>(parts));
        for (int part = 1; part <= parts; ++part) {
          FUZZ_CHECK(o.reports[part - 1].part == part && o.reports[part - 1].parts == parts);
          FUZZ_CHECK(o.reports[part - 1].due >= 1'700'000'000);
        }
      }
    }
  }
  return 0;
}
