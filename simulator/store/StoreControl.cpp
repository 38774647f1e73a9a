// What the test API changes in the store: a reset of one CorpID or all, and
// a report added by hand.
#include "store/Store.h"
#include "store/StoreRows.h"

namespace gatewaysim {

void Store::Reset(const std::string& corpId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The files of the uploads deleted go once their rows have.
  std::vector<std::pair<std::string, std::uint64_t>> files;
  rows::Writing([&] {
    Database::Transaction transaction(db_);
    // ?1 unbound (NULL) takes every CorpID's rows. The ids deleted are not
    // given again (Schema.cpp, version 6).
    const std::string corp = " WHERE ?1 IS NULL OR corp_id = ?1";
    {
      Statement inFiles = db_.Prepare(
          "SELECT token, size FROM uploads WHERE in_file AND (?1 IS NULL OR corp_id = ?1)");
      if (!corpId.empty()) inFiles.Bind(1, corpId);
      while (inFiles.Step()) {
        files.emplace_back(inFiles.Text(0), static_cast<std::uint64_t>(inFiles.Int(1)));
      }
    }
    const std::string ofCorp = " WHERE message_id IN (SELECT id FROM messages" + corp + ")";
    for (const std::string& sql : {"DELETE FROM recipients" + ofCorp, "DELETE FROM reports" + corp,
                                   "DELETE FROM messages" + corp, "DELETE FROM incoming" + corp,
                                   "DELETE FROM uploads" + corp}) {
      Statement statement = db_.Prepare(sql);
      if (!corpId.empty()) statement.Bind(1, corpId);
      statement.Run();
    }
    transaction.Commit();
    Wrote();
  });
  for (const auto& [token, size] : files) {
    if (files_) files_->Remove(token);
    fileBytes_ -= std::min<std::uint64_t>(size, fileBytes_);
  }
}

ReportAdded Store::AddReport(std::int64_t messageId, const std::string& mobile, int part,
                             const std::string& status, double due) {
  std::lock_guard<std::mutex> lock(mutex_);
  return rows::Writing([&] {
    Database::Transaction transaction(db_);
    Statement message =
        db_.Prepare("SELECT corp_id, login_name, COALESCE(parts, 1) FROM messages WHERE id=?");
    message.Bind(1, messageId);
    if (!message.Step()) return ReportAdded::kNoMessage;
    const int parts = static_cast<int>(message.Int(2));
    Statement recipient = db_.Prepare(
        "SELECT position FROM recipients WHERE message_id=? AND mobile=? ORDER BY position");
    recipient.Bind(1, messageId).Bind(2, mobile);
    if (!recipient.Step()) return ReportAdded::kNoRecipient;
    if (part < 1 || part > parts) return ReportAdded::kNoPart;
    Statement insert = db_.Prepare(
        "INSERT INTO reports(corp_id, login_name, message_id, mobile, status, due, part, parts,"
        " recipient) VALUES(?,?,?,?,?,?,?,?,?)");
    insert.Bind(1, message.Text(0)).Bind(2, message.Text(1)).Bind(3, messageId).Bind(4, mobile);
    insert.Bind(5, status).Bind(6, due).Bind(7, std::int64_t{part}).Bind(8, std::int64_t{parts});
    insert.Bind(9, recipient.Int(0)).Run();
    // The recipient's outcome counts it with the others (a recipient stored
    // without an outcome has no count, and keeps none).
    Statement counted = db_.Prepare(
        "UPDATE recipients SET reports = reports + 1 WHERE message_id = ? AND position = ?");
    counted.Bind(1, messageId).Bind(2, recipient.Int(0)).Run();
    transaction.Commit();
    Wrote();
    return ReportAdded::kAdded;
  });
}

}  // namespace gatewaysim
