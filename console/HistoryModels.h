// The history window's two lists as Qt models over the journal: the sent
// messages and the incoming ones, newest first.
//
// Each reads a page at a time by key (the journal ids below the last one
// read), as the view scrolls to it, in one short read of the journal: no
// read stays open between pages, so a journal of 100,000 messages opens at
// once and the journal's log never has to wait for this window.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"

namespace console {

// What both lists share: rows read a page at a time, newest first, keyed by
// their journal id; `ReadPage` gives the rows below a key.
template <typename Row>
class PagedModel : public QAbstractTableModel {
 public:
  static constexpr int kPage = 100;

  using QAbstractTableModel::QAbstractTableModel;

  // The journal read (not owned; null: nothing); reads the first page.
  void SetJournal(journal::Journal* journal) {
    journal_ = journal;
    Reload();
  }
  // A number or a piece of the text; "" for all. Reads the first page.
  void SetSearch(const QString& search) {
    search_ = search.trimmed().toStdString();
    Reload();
  }
  // Reads again from the newest, as many rows as were read before.
  void Reload() {
    const int had = std::max(kPage, static_cast<int>(rows_.size()));
    beginResetModel();
    rows_.clear();
    more_ = journal_ != nullptr;
    endResetModel();
    ReadMore(had);
  }

  const Row& MessageAt(int row) const { return rows_.at(static_cast<std::size_t>(row)); }
  // Why the last read failed; "" when it did not.
  const QString& Error() const { return error_; }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && more_; }
  void fetchMore(const QModelIndex& parent) override {
    if (!parent.isValid()) ReadMore(kPage);
  }

 protected:
  // Up to `limit` rows whose key is below `before` (all when nullopt).
  virtual journal::Result<std::vector<Row>> ReadPage(std::optional<std::int64_t> before,
                                                     int limit) const = 0;
  virtual std::int64_t KeyOf(const Row& row) const = 0;

  journal::Journal* journal_ = nullptr;
  std::string search_;
  std::vector<Row> rows_;

 private:
  // Appends up to `limit` rows after the last one read.
  void ReadMore(int limit) {
    if (!journal_ || !more_) return;
    const auto page =
        ReadPage(rows_.empty() ? std::nullopt : std::optional(KeyOf(rows_.back())), limit);
    if (!page) {
      error_ = QString::fromStdString(page.error());
      more_ = false;
      return;
    }
    error_.clear();
    more_ = static_cast<int>(page->size()) == limit;
    if (page->empty()) return;
    const int first = static_cast<int>(rows_.size());
    beginInsertRows({}, first, first + static_cast<int>(page->size()) - 1);
    rows_.insert(rows_.end(), page->begin(), page->end());
    endInsertRows();
  }

  bool more_ = false;
  QString error_;
};

class SentModel : public PagedModel<journal::MessageView> {
 public:
  enum Column { kTime, kKind, kRecipients, kText, kMessageId, kSummary, kColumns };

  explicit SentModel(QObject* parent = nullptr) : PagedModel(parent) {}

  // A pending recipient older than this reads as overdue; reads again.
  void SetOverdue(std::chrono::milliseconds overdue);
  // The clock "overdue" is read against (the journal's by default).
  void SetClock(std::function<journal::Millis()> now) { now_ = std::move(now); }
  journal::Millis Now() const { return now_(); }
  // When the next of the rows read turns overdue: the earliest sending time
  // plus the overdue time of an accepted message with a recipient pending
  // and not yet overdue; nullopt when none will.
  std::optional<journal::Millis> NextOverdue() const;
  // The row of the journal entry, -1 when it is not read.
  int RowOf(std::int64_t journalId) const;
  // Every message the search finds, with its parts, in pages: for the export.
  journal::Result<std::vector<journal::MessageView>> AllMatching() const;

  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 protected:
  journal::Result<std::vector<journal::MessageView>> ReadPage(std::optional<std::int64_t> before,
                                                              int limit) const override;
  std::int64_t KeyOf(const journal::MessageView& row) const override { return row.journalId; }

 private:
  std::chrono::milliseconds overdue_{std::chrono::hours(1)};
  std::function<journal::Millis()> now_ = journal::NowMillis;
};

class IncomingModel : public PagedModel<journal::IncomingView> {
 public:
  enum Column { kFetched, kFrom, kSubNumber, kTime, kText, kColumns };

  explicit IncomingModel(QObject* parent = nullptr) : PagedModel(parent) {}

  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 protected:
  journal::Result<std::vector<journal::IncomingView>> ReadPage(std::optional<std::int64_t> before,
                                                               int limit) const override;
  std::int64_t KeyOf(const journal::IncomingView& row) const override { return row.id; }
};

// "普通短信", "长短信", "推送短信", "彩信" for a kind; another as it stands.
QString KindText(const std::string& kind);
// "送达", "失败", "过期", "被拒", "等待中", "已超时" for a recipient's state.
QString RecipientStateText(journal::RecipientState state, bool overdue);
// The local time of a journal time, "yyyy-MM-dd HH:mm:ss".
QString LocalTime(journal::Millis time);

}  // namespace console
