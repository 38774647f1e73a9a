/*
 * Reads a JSON rule set into a checked list, then uses that list to work out what becomes of each
 * recipient of a submit. FromFile and BuiltIn both go through FromJson, which throws at the first
 * fault, so a half-read set is never returned. Plan relies on those checks: a pattern is not
 * empty, and a rule has either a timeline or at least one part status. For each recipient Plan
 * takes the first matching rule, has ReportsOf lay out the timed reports, and lets AllDelivered
 * turn them into a verdict.
 */
#include "protocol/Rules.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace gatewaysim {
namespace {

// Parsed by FromJson like any rules file, so a mistake in this text shows as a throw from
// BuiltIn(), not as a compile error.
constexpr char kBuiltIn[] = R"json({
  "rules": [
    {"recipient": "13800000001", "outcome": "deliver",
     "note": "delivered: a DELIVRD report after the report delay"},
    {"recipient": "13800000002", "outcome": "fail", "status": "UNDELIV",
     "note": "accepted, then an UNDELIV report"},
    {"recipient": "13800000003", "outcome": "silent",
     "note": "accepted, never reported"},
    {"recipient": "13800000004", "outcome": "refuse", "code": 303, "text": "refused number",
     "note": "refused at submit with 303; among other recipients, listed after 100 <id>"},
    {"recipient": "13800000005", "outcome": "deliver", "parts": ["DELIVRD", "UNDELIV"],
     "note": "a long message's first part DELIVRD, every later part UNDELIV"},
    {"recipient": "13800000006", "outcome": "deliver", "after": 30,
     "note": "a late report: DELIVRD 30 s after the submit"},
    {"recipient": "13800000007", "outcome": "fail", "status": "EXPIRED",
     "note": "accepted, then an EXPIRED report"},
    {"recipient": "13800000008", "outcome": "deliver", "duplicate": true,
     "note": "delivered, and the DELIVRD report comes twice"},
    {"recipient": "13800000009", "outcome": "deliver", "parts_order": "reverse",
     "note": "a long message's parts reported last part first"}
  ]
})json";

using json = nlohmann::json;

// The index counts from 0 and the message from 1, so index 2 reads "rule 3". It never returns,
// which lets callers use the checked value on the next line.
[[noreturn]] void Bad(std::size_t index, const std::string& why) {
  throw std::runtime_error("rule " + std::to_string(index + 1) + ": " + why);
}

// Takes one "*", at one end. "139*" leaves "139" and passes; "*139*" loses its first star, leaves
// "139*" and fails. The empty pattern fails too, which is what lets Matches call front() and
// back().
bool IsPattern(const std::string& pattern) {
  if (pattern == "*") return true;
  std::string_view digits = pattern;
  if (!digits.empty() && digits.front() == '*') {
    digits.remove_prefix(1);
  } else if (!digits.empty() && digits.back() == '*') {
    digits.remove_suffix(1);
  }
  // The "+" is dropped for this check alone. The stored pattern keeps it, so "+86*" does not match
  // a number sent as "86...".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// A JSON integer within [low, high], read without cutting it to a narrower
// type first (4294967397 is not 101).
std::optional<std::int64_t> IntegerIn(const json& value, std::int64_t low, std::int64_t high) {
  // The parser holds a non-negative integer as unsigned, so a plain 303 takes this branch and a
  // negative number the signed one below.
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    // The upper bound is compared unsigned and first: a number that passes it fits in 64 signed
    // bits, so the cast after it cannot turn negative. This needs a high that is not negative.
    if (number > static_cast<std::uint64_t>(high) || static_cast<std::int64_t>(number) < low) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  // A number written with a fraction, such as 3.0, is no integer here and is refused like a
  // string.
  if (!value.is_number_integer()) return std::nullopt;
  const std::int64_t number = value.get<std::int64_t>();
  if (number < low || number > high) return std::nullopt;
  return number;
}

// The field must be present: at() would throw a JSON error that does not name the rule, so callers
// test contains() first.
std::string StringField(const json& rule, std::size_t index, const char* name) {
  const json& value = rule.at(name);
  if (!value.is_string()) Bad(index, std::string("\"") + name + "\" must be a string");
  return value.get<std::string>();
}

// A missing flag is false. 1 and "true" are refused, not converted.
bool Flag(const json& rule, std::size_t index, const char* name) {
  if (!rule.contains(name)) return false;
  if (!rule[name].is_boolean()) Bad(index, std::string("\"") + name + "\" must be true or false");
  return rule[name].get<bool>();
}

// "reports": [{"after": 5, "status": "ACCEPTD"}, {"after": 30, "status": "DELIVRD", "part": 2}]
std::vector<Rules::Rule::Step> Timeline(const json& steps, std::size_t index) {
  // An empty list is refused because ReportsOf takes an empty timeline to mean that partStatuses
  // applies, and a rule with "reports" leaves partStatuses empty.
  if (!steps.is_array() || steps.empty()) Bad(index, "\"reports\" must be a list of steps");
  std::vector<Rules::Rule::Step> timeline;
  for (const json& step : steps) {
    if (!step.is_object()) Bad(index, "each of \"reports\" must be an object");
    for (const auto& [key, value] : step.items()) {
      if (key != "after" && key != "status" && key != "part") {
        Bad(index, "unknown key \"" + key + "\" in \"reports\"");
      }
    }
    Rules::Rule::Step s;
    // The type is tested before get<double>(), which would throw on a string without naming the
    // rule.
    if (!step.contains("after") || !step["after"].is_number() || step["after"].get<double>() < 0 ||
        step["after"].get<double>() > 31'536'000) {
      Bad(index, "each step of \"reports\" needs \"after\", seconds from 0 to 31536000");
    }
    s.after = step["after"].get<double>();
    if (!step.contains("status") || !step["status"].is_string() ||
        !IsReportStatus(step["status"].get<std::string>())) {
      Bad(index, "each step of \"reports\" needs a \"status\" of 1 to 20 of A-Z, 0-9 and _");
    }
    s.status = step["status"].get<std::string>();
    if (step.contains("part")) {
      // 0 is refused since it stands inside Step for "every part", the value kept when "part" is
      // left out. A part beyond the message's own count is accepted and matches nothing when
      // planned.
      const auto part = IntegerIn(step["part"], 1, 255);
      if (!part) Bad(index, "a step's \"part\" must be a part number from 1 to 255");
      s.part = static_cast<int>(*part);
    }
    timeline.push_back(std::move(s));
  }
  return timeline;
}

}  // namespace

