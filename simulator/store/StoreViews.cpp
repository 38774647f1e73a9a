// The store's outcome table and the views the dashboard reads: the newest
// messages with what became of each recipient, the newest incoming messages
// and uploads. Reads only, apart from the schema.
#include "store/Store.h"
#include "store/StoreRows.h"

namespace gatewaysim {
namespace {

bool HasColumn(Database& db, const std::string& table, const std::string& column) {
  Statement info = db.Prepare("PRAGMA table_info(" + table + ")");
  while (info.Step()) {
    if (info.Text(1) == column) return true;
  }
  return false;
}

}  // namespace

void Store::AddOutcomeSchema() {
  db_.Execute(R"sql(
CREATE TABLE IF NOT EXISTS outcomes(
  message_id INTEGER NOT NULL, mobile TEXT NOT NULL, outcome TEXT NOT NULL,
  code INTEGER NOT NULL DEFAULT 0, text TEXT, reports INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS outcomes_of_message ON outcomes(message_id);
CREATE INDEX IF NOT EXISTS reports_of_message ON reports(message_id);
)sql");
  // A database file made before reports had parts gets the columns, each
  // report one part of one.
  if (!HasColumn(db_, "reports", "part")) {
    db_.Execute("ALTER TABLE reports ADD COLUMN part INTEGER NOT NULL DEFAULT 1");
  }
  if (!HasColumn(db_, "reports", "parts")) {
    db_.Execute("ALTER TABLE reports ADD COLUMN parts INTEGER NOT NULL DEFAULT 1");
  }
}

std::vector<StoredMessage> Store::RecentMessages(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredMessage> messages;
  Statement select = db_.Prepare(std::string("SELECT ") + rows::kMessageColumns +
                                 " FROM messages m ORDER BY m.id DESC LIMIT ?");
  select.Bind(1, std::int64_t{limit});
  while (select.Step()) {
    messages.push_back(rows::ReadMessage(select));
  }

  Statement recipients =
      db_.Prepare("SELECT mobile FROM recipients WHERE message_id=? ORDER BY position");
  Statement outcomes = db_.Prepare(
      "SELECT mobile, outcome, code, text, reports FROM outcomes WHERE message_id=? ORDER BY "
      "rowid");
  Statement reports = db_.Prepare(
      "SELECT status, due, part, parts, fetched FROM reports WHERE message_id=? ORDER BY id");
  for (StoredMessage& m : messages) {
    recipients.Bind(1, m.id);
    while (recipients.Step()) m.recipients.push_back(recipients.Text(0));
    recipients.Reset();

    std::vector<std::int64_t> reportCounts;
    outcomes.Bind(1, m.id);
    while (outcomes.Step()) {
      RecipientOutcome o;
      o.mobile = outcomes.Text(0);
      o.outcome = outcomes.Text(1);
      o.code = static_cast<int>(outcomes.Int(2));
      o.text = outcomes.Text(3);
      reportCounts.push_back(outcomes.Int(4));
      m.outcomes.push_back(std::move(o));
    }
    outcomes.Reset();
    if (m.outcomes.empty()) {
      // Stored before outcomes were: one DELIVRD report each.
      for (const std::string& mobile : m.recipients) {
        m.outcomes.push_back(RecipientOutcome{mobile, "delivered", 0, "", {}});
        reportCounts.push_back(1);
      }
    }

    // Reports were written outcome by outcome, so they come back in the
    // same order: each outcome takes its count of them.
    std::vector<PlannedReport> planned;
    reports.Bind(1, m.id);
    while (reports.Step()) {
      planned.push_back(PlannedReport{reports.Text(0), reports.Real(1),
                                      static_cast<int>(reports.Int(2)),
                                      static_cast<int>(reports.Int(3)), reports.Int(4) != 0});
    }
    reports.Reset();
    std::size_t next = 0;
    for (std::size_t i = 0; i < m.outcomes.size(); ++i) {
      for (std::int64_t k = 0; k < reportCounts[i] && next < planned.size(); ++k, ++next) {
        m.outcomes[i].reports.push_back(planned[next]);
      }
    }
  }
  return messages;
}

std::vector<IncomingRecord> Store::RecentIncoming(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<IncomingRecord> messages;
  Statement select = db_.Prepare(
      "SELECT id, mobile, sub_number, text, created, corp_id, fetched FROM incoming"
      " ORDER BY id DESC LIMIT ?");
  select.Bind(1, std::int64_t{limit});
  while (select.Step()) {
    IncomingRecord record;
    record.message = {select.Int(0), select.Text(1), select.Text(2), select.Text(3),
                      select.Real(4)};
    record.corpId = select.Text(5);
    record.fetched = select.Int(6) != 0;
    messages.push_back(std::move(record));
  }
  return messages;
}

std::vector<StoredUpload> Store::RecentUploads(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredUpload> uploads;
  Statement select = db_.Prepare(std::string("SELECT ") + rows::kUploadColumns +
                                 " FROM uploads ORDER BY seq DESC LIMIT ?");
  select.Bind(1, std::int64_t{limit});
  while (select.Step()) {
    uploads.push_back(rows::ReadUpload(select));
  }
  return uploads;
}

}  // namespace gatewaysim
