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

namespace {

// The message columns of rows::kMessageColumns, in their order, each text
// cut to a bound, then the whole text's size in bytes.
std::string BoundedMessageColumns(const Store::ViewBounds& b) {
  const std::string field = std::to_string(b.fieldCharacters);
  const std::string ref = std::to_string(b.referenceCharacters);
  auto cut = [](const char* column, const std::string& bound) {
    return std::string("substr(") + column + ", 1, " + bound + ")";
  };
  return "m.id, m.corp_id, m.login_name, m.kind, " + cut("m.link_id", field) + ", " +
         cut("m.msg_format", field) + ", '', " + cut("m.mms_title", field) + ", " +
         cut("m.msg", std::to_string(b.textCharacters)) + ", " + cut("m.mt_level", field) + ", " +
         cut("m.sub_number", field) + ", m.created, m.play_time, " + cut("m.sound_ref", ref) +
         ", " + cut("m.picture_ref", ref) + ", " + cut("m.text_ref", ref) + ", " +
         cut("m.description_ref", ref) + ", length(CAST(m.msg AS BLOB))";
}

}  // namespace

std::vector<StoredMessage> Store::RecentMessages(int limit, const ViewBounds& bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredMessage> messages;
  Statement select = db_.Prepare("SELECT " + BoundedMessageColumns(bounds) +
                                 " FROM messages m ORDER BY m.id DESC LIMIT ?");
  select.Bind(1, std::int64_t{limit});
  while (select.Step()) {
    messages.push_back(rows::ReadMessage(select));
    messages.back().textBytes = select.Int(17);
  }

  const std::int64_t page = bounds.recipients;
  Statement count = db_.Prepare("SELECT count(*) FROM recipients WHERE message_id=?");
  Statement recipients =
      db_.Prepare("SELECT mobile FROM recipients WHERE message_id=? ORDER BY position LIMIT ?");
  Statement outcomes = db_.Prepare(
      "SELECT mobile, outcome, code, text, reports FROM outcomes WHERE message_id=? ORDER BY "
      "rowid LIMIT ?");
  Statement reports = db_.Prepare(
      "SELECT status, due, part, parts, fetched FROM reports WHERE message_id=? ORDER BY id "
      "LIMIT ?");
  for (StoredMessage& m : messages) {
    count.Bind(1, m.id);
    if (count.Step()) m.recipientCount = count.Int(0);
    count.Reset();
    recipients.Bind(1, m.id).Bind(2, page);
    while (recipients.Step()) m.recipients.push_back(recipients.Text(0));
    recipients.Reset();

    std::int64_t reportsOfPage = 0;
    outcomes.Bind(1, m.id).Bind(2, page);
    while (outcomes.Step()) {
      RecipientOutcome o;
      o.mobile = outcomes.Text(0);
      o.outcome = outcomes.Text(1);
      o.code = static_cast<int>(outcomes.Int(2));
      o.text = outcomes.Text(3);
      o.reportCount = outcomes.Int(4);
      reportsOfPage += o.reportCount;
      m.outcomes.push_back(std::move(o));
    }
    outcomes.Reset();
    if (m.outcomes.empty()) {
      // Stored before outcomes were: one DELIVRD report each.
      for (const std::string& mobile : m.recipients) {
        m.outcomes.push_back(RecipientOutcome{mobile, "delivered", 0, "", {}, 1});
        ++reportsOfPage;
      }
    }

    // Reports were written outcome by outcome, so they come back in the
    // same order: each outcome takes its count of them, and keeps the first.
    reports.Bind(1, m.id).Bind(2, reportsOfPage);
    std::size_t at = 0;
    std::int64_t taken = 0;
    while (reports.Step()) {
      while (at < m.outcomes.size() && taken == m.outcomes[at].reportCount) {
        ++at;
        taken = 0;
      }
      if (at == m.outcomes.size()) break;
      ++taken;
      if (static_cast<int>(m.outcomes[at].reports.size()) < bounds.reportsPerRecipient) {
        m.outcomes[at].reports.push_back(
            PlannedReport{reports.Text(0), reports.Real(1), static_cast<int>(reports.Int(2)),
                          static_cast<int>(reports.Int(3)), reports.Int(4) != 0});
      }
    }
    reports.Reset();
  }
  return messages;
}

std::vector<IncomingRecord> Store::RecentIncoming(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<IncomingRecord> messages;
  const ViewBounds bounds;
  Statement select = db_.Prepare(
      "SELECT id, mobile, substr(sub_number, 1, " + std::to_string(bounds.fieldCharacters) +
      "), substr(text, 1, " + std::to_string(bounds.textCharacters) +
      "), created, corp_id, fetched FROM incoming ORDER BY id DESC LIMIT ?");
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
  // rows::kUploadColumns with the client's file name cut to a bound.
  const std::string field = std::to_string(ViewBounds().fieldCharacters);
  Statement select = db_.Prepare("SELECT token, corp_id, login_name, substr(file_name, 1, " +
                                 field + "), name, substr(content_type, 1, " + field +
                                 "), length(data), created FROM uploads ORDER BY seq DESC LIMIT ?");
  select.Bind(1, std::int64_t{limit});
  while (select.Step()) {
    uploads.push_back(rows::ReadUpload(select));
  }
  return uploads;
}

}  // namespace gatewaysim
