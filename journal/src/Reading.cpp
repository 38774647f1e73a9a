// Reading the journal: messages newest first, a page at a time, each read in
// one short transaction so that no read holds the log back between pages.
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "JournalImpl.h"

namespace journal {

using detail::Connection;
using detail::Query;
using detail::Transaction;

namespace {

// A submission with a recipient still pending, looked for among its own
// recipients (the index by state holds only the states past pending, and a
// submission with one pending is usually among the newest). The other
// states' condition repeats the index's own "state <> 'pending'", so that
// SQLite sees that the index holds every row the query asks for.
constexpr char kHasPendingRecipient[] =
    "EXISTS (SELECT 1 FROM recipient p WHERE p.submission = s.id AND p.state = 'pending')";

// A partly refused submission counts as accepted, since some of its recipients went through and
// can still get reports.
bool WasAccepted(SubmissionState state) {
  return state == SubmissionState::Accepted || state == SubmissionState::PartlyRefused;
}

// A LIKE pattern that finds the text anywhere, its own % and _ taken as
// they are.
std::string Containing(std::string_view text) {
  // For example, 50%_a becomes %50\%\_a%. The backslash only escapes when the query says ESCAPE
  // '\', as each LIKE using this pattern must; a backslash in the text is doubled for the same
  // reason.
  std::string pattern = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern + "%";
}

// The WHERE clause of a query and its values in order.
class Conditions {
 public:
  // Conditions are joined with AND, so one that contains OR must bring its own parentheses.
  // `texts` needs one value for each ? in the condition, in the same order.
  void Add(const std::string& condition, std::vector<std::string> texts = {}) {
    sql_ += (sql_.empty() ? " WHERE " : " AND ") + condition;
    for (std::string& t : texts) values_.push_back({std::move(t), 0});
  }
  // For a condition with exactly one ?, which takes the number.
  void AddNumber(const std::string& condition, std::int64_t number) {
    sql_ += (sql_.empty() ? " WHERE " : " AND ") + condition;
    values_.push_back({std::nullopt, number});
  }
  // Goes with Bind: each call adds its SQL and its values together, so the nth ? in this text
  // belongs to the nth value.
  const std::string& sql() const { return sql_; }
  // Binds the values from index 1; gives the next free index.
  int Bind(Query& query) const {
    // SQLite numbers parameters from 1. With two values they take 1 and 2 and the result is 3,
    // which the callers use for the LIMIT.
    int index = 1;
    for (const Value& v : values_) {
      if (v.text) {
        query.Text(index++, *v.text);
      } else {
        query.Int(index++, v.number);
      }
    }
    return index;
  }

