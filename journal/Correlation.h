// Correlation: what the delivery reports of one recipient say became of the
// message. A pure function of the recipient's reports, the parts the message
// check counted and whether the submit refused the number; the journal
// stores its result and works it out again whenever a report arrives.
//
// The rules:
//   - a status word: DELIVRD delivered, EXPIRED expired, ACCEPTD and ENROUTE
//     not final (kept as the latest word), any other word failed;
//   - a part's first final word decides it; a later word changes nothing;
//   - a report with PART/PARTS speaks for its part, and its PARTS outranks
//     the count of the message check; a report without them speaks for the
//     message whole (every part), and then the message is one part;
//   - a duplicate (the same part and status word again) is applied once;
//   - a recipient is refused when the submit refused it, failed (or expired)
//     as soon as one part is, delivered when every part is, otherwise pending.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

enum class RecipientState { Pending, Delivered, Failed, Expired, Refused };

// "pending", "delivered", "failed", "expired", "refused".
std::string_view StateName(RecipientState state);
// The state a name gives; nullopt for any other text.
std::optional<RecipientState> RecipientStateNamed(std::string_view name);

// Delivered, failed, expired and refused are final: no report changes them.
bool IsFinal(RecipientState state);

// What one status word says of the part it reports ("" is failed too).
RecipientState StateOfWord(std::string_view word);

// One delivery report of the recipient, as fetched.
struct PartReport {
  std::optional<int> part;   // the fifth field's PART; nullopt when the line had none
  std::optional<int> parts;  // its PARTS
  std::string status;        // the status word, "DELIVRD", "UNDELIV", ...
  std::string time;          // the report's time as the gateway wrote it
};

struct RecipientFacts {
  bool refused = false;             // the submit refused this number
  int checkedParts = 1;             // the parts the message check counted (at least 1)
  std::vector<PartReport> reports;  // in the order they were fetched
};

struct PartState {
  int part = 1;
  RecipientState state = RecipientState::Pending;
  std::string statusWord;  // "" while no report has come for it
  std::string time;        // the time of the report that set it
};

struct Correlation {
  RecipientState state = RecipientState::Pending;
  // The word that decided (the failing part's word for failed), or the
  // latest word while pending; "" when no report has come.
  std::string statusWord;
  int parts = 1;
  std::vector<PartState> partStates;  // one for each part, 1 to parts
};

Correlation Correlate(const RecipientFacts& facts);

}  // namespace journal
