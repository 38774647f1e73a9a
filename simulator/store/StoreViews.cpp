// The views the dashboard and the test API read: messages with what became
// of each recipient, the newest incoming messages and uploads, and counts.
// Reads only; each view bounded, whatever the store holds.
#include <optional>

#include "store/Store.h"
#include "store/StoreRows.h"

namespace gatewaysim {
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
         cut("m.description_ref", ref) + ", m.parts, length(CAST(m.msg AS BLOB))";
}

PlannedReport ReportOf(const Statement& row) {
  PlannedReport r{row.Text(0), row.Real(1), static_cast<int>(row.Int(2)),
                  static_cast<int>(row.Int(3)), row.Int(4) != 0};
  if (!row.IsNull(5)) {
    r.orphan = true;
    r.reportedId = row.Int(5);
  }
  return r;
}

// Each message's first recipients, their outcomes and first reports, read
// back into it.
void ReadOutcomes(Database& db, std::vector<StoredMessage>& messages,
                  const Store::ViewBounds& bounds) {
  const std::int64_t page = bounds.recipients;
  Statement count = db.Prepare("SELECT count(*) FROM recipients WHERE message_id=?");
  // Each recipient with its outcome, NULL for one stored before outcomes
  // were.
  Statement recipients = db.Prepare(
      "SELECT mobile, outcome, code, text, reports FROM recipients WHERE message_id=?"
      " ORDER BY position LIMIT ?");
  // A report names its recipient's position; one stored before reports did
  // has none.
  Statement placed = db.Prepare(
      "SELECT status, due, part, parts, fetched, reported_id, recipient FROM reports"
      " WHERE message_id=? AND recipient < ? ORDER BY recipient, id");
  Statement unplaced = db.Prepare(
      "SELECT status, due, part, parts, fetched, reported_id FROM reports"
      " WHERE message_id=? AND recipient IS NULL ORDER BY id LIMIT ?");
  for (StoredMessage& m : messages) {
    count.Bind(1, m.id);
    if (count.Step()) m.recipientCount = count.Int(0);
    count.Reset();
    std::int64_t reportsOfPage = 0;
    recipients.Bind(1, m.id).Bind(2, page);
    while (recipients.Step()) {
      m.recipients.push_back(recipients.Text(0));
      if (recipients.IsNull(1)) continue;
      RecipientOutcome o;
      o.mobile = recipients.Text(0);
      o.outcome = recipients.Text(1);
      o.code = static_cast<int>(recipients.Int(2));
      o.text = recipients.Text(3);
      o.reportCount = recipients.Int(4);
      reportsOfPage += o.reportCount;
      m.outcomes.push_back(std::move(o));
    }
    recipients.Reset();
    if (m.outcomes.empty()) {
      // Stored before outcomes were: one DELIVRD report each.
      for (const std::string& mobile : m.recipients) {
        m.outcomes.push_back(RecipientOutcome{mobile, "delivered", 0, "", {}, 1});
        ++reportsOfPage;
      }
    }
    const auto keep = [&](std::size_t owner, PlannedReport report) {
      if (owner < m.outcomes.size() &&
          static_cast<int>(m.outcomes[owner].reports.size()) < bounds.reportsPerRecipient) {
        m.outcomes[owner].reports.push_back(std::move(report));
      }
    };

    placed.Bind(1, m.id).Bind(2, page);
    while (placed.Step()) keep(static_cast<std::size_t>(placed.Int(6)), ReportOf(placed));
    placed.Reset();
    // Reports from before positions were written outcome by outcome, so
    // they come back in the same order: each outcome takes its count of
    // them.
    unplaced.Bind(1, m.id).Bind(2, reportsOfPage);
    std::size_t at = 0;
    std::int64_t taken = 0;
    while (unplaced.Step()) {
      while (at < m.outcomes.size() && taken == m.outcomes[at].reportCount) {
        ++at;
        taken = 0;
      }
      if (at == m.outcomes.size()) break;
      ++taken;
      keep(at, ReportOf(unplaced));
    }
    unplaced.Reset();
  }
}

// One count, of every CorpID's rows when `corpId` is "" (?1 left NULL); ?2,
// where the query has it, is the time reports are due by.
std::int64_t CountOf(Database& db, const std::string& sql, const std::string& corpId,
                     std::optional<double> now = std::nullopt) {
  Statement count = db.Prepare(sql);
  if (!corpId.empty()) count.Bind(1, corpId);
  if (now) count.Bind(2, *now);
  count.Step();
  return count.Int(0);
}

}  // namespace

