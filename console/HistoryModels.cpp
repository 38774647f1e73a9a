/*
 * Turns journal records into the cells, tooltips and headers of the history window's two tables,
 * and builds the queries behind them. PagedModel calls ReadPage with the key of the last row it
 * holds and keeps the result in rows_; data() then formats from rows_ alone, so painting a cell
 * reads nothing from the journal. The search text and the overdue time travel inside the query, so
 * rows already held follow a change only after a reload. AllMatching pages through the same query
 * but gathers its own list and leaves the rows on screen as they are.
 */
#include "HistoryModels.h"

#include <QDateTime>
#include <algorithm>

namespace console {

namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The first line of a text, cut to a length a column shows.
QString Start(const std::string& text) {
  QString line = Text(text);
  const qsizetype end = line.indexOf(QLatin1Char('\n'));
  if (end >= 0) line = line.left(end).trimmed() + QStringLiteral("…");
  // A cut first line already ends in "…", and this cut removes that mark before adding its own: 40
  // characters with the mark make 41, then left(40) and one "…" again.
  if (line.size() > 40) line = line.left(40) + QStringLiteral("…");
  return line;
}

QString SubmissionStateText(journal::SubmissionState state) {
  switch (state) {
    case journal::SubmissionState::Sending:
      return QStringLiteral("发送中");
    case journal::SubmissionState::Accepted:
      return QStringLiteral("已接受");
    case journal::SubmissionState::Refused:
      return QStringLiteral("被拒");
    case journal::SubmissionState::PartlyRefused:
      return QStringLiteral("部分被拒");
    case journal::SubmissionState::NotSent:
      return QStringLiteral("未发送");
    case journal::SubmissionState::Uncertain:
      return QStringLiteral("结果不明");
  }
  return {};
}

// "3 送达，1 失败，1 等待中": the recipients by state, as journal::Summary
// counts them; for a message that was not accepted, its state.
QString SummaryText(const journal::MessageView& m) {
  using journal::SubmissionState;
  // A refused message goes on to the counts with the accepted ones. For Sending, NotSent and
  // Uncertain the message's own state is the answer, whatever its recipients hold.
  if (m.state != SubmissionState::Accepted && m.state != SubmissionState::PartlyRefused &&
      m.state != SubmissionState::Refused) {
    return SubmissionStateText(m.state);
  }
  // The table fixes the order of the parts. Pending stands in it twice, so three pending
  // recipients with one overdue read "1 已超时，2 等待中"; a count of zero is left out.
  const std::pair<journal::RecipientState, bool> order[] = {
      {journal::RecipientState::Delivered, false}, {journal::RecipientState::Failed, false},
      {journal::RecipientState::Expired, false},   {journal::RecipientState::Refused, false},
      {journal::RecipientState::Pending, true},    {journal::RecipientState::Pending, false}};
  QStringList parts;
  for (const auto& [state, overdue] : order) {
    int count = 0;
    for (const journal::RecipientView& r : m.recipients) {
      if (r.state == state && r.overdue == overdue) ++count;
    }
    if (count > 0)
      parts << QStringLiteral("%1 %2").arg(count).arg(RecipientStateText(state, overdue));
  }
  return parts.join(QStringLiteral("，"));
}

QStringList Numbers(const journal::MessageView& m) {
  QStringList numbers;
  for (const journal::RecipientView& r : m.recipients) numbers << Text(r.mobile);
  return numbers;
}

// The numbers five to a line, the first 100 of them (a tooltip, not a
// list of 10,000).
QString AllRecipients(const journal::MessageView& m) {
  constexpr qsizetype kShown = 100;
  const QStringList numbers = Numbers(m);
  QStringList lines;
  // mid() stops at the end of the list, so 7 numbers make a line of 5 and one of 2. With 250
  // numbers, 20 lines are followed by "… 共 250 个": the total, not the number left out.
  for (qsizetype i = 0; i < std::min(numbers.size(), kShown); i += 5)
    lines << numbers.mid(i, 5).join(QStringLiteral(", "));
  if (numbers.size() > kShown) lines << QStringLiteral("… 共 %1 个").arg(numbers.size());
  return lines.join(QLatin1Char('\n'));
}

QString Recipients(const journal::MessageView& m) {
  const QStringList numbers = Numbers(m);
  // Three numbers are listed in full; with four, the first three are followed by " 等 4 个", again
  // the total.
  if (numbers.size() > 3)
    return numbers.mid(0, 3).join(QStringLiteral(", ")) +
           QStringLiteral(" 等 %1 个").arg(numbers.size());
  return numbers.join(QStringLiteral(", "));
}

}  // namespace

QString KindText(const std::string& kind) {
  if (kind == "normal") return QStringLiteral("普通短信");
  if (kind == "long") return QStringLiteral("长短信");
  if (kind == "push") return QStringLiteral("推送短信");
  if (kind == "multimedia") return QStringLiteral("彩信");
  return Text(kind);
}

QString RecipientStateText(journal::RecipientState state, bool overdue) {
  switch (state) {
    case journal::RecipientState::Delivered:
      return QStringLiteral("送达");
    case journal::RecipientState::Failed:
      return QStringLiteral("失败");
    case journal::RecipientState::Expired:
      return QStringLiteral("过期");
    case journal::RecipientState::Refused:
      return QStringLiteral("被拒");
    case journal::RecipientState::Pending:
      return overdue ? QStringLiteral("已超时") : QStringLiteral("等待中");
  }
  return {};
}