 private:
  struct Value {
    std::optional<std::string> text;  // nullopt: the number
    std::int64_t number = 0;
  };
  std::string sql_;
  std::vector<Value> values_;
};

// Narrows the query to the account, when one is given; false when the
// journal has never seen it (the query then finds nothing).
bool OfAccount(Connection& db, const std::optional<Account>& account, const char* condition,
               Conditions& where) {
  // No account asked for means no condition, and so the messages of every account.
  if (!account) return true;
  const auto id = detail::FindAccount(db, *account);
  if (id) where.AddNumber(condition, *id);
  return id.has_value();
}

// Appends the recipients to m, whose journalId, state and created must be set already: the first
// picks the rows, the other two decide what is overdue.
void ReadRecipients(Connection& db, MessageView& m, bool withParts, Millis overdueBefore) {
  auto recipients = db.Reuse(
      "SELECT position, mobile, state, status_word, refusal_code, refusal_text, parts"
      " FROM recipient"
      " WHERE submission = ? ORDER BY position");
  recipients->Int(1, m.journalId);
  // From a recipient's stored position to its index in m.recipients, because positions need not
  // match indexes: stored positions 1 and 3 would map to 0 and 1.
  std::map<std::int64_t, std::size_t> byPosition;
  // Runs parallel to m.recipients, one part count for each, and is used below for recipients
  // without part rows.
  std::vector<int> checkedParts;
  while (recipients->Next()) {
    RecipientView r;
    r.mobile = recipients->TextAt(1);
    r.state = RecipientStateNamed(recipients->TextAt(2)).value_or(RecipientState::Pending);
    r.statusWord = recipients->TextAt(3);
    r.refusalCode = recipients->TextAt(4);
    r.refusalText = recipients->TextAt(5);
    // Only a pending recipient of an accepted message can be overdue. The limit is strict: with
    // overdueBefore at 300000, a message created at 299999 is overdue and one created at 300000 is
    // not.
    r.overdue =
        r.state == RecipientState::Pending && WasAccepted(m.state) && m.created < overdueBefore;
    byPosition[recipients->IntAt(0)] = m.recipients.size();
    // A recipient with no part count stored is taken to have one part.
    checkedParts.push_back(static_cast<int>(recipients->MaybeIntAt(6).value_or(1)));
    m.recipients.push_back(std::move(r));
  }
  if (!withParts) return;
  auto parts = db.Reuse(
      "SELECT position, part, state, status_word, report_time FROM part WHERE submission = ?"
      " ORDER BY position, part");
  parts->Int(1, m.journalId);
  while (parts->Next()) {
    const auto at = byPosition.find(parts->IntAt(0));
    // A part whose position has no recipient row is passed over, as there is nothing to attach it
    // to.
    if (at == byPosition.end()) continue;
    m.recipients[at->second].parts.push_back(
        {static_cast<int>(parts->IntAt(1)),
         RecipientStateNamed(parts->TextAt(2)).value_or(RecipientState::Pending), parts->TextAt(3),
         parts->TextAt(4)});
  }
  // A recipient no report has reached yet has no part rows: its parts are
  // what correlation makes of no reports.
  for (std::size_t i = 0; i < m.recipients.size(); ++i) {
    RecipientView& r = m.recipients[i];
    if (!r.parts.empty()) continue;
    // Correlate is given whether the recipient was refused, its part count and an empty list of
    // reports. The parts it yields get an empty status word and report time.
    const Correlation none = Correlate({r.state == RecipientState::Refused, checkedParts[i], {}});
    for (const PartState& p : none.partStates) r.parts.push_back({p.part, p.state, "", ""});
  }
}

// Fills m.multimedia from the frame row and its uploads in position order. Without a frame row it
// returns early and leaves the field as it was.
void ReadMultimedia(Connection& db, MessageView& m) {
  auto frame = db.Reuse("SELECT title, frame FROM multimedia WHERE submission = ?");
  frame->Int(1, m.journalId);
  if (!frame->Next()) return;
  Multimedia mm{frame->TextAt(0), frame->TextAt(1), {}};
  auto uploads =
      db.Reuse("SELECT role, source, reference FROM upload WHERE submission = ? ORDER BY position");
  uploads->Int(1, m.journalId);
  while (uploads->Next()) {
    mm.uploads.push_back({uploads->TextAt(0), uploads->TextAt(1), uploads->TextAt(2)});
  }
  m.multimedia = std::move(mm);
}

// Expects gateway, corp and login in three neighbouring columns, in that order, starting at
// `first`.
Account AccountAt(const Query& row, int first) {
  return {row.TextAt(first), row.TextAt(first + 1), row.TextAt(first + 2)};
}

}  // namespace

// The stored state is final for everything but "sending", which is checked against the writer's
// process at each read. The result is not written back, so the row still says "sending" after its
// writer has gone.
SubmissionState detail::EffectiveState(const Query& row, int stateColumn) {
  const SubmissionState stored = detail::StoredState(row.TextAt(stateColumn));
  if (stored != SubmissionState::Sending) return stored;
  const detail::ProcessIdentity writer{row.IntAt(stateColumn + 1), row.IntAt(stateColumn + 2),
                                       row.TextAt(stateColumn + 3)};
  return detail::StillRunning(writer) ? SubmissionState::Sending : SubmissionState::Uncertain;
}

// One line for a message: the state's name while there is no answer to count by, otherwise the
// recipients by state, such as "3 delivered, 1 refused".
std::string Summary(const MessageView& message) {
  if (!WasAccepted(message.state) && message.state != SubmissionState::Refused) {
    return std::string(StateName(message.state));
  }
  int delivered = 0, failed = 0, expired = 0, refused = 0, overdue = 0, pending = 0;
  for (const RecipientView& r : message.recipients) {
    switch (r.state) {
      case RecipientState::Delivered:
        ++delivered;
        break;
      case RecipientState::Failed:
        ++failed;
        break;
      case RecipientState::Expired:
        ++expired;
        break;
      case RecipientState::Refused:
        ++refused;
        break;
      case RecipientState::Pending:
        // The conditional picks which of the two counters is raised, so an overdue recipient is
        // not also counted as pending.
        ++(r.overdue ? overdue : pending);
        break;
    }
  }
  std::string text;
  // Leaves out states with no recipients and puts the comma only before a later entry.
  const auto add = [&](int count, const char* name) {
    if (count == 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(count) + " " + name;
  };
  add(delivered, "delivered");
  add(failed, "failed");
  add(expired, "expired");
  add(refused, "refused");
  add(overdue, "overdue");
  add(pending, "pending");
  return text.empty() ? "no recipients" : text;
}

// Whether nothing more is expected. A submission that was not accepted is settled unless it is
// still sending, so an uncertain one counts as settled; an accepted one needs a final state for
// every recipient, which holds trivially when it has none.
bool Settled(const MessageView& message) {
  if (!WasAccepted(message.state)) return message.state != SubmissionState::Sending;
  for (const RecipientView& r : message.recipients) {
    if (!IsFinal(r.state)) return false;
  }
  return true;
}

// Builds the WHERE clause from the filters given, reads the matching submissions newest first,
// then fills in the recipients and multimedia of those kept. All filters apply together.
Result<std::vector<MessageView>> Journal::Messages(const MessageQuery& query) {
  return detail::Guarded(*impl_, "read", [&] {
    Connection& db = impl_->db;
    std::vector<MessageView> messages;
    // A `now` of 0 means the journal's own clock; any other value fixes the time that overdue is
    // measured from.
    const Millis now = query.now != 0 ? query.now : impl_->Now();
    const Millis overdueBefore = now - query.overdue.count();
    // Held over all the queries below, so that a submission and its recipients come from the same
    // snapshot even while another connection is writing.
    Transaction read(db, Transaction::Kind::Read);

    Conditions where;
    if (!OfAccount(db, query.account, "s.account = ?", where)) return messages;
    if (query.since) where.AddNumber("s.created >= ?", *query.since);
    if (query.journalId) where.AddNumber("s.id = ?", *query.journalId);
    // For paging: the smallest journal id of one page, given as `before`, leads to the next older
    // page.
    if (query.before) where.AddNumber("s.id < ?", *query.before);
    if (!query.to.empty()) {
      where.Add("s.id IN (SELECT submission FROM recipient WHERE mobile = ?)", {query.to});
    }
    if (!query.search.empty()) {
      const std::string pattern = Containing(query.search);
      where.Add(
          "(s.text LIKE ? ESCAPE '\\' OR s.id IN (SELECT submission FROM recipient"
          " WHERE mobile LIKE ? ESCAPE '\\'))",
          {pattern, pattern});
    }
    // A state: a submission's, or any recipient's (of a submission that was
    // answered; "overdue" is pending for longer than the overdue time).
    bool onlyLive = false, onlyAbandoned = false;
    if (!query.status.empty()) {
      // The order of the tests matters: a word that names a submission state is taken as one, and
      // only otherwise as "overdue" or a recipient's state.
      if (const auto state = SubmissionStateKeyed(query.status)) {
        // A row stored as "sending" may turn out uncertain, which SQL cannot tell because it
        // depends on a running process. Both are fetched and the loop below sorts them out.
        if (*state == SubmissionState::Uncertain) {
          where.Add("s.state IN ('uncertain', 'sending')");
          onlyAbandoned = true;
        } else {
          where.Add("s.state = ?", {std::string(StateKey(*state))});
          onlyLive = *state == SubmissionState::Sending;
        }
      } else if (query.status == "overdue") {
        where.AddNumber("s.state IN ('accepted', 'partly_refused') AND s.created < ? AND " +
                            std::string(kHasPendingRecipient),
                        overdueBefore);
      } else if (const auto recipient = RecipientStateNamed(query.status)) {
        // Pending means awaiting a report: only an accepted message's
        // recipients are.
        if (*recipient == RecipientState::Pending) {
          where.Add("s.state IN ('accepted', 'partly_refused') AND " +
                    std::string(kHasPendingRecipient));
        } else {
          where.Add(
              "s.state IN ('accepted', 'partly_refused', 'refused') AND s.id IN (SELECT"
              " submission FROM recipient WHERE state = ? AND state <> 'pending')",
              {std::string(StateName(*recipient))});
        }
      } else {
        // Guarded catches this, so the caller gets a failed Result with this text and not an
        // exception.
        throw std::invalid_argument("no such state: " + query.status);
      }
    }

    auto select = db.Reuse(
        "SELECT s.id, a.gateway, a.corp, a.login, s.created, s.kind, s.text, s.code_page,"
        " s.sub_number, s.parts, s.message_id, s.reply,"
        " s.state, s.writer_pid, s.writer_started, s.writer_boot"
        " FROM submission s JOIN account a ON a.id = s.account" +
        where.sql() + " ORDER BY s.id DESC LIMIT ?");
    // Bind fills the WHERE parameters and its result is the index of the LIMIT's ?, which comes
    // last in the SQL. With an account and a `since`, those are 1 and 2 and the limit is 3.
    select->Int(where.Bind(*select), query.limit);
    while (select->Next()) {
      MessageView m;
      m.journalId = select->IntAt(0);
      m.account = AccountAt(*select, 1);
      m.created = select->IntAt(4);
      m.kind = select->TextAt(5);
      m.text = select->TextAt(6);
      m.codePage = select->TextAt(7);
      m.subNumber = select->TextAt(8);
      if (auto parts = select->MaybeIntAt(9)) m.parts = static_cast<int>(*parts);
      m.messageId = select->TextAt(10);
      m.reply = select->TextAt(11);
      m.state = detail::EffectiveState(*select, 12);
      // Asked for "sending", drops those whose writer is gone; the next line, asked for
      // "uncertain", drops those whose writer still runs.
      if (onlyLive && m.state != SubmissionState::Sending) continue;
      if (onlyAbandoned && m.state != SubmissionState::Uncertain) continue;
      messages.push_back(std::move(m));
    }
    for (MessageView& m : messages) {
      // Comes after the state is settled above, since overdue depends on it, and so runs only for
      // messages that passed the filters.
      ReadRecipients(db, m, query.withParts, overdueBefore);
      if (m.kind == "multimedia") ReadMultimedia(db, m);
    }
    read.Commit();
    return messages;
  });
}

// Gives the journal id of the account's submission with that message id, the newest if several
// share it. An unknown account and an unknown message id both give nullopt, which is a success and
// not a failure.
Result<std::optional<std::int64_t>> Journal::FindMessageId(const Account& account,
                                                           std::string_view messageId) {
  return detail::Guarded(*impl_, "read", [&]() -> std::optional<std::int64_t> {
    Connection& db = impl_->db;
    const auto accountId = detail::FindAccount(db, account);
    if (!accountId) return std::nullopt;
    auto find = db.Reuse(
        "SELECT id FROM submission WHERE account = ? AND message_id = ? ORDER BY id DESC LIMIT 1");
    find->Int(1, *accountId).Text(2, messageId);
    if (!find->Next()) return std::nullopt;
    return find->IntAt(0);
  });
}

// Works as Messages does, newest first with `before` for paging, but each message is a single row,
// so one SELECT reads everything.
Result<std::vector<IncomingView>> Journal::Incoming(const IncomingQuery& query) {
  return detail::Guarded(*impl_, "read", [&] {
    Connection& db = impl_->db;
    std::vector<IncomingView> messages;
    Conditions where;
    if (!OfAccount(db, query.account, "i.account = ?", where)) return messages;
    if (query.since) where.AddNumber("i.fetched >= ?", *query.since);
    if (query.before) where.AddNumber("i.id < ?", *query.before);
    if (!query.from.empty()) where.Add("i.mobile = ?", {query.from});
    if (!query.search.empty()) {
      const std::string pattern = Containing(query.search);
      where.Add("(i.text LIKE ? ESCAPE '\\' OR i.mobile LIKE ? ESCAPE '\\')", {pattern, pattern});
    }
    auto select = db.Reuse(
        "SELECT i.id, a.gateway, a.corp, a.login, i.fetched, i.raw, i.parsed, i.mobile,"
        " i.sub_number, i.time, i.text FROM incoming i JOIN account a ON a.id = i.account" +
        where.sql() + " ORDER BY i.id DESC LIMIT ?");
    select->Int(where.Bind(*select), query.limit);
    while (select->Next()) {
      // Filled by position, so the SELECT's column order and IncomingView's field order must
      // change together; the account takes columns 1 to 3.
      messages.push_back({select->IntAt(0), AccountAt(*select, 1), select->IntAt(4),
                          select->TextAt(5), select->IntAt(6) != 0, select->TextAt(7),
                          select->TextAt(8), select->TextAt(9), select->TextAt(10)});
    }
    return messages;
  });
}

// Counts for one account, or for all when none is given. The read transaction makes the figures
// agree with each other; an account the journal has not seen gives the Counts as they start out.
Result<Journal::Counts> Journal::Count(const std::optional<Account>& account) {
  return detail::Guarded(*impl_, "read", [&] {
    Connection& db = impl_->db;
    Counts counts;
    Transaction read(db, Transaction::Kind::Read);
    // Lets one SQL text serve both cases: in "?1 IN (-1, account)", -1 matches its own literal on
    // every row, while 7, say, matches only rows whose account is 7.
    std::int64_t accountId = -1;  // every account
    if (account) {
      const auto found = detail::FindAccount(db, *account);
      if (!found) return counts;
      accountId = *found;
    }
    const auto number = [&](const char* sql) {
      auto q = db.Reuse(sql);
      q->Int(1, accountId);
      return q->Next() ? q->IntAt(0) : 0;
    };
    counts.submissions = number("SELECT count(*) FROM submission WHERE ?1 IN (-1, account)");
    counts.reports = number("SELECT count(*) FROM report WHERE ?1 IN (-1, account)");
    // Only parsed reports count as unmatched. Those that could not be parsed are counted
    // separately below, so no report falls into both figures.
    counts.unmatchedReports = number(
        "SELECT count(*) FROM report WHERE ?1 IN (-1, account) AND parsed = 1"
        " AND submission IS NULL");
    counts.unparsedReports =
        number("SELECT count(*) FROM report WHERE ?1 IN (-1, account) AND parsed = 0");
    counts.incoming = number("SELECT count(*) FROM incoming WHERE ?1 IN (-1, account)");
    counts.unparsedIncoming =
        number("SELECT count(*) FROM incoming WHERE ?1 IN (-1, account) AND parsed = 0");
    read.Commit();
    return counts;
  });
}

}  // namespace journal