bool IsReportStatus(const std::string& status) {
  return !status.empty() && status.size() <= 20 &&
         status.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos;
}

// Compares characters, not numeric values. The lone "*" is dealt with first; after it a star at
// the front means a suffix and one at the back a prefix.
bool Rules::Rule::Matches(std::string_view number) const {
  if (pattern == "*") return true;
  if (pattern.front() == '*') {
    const std::string_view suffix = std::string_view(pattern).substr(1);
    // The length test comes first because the subtraction would wrap for a number shorter than the
    // suffix. With "*0004" and 13900000004, 11 - 4 = 7, and the text from position 7 is "0004".
    return number.size() >= suffix.size() && number.substr(number.size() - suffix.size()) == suffix;
  }
  if (pattern.back() == '*') {
    // rfind from position 0 can match at the start alone, which makes it a prefix test. "139"
    // itself matches "139*".
    return number.rfind(std::string_view(pattern).substr(0, pattern.size() - 1), 0) == 0;
  }
  return number == pattern;
}

const char* Rules::BuiltInJson() { return kBuiltIn; }

Rules Rules::BuiltIn() { return FromJson(kBuiltIn); }

Rules Rules::FromJson(std::string_view text) {
  json document;
  try {
    document = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // A syntax error, or a number no double holds (1E400).
    throw std::runtime_error(std::string("not JSON: ") + e.what());
  }
  if (!document.is_object() || !document.contains("rules") || !document["rules"].is_array()) {
    throw std::runtime_error("expected an object with a \"rules\" array");
  }
  for (const auto& [key, value] : document.items()) {
    if (key != "rules") throw std::runtime_error("unknown key \"" + key + "\" (only \"rules\")");
  }
  Rules rules;
  const json& list = document["rules"];
  // An empty "rules" array is valid: the set then has no rules, and Plan gives each number its
  // default.
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json& item = list[i];
    if (!item.is_object()) Bad(i, "must be an object");
    for (const auto& [key, value] : item.items()) {
      // A field read further down must also be listed here, or a rule that uses it is refused as
      // having an unknown key.
      static const char* kKeys[] = {"recipient",   "outcome", "after",     "status",
                                    "parts",       "reports", "duplicate", "orphan",
                                    "parts_order", "code",    "text",      "note"};
      bool known = false;
      for (const char* k : kKeys) known = known || key == k;
      if (!known) Bad(i, "unknown key \"" + key + "\"");
    }
    if (!item.contains("recipient")) Bad(i, "\"recipient\" is missing");
    if (!item.contains("outcome")) Bad(i, "\"outcome\" is missing");
    Rule rule;
    rule.pattern = StringField(item, i, "recipient");
    if (!IsPattern(rule.pattern)) {
      Bad(i, "\"recipient\" must be a number, PREFIX*, *SUFFIX or *, not \"" + rule.pattern + "\"");
    }
    const std::string outcome = StringField(item, i, "outcome");
    if (outcome == "deliver") {
      rule.outcome = Outcome::kDeliver;
    } else if (outcome == "fail") {
      rule.outcome = Outcome::kFail;
    } else if (outcome == "silent") {
      rule.outcome = Outcome::kSilent;
    } else if (outcome == "refuse") {
      rule.outcome = Outcome::kRefuse;
    } else {
      Bad(i, "\"outcome\" must be deliver, fail, silent or refuse, not \"" + outcome + "\"");
    }
    // Left out, "after" stays unset and the report delay given to Plan applies; 0 is a value of
    // its own and makes the report due at once.
    if (item.contains("after")) {
      const json& after = item["after"];
      if (!after.is_number() || after.get<double>() < 0 || after.get<double>() > 31'536'000) {
        Bad(i, "\"after\" must be seconds from 0 to 31536000");
      }
      rule.after = after.get<double>();
    }
    if (item.contains("status") && item.contains("parts")) Bad(i, "give \"status\" or \"parts\"");
    // These keys take effect in ReportsOf, which Plan calls for deliver and fail alone.
    const bool reported = rule.outcome == Outcome::kDeliver || rule.outcome == Outcome::kFail;
    for (const char* key : {"reports", "duplicate", "orphan", "parts_order"}) {
      if (item.contains(key) && !reported) {
        Bad(i, std::string("\"") + key + "\" is for deliver and fail only");
      }
    }
    if (item.contains("reports")) {
      if (item.contains("after") || item.contains("status") || item.contains("parts")) {
        Bad(i, "give \"reports\", or \"after\" with \"status\" or \"parts\"");
      }
      rule.timeline = Timeline(item["reports"], i);
    } else if (item.contains("status")) {
      // A single status is a list of one, which ReportsOf repeats for each part.
      rule.partStatuses.push_back(StringField(item, i, "status"));
    } else if (item.contains("parts")) {
      const json& parts = item["parts"];
      if (!parts.is_array() || parts.empty()) Bad(i, "\"parts\" must be a list of statuses");
      for (const json& status : parts) {
        if (!status.is_string()) Bad(i, "\"parts\" must be a list of statuses");
        rule.partStatuses.push_back(status.get<std::string>());
      }
    } else {
      // The default status is where deliver and fail part ways. Plan treats the two alike and
      // judges the result by the statuses, so a fail rule given "DELIVRD" counts as delivered.
      rule.partStatuses.push_back(rule.outcome == Outcome::kFail ? "UNDELIV" : "DELIVRD");
    }
    // Covers "status" and "parts" together. Timeline has checked its own statuses, and the list is
    // empty for such a rule.
    for (const std::string& status : rule.partStatuses) {
      if (!IsReportStatus(status)) {
        Bad(i, "a status is 1 to 20 of A-Z, 0-9 and _, not \"" + status + "\"");
      }
    }
    rule.duplicate = Flag(item, i, "duplicate");
    rule.orphan = Flag(item, i, "orphan");
    if (item.contains("parts_order")) {
      const std::string order = StringField(item, i, "parts_order");
      if (order != "reverse" && order != "forward") {
        Bad(i, "\"parts_order\" must be forward or reverse, not \"" + order + "\"");
      }
      rule.reverseParts = order == "reverse";
    }
    if (rule.outcome == Outcome::kRefuse) {
      if (!item.contains("code")) Bad(i, "a refusal needs a \"code\"");
      // The range starts at 101 because 100 is kOk, and a refusal must not read as a success.
      const auto code = IntegerIn(item["code"], 101, 999);
      if (!code) Bad(i, "\"code\" must be a reply code from 101 to 999");
      rule.code = static_cast<int>(*code);
      rule.text = item.contains("text") ? StringField(item, i, "text") : "refused number";
      if (rule.text.find_first_of("|\r\n") != std::string::npos) {
        Bad(i, "\"text\" must be one line without \"|\"");
      }
    } else if (item.contains("code") || item.contains("text")) {
      Bad(i, "\"code\" and \"text\" are for refuse only");
    }
    if (item.contains("note")) rule.note = StringField(item, i, "note");
    // File order is kept because Plan stops at the first match: a "*" rule placed first would hide
    // those after it.
    rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

Rules Rules::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read rules file \"" + path + "\"");
  std::ostringstream text;
  // An empty file gives an empty text, which FromJson then reports as not JSON.
  text << in.rdbuf();
  try {
    return FromJson(text.str());
  } catch (const std::exception& e) {
    throw std::runtime_error("rules file \"" + path + "\": " + e.what());
  }
}