QString LocalTime(journal::Millis time) {
  return QDateTime::fromMSecsSinceEpoch(time).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// ---- Sent ---------------------------------------------------------------------------

void SentModel::SetOverdue(std::chrono::milliseconds overdue) {
  // The journal gets this time with the query and returns the overdue marks in the rows, so the
  // rows held must be read again.
  overdue_ = overdue;
  Reload();
}

int SentModel::RowOf(std::int64_t journalId) const {
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].journalId == journalId) return static_cast<int>(i);
  }
  return -1;
}

std::optional<journal::Millis> SentModel::NextOverdue() const {
  std::optional<journal::Millis> next;
  for (const journal::MessageView& m : rows_) {
    if (m.state != journal::SubmissionState::Accepted &&
        m.state != journal::SubmissionState::PartlyRefused)
      continue;
    // A recipient already marked overdue is left out: its time has passed, and returning it would
    // make HistoryWindow::PollJournal refresh on each tick.
    const bool waiting = std::any_of(m.recipients.begin(), m.recipients.end(), [](const auto& r) {
      return r.state == journal::RecipientState::Pending && !r.overdue;
    });
    // Messages created at 10:00 and 10:20 with an overdue time of 60 minutes give 11:00 and 11:20;
    // the earlier is kept.
    const journal::Millis at = m.created + overdue_.count();
    if (waiting && (!next || at < *next)) next = at;
  }
  return next;
}

// journal_ is used unchecked here: ReadMore and AllMatching both return before this call when it
// is null.
journal::Result<std::vector<journal::MessageView>> SentModel::ReadPage(
    std::optional<std::int64_t> before, int limit) const {
  journal::MessageQuery q;
  q.now = now_();
  q.search = search_;
  q.before = before;
  q.limit = limit;
  // The window's parts table is filled from these rows without another query, so the parts must
  // come with them.
  q.withParts = true;
  q.overdue = overdue_;
  return journal_->Messages(q);
}

journal::Result<std::vector<journal::MessageView>> SentModel::AllMatching() const {
  std::vector<journal::MessageView> all;
  if (!journal_) return all;
  for (;;) {
    // Each page starts below the last id gathered, so no message comes twice. A failed page
    // returns its error and drops what was gathered.
    auto page = ReadPage(all.empty() ? std::nullopt : std::optional(all.back().journalId), 1000);
    if (!page) return page;
    all.insert(all.end(), page->begin(), page->end());
    // A short page is the last one: 2,500 matches come as 1000, 1000 and 500. Exactly 2,000 take a
    // third read, which comes back empty.
    if (page->size() < 1000) return all;
  }
}

int SentModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant SentModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const journal::MessageView& m = rows_[static_cast<std::size_t>(index.row())];
  if (role == Qt::ToolTipRole) {
    // Whole, where the column cuts it: every number, the summary and the
    // gateway's reply below it.
    switch (index.column()) {
      case kRecipients:
        return AllRecipients(m);
      case kText:
        return Text(m.text);
      case kSummary:
        return m.reply.empty() ? SummaryText(m)
                               : SummaryText(m) + QLatin1Char('\n') + Text(m.reply);
      default:
        return {};
    }
  }
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kTime:
      return LocalTime(m.created);
    case kKind:
      return KindText(m.kind);
    case kRecipients:
      return Recipients(m);
    case kText:
      return Start(m.text);
    case kMessageId:
      return Text(m.messageId);
    case kSummary:
      return SummaryText(m);
    default:
      return {};
  }
}

QVariant SentModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Indexed by the Column values, so the titles must keep that enumeration's order.
  static const QString titles[kColumns] = {QStringLiteral("时间"),     QStringLiteral("类型"),
                                           QStringLiteral("接收号码"), QStringLiteral("内容"),
                                           QStringLiteral("消息编号"), QStringLiteral("状态")};
  return section >= 0 && section < kColumns ? titles[section] : QVariant();
}

// ---- Incoming -------------------------------------------------------------------------

journal::Result<std::vector<journal::IncomingView>> IncomingModel::ReadPage(
    std::optional<std::int64_t> before, int limit) const {
  journal::IncomingQuery q;
  q.search = search_;
  q.before = before;
  q.limit = limit;
  return journal_->Incoming(q);
}

int IncomingModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kColumns;
}

QVariant IncomingModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const journal::IncomingView& m = rows_[static_cast<std::size_t>(index.row())];
  // The tooltip carries the whole text where the cell shows a cut first line.
  if (role == Qt::ToolTipRole && index.column() == kText) return Text(m.parsed ? m.text : m.raw);
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kFetched:
      return LocalTime(m.fetched);
    case kFrom:
      return Text(m.mobile);
    case kSubNumber:
      return Text(m.subNumber);
    case kTime:
      // Shown as the text the record holds; only kFetched is a journal time and goes through
      // LocalTime.
      return Text(m.time);
    case kText:
      // A line that did not parse is shown as it came.
      return m.parsed ? Start(m.text) : Start(m.raw);
    default:
      return {};
  }
}

QVariant IncomingModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const QString titles[kColumns] = {QStringLiteral("收取时间"), QStringLiteral("发送号码"),
                                           QStringLiteral("子号码"), QStringLiteral("发送时间"),
                                           QStringLiteral("内容")};
  return section >= 0 && section < kColumns ? titles[section] : QVariant();
}

}  // namespace console
