/*
 * Shows a bulk plan as a flat Qt table and puts its totals and outcomes into Chinese words. The
 * model keeps a pointer to a plan owned elsewhere and its own list of statuses. The two are joined
 * by position, so the statuses must be in the plan's order, as StatusOf returns them. SetPlan
 * comes first and resets the table; SetStatus then refreshes the state column alone. data() takes
 * its wording from ProblemText and RowStateText, while PlanTotalsText and RowCountsText work on
 * counts and need no model.
 */
#include "BulkPlanModel.h"

#include <QStringList>
#include <algorithm>

#include "HistoryModels.h"
#include "MessageCheck.h"

namespace console {

namespace {

namespace bulk = compose::bulk;
using journal::PlanRowState;

// Characters that force UCS-2 named before "等".
constexpr std::size_t kForcingShown = 5;

QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

QString EncodingText(UntTavrel::HandsetEncoding encoding) {
  return QString::fromLatin1(UntTavrel::EncodingName(encoding));
}

}  // namespace

QString ProblemText(bulk::RowProblem problem) {
  // Without a default, a compiler that warns about unhandled enumerators can point out a new
  // problem that has no text yet. The return after the switch covers a value outside the enum.
  switch (problem) {
    case bulk::RowProblem::None:
      return {};
    case bulk::RowProblem::BadNumber:
      return QStringLiteral("号码无效");
    case bulk::RowProblem::EmptyText:
      return QStringLiteral("内容为空");
    case bulk::RowProblem::Duplicate:
      return QStringLiteral("重复");
    case bulk::RowProblem::SkipList:
      return QStringLiteral("在跳过名单中");
    case bulk::RowProblem::NotCarried:
      return QStringLiteral("代码页无法表示");
  }
  return {};
}

QString RowStateText(const bulk::RowStatus& row) {
  switch (row.state) {
    case PlanRowState::Planned:
      return QStringLiteral("待发送");
    case PlanRowState::Sending:
      return QStringLiteral("发送中");
    case PlanRowState::Accepted: {
      QString text = row.messageId.empty()
                         ? QStringLiteral("已接受")
                         : QStringLiteral("已接受：消息编号 %1").arg(FromUtf8(row.messageId));
      // Once reports came: what they say of this number.
      if (row.delivery &&
          (*row.delivery != journal::RecipientState::Pending || !row.statusWord.empty())) {
        // A Pending delivery without a status word adds nothing, as it says no more than
        // "accepted". With a word, even Pending is shown.
        text += QStringLiteral("，") + RecipientStateText(*row.delivery, false);
        if (!row.statusWord.empty()) text += QLatin1Char(' ') + FromUtf8(row.statusWord);
      }
      return text;
    }
    case PlanRowState::Refused:
      return row.detail.empty() ? QStringLiteral("被拒")
                                : QStringLiteral("被拒：%1").arg(FromUtf8(row.detail));
    case PlanRowState::Uncertain:
      return QStringLiteral("结果不明");
    case PlanRowState::Skipped:
      // The detail is compared as a whole with the constant, so it works as a marker here. Other
      // details, such as the "problem: detail" that StatusOf builds, get the short text; the
      // problem has a column of its own.
      return row.detail == bulk::kAcceptedElsewhere
                 ? QStringLiteral("已跳过：已在同一文件的另一个计划中发送")
                 : QStringLiteral("已跳过");
  }
  return {};
}

QString PlanTotalsText(const bulk::PlanTotals& totals) {
  QString first = QStringLiteral("共 %1 行：发送 %2 行，%3 条消息，计费 %4 条（按分条计）")
                      .arg(totals.rows)
                      .arg(totals.planned)
                      .arg(totals.messages)
                      .arg(totals.parts);
  first += QStringLiteral("；UCS-2 %1 行").arg(totals.ucs2Rows);
  if (!totals.forcing.empty()) {
    // The characters in the most rows first.
    std::vector<std::pair<std::string, std::size_t>> forcing(totals.forcing.begin(),
                                                             totals.forcing.end());
    // Sorts by row count, highest first. Being stable, it leaves equal counts in the order of the
    // totals: 2, 5, 2 becomes 5, then the first 2, then the second.
    std::stable_sort(forcing.begin(), forcing.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    QStringList named;
    for (std::size_t i = 0; i < forcing.size() && i < kForcingShown; ++i) {
      const QString character = FromUtf8(forcing[i].first);
      // arg with two strings fills both places in one pass, so inserted text is not searched for
      // place markers. toUcs4 joins a surrogate pair into one code point, as an emoji needs, and
      // value(0) gives 0 for an empty string.
      named << QStringLiteral("%1 %2").arg(
          character, FromUtf8(UntTavrel::CodePointLabel(character.toUcs4().value(0))));
    }
    // The "等" appears only when characters were left out: 7 of them show 5 names and the word,
    // exactly 5 show the names alone.
    first += QStringLiteral("（由 %1%2 引起）")
                 .arg(named.join(QStringLiteral("、")),
                      forcing.size() > kForcingShown ? QStringLiteral(" 等") : QString());
  }
  std::size_t refused = 0;
  QStringList reasons;
  // Adds up the rows over all reasons while listing them: 1 bad number and 2 duplicates make 3
  // rows not sent. With no reasons the second line still stands, with 0.
  for (const auto& [problem, rows] : totals.refused) {
    refused += rows;
    reasons << QStringLiteral("%1 %2").arg(ProblemText(problem)).arg(rows);
  }
  QString second = QStringLiteral("不发送 %1 行").arg(refused);
  if (!reasons.isEmpty()) second += QStringLiteral("：") + reasons.join(QStringLiteral("，"));
  return first + QLatin1Char('\n') + second;
}

QString RowCountsText(const bulk::RowCounts& counts) {
  return QStringLiteral("已接受 %1，被拒 %2，结果不明 %3，待发送 %4，已跳过 %5")
      .arg(counts.accepted)
      .arg(counts.refused)
      .arg(counts.uncertain)
      .arg(counts.planned + counts.sending)
      .arg(counts.skipped);
}

// The model keeps the pointer and does not copy the plan, so the plan must live until SetPlan is
// called again or the model is gone. Null empties the table. Both members change between the begin
// and end of the reset, so views drop their old indexes.
void BulkPlanModel::SetPlan(const bulk::Plan* plan, std::vector<bulk::RowStatus> status) {
  beginResetModel();
  plan_ = plan;
  status_ = plan ? std::move(status) : std::vector<bulk::RowStatus>();
  endResetModel();
}

void BulkPlanModel::SetStatus(std::vector<bulk::RowStatus> status) {
  // A list of another length belongs to another plan or moment and is ignored. The length is
  // compared with the list that SetPlan stored.
  if (plan_ == nullptr || status.size() != status_.size()) return;
  status_ = std::move(status);
  // The row count stays the same, so a change notice for one column is enough and views keep their
  // selection and scroll position. An empty list has no last row to name.
  if (!status_.empty()) emit dataChanged(index(0, kState), index(rowCount() - 1, kState));
}

int BulkPlanModel::rowCount(const QModelIndex& parent) const {
  // Rows have no children, so a valid parent gives 0, as Qt expects of a flat table.
  return parent.isValid() || plan_ == nullptr ? 0 : static_cast<int>(plan_->rows.size());
}

int BulkPlanModel::columnCount(const QModelIndex& parent) const {
  // Does not depend on the plan, so the column titles stay when no plan is set.
  return parent.isValid() ? 0 : kColumns;
}

QVariant BulkPlanModel::data(const QModelIndex& index, int role) const {
  if (plan_ == nullptr || !index.isValid() || index.row() >= rowCount()) return {};
  const bulk::PlannedRow& r = plan_->rows[static_cast<std::size_t>(index.row())];
  // Null when fewer statuses than rows were given; the state cell is then empty.
  const bulk::RowStatus* s =
      static_cast<std::size_t>(index.row()) < status_.size() ? &status_[index.row()] : nullptr;
  if (role == Qt::ToolTipRole) {
    if (index.column() == kProblem && !r.detail.empty()) return FromUtf8(r.detail);
    if (index.column() == kText) return FromUtf8(r.text);
    if (index.column() == kState && s != nullptr) return RowStateText(*s);
    if (index.column() == kEncoding && !r.forcing.empty()) {
      QStringList characters;
      for (const std::string& c : r.forcing) characters << FromUtf8(c);
      return QStringLiteral("这些字符使整条短信按 UCS-2 发送：%1")
          .arg(characters.join(QLatin1Char(' ')));
    }
    // Ends the tool tip role here, so a cell without a tip does not fall through to the code for
    // other roles.
    return {};
  }
  if (role == Qt::TextAlignmentRole && (index.column() == kRow || index.column() == kParts)) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case kRow:
      return r.row;
    case kNumber:
      return FromUtf8(r.number);
    case kText: {
      // One line in the table; the tool tip has it whole.
      QString text = FromUtf8(r.text);
      text.replace(QStringLiteral("\r\n"), QStringLiteral(" ⏎ "));
      return text;
    }
    case kEncoding:
      return EncodingText(r.encoding);
    case kParts:
      // size_t may be unsigned long, for which QVariant has no constructor of its own; the cast
      // picks one and keeps the value a number.
      return static_cast<qulonglong>(r.parts);
    case kProblem:
      return ProblemText(r.problem);
    case kState:
      return s ? RowStateText(*s) : QString();
    default:
      return {};
  }
}

QVariant BulkPlanModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Indexed by section, so the order must follow the column constants that data() switches on.
  static const QString titles[kColumns] = {QStringLiteral("行"),   QStringLiteral("号码"),
                                           QStringLiteral("内容"), QStringLiteral("编码"),
                                           QStringLiteral("条数"), QStringLiteral("问题"),
                                           QStringLiteral("状态")};
  return section >= 0 && section < kColumns ? titles[section] : QVariant();
}

}  // namespace console