namespace {

// The reports of one recipient whose rule has it reported, in the order
// they are stored, which is the order of those due at the same time.
std::vector<PlannedReport> ReportsOf(const Rules::Rule& rule, int parts, double now,
                                     double reportDelay) {
  // Part numbers start at 1. Three parts reversed give 3, 2, 1.
  std::vector<int> order;
  for (int part = 1; part <= parts; ++part) order.push_back(part);
  if (rule.reverseParts) std::reverse(order.begin(), order.end());
  std::vector<PlannedReport> reports;
  if (rule.timeline.empty()) {
    const double due = now + rule.after.value_or(reportDelay);
    for (int part : order) {
      // Parts past the end of the list take its last status: two statuses over three parts use
      // entries 0, 1, 1. The status follows the part number, so reversing the order does not swap
      // statuses.
      const std::size_t at = std::min<std::size_t>(part - 1, rule.partStatuses.size() - 1);
      reports.push_back(PlannedReport{rule.partStatuses[at], due, part, parts, false});
    }
  } else {
    // Steps may stand in any order, as the due time counts from `now` for each. Steps at 5 and 30
    // s over two parts give four reports, two at each time.
    for (const Rules::Rule::Step& step : rule.timeline) {
      for (int part : order) {
        if (step.part == 0 || step.part == part) {
          reports.push_back(PlannedReport{step.status, now + step.after, part, parts, false});
        }
      }
    }
  }
  // Each part's last report: the latest due, of two at once the later one.
  std::vector<const PlannedReport*> last(parts + 1, nullptr);
  // The pointers lead into `reports`, so nothing may be added to it while they are in use; the
  // additions gather in `extra` until the end.
  for (const PlannedReport& r : reports) {
    if (!last[r.part] || r.due >= last[r.part]->due) last[r.part] = &r;
  }
  std::vector<PlannedReport> extra;
  for (int part : order) {
    if (rule.duplicate && last[part]) extra.push_back(*last[part]);
  }
  // The orphan copies the last report of the part listed first, which is the highest part when
  // reversed, and poses as a one-part message. If that part has no report, there is no orphan.
  if (rule.orphan && !order.empty() && last[order.front()]) {
    PlannedReport orphan = *last[order.front()];
    orphan.part = 1;
    orphan.parts = 1;
    orphan.orphan = true;
    extra.push_back(orphan);
  }
  reports.insert(reports.end(), extra.begin(), extra.end());
  return reports;
}

// Delivered when the last report of every part says so.
bool AllDelivered(const std::vector<PlannedReport>& reports, int parts) {
  // A part without a report counts as not delivered, so a timeline that names only part 1 of a
  // two-part message ends as "failed". The orphan is skipped because it carries part number 1 as
  // well.
  for (int part = 1; part <= parts; ++part) {
    const PlannedReport* last = nullptr;
    for (const PlannedReport& r : reports) {
      if (r.orphan || r.part != part) continue;
      if (!last || r.due >= last->due) last = &r;
    }
    if (!last || last->status != "DELIVRD") return false;
  }
  return true;
}

}  // namespace

