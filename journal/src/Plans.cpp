// The journal's bulk plans: a row per spreadsheet row, with its state and
// the submission it went in.
#include <array>

#include "JournalImpl.h"

namespace journal {

using detail::Connection;
using detail::Query;
using detail::Transaction;

namespace {

// The one table both directions use, so a name written by PlanRowStateName reads back as the same
// state. The names are what plan_row.state holds, and RowsAcceptedElsewhere spells 'accepted' out
// in its SQL, so changing a name here changes what stored rows mean.
constexpr std::array<std::pair<PlanRowState, std::string_view>, 6> kRowStates{{
    {PlanRowState::Planned, "planned"},
    {PlanRowState::Sending, "sending"},
    {PlanRowState::Accepted, "accepted"},
    {PlanRowState::Refused, "refused"},
    {PlanRowState::Uncertain, "uncertain"},
    {PlanRowState::Skipped, "skipped"},
}};

}  // namespace

// Looks the state up in kRowStates; a value missing from the table comes out as "planned".
std::string_view PlanRowStateName(PlanRowState state) {
  for (const auto& [s, name] : kRowStates) {
    if (s == state) return name;
  }
  return "planned";
}

// The reverse lookup, exact and case-sensitive. Text not in the table gives nullopt, which leaves
// the caller to choose; PlanRows then takes the row as Planned.
std::optional<PlanRowState> PlanRowStateNamed(std::string_view name) {
  for (const auto& [s, n] : kRowStates) {
    if (n == name) return s;
  }
  return std::nullopt;
}

// Writes the plan and all its rows in one write transaction, so no reader sees a plan with only
// part of its rows. True means it was written; false means the id was already there, and then
// neither the stored plan nor its rows are touched.
Result<bool> Journal::AddPlan(const Account& account, std::string_view planId,
                              std::string_view inputSha256, const std::vector<PlanRowEntry>& rows) {
  return detail::Guarded(*impl_, "write", [&] {
    Connection& db = impl_->db;
    Transaction write(db, Transaction::Kind::Write);
    Query known = db.Prepare("SELECT 1 FROM plan WHERE id = ?");
    // Checked inside the write transaction, so no other writer can add the same id between this
    // look and the insert.
    if (known.Text(1, planId).Next()) return false;
    const Millis now = impl_->Now();
    db.Prepare("INSERT INTO plan(id, account, input_sha256, created) VALUES(?,?,?,?)")
        .Text(1, planId)
        .Int(2, detail::EnsureAccount(db, account))
        .Text(3, inputSha256)
        .Int(4, now)
        .Run();
    // The plan (?1) and the time (?2) bound once, each row's own four
    // after; kRowsAStatement rows to a statement, the rest one at a time.
    constexpr std::size_t kRowsAStatement = 100;
    const auto insertOf = [](std::size_t count) {
      return "INSERT INTO plan_row(plan, row, mobile, state, detail, updated) VALUES" +
             detail::ValuesOfRows(4, count);
    };
    // Shared by both loops below: the single-row statement goes on where the hundred-row one
    // stopped.
    std::size_t next = 0;
    // Needs at least `count` rows left from `next` on, since it indexes `rows` unchecked; both
    // loops test that before calling.
    const auto insertRows = [&](Query& insert, std::size_t count) {
      insert.Text(1, planId).Int(2, now);
      for (std::size_t i = 0; i < count; ++i, ++next) {
        const PlanRowEntry& r = rows[next];
        // Parameters 1 and 2 are taken, so row i starts at 3 + 4i: the first row uses 3 to 6, the
        // hundredth (i = 99) 399 to 402.
        const int at = static_cast<int>(3 + 4 * i);
        insert.Int(at, r.row).Text(at + 1, r.mobile).Text(at + 2, PlanRowStateName(r.state));
        insert.Text(at + 3, r.detail);
      }
      insert.Run();
      // Makes the statement ready for the next batch, as the loops run the same prepared statement
      // again.
      insert.Rewind();
    };
    // With 250 rows this statement runs twice and the one below fifty times; with fewer than 100
    // it is never prepared.
    if (rows.size() >= kRowsAStatement) {
      Query many = db.Prepare(insertOf(kRowsAStatement));
      while (rows.size() - next >= kRowsAStatement) insertRows(many, kRowsAStatement);
    }
    if (next < rows.size()) {
      Query one = db.Prepare(insertOf(1));
      while (next < rows.size()) insertRows(one, 1);
    }
    write.Commit();
    return true;
  });
}

// Commits nothing itself, so that the row states stand or fall with whatever else the caller's
// transaction writes.
void detail::WritePlanRows(Journal::Impl& impl, const PlanRowsWrite& write,
                           std::optional<std::int64_t> submission) {
  // A row keeps the submission it went in when a later state names none;
  // the statement that leaves the column alone leaves its index alone too.
  auto update = submission ? impl.db.Reuse(
                                 "UPDATE plan_row SET state = ?, detail = ?, updated = ?, "
                                 "submission = ? WHERE plan = ? AND row = ?")
                           : impl.db.Reuse(
                                 "UPDATE plan_row SET state = ?, detail = ?, updated = ? "
                                 "WHERE plan = ? AND row = ?");
  // Where the WHERE clause's parameters begin: plan and row are 5 and 6 when the submission takes
  // 4, otherwise 4 and 5.
  const int keyAt = submission ? 5 : 4;
  const Millis now = impl.Now();
  for (int row : write.rows) {
    update->Text(1, PlanRowStateName(write.state)).Text(2, write.detail).Int(3, now);
    if (submission) update->Int(4, *submission);
    update->Text(keyAt, write.planId).Int(keyAt + 1, row).Run();
    update->Rewind();
  }
}

// Moves the given rows to one state with one detail text, all in a single transaction. A row
// number the plan does not have matches nothing in the UPDATE and adds no row.
Result<Done> Journal::SetPlanRows(std::string_view planId, const std::vector<int>& rows,
                                  PlanRowState state, std::string_view detail,
                                  std::optional<std::int64_t> submission) {
  return detail::Guarded(*impl_, "write", [&] {
    Transaction write(impl_->db, Transaction::Kind::Write);
    detail::WritePlanRows(*impl_, {std::string(planId), rows, state, std::string(detail)},
                          submission);
    write.Commit();
    return Done{};
  });
}

// Gives the plan's rows in row order, each joined to its submission and its recipient there. The
// left joins keep rows that were never sent.
Result<std::vector<PlanRowView>> Journal::PlanRows(std::string_view planId) {
  return detail::Guarded(*impl_, "read", [&] {
    Connection& db = impl_->db;
    Transaction read(db, Transaction::Kind::Read);
    // A plan's numbers are each once in a submit, so the recipient joined is
    // at most one.
    Query rows = db.Prepare(
        "SELECT r.row, r.mobile, r.state, r.detail, r.submission, s.message_id, r.updated, "
        "s.state, s.writer_pid, s.writer_started, s.writer_boot, "
        "c.state, c.status_word, c.refusal_code, c.refusal_text "
        "FROM plan_row r LEFT JOIN submission s ON s.id = r.submission "
        "LEFT JOIN recipient c ON c.submission = r.submission AND c.mobile = r.mobile "
        "WHERE r.plan = ? ORDER BY r.row");
    rows.Text(1, planId);
    std::vector<PlanRowView> views;
    while (rows.Next()) {
      PlanRowView v;
      v.row = static_cast<int>(rows.IntAt(0));
      v.mobile = rows.TextAt(1);
      v.state = PlanRowStateNamed(rows.TextAt(2)).value_or(PlanRowState::Planned);
      v.detail = rows.TextAt(3);
      v.submission = rows.MaybeIntAt(4);
      v.messageId = rows.NullAt(5) ? "" : rows.TextAt(5);
      v.updated = rows.IntAt(6);
      // Column 7 is null when no submission was joined. EffectiveState reads columns 7 to 10, so
      // the SELECT must keep state and the three writer columns together.
      if (!rows.NullAt(7)) v.submissionState = detail::EffectiveState(rows, 7);
      // Without a joined recipient the delivery fields keep their defaults, so they say nothing
      // about a row that has no submission.
      if (!rows.NullAt(11)) {
        v.delivery = RecipientStateNamed(rows.TextAt(11));
        v.statusWord = rows.TextAt(12);
        v.refusalCode = rows.NullAt(13) ? "" : rows.TextAt(13);
        v.refusalText = rows.NullAt(14) ? "" : rows.TextAt(14);
      }
      views.push_back(std::move(v));
    }
    return views;
  });
}

// Finds the row numbers already accepted under other plans made by the same account from input
// with the same hash; planId itself is left out.
Result<std::vector<int>> Journal::RowsAcceptedElsewhere(const Account& account,
                                                        std::string_view inputSha256,
                                                        std::string_view planId) {
  return detail::Guarded(*impl_, "read", [&] {
    Connection& db = impl_->db;
    std::vector<int> found;
    const auto accountId = detail::FindAccount(db, account);
    if (!accountId) return found;
    // DISTINCT because a row accepted in two other plans would otherwise be listed twice.
    Query rows = db.Prepare(
        "SELECT DISTINCT r.row FROM plan p JOIN plan_row r ON r.plan = p.id "
        "WHERE p.account = ? AND p.input_sha256 = ? AND p.id <> ? AND r.state = 'accepted' "
        "ORDER BY r.row");
    rows.Int(1, *accountId).Text(2, inputSha256).Text(3, planId);
    while (rows.Next()) found.push_back(static_cast<int>(rows.IntAt(0)));
    return found;
  });
}

}  // namespace journal
