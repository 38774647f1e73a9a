/*
 * Works out a recipient's delivery state from the reports that came for it. Correlate drops
 * repeats, settles how many parts there are, gives each part the state StateOfWord reads from its
 * reports, and sums the parts up. Nothing is kept between calls: the facts, with their reports in
 * order, decide the result.
 */
#include "Correlation.h"

#include <algorithm>
#include <set>
#include <utility>

namespace journal {

// Journal.cpp stores these words and compares them on reading, and its SQL spells out 'refused',
// so a changed word would no longer match rows already written.
std::string_view StateName(RecipientState state) {
  switch (state) {
    case RecipientState::Pending:
      return "pending";
    case RecipientState::Delivered:
      return "delivered";
    case RecipientState::Failed:
      return "failed";
    case RecipientState::Expired:
      return "expired";
    case RecipientState::Refused:
      return "refused";
  }
  return "pending";
}

std::optional<RecipientState> RecipientStateNamed(std::string_view name) {
  for (RecipientState s :
       {RecipientState::Pending, RecipientState::Delivered, RecipientState::Failed,
        RecipientState::Expired, RecipientState::Refused}) {
    if (StateName(s) == name) return s;
  }
  return std::nullopt;
}

bool IsFinal(RecipientState state) { return state != RecipientState::Pending; }

// A word not listed here, an empty one included, counts as a failure and so is final.
RecipientState StateOfWord(std::string_view word) {
  if (word == "DELIVRD") return RecipientState::Delivered;
  if (word == "EXPIRED") return RecipientState::Expired;
  if (word == "ACCEPTD" || word == "ENROUTE") return RecipientState::Pending;
  return RecipientState::Failed;
}

Correlation Correlate(const RecipientFacts& facts) {
  Correlation result;

  // Each report once: a duplicate is the same part (or none) with the same
  // word, kept where it first came.
  std::vector<const PartReport*> reports;
  std::set<std::pair<int, std::string>> seen;
  for (const PartReport& r : facts.reports) {
    // Zero must not get through: the key below uses 0 for a report that names no part.
    if (r.part && *r.part < 1) continue;  // names no part
    if (seen.emplace(r.part.value_or(0), r.status).second) reports.push_back(&r);
  }

  int parts = 0;
  bool whole = false;
  for (const PartReport* r : reports) {
    if (r->parts) parts = std::max(parts, *r->parts);
    if (r->part) {
      parts = std::max(parts, *r->part);
    } else {
      whole = true;
    }
  }
  // A report for part 2 of 3 gives 3 parts; when the reports name neither a part nor a count it is
  // 1, whatever checkedParts says.
  if (parts == 0) parts = whole ? 1 : std::max(1, facts.checkedParts);
  result.parts = parts;
  for (int p = 1; p <= parts; ++p)
    result.partStates.push_back({p, RecipientState::Pending, "", ""});

  if (facts.refused) {
    result.state = RecipientState::Refused;
    for (PartState& s : result.partStates) s.state = RecipientState::Refused;
    return result;
  }

  for (const PartReport* r : reports) {
    const RecipientState said = StateOfWord(r->status);
    for (PartState& s : result.partStates) {
      if (r->part && *r->part != s.part) continue;
      if (IsFinal(s.state)) continue;  // its first final word stands
      s.state = said;
      s.statusWord = r->status;
      s.time = r->time;
    }
  }

  const auto first = [&](RecipientState wanted) {
    return std::find_if(result.partStates.begin(), result.partStates.end(),
                        [&](const PartState& s) { return s.state == wanted; });
  };
  // One failed part fails the recipient, expired comes next, and delivered needs every part: part
  // 1 delivered and part 2 pending read as pending.
  if (auto failed = first(RecipientState::Failed); failed != result.partStates.end()) {
    result.state = RecipientState::Failed;
    result.statusWord = failed->statusWord;
  } else if (auto expired = first(RecipientState::Expired); expired != result.partStates.end()) {
    result.state = RecipientState::Expired;
    result.statusWord = expired->statusWord;
  } else if (first(RecipientState::Pending) == result.partStates.end()) {
    result.state = RecipientState::Delivered;
    result.statusWord = "DELIVRD";
  } else {
    result.state = RecipientState::Pending;
    if (!reports.empty()) result.statusWord = reports.back()->status;
  }
  return result;
}

}  // namespace journal