std::vector<RecipientOutcome> Rules::Plan(const std::vector<std::string>& recipients, int parts,
                                          double now, double reportDelay) const {
  // Used when no rule matches. It has no "after", so the report delay decides when its DELIVRD is
  // due.
  static const Rule kDefault = [] {
    Rule rule;
    rule.pattern = "*";
    rule.partStatuses = {"DELIVRD"};
    return rule;
  }();
  // A count below 1 is taken as 1, so a reported recipient has a part to report on.
  parts = std::max(parts, 1);
  std::vector<RecipientOutcome> outcomes;
  outcomes.reserve(recipients.size());
  // Recipients are planned one by one, so a number listed twice gets two outcomes.
  for (const std::string& mobile : recipients) {
    const Rule* rule = &kDefault;
    for (const Rule& candidate : rules_) {
      if (candidate.Matches(mobile)) {
        rule = &candidate;
        break;
      }
    }
    RecipientOutcome o;
    o.mobile = mobile;
    if (rule->outcome == Outcome::kRefuse) {
      o.outcome = "refused";
      o.code = rule->code;
      o.text = rule->text;
    } else if (rule->outcome == Outcome::kSilent) {
      o.outcome = "unreported";
    } else {
      o.reports = ReportsOf(*rule, parts, now, reportDelay);
      // The verdict is settled at submit time from the planned reports, before any of them is due.
      o.outcome = AllDelivered(o.reports, parts) ? "delivered" : "failed";
    }
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

}  // namespace gatewaysim
