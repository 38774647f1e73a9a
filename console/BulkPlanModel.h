// The bulk sending window's plan as a Qt model, one row of the sheet per
// line (row, number, text, encoding, parts, problem, state), and the texts
// the window says about a plan and its run. The plan, its figures and the
// rows' states are compose's (bulk/); nothing here works them out again.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

#include "bulk/Plan.h"
#include "bulk/Run.h"
#include "bulk/Status.h"

namespace console {

// "号码无效", "内容为空", "重复", "在跳过名单中", "代码页无法表示"; "" for none.
QString ProblemText(compose::bulk::RowProblem problem);

// A row's state as the table shows it: "待发送", "发送中", "已接受：消息编号 5"
// (with what the reports say once they came: "，送达 DELIVRD"), "被拒：303
// refused number", "结果不明", "已跳过".
QString RowStateText(const compose::bulk::RowStatus& row);

// The plan's figures in two lines: the rows, the rows to send, the
// messages (submits), the parts the gateway charges, the rows that go as
// UCS-2 and the characters that make them so; then the rows not sent by
// reason.
QString PlanTotalsText(const compose::bulk::PlanTotals& totals);

// Where the plan's rows stand: "已接受 12，被拒 1，结果不明 2，待发送 5，已跳过 3".
QString RowCountsText(const compose::bulk::RowCounts& counts);

class BulkPlanModel : public QAbstractTableModel {
 public:
  enum Column { kRow, kNumber, kText, kEncoding, kParts, kProblem, kState, kColumns };

  using QAbstractTableModel::QAbstractTableModel;

  // The plan shown (not owned; null: none) with each row's state, in the
  // plan's order (StatusOf).
  void SetPlan(const compose::bulk::Plan* plan, std::vector<compose::bulk::RowStatus> status);
  // The states again, for the same plan.
  void SetStatus(std::vector<compose::bulk::RowStatus> status);
  const std::vector<compose::bulk::RowStatus>& Status() const { return status_; }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const compose::bulk::Plan* plan_ = nullptr;
  std::vector<compose::bulk::RowStatus> status_;
};

}  // namespace console
