/*
 * Turns journal entries into JSON objects and text lines, and finds the entry that an ID on the
 * command line means. ResolveMessage gives a journal id, with which ReadMessage fetches the full
 * view that MessageJson, SummaryLine and PartLines format. The formatters only read the view they
 * are given; the journal is queried in ResolveMessage and ReadMessage alone. A failed query
 * becomes a LocalFileError, while a query that finds nothing is handled by each of the two in its
 * own way.
 */
#include "JournalOutput.h"

#include <regex>

#include "Errors.h"
#include "Times.h"

namespace cli {

namespace {

// An empty string means the value is absent, and null tells a script so without dropping the key.
Json OrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(JsonText(text)); }

std::string PartsText(const journal::RecipientView& r, const journal::PartView& p) {
  // The total is the number of parts in the view: part 2 of 3 gives "2/3", and a message in a
  // single part gives "-".
  return r.parts.size() > 1 ? std::to_string(p.part) + "/" + std::to_string(r.parts.size()) : "-";
}

std::string RecipientState(const journal::RecipientView& r) {
  // Overdue is a flag beside the state, not a state of its own, so it has to be tested first.
  return r.overdue ? "overdue" : std::string(journal::StateName(r.state));
}

}  // namespace

Json MessageJson(const journal::MessageView& m) {
  Json recipients = Json::array();
  for (const journal::RecipientView& r : m.recipients) {
    Json parts = Json::array();
    for (const journal::PartView& p : r.parts) {
      // A part keeps its own state here even when its recipient reads "overdue"; PartLines, by
      // contrast, shows the pending parts of such a recipient as overdue.
      parts.push_back({{"part", p.part},
                       {"state", std::string(journal::StateName(p.state))},
                       {"status", OrNull(p.statusWord)},
                       {"report_time", OrNull(p.reportTime)}});
    }
    recipients.push_back({{"mobile", JsonText(r.mobile)},
                          {"state", RecipientState(r)},
                          {"status", OrNull(r.statusWord)},
                          {"refusal_code", OrNull(r.refusalCode)},
                          {"refusal_text", OrNull(r.refusalText)},
                          {"parts", parts}});
  }
  Json j = {{"journal_id", "J" + std::to_string(m.journalId)},
            {"created", journal::IsoLocalTime(m.created)},
            {"gateway", JsonText(m.account.gateway)},
            {"corp_id", JsonText(m.account.corpId)},
            {"login", JsonText(m.account.login)},
            {"kind", m.kind},
            {"message_id", OrNull(m.messageId)},
            {"state", std::string(journal::StateKey(m.state))},
            {"summary", journal::Summary(m)},
            {"text", JsonText(m.text)},
            {"code_page", m.codePage},
            {"parts", m.parts ? Json(*m.parts) : Json(nullptr)},
            {"sub_number", OrNull(m.subNumber)},
            {"reply", JsonText(m.reply)},
            {"recipients", recipients}};
  // The one key that is left out, not set to null, when it does not apply.
  if (m.multimedia) {
    Json uploads = Json::array();
    for (const journal::Upload& u : m.multimedia->uploads) {
      uploads.push_back(
          {{"role", u.role}, {"source", OrNull(u.source)}, {"reference", JsonText(u.reference)}});
    }
    j["multimedia"] = {{"title", JsonText(m.multimedia->title)},
                       {"frame", JsonText(m.multimedia->frame)},
                       {"uploads", uploads}};
  }
  return j;
}

// An incoming message that could not be parsed has null as its text, which sets it apart from a
// parsed one with empty text. The raw form is given in both cases.
Json IncomingJson(const journal::IncomingView& m) {
  return {{"id", m.id},
          {"fetched", journal::IsoLocalTime(m.fetched)},
          {"gateway", JsonText(m.account.gateway)},
          {"corp_id", JsonText(m.account.corpId)},
          {"login", JsonText(m.account.login)},
          {"parsed", m.parsed},
          {"mobile", OrNull(m.mobile)},
          {"sub_number", OrNull(m.subNumber)},
          {"time", OrNull(m.time)},
          {"text", m.parsed ? Json(JsonText(m.text)) : Json(nullptr)},
          {"raw", JsonText(m.raw)}};
}

std::string SummaryLine(const journal::MessageView& m) {
  std::string line =
      "J" + std::to_string(m.journalId) + "  " + journal::IsoLocalTime(m.created) + "  " + m.kind;
  // Left out when there is no gateway id, so the summary has no fixed column.
  if (!m.messageId.empty()) line += "  message " + m.messageId;
  return line + "  " + journal::Summary(m);
}

