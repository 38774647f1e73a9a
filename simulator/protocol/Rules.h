// What happens to each recipient of a submit, chosen by the recipient's
// number: delivered after a while, delivered then reported failed, never
// reported, reported step by step, or refused at submit with a reply code.
// Rules come from a JSON
// file (--rules) or the built-in set of magic numbers; the first rule whose
// pattern matches a number decides, and a number no rule matches is
// delivered after the simulator's report delay.
//
//   {"rules": [
//     {"recipient": "13800000002", "outcome": "fail", "status": "UNDELIV"},
//     {"recipient": "139*", "outcome": "deliver", "after": 5},
//     {"recipient": "*0004", "outcome": "refuse", "code": 303, "text": "refused number"},
//     {"recipient": "*0005", "outcome": "deliver", "parts": ["DELIVRD", "UNDELIV"]},
//     {"recipient": "*0010", "outcome": "deliver",
//      "reports": [{"after": 5, "status": "ACCEPTD"}, {"after": 30, "status": "DELIVRD"}],
//      "duplicate": true, "orphan": true, "parts_order": "reverse"}
//   ]}
//
// recipient  the number exactly as sent, "PREFIX*", "*SUFFIX", or "*" for all
// outcome    deliver, fail, silent (accepted, never reported), refuse
// after      seconds before the report is due (default: the report delay)
// status     the report's status (deliver: DELIVRD, fail: UNDELIV)
// parts      a status per part of a long message, the last one repeated
// reports    a timeline in place of after, status and parts: each step's
//            status "after" seconds, for every part unless it names "part"
// duplicate  the last report of each part comes twice
// orphan     also a report for a message id that was never sent
// parts_order  "reverse": a long message's parts reported last part first
// code, text a refusal's reply code (not 100) and reason
// note       free text, shown by --print-rules and the README
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/Store.h"

namespace gatewaysim {

// A report's status as it may go into report lines: 1 to 20 of A-Z, 0-9
// and "_", so it can never break a line or a field.
bool IsReportStatus(const std::string& status);

class Rules {
 public:
  enum class Outcome { kDeliver, kFail, kSilent, kRefuse };
  struct Rule {
    std::string pattern;
    Outcome outcome = Outcome::kDeliver;
    std::optional<double> after;
    std::vector<std::string> partStatuses;  // one or more
    struct Step {
      double after = 0;
      std::string status;
      int part = 0;  // 0: every part
    };
    std::vector<Step> timeline;  // set: in place of after and partStatuses
    bool duplicate = false;
    bool orphan = false;
    bool reverseParts = false;
    int code = 0;
    std::string text;
    std::string note;

    bool Matches(std::string_view number) const;
  };

  // The built-in set of magic numbers, as the JSON text a rules file holds.
  static const char* BuiltInJson();
  static Rules BuiltIn();
  // Throws std::runtime_error naming the rule and the field at fault.
  static Rules FromJson(std::string_view json);
  static Rules FromFile(const std::string& path);

  // What becomes of each recipient of a submit made at `now` whose text goes
  // in `parts` parts, with `reportDelay` seconds before a report unless the
  // rule says otherwise. One outcome per recipient, in order.
  std::vector<RecipientOutcome> Plan(const std::vector<std::string>& recipients, int parts,
                                     double now, double reportDelay) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

}  // namespace gatewaysim