std::vector<StoredMessage> Store::FindMessages(const MessageFilter& filter,
                                               const ViewBounds& bounds) {
  ViewReader reader = ReadForViews();
  Database& db = reader.db;
  std::vector<StoredMessage> messages;
  // A parameter left unbound is NULL, and its condition holds.
  Statement select = db.Prepare(
      "SELECT " + BoundedMessageColumns(bounds) +
      " FROM messages m WHERE (?1 IS NULL OR m.corp_id = ?1) AND (?2 IS NULL OR m.kind = ?2)"
      " AND (?3 IS NULL OR m.created >= ?3)"
      " AND (?4 IS NULL OR instr(m.msg, ?4) > 0 OR instr(m.mms_title, ?4) > 0)"
      " AND (?5 IS NULL OR EXISTS (SELECT 1 FROM recipients r"
      "      WHERE r.message_id = m.id AND r.mobile = ?5))"
      " ORDER BY m.id " +
      std::string(filter.newestFirst ? "DESC" : "ASC") + " LIMIT ?6");
  if (!filter.corpId.empty()) select.Bind(1, filter.corpId);
  if (!filter.kind.empty()) select.Bind(2, filter.kind);
  if (filter.since) select.Bind(3, *filter.since);
  if (!filter.text.empty()) select.Bind(4, filter.text);
  if (!filter.to.empty()) select.Bind(5, filter.to);
  select.Bind(6, std::int64_t{filter.limit});
  while (select.Step()) {
    messages.push_back(rows::ReadMessage(select));
    messages.back().textBytes = select.Int(rows::kMessageColumnCount);
  }
  ReadOutcomes(db, messages, bounds);
  return messages;
}

std::vector<StoredMessage> Store::RecentMessages(int limit, const ViewBounds& bounds) {
  MessageFilter filter;
  filter.limit = limit;
  filter.newestFirst = true;
  return FindMessages(filter, bounds);
}

std::vector<IncomingRecord> Store::RecentIncoming(int limit) {
  ViewReader reader = ReadForViews();
  Database& db = reader.db;
  std::vector<IncomingRecord> messages;
  const ViewBounds bounds;
  Statement select = db.Prepare(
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
  ViewReader reader = ReadForViews();
  Database& db = reader.db;
  std::vector<StoredUpload> uploads;
  // rows::kUploadColumns with the client's file name cut to a bound.
  const std::string field = std::to_string(ViewBounds().fieldCharacters);
  Statement select = db.Prepare("SELECT token, corp_id, login_name, substr(file_name, 1, " + field +
                                "), name, substr(content_type, 1, " + field +
                                "), size, created FROM uploads ORDER BY seq DESC LIMIT ?");
  select.Bind(1, std::int64_t{limit});
  while (select.Step()) {
    uploads.push_back(rows::ReadUpload(select));
  }
  return uploads;
}

StoreCounts Store::Counts(const std::string& corpId, double now) {
  ViewReader reader = ReadForViews();
  Database& db = reader.db;
  const std::string corp = " (?1 IS NULL OR corp_id = ?1) ";
  const std::string ofCorp = " message_id IN (SELECT id FROM messages WHERE" + corp + ") ";
  StoreCounts c;
  c.messages = CountOf(db, "SELECT count(*) FROM messages WHERE" + corp, corpId);
  c.recipients = CountOf(db, "SELECT count(*) FROM recipients WHERE" + ofCorp, corpId);
  c.parts = CountOf(db,
                    "SELECT COALESCE(SUM(COALESCE(parts, 1) * (SELECT count(*) FROM recipients r"
                    " WHERE r.message_id = messages.id)), 0) FROM messages WHERE" +
                        corp,
                    corpId);
  const std::string reports = "SELECT count(*) FROM reports WHERE" + corp;
  c.reportsPending = CountOf(db, reports + "AND fetched = 0 AND due > ?2", corpId, now);
  c.reportsDue = CountOf(db, reports + "AND fetched = 0 AND due <= ?2", corpId, now);
  c.reportsFetched = CountOf(db, reports + "AND fetched = 1", corpId);
  const std::string incoming = "SELECT count(*) FROM incoming WHERE" + corp;
  c.incoming = CountOf(db, incoming, corpId);
  c.incomingFetched = CountOf(db, incoming + "AND fetched = 1", corpId);
  c.uploads = CountOf(db, "SELECT count(*) FROM uploads WHERE" + corp, corpId);
  return c;
}

Store::ViewReader Store::ReadForViews() {
  if (readDb_) return {std::unique_lock<std::recursive_mutex>(readMutex_), {}, *readDb_};
  return {{}, std::unique_lock<std::mutex>(mutex_), db_};
}

void Store::ReadTogether(const std::function<void()>& reads) {
  if (!readDb_) return reads();
  std::lock_guard<std::recursive_mutex> lock(readMutex_);
  // A deferred transaction: it reads one snapshot and takes no write lock.
  readDb_->Execute("BEGIN");
  try {
    reads();
  } catch (...) {
    readDb_->Execute("ROLLBACK");
    throw;
  }
  readDb_->Execute("COMMIT");
}

}  // namespace gatewaysim