// Each recipient gives at least one line: with no parts, or when refused, a single blank part
// stands in so that the loop below still runs once. Trailing spaces are removed from each line.
std::string PartLines(const journal::MessageView& m) {
  std::string text;
  for (const journal::RecipientView& r : m.recipients) {
    // A refused number was never sent: one line, with the refusal.
    const std::vector<journal::PartView> parts =
        r.parts.empty() || r.state == journal::RecipientState::Refused
            ? std::vector<journal::PartView>{{}}
            : r.parts;
    for (const journal::PartView& p : parts) {
      const bool refused = r.state == journal::RecipientState::Refused;
      std::string line = r.mobile + "  " + (refused ? "-" : PartsText(r, p)) + "  ";
      if (refused) {
        line += "refused";
        if (!r.refusalCode.empty()) line += "  " + r.refusalCode + " " + r.refusalText;
      } else {
        // Only the parts still pending are late. With one part delivered and one pending, an
        // overdue recipient shows "delivered" and "overdue".
        const bool overdue = r.overdue && p.state == journal::RecipientState::Pending;
        line += overdue ? "overdue" : std::string(journal::StateName(p.state));
        if (!p.statusWord.empty()) line += "  " + p.statusWord;
        if (!p.reportTime.empty()) line += "  " + p.reportTime;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      text += line + "\n";
    }
  }
  return text;
}

std::string TextStart(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  std::size_t characters = 0, at = 0;
  // Counted in UTF-8 lead bytes, so that no character is cut in two.
  while (at < line.size()) {
    // Continuation bytes (10xxxxxx) are passed over without counting. The 61st lead byte ends the
    // loop with `at` on its first byte, so 60 whole characters are kept: 61 two-byte characters
    // are cut at byte 120.
    if ((static_cast<unsigned char>(line[at]) & 0xC0) != 0x80 && ++characters > 60) break;
    ++at;
  }
  if (at < line.size()) return line.substr(0, at) + "…";
  // The line fits, but text after it was dropped, which the mark shows: "Hi\nthere" gives "Hi…",
  // and so does "Hi\n".
  return line.size() < text.size() ? line + "…" : line;
}

std::string PurgedLine(const journal::Purged& purged) {
  // Forms the plural by adding an s, so a noun passed here must allow that.
  const auto counted = [](std::int64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
  };
  return "deleted " + counted(purged.submissions, "message") + ", " +
         counted(purged.reports, "report") + " and " + counted(purged.incoming, "incoming message");
}

std::optional<std::int64_t> ResolveMessage(journal::Journal& journal,
                                           const std::function<journal::Account()>& account,
                                           const std::string& id) {
  // At most 18 digits, so the number always fits in 64 bits and stoll cannot throw. A J with 19
  // digits does not match and is looked up as a gateway message id.
  static const std::regex entry(R"([Jj](\d{1,18}))");
  std::smatch m;
  if (std::regex_match(id, m, entry)) {
    journal::MessageQuery q;
    q.journalId = std::stoll(m[1].str());
    const auto found = journal.Messages(q);
    if (!found) throw LocalFileError(found.error());
    // The number alone proves nothing; the query checks that the entry exists, so the caller can
    // tell an unknown ID from a journal that failed.
    if (found->empty()) return std::nullopt;
    return q.journalId;
  }
  const auto found = journal.FindMessageId(account(), id);
  if (!found) throw LocalFileError(found.error());
  return *found;
}

journal::MessageView ReadMessage(journal::Journal& journal, std::int64_t journalId,
                                 std::chrono::milliseconds overdue) {
  journal::MessageQuery q;
  q.journalId = journalId;
  q.withParts = true;
  q.overdue = overdue;
  const auto found = journal.Messages(q);
  if (!found) throw LocalFileError(found.error());
  // The entry may have been deleted since its id was resolved, as between two reads of a waiting
  // command. That is an error here, not the nullopt of ResolveMessage.
  if (found->empty()) {
    throw LocalFileError("journal " + journal.file().string() + ": J" + std::to_string(journalId) +
                         " is gone (purged or cleared)");
  }
  return found->front();
}

std::chrono::milliseconds DurationOption(const std::string& option, const std::string& text) {
  const auto duration = journal::ParseDuration(text);
  if (!duration) {
    throw UsageError(option + ": \"" + text +
                     "\" is not a duration (a whole number and s, m, h or d: 90s, 30m, 2h, 7d)");
  }
  return *duration;
}

}  // namespace cli
